// ombrix.io kernels: resume points of EVT 2.0, 2.1 and 3.0 word streams. Pure C++, no Python
// header.
//
// A resume point is a word boundary of a stream together with the whole state of the
// decoder of evt_full.hpp there: the time base and its epoch, the glitch state, and for
// EVT 3.0 the time low, y, vector base and polarity with their known-flags. A decoder
// restored from a point decodes the words after it to exactly the records, triggers and
// counts a decoder that ran from the stream's start gives for them.
//
// The state-only pass (`ResumeAccess::track`) steps the decoder's own state through the words
// and counts the records a decode would write, without writing them. The plain words (EVT 2.x
// event words; EVT 3.0 x, y and time-low words) only move a counter or one state field, and
// are taken here several at a time; every other word goes through the decoder's own step for
// it (its time-high rule, its trigger, vector and skipped-word handling), so the two cannot
// drift. A decoder state is saved as `resume_state_bytes` little-endian bytes.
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
    void note(std::uint64_t base) noexcept {
        low = base < low ? base : low;
        high = base > high ? base : high;
    }
};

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
    // order, 2 the flags (have time high, glitch, live, have y, have vector base), 3..7 zero;
    // 8 the epoch (u64); 16 the time high, 20 the time low, 24 y, 28 the vector base x, 32 the
    // vector polarity (u32 each); 36..63 zero.
    static void save(const Decoder& d, std::uint8_t* out) noexcept {
        for (std::size_t i = 0; i < resume_state_bytes; ++i) {
            out[i] = 0;
        }
        out[0] = static_cast<std::uint8_t>(d.format_);
        out[1] = d.halves_ ? 1 : 0;
        out[2] = static_cast<std::uint8_t>((d.have_th_ ? 1 : 0) | (d.glitch_ ? 2 : 0) | (d.live_ ? 4 : 0) |
                                           (d.have_y_ ? 8 : 0) | (d.have_base_ ? 16 : 0));
        put64(out + 8, d.epoch_);
        put32(out + 16, d.th_);
        put32(out + 20, d.tl_);
        put32(out + 24, d.y_);
        put32(out + 28, d.base_x_);
        put32(out + 32, d.pol_);
    }

    // A decoder in the saved state, with no counts and no triggers; false when the bytes are
    // not a state the decoder can be in.
    static bool load(const std::uint8_t* in, Decoder& d) noexcept {
        if (in[0] > 2 || in[1] > 1 || (in[1] == 1 && in[0] != 1) || (in[2] & ~0x1Fu) != 0) {
            return false;
        }
        for (std::size_t i = 3; i < 8; ++i) {
            if (in[i] != 0) {
                return false;
            }
        }
        for (std::size_t i = 36; i < resume_state_bytes; ++i) {
            if (in[i] != 0) {
                return false;
            }
        }
        const auto format = static_cast<Format>(in[0]);
        const bool have_th = in[2] & 1, glitch = in[2] & 2, live = in[2] & 4;
        const std::uint32_t th = load_le32(in + 16), tl = load_le32(in + 20), y = load_le32(in + 24),
                            pol = load_le32(in + 32);
        const std::uint32_t th_limit = format == Format::Evt3 ? 1u << 12 : 1u << 28;
        if (live != (have_th && !glitch) || (!have_th && glitch) || th >= th_limit || tl >= 4096 || y >= 2048 ||
            pol > 1) {
            return false;
        }
        Decoder r(format, in[1] == 1);
        r.have_th_ = have_th;
        r.glitch_ = glitch;
        r.live_ = live;
        r.have_y_ = (in[2] & 8) != 0;
        r.have_base_ = (in[2] & 16) != 0;
        r.epoch_ = load_le64(in + 8);
        r.th_ = th;
        r.tl_ = tl;
        r.y_ = y;
        r.base_x_ = load_le32(in + 28);
        r.pol_ = pol;
        d = std::move(r);
        return true;
    }

    // The time base now: the time of an event under it, less its low bits.
    static std::uint64_t time_base(const Decoder& d) noexcept {
        return d.format_ == Format::Evt3 ? d.time_hi3() : d.time_base2();
    }

    // ------------------------------------------------------------------ the state-only pass

    // Steps `d` through `nwords` whole words at `p` as Decoder::decode would (counts and
    // triggers included) and returns the records that decode would write. `bounds` notes
    // every time base in effect.
    static std::uint64_t track(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        bounds.note(time_base(d));
        switch (d.format_) {
            case Format::Evt2: return track2(d, p, nwords, bounds);
            case Format::Evt21: return d.halves_ ? track21<true>(d, p, nwords, bounds) : track21<false>(d, p, nwords, bounds);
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

    static std::uint64_t track2(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < nwords; i += 16) {
            const std::size_t block = nwords - i < 16 ? nwords - i : 16;
            std::uint32_t rare = rare_words2(p + 4 * i, block);
            std::size_t at = 0;
            while (rare) {
                const std::size_t j = static_cast<std::size_t>(std::countr_zero(rare));
                rare &= rare - 1;
                events_under(d, j - at, n);
                const std::uint32_t w = load_le32(p + 4 * (i + j));
                const std::uint32_t type = w >> 28;
                if (type == 8) {
                    d.time_high<28>(w & 0x0FFFFFFF);
                    bounds.note(d.time_base2());
                } else {
                    d.other_word2(type, d.time_base2() | ((w >> 22) & 63), (w >> 8) & 0x1F, w & 1);
                }
                at = j + 1;
            }
            events_under(d, block - at, n);
        }
        return n;
    }

    template <bool halves>
    static std::uint64_t track21(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < nwords; ++i) {
            const std::uint8_t* q = p + 8 * i;
            const std::uint64_t w =
                halves ? (static_cast<std::uint64_t>(load_le32(q)) << 32) | load_le32(q + 4) : load_le64(q);
            const std::uint32_t type = static_cast<std::uint32_t>(w >> 60);
            if (type <= 1) {
                events_under(d, static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(w))), n);
            } else if (type == 8) {
                d.time_high<28>(static_cast<std::uint32_t>(w >> 32) & 0x0FFFFFFF);
                bounds.note(d.time_base2());
            } else {
                d.other_word2(type == 15 ? 16 : type, d.time_base2() | ((w >> 54) & 63),
                              static_cast<std::uint32_t>(w >> 40) & 0x1F, static_cast<std::uint32_t>(w >> 32) & 1);
            }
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
                }
                return;
            }
        }
    }

    static std::uint64_t track3(Decoder& d, const std::uint8_t* p, std::size_t nwords, TimeBounds& bounds) {
        std::uint64_t n = 0;
        std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
        // Eight words at once while they are all x, y and time-low words under a live time
        // base and a known y: the x words give a record each, the last y and time low stay.
        const __m128i zero = _mm_setzero_si128();
        const __m128i two = _mm_set1_epi16(2);
        const __m128i six = _mm_set1_epi16(6);
        for (; i + 8 <= nwords; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
            const __m128i type = _mm_srli_epi16(v, 12);
            const __m128i is_y = _mm_cmpeq_epi16(type, zero);
            const __m128i is_x = _mm_cmpeq_epi16(type, two);
            const __m128i is_tl = _mm_cmpeq_epi16(type, six);
            const int plain = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(is_y, is_x), is_tl));
            if (plain == 0xFFFF && d.live_ && d.have_y_) {
                n += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(_mm_movemask_epi8(is_x)))) / 2;
                const unsigned ys = static_cast<unsigned>(_mm_movemask_epi8(is_y));
                if (ys) {
                    d.y_ = load_le16(p + 2 * i + (31 - std::countl_zero(ys)) - 1) & 0x7FF;
                }
                const unsigned tls = static_cast<unsigned>(_mm_movemask_epi8(is_tl));
                if (tls) {
                    d.tl_ = load_le16(p + 2 * i + (31 - std::countl_zero(tls)) - 1) & 0xFFF;
                }
                continue;
            }
            for (std::size_t j = 0; j < 8; ++j) {
                step3(d, load_le16(p + 2 * (i + j)), n, bounds);
            }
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
