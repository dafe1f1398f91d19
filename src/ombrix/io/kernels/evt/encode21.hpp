// ombrix.io kernels: the EVT 2.1 words of the encoder (encoder.hpp). Pure C++, no Python header.
//
// 64-bit words, as one little-endian word or as two 32-bit halves, the upper half first: a
// time-high word (type 8) holds t >> 6, a CD word t's low 6 bits and a 32-column group of a row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encode_words.hpp"

namespace ombrix::kernels::encode {

struct Evt21Words {
    // A time-high word of value `v` (the field's bits of it).
    static std::byte* put_high(std::byte* p, std::uint64_t v, bool halves) noexcept {
        v &= TimeOf<Format::evt21>::high_mask;
        return put64(p, (std::uint64_t{0x8} << 60) | (v << 32), halves);
    }

    // One event alone at its time.
    static std::byte* put_event(std::byte* p, std::uint64_t t, std::uint32_t key, bool halves, RowState& y) noexcept {
        const std::uint32_t x = key & 0x7FF, pol = (key >> 16) & 1, row = key >> 17;
        (void)y;
        return put64(p,
                     (std::uint64_t{pol} << 60) | ((t & 63) << 54) | (std::uint64_t{x & ~31u} << 43) |
                         (std::uint64_t{row} << 32) | (1u << (x & 31)),
                     halves);
    }

    // EVT 2.1: one word for the pixels of one polarity in one 32-column group of a row; a
    // repeated pixel starts a new word, so repeats are kept in order.
    static std::byte* put_events(std::byte* p, std::uint64_t t, const std::uint32_t* keys, std::size_t n, bool halves,
                                 RowState& y_row) noexcept {
        (void)y_row;
        const std::uint64_t lsb = (t & 63) << 54;
        std::size_t a = 0;
        while (a < n) {
            const std::uint32_t row = keys[a] >> 16;  // y and polarity
            const std::uint32_t x0 = keys[a] & 0x7FF;
            const std::uint32_t base = x0 & ~31u;
            std::uint32_t mask = 1u << (x0 & 31);
            std::uint32_t prev = x0;
            std::size_t l = a + 1;
            for (; l < n && (keys[l] >> 16) == row; ++l) {
                const std::uint32_t x = keys[l] & 0x7FF;
                if (x == prev || (x & ~31u) != base) {
                    break;
                }
                mask |= 1u << (x & 31);
                prev = x;
            }
            const std::uint64_t pol = row & 1, y = row >> 1;
            p = put64(p, (pol << 60) | lsb | (std::uint64_t{base} << 43) | (y << 32) | mask, halves);
            a = l;
        }
        return p;
    }
};

}  // namespace ombrix::kernels::encode
