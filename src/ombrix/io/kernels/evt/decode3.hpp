// ombrix.io kernels: the EVT 3.0 word loop of the decoder (decoder.hpp). Pure C++, no Python header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "decoder.hpp"

namespace ombrix::kernels::raw {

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
[[gnu::noinline]] inline std::size_t Decoder::decode_evt3(const std::uint8_t* p, std::size_t nwords, std::uint8_t* out,
                                                          std::size_t cap, std::size_t& consumed) {
    std::size_t n = 0;
    std::size_t i = 0;
    std::uint64_t hi = time_hi3();
    std::uint64_t t = hi | tl_;                               // hi | time low
    std::uint64_t yp = static_cast<std::uint64_t>(y_) << 16;  // y << 16
    std::uint32_t live = live_ ? 1 : 0;
    std::uint32_t have_y = have_y_ ? 1 : 0;
    std::uint32_t ok = live & have_y;                           // an x word gives an event
    std::uint32_t bx = base_x_;                                 // the vector base x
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

// The EVT 3.0 words off the branch-free path; returns the records written at `out`.
[[gnu::noinline]] inline std::size_t Decoder::rare3(std::uint32_t w, std::uint8_t* out) {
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

// EVT 3.0 events that cannot be placed: an unknown or fallen time comes first.
inline void Decoder::drop3(std::uint64_t n) noexcept {
    if (!live_) {
        drop_untimed(n);
    } else {
        counts.unknown_base += n;
    }
}

// The events of a vector word's mask at the current base x; returns how many were written.
inline std::size_t Decoder::vector(std::uint8_t* out, std::uint32_t mask) {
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

}  // namespace ombrix::kernels::raw
