// The record decoders of jAER's and cAER's files and of the N-MNIST-style datasets: AEDAT 3.x
// polarity packets, AEDAT 2.0 address/time pairs and 5-byte N-MNIST events, each from bytes in
// memory into packed 13-byte event records (t <u8, x <u2, y <u2, p u1). No Python here: the
// module _jaer.cpp calls these on a file's mapped or read bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__) && !defined(OMBRIX_KERNELS_SCALAR)
#define OMBRIX_JAER_SSE2 1
#include <emmintrin.h>
#else
#define OMBRIX_JAER_SSE2 0
#endif

// The loads assume a little-endian machine, as the record type does (the builds are for x86-64
// and AArch64).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the decoders assume a little-endian machine");

namespace ombrix::kernels::jaer {

inline constexpr std::size_t record_size = 13;

inline void put(std::uint8_t* r, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) noexcept {
    // Little-endian fields, as the record type is on the machines this builds for.
    std::memcpy(r, &t, 8);
    std::memcpy(r + 8, &x, 2);
    std::memcpy(r + 10, &y, 2);
    r[12] = p;
}

// A record in two 8-byte stores: the last 3 bytes land on the next record's place, which the
// caller fills later (or has room for): `put` is for the last record of an output.
inline void put_wide(std::uint8_t* r, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) noexcept {
    const std::uint64_t rest = std::uint64_t{x} | (std::uint64_t{y} << 16) | (std::uint64_t{p} << 32);
    std::memcpy(r, &t, 8);
    std::memcpy(r + 8, &rest, 8);
}

// Stores event `w` of an output of `cap` events.
inline void put_at(std::uint8_t* out, std::size_t w, std::size_t cap, std::uint64_t t, std::uint16_t x, std::uint16_t y,
                   std::uint8_t p) noexcept {
    if (w + 1 < cap) [[likely]] {
        put_wide(out + record_size * w, t, x, y, p);
    } else {
        put(out + record_size * w, t, x, y, p);
    }
}

inline std::uint32_t be32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline std::uint32_t le32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// ---------------------------------------------------------------------------------------------
// AEDAT 2.0: big-endian (int32 address, int32 timestamp) pairs of 8 bytes.

enum class Chip : int { dvs128 = 0, davis = 1 };

// The state that carries from one call to the next: the 32-bit time unwrapped (a time that
// falls by more than 2^31 from the one before starts the next 2^32 epoch; a smaller fall is an
// event out of order, kept in the same epoch), and what was skipped.
struct Aedat2State {
    std::uint64_t epoch = 0;  // the multiple of 2^32 added to the times
    std::uint64_t last = 0;   // the previous record's 32-bit time
    std::uint64_t started = 0;
    std::uint64_t aps = 0;    // APS (frame) samples skipped
    std::uint64_t imu = 0;    // IMU samples skipped
    std::uint64_t other = 0;  // addresses outside the chip's layout skipped
    std::uint64_t wraps = 0;
};

// Decodes up to `n` records at `src` into at most `cap` events at `out`; `consumed` is set to
// the records taken. Returns the events written.
//   DVS128: polarity bit 0, the column mirrored in bits 1-7 (x = 127 - field), the row in bits
//     8-14 (row 0 at the top, as jAER draws it); an address with a bit above 14 set is no DVS
//     event and is skipped as "other".
//   DAVIS (240, 346, 640): bit 10 marks an IMU sample, bit 31 an APS sample; otherwise y in
//     bits 22-30 and x in bits 12-21, both counted from the far side (the row given is
//     height - 1 - y, counted from the top; the column width - 1 - x, as tonic's DAVIS346
//     reader gives them), polarity bit 11; a field at or above the size is skipped as "other".
// The byte order of each 32-bit lane reversed: a byte shuffle (one instruction where SSSE3 is
// there, the caller's target deciding), else shifts and masks.
#if OMBRIX_JAER_SSE2
template <bool shuffle>
[[gnu::always_inline]] inline __m128i bswap_lanes(__m128i v) noexcept {
    if constexpr (shuffle) {
        using bytes = char __attribute__((vector_size(16)));
#if defined(__clang__)
        const bytes b = reinterpret_cast<bytes>(v);
        return reinterpret_cast<__m128i>(
            __builtin_shufflevector(b, b, 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
#else
        const bytes order = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
        return reinterpret_cast<__m128i>(__builtin_shuffle(reinterpret_cast<bytes>(v), order));
#endif
    } else {
        const __m128i byte1 = _mm_set1_epi32(0x0000FF00);
        const __m128i byte2 = _mm_set1_epi32(0x00FF0000);
        return _mm_or_si128(
            _mm_or_si128(_mm_slli_epi32(v, 24), _mm_srli_epi32(v, 24)),
            _mm_or_si128(_mm_and_si128(_mm_slli_epi32(v, 8), byte2), _mm_and_si128(_mm_srli_epi32(v, 8), byte1)));
    }
}
#endif

template <Chip chip, bool shuffle = false>
[[gnu::always_inline]] inline std::size_t decode_aedat2_as(const std::uint8_t* src, std::size_t n, std::uint32_t width,
                                                           std::uint32_t height, Aedat2State& s, std::uint8_t* out,
                                                           std::size_t cap, std::size_t& consumed) noexcept {
    std::size_t w = 0, i = 0;
    std::uint64_t epoch = s.epoch, last = s.last, wraps = s.wraps;
    std::uint64_t aps = s.aps, imu = s.imu, other = s.other;
    if (!s.started && n > 0) {
        last = be32(src + 4);
        s.started = 1;
    }
    // One record: false when it is no event (skipped and counted).
    auto one = [&](const std::uint8_t* r, auto store) noexcept {
        std::uint64_t word;
        std::memcpy(&word, r, 8);
        word = __builtin_bswap64(word);  // the address in the high half, the time in the low
        const auto addr = static_cast<std::uint32_t>(word >> 32);
        const std::uint64_t ts = word & 0xFFFFFFFFu;
        if (last > ts + (std::uint64_t{1} << 31)) [[unlikely]] {
            epoch += std::uint64_t{1} << 32;
            ++wraps;
        }
        last = ts;
        if constexpr (chip == Chip::dvs128) {
            if (addr >> 15) [[unlikely]] {
                ++other;
                return false;
            }
            store(epoch + ts, static_cast<std::uint16_t>(127 - ((addr >> 1) & 0x7F)),
                  static_cast<std::uint16_t>((addr >> 8) & 0x7F), static_cast<std::uint8_t>(addr & 1));
        } else {
            const std::uint32_t fy = (addr >> 22) & 0x1FF;
            const std::uint32_t fx = (addr >> 12) & 0x3FF;
            if ((addr & 0x80000400u) | (fy >= height) | (fx >= width)) [[unlikely]] {
                if (addr & (1u << 10)) {
                    ++imu;
                } else if (addr >> 31) {
                    ++aps;
                } else {
                    ++other;
                }
                return false;
            }
            store(epoch + ts, static_cast<std::uint16_t>(width - 1 - fx), static_cast<std::uint16_t>(height - 1 - fy),
                  static_cast<std::uint8_t>((addr >> 11) & 1));
        }
        return true;
    };
    // All but the output's last event in two 8-byte stores each; the last exactly.
    const std::size_t wide = cap > 0 ? cap - 1 : 0;
    auto wide_store = [&](std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) {
        put_wide(out + record_size * w, t, x, y, p);
    };
#if OMBRIX_JAER_SSE2
    if constexpr (chip == Chip::davis) {
        // Two records a step where both are DVS events inside the sensor and neither wraps
        // (the common case), built in registers and stored with two 16-byte stores.
        const __m128i low32 = _mm_set1_epi64x(0xFFFFFFFF);
        const __m128i flags = _mm_set1_epi64x(0x80000400);
        const __m128i xmask = _mm_set1_epi64x(0x3FF);
        const __m128i ymask = _mm_set1_epi64x(0x1FF);
        const __m128i one_bit = _mm_set1_epi64x(1);
        const __m128i xtop = _mm_set1_epi64x(static_cast<long long>(width) - 1);
        const __m128i ytop = _mm_set1_epi64x(static_cast<long long>(height) - 1);
        const __m128i zero = _mm_setzero_si128();
        while (i + 2 <= n && w + 2 < cap) {
            const std::uint8_t* r = src + 8 * i;
            const std::uint64_t t0 = be32(r + 4), t1 = be32(r + 12);
            if (last > t0 + (std::uint64_t{1} << 31) || t0 > t1 + (std::uint64_t{1} << 31)) [[unlikely]] {
                w += one(r, wide_store);  // a wrap: the two records one by one
                w += one(r + 8, wide_store);
                i += 2;
                continue;
            }
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
            v = bswap_lanes<shuffle>(v);
            const __m128i a = _mm_and_si128(v, low32);  // the addresses, one a 64-bit lane
            const __m128i x = _mm_sub_epi64(xtop, _mm_and_si128(_mm_srli_epi64(a, 12), xmask));
            const __m128i y = _mm_sub_epi64(ytop, _mm_and_si128(_mm_srli_epi64(a, 22), ymask));
            // No event: a flag bit, or a field past the sensor (x or y below 0).
            const __m128i bad = _mm_or_si128(_mm_and_si128(a, flags), _mm_srli_epi64(_mm_or_si128(x, y), 63));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(bad, zero)) != 0xFFFF) [[unlikely]] {
                w += one(r, wide_store);  // a sample or an address past the sensor
                w += one(r + 8, wide_store);
                i += 2;
                continue;
            }
            last = t1;
            const __m128i rest = _mm_or_si128(_mm_or_si128(x, _mm_slli_epi64(y, 16)),
                                              _mm_slli_epi64(_mm_and_si128(_mm_srli_epi64(a, 11), one_bit), 32));
            const __m128i t = _mm_add_epi64(_mm_srli_epi64(v, 32), _mm_set1_epi64x(static_cast<long long>(epoch)));
            std::uint8_t* o = out + record_size * w;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(t, rest));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + record_size), _mm_unpackhi_epi64(t, rest));
            w += 2;
            i += 2;
        }
    }
#endif
    for (; i < n && w < wide; ++i) {
        w += one(src + 8 * i, wide_store);
    }
    for (; i < n && w < cap; ++i) {
        w += one(src + 8 * i, [&](std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) {
            put(out + record_size * w, t, x, y, p);
        });
    }
    s.epoch = epoch;
    s.last = last;
    s.wraps = wraps;
    s.aps = aps;
    s.imu = imu;
    s.other = other;
    consumed = i;
    return w;
}

inline std::size_t decode_davis(const std::uint8_t* src, std::size_t n, std::uint32_t width, std::uint32_t height,
                                Aedat2State& s, std::uint8_t* out, std::size_t cap, std::size_t& consumed) noexcept {
    return decode_aedat2_as<Chip::davis>(src, n, width, height, s, out, cap, consumed);
}

#if OMBRIX_JAER_SSE2 && defined(__GNUC__)
// The same, compiled for processors with SSSE3 (its byte shuffle); chosen at run time.
__attribute__((target("ssse3"))) inline std::size_t decode_davis_ssse3(const std::uint8_t* src, std::size_t n,
                                                                       std::uint32_t width, std::uint32_t height,
                                                                       Aedat2State& s, std::uint8_t* out,
                                                                       std::size_t cap,
                                                                       std::size_t& consumed) noexcept {
    return decode_aedat2_as<Chip::davis, true>(src, n, width, height, s, out, cap, consumed);
}

inline bool ssse3_usable() noexcept {
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") && std::getenv("OMBRIX_KERNELS_NO_AVX2") == nullptr;
    }();
    return usable;
}
#endif

inline std::size_t decode_aedat2(const std::uint8_t* src, std::size_t n, Chip chip, std::uint32_t width,
                                 std::uint32_t height, Aedat2State& s, std::uint8_t* out, std::size_t cap,
                                 std::size_t& consumed) noexcept {
    if (chip == Chip::dvs128) {
        return decode_aedat2_as<Chip::dvs128>(src, n, width, height, s, out, cap, consumed);
    }
#if OMBRIX_JAER_SSE2 && defined(__GNUC__)
    if (ssse3_usable()) {
        return decode_davis_ssse3(src, n, width, height, s, out, cap, consumed);
    }
#endif
    return decode_davis(src, n, width, height, s, out, cap, consumed);
}

// ---------------------------------------------------------------------------------------------
// N-MNIST-style binary: 5 bytes an event: x, y, then 24 big-endian bits: polarity in bit 23
// and the time (us) in bits 0-22. An event whose y is 240 is no event but an overflow marker:
// 2^13 us is added to the times of every event after it. (Checked against
// tonic.io.read_mnist_file: it drops the y = 240 records and adds 8192 us per marker to the
// times that follow, whatever the marker's other fields.)

inline constexpr std::uint8_t nmnist_marker_y = 240;
inline constexpr std::uint64_t nmnist_overflow = std::uint64_t{1} << 13;

inline std::size_t decode_nmnist(const std::uint8_t* src, std::size_t n, std::uint64_t& markers, std::uint8_t* out,
                                 std::size_t cap, std::size_t& consumed) noexcept {
    std::size_t w = 0, i = 0;
    std::uint64_t base = markers * nmnist_overflow;
    for (; i < n && w < cap; ++i) {
        const std::uint8_t* r = src + 5 * i;
        if (r[1] == nmnist_marker_y) {
            markers += 1;
            base += nmnist_overflow;
            continue;
        }
        const std::uint32_t word = (std::uint32_t{r[2]} << 16) | (std::uint32_t{r[3]} << 8) | std::uint32_t{r[4]};
        put_at(out, w, cap, base + (word & 0x7FFFFF), r[0], r[1], static_cast<std::uint8_t>(word >> 23));
        ++w;
    }
    consumed = i;
    return w;
}

// Whether the whole 5-byte events of `src` (at least one) decode to times that do not go back,
// with the overflow markers counted: the content test of detection.
inline bool nmnist_times_hold(const std::uint8_t* src, std::size_t n) noexcept {
    std::uint64_t base = 0, prev = 0;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* r = src + 5 * i;
        if (r[1] == nmnist_marker_y) {
            base += nmnist_overflow;
            continue;
        }
        const std::uint64_t t = base + (((std::uint32_t{r[2]} & 0x7F) << 16) | (std::uint32_t{r[3]} << 8) | r[4]);
        if (any && t < prev) {
            return false;
        }
        prev = t;
        any = true;
    }
    return any;
}

// ---------------------------------------------------------------------------------------------
// AEDAT 3.x: packets of a 28-byte little-endian header (u16 eventType, u16 eventSource, u32
// eventSize, u32 eventTSOffset, u32 eventTSOverflow, u32 eventCapacity, u32 eventNumber, u32
// eventValid) and eventCapacity events of eventSize bytes.

inline constexpr std::size_t packet_header_size = 28;

// One packet of the file, as the scan finds it: where its header starts and the header's
// fields (36 bytes, packed, little-endian).
struct PacketEntry {
    std::uint64_t offset;
    std::uint16_t type, source;
    std::uint32_t size, ts_offset, ts_overflow, capacity, number, valid;
};
inline constexpr std::size_t packet_entry_size = 36;

inline void store_entry(std::uint8_t* e, const PacketEntry& p) noexcept {
    std::memcpy(e, &p.offset, 8);
    std::memcpy(e + 8, &p.type, 2);
    std::memcpy(e + 10, &p.source, 2);
    std::memcpy(e + 12, &p.size, 4);
    std::memcpy(e + 16, &p.ts_offset, 4);
    std::memcpy(e + 20, &p.ts_overflow, 4);
    std::memcpy(e + 24, &p.capacity, 4);
    std::memcpy(e + 28, &p.number, 4);
    std::memcpy(e + 32, &p.valid, 4);
}

// Walks the packet headers of `src[at, n)` into `entries` (room for `room` entries), without
// reading the events. Stops at the end, at a header that the bytes cut, or when the room is
// full; `at` is left at the first byte not walked. A packet whose events run past the end is
// still listed (its reader takes the whole events that are there). Returns the entries.
inline std::size_t scan_aedat3(const std::uint8_t* src, std::size_t n, std::size_t& at, std::uint8_t* entries,
                               std::size_t room) noexcept {
    std::size_t k = 0;
    while (k < room && n - at >= packet_header_size) {
        const std::uint8_t* h = src + at;
        PacketEntry p;
        p.offset = at;
        p.type = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
        p.source = static_cast<std::uint16_t>(h[2] | (h[3] << 8));
        p.size = le32(h + 4);
        p.ts_offset = le32(h + 8);
        p.ts_overflow = le32(h + 12);
        p.capacity = le32(h + 16);
        p.number = le32(h + 20);
        p.valid = le32(h + 24);
        store_entry(entries + packet_entry_size * k, p);
        ++k;
        const std::uint64_t body = std::uint64_t{p.size} * p.capacity;  // at most 2^64 - 2^33
        const std::size_t left = n - at - packet_header_size;
        if (body > left) {
            at = n;
            break;
        }
        at += packet_header_size + static_cast<std::size_t>(body);
    }
    return k;
}

// One polarity packet of the reader's table (packed, 32 bytes): where its first event starts,
// the index of its first event among the polarity events of the file, the events to decode
// (its whole events, at most eventNumber), its time overflow, event size and time offset.
struct PolarityPacket {
    std::uint64_t data;
    std::uint64_t first;
    std::uint32_t count, ts_overflow, size, ts_offset;
};
inline constexpr std::size_t polarity_entry_size = 32;

inline PolarityPacket load_polarity(const std::uint8_t* e) noexcept {
    PolarityPacket p;
    std::memcpy(&p.data, e, 8);
    std::memcpy(&p.first, e + 8, 8);
    std::memcpy(&p.count, e + 16, 4);
    std::memcpy(&p.ts_overflow, e + 20, 4);
    std::memcpy(&p.size, e + 24, 4);
    std::memcpy(&p.ts_offset, e + 28, 4);
    return p;
}

// Decodes the polarity events from packet `k`, event `j` of the table (`count` packets), up to
// the event of index `end` (among the file's polarity events), into at most `cap` events.
// Data word: bit 0 valid, bit 1 polarity, y in bits 2-16, x in bits 17-31; the time is the
// packet's overflow counter above the event's 31-bit timestamp: (overflow << 31) + timestamp.
// Events without their valid bit are skipped and counted in `invalid`. `k`, `j` are left at
// the next event. A packet of the table whose events do not lie within the `n` bytes at `src`,
// or whose time field does not lie within its events, sets `bad` and stops.
inline std::size_t decode_aedat3(const std::uint8_t* src, std::size_t n, const std::uint8_t* table, std::size_t count,
                                 std::size_t& k, std::size_t& j, std::uint64_t end, std::uint8_t* out, std::size_t cap,
                                 std::uint64_t& invalid, bool& bad) noexcept {
    std::size_t w = 0;
    bad = false;
    while (k < count && w < cap) {
        const PolarityPacket p = load_polarity(table + polarity_entry_size * k);
        if (p.size < 8 || p.ts_offset > p.size - 4 || p.data > n || std::uint64_t{p.count} * p.size > n - p.data ||
            j > p.count) {
            bad = true;
            break;
        }
        if (p.first + j >= end) {
            break;
        }
        std::uint64_t stop = p.count;
        if (end - p.first < stop) {
            stop = end - p.first;
        }
        const std::uint64_t high = std::uint64_t{p.ts_overflow} << 31;
        const std::uint8_t* e = src + p.data + std::uint64_t{p.size} * j;
#if OMBRIX_JAER_SSE2
        if (p.size == 8 && p.ts_offset == 4) {
            // Two valid events a step (the common case) built in one register pair and stored
            // with two 16-byte stores; an invalid one sends the pair through the loop below.
            const __m128i low32 = _mm_set1_epi64x(0xFFFFFFFF);
            const __m128i mask15 = _mm_set1_epi64x(0x7FFF);
            const __m128i one_bit = _mm_set1_epi64x(1);
            const __m128i base = _mm_set1_epi64x(static_cast<long long>(high));
            while (j + 2 <= stop && w + 2 < cap) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e));  // d0 t0 d1 t1
                const __m128i d = _mm_and_si128(v, low32);
                if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(d, one_bit), one_bit)) != 0xFFFF) [[unlikely]] {
                    for (int h = 0; h < 2; ++h, ++j, e += 8) {  // the pair one by one
                        const std::uint32_t dh = le32(e);
                        if (!(dh & 1)) {
                            ++invalid;
                            continue;
                        }
                        put_wide(
                            out + record_size * w, high + le32(e + 4), static_cast<std::uint16_t>((dh >> 17) & 0x7FFF),
                            static_cast<std::uint16_t>((dh >> 2) & 0x7FFF), static_cast<std::uint8_t>((dh >> 1) & 1));
                        ++w;
                    }
                    continue;
                }
                const __m128i rest = _mm_or_si128(
                    _mm_or_si128(_mm_and_si128(_mm_srli_epi64(d, 17), mask15),
                                 _mm_slli_epi64(_mm_and_si128(_mm_srli_epi64(d, 2), mask15), 16)),
                    _mm_slli_epi64(_mm_and_si128(_mm_srli_epi64(d, 1), one_bit), 32));
                const __m128i t = _mm_add_epi64(_mm_srli_epi64(v, 32), base);
                std::uint8_t* o = out + record_size * w;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi64(t, rest));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + record_size), _mm_unpackhi_epi64(t, rest));
                w += 2;
                j += 2;
                e += 16;
            }
        }
#endif
        for (; j < stop && w < cap; ++j, e += p.size) {
            const std::uint32_t d = le32(e);
            if (!(d & 1)) {
                ++invalid;
                continue;
            }
            put_at(out, w, cap, high + le32(e + p.ts_offset), static_cast<std::uint16_t>((d >> 17) & 0x7FFF),
                   static_cast<std::uint16_t>((d >> 2) & 0x7FFF), static_cast<std::uint8_t>((d >> 1) & 1));
            ++w;
        }
        if (j >= p.count) {
            ++k;
            j = 0;
        } else if (j >= stop) {
            break;
        }
    }
    return w;
}

}  // namespace ombrix::kernels::jaer
