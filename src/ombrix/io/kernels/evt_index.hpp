// ombrix.io kernels: resume points of EVT 2.0, 2.1 and 3.0 word streams. Pure C++, no Python
// header.
//
// A resume point is a word boundary of a stream together with the whole state of the
// decoder of evt_full.hpp there: the time base and its epoch, the time-high candidate waiting
// for confirmation (its base, value and kind), and for EVT 3.0 the time low, y, vector base
// and polarity with their known-flags. A decoder
// restored from a point decodes the words after it to exactly the records, triggers and
// counts a decoder that ran from the stream's start gives for them.
//
// The state-only pass (`ResumeAccess::track`) steps the decoder's own state through the words
// and counts the records a decode would write, without writing them. The plain words (EVT 2.x
// event words and small time-high steps, as the decoder's own inline path takes them; EVT 3.0
// x, y, time-low, vector-base and vector words under a known y and base) only move a counter
// or a few state fields, and are taken here many at a time (SSE2); every other word goes
// through the decoder's own step for it (its time-high rule, its trigger, vector and
// skipped-word handling), so the two cannot drift, and the kernel harness checks the pass
// against the decoder. A decoder state is saved as `resume_state_bytes` little-endian bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "evt_full.hpp"

namespace ombrix::kernels::raw {

inline constexpr std::size_t resume_state_bytes = 64;

// The span of time one time-base value covers: events under it are at base + [0, span).
constexpr std::uint64_t time_base_span(Format f) noexcept { return f == Format::Evt3 ? 4096 : 64; }

// The lowest and highest time base in effect over a stretch of words: every record and
// trigger decoded from the stretch has a time in [low, high + time_base_span).
struct TimeBounds {
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t high = 0;
    // Whether a time-high word of the stretch made a candidate (see Decoder::time_high): only
    // then are the candidate's fields of the state rewritten (see ResumeAccess::rebase).
    bool candidate = false;
    void note(std::uint64_t base) noexcept {
        low = base < low ? base : low;
        high = base > high ? base : high;
    }
};

// The set bits of `v`, without the library call that std::popcount becomes on a baseline
// x86-64 build (no POPCNT instruction).
constexpr unsigned count_bits(std::uint64_t v) noexcept {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((v * 0x0101010101010101ULL) >> 56);
}

struct ResumeAccess {
    // ------------------------------------------------------------------ the saved state

    static void put32(std::uint8_t* p, std::uint32_t v) noexcept {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    static void put64(std::uint8_t* p, std::uint64_t v) noexcept {
        for (int i = 0; i < 8; ++i) {
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }

    // Layout: byte 0 the format (0 EVT 2.0, 1 EVT 2.1, 2 EVT 3.0), 1 the EVT 2.1 halves
    // order, 2 the flags (have time high 1, live 2, candidate pending 4, candidate falls 8,
    // candidate chained 16, have y 32, have vector base 64), 3..7 zero; 8 the epoch (u64); 16
    // the time high, 20 the time low, 24 y, 28 the vector base x, 32 the vector polarity, 36
    // the base time high under a candidate, 40 the candidate's time high (u32 each), 44..47
    // zero; 48 the base epoch under a candidate, 56 the candidate's full time-high count (u64).
    static void save(const Decoder& d, std::uint8_t* out) noexcept {
        for (std::size_t i = 0; i < resume_state_bytes; ++i) {
            out[i] = 0;
        }
        out[0] = static_cast<std::uint8_t>(d.format_);
        out[1] = d.halves_ ? 1 : 0;
        out[2] = static_cast<std::uint8_t>((d.have_th_ ? 1 : 0) | (d.live_ ? 2 : 0) | (d.pending_ ? 4 : 0) |
                                           (d.cand_fall_ ? 8 : 0) | (d.chain_ ? 16 : 0) | (d.have_y_ ? 32 : 0) |
                                           (d.have_base_ ? 64 : 0));
        put64(out + 8, d.epoch_);
        put32(out + 16, d.th_);
        put32(out + 20, d.tl_);
        put32(out + 24, d.y_);
        put32(out + 28, d.base_x_);
        put32(out + 32, d.pol_);
        put32(out + 36, d.base_th_);
        put32(out + 40, d.cand_th_);
        put64(out + 48, d.base_epoch_);
        put64(out + 56, d.cand_full_);
    }

    // A decoder in the saved state, with no counts and no triggers; false when the bytes are
    // not a state the decoder can be in.
    static bool load(const std::uint8_t* in, Decoder& d) noexcept {
        if (in[0] > 2 || in[1] > 1 || (in[1] == 1 && in[0] != 1) || (in[2] & 0x80) != 0) {
            return false;
        }
        for (std::size_t i : {3, 4, 5, 6, 7, 44, 45, 46, 47}) {
            if (in[i] != 0) {
                return false;
            }
        }
        const auto format = static_cast<Format>(in[0]);
        const bool have_th = in[2] & 1, live = in[2] & 2, pending = in[2] & 4, cand_fall = in[2] & 8;
        const std::uint32_t th = load_le32(in + 16), tl = load_le32(in + 20), y = load_le32(in + 24),
                            pol = load_le32(in + 32), base_th = load_le32(in + 36), cand_th = load_le32(in + 40);
        const std::uint32_t th_limit = format == Format::Evt3 ? 1u << 12 : 1u << 28;
        if (live != (have_th && !(pending && cand_fall)) || (!have_th && pending) || th >= th_limit ||
            base_th >= th_limit || cand_th >= th_limit || tl >= 4096 || y >= 2048 || pol > 1) {
            return false;
        }
        Decoder r(format, in[1] == 1);
        r.have_th_ = have_th;
        r.live_ = live;
        r.pending_ = pending;
        r.cand_fall_ = cand_fall;
        r.chain_ = (in[2] & 16) != 0;
        r.have_y_ = (in[2] & 32) != 0;
        r.have_base_ = (in[2] & 64) != 0;
        r.epoch_ = load_le64(in + 8);
        r.th_ = th;
        r.tl_ = tl;
        r.y_ = y;
        r.base_x_ = load_le32(in + 28);
        r.pol_ = pol;
        r.base_th_ = base_th;
        r.cand_th_ = cand_th;
        r.base_epoch_ = load_le64(in + 48);
        r.cand_full_ = load_le64(in + 56);
        d = std::move(r);
        return true;
    }

    // Whether two decoders read the same kind of stream (format and EVT 2.1 word order).
    static bool same_stream(const Decoder& a, const Decoder& b) noexcept {
        return a.format_ == b.format_ && a.halves_ == b.halves_;
    }

    // The time base now: the time of an event under it, less its low bits.
    static std::uint64_t time_base(const Decoder& d) noexcept {
        return d.format_ == Format::Evt3 ? d.time_hi3() : d.time_base2();
    }

    // A decoder of the same stream kind in its first state (no time high yet).
    static Decoder fresh(const Decoder& d) noexcept { return Decoder(d.format_, d.halves_); }

    // ------------------------------------------------------------------ states that agree
    //
    // A pass over a file on several threads starts each thread but the first inside the file,
    // in a state guessed from the words before its range, and later puts the ranges together
    // in file order (see _rawindex.cpp). Two facts make a guessed state usable:
    //   - The decoder treats epochs only by differences and comparisons among themselves: two
    //     states that differ only by one amount `delta` added to every epoch (the epoch, the
    //     base epoch, the candidate's full count moved by delta << bits) step through the same
    //     words alike, with the same records, counts and triggers, every time moved by
    //     delta << epoch_shift and every later state differing the same way. (No value wraps
    //     below zero: a fall is taken from a full count whose low bits are the value it falls
    //     from, so it stays >= 0; and no full count passes 2^64, which takes 2^36 time-high
    //     words, far beyond any file.)
    //   - While no candidate waits, the candidate's fields (base epoch and time high, candidate
    //     value and full count, its fall and chain flags) are left over from the last candidate
    //     and are not read: the next candidate writes them all before any use.
    // `equivalent` tells whether a guessed state `guess` agrees with the exact state `exact` in
    // that sense; `rebase` turns a later state of the guessed run into the exact run's.

    // The bits of a time base that one epoch moves: times of an epoch are epoch << this | ...
    static constexpr unsigned epoch_shift(Format f) noexcept { return f == Format::Evt3 ? 24 : 34; }

    // Whether decoders in the saved states `exact` and `guess` step alike (see above); `delta`
    // is then set to exact's epoch less guess's (mod 2^64).
    static bool equivalent(const std::uint8_t* exact, const std::uint8_t* guess, std::uint64_t& delta) noexcept {
        const bool pending = (exact[2] & 4) != 0;
        const std::uint8_t flags = pending ? 0x7F : 0x67;  // the candidate's flags only when it waits
        if (exact[0] != guess[0] || exact[1] != guess[1] || ((exact[2] ^ guess[2]) & flags) != 0) {
            return false;
        }
        for (std::size_t i = 16; i < (pending ? 44u : 36u); ++i) {  // time high, EVT 3.0 state, candidate
            if (exact[i] != guess[i]) {
                return false;
            }
        }
        delta = load_le64(exact + 8) - load_le64(guess + 8);
        const unsigned bits = exact[0] == static_cast<std::uint8_t>(Format::Evt3) ? 12 : 28;
        return !pending || (load_le64(exact + 48) - load_le64(guess + 48) == delta &&
                            load_le64(exact + 56) - load_le64(guess + 56) == delta << bits);
    }

    // Turns `state`, saved by the guessed run at a point after the one where its state agreed
    // with the exact state `anchor` (with `delta`), into the exact run's state there.
    // `candidate`: whether a candidate was made since the anchor; if not, the candidate's
    // fields are still the anchor's.
    static void rebase(std::uint8_t* state, const std::uint8_t* anchor, std::uint64_t delta, bool candidate) noexcept {
        const unsigned bits = state[0] == static_cast<std::uint8_t>(Format::Evt3) ? 12 : 28;
        put64(state + 8, load_le64(state + 8) + delta);
        if (candidate) {
            put64(state + 48, load_le64(state + 48) + delta);
            put64(state + 56, load_le64(state + 56) + (delta << bits));
        } else {
            state[2] = static_cast<std::uint8_t>((state[2] & ~0x18) | (anchor[2] & 0x18));
            for (std::size_t i = 36; i < resume_state_bytes; ++i) {
                state[i] = anchor[i];
            }
        }
    }

    // ------------------------------------------------------------------ the state-only pass

    // Steps `d` through `nwords` whole words at `p` as Decoder::decode would (counts and
    // triggers included) and returns the records that decode would write. `bounds` notes
    // every time base in effect.
    static std::uint64_t track(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        bounds.note(time_base(d));
        switch (d.format_) {
            case Format::Evt2: return track2(d, p, nwords, bounds);
            case Format::Evt21:
                return d.halves_ ? track21<true>(d, p, nwords, bounds) : track21<false>(d, p, nwords, bounds);
            case Format::Evt3: break;
        }
        return track3(d, p, nwords, bounds);
    }

private:
    // `k` event words under the current time base: records when it is live, drops otherwise.
    static void events_under(Decoder& d, std::uint64_t k, std::uint64_t& n) noexcept {
        if (d.live_) {
            n += k;
        } else if (k) {
            d.drop_untimed(k);
        }
    }

    // The bits of the words of `p` (at most 16) that are not EVT 2.0 event words.
    static std::uint32_t rare_words2(const std::uint8_t* p, std::size_t nwords) noexcept {
#if OMBRIX_KERNELS_SSE2
        if (nwords == 16) {
            std::uint32_t event = 0;
            for (int k = 0; k < 4; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
                const __m128i cd = _mm_cmpeq_epi32(_mm_srli_epi32(v, 29), _mm_setzero_si128());
                event |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(cd))) << (4 * k);
            }
            return ~event & 0xFFFF;
        }
#endif
        std::uint32_t rare = 0;
        for (std::size_t i = 0; i < nwords; ++i) {
            rare |= static_cast<std::uint32_t>((load_le32(p + 4 * i) >> 29) != 0) << i;
        }
        return rare;
    }

#if OMBRIX_KERNELS_SSE2
    // The bit counts of the bytes of `m`.
    static __m128i byte_popcount(__m128i m) noexcept {
        m = _mm_sub_epi8(m, _mm_and_si128(_mm_srli_epi16(m, 1), _mm_set1_epi8(0x55)));
        m = _mm_add_epi8(_mm_and_si128(m, _mm_set1_epi8(0x33)),
                         _mm_and_si128(_mm_srli_epi16(m, 2), _mm_set1_epi8(0x33)));
        return _mm_and_si128(_mm_add_epi8(m, _mm_srli_epi16(m, 4)), _mm_set1_epi8(0x0F));
    }
    static std::uint64_t lane_sum(__m128i s) noexcept {
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
    }
#endif

    // The shortcut of the decoder's own EVT 2.x loops: under a live time base with no candidate
    // waiting, a time-high word a small step above it only moves the time base on. Whether
    // every word of `rare` (bits of the words at `p`, `wb` bytes each) is such a word; if so
    // the time base is moved to the last of them.
    template <bool halves>
    static bool rises2(Decoder& d, const std::uint8_t* p, std::size_t wb, std::uint64_t rare,
                       TimeBounds& bounds) noexcept {
        if (d.pending_) {
            return false;
        }
        std::uint32_t th = d.th_;
        for (std::uint64_t r = rare; r; r &= r - 1) {
            const std::uint8_t* q = p + wb * static_cast<std::size_t>(std::countr_zero(r));
            // The word's upper half: EVT 2.0's word, EVT 2.1's bits 63..32.
            const std::uint32_t w = wb == 4 ? load_le32(q) : (halves ? load_le32(q) : load_le32(q + 4));
            const std::uint32_t v = w & 0x0FFFFFFF;
            if ((w >> 28) != 8 || v - th > Decoder::small_step2) {
                return false;
            }
            th = v;
        }
        d.th_ = th;
        bounds.note(d.time_base2());
        return true;
    }

#if OMBRIX_KERNELS_AVX2
    // The bits of the 32 EVT 2.0 words at `p` that are not event words (type >= 2), in word
    // order: the types packed to bytes (0..7 survive the saturating packs), the packs' lane
    // order put back by one permute.
    [[gnu::target("avx2")]] static std::uint32_t rare_words2_avx2(const std::uint8_t* p) noexcept {
        const __m256i a = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 29);
        const __m256i b = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), 29);
        const __m256i c = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)), 29);
        const __m256i e = _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96)), 29);
        const __m256i types = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, e));
        const __m256i ordered = _mm256_permutevar8x32_epi32(types, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(ordered, _mm256_setzero_si256())));
    }

    // The 64-word step of track2 on AVX2: from word `i` on, while i + 64 <= nwords, under a
    // live time base with no candidate waiting, blocks of 64 words whose words that are not
    // event words are all time-high words rising by a small step (rises2's test, the time
    // high kept in a register). Returns the first word not taken; `n` counts the events.
    [[gnu::target("avx2,popcnt")]] static std::size_t steady2_avx2(Decoder& d, const std::uint8_t* p, std::size_t i,
                                                                   std::size_t nwords, std::uint64_t& n,
                                                                   TimeBounds& bounds) noexcept {
        std::uint32_t th = d.th_;
        std::uint64_t events = 0;
        const std::size_t from = i;
        for (; i + 64 <= nwords; i += 64) {
            const std::uint64_t rare = rare_words2_avx2(p + 4 * i) |
                                       static_cast<std::uint64_t>(rare_words2_avx2(p + 4 * i + 128)) << 32;
            // Every rare word tested, without a branch on the outcome until the end.
            std::uint32_t t = th;
            std::uint32_t bad = 0;
            for (std::uint64_t r = rare; r; r &= r - 1) {
                const std::uint32_t w = load_le32(p + 4 * (i + static_cast<std::size_t>(std::countr_zero(r))));
                const std::uint32_t v = w & 0x0FFFFFFF;
                bad |= static_cast<std::uint32_t>((w >> 28) != 8) |
                       static_cast<std::uint32_t>(v - t > Decoder::small_step2);
                t = v;
            }
            if (bad) {
                break;
            }
            th = t;
            events += 64 - static_cast<std::uint64_t>(_mm_popcnt_u64(rare));
        }
        if (i > from) {
            // (the time high only rose: its last value bounds the stretch from above)
            d.th_ = th;
            bounds.note(d.time_base2());
            n += events;
        }
        return i;
    }
#endif

    static std::uint64_t track2(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        std::uint64_t n = 0;
        std::size_t i = 0;
#if OMBRIX_KERNELS_AVX2
        const bool avx2 = ombrix::kernels::avx2_usable();
#endif
#if OMBRIX_KERNELS_SSE2
        // 64 words at once under a live time base while the words that are not event words are
        // time-high words that do not fall.
        for (; i + 64 <= nwords; i += 64) {
#if OMBRIX_KERNELS_AVX2
            if (avx2 && d.live_ && !d.pending_) {
                i = steady2_avx2(d, p, i, nwords, n, bounds);
                if (i + 64 > nwords) {
                    break;
                }
            }
#endif
            std::uint64_t rare = 0;
            for (int k = 0; k < 4; ++k) {
                rare |= static_cast<std::uint64_t>(rare_words2(p + 4 * (i + 16 * k), 16)) << (16 * k);
            }
            if (d.live_ && rises2<false>(d, p + 4 * i, 4, rare, bounds)) {
                n += 64 - count_bits(rare);
                continue;
            }
            for (int k = 0; k < 4; ++k) {
                n += block2(d, p + 4 * (i + 16 * k), 16, bounds);
            }
        }
#endif
        for (; i < nwords; i += 16) {
            n += block2(d, p + 4 * i, nwords - i < 16 ? nwords - i : 16, bounds);
        }
        return n;
    }

    // Up to 16 EVT 2.0 words, the rare ones through the decoder's steps.
    static std::uint64_t block2(Decoder& d, const std::uint8_t* p, std::size_t block, TimeBounds& bounds) {
        std::uint64_t n = 0;
        std::uint32_t rare = rare_words2(p, block);
        std::size_t at = 0;
        while (rare) {
            const std::size_t j = static_cast<std::size_t>(std::countr_zero(rare));
            rare &= rare - 1;
            events_under(d, j - at, n);
            const std::uint32_t w = load_le32(p + 4 * j);
            const std::uint32_t type = w >> 28;
            if (type == 8) {
                d.time_high<28>(w & 0x0FFFFFFF);
                bounds.note(d.time_base2());
                bounds.candidate |= d.pending_;
            } else {
                d.other_word2(type, d.time_base2() | ((w >> 22) & 63), (w >> 8) & 0x1F, w & 1);
            }
            at = j + 1;
        }
        events_under(d, block - at, n);
        return n;
    }

    // One EVT 2.1 word.
    template <bool halves>
    static void step21(Decoder& d, const std::uint8_t* q, std::uint64_t& n, TimeBounds& bounds) {
        const std::uint64_t w = halves ? (static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4)
                                       : load_le64(q);
        const std::uint32_t type = static_cast<std::uint32_t>(w >> 60);
        if (type <= 1) {
            events_under(d, count_bits(static_cast<std::uint32_t>(w)), n);
        } else if (type == 8) {
            d.time_high<28>(static_cast<std::uint32_t>(w >> 32) & 0x0FFFFFFF);
            bounds.note(d.time_base2());
            bounds.candidate |= d.pending_;
        } else {
            d.other_word2(type == 15 ? 16 : type, d.time_base2() | ((w >> 54) & 63),
                          static_cast<std::uint32_t>(w >> 40) & 0x1F, static_cast<std::uint32_t>(w >> 32) & 1);
        }
    }

    template <bool halves>
    static std::uint64_t track21(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        std::uint64_t n = 0;
        std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
        // Eight words at once under a live time base while the words that are not event words
        // are time-high words that do not fall: the events are the bits of the event words'
        // masks, counted two words to a register.
        const __m128i zero = _mm_setzero_si128();
        const __m128i low_dwords = _mm_set_epi32(0, -1, 0, -1);
        for (; i + 8 <= nwords; i += 8) {
            if (!d.live_) {
                for (std::size_t j = 0; j < 8; ++j) {
                    step21<halves>(d, p + 8 * (i + j), n, bounds);
                }
                continue;
            }
            __m128i sum = zero;
            std::uint64_t rare = 0;
            for (int k = 0; k < 4; ++k) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * i + 16 * k));
                if (halves) {
                    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1));  // each word as mask, upper half
                }
                const __m128i cd = _mm_cmpeq_epi32(_mm_srli_epi64(v, 61), zero);  // low dword: an event word
                const unsigned flags = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(cd)));
                rare |= static_cast<std::uint64_t>((~flags & 1) | ((~flags >> 1) & 2)) << (2 * k);
                const __m128i masks = _mm_and_si128(v, _mm_and_si128(cd, low_dwords));
                sum = _mm_add_epi64(sum, _mm_sad_epu8(byte_popcount(masks), zero));
            }
            if (rare && !rises2<halves>(d, p + 8 * i, 8, rare, bounds)) {
                for (std::size_t j = 0; j < 8; ++j) {
                    step21<halves>(d, p + 8 * (i + j), n, bounds);
                }
                continue;
            }
            n += lane_sum(sum);
        }
#endif
        for (; i < nwords; ++i) {
            step21<halves>(d, p + 8 * i, n, bounds);
        }
        return n;
    }

    // One EVT 3.0 word.
    static void step3(Decoder& d, std::uint32_t w, std::uint64_t& n, TimeBounds& bounds) {
        switch (w >> 12) {
            case 0x2:
                if (d.live_ && d.have_y_) {
                    ++n;
                } else {
                    d.drop3(1);
                }
                return;
            case 0x6: d.tl_ = w & 0xFFF; return;
            case 0x0:
                d.y_ = w & 0x7FF;
                d.have_y_ = true;
                return;
            default: {
                // The decoder's own step; a vector's records go to a scratch buffer.
                std::uint8_t scratch[12 * record_size + record_slack];
                n += d.rare3(w, scratch);
                if ((w >> 12) == 0x8) {
                    bounds.note(d.time_hi3());
                    bounds.candidate |= d.pending_;
                }
                return;
            }
        }
    }

    // After a run of x, y, time-low, vector-base and vector words at [from, to) under a known
    // y and vector base: the state keeps the run's last y, time low and vector base (with its
    // polarity), the base moved on by the vectors after it. Found walking back from the end.
    static void settle3(Decoder& d, const std::uint8_t* p, std::size_t from, std::size_t to) noexcept {
        bool y = false, tl = false, base = false;
        std::uint32_t moved = 0;
        for (std::size_t j = to; j > from && !(y && tl && base);) {
            const std::uint32_t w = load_le16(p + 2 * --j);
            switch (w >> 12) {
                case 0x0:
                    if (!y) {
                        d.y_ = w & 0x7FF;
                        y = true;
                    }
                    break;
                case 0x6:
                    if (!tl) {
                        d.tl_ = w & 0xFFF;
                        tl = true;
                    }
                    break;
                case 0x3:
                    if (!base) {
                        d.base_x_ = w & 0x7FF;
                        d.pol_ = (w >> 11) & 1;
                        base = true;
                    }
                    break;
                case 0x4: moved += base ? 0 : 12; break;
                case 0x5: moved += base ? 0 : 8; break;
                default: break;
            }
        }
        d.base_x_ += moved;
    }

    static std::uint64_t track3(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        std::uint64_t n = 0;
        std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
        // Under a live time base, a known y and a known vector base, a run of x, y, time-low,
        // vector-base and vector words changes nothing but the last y, time low and base: the
        // run is taken sixteen words at a time, counting the records (an x word gives one, a
        // vector the bits of its mask), and settled at its end.
        const __m128i zero = _mm_setzero_si128();
        const __m128i one = _mm_set1_epi16(1), two = _mm_set1_epi16(2), four = _mm_set1_epi16(4),
                      five = _mm_set1_epi16(5), six = _mm_set1_epi16(6);
        const __m128i m12 = _mm_set1_epi16(0x0FFF), m8 = _mm_set1_epi16(0x00FF);
        while (i + 16 <= nwords) {
            if (d.live_ && d.have_y_ && d.have_base_) {
                const std::size_t from = i;
                __m128i sum = zero;
                for (; i + 16 <= nwords; i += 16) {
                    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
                    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i + 16));
                    const __m128i t0 = _mm_srli_epi16(v0, 12), t1 = _mm_srli_epi16(v1, 12);
                    const __m128i other = _mm_packs_epi16(
                        _mm_or_si128(_mm_cmpgt_epi16(t0, six), _mm_cmpeq_epi16(t0, one)),
                        _mm_or_si128(_mm_cmpgt_epi16(t1, six), _mm_cmpeq_epi16(t1, one)));
                    if (_mm_movemask_epi8(other) != 0) {
                        break;
                    }
                    const __m128i masks0 = _mm_and_si128(v0,
                                                         _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi16(t0, four), m12),
                                                                      _mm_and_si128(_mm_cmpeq_epi16(t0, five), m8)));
                    const __m128i masks1 = _mm_and_si128(v1,
                                                         _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi16(t1, four), m12),
                                                                      _mm_and_si128(_mm_cmpeq_epi16(t1, five), m8)));
                    const __m128i xs = _mm_add_epi16(_mm_and_si128(_mm_cmpeq_epi16(t0, two), one),
                                                     _mm_and_si128(_mm_cmpeq_epi16(t1, two), one));
                    const __m128i counts = _mm_add_epi8(_mm_add_epi8(byte_popcount(masks0), byte_popcount(masks1)), xs);
                    sum = _mm_add_epi64(sum, _mm_sad_epu8(counts, zero));
                }
                if (i > from) {
                    n += lane_sum(sum);
                    settle3(d, p, from, i);
                }
                if (i + 16 > nwords) {
                    break;
                }
            }
            for (std::size_t j = 0; j < 16; ++j) {
                step3(d, load_le16(p + 2 * (i + j)), n, bounds);
            }
            i += 16;
        }
#endif
        for (; i < nwords; ++i) {
            step3(d, load_le16(p + 2 * i), n, bounds);
        }
        return n;
    }
};

// One resume point of a stream: the byte offset of a word boundary, the records a decode
// from the stream's start writes before it, the time bounds of the words from it to the
// next point, and the decoder state there.
struct ResumePoint {
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
    std::uint64_t low = 0;   // time bounds of the records and triggers of the stretch after it
    std::uint64_t high = 0;  // (low > high: the stretch has no time base)
    std::uint8_t state[resume_state_bytes] = {};
};

}  // namespace ombrix::kernels::raw
