// ombrix.io kernels: full EVT 2.0, EVT 2.1 and EVT 3.0 decoders for RAW recordings and live
// byte streams. Pure C++, no Python header.
//
// Each decoder is a resumable state machine over whole words: the time base, the EVT 3.0
// address state and the counters live in a `Decoder`, so a stream cut anywhere (between
// words; the caller keeps a partial word) decodes to the same events as the whole stream.
//
// Time is a 64-bit microsecond count that goes on across the wraps of the on-wire time base
// (every 2^34 us in EVT 2.x, 2^24 us in EVT 3.0). A time-high word updates the high part of
// the time base and keeps the low part. Time-high words are checked against each other so
// that one corrupted word costs at most the events up to the second time-high word after it
// and never moves the times of what follows (see `time_high` for the rule).
//
// Records are written as 13 packed little-endian bytes (t <u8, x <u2, y <u2, p u1). A record
// store writes 16 bytes, so every output buffer has `record_slack` writable bytes after its
// last record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "record.hpp"

namespace ombrix::kernels::raw {

using ombrix::kernels::bit_count;
using ombrix::kernels::record_size;
inline constexpr std::size_t record_slack = 8;

enum class Format : std::uint8_t { Evt2, Evt21, Evt3 };

// Bytes a word of the format takes.
constexpr std::size_t word_size(Format f) noexcept { return f == Format::Evt3 ? 2 : (f == Format::Evt2 ? 4 : 8); }
// The most events one word of the format can give.
constexpr std::size_t max_events_per_word(Format f) noexcept {
    return f == Format::Evt3 ? 12 : (f == Format::Evt2 ? 1 : 32);
}

struct Trigger {
    std::uint64_t t;
    std::uint8_t id;
    std::uint8_t p;
};

// What the decoder dropped or skipped, and why.
struct Counts {
    std::uint64_t before_time_high = 0;  // events and triggers before the first time-high word
    std::uint64_t unknown_base = 0;      // EVT 3.0 events with no y or no vector base yet
    std::uint64_t glitch_dropped = 0;    // events and triggers under an unconfirmed fallen time high
    std::uint64_t glitches = 0;          // time-high words set aside: the words after them did not confirm them
    std::uint64_t wraps = 0;             // time-high wrap-arounds
    std::uint64_t time_falls = 0;        // confirmed falls of the time base (later events have earlier times)
    std::uint64_t reserved = 0;          // words of a reserved type
    std::uint64_t others = 0;            // OTHERS words
    std::uint64_t continued = 0;         // CONTINUED words
    std::uint64_t partial_word = 0;      // a stream that ended inside a word
};

// ---------------------------------------------------------------------------------------------
// Loads of the words and the record store

inline std::uint16_t load_le16(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(p));
}
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le32(reinterpret_cast<const std::byte*>(p));
}
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(p));
}

// The record layout of record.hpp written in two 8-byte stores instead of the field stores:
// the decoders here store a record for every word on their branch-free paths.
// A record whose two 8-byte halves are composed already: the time, then x | y << 16 | p << 32.
// The 3 bytes after the record are overwritten too.
inline void put_words(std::uint8_t* out, std::uint64_t t, std::uint64_t rest) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &t, 8);
        std::memcpy(out + 8, &rest, 8);
    } else {
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<std::uint8_t>(t >> (8 * i));
            out[8 + i] = static_cast<std::uint8_t>(rest >> (8 * i));
        }
    }
}

// Writes the record (t, x, y, p) at `out`, as put_words does.
inline void put_record(std::uint8_t* out, std::uint64_t t, std::uint32_t x, std::uint32_t y, std::uint32_t p) noexcept {
    put_words(out, t,
              static_cast<std::uint64_t>(x & 0xFFFF) | (static_cast<std::uint64_t>(y & 0xFFFF) << 16) |
                  (static_cast<std::uint64_t>(p & 0xFF) << 32));
}

// The places of the records of a group of eight candidates (words, or a vector's columns) whose
// kept ones are the set bits of a mask: `at[m][k]` is the byte offset of candidate k's record,
// after the records of the kept ones before it (one that is not kept gets the place of the next
// kept one's record, which overwrites it), and `count[m]` the number kept. A table, so that the
// places are not a chain of additions on the mask's bits.
struct GroupPlaces {
    std::uint16_t at[256][8];
    std::uint8_t count[256];
};

constexpr GroupPlaces make_group_places() noexcept {
    GroupPlaces g{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            g.at[m][j] = static_cast<std::uint16_t>(k * record_size);
            k += (m >> j) & 1;
        }
        g.count[m] = static_cast<std::uint8_t>(k);
    }
    return g;
}

inline constexpr GroupPlaces group_places = make_group_places();

#if OMBRIX_KERNELS_SSE2
// The larger of the 32-bit lanes of `a` and `b`, for values below 2^31 (SSE2 has no max).
inline __m128i max_epi32(__m128i a, __m128i b) noexcept {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

// The records of four EVT 2.0 words (32-bit lanes of `w`) under the time-high values `h`
// (one a lane: the time-high word of the lane or the last one before it) and the epoch bits
// `epoch_bits`, the record of lane k stored at record `at[k]` of `out`, one 16-byte store each,
// in order. Lanes that are not CD words store a record too; it is overwritten by the next
// lane's, which goes to the same place. The 3 bytes after each record are overwritten too.
inline void put_four_evt2(std::uint8_t* out, __m128i w, __m128i h, std::uint64_t epoch_bits,
                          const std::size_t (&at)[4]) noexcept {
    const __m128i m11 = _mm_set1_epi32(0x7FF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i e = _mm_set1_epi64x(static_cast<long long>(epoch_bits));
    const __m128i tlow = _mm_and_si128(_mm_srli_epi32(w, 22), _mm_set1_epi32(63));
    const __m128i x = _mm_and_si128(_mm_srli_epi32(w, 11), m11);
    const __m128i xy = _mm_or_si128(x, _mm_slli_epi32(_mm_and_si128(w, m11), 16));
    const __m128i pol = _mm_srli_epi32(w, 28);
    const __m128i t01 = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(_mm_unpacklo_epi32(h, zero), 6), e),
                                     _mm_unpacklo_epi32(tlow, zero));
    const __m128i t23 = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(_mm_unpackhi_epi32(h, zero), 6), e),
                                     _mm_unpackhi_epi32(tlow, zero));
    const __m128i r01 = _mm_unpacklo_epi32(xy, pol);  // xy0 p0 xy1 p1
    const __m128i r23 = _mm_unpackhi_epi32(xy, pol);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at[0] * record_size), _mm_unpacklo_epi64(t01, r01));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at[1] * record_size), _mm_unpackhi_epi64(t01, r01));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at[2] * record_size), _mm_unpacklo_epi64(t23, r23));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at[3] * record_size), _mm_unpackhi_epi64(t23, r23));
}
#endif

#if OMBRIX_KERNELS_AVX2

// The four-word step of the EVT 2.0 decoder (decode_evt2) eight words at a time: from word `i`
// of `p` on, while i + 8 <= take, groups of eight words that are each a CD word or a time-high
// word that rises from the one before it by at most `small_step` without a wrap, under a
// settled time base whose time high is `th` and epoch bits `epoch_bits`. Their records go to
// `out` from record `n` on, one 16-byte store each, in order (n <= i, so they fit). Returns
// the index of the first word not taken; `n` and `th` follow the words taken.
[[gnu::target("avx2")]] inline std::size_t evt2_groups_avx2(const std::uint8_t* p, std::size_t i, std::size_t take,
                                                             std::uint8_t* out, std::size_t& n, std::uint32_t& th,
                                                             std::uint64_t epoch_bits,
                                                             std::uint32_t small_step) noexcept {
    // A lane's value from the lane 1, 2 or 4 below it (lane 0's own below that): the running
    // maximum of the time-high lanes in three steps.
    const __m256i down1 = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i down2 = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5);
    const __m256i down4 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3);
    const __m256i small = _mm256_set1_epi32(static_cast<int>(small_step));
    const __m256i epoch_high = _mm256_set1_epi32(static_cast<int>(epoch_bits >> 32));  // its low 34 bits are 0
    const __m256i m11 = _mm256_set1_epi32(0x7FF);
    __m256i cur = _mm256_set1_epi32(static_cast<int>(th));  // the time high, in every lane
    std::uint8_t* at = out + n * record_size;
    while (i + 8 <= take) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * i));
        const __m256i cd = _mm256_cmpeq_epi32(_mm256_srli_epi32(w, 29), _mm256_setzero_si256());
        const __m256i thw = _mm256_cmpeq_epi32(_mm256_srli_epi32(w, 28), _mm256_set1_epi32(8));
        const __m256i val = _mm256_and_si256(w, _mm256_set1_epi32(0x0FFFFFFF));
        __m256i run = _mm256_and_si256(val, thw);
        run = _mm256_max_epu32(run, _mm256_permutevar8x32_epi32(run, down1));
        run = _mm256_max_epu32(run, _mm256_permutevar8x32_epi32(run, down2));
        run = _mm256_max_epu32(run, _mm256_permutevar8x32_epi32(run, down4));
        const __m256i h = _mm256_max_epu32(run, cur);
        // The rise of each lane from the time high before it (h >= cur in every lane) is small.
        const __m256i before = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(h, down1), cur, 1);
        const __m256i rise = _mm256_sub_epi32(val, before);
        const __m256i near = _mm256_cmpeq_epi32(_mm256_min_epu32(rise, small), rise);
        const __m256i ok = _mm256_or_si256(cd, _mm256_and_si256(thw, near));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(ok)) != 0xFF) {
            break;
        }
        const auto m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(cd)));
        // The time in two 32-bit halves, t = epoch_bits | h << 6 | t[5:0]; then x | y << 16 and
        // the polarity; the records of lanes k and k + 4 come from the same registers.
        const __m256i tlow = _mm256_and_si256(_mm256_srli_epi32(w, 22), _mm256_set1_epi32(63));
        const __m256i lo = _mm256_or_si256(_mm256_slli_epi32(h, 6), tlow);
        const __m256i hi = _mm256_or_si256(_mm256_srli_epi32(h, 26), epoch_high);
        const __m256i xy = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 11), m11),
                                           _mm256_slli_epi32(_mm256_and_si256(w, m11), 16));
        const __m256i pol = _mm256_srli_epi32(w, 28);
        const __m256i t0145 = _mm256_unpacklo_epi32(lo, hi);
        const __m256i t2367 = _mm256_unpackhi_epi32(lo, hi);
        const __m256i r0145 = _mm256_unpacklo_epi32(xy, pol);
        const __m256i r2367 = _mm256_unpackhi_epi32(xy, pol);
        const __m256i rec04 = _mm256_unpacklo_epi64(t0145, r0145);
        const __m256i rec15 = _mm256_unpackhi_epi64(t0145, r0145);
        const __m256i rec26 = _mm256_unpacklo_epi64(t2367, r2367);
        const __m256i rec37 = _mm256_unpackhi_epi64(t2367, r2367);
        const std::uint16_t* place = group_places.at[m];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[0]), _mm256_castsi256_si128(rec04));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[1]), _mm256_castsi256_si128(rec15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[2]), _mm256_castsi256_si128(rec26));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[3]), _mm256_castsi256_si128(rec37));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[4]), _mm256_extracti128_si256(rec04, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[5]), _mm256_extracti128_si256(rec15, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[6]), _mm256_extracti128_si256(rec26, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[7]), _mm256_extracti128_si256(rec37, 1));
        at += group_places.count[m] * record_size;
        cur = _mm256_permutevar8x32_epi32(h, _mm256_set1_epi32(7));
        i += 8;
    }
    n = static_cast<std::size_t>(at - out) / record_size;
    th = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(cur));
    return i;
}
#endif

// ---------------------------------------------------------------------------------------------
// The decoder

class Decoder {
public:
    // `halves`: EVT 2.1 words come as two little-endian 32-bit halves, the upper half first;
    // otherwise as one little-endian 64-bit word.
    explicit Decoder(Format format = Format::Evt3, bool halves = false) noexcept : format_(format), halves_(halves) {}

    Format format() const noexcept { return format_; }
    std::size_t word_bytes() const noexcept { return word_size(format_); }
    std::size_t max_per_word() const noexcept { return max_events_per_word(format_); }

    // Decodes up to `nwords` whole words at `words` into `out`, which has room for `cap`
    // records (and the record slack). It stops before a word whose events might not fit, so
    // it always takes at least one word when cap >= max_per_word(). Sets `consumed` to the
    // words taken and returns the records written. Triggers are appended to `triggers`.
    std::size_t decode(const std::uint8_t* words, std::size_t nwords, std::uint8_t* out, std::size_t cap,
                       std::size_t& consumed) {
        switch (format_) {
            case Format::Evt2: return decode_evt2(words, nwords, out, cap, consumed);
            case Format::Evt21:
                return halves_ ? decode_evt21<true>(words, nwords, out, cap, consumed)
                               : decode_evt21<false>(words, nwords, out, cap, consumed);
            case Format::Evt3: break;
        }
        return decode_evt3(words, nwords, out, cap, consumed);
    }

    Counts counts;
    std::vector<Trigger> triggers;

private:
    // The resume points of evt_index.hpp save and restore the state below and step it with
    // the word handling here, so a state-only pass cannot drift from the decoder.
    friend struct ResumeAccess;

    // The time-high rule shared by the formats; `v` is the new time-high value, `bits` its
    // width (R = 2^bits values). Two readings of a step from a value h to v:
    //   - the forward distance d = (v - h) mod R; a *small step* is d <= R/16;
    //   - as a jump: v >= h rises by v - h; a fall of more than R/2 is a wrap-around (the
    //     time goes on by R - fall); a smaller fall is a fall.
    //
    // 1. Before any time-high word nothing is timed. The first one is taken as it is.
    // 2. A small step from the time base is taken at once (a wrap when it passes R - 1). This
    //    is every word of an ordinary stream.
    // 3. Any other word is a *candidate*: the time base it would give (its jump from the base,
    //    or, while a candidate waits, from the candidate when that is a rise or a wrap: the
    //    time-high runs of a long gap) is kept apart, and the base stays. Events under a
    //    candidate that rises or wraps are given the candidate's time; under a falling one
    //    they are dropped and counted.
    // 4. While a candidate waits, the next word decides: a small step from the base sets the
    //    candidate aside (counted in `glitches`) and is taken from the base; a small step from
    //    the candidate confirms it (its wraps are counted then, and a fall in `time_falls`)
    //    and is taken from it; any other word becomes the candidate in its place. Once a
    //    candidate continues another (a run across a gap, which may pass the base's value
    //    again after a wrap), the base is no longer compared.
    // So a single corrupted time-high word is either a small step, whose events get a wrong
    // time until the next word is taken, or a candidate that the next word or the one after
    // sets aside; the time base after it is the one of the clean stream.
    template <unsigned bits>
    void time_high(std::uint32_t v) noexcept {
        constexpr std::uint32_t mask = (1u << bits) - 1;
        constexpr std::uint32_t small = 1u << (bits - 4);
        if (!have_th_) {
            have_th_ = true;
            th_ = v;
            live_ = true;
            return;
        }
        if (!pending_) {
            if (((v - th_) & mask) <= small) {
                step_to(v);
                return;
            }
            base_epoch_ = epoch_;
            base_th_ = th_;
            chain_ = false;
            propose<bits>(full(base_epoch_, base_th_), base_th_, v);
            return;
        }
        if (!chain_ && ((v - base_th_) & mask) <= small) {
            ++counts.glitches;
            pending_ = false;
            epoch_ = base_epoch_;
            th_ = base_th_;
            step_to(v);
            return;
        }
        if (((v - cand_th_) & mask) <= small) {
            const std::uint64_t base = full(base_epoch_, base_th_);
            if (cand_full_ < base) {
                ++counts.time_falls;
            }
            pending_ = false;
            epoch_ = cand_full_ >> bits;
            th_ = static_cast<std::uint32_t>(cand_full_ & mask);
            if (epoch_ > base_epoch_) {
                counts.wraps += epoch_ - base_epoch_;
            }
            step_to(v);
            return;
        }
        // Another candidate: from the one before while that rose or wrapped, and the new one
        // does too (a run of time-high words across a long gap); else from the base.
        chain_ = !cand_fall_;
        if (chain_) {
            propose<bits>(cand_full_, cand_th_, v);
            chain_ = !cand_fall_;
        }
        if (!chain_) {
            propose<bits>(full(base_epoch_, base_th_), base_th_, v);
        }
    }

    std::uint64_t full(std::uint64_t epoch, std::uint32_t th) const noexcept {
        return (epoch << (format_ == Format::Evt3 ? 12 : 28)) | th;
    }

    // A small step of the time base to `v` (a wrap when v is below it).
    void step_to(std::uint32_t v) noexcept {
        if (v < th_) {
            ++epoch_;
            ++counts.wraps;
        }
        th_ = v;
        live_ = true;
    }

    // Makes `v`, read as a jump from the value `h` whose full time-high count is `from`, the
    // candidate; the emitting time base follows a rise or a wrap.
    template <unsigned bits>
    void propose(std::uint64_t from, std::uint32_t h, std::uint32_t v) noexcept {
        constexpr std::uint32_t range = 1u << bits;
        pending_ = true;
        cand_th_ = v;
        if (v >= h) {
            cand_full_ = from + (v - h);
            cand_fall_ = false;
        } else if (h - v > range / 2) {
            cand_full_ = from + (range - (h - v));
            cand_fall_ = false;
        } else {
            cand_full_ = from - (h - v);
            cand_fall_ = true;
        }
        if (cand_fall_) {
            live_ = false;
        } else {
            epoch_ = cand_full_ >> bits;
            th_ = v;
            live_ = true;
        }
    }

    // Counts `n` events or triggers that the time base does not allow.
    void drop_untimed(std::uint64_t n) noexcept {
        if (!have_th_) {
            counts.before_time_high += n;
        } else {
            counts.glitch_dropped += n;
        }
    }

    void trigger(std::uint64_t t, std::uint32_t id, std::uint32_t value) {
        if (live_) {
            triggers.push_back(Trigger{t, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(value)});
        } else {
            drop_untimed(1);
        }
    }

    // The loops keep their hot state in locals: records are stored through a byte pointer,
    // which may alias any member, so members would be reloaded after every store. The rare
    // words go through out-of-line steps on the members, between which the locals are
    // written back and reloaded.

    // EVT 2.0: 32-bit words. CD: type 31..28 (0 OFF, 1 ON), t[5:0] 27..22, x 21..11, y 10..0.
    // TIME_HIGH (8): t[33:6] in 27..0. EXT_TRIGGER (10): t[5:0] 27..22, id 12..8, value 0.
    // A CD word stores its record whatever the state (it counts under a live time base), a
    // time-high word that rises by a small step under a settled time base (no candidate
    // waiting) only moves the kept time base; every other word goes out of line.
    [[gnu::noinline]] std::size_t decode_evt2(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out,
                                              std::size_t cap, std::size_t& consumed) {
        const std::size_t take = nwords < cap ? nwords : cap;
        std::size_t n = 0;
        std::uint32_t th = th_;
        std::uint64_t epoch_bits = epoch_ << 34;
        std::uint64_t base = epoch_bits | (static_cast<std::uint64_t>(th) << 6);
        std::uint32_t live = live_ ? 1 : 0;
        bool steady = live_ && !pending_;  // a small rise of the time high is taken inline
        std::uint64_t missed = 0;  // CD words under a time base that is not live
#if OMBRIX_KERNELS_AVX2
        const bool avx2 = ombrix::kernels::avx2_usable();
#endif
        for (std::size_t i = 0; i < take; ++i) {
#if OMBRIX_KERNELS_SSE2
#if OMBRIX_KERNELS_AVX2
            // Eight words at once in the same way, where the processor has AVX2.
            if (steady && avx2) {
                i = evt2_groups_avx2(p, i, take, out, n, th, epoch_bits, small_step2);
            }
#endif
            // Four words at once under a settled time base while each is a CD word or a
            // time-high word that rises from the one before it by a small step without a
            // wrap (a camera's stream is little else): the time-high value of each lane is
            // the running maximum of the time-high lanes and the base, the records go to
            // consecutive places, a time-high lane's to the place of the next, so no branch
            // depends on where the time-high words fall. n <= i, so the four records fit.
            __m128i cur = _mm_set1_epi32(static_cast<int>(th));  // the time high, in every lane
            while (steady && i + 4 <= take) {
                const __m128i v4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * i));
                const __m128i zero = _mm_setzero_si128();
                const __m128i cd = _mm_cmpeq_epi32(_mm_srli_epi32(v4, 29), zero);
                const __m128i thw = _mm_cmpeq_epi32(_mm_srli_epi32(v4, 28), _mm_set1_epi32(8));
                const __m128i val = _mm_and_si128(v4, _mm_set1_epi32(0x0FFFFFFF));
                __m128i run = _mm_and_si128(val, thw);
                run = max_epi32(run, _mm_slli_si128(run, 4));
                run = max_epi32(run, _mm_slli_si128(run, 8));
                const __m128i h = max_epi32(run, cur);
                // The rise of each lane from the time high before it (h >= cur in every lane),
                // compared unsigned through the sign flip.
                const __m128i before = _mm_or_si128(_mm_slli_si128(h, 4), _mm_and_si128(cur, _mm_set_epi32(0, 0, 0, -1)));
                const __m128i sign = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
                const __m128i far = _mm_cmpgt_epi32(_mm_xor_si128(_mm_sub_epi32(val, before), sign),
                                                    _mm_xor_si128(_mm_set1_epi32(static_cast<int>(small_step2)), sign));
                const __m128i ok = _mm_or_si128(cd, _mm_andnot_si128(far, thw));
                if (_mm_movemask_ps(_mm_castsi128_ps(ok)) != 0xF) {
                    break;
                }
                const auto m = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(cd)));
                std::size_t at[4];
                at[0] = n;
                at[1] = at[0] + (m & 1);
                at[2] = at[1] + ((m >> 1) & 1);
                at[3] = at[2] + ((m >> 2) & 1);
                put_four_evt2(out, v4, h, epoch_bits, at);
                n = at[3] + (m >> 3);
                cur = _mm_shuffle_epi32(h, 0xFF);
                i += 4;
            }
            th = static_cast<std::uint32_t>(_mm_cvtsi128_si32(cur));
            base = epoch_bits | (static_cast<std::uint64_t>(th) << 6);
            if (i == take) {
                break;
            }
#endif
            const std::uint32_t w = load_le32(p + 4 * i);
            const std::uint32_t type = w >> 28;
            const std::uint32_t v = w & 0x0FFFFFFF;
            if (type <= 1) {
                const std::uint64_t rest = static_cast<std::uint64_t>((w >> 11) & 0x7FF) |
                                           (static_cast<std::uint64_t>(w & 0x7FF) << 16) |
                                           (static_cast<std::uint64_t>(type) << 32);
                put_words(out + n * record_size, base | ((w >> 22) & 63), rest);
                n += live;
                missed += live ^ 1;
            } else if (type == 8 && steady && v - th <= small_step2) {
                th = v;
                base = epoch_bits | (static_cast<std::uint64_t>(th) << 6);
            } else {
                th_ = th;
                drop_untimed(missed);
                missed = 0;
                if (type == 8) {
                    time_high<28>(v);
                } else {
                    other_word2(type, base | ((w >> 22) & 63), (w >> 8) & 0x1F, w & 1);
                }
                th = th_;
                epoch_bits = epoch_ << 34;
                base = epoch_bits | (static_cast<std::uint64_t>(th) << 6);
                live = live_ ? 1 : 0;
                steady = live_ && !pending_;
            }
        }
        th_ = th;
        drop_untimed(missed);
        consumed = take;
        return n;
    }

    // EVT 2.1: 64-bit words. CD: type 63..60, t[5:0] 59..54, x 53..43, y 42..32, valid mask
    // 31..0 (bit i is pixel x + i). TIME_HIGH: t[33:6] in 59..32. EXT_TRIGGER: t[5:0] 59..54,
    // id 44..40, value 32.
    //
    // The words go in stretches of at most 512, each taken in one of two ways, chosen by the
    // stretch before: after one whose words gave more than 5 events in 4 (a camera's rows), a
    // dense stretch (run21<.., true>); after one of single pixels (sparse or uniform events), a
    // sparse one. The way changes how the records are stored, never what they are.
    template <bool halves>
    [[gnu::noinline]] std::size_t decode_evt21(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out,
                                               std::size_t cap, std::size_t& consumed) {
        Run21 r{0, 0, th_, epoch_ << 34, live_, live_ && !pending_};
        bool dense = dense21_;
        for (;;) {
            // the records of the words before leave room for 32 a word
            std::size_t safe = (cap - r.n) / 32;
            if (safe > nwords - r.i) {
                safe = nwords - r.i;
            }
            if (safe == 0) {
                break;
            }
            const std::size_t stop = r.i + safe;
            while (r.i < stop) {
                const std::size_t end = stop - r.i < 512 ? stop : r.i + 512;
                const std::size_t from = r.i;
                const std::size_t at = r.n;
                if (dense) {
                    run21<halves, true>(p, out, end, r);
                } else {
                    run21<halves, false>(p, out, end, r);
                }
                dense = (r.n - at) * 4 > (r.i - from) * 5;
            }
        }
        th_ = r.th;
        dense21_ = dense;
        consumed = r.i;
        return r.n;
    }

    // The state of decode_evt21 between its stretches.
    struct Run21 {
        std::size_t i;  // the next word
        std::size_t n;  // the records written
        std::uint32_t th;
        std::uint64_t epoch_bits;
        bool live;
        bool steady;  // live and no candidate waiting: a small rise of the time high is taken inline
    };

    // The words of `p` from r.i to `end` (whose records fit), in the dense or the sparse way.
    template <bool halves, bool dense>
    [[gnu::always_inline]] void run21(const std::uint8_t* p, std::uint8_t* out, std::size_t end, Run21& r) {
        std::size_t i = r.i;
        std::size_t n = r.n;
        std::uint32_t th = r.th;
        std::uint64_t epoch_bits = r.epoch_bits;
        bool live = r.live;
        bool steady = r.steady;
        for (; i < end; ++i) {
            const std::uint8_t* q = p + 8 * i;
            const std::uint64_t w = halves ? (static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4)
                                           : load_le64(q);
            const std::uint32_t type = static_cast<std::uint32_t>(w >> 60);
            const std::uint32_t v = static_cast<std::uint32_t>(w >> 32) & 0x0FFFFFFF;
            // x | y << 16 | p << 32 (x below 2^11 leaves room for the 31 columns).
            const std::uint64_t rest = ((w >> 43) & 0x7FF) | (((w >> 32) & 0x7FF) << 16) |
                                       (static_cast<std::uint64_t>(type & 1) << 32);
            if constexpr (dense) {
                // A CD word under a live time base, or a time-high word that rises by a small
                // step under a settled one (a camera's stream is little else), take the same
                // steps, a time-high word as a CD word with no pixel: from the first set
                // column on, windows of 8 candidate records as for the EVT 3.0 vectors (one
                // bit scan a word, no branch on the bits), the first whatever the mask: nine in
                // ten of a camera's words have their pixels within 8 columns.
                const std::uint32_t kind = fast_kind21[type];  // a table: the compiler keeps one branch
                const std::uint32_t allowed = (live ? 1u : 0u) | (steady ? 2u : 0u);
                if (kind & allowed & (1u | ((v - th <= small_step2 ? 1u : 0u) << 1))) [[likely]] {
                    th = kind == 2 ? v : th;
                    const std::uint32_t mask = static_cast<std::uint32_t>(w) & (0u - (kind & 1));
                    const std::uint64_t t = epoch_bits | (static_cast<std::uint64_t>(th) << 6) | ((w >> 54) & 63);
                    const std::uint32_t b = static_cast<std::uint32_t>(std::countr_zero(mask | 0x80000000u));
                    n = mask_windows(out, n, t, rest + b, mask >> b);
                    continue;
                }
            } else {
                if (type <= 1 && live) [[likely]] {
                    const std::uint32_t mask = static_cast<std::uint32_t>(w);
                    const std::uint64_t t = epoch_bits | (static_cast<std::uint64_t>(th) << 6) | ((w >> 54) & 63);
                    if ((mask & (mask - 1)) == 0) {
                        // One pixel (or none): its record, counted when there is one.
                        const std::uint32_t b = static_cast<std::uint32_t>(std::countr_zero(mask | 0x80000000u));
                        put_words(out + n * record_size, t, rest + b);
                        n += mask != 0;
                    } else {
                        // Several: from the first set column on, windows of 8 candidates.
                        const std::uint32_t b = static_cast<std::uint32_t>(std::countr_zero(mask));
                        n = mask_windows(out, n, t, rest + b, mask >> b);
                    }
                    continue;
                }
                if (type == 8 && steady && v - th <= small_step2) {
                    th = v;
                    continue;
                }
            }
            th_ = th;
            if (type <= 1) {
                drop_untimed(static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(w))));
            } else if (type == 8) {
                time_high<28>(v);
            } else {
                other_word2(type == 15 ? 16 : type,
                            epoch_bits | (static_cast<std::uint64_t>(th) << 6) | ((w >> 54) & 63),
                            static_cast<std::uint32_t>(w >> 40) & 0x1F, static_cast<std::uint32_t>(w >> 32) & 1);
            }
            th = th_;
            epoch_bits = epoch_ << 34;
            live = live_;
            steady = live_ && !pending_;
        }
        r = Run21{i, n, th, epoch_bits, live, steady};
    }

    // The records of the columns of mask `m` (bit 0 the column of `rest`) at `out` from record
    // `k` on, in windows of 8 candidate records (vector_candidates), the first whatever the
    // mask; returns the record count after them.
    static std::size_t mask_windows(std::uint8_t* out, std::size_t k, std::uint64_t t, std::uint64_t rest,
                                    std::uint32_t m) noexcept {
        do {
            k = vector_candidates<8>(out, k, t, rest, m & 0xFF);
            m >>= 8;
            rest += 8;
        } while (m != 0);
        return k;
    }

    // The EVT 2.1 word types of the fast step: 1 CD (0 and 1, under a live time base), 2
    // TIME_HIGH (8, under a settled one, rising by a small step).
    static constexpr std::uint8_t fast_kind21[16] = {1, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};

    // The largest rise of an EVT 2.x time high that is a small step (see time_high).
    static constexpr std::uint32_t small_step2 = 1u << 24;

    std::uint64_t time_base2() const noexcept { return (epoch_ << 34) | (static_cast<std::uint64_t>(th_) << 6); }

    // The rare EVT 2.x words: triggers, OTHERS, CONTINUED (EVT 2.0 only; EVT 2.1 passes 16 for
    // its reserved type 15) and reserved types.
    [[gnu::noinline]] void other_word2(std::uint32_t type, std::uint64_t t, std::uint32_t id, std::uint32_t value) {
        switch (type) {
            case 10: trigger(t, id, value); break;
            case 14: ++counts.others; break;
            case 15: ++counts.continued; break;
            default: ++counts.reserved; break;
        }
    }

    // EVT 3.0: 16-bit words, type in 15..12. A stream of single events is mostly time-low,
    // y, x triples and y, x pairs: these are recognised from the type nibbles of four words
    // read at once and give their record straight from the word bits. The other x, y and
    // time-low words take one step each, the x word first: an x word stores its record
    // whatever the state, and the record counts only under a known time and y. The time and
    // the upper record half (y << 16) are kept composed. A camera's rows of neighbouring
    // pixels come as a y word, a base word and vector words: the first three (with a time-low
    // word before them or not) are recognised in the same four words and the vector words
    // right after them are taken in the same step; other vector words and base words take one
    // step each, and a vector word's events are stored as candidates
    // (vector_candidates), so no vector word goes out of line or scans its bits (but one whose
    // base x has grown near 2^16). All other words go out of line.
    [[gnu::noinline]] std::size_t decode_evt3(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out,
                                              std::size_t cap, std::size_t& consumed) {
        std::size_t n = 0;
        std::size_t i = 0;
        std::uint64_t hi = time_hi3();
        std::uint64_t t = hi | tl_;                               // hi | time low
        std::uint64_t yp = static_cast<std::uint64_t>(y_) << 16;  // y << 16
        std::uint32_t live = live_ ? 1 : 0;
        std::uint32_t have_y = have_y_ ? 1 : 0;
        std::uint32_t ok = live & have_y;  // an x word gives an event
        std::uint32_t bx = base_x_;        // the vector base x
        std::uint64_t vp = static_cast<std::uint64_t>(pol_) << 32;  // its polarity, in place
        std::uint32_t have_base = have_base_ ? 1 : 0;
        std::uint32_t okv = ok & have_base;  // a vector word gives its events
        std::uint64_t missed = 0;            // events of x and vector words that did not
        for (;;) {
            std::size_t safe = (cap - n) / 12;
            if (safe > nwords - i) {
                safe = nwords - i;
            }
            if (safe == 0) {
                break;
            }
            const std::size_t stop = i + safe;
            // Four words are read at i while i + 3 <= stop and i + 4 <= nwords.
            const std::size_t lim = stop < nwords ? stop : nwords - 1;
            while (i < stop) {
                if (i + 3 <= lim) {
                    // A triple and a pair take the same steps once the triple's time-low word
                    // is shifted out, so the choice between them (as unpredictable as the
                    // events' times) is made without a branch.
                    const std::uint64_t q = load_le64(p + 2 * i);
                    const std::uint32_t tri = (q & 0xF000F000F000) == 0x200000006000 ? 1 : 0;  // time low, y, x
                    const bool pair = (q & 0xF000F000) == 0x20000000;                          // y, x
                    if (tri | pair) {
                        const std::uint64_t r = q >> (16 * tri);
                        const std::uint64_t tmask = std::uint64_t{0} - tri;
                        t = (t & ~tmask) | ((hi | (q & 0xFFF)) & tmask);
                        yp = (r << 16) & 0x07FF0000;
                        put_words(out + n * record_size, t, ((r >> 16) & 0x7FF) | yp | ((r << 5) & 0x100000000));
                        n += live;
                        missed += live ^ 1;
                        have_y = 1;
                        ok = live;
                        okv = live & have_base;
                        i += 2 + tri;
                        continue;
                    }
                    // The start of a row's vectors: a y word, a base word and a vector word,
                    // with a time-low word before them or not, in the same way.
                    const std::uint32_t trv = (q & 0xE000F000F000F000) == 0x4000300000006000 ? 1 : 0;
                    const bool rv = (q & 0xE000F000F000) == 0x400030000000;
                    if (trv | rv) {
                        const std::uint64_t r = q >> (16 * trv);
                        const std::uint64_t tmask = std::uint64_t{0} - trv;
                        t = (t & ~tmask) | ((hi | (q & 0xFFF)) & tmask);
                        yp = (r << 16) & 0x07FF0000;
                        bx = static_cast<std::uint32_t>(r >> 16) & 0x7FF;
                        vp = (r << 5) & 0x100000000;
                        const std::uint32_t v8 = static_cast<std::uint32_t>(r >> 44) & 1;
                        const std::uint32_t m = static_cast<std::uint32_t>(r >> 32) & (0xFFFu >> (4 * v8));
                        const std::size_t got = vector_candidates<12>(out, n, t, bx | yp | vp, m) - n;
                        const std::size_t keep = std::size_t{0} - live;
                        n += got & keep;
                        missed += got & ~keep;
                        bx += 12 - 4 * v8;
                        have_y = 1;
                        have_base = 1;
                        ok = live;
                        okv = live;
                        i += 3 + trv;
                        // The row's next vector words in the same step: one branch a word on
                        // the type, taken as often as the row goes on, in place of the word
                        // steps' tests. The base stays below 2^16 here (it starts below 2^11),
                        // and the words whose window would pass it take the word steps.
                        while (i < stop && bx <= 0xFFFF - 12) {
                            const std::uint32_t w2 = load_le16(p + 2 * i);
                            if ((w2 & 0xE000) != 0x4000) {
                                break;
                            }
                            const std::uint32_t w8 = (w2 >> 12) & 1;
                            const std::uint32_t m2 = w2 & (0xFFFu >> (4 * w8));
                            const std::size_t got2 = vector_candidates<12>(out, n, t, bx | yp | vp, m2) - n;
                            n += got2 & keep;
                            missed += got2 & ~keep;
                            bx += 12 - 4 * w8;
                            ++i;
                        }
                        continue;
                    }
                }
                const std::uint32_t w = load_le16(p + 2 * i);
                const std::uint32_t type = w >> 12;
                if (type == 0x2) {
                    const std::uint64_t rest = static_cast<std::uint64_t>(w & 0x7FF) |
                                               (static_cast<std::uint64_t>(w & 0x800) << 21) | yp;
                    put_words(out + n * record_size, t, rest);
                    n += ok;
                    missed += ok ^ 1;
                } else if (type == 0x6) {
                    t = hi | (w & 0xFFF);
                } else if (type == 0x0) {
                    yp = static_cast<std::uint64_t>(w & 0x7FF) << 16;
                    have_y = 1;
                    ok = live;
                    okv = live & have_base;
                } else if ((type == 0x4 || type == 0x5) && (bx & 0xFFFF) <= 0xFFFF - 12) {
                    // A vector word: a record for every candidate column of its window, each
                    // stored after the last set one, so the set ones stay (no bit scan, no
                    // branch on the mask). The base leaves room for the window below 2^16,
                    // so the columns add to the record's x without a carry.
                    const std::uint32_t m = type == 0x4 ? (w & 0xFFF) : (w & 0xFF);
                    const std::uint64_t rest = static_cast<std::uint64_t>(bx & 0xFFFF) | yp | vp;
                    std::size_t k = n;
                    if (type == 0x4) {
                        k = vector_candidates<12>(out, k, t, rest, m);
                    } else {
                        k = vector_candidates<8>(out, k, t, rest, m);
                    }
                    const std::size_t got = k - n;
                    const std::size_t keep = std::size_t{0} - okv;
                    n += got & keep;
                    missed += got & ~keep;
                    bx += type == 0x4 ? 12 : 8;
                } else if (type == 0x3) {
                    bx = w & 0x7FF;
                    vp = static_cast<std::uint64_t>((w >> 11) & 1) << 32;
                    have_base = 1;
                    okv = ok;
                } else {
                    tl_ = static_cast<std::uint32_t>(t & 0xFFF);
                    y_ = static_cast<std::uint32_t>(yp >> 16);
                    have_y_ = have_y != 0;
                    base_x_ = bx;
                    pol_ = static_cast<std::uint32_t>(vp >> 32);
                    have_base_ = have_base != 0;
                    drop3(missed);
                    missed = 0;
                    n += rare3(w, out + n * record_size);
                    hi = time_hi3();
                    t = hi | tl_;
                    live = live_ ? 1 : 0;
                    ok = live & have_y;
                    bx = base_x_;
                    vp = static_cast<std::uint64_t>(pol_) << 32;
                    have_base = have_base_ ? 1 : 0;
                    okv = ok & have_base;
                }
                ++i;
            }
        }
        tl_ = static_cast<std::uint32_t>(t & 0xFFF);
        y_ = static_cast<std::uint32_t>(yp >> 16);
        have_y_ = have_y != 0;
        base_x_ = bx;
        pol_ = static_cast<std::uint32_t>(vp >> 32);
        have_base_ = have_base != 0;
        drop3(missed);
        consumed = i;
        return n;
    }

    // The records of a vector word's window of `width` columns (mask `m`) at `out` from record
    // `k` on: one for every column, each at the place after the set columns before it, so the
    // set ones are kept in order and the others overwritten or left beyond the returned count.
    // `rest` is the record's upper half for the window's first column. Writes `width` records
    // whatever the mask (the caller has room for them).
    template <unsigned width>
    static std::size_t vector_candidates(std::uint8_t* out, std::size_t k, std::uint64_t t, std::uint64_t rest,
                                         std::uint32_t m) noexcept {
        static_assert(width == 8 || width == 12);
        put_candidates<8>(out + k * record_size, group_places.at[m & 0xFF], t, rest);
        k += group_places.count[m & 0xFF];
        if constexpr (width == 12) {
            put_candidates<4>(out + k * record_size, group_places.at[(m >> 8) & 0xF], t, rest + 8);
            k += group_places.count[(m >> 8) & 0xF];
        }
        return k;
    }

    // `count` candidate records at `at`, the record of column b (upper half rest + b) at byte
    // place[b].
    template <unsigned count>
    static void put_candidates(std::uint8_t* at, const std::uint16_t* place, std::uint64_t t,
                               std::uint64_t rest) noexcept {
#if OMBRIX_KERNELS_SSE2
        if constexpr (std::endian::native == std::endian::little) {
            // One 16-byte store a candidate: the record's two halves in one register.
            __m128i rec = _mm_set_epi64x(static_cast<long long>(rest), static_cast<long long>(t));
            const __m128i one = _mm_set_epi64x(1, 0);
#pragma GCC unroll 8
            for (unsigned b = 0; b < count; ++b) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[b]), rec);
                rec = _mm_add_epi64(rec, one);
            }
            return;
        }
#endif
#pragma GCC unroll 8
        for (unsigned b = 0; b < count; ++b) {
            put_words(at + place[b], t, rest + b);
        }
    }

    // The EVT 3.0 words off the branch-free path; returns the records written at `out`.
    [[gnu::noinline]] std::size_t rare3(std::uint32_t w, std::uint8_t* out) {
        switch (w >> 12) {
            case 0x8:  // TIME_HIGH
                time_high<12>(w & 0xFFF);
                return 0;
            case 0x3:  // VECT_BASE_X: base x 10..0, polarity 11
                base_x_ = w & 0x7FF;
                pol_ = (w >> 11) & 1;
                have_base_ = true;
                return 0;
            case 0x4: {  // VECT_12
                const std::size_t n = vector(out, w & 0xFFF);
                base_x_ += 12;
                return n;
            }
            case 0x5: {  // VECT_8
                const std::size_t n = vector(out, w & 0xFF);
                base_x_ += 8;
                return n;
            }
            case 0xA:  // EXT_TRIGGER: id 11..8, value 0
                trigger(time3(), (w >> 8) & 0xF, w & 1);
                return 0;
            case 0x7:
            case 0xF: ++counts.continued; return 0;
            case 0xE: ++counts.others; return 0;
            default: ++counts.reserved; return 0;
        }
    }

    std::uint64_t time_hi3() const noexcept { return (epoch_ << 24) | (static_cast<std::uint64_t>(th_) << 12); }
    std::uint64_t time3() const noexcept {
        return (epoch_ << 24) | (static_cast<std::uint64_t>(th_) << 12) | static_cast<std::uint64_t>(tl_);
    }

    // EVT 3.0 events that cannot be placed: an unknown or fallen time comes first.
    void drop3(std::uint64_t n) noexcept {
        if (!live_) {
            drop_untimed(n);
        } else {
            counts.unknown_base += n;
        }
    }

    // The events of a vector word's mask at the current base x; returns how many were written.
    std::size_t vector(std::uint8_t* out, std::uint32_t mask) {
        if (!live_ || !have_y_ || !have_base_) [[unlikely]] {
            drop3(static_cast<std::uint64_t>(std::popcount(mask)));
            return 0;
        }
        const std::uint64_t time = time3();
        const std::uint32_t y = y_;
        const std::uint32_t base = base_x_;
        const std::uint32_t pol = pol_;
        std::size_t n = 0;
        while (mask) {
            const int b = std::countr_zero(mask);
            put_record(out + n * record_size, time, base + static_cast<std::uint32_t>(b), y, pol);
            ++n;
            mask &= mask - 1;
        }
        return n;
    }

    Format format_;
    bool halves_;
    // Time state shared by the formats: the last accepted time-high value and its epoch.
    std::uint64_t epoch_ = 0;
    std::uint32_t th_ = 0;
    bool have_th_ = false;
    bool live_ = false;  // events may be emitted under (epoch_, th_)
    // A candidate time base waiting for confirmation (see time_high): the base it would
    // replace, the candidate's value, its full time-high count, and whether it fell.
    bool pending_ = false;
    bool cand_fall_ = false;
    bool chain_ = false;  // the candidate continues the one before it (no base check)
    std::uint64_t base_epoch_ = 0;
    std::uint32_t base_th_ = 0;
    std::uint32_t cand_th_ = 0;
    std::uint64_t cand_full_ = 0;
    // EVT 3.0 state.
    std::uint32_t tl_ = 0;
    std::uint32_t y_ = 0;
    std::uint32_t base_x_ = 0;
    std::uint32_t pol_ = 0;
    bool have_y_ = false;
    bool have_base_ = false;
    // EVT 2.1: the last stretch of words had dense masks (see decode_evt21). It chooses how
    // the records are stored, never what they are.
    bool dense21_ = false;
};

// ---------------------------------------------------------------------------------------------
// Event density

// The events a word of the format carries on average in the first `most_words` whole words at
// `p` (n bytes), read plainly (x words and vector masks in EVT 3.0, masks of event words in
// EVT 2.1; one a word in EVT 2.0): a reader sizes its first result from it, since growing a
// large result on the way costs a good share of a read. 0 when there is no whole word.
inline double events_per_word(Format f, bool halves, const std::uint8_t* p, std::size_t n,
                              std::size_t most_words = 1 << 16) noexcept {
    std::size_t words = n / word_size(f);
    if (words > most_words) {
        words = most_words;
    }
    if (words == 0) {
        return 0.0;
    }
    std::uint64_t events = 0;
    if (f == Format::Evt2) {
        return 1.0;
    }
    // Without a branch on the word's type: the types of a camera's words come in no order a
    // predictor learns, and every reader pays this count when it opens its file.
    if (f == Format::Evt3) {
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint32_t w = load_le16(p + 2 * i);
            const std::uint32_t type = w >> 12;
            // the columns of a vector word (12 for VECT_12, 8 for VECT_8), one for an x word
            const std::uint32_t columns = (0u - static_cast<std::uint32_t>(type == 0x4)) & 0xFFF;
            const std::uint32_t columns8 = (0u - static_cast<std::uint32_t>(type == 0x5)) & 0xFF;
            events += bit_count(w & (columns | columns8)) + (type == 0x2);
        }
    } else {
        for (std::size_t i = 0; i < words; ++i) {
            const std::uint8_t* q = p + 8 * i;
            const std::uint64_t w =
                halves ? (static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4) : load_le64(q);
            events += bit_count(static_cast<std::uint32_t>(w) & (0u - static_cast<std::uint32_t>((w >> 61) == 0)));
        }
    }
    return static_cast<double>(events) / static_cast<double>(words);
}

// ---------------------------------------------------------------------------------------------
// EVT 2.1 word order

// The word order of EVT 2.1 data: one little-endian 64-bit word, two little-endian 32-bit
// halves with the upper half first, or not to be told from the data.
enum class WordOrder : std::uint8_t { whole, halves, unclear };

// How plausible a 64-bit word is as an EVT 2.1 word on a width x height sensor: 2 for a word
// that data of the other order would hardly give (a time-high word whose unused low half is
// zero; a trigger whose unused bits are zero), 1 for an event word with a non-empty mask whose
// pixels lie on the sensor, or an OTHERS word; 0 otherwise.
inline int evt21_plausibility(std::uint64_t w, std::uint32_t width, std::uint32_t height) noexcept {
    const std::uint32_t type = static_cast<std::uint32_t>(w >> 60);
    const std::uint32_t low = static_cast<std::uint32_t>(w);
    switch (type) {
        case 0:
        case 1: {
            const std::uint32_t x = static_cast<std::uint32_t>(w >> 43) & 0x7FF;
            const std::uint32_t y = static_cast<std::uint32_t>(w >> 32) & 0x7FF;
            return low != 0 && x + static_cast<std::uint32_t>(31 - std::countl_zero(low)) < width && y < height ? 1 : 0;
        }
        case 8: return low == 0 ? 2 : 0;
        case 10: return (w & 0x003FE0FE'FFFFFFFF) == 0 ? 2 : 0;  // unused: 53..45, 39..33, 31..0
        case 14: return 1;
        default: return 0;
    }
}

// The word order of EVT 2.1 data at `p` (n bytes). Each of the first 4096 whole words is read
// both ways; it favours the reading in which it is more plausible (evt21_plausibility). An
// order is chosen only on clear evidence: at least 16 words favour it and no more than a tenth
// as many favour the other. Without a whole word the order does not matter (whole is given);
// otherwise the answer is `unclear`. A camera stream has a time-high word every 64 us of
// activity, each a strong point for the right reading, so a few hundred bytes decide it; a
// wrong reading gets a point only from an event word at (0, 0) or from damaged words.
inline WordOrder detect_evt21_order(const std::uint8_t* p, std::size_t n, std::uint32_t width,
                                    std::uint32_t height) noexcept {
    constexpr std::size_t most_words = 4096;
    constexpr std::size_t least_evidence = 16;
    constexpr std::size_t ratio = 10;
    std::size_t words = n / 8;
    if (words > most_words) {
        words = most_words;
    }
    if (words == 0) {
        return WordOrder::whole;
    }
    std::size_t whole = 0, halves = 0;
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint8_t* q = p + 8 * i;
        const int a = evt21_plausibility(load_le64(q), width, height);
        const int b = evt21_plausibility((static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4), width, height);
        whole += a > b;
        halves += b > a;
    }
    if (whole >= least_evidence && halves * ratio <= whole) {
        return WordOrder::whole;
    }
    if (halves >= least_evidence && whole * ratio <= halves) {
        return WordOrder::halves;
    }
    return WordOrder::unclear;
}

}  // namespace ombrix::kernels::raw
