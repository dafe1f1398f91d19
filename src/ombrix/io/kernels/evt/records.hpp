// ombrix.io kernels: the record stores of the EVT decoders. Pure C++, no Python header.
//
// Records are written as 13 packed little-endian bytes (t <u8, x <u2, y <u2, p u1). A record
// store writes 16 bytes, so every output buffer has `record_slack` writable bytes after its
// last record.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../record.hpp"

namespace ombrix::kernels::raw {

using ombrix::kernels::bit_count;
using ombrix::kernels::record_size;
inline constexpr std::size_t record_slack = 8;

// ---------------------------------------------------------------------------------------------
// Loads of the words and the record store

inline std::uint16_t load_le16(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le16(reinterpret_cast<const std::byte*>(p));
}
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le32(reinterpret_cast<const std::byte*>(p));
}
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    return ombrix::kernels::load_le64(reinterpret_cast<const std::byte*>(p));
}

// The record layout of record.hpp written in two 8-byte stores instead of the field stores:
// the decoders here store a record for every word on their branch-free paths.
// A record whose two 8-byte halves are composed already: the time, then x | y << 16 | p << 32.
// The 3 bytes after the record are overwritten too.
inline void put_words(std::uint8_t* out, std::uint64_t t, std::uint64_t rest) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &t, 8);
        std::memcpy(out + 8, &rest, 8);
    } else {
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<std::uint8_t>(t >> (8 * i));
            out[8 + i] = static_cast<std::uint8_t>(rest >> (8 * i));
        }
    }
}

// Writes the record (t, x, y, p) at `out`, as put_words does.
inline void put_record(std::uint8_t* out, std::uint64_t t, std::uint32_t x, std::uint32_t y, std::uint32_t p) noexcept {
    put_words(out, t,
              static_cast<std::uint64_t>(x & 0xFFFF) | (static_cast<std::uint64_t>(y & 0xFFFF) << 16) |
                  (static_cast<std::uint64_t>(p & 0xFF) << 32));
}

// The places of the records of a group of eight candidates (words, or a vector's columns) whose
// kept ones are the set bits of a mask: `at[m][k]` is the byte offset of candidate k's record,
// after the records of the kept ones before it (one that is not kept gets the place of the next
// kept one's record, which overwrites it), and `count[m]` the number kept. A table, so that the
// places are not a chain of additions on the mask's bits.
struct GroupPlaces {
    std::uint16_t at[256][8];
    std::uint8_t count[256];
};

constexpr GroupPlaces make_group_places() noexcept {
    GroupPlaces g{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            g.at[m][j] = static_cast<std::uint16_t>(k * record_size);
            k += (m >> j) & 1;
        }
        g.count[m] = static_cast<std::uint8_t>(k);
    }
    return g;
}

inline constexpr GroupPlaces group_places = make_group_places();

// `count` candidate records at `at`, the record of column b (upper half rest + b) at byte
// place[b].
template <unsigned count>
inline void put_candidates(std::uint8_t* at, const std::uint16_t* place, std::uint64_t t, std::uint64_t rest) noexcept {
#if OMBRIX_KERNELS_SSE2
    if constexpr (std::endian::native == std::endian::little) {
        // One 16-byte store a candidate: the record's two halves in one register.
        __m128i rec = _mm_set_epi64x(static_cast<long long>(rest), static_cast<long long>(t));
        const __m128i one = _mm_set_epi64x(1, 0);
#pragma GCC unroll 8
        for (unsigned b = 0; b < count; ++b) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + place[b]), rec);
            rec = _mm_add_epi64(rec, one);
        }
        return;
    }
#endif
#pragma GCC unroll 8
    for (unsigned b = 0; b < count; ++b) {
        put_words(at + place[b], t, rest + b);
    }
}

// The records of a vector word's window of `width` columns (mask `m`) at `out` from record
// `k` on: one for every column, each at the place after the set columns before it, so the
// set ones are kept in order and the others overwritten or left beyond the returned count.
// `rest` is the record's upper half for the window's first column. Writes `width` records
// whatever the mask (the caller has room for them).
template <unsigned width>
inline std::size_t vector_candidates(std::uint8_t* out, std::size_t k, std::uint64_t t, std::uint64_t rest,
                                     std::uint32_t m) noexcept {
    static_assert(width == 8 || width == 12);
    put_candidates<8>(out + k * record_size, group_places.at[m & 0xFF], t, rest);
    k += group_places.count[m & 0xFF];
    if constexpr (width == 12) {
        put_candidates<4>(out + k * record_size, group_places.at[(m >> 8) & 0xF], t, rest + 8);
        k += group_places.count[(m >> 8) & 0xF];
    }
    return k;
}

}  // namespace ombrix::kernels::raw
