// ombrix.io kernels: EVT2 and EVT3 word-stream decoders.
//
// Pure C++ over bytes: no Python, no NumPy. Words are read with memcpy and put into host order
// explicitly (the streams are little-endian); records are written as 13 packed little-endian
// bytes (t u64 @0, x u16 @8, y u16 @10, p u8 @12). Every decoder is a count pass followed by a
// fill pass, so a caller can allocate the exact result between the two.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrix::kernels {

inline constexpr std::size_t record_size = 13;

// ---------------------------------------------------------------------------------------------
// Little-endian loads and stores

inline std::uint16_t load_le16(const std::byte* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
    }
    return v;
}

inline std::uint32_t load_le32(const std::byte* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

inline std::uint64_t load_le64(const std::byte* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

inline void store_le16(std::byte* p, std::uint16_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
    }
    std::memcpy(p, &v, sizeof v);
}

inline void store_le32(std::byte* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, sizeof v);
}

inline void store_le64(std::byte* p, std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, sizeof v);
}

// One 13-byte event record at `p`. x and y go out as one 32-bit store (x in the low half, so
// the bytes are x then y, little-endian): three stores a record instead of four, which the
// decoders' store-bound loops feel (the EVT3 fill runs about twice as fast).
inline void store_record(std::byte* p, std::uint64_t t, std::uint16_t x, std::uint16_t y,
                         std::uint8_t pol) noexcept {
    store_le64(p, t);
    store_le32(p + 8, static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 16));
    p[12] = static_cast<std::byte>(pol);
}

// Where a fill pass puts its events: either packed records, or four columns (for a record
// type other than the packed layout, whose fields the caller then assigns by name).
struct EventColumns {
    std::uint64_t* t;
    std::uint16_t* x;
    std::uint16_t* y;
    std::uint8_t* p;
};

namespace detail {

// Sinks used by the fill passes. `put` writes event k; it may be called for a k whose event is
// then overwritten (the branch-free EVT3 fill writes every word and advances only on an
// event), but only with k below the count the caller allocated for.
struct RecordSink {
    std::byte* out;
    void put(std::size_t k, std::uint64_t t, std::uint16_t x, std::uint16_t y,
             std::uint8_t p) const noexcept {
        store_record(out + k * record_size, t, x, y, p);
    }
};

struct ColumnSink {
    EventColumns c;
    void put(std::size_t k, std::uint64_t t, std::uint16_t x, std::uint16_t y,
             std::uint8_t p) const noexcept {
        c.t[k] = t;
        c.x[k] = x;
        c.y[k] = y;
        c.p[k] = p;
    }
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// EVT2: 32-bit words; only type-0 (TD) words become events, each field from that one word:
// type bits 31..28, t = bits 27..22 (a 6-bit fragment, not a timestamp), y = bits 21..11,
// x = bits 10..1, p = bit 0. No state is carried between words.

// The number of type-0 words among the `n_words` words at `data`.
inline std::size_t evt2_count(const std::byte* data, std::size_t n_words) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        n += load_le32(data + 4 * i) < (1u << 28);
    }
    return n;
}

namespace detail {

template <class Sink>
void evt2_fill(const std::byte* data, std::size_t n_words, std::size_t n_events,
               const Sink& sink) noexcept {
    // Block by block: first the TD words of the block are gathered into a small buffer (every
    // word is stored and the count advances only on a TD word, so there is no data-dependent
    // branch), then an event is built from each of them. This does the field work only for
    // the words that become events.
    constexpr std::size_t block = 2048;
    std::uint32_t td[block];
    std::size_t k = 0;
    for (std::size_t start = 0; start < n_words && k < n_events; start += block) {
        const std::size_t end = n_words - start < block ? n_words : start + block;
        std::size_t m = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::uint32_t w = load_le32(data + 4 * i);
            td[m] = w;
            m += w < (1u << 28);
        }
        m = m < n_events - k ? m : n_events - k;
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint32_t w = td[j];
            sink.put(k + j, (w >> 22) & 63u, static_cast<std::uint16_t>((w >> 1) & 1023u),
                     static_cast<std::uint16_t>((w >> 11) & 2047u),
                     static_cast<std::uint8_t>(w & 1u));
        }
        k += m;
    }
}

}  // namespace detail

// Writes the `n_events` (from evt2_count) records of the stream to `out`, in word order.
inline void evt2_fill_records(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              std::byte* out) noexcept {
    detail::evt2_fill(data, n_words, n_events, detail::RecordSink{out});
}

inline void evt2_fill_columns(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              EventColumns out) noexcept {
    detail::evt2_fill(data, n_words, n_events, detail::ColumnSink{out});
}

// ---------------------------------------------------------------------------------------------
// EVT3: 16-bit words, type code in bits 15..12, payload in bits 11..0.
//   0 CD_OFF, 1 CD_ON: an event with x = payload & 0x7FF and p = the type code;
//   2 EVT_TIME_HIGH:   T = payload; from this word (position j) on, t = T * 4096 + (i - j);
//   10 y word:         y = payload & 0x7FF (bit 11 is not looked at);
//   any other type:    ignored, but it still counts as a word position.
// Before any y word y is 0; before any time-high word t is the word position i. The offset
// i - j is not bounded and T is not unwrapped.

// The number of CD words (type 0 or 1) among the `n_words` words at `data`.
inline std::size_t evt3_count(const std::byte* data, std::size_t n_words) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        n += load_le16(data + 2 * i) < 0x2000u;
    }
    return n;
}

namespace detail {

template <class Sink>
void evt3_fill(const std::byte* data, std::size_t n_words, std::size_t n_events,
               const Sink& sink) noexcept {
    if (n_events == 0) {
        return;
    }
    // The time state is kept as base = T * 4096 - j (mod 2^64), so that t = base + i: for
    // i >= j the sum is exactly T * 4096 + (i - j), and before any time-high word base = 0
    // gives t = i.
    std::uint64_t base = 0;
    std::uint16_t y = 0;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n_words; ++i) {
        const std::uint16_t w = load_le16(data + 2 * i);
        const unsigned type = w >> 12;
        const unsigned payload = w & 0xFFFu;
        const std::uint64_t t_base =
            (static_cast<std::uint64_t>(payload) << 12) - static_cast<std::uint64_t>(i);
        base = type == 2 ? t_base : base;
        y = type == 10 ? static_cast<std::uint16_t>(payload & 0x7FFu) : y;
        sink.put(k, base + static_cast<std::uint64_t>(i),
                 static_cast<std::uint16_t>(payload & 0x7FFu), y,
                 static_cast<std::uint8_t>(type & 1u));
        k += type <= 1;
        if (k == n_events) {
            break;
        }
    }
}

}  // namespace detail

// Writes the `n_events` (from evt3_count) records of the stream to `out`, in word order.
inline void evt3_fill_records(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              std::byte* out) noexcept {
    detail::evt3_fill(data, n_words, n_events, detail::RecordSink{out});
}

inline void evt3_fill_columns(const std::byte* data, std::size_t n_words, std::size_t n_events,
                              EventColumns out) noexcept {
    detail::evt3_fill(data, n_words, n_events, detail::ColumnSink{out});
}

}  // namespace ombrix::kernels
