// ombrix.io kernels: the EVT 2.0 words of the encoder (encoder.hpp). Pure C++, no Python header.
//
// 32-bit words: a time-high word (type 8) holds t >> 6, a CD word (type 0 OFF, 1 ON) t's low
// 6 bits, x and y.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encode_words.hpp"

namespace ombrix::kernels::encode {

struct Evt2Words {
    // A time-high word of value `v` (the field's bits of it).
    static std::byte* put_high(std::byte* p, std::uint64_t v, bool halves) noexcept {
        (void)halves;
        v &= TimeOf<Format::evt2>::high_mask;
        return put32(p, 0x80000000u | static_cast<std::uint32_t>(v));
    }

    // One event alone at its time.
    static std::byte* put_event(std::byte* p, std::uint64_t t, std::uint32_t key, bool halves, RowState& y) noexcept {
        const std::uint32_t x = key & 0x7FF, pol = (key >> 16) & 1, row = key >> 17;
        (void)halves;
        (void)y;
        return put32(p, (pol << 28) | (static_cast<std::uint32_t>(t & 63) << 22) | (x << 11) | row);
    }

    // EVT 2.0: one word an event.
    static std::byte* put_events(std::byte* p, std::uint64_t t, const std::uint32_t* keys, std::size_t n, bool halves,
                                 RowState& y_row) noexcept {
        (void)halves;
        (void)y_row;
        const std::uint32_t lsb = static_cast<std::uint32_t>(t & 63) << 22;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t k = keys[i];
            const std::uint32_t x = k & 0x7FF, pol = (k >> 16) & 1, y = k >> 17;
            p = put32(p, (pol << 28) | lsb | (x << 11) | y);
        }
        return p;
    }
};

}  // namespace ombrix::kernels::encode
