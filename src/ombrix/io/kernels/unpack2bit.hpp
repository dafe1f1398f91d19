// ombrix.io kernels: decoding 2-bit packed frames into event records.
//
// A packed frame holds four 2-bit pixel codes a byte, the most significant pair first, pixels
// in row-major order: byte k carries pixels 4k (bits 7-6) to 4k+3 (bits 1-0). Code 1 is a
// positive event (p = 1), code 2 a negative one (p = 0); codes 0 and 3 are no event. A pixel
// whose two code bits differ is therefore active, and its polarity is its low bit.
//
// The kernels work 8 bytes (32 pixels) at a time, read with memcpy in little-endian order:
//   - the active pixels of a word are the even bit positions b where bit b != bit b+1, so
//     counting them is one popcount of (w ^ (w >> 1)) & 0x55..55;
//   - for decoding, the pairs of each byte are first put in pixel order (nibble swap, then pair
//     swap), after which bit 2q of the word belongs to pixel q of the word and the set bits of
//     the active mask, lowest first, are the active pixels in ascending pixel number.
// A chunk of 64 words is first scanned without branches for the words that hold an active
// pixel, and only those are visited, so inactive bytes cost a few instructions per word and no
// pixel-sized buffer is ever made. Column and row come from one multiplication per event.
//
// Nothing here knows Python: inputs are bytes and sizes, outputs go to a sink.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrix::kernels {

// Bytes of one record of the native event layout: t u64 @0, x u16 @8, y u16 @10, p u8 @12, all
// little-endian.
inline constexpr std::size_t event_record_size = 13;

namespace detail {

inline constexpr std::uint64_t low_bits_of_pairs = 0x5555555555555555ULL;

// Eight bytes as a little-endian word (memcpy: the input has no alignment).
inline std::uint64_t load_le64(const std::byte* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) {
        w = ((w & 0x00000000FFFFFFFFULL) << 32) | (w >> 32);
        w = ((w & 0x0000FFFF0000FFFFULL) << 16) | ((w >> 16) & 0x0000FFFF0000FFFFULL);
        w = ((w & 0x00FF00FF00FF00FFULL) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFULL);
    }
    return w;
}

// Fewer than eight bytes as a little-endian word, the missing high bytes zero (no events).
inline std::uint64_t load_le_tail(const std::byte* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        w |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
    }
    return w;
}

// One bit per active pixel, at the low bit of its pair. Valid on a word in either pair order.
inline std::uint64_t active_mask(std::uint64_t w) noexcept {
    return (w ^ (w >> 1)) & low_bits_of_pairs;
}

// The number of set bits of an active mask (one bit at most per pair) without a popcount
// instruction, which baseline x86-64 lacks.
inline std::size_t pixel_count(std::uint64_t m) noexcept {
    m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
    m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::size_t>((m * 0x0101010101010101ULL) >> 56);
}

// Reverses the order of the four pairs inside every byte, keeping each pair's two bits, so
// that pixel q of the word (q = 0..31) has its code at bits 2q+1..2q.
inline std::uint64_t pairs_in_pixel_order(std::uint64_t w) noexcept {
    w = ((w & 0x0F0F0F0F0F0F0F0FULL) << 4) | ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL);
    w = ((w & 0x3333333333333333ULL) << 2) | ((w >> 2) & 0x3333333333333333ULL);
    return w;
}

inline void store_le(std::byte* out, std::uint64_t v, int n) noexcept {
    for (int i = 0; i < n; ++i) {
        out[i] = static_cast<std::byte>(v >> (8 * i));
    }
}

}  // namespace detail

// Writes records of the native layout back to back into a buffer with room for `capacity`.
struct RecordSink {
    std::byte* out;
    std::size_t capacity;
    std::size_t written = 0;

    std::size_t room() const noexcept { return capacity - written; }
    void put(std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) noexcept {
        std::byte* r = out + written * event_record_size;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(r, &t, 8);
            std::memcpy(r + 8, &x, 2);
            std::memcpy(r + 10, &y, 2);
        } else {
            detail::store_le(r, t, 8);
            detail::store_le(r + 8, x, 2);
            detail::store_le(r + 10, y, 2);
        }
        r[12] = static_cast<std::byte>(p);
        ++written;
    }
};

// Writes the four fields into separate native-order arrays of `capacity` elements each.
struct ColumnSink {
    std::uint64_t* t;
    std::uint16_t* x;
    std::uint16_t* y;
    std::uint8_t* p;
    std::size_t capacity;
    std::size_t written = 0;

    std::size_t room() const noexcept { return capacity - written; }
    void put(std::uint64_t tv, std::uint16_t xv, std::uint16_t yv, std::uint8_t pv) noexcept {
        t[written] = tv;
        x[written] = xv;
        y[written] = yv;
        p[written] = pv;
        ++written;
    }
};

namespace detail {

// Sums of the per-pair fields of active masks, kept in wider and wider fields (the masks have
// at most one bit per 2-bit field), so counting needs no popcount instruction.
inline std::uint64_t fold_pairs(std::uint64_t a) noexcept {  // 2-bit fields -> 4-bit fields
    return (a & 0x3333333333333333ULL) + ((a >> 2) & 0x3333333333333333ULL);
}
inline std::uint64_t fold_nibbles(std::uint64_t a) noexcept {  // 4-bit fields -> 8-bit fields
    return (a & 0x0F0F0F0F0F0F0F0FULL) + ((a >> 4) & 0x0F0F0F0F0F0F0F0FULL);
}
inline std::uint64_t sum_bytes(std::uint64_t a) noexcept {  // 8-bit fields -> their total
    a = (a & 0x00FF00FF00FF00FFULL) + ((a >> 8) & 0x00FF00FF00FF00FFULL);
    return (a * 0x0001000100010001ULL) >> 48;  // four 16-bit fields below 2^13 each
}

// Exact x div d for x < 2^32 and 2 <= d < 2^32 by one multiplication: with
// M = floor((2^64 - 1) / d) + 1 = ceil(2^64 / d), the quotient is the high word of M * x.
struct Divide32 {
    std::uint64_t d;
    std::uint64_t m;
    explicit Divide32(std::uint64_t divisor) noexcept
        : d(divisor), m(~std::uint64_t{0} / divisor + 1) {}
    std::uint64_t quotient(std::uint64_t x) const noexcept {
#if defined(__SIZEOF_INT128__)
        __extension__ using u128 = unsigned __int128;
        return static_cast<std::uint64_t>((static_cast<u128>(m) * x) >> 64);
#else
        // High word of m * x from 32-bit halves; no sum below can exceed 64 bits for x < 2^32.
        return ((m >> 32) * x + (((m & 0xFFFFFFFFULL) * x) >> 32)) >> 32;
#endif
    }
};

// Any x and d >= 1, by the division instruction.
struct DivideAny {
    std::uint64_t d;
    explicit DivideAny(std::uint64_t divisor) noexcept : d(divisor) {}
    std::uint64_t quotient(std::uint64_t x) const noexcept { return x / d; }
};

// Decodes the active pixels of n bytes, first pixel number 0. Words are taken in chunks of 64
// (512 bytes): a branch-free pass marks the words of a chunk that hold an active pixel, then only
// those are visited, so the cost is a light scan of all bytes plus a fixed cost per active word
// and per event, with few mispredicted branches even for scattered activity.
template <bool wide, class Divide, class Sink>
bool decode_run(const std::byte* data, std::size_t n, const Divide& divide, std::uint64_t t,
                Sink& sink) noexcept {
    // Working copies: the records are stored through byte pointers, which may alias anything
    // the compiler cannot see is local, so the cursor and the divisor live in locals here.
    Sink out = sink;
    const Divide div = divide;

    // Emits the events of word `wi` (`w` in file order), which has at least one active pixel.
    auto emit_word = [&out, div, t](std::uint64_t w, std::size_t wi) -> bool {
        w = pairs_in_pixel_order(w);
        std::uint64_t m = active_mask(w);
        // A word holds at most 32 events; only near the end of the sink is the exact number
        // needed (std::popcount is a library call on baseline x86-64, so it stays off the
        // common path).
        if (out.room() < 32 && pixel_count(m) > out.room()) {
            return false;
        }
        const std::uint64_t first_pixel = 32 * static_cast<std::uint64_t>(wi);
        // With 32 or more columns, pixel first_pixel + q (q < 32) lies in the row of
        // first_pixel or the next one, so one division a word gives every event's place.
        const std::uint64_t row = div.quotient(first_pixel);
        const std::uint64_t col = first_pixel - row * div.d;
        do {
            const int b = std::countr_zero(m);
            const std::uint64_t q = static_cast<std::uint64_t>(b >> 1);
            std::uint64_t x;
            std::uint64_t y;
            if constexpr (wide) {
                x = col + q;
                y = row;
                const bool next_row = x >= div.d;
                x -= next_row ? div.d : 0;
                y += next_row ? 1 : 0;
            } else {
                y = div.quotient(first_pixel + q);
                x = first_pixel + q - y * div.d;
            }
            out.put(t, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                    static_cast<std::uint8_t>((w >> b) & 1));
            m &= m - 1;
        } while (m != 0);
        return true;
    };
    // Words [begin, begin + count) with count <= 64.
    auto chunk = [data, &emit_word](std::size_t begin, std::size_t count) -> bool {
        const std::byte* c = data + 8 * begin;
        std::uint64_t live = 0;
        for (std::size_t k = 0; k < count; ++k) {
            live |= static_cast<std::uint64_t>(active_mask(load_le64(c + 8 * k)) != 0) << k;
        }
        while (live != 0) {
            const int k = std::countr_zero(live);
            live &= live - 1;
            if (!emit_word(load_le64(c + 8 * static_cast<std::size_t>(k)),
                           begin + static_cast<std::size_t>(k))) {
                return false;
            }
        }
        return true;
    };
    auto run = [&]() -> bool {
        const std::size_t words = n / 8;
        std::size_t wi = 0;
        for (; wi + 64 <= words; wi += 64) {
            if (!chunk(wi, 64)) {
                return false;
            }
        }
        if (wi < words && !chunk(wi, words - wi)) {
            return false;
        }
        if (n % 8 != 0) {
            const std::uint64_t w = load_le_tail(data + 8 * words, n % 8);
            if (active_mask(w) != 0 && !emit_word(w, words)) {
                return false;
            }
        }
        return true;
    };
    const bool complete = run();
    sink = out;
    return complete;
}

}  // namespace detail

// The number of active pixels (code 1 or 2) among the 4n pixels of n packed bytes.
inline std::uint64_t count_active_pixels(const std::byte* data, std::size_t n) noexcept {
    using detail::active_mask;
    using detail::load_le64;
    std::uint64_t count = 0;
    std::size_t i = 0;
    // 48 bytes a step: six masks summed two-bit-field-wise (at most 3 a field per three), folded
    // to bytes (at most 24 a byte a step); ten steps stay below 256 a byte.
    while (i + 48 <= n) {
        std::uint64_t bytes = 0;
        for (int step = 0; step < 10 && i + 48 <= n; ++step, i += 48) {
            const std::byte* p = data + i;
            const std::uint64_t a = active_mask(load_le64(p)) + active_mask(load_le64(p + 8)) +
                                    active_mask(load_le64(p + 16));
            const std::uint64_t b = active_mask(load_le64(p + 24)) +
                                    active_mask(load_le64(p + 32)) +
                                    active_mask(load_le64(p + 40));
            bytes += detail::fold_nibbles(detail::fold_pairs(a) + detail::fold_pairs(b));
        }
        count += detail::sum_bytes(bytes);
    }
    for (; i + 8 <= n; i += 8) {
        count += detail::pixel_count(active_mask(load_le64(data + i)));
    }
    if (i < n) {
        count += detail::pixel_count(active_mask(detail::load_le_tail(data + i, n - i)));
    }
    return count;
}

// Decodes the pixels of `n` packed bytes whose first pixel has number 0, every event stamped
// `t`, into `sink`, in ascending pixel number: pixel i gives x = i mod width and y = i div width,
// each cut to its low 16 bits. `width` must be at least 1. Stops early only if the sink is full;
// returns false then.
template <class Sink>
bool decode_pixels(const std::byte* data, std::size_t n, std::uint64_t width, std::uint64_t t,
                   Sink& sink) noexcept {
    // Pixel numbers stay below 4n; the multiplicative division is exact below 2^32.
    if (width >= 2 && width <= 0xFFFFFFFFULL && n <= (std::size_t{1} << 30)) {
        const detail::Divide32 div(width);
        return width >= 32 ? detail::decode_run<true>(data, n, div, t, sink)
                           : detail::decode_run<false>(data, n, div, t, sink);
    }
    const detail::DivideAny div(width);
    return width >= 32 ? detail::decode_run<true>(data, n, div, t, sink)
                       : detail::decode_run<false>(data, n, div, t, sink);
}

// One frame of `frame_bytes` bytes whose pixel numbers are taken modulo 2^32 before the column
// and row are derived (so a frame of more than 2^32 pixels starts numbering again at 0 every
// 2^30 bytes). `width` must be at least 1.
template <class Sink>
bool decode_frame_u32_pixels(const std::byte* data, std::size_t frame_bytes, std::uint64_t width,
                             std::uint64_t t, Sink& sink) noexcept {
    constexpr std::size_t bytes_per_wrap = std::size_t{1} << 30;  // 2^32 pixels
    while (frame_bytes > bytes_per_wrap) {
        if (!decode_pixels(data, bytes_per_wrap, width, t, sink)) {
            return false;
        }
        data += bytes_per_wrap;
        frame_bytes -= bytes_per_wrap;
    }
    return decode_pixels(data, frame_bytes, width, t, sink);
}

// `n_frames` frames of `frame_bytes` bytes back to back; frame j is stamped
// (start_frame + j) * interval in wrapping 64-bit arithmetic (the same bits as signed
// two's-complement arithmetic). Pixel numbers count from 0 in every frame. `width` must be at
// least 1.
template <class Sink>
bool decode_frames(const std::byte* data, std::size_t frame_bytes, std::size_t n_frames,
                   std::uint64_t width, std::uint64_t start_frame, std::uint64_t interval,
                   Sink& sink) noexcept {
    for (std::size_t j = 0; j < n_frames; ++j) {
        const std::uint64_t t = (start_frame + std::uint64_t{j}) * interval;
        if (!decode_pixels(data + j * frame_bytes, frame_bytes, width, t, sink)) {
            return false;
        }
    }
    return true;
}

}  // namespace ombrix::kernels
