// ombrix.io kernels: what the EVT encoders' word writers share: the formats, the word stores
// and the time fields. Pure C++, no Python header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../record.hpp"
#include "time_base.hpp"

namespace ombrix::kernels::encode {

enum class Format : std::uint8_t { evt2, evt21, evt3 };

inline constexpr std::size_t trigger_size = 10;

// What a decoder of the words written so far knows of the rows (EVT 3.0 only): the row of the
// last row word, and the vector base x with its polarity (that a base word set and the vector
// words after it moved on).
struct RowState {
    std::int32_t y = -1;           // none yet
    std::uint32_t base = no_base;  // polarity << 16 | base x
    static constexpr std::uint32_t no_base = ~0u;
};

// The time fields of a format (see time_base.hpp).
template <Format F>
using TimeOf = std::conditional_t<F == Format::evt3, Evt3Time, Evt2xTime>;

// Word stores: each returns the position after the word.
inline std::byte* put16(std::byte* p, std::uint32_t w) noexcept {
    store_le16(p, static_cast<std::uint16_t>(w));
    return p + 2;
}
inline std::byte* put32(std::byte* p, std::uint32_t w) noexcept {
    store_le32(p, w);
    return p + 4;
}
inline std::byte* put64(std::byte* p, std::uint64_t w, bool halves) noexcept {
    if (halves) {
        store_le32(p, static_cast<std::uint32_t>(w >> 32));
        store_le32(p + 4, static_cast<std::uint32_t>(w));
    } else {
        store_le64(p, w);
    }
    return p + 8;
}

}  // namespace ombrix::kernels::encode
