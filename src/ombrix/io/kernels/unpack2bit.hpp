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
// Runs of zero (or otherwise inactive) words cost a few instructions per 32 bytes; no
// pixel-sized buffer is ever made. Column and row are followed incrementally for frames of 32
// or more columns, so no division runs per event there.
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

    bool full() const noexcept { return written == capacity; }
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

    bool full() const noexcept { return written == capacity; }
    void put(std::uint64_t tv, std::uint16_t xv, std::uint16_t yv, std::uint8_t pv) noexcept {
        t[written] = tv;
        x[written] = xv;
        y[written] = yv;
        p[written] = pv;
        ++written;
    }
};

// The number of active pixels (code 1 or 2) among the 4n pixels of n packed bytes.
inline std::uint64_t count_active_pixels(const std::byte* data, std::size_t n) noexcept {
    using detail::active_mask;
    using detail::load_le64;
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        count += static_cast<std::uint64_t>(std::popcount(active_mask(load_le64(data + i))) +
                                            std::popcount(active_mask(load_le64(data + i + 8))) +
                                            std::popcount(active_mask(load_le64(data + i + 16))) +
                                            std::popcount(active_mask(load_le64(data + i + 24))));
    }
    for (; i + 8 <= n; i += 8) {
        count += static_cast<std::uint64_t>(std::popcount(active_mask(load_le64(data + i))));
    }
    if (i < n) {
        count += static_cast<std::uint64_t>(
            std::popcount(active_mask(detail::load_le_tail(data + i, n - i))));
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
    using detail::active_mask;
    using detail::load_le64;
    using detail::pairs_in_pixel_order;

    // Emits the active pixels of one word; `w` is in pixel order.
    auto emit_narrow = [&](std::uint64_t w, std::uint64_t first_pixel) -> bool {
        // Frames narrower than 32 columns: one word can span several rows.
        for (std::uint64_t m = active_mask(w); m != 0; m &= m - 1) {
            if (sink.full()) {
                return false;
            }
            const int b = std::countr_zero(m);
            const std::uint64_t pixel = first_pixel + static_cast<std::uint64_t>(b >> 1);
            sink.put(t, static_cast<std::uint16_t>(pixel % width),
                     static_cast<std::uint16_t>(pixel / width),
                     static_cast<std::uint8_t>((w >> b) & 1));
        }
        return true;
    };

    if (width < 32) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t w = load_le64(data + i);
            if (active_mask(w) != 0 && !emit_narrow(pairs_in_pixel_order(w), 4 * std::uint64_t{i})) {
                return false;
            }
        }
        if (i < n) {
            const std::uint64_t w = detail::load_le_tail(data + i, n - i);
            if (active_mask(w) != 0 && !emit_narrow(pairs_in_pixel_order(w), 4 * std::uint64_t{i})) {
                return false;
            }
        }
        return true;
    }

    // width >= 32: the column of any pixel of a word is below col + 32 < 2 * width, so at most
    // one row change happens inside a word, and advancing by a word is one compare.
    std::uint64_t col = 0;  // column and row of the first pixel of the current word
    std::uint64_t row = 0;
    auto emit_wide = [&](std::uint64_t w) -> bool {
        for (std::uint64_t m = active_mask(w); m != 0; m &= m - 1) {
            if (sink.full()) {
                return false;
            }
            const int b = std::countr_zero(m);
            std::uint64_t x = col + static_cast<std::uint64_t>(b >> 1);
            std::uint64_t y = row;
            if (x >= width) {
                x -= width;
                ++y;
            }
            sink.put(t, static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                     static_cast<std::uint8_t>((w >> b) & 1));
        }
        return true;
    };
    auto advance = [&](std::uint64_t pixels) {
        col += pixels;
        while (col >= width) {
            col -= width;
            ++row;
        }
    };

    std::size_t i = 0;
    // Blocks of four words: one test skips 128 inactive pixels.
    for (; i + 32 <= n; i += 32) {
        const std::uint64_t w0 = load_le64(data + i);
        const std::uint64_t w1 = load_le64(data + i + 8);
        const std::uint64_t w2 = load_le64(data + i + 16);
        const std::uint64_t w3 = load_le64(data + i + 24);
        if ((active_mask(w0) | active_mask(w1) | active_mask(w2) | active_mask(w3)) == 0) {
            advance(128);
            continue;
        }
        for (std::uint64_t w : {w0, w1, w2, w3}) {
            if (active_mask(w) != 0 && !emit_wide(pairs_in_pixel_order(w))) {
                return false;
            }
            advance(32);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load_le64(data + i);
        if (active_mask(w) != 0 && !emit_wide(pairs_in_pixel_order(w))) {
            return false;
        }
        advance(32);
    }
    if (i < n) {
        const std::uint64_t w = detail::load_le_tail(data + i, n - i);
        if (active_mask(w) != 0 && !emit_wide(pairs_in_pixel_order(w))) {
            return false;
        }
    }
    return true;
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
