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
                                RowState& rows) noexcept {
        const std::uint32_t x = key & 0x7FF, pol = (key >> 16) & 1, row = key >> 17;
        (void)t;
        (void)halves;
        if (static_cast<std::int32_t>(row) != rows.y) {
            p = put16(p, row);
            rows.y = static_cast<std::int32_t>(row);
        }
        rows.base = RowState::no_base;
        return put16(p, 0x2000u | (pol << 11) | x);
    }

    // EVT 3.0: a row word when y changes, then each (row, polarity) run as vectors where they
    // save words and as single-column words elsewhere.
    //
    // A vector chain is a base word and vector words whose 12-column windows follow each
    // other from the base; every window must hold an event (an empty window costs as much as a
    // new base) and a repeated column ends the chain (a mask holds a column once). A chain of
    // w vector words for m events costs 1 + w words against m single-column words, so it is
    // taken when it saves a word; otherwise the first event goes out alone and a chain is
    // tried from the next one. The last window of a chain is an 8-column word when its events
    // fit in 8 columns. A decoder keeps the base a chain leaves (moved on by 12 or 8 columns a
    // vector word) across row and time words: a run of the same polarity that starts in the
    // window there is first tried as a chain on it, without a base word (w words for m
    // events, taken when they save a word). Decoders differ on what a single-column word or
    // a trigger does to the base, so after one of them the next chain has a base word.
    //
    // The words are stored before it is known whether they are kept (the row word of every
    // chain tried, a vector word at every event), and the position moves on only past the
    // ones kept, so that the only branches are a chain's end and whether it is taken: on a
    // camera's rows, the window ends and row changes follow no pattern a predictor learns.
    // Every store still lands in the room for two words an event: the words kept for the
    // events before a chain take at most two each, and a chain tried over m of the events
    // from a stores at most a row word, a base word and m vector words.
    static std::byte* put_events(std::byte* p, std::uint64_t t, const std::uint32_t* keys, std::size_t n, bool halves,
                                 RowState& rows) noexcept {
        (void)t;
        (void)halves;
        std::uint32_t y_last = static_cast<std::uint32_t>(rows.y);  // ~0 before any row word
        std::uint32_t base = rows.base;
        bool fresh = false;  // the chain from a is tried with a base word of its own
        std::size_t a = 0;
        while (a < n) {
            const std::uint32_t k0 = keys[a];
            const std::uint32_t y = k0 >> 17;
            put16(p, y);
            p += 2 * static_cast<std::size_t>(y != y_last);
            y_last = y;
            const std::uint32_t row = k0 >> 16;  // y and polarity
            const std::uint32_t pol = row & 1;
            const std::uint32_t x0 = k0 & 0x7FF;
            // (no_base has no polarity 0 or 1)
            const bool reuse = !fresh && (base >> 16) == pol && x0 - (base & 0xFFFF) < 12;
            if (!reuse && (a + 2 >= n || (keys[a + 2] >> 16) != row)) {
                // Fewer than three events left in the run: no chain of its own saves a word.
                p = put16(p, 0x2000u | (pol << 11) | x0);
                base = RowState::no_base;
                fresh = false;
                ++a;
                continue;
            }
            // The chain from a (the key of another row or polarity is far from every window
            // of this one): the event at `d` columns from the chain's
            // first column is in window d / 12. The chain goes on while each event is in the
            // window of the one before it or in the next, and is not a repeat of it.
            const std::uint32_t first = reuse ? base & 0xFFFF : x0;
            std::byte* const from = p;
            put16(p, 0x3000u | (pol << 11) | x0);
            p += 2 * static_cast<std::size_t>(!reuse);
            const std::uint32_t start = (row << 16) | first;
            std::uint32_t prev = k0;
            std::uint32_t window = 0;
            std::uint32_t mask = 1u << (x0 - first);
            std::size_t l = a + 1;
            for (; l < n; ++l) {
                const std::uint32_t k = keys[l];
                const std::uint32_t d = k - start;
                const auto w = static_cast<std::uint32_t>((std::uint64_t{d} * 0xAAAAAAABu) >> 35);  // d / 12
                if ((static_cast<unsigned>(w - window >= 2) | static_cast<unsigned>(k == prev)) != 0) {
                    break;
                }
                // Past the window (w = window + 1): its vector word is kept and the next starts.
                const std::uint32_t past = w - window;
                put16(p, 0x4000u | mask);
                p += 2 * past;
                mask = (mask & (past - 1)) | (1u << (d - 12 * w));
                window = w;
                prev = k;
            }
            const std::size_t words = std::size_t{window} + 1;
            if (l - a >= words + 2 - static_cast<std::size_t>(reuse)) {
                const bool short_window = mask < 0x100;
                p = put16(p, (short_window ? 0x5000u : 0x4000u) | mask);
                base = (pol << 16) | (first + 12 * window + (short_window ? 8 : 12));
                fresh = false;
                a = l;
                continue;
            }
            p = from;
            if (reuse) {
                // Not on the base there: then as a chain of its own, or alone.
                fresh = true;
                continue;
            }
            p = put16(p, 0x2000u | (pol << 11) | x0);
            base = RowState::no_base;
            fresh = false;
            ++a;
        }
        rows.y = static_cast<std::int32_t>(y_last);
        rows.base = base;
        return p;
    }
};

}  // namespace ombrix::kernels::encode
