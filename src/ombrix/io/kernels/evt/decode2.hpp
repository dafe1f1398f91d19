// ombrix.io kernels: the EVT 2.0 word loop of the decoder (decoder.hpp), and the rare EVT 2.x words.
// Pure C++, no Python header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "decoder.hpp"

namespace ombrix::kernels::raw {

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

// EVT 2.0: 32-bit words. CD: type 31..28 (0 OFF, 1 ON), t[5:0] 27..22, x 21..11, y 10..0.
// TIME_HIGH (8): t[33:6] in 27..0. EXT_TRIGGER (10): t[5:0] 27..22, id 12..8, value 0.
// A CD word stores its record whatever the state (it counts under a live time base), a
// time-high word that rises by a small step under a settled time base (no candidate
// waiting) only moves the kept time base; every other word goes out of line.
[[gnu::noinline]] inline std::size_t Decoder::decode_evt2(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out,
                                                          std::size_t cap, std::size_t& consumed) {
    const std::size_t take = nwords < cap ? nwords : cap;
    std::size_t n = 0;
    std::uint32_t th = th_;
    std::uint64_t epoch_bits = epoch_ << 34;
    std::uint64_t base = epoch_bits | (static_cast<std::uint64_t>(th) << 6);
    std::uint32_t live = live_ ? 1 : 0;
    bool steady = live_ && !pending_;  // a small rise of the time high is taken inline
    std::uint64_t missed = 0;          // CD words under a time base that is not live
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

// The rare EVT 2.x words: triggers, OTHERS, CONTINUED (EVT 2.0 only; EVT 2.1 passes 16 for
// its reserved type 15) and reserved types.
[[gnu::noinline]] inline void Decoder::other_word2(std::uint32_t type, std::uint64_t t, std::uint32_t id,
                                                   std::uint32_t value) {
    switch (type) {
        case 10: trigger(t, id, value); break;
        case 14: ++counts.others; break;
        case 15: ++counts.continued; break;
        default: ++counts.reserved; break;
    }
}

}  // namespace ombrix::kernels::raw
