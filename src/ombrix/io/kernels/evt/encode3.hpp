// ombrix.io kernels: the EVT 3.0 words of the encoder (encoder.hpp). Pure C++, no Python header.
//
// 16-bit words: time-high (8) and time-low (6) words hold t >> 12 and t's low 12 bits; a row
// word (0) sets y, then single-column words (2) or a base word (3) and vector words (4: 12
// columns, 5: 8) give the row's events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encode_words.hpp"

namespace ombrix::kernels::encode {

struct Evt3Words {
    // A time-high word of value `v` (the field's bits of it).
    static std::byte* put_high(std::byte* p, std::uint64_t v, bool halves) noexcept {
        (void)halves;
        v &= TimeOf<Format::evt3>::high_mask;
        return put16(p, 0x8000u | static_cast<std::uint32_t>(v));
    }

    // One event alone at its time (the row word first when it changes: `y` keeps the row).
    static std::byte* put_event(std::byte* p, std::uint64_t t, std::uint32_t key, bool halves,
                                std::int32_t& y) noexcept {
        const std::uint32_t x = key & 0x7FF, pol = (key >> 11) & 1, row = key >> 12;
        (void)t;
        (void)halves;
        if (static_cast<std::int32_t>(row) != y) {
            p = put16(p, row);
            y = static_cast<std::int32_t>(row);
        }
        return put16(p, 0x2000u | (pol << 11) | x);
    }

    // EVT 3.0: a row word when y changes, then each (row, polarity) run as vectors where they
    // save words and as single-column words elsewhere.
    static std::byte* put_events(std::byte* p, std::uint64_t t, const std::uint32_t* keys, std::size_t n,
                                 bool halves, std::int32_t& y_row) noexcept {
        (void)t;
        (void)halves;
        std::int32_t y_last = y_row;
        std::size_t i = 0;
        while (i < n) {
            const std::uint32_t y = keys[i] >> 12;
            if (static_cast<std::int32_t>(y) != y_last) {
                p = put16(p, y);
                y_last = static_cast<std::int32_t>(y);
            }
            const std::uint32_t row = keys[i] >> 11;
            std::size_t j = i + 1;
            while (j < n && (keys[j] >> 11) == row) {
                ++j;
            }
            p = evt3_run(p, keys + i, j - i, row & 1);
            i = j;
        }
        y_row = y_last;
        return p;
    }

    // One run of columns, ascending (repeats allowed), of one row and polarity.
    //
    // A vector chain is a base word and vector words whose 12-column windows follow each
    // other from the base; every window must hold an event (an empty window costs as much as a
    // new base) and a repeated column ends the chain (a mask holds a column once). A chain of
    // w vector words for m events costs 1 + w words against m single-column words, so it is
    // taken when it saves a word; otherwise the first event goes out alone and a chain is
    // tried from the next one. The last window of a chain is an 8-column word when its events
    // fit in 8 columns.
    static std::byte* evt3_run(std::byte* p, const std::uint32_t* keys, std::size_t n, std::uint32_t pol) noexcept {
        std::size_t a = 0;
        while (a < n) {
            const std::uint32_t x0 = keys[a] & 0x7FF;
            if (n - a >= 3) {
                // The chain is written as it is found (the room for two words an event holds
                // it: it has a window, so a word, for every event at most) and taken back
                // when it saves no word.
                std::byte* const from = p;
                p = put16(p, 0x3000u | (pol << 11) | x0);
                std::size_t l = a + 1;
                std::size_t words = 1;
                std::uint32_t start = x0;
                std::uint32_t mask = 1;
                std::uint32_t prev = x0;
                for (; l < n; ++l) {
                    const std::uint32_t x = keys[l] & 0x7FF;
                    std::uint32_t d = x - start;
                    if (x == prev || d >= 24) {
                        break;
                    }
                    if (d >= 12) {
                        p = put16(p, 0x4000u | mask);
                        start += 12;
                        mask = 0;
                        d -= 12;
                        ++words;
                    }
                    mask |= 1u << d;
                    prev = x;
                }
                if (l - a >= words + 2) {
                    p = put16(p, (mask < 0x100 ? 0x5000u : 0x4000u) | mask);
                    a = l;
                    continue;
                }
                p = from;
            }
            p = put16(p, 0x2000u | (pol << 11) | x0);
            ++a;
        }
        return p;
    }
};

}  // namespace ombrix::kernels::encode
