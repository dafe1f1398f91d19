// ombrix.io kernels: the EVT 2.1 word loops of the decoder (decoder.hpp). Pure C++, no Python header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "decoder.hpp"

namespace ombrix::kernels::raw {

// EVT 2.1: 64-bit words. CD: type 63..60, t[5:0] 59..54, x 53..43, y 42..32, valid mask
// 31..0 (bit i is pixel x + i). TIME_HIGH: t[33:6] in 59..32. EXT_TRIGGER: t[5:0] 59..54,
// id 44..40, value 32.
//
// The words go in stretches of at most 512, each taken in one of two ways, chosen by the
// stretch before: after one whose words gave more than 5 events in 4 (a camera's rows), a
// dense stretch (run21<.., true>); after one of single pixels (sparse or uniform events), a
// sparse one. The way changes how the records are stored, never what they are.
template <bool halves>
[[gnu::noinline]] std::size_t Decoder::decode_evt21(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out,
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

// The words of `p` from r.i to `end` (whose records fit), in the dense or the sparse way.
template <bool halves, bool dense>
[[gnu::always_inline]] void Decoder::run21(const std::uint8_t* p, std::uint8_t* out, std::size_t end, Run21& r) {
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
            other_word2(type == 15 ? 16 : type, epoch_bits | (static_cast<std::uint64_t>(th) << 6) | ((w >> 54) & 63),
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
inline std::size_t Decoder::mask_windows(std::uint8_t* out, std::size_t k, std::uint64_t t, std::uint64_t rest,
                                         std::uint32_t m) noexcept {
    do {
        k = vector_candidates<8>(out, k, t, rest, m & 0xFF);
        m >>= 8;
        rest += 8;
    } while (m != 0);
    return k;
}

}  // namespace ombrix::kernels::raw
