// ombrix.io kernels: decoding 2-bit packed frames into event records.
//
// A packed frame holds four 2-bit pixel codes a byte, the most significant pair first, pixels
// in row-major order: byte k carries pixels 4k (bits 7-6) to 4k+3 (bits 1-0). Code 1 is a
// positive event (p = 1), code 2 a negative one (p = 0); codes 0 and 3 are no event. A pixel
// whose two code bits differ is therefore active, and its polarity is its low bit.
//
// Both passes work on the active mask (b ^ (b >> 1)) & 0x55 of each byte b, one bit per active
// pixel at the low bit of its pair:
//   - counting adds up the bits of the masks, 16 bytes at a time with SSE2 (8 with plain 64-bit
//     arithmetic elsewhere);
//   - decoding has two roads with the same result, chosen by the number of events a byte:
//     where events are sparse, the bytes are taken in blocks of 2048, a branch-free pass lists
//     the positions of the bytes whose mask is not zero, and only those are visited, each
//     through a 256-entry table of its active pixels (offset and polarity, in pixel order), so
//     few branches depend on the data; where most bytes have events, 8-byte words are visited
//     instead, their pairs reordered so that the set bits of the mask, lowest first, are the
//     active pixels in ascending order.
// No pixel-sized buffer is ever made. Column and row come from a multiplication by the inverse
// of the width, not a division (except for one-column frames and frames over 2^32 pixels).
//
// Nothing here knows Python: inputs are bytes and sizes, outputs go to a sink.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "record.hpp"

namespace ombrix::kernels {

namespace detail {

inline constexpr std::uint64_t low_bits_of_pairs = 0x5555555555555555ULL;

// One bit per active pixel, at the low bit of its pair. Valid on a word in either pair order.
inline std::uint64_t active_mask(std::uint64_t w) noexcept { return (w ^ (w >> 1)) & low_bits_of_pairs; }

// Reverses the order of the four pairs inside every byte, keeping each pair's two bits, so
// that pixel q of a word (q = 0..31) has its code at bits 2q+1..2q.
inline std::uint64_t pairs_in_pixel_order(std::uint64_t w) noexcept {
    w = ((w & 0x0F0F0F0F0F0F0F0FULL) << 4) | ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL);
    w = ((w & 0x3333333333333333ULL) << 2) | ((w >> 2) & 0x3333333333333333ULL);
    return w;
}

}  // namespace detail

// Writes records of the native layout back to back into a buffer with room for `capacity`.
struct RecordSink {
    std::byte* out;
    std::size_t capacity;
    std::size_t written = 0;

    std::size_t room() const noexcept { return capacity - written; }
    void put(std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) noexcept {
        write(written, t, x, y, p);
        ++written;
    }
    // Writes record i (< capacity) without counting it.
    void write(std::size_t i, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t p) noexcept {
        store_record(out + i * record_size, t, x, y, p);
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
        write(written, tv, xv, yv, pv);
        ++written;
    }
    void write(std::size_t i, std::uint64_t tv, std::uint16_t xv, std::uint16_t yv, std::uint8_t pv) noexcept {
        t[i] = tv;
        x[i] = xv;
        y[i] = yv;
        p[i] = pv;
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
    explicit Divide32(std::uint64_t divisor) noexcept : d(divisor), m(~std::uint64_t{0} / divisor + 1) {}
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

// The active pixels of one byte value, in pixel order: bits 0-2 hold their number n (0 to 4),
// and the 3 bits from bit 3 + 3e describe event e < n: pixel offset in the byte (0 to 3, from the
// most significant pair) in the low two, polarity in the third.
constexpr std::array<std::uint16_t, 256> make_byte_events() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned entry = 0;
        unsigned n = 0;
        for (unsigned q = 0; q < 4; ++q) {
            const unsigned code = (v >> (6 - 2 * q)) & 3;
            if (code == 1 || code == 2) {
                entry |= (q | (code == 1 ? 4u : 0u)) << (3 + 3 * n);
                ++n;
            }
        }
        table[v] = static_cast<std::uint16_t>(entry | n);
    }
    return table;
}
inline constexpr std::array<std::uint16_t, 256> byte_events = make_byte_events();

// One bit per byte of the 16 (SSE2) or 8 bytes at p: set where the byte has an active pixel.
#if OMBRIX_KERNELS_SSE2
inline constexpr std::size_t scan_step = 16;
inline std::uint64_t live_bytes(const std::byte* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A 16-bit shift moves bit 0 of the next byte into bit 7, which the 0x55 mask drops.
    const __m128i a = _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi16(v, 1)), _mm_set1_epi8(0x55));
    const int inactive = _mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128()));
    return static_cast<std::uint64_t>(~inactive & 0xFFFF);
}
#else
inline constexpr std::size_t scan_step = 8;
inline std::uint64_t live_bytes(const std::byte* p) noexcept {
    const std::uint64_t a = active_mask(load_le64(p));
    // Every byte of a is at most 0x55, so adding 0x7F sets its top bit exactly when it is not
    // zero, without a carry into the next byte; the multiplication gathers the 8 top bits.
    const std::uint64_t top = ((a + 0x7F7F7F7F7F7F7F7FULL) & 0x8080808080808080ULL) >> 7;
    return (top * 0x0102040810204080ULL) >> 56;
}
#endif

// Decodes the active pixels of n bytes, first pixel number 0, into `sink`, for data with few
// events: byte lists by blocks (see the top of the file). Returns false if the sink fills up
// before the end.
template <class Divide, class Sink>
bool decode_sparse(const std::byte* data, std::size_t n, const Divide& divide, std::uint64_t t, Sink& sink) noexcept {
    constexpr std::size_t block = 2048;
    // Working copies: the records are stored through byte pointers, which may alias anything
    // the compiler cannot see is local, so the cursor and the divisor live in locals here.
    Sink out = sink;
    const Divide div = divide;
    std::uint16_t positions[block + 64];

    // Emits event e of `entry` (a byte_events entry) for the byte whose first pixel is `pixel0`.
    auto emit = [&out, div, t](unsigned entry, unsigned e, std::uint64_t pixel0) {
        const unsigned bits = entry >> (3 + 3 * e);
        const std::uint64_t pixel = pixel0 + (bits & 3);
        const std::uint64_t y = div.quotient(pixel);
        out.put(t, static_cast<std::uint16_t>(pixel - y * div.d), static_cast<std::uint16_t>(y),
                static_cast<std::uint8_t>((bits >> 2) & 1));
    };

    for (std::size_t start = 0; start < n; start += block) {
        const std::byte* b = data + start;
        const std::size_t len = n - start < block ? n - start : block;
        // 1. List the positions of the bytes with events. Every set bit of a mask is written
        //    out in groups of 8 whether or not there are 8 (the count says how many are real),
        //    so the loop runs once per mask for up to 8 live bytes.
        std::size_t listed = 0;
        std::size_t i = 0;
        auto list = [&](std::uint64_t live, std::size_t base) {
            const std::size_t count = bit_count(live);
            std::size_t k = 0;
            // The top bit keeps the argument of countr_zero non-zero (a spent mask lists
            // position 63, never visited), so it compiles to one instruction.
            auto next = [&live, base]() {
                const auto at = static_cast<std::uint16_t>(
                    base + static_cast<std::size_t>(std::countr_zero(live | 0x8000000000000000ULL)));
                live &= live - 1;
                return at;
            };
            do {
                std::uint16_t* to = positions + listed + k;
                to[0] = next();
                to[1] = next();
                to[2] = next();
                to[3] = next();
                to[4] = next();
                to[5] = next();
                to[6] = next();
                to[7] = next();
                k += 8;
            } while (k < count);
            listed += count;
        };
        for (; i + 4 * scan_step <= len; i += 4 * scan_step) {
            std::uint64_t live = 0;
            for (std::size_t s = 0; s < 4; ++s) {
                live |= live_bytes(b + i + s * scan_step) << (s * scan_step);
            }
            list(live, i);
        }
        if (i < len) {
            std::uint64_t live = 0;
            for (std::size_t k = i; k < len; ++k) {
                const unsigned v = std::to_integer<unsigned>(b[k]);
                live |= static_cast<std::uint64_t>(((v ^ (v >> 1)) & 0x55) != 0) << (k - i);
            }
            list(live, i);
        }
        // 2. Visit them. Each listed byte has at least one event; only near the end of the
        //    sink is its room checked.
        const std::uint64_t block_pixel0 = 4 * static_cast<std::uint64_t>(start);
        const bool roomy = out.room() >= 4 * listed;
        for (std::size_t k = 0; k < listed; ++k) {
            const std::size_t at = positions[k];
            const unsigned entry = byte_events[std::to_integer<unsigned>(b[at])];
            const unsigned count = entry & 7;
            if (!roomy && out.room() < count) {
                sink = out;
                return false;
            }
            const std::uint64_t pixel0 = block_pixel0 + 4 * static_cast<std::uint64_t>(at);
            emit(entry, 0, pixel0);
            for (unsigned e = 1; e < count; ++e) {
                emit(entry, e, pixel0);
            }
        }
    }
    sink = out;
    return true;
}

// Decodes the active pixels of n bytes, first pixel number 0, into `sink`, for data with many
// events: words of 8 bytes in chunks of 64, a branch-free pass marking the words with events,
// then the events of each marked word in pixel order (its pairs reordered so that the set bits
// of its mask, lowest first, are its active pixels in ascending order). Where most bytes have
// events this visits fewer, larger units than the byte lists. Returns false if the sink fills
// up before the end.
template <bool wide, class Divide, class Sink>
bool decode_dense(const std::byte* data, std::size_t n, const Divide& divide, std::uint64_t t, Sink& sink) noexcept {
    Sink out = sink;  // locals, as in decode_sparse
    const Divide div = divide;

    // Emits the events of word `wi` (`w` in file order), which has at least one active pixel.
    auto emit_word = [&out, div, t](std::uint64_t w, std::size_t wi) -> bool {
        w = pairs_in_pixel_order(w);
        std::uint64_t m = active_mask(w);
        if (out.room() < 32 && bit_count(m) > out.room()) {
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
            if (!emit_word(load_le64(c + 8 * static_cast<std::size_t>(k)), begin + static_cast<std::size_t>(k))) {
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

// Whether `events` expected in `bytes` packed bytes are better decoded on the dense road (the
// result is the same on both). Measured on 1280x720 frames, the byte lists win up to about 7%
// active pixels (0.3 events a byte) and the word masks above 8%, by 2.7x at 30%.
inline bool prefers_dense_road(std::uint64_t events, std::uint64_t bytes) noexcept {
    constexpr std::uint64_t dense_events_per_100_bytes = 32;
    return events * 100 >= bytes * dense_events_per_100_bytes;
}

// The number of active pixels (code 1 or 2) among the 4n pixels of n packed bytes.
inline std::uint64_t count_active_pixels(const std::byte* data, std::size_t n) noexcept {
    using detail::active_mask;
    std::uint64_t count = 0;
    std::size_t i = 0;
#if OMBRIX_KERNELS_SSE2
    // Per byte the mask has at most 4 bits; their sums stay below 256 for 63 steps of 16 bytes,
    // then the bytes are added up with a sum of absolute differences against zero.
    const __m128i low = _mm_set1_epi8(0x55);
    const __m128i pairs = _mm_set1_epi8(0x33);
    const __m128i nibbles = _mm_set1_epi8(0x0F);
    while (i + 16 <= n) {
        __m128i sums = _mm_setzero_si128();
        for (int step = 0; step < 63 && i + 16 <= n; ++step, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i a = _mm_and_si128(_mm_xor_si128(v, _mm_srli_epi16(v, 1)), low);
            const __m128i c2 = _mm_add_epi8(_mm_and_si128(a, pairs), _mm_and_si128(_mm_srli_epi16(a, 2), pairs));
            const __m128i c4 = _mm_add_epi8(_mm_and_si128(c2, nibbles), _mm_and_si128(_mm_srli_epi16(c2, 4), nibbles));
            sums = _mm_add_epi8(sums, c4);
        }
        const __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si64(total)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
    }
#else
    // 48 bytes a step: six masks summed two-bit-field-wise (at most 3 a field per three), folded
    // to bytes (at most 24 a byte a step); ten steps stay below 256 a byte.
    while (i + 48 <= n) {
        std::uint64_t bytes = 0;
        for (int step = 0; step < 10 && i + 48 <= n; ++step, i += 48) {
            const std::byte* p = data + i;
            const std::uint64_t a = active_mask(load_le64(p)) + active_mask(load_le64(p + 8)) +
                                    active_mask(load_le64(p + 16));
            const std::uint64_t b = active_mask(load_le64(p + 24)) + active_mask(load_le64(p + 32)) +
                                    active_mask(load_le64(p + 40));
            bytes += detail::fold_nibbles(detail::fold_pairs(a) + detail::fold_pairs(b));
        }
        count += detail::sum_bytes(bytes);
    }
#endif
    for (; i + 8 <= n; i += 8) {
        count += bit_count(active_mask(load_le64(data + i)));
    }
    if (i < n) {
        count += bit_count(active_mask(load_le_tail(data + i, n - i)));
    }
    return count;
}

// Decodes the pixels of `n` packed bytes whose first pixel has number 0, every event stamped
// `t`, into `sink`, in ascending pixel number: pixel i gives x = i mod width and y = i div width,
// each cut to its low 16 bits. `width` must be at least 1. Stops early only if the sink is full;
// returns false then. `dense` picks the road, not the result (see prefers_dense_road).
template <class Sink>
bool decode_pixels(const std::byte* data, std::size_t n, std::uint64_t width, std::uint64_t t, Sink& sink,
                   bool dense = false) noexcept {
    auto with = [&](const auto& div) {
        if (!dense) {
            return detail::decode_sparse(data, n, div, t, sink);
        }
        return width >= 32 ? detail::decode_dense<true>(data, n, div, t, sink)
                           : detail::decode_dense<false>(data, n, div, t, sink);
    };
    // Pixel numbers stay below 4n; the multiplicative division is exact below 2^32.
    if (width >= 2 && width <= 0xFFFFFFFFULL && n <= (std::size_t{1} << 30)) {
        return with(detail::Divide32(width));
    }
    return with(detail::DivideAny(width));
}

// One frame of `frame_bytes` bytes whose pixel numbers are taken modulo 2^32 before the column
// and row are derived (so a frame of more than 2^32 pixels starts numbering again at 0 every
// 2^30 bytes). `width` must be at least 1.
template <class Sink>
bool decode_frame_u32_pixels(const std::byte* data, std::size_t frame_bytes, std::uint64_t width, std::uint64_t t,
                             Sink& sink, bool dense) noexcept {
    constexpr std::size_t bytes_per_wrap = std::size_t{1} << 30;  // 2^32 pixels
    while (frame_bytes > bytes_per_wrap) {
        if (!decode_pixels(data, bytes_per_wrap, width, t, sink, dense)) {
            return false;
        }
        data += bytes_per_wrap;
        frame_bytes -= bytes_per_wrap;
    }
    return decode_pixels(data, frame_bytes, width, t, sink, dense);
}

// `n_frames` frames of `frame_bytes` bytes back to back; frame j is stamped
// (start_frame + j) * interval in wrapping 64-bit arithmetic (the same bits as signed
// two's-complement arithmetic). Pixel numbers count from 0 in every frame. `width` must be at
// least 1.
template <class Sink>
bool decode_frames(const std::byte* data, std::size_t frame_bytes, std::size_t n_frames, std::uint64_t width,
                   std::uint64_t start_frame, std::uint64_t interval, Sink& sink, bool dense) noexcept {
    for (std::size_t j = 0; j < n_frames; ++j) {
        const std::uint64_t t = (start_frame + std::uint64_t{j}) * interval;
        if (!decode_pixels(data + j * frame_bytes, frame_bytes, width, t, sink, dense)) {
            return false;
        }
    }
    return true;
}

}  // namespace ombrix::kernels
