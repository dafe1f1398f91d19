// ombrix.io kernels: EVT2 and EVT3 word-stream decoders.
//
// Pure C++ over bytes: no Python, no NumPy. Words are read with memcpy and put into host order
// explicitly (the streams are little-endian); records are written as 13 packed little-endian
// bytes (t u64 @0, x u16 @8, y u16 @10, p u8 @12). Every decoder is a count pass followed by a
// fill pass, so a caller can allocate the exact result between the two.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "record.hpp"

namespace ombrix::kernels {

// Where a fill pass puts its events: either packed records, or four columns (for a record
// type other than the packed layout, whose fields the caller then assigns by name).
struct EventColumns {
    std::uint64_t* t;
    std::uint16_t* x;
    std::uint16_t* y;
    std::uint8_t* p;
};

namespace detail {

// Sinks used by the fill passes. `put` writes event k; it may be called for a k whose event is
// then overwritten (the branch-free fills write every word and advance only on an event), but
// only with k below the count the caller allocated for.
struct RecordSink {
    std::byte* out;
    void put(std::size_t k, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) const noexcept {
        store_record(out + k * record_size, t, x, y, p);
    }
};

struct ColumnSink {
    EventColumns c;
    void put(std::size_t k, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) const noexcept {
        c.t[k] = t;
        c.x[k] = x;
        c.y[k] = y;
        c.p[k] = p;
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// EVT2: 32-bit words; only type-0 (TD) words become events, each field from that one word:
// type bits 31..28, t = bits 27..22 (a 6-bit fragment, not a timestamp), y = bits 21..11,
// x = bits 10..1, p = bit 0. No state is carried between words.

// Where a fill pass stands: the next word to read and the next event slot to write.
struct FillPos {
    std::size_t i = 0;
    std::size_t k = 0;
};

// The number of type-0 words among the `n_words` words at `data`.
inline std::size_t evt2_count(const std::byte* data, std::size_t n_words) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
    // Four words a step; each 32-bit lane counts at most 2^24 steps before it is added up.
    const __m128i zero = _mm_setzero_si128();
    while (n_words - i >= 4) {
        const std::size_t steps = std::min<std::size_t>((n_words - i) / 4, std::size_t{1} << 24);
        __m128i acc = zero;
        for (std::size_t s = 0; s < steps; ++s, i += 4) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 4 * i));
            acc = _mm_sub_epi32(acc, _mm_cmpeq_epi32(_mm_srli_epi32(w, 28), zero));
        }
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
        n += std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    for (; i < n_words; ++i) {
        n += load_le32(data + 4 * i) < (1u << 28);
    }
    return n;
}

namespace detail {

// From `at` on, writes the remaining events up to `n_events`.
template <class Sink>
void evt2_fill(const std::byte* data, std::size_t n_words, std::size_t n_events, const Sink& sink,
               FillPos at) noexcept {
    // Block by block: first the TD words of the block are gathered into a small buffer (every
    // word is stored and the count advances only on a TD word, so there is no data-dependent
    // branch), then an event is built from each of them. This does the field work only for
    // the words that become events.
    constexpr std::size_t block = 2048;
    std::uint32_t td[block];
    std::size_t k = at.k;
    for (std::size_t start = at.i; start < n_words && k < n_events; start += block) {
        const std::size_t end = n_words - start < block ? n_words : start + block;
        std::size_t m = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::uint32_t w = load_le32(data + 4 * i);
            td[m] = w;
            m += w < (1u << 28);
        }
        m = m < n_events - k ? m : n_events - k;
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint32_t w = td[j];
            sink.put(k + j, (w >> 22) & 63u, static_cast<std::uint16_t>((w >> 1) & 1023u),
                     static_cast<std::uint16_t>((w >> 11) & 2047u), static_cast<std::uint8_t>(w & 1u));
        }
        k += m;
    }
}

#if OMBRIX_KERNELS_SSE2
// Four words a step. Each word's record is built in a 16-byte register as the 32-bit lanes
// [t, 0, x | y << 16, p] (so bytes 0..12 are the record, 13..15 zero) and stored at slot k,
// and k advances only on a TD word: the next store overwrites a dropped word's record and
// the three spare bytes. It runs only while a 16-byte store at any of the next four slots
// ends inside the result (k + 5 <= n_events); the scalar pass writes the rest exactly.
inline FillPos evt2_fill_sse2(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              std::byte* out) noexcept {
    if (n_events < 5) {
        return FillPos{};
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i m63 = _mm_set1_epi32(63), m1023 = _mm_set1_epi32(1023);
    const __m128i m2047 = _mm_set1_epi32(2047), m1 = _mm_set1_epi32(1);
    // The slot is kept as a pointer; the pass runs while dst <= the record 5 before the end.
    std::byte* dst = out;
    const std::byte* const last = out + record_size * (n_events - 5);
    std::size_t i = 0;
    for (; n_words - i >= 4 && dst <= last; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 4 * i));
        const __m128i t = _mm_and_si128(_mm_srli_epi32(w, 22), m63);
        const __m128i x = _mm_and_si128(_mm_srli_epi32(w, 1), m1023);
        const __m128i y = _mm_and_si128(_mm_srli_epi32(w, 11), m2047);
        const __m128i xy = _mm_or_si128(x, _mm_slli_epi32(y, 16));
        const __m128i p = _mm_and_si128(w, m1);
        const __m128i t_lo = _mm_unpacklo_epi32(t, zero);  // [t0, 0, t1, 0]
        const __m128i t_hi = _mm_unpackhi_epi32(t, zero);
        const __m128i xp_lo = _mm_unpacklo_epi32(xy, p);  // [xy0, p0, xy1, p1]
        const __m128i xp_hi = _mm_unpackhi_epi32(xy, p);
        const auto td = static_cast<unsigned>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_srli_epi32(w, 28), zero))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi64(t_lo, xp_lo));
        dst += record_size * (td & 1u);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpackhi_epi64(t_lo, xp_lo));
        dst += record_size * ((td >> 1) & 1u);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi64(t_hi, xp_hi));
        dst += record_size * ((td >> 2) & 1u);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpackhi_epi64(t_hi, xp_hi));
        dst += record_size * ((td >> 3) & 1u);
    }
    return FillPos{i, static_cast<std::size_t>(dst - out) / record_size};
}
#endif

}  // namespace detail

// Writes the `n_events` (from evt2_count) records of the stream to `out`, in word order.
inline void evt2_fill_records(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              std::byte* out) noexcept {
    FillPos at;
#if OMBRIX_KERNELS_SSE2
    at = detail::evt2_fill_sse2(data, n_words, n_events, out);
#endif
    detail::evt2_fill(data, n_words, n_events, detail::RecordSink{out}, at);
}

inline void evt2_fill_columns(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              EventColumns out) noexcept {
    detail::evt2_fill(data, n_words, n_events, detail::ColumnSink{out}, FillPos{});
}

// ---------------------------------------------------------------------------------------------
// EVT3: 16-bit words, type code in bits 15..12, payload in bits 11..0.
//   0 CD_OFF, 1 CD_ON: an event with x = payload & 0x7FF and p = the type code;
//   2 EVT_TIME_HIGH:   T = payload; from this word (position j) on, t = T * 4096 + (i - j);
//   10 y word:         y = payload & 0x7FF (bit 11 is not looked at);
//   any other type:    ignored, but it still counts as a word position.
// Before any y word y is 0; before any time-high word t is the word position i. The offset
// i - j is not bounded and T is not unwrapped.

// The number of CD words (type 0 or 1) among the `n_words` words at `data`.
inline std::size_t evt3_count(const std::byte* data, std::size_t n_words) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
    // Eight words a step; each 16-bit lane counts at most 2^15 steps before it is added up.
    const __m128i zero = _mm_setzero_si128();
    while (n_words - i >= 8) {
        const std::size_t steps = std::min<std::size_t>((n_words - i) / 8, std::size_t{1} << 15);
        __m128i acc = zero;
        for (std::size_t s = 0; s < steps; ++s, i += 8) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
            acc = _mm_sub_epi16(acc, _mm_cmpeq_epi16(_mm_srli_epi16(w, 13), zero));
        }
        // Widen the eight 16-bit lane counts and add them up.
        const __m128i wide = _mm_add_epi32(_mm_unpacklo_epi16(acc, zero), _mm_unpackhi_epi16(acc, zero));
        alignas(16) std::uint32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), wide);
        n += std::size_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
#endif
    for (; i < n_words; ++i) {
        n += load_le16(data + 2 * i) < 0x2000u;
    }
    return n;
}

namespace detail {

// The decoder state carried from word to word. The time is kept as base = T * 4096 - j
// (mod 2^64), so that t = base + i: for i >= j the sum is exactly T * 4096 + (i - j), and
// before any time-high word base = 0 gives t = i.
struct Evt3State {
    std::uint64_t base = 0;
    std::uint16_t y = 0;
};

// One word at position i: updates the state and writes the word's record at slot k (a
// record that only a CD word keeps, by advancing k). Returns the new k.
template <class Sink>
inline std::size_t evt3_word(std::uint16_t w, std::size_t i, std::size_t k, Evt3State& st, const Sink& sink) noexcept {
    const unsigned type = w >> 12;
    const unsigned payload = w & 0xFFFu;
    const std::uint64_t t_base = (static_cast<std::uint64_t>(payload) << 12) - static_cast<std::uint64_t>(i);
    st.base = type == 2 ? t_base : st.base;
    st.y = type == 10 ? static_cast<std::uint16_t>(payload & 0x7FFu) : st.y;
    sink.put(k, st.base + static_cast<std::uint64_t>(i), static_cast<std::uint16_t>(payload & 0x7FFu), st.y,
             static_cast<std::uint8_t>(type & 1u));
    return k + (type <= 1);
}

// From `at` with state `st` on, writes the remaining events up to `n_events`.
template <class Sink>
void evt3_fill(const std::byte* data, std::size_t n_words, std::size_t n_events, const Sink& sink, FillPos at,
               Evt3State st) noexcept {
    std::size_t k = at.k;
    for (std::size_t i = at.i; i < n_words && k < n_events; ++i) {
        k = evt3_word(load_le16(data + 2 * i), i, k, st, sink);
    }
}

#if OMBRIX_KERNELS_SSE2
// Eight words a step, for steps without a time-high word (time = base + position); a step
// with one goes word by word. Within a step the y state is a running maximum over the lanes
// of key = ((lane + 1) << 11 | y) for y words and 0 for others, so each lane finds the latest
// y word at or before it; a lane with key 0 takes the y carried in from the previous step.
// Records are built in 16-byte registers as [t (64 bits), x | y << 16, p] and stored at slot
// k, which advances only on a CD word, as in the EVT2 pass. It runs only while the next eight
// slots take a 16-byte store inside the result (k + 10 <= n_events).
inline FillPos evt3_fill_sse2(const std::byte* data, std::size_t n_words, std::size_t n_events, std::byte* out,
                              Evt3State& st) noexcept {
    if (n_events < 10) {
        return FillPos{};
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2), ten = _mm_set1_epi16(10), one = _mm_set1_epi16(1);
    const __m128i m7ff = _mm_set1_epi16(0x7FF);
    const __m128i lane_tag = _mm_setr_epi16(1 << 11, 2 << 11, 3 << 11, 4 << 11, 5 << 11, 6 << 11, 7 << 11, 8 << 11);
    const __m128i c01 = _mm_set_epi64x(1, 0), c23 = _mm_set_epi64x(3, 2);
    const __m128i c45 = _mm_set_epi64x(5, 4), c67 = _mm_set_epi64x(7, 6);
    // The slot is kept as a pointer; the pass runs while dst <= the record 10 before the end.
    std::byte* dst = out;
    const std::byte* const last = out + record_size * (n_events - 10);
    std::size_t i = 0;
    for (; n_words - i >= 8 && dst <= last; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
        const __m128i type = _mm_srli_epi16(v, 12);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(type, two))) {
            std::size_t k = 0;
            for (std::size_t j = 0; j < 8; ++j) {
                k = evt3_word(load_le16(data + 2 * (i + j)), i + j, k, st, RecordSink{dst});
            }
            dst += record_size * k;
            continue;
        }
        const __m128i low = _mm_and_si128(v, m7ff);
        __m128i key = _mm_and_si128(_mm_cmpeq_epi16(type, ten), _mm_or_si128(lane_tag, low));
        key = _mm_max_epi16(key, _mm_slli_si128(key, 2));
        key = _mm_max_epi16(key, _mm_slli_si128(key, 4));
        key = _mm_max_epi16(key, _mm_slli_si128(key, 8));
        const __m128i none = _mm_cmpeq_epi16(key, zero);
        const __m128i y = _mm_or_si128(_mm_and_si128(none, _mm_set1_epi16(static_cast<short>(st.y))),
                                       _mm_andnot_si128(none, _mm_and_si128(key, m7ff)));
        st.y = static_cast<std::uint16_t>(_mm_extract_epi16(y, 7));
        const __m128i p = _mm_and_si128(type, one);
        const __m128i xy_lo = _mm_unpacklo_epi16(low, y);  // 32-bit x | y << 16, lanes 0..3
        const __m128i xy_hi = _mm_unpackhi_epi16(low, y);
        const __m128i p_lo = _mm_unpacklo_epi16(p, zero);
        const __m128i p_hi = _mm_unpackhi_epi16(p, zero);
        const __m128i xp0 = _mm_unpacklo_epi32(xy_lo, p_lo);  // [xy0, p0, xy1, p1]
        const __m128i xp1 = _mm_unpackhi_epi32(xy_lo, p_lo);
        const __m128i xp2 = _mm_unpacklo_epi32(xy_hi, p_hi);
        const __m128i xp3 = _mm_unpackhi_epi32(xy_hi, p_hi);
        const __m128i t0 = _mm_set1_epi64x(static_cast<long long>(st.base + i));
        const __m128i t01 = _mm_add_epi64(t0, c01), t23 = _mm_add_epi64(t0, c23);
        const __m128i t45 = _mm_add_epi64(t0, c45), t67 = _mm_add_epi64(t0, c67);
        // Two mask bits a lane; the low one of lane j is bit 2j.
        const auto cd = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi16(type, two)));
        auto put = [&dst](__m128i rec, unsigned keep) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), rec);
            dst += record_size * (keep & 1u);
        };
        put(_mm_unpacklo_epi64(t01, xp0), cd);
        put(_mm_unpackhi_epi64(t01, xp0), cd >> 2);
        put(_mm_unpacklo_epi64(t23, xp1), cd >> 4);
        put(_mm_unpackhi_epi64(t23, xp1), cd >> 6);
        put(_mm_unpacklo_epi64(t45, xp2), cd >> 8);
        put(_mm_unpackhi_epi64(t45, xp2), cd >> 10);
        put(_mm_unpacklo_epi64(t67, xp3), cd >> 12);
        put(_mm_unpackhi_epi64(t67, xp3), cd >> 14);
    }
    const std::size_t k = static_cast<std::size_t>(dst - out) / record_size;
    return FillPos{i, k};
}
#endif

}  // namespace detail

// Writes the `n_events` (from evt3_count) records of the stream to `out`, in word order.
inline void evt3_fill_records(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              std::byte* out) noexcept {
    FillPos at;
    detail::Evt3State st;
#if OMBRIX_KERNELS_SSE2
    at = detail::evt3_fill_sse2(data, n_words, n_events, out, st);
#endif
    detail::evt3_fill(data, n_words, n_events, detail::RecordSink{out}, at, st);
}

inline void evt3_fill_columns(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              EventColumns out) noexcept {
    detail::evt3_fill(data, n_words, n_events, detail::ColumnSink{out}, FillPos{}, detail::Evt3State{});
}

}  // namespace ombrix::kernels
