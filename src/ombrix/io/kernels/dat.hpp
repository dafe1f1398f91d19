// ombrix.io kernels: the records of the vendor's DAT event files, decoded and encoded. Pure C++,
// no Python header.
//
// A DAT file is a text header, two bytes (the event type and the size of a record, 8), then
// 8-byte little-endian records: a 32-bit time in microseconds, then a 32-bit word with x, y
// and the polarity (see Layout). Checked against the two
// independent DAT writers and readers on the package index (black box, files they wrote and
// read): both put x, y and the polarity there (the polarity as 0 or 1 in bit 28), both write
// the size byte 8, one writes the type 0x0c after `% Version 2`, `% Width`, `% Height` (and
// `% T0 <t>` when it starts times from 0), the other the type 0x00 after `% Data file
// containing CD events` and `% Version 2`; both write times of 2^32 us and more modulo 2^32.
//
// The 32-bit time wraps every 2^32 us (71.6 minutes). The decoder gives a monotonic 64-bit
// count: a time that falls by more than half the range (2^31) from the one before is a wrap
// and moves the epoch on; a smaller fall is an event out of order, given in the same epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "record.hpp"

namespace ombrix::kernels::dat {

inline constexpr std::size_t dat_record_size = 8;
inline constexpr std::uint32_t coordinate_limit = 1u << 14;  // x and y are 14-bit fields
inline constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
inline constexpr std::uint32_t half_range = 1u << 31;

struct Counts {
    std::uint64_t wraps = 0;             // falls of the 32-bit time by more than half its range
    std::uint64_t dropped_polarity = 0;  // records whose polarity field is neither 0 nor 1
    std::uint64_t partial_record = 0;    // a file that ended inside a record
};

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le32(reinterpret_cast<const std::byte*>(p));
}

// Where the fields lie in the 32-bit word. Version 2 (what both independent tools write and
// read for sensors up to 16384 pixels wide): x in bits 0-13, y in bits 14-27, the polarity in
// bits 28-31. Version 1, for sensors below 512x256, as the one independent tool that writes
// it does (checked on its files, black box; the other reads such files as version 2): x in
// bits 0-8, y in bits 9-16, the polarity from bit 17 up.
struct Layout {
    std::uint32_t x_mask;
    unsigned y_shift;
    std::uint32_t y_mask;
    unsigned p_shift;
};
inline constexpr Layout version2 = {0x3FFF, 14, 0x3FFF, 28};
inline constexpr Layout version1 = {0x1FF, 9, 0xFF, 17};

// A record store writes 16 bytes: the buffer has 3 writable bytes after the last record.
inline void put_event(std::uint8_t* out, std::uint64_t t, std::uint32_t w, const Layout& l) noexcept {
    const std::uint64_t x = w & l.x_mask;
    const std::uint64_t y = (w >> l.y_shift) & l.y_mask;
    const std::uint64_t p = w >> l.p_shift;
    const std::uint64_t rest = x | (y << 16) | (p << 32);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &t, 8);
        std::memcpy(out + 8, &rest, 8);
    } else {
        ombrix::kernels::store_le64(reinterpret_cast<std::byte*>(out), t);
        ombrix::kernels::store_le64(reinterpret_cast<std::byte*>(out + 8), rest);
    }
}

// The resumable decoder: the time base carries over between calls.
class Decoder {
public:
    explicit Decoder(const Layout& layout = version2) noexcept : layout_(layout) {}

    // Decodes `n` whole records at `p` into `out` (room for n records and 3 bytes after them);
    // returns the events written (records with a bad polarity are dropped and counted).
    std::size_t decode(const std::uint8_t* p, std::size_t n, std::uint8_t* out) noexcept {
        std::uint64_t epoch = epoch_;
        std::uint32_t last = last_;
        if (!started_ && n) {
            started_ = true;
            last = load32(p);
        }
        std::size_t k = 0;
        std::size_t i = 0;
        const Layout l = layout_;
        const unsigned bad_shift = l.p_shift + 1;  // a polarity field above 1
        // One record by the rules: a wrap moves the epoch on; only polarities 0 and 1 are
        // events (a record of another one is overwritten by the next).
        auto one = [&](std::uint32_t t, std::uint32_t w) noexcept {
            if (t < last && last - t > half_range) [[unlikely]] {
                epoch += wrap;
                ++counts.wraps;
            }
            last = t;
            put_event(out + k * record_size, epoch | t, w, l);
            k += (w >> bad_shift) == 0;
        };
#if OMBRIX_KERNELS_SSE2
        // Two records a step where neither wraps nor has a bad polarity (the common case):
        // both records built in one register pair and stored with two 16-byte stores.
        const __m128i low32 = _mm_set1_epi64x(0xFFFFFFFF);
        const __m128i xm = _mm_set1_epi64x(l.x_mask);
        const __m128i ym = _mm_set1_epi64x(l.y_mask);
        const __m128i ys = _mm_cvtsi32_si128(static_cast<int>(l.y_shift));
        const __m128i ps = _mm_cvtsi32_si128(static_cast<int>(l.p_shift));
        for (; i + 2 <= n; i += 2, p += 2 * dat_record_size) {
            const std::uint32_t ta = load32(p);
            const std::uint32_t wa = load32(p + 4);
            const std::uint32_t tb = load32(p + 8);
            const std::uint32_t wb = load32(p + 12);
            if (((wa | wb) >> bad_shift) != 0 || (ta < last && last - ta > half_range) ||
                (tb < ta && ta - tb > half_range)) [[unlikely]] {
                one(ta, wa);
                one(tb, wb);
                continue;
            }
            last = tb;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));  // ta wa tb wb
            const __m128i w = _mm_srli_epi64(v, 32);
            const __m128i rest = _mm_or_si128(
                _mm_or_si128(_mm_and_si128(w, xm), _mm_slli_epi64(_mm_and_si128(_mm_srl_epi64(w, ys), ym), 16)),
                _mm_slli_epi64(_mm_srl_epi64(w, ps), 32));
            const __m128i t = _mm_or_si128(_mm_and_si128(v, low32), _mm_set1_epi64x(static_cast<long long>(epoch)));
            std::uint8_t* o = out + k * record_size;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(t, rest));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + record_size), _mm_unpackhi_epi64(t, rest));
            k += 2;
        }
#endif
        for (; i < n; ++i, p += dat_record_size) {
            one(load32(p), load32(p + 4));
        }
        counts.dropped_polarity += n - k;
        epoch_ = epoch;
        last_ = last;
        return k;
    }

    // Resumes before a record whose 64-bit time is `t` (a seek): the next record is unwrapped
    // from it, as if the record before had that time.
    void resume_at(std::uint64_t t) noexcept {
        epoch_ = t & ~(wrap - 1);
        last_ = static_cast<std::uint32_t>(t);
        started_ = true;
    }

    Counts counts;

private:
    Layout layout_;
    std::uint64_t epoch_ = 0;  // the time's upper 32 bits, as a value to or in
    std::uint32_t last_ = 0;   // the last record's 32-bit time
    bool started_ = false;
};

// The wraps among the 32-bit times of `n` records at `p`, as the decoder counts them: the
// records whose time falls by more than half the range from the one before (`prev` for the
// first). Only the time words are read: four records a step with SSE2. For the time access,
// which needs every wrap of a file: no sample of its records can see two wraps in one gap.
inline std::uint64_t count_wraps(const std::uint8_t* p, std::size_t n, std::uint32_t prev) noexcept {
    std::uint64_t wraps = 0;
    std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
    // A wrap from a to b is a - b > 2^31, so b < 2^31: as signed lanes, b >= 0 and a - 2^31
    // (a with its top bit flipped) > b. A lane counts down by one per wrap (the compare's -1)
    // and is added up every 2^20 steps, long before it could overflow.
    const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i minus_one = _mm_set1_epi32(-1);
    __m128i before = _mm_cvtsi32_si128(static_cast<int>(prev));  // the time before the step's first, in lane 0
    while (i + 4 <= n) {
        std::size_t steps = (n - i) / 4;
        if (steps > (std::size_t{1} << 20)) {
            steps = std::size_t{1} << 20;
        }
        __m128i acc = _mm_setzero_si128();
        for (std::size_t s = 0; s < steps; ++s, i += 4, p += 4 * dat_record_size) {
            const __m128 v0 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            const __m128 v1 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
            const __m128i cur = _mm_castps_si128(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0)));  // t0 t1 t2 t3
            const __m128i last = _mm_or_si128(_mm_slli_si128(cur, 4), before);                      // t-1 t0 t1 t2
            before = _mm_srli_si128(cur, 12);
            const __m128i hit = _mm_and_si128(_mm_cmpgt_epi32(_mm_xor_si128(last, top), cur),
                                              _mm_cmpgt_epi32(cur, minus_one));
            acc = _mm_sub_epi32(acc, hit);
        }
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
        wraps += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
    prev = static_cast<std::uint32_t>(_mm_cvtsi128_si32(before));
#endif
    for (; i < n; ++i, p += dat_record_size) {
        const std::uint32_t t = load32(p);
        wraps += t < prev && prev - t > half_range;
        prev = t;
    }
    return wraps;
}

// What an encoder check found wrong with a batch.
enum class Fault : std::uint8_t { none, time_back, time_gap, x_range, y_range, p_range };

struct Problem {
    Fault fault = Fault::none;
    std::size_t index = 0;
    std::uint64_t value = 0;
    std::uint64_t bound = 0;
};

// The encoder: times are written relative to `t0` (the writer's `% T0`, a multiple of 2^32
// at or below the first time), modulo 2^32; the decoder unwraps them as long as consecutive
// times are less than half the range apart, which the check makes sure of.
class Encoder {
public:
    explicit Encoder(std::uint64_t t0 = 0) noexcept : t0_(t0), last_(t0) {}

    // The `% T0` for a recording whose first time is `t`.
    static std::uint64_t t0_for(std::uint64_t t) noexcept { return t & ~(wrap - 1); }

    // Checks `n` packed 13-byte event records against the coordinates' bounds (`width`,
    // `height`: the sensor, at most 2^14), the polarity and the order of time (from the
    // last event written on); the first fault found, or none.
    Problem check(const std::uint8_t* ev, std::size_t n, std::uint32_t width, std::uint32_t height) const noexcept {
        std::uint64_t last = last_;
        bool started = started_;
        for (std::size_t i = 0; i < n; ++i, ev += record_size) {
            const std::uint64_t t = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(ev));
            const std::uint32_t x = ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(ev + 8));
            const std::uint32_t y = ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(ev + 10));
            const std::uint32_t p = ev[12];
            if (t < last && started) [[unlikely]] {
                return {Fault::time_back, i, t, last};
            }
            if (t - last >= half_range && started) [[unlikely]] {
                return {Fault::time_gap, i, t, last};
            }
            if (x >= width) [[unlikely]] {
                return {Fault::x_range, i, x, width};
            }
            if (y >= height) [[unlikely]] {
                return {Fault::y_range, i, y, height};
            }
            if (p > 1) [[unlikely]] {
                return {Fault::p_range, i, p, 1};
            }
            last = t;
            started = true;
        }
        return {};
    }

    // Encodes `n` records into `out` (room for 8n bytes) and checks them at once, without a
    // branch per event; true (the time moved on) when all pass the checks of check(), false
    // (nothing changed; check() then finds the fault) otherwise.
    bool encode_checked(const std::uint8_t* ev, std::size_t n, std::uint32_t width, std::uint32_t height,
                        std::uint8_t* out) noexcept {
        if (n == 0) {
            return true;
        }
        std::uint64_t prev = started_ ? last_ : ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(ev));
        std::uint64_t bad = 0;
        const std::uint8_t* e = ev;
        for (std::size_t i = 0; i < n; ++i, e += record_size, out += dat_record_size) {
            const std::uint64_t t = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(e));
            const std::uint32_t x = ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(e + 8));
            const std::uint32_t y = ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(e + 10));
            const std::uint32_t p = e[12];
            // A time below the last one makes t - prev huge: one test covers both time rules.
            bad |= static_cast<std::uint64_t>(t - prev >= half_range) | (x >= width) | (y >= height) | (p > 1);
            prev = t;
            const std::uint64_t rec = static_cast<std::uint32_t>(t - t0_) |
                                      static_cast<std::uint64_t>(x | (y << 14) | (p << 28)) << 32;
            ombrix::kernels::store_le64(reinterpret_cast<std::byte*>(out), rec);
        }
        if (bad) {
            return false;
        }
        last_ = prev;
        started_ = true;
        return true;
    }

    // Encodes `n` checked records into `out` (room for 8n bytes); moves the time on.
    void encode(const std::uint8_t* ev, std::size_t n, std::uint8_t* out) noexcept {
        for (std::size_t i = 0; i < n; ++i, ev += record_size, out += dat_record_size) {
            const std::uint64_t t = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(ev));
            const std::uint32_t x = ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(ev + 8));
            const std::uint32_t y = ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(ev + 10));
            const std::uint32_t p = ev[12];
            const std::uint64_t rec = static_cast<std::uint32_t>(t - t0_) |
                                      static_cast<std::uint64_t>(x | (y << 14) | (p << 28)) << 32;
            ombrix::kernels::store_le64(reinterpret_cast<std::byte*>(out), rec);
        }
        if (n) {
            last_ = ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(ev - record_size));
            started_ = true;
        }
    }

    std::uint64_t t0() const noexcept { return t0_; }
    std::uint64_t last() const noexcept { return last_; }

private:
    std::uint64_t t0_;
    std::uint64_t last_;
    bool started_ = false;  // an event was written: the next is checked against it
};

}  // namespace ombrix::kernels::dat
