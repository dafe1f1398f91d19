// ombrix.io kernels: the decoding steps of HDF5's chunk filters that need no library.
//
//   - byte shuffling (HDF5 filter 2): a chunk of n elements of s bytes is stored as s planes
//     of n bytes, plane j holding byte j of every element; the bytes past the last whole
//     element (a chunk whose size is not a multiple of s) follow the planes unchanged;
//   - LZF (filter 32000): a stream of runs, each led by a control byte c: c < 32 is a literal
//     run of c + 1 bytes that follow; otherwise a back-reference of (c >> 5) + 2 bytes (a length
//     field of 7 takes one more byte, added to it) at a distance of ((c & 31) << 8) + the next
//     byte + 1 from the current end of the output (an overlapping copy repeats bytes).
//   - the HDF5 LZ4 filter's framing (filter 32004): the original size (8 bytes, big-endian) and
//     the block size (4 bytes, big-endian), then each block as its stored size (4 bytes,
//     big-endian) and its bytes: LZ4-compressed, or as they are when the stored size is the
//     block's own size. The LZ4 blocks themselves are the caller's (a library's decoder).
//
// Nothing here knows Python; every read and write is checked against its buffer's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ombrix::kernels::h5 {

namespace detail {

template <std::size_t S>
inline void unshuffle_fixed(const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
    // Eight elements at a time: eight bytes of each plane go into eight elements.
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < S; ++j) {
            const std::uint8_t* plane = in + j * n + i;
            std::uint8_t* o = out + i * S + j;
            for (std::size_t k = 0; k < 8; ++k) {
                o[k * S] = plane[k];
            }
        }
    }
    for (; i < n; ++i) {
        for (std::size_t j = 0; j < S; ++j) {
            out[i * S + j] = in[j * n + i];
        }
    }
}

}  // namespace detail

// The shuffled `size` bytes at `in` (elements of `elem` bytes) into `out`, back in element
// order. `in` and `out` do not overlap.
inline void unshuffle(const std::uint8_t* in, std::uint8_t* out, std::size_t size, std::size_t elem) noexcept {
    if (elem <= 1 || size < elem) {
        std::memcpy(out, in, size);
        return;
    }
    const std::size_t n = size / elem;
    switch (elem) {
        case 2: detail::unshuffle_fixed<2>(in, out, n); break;
        case 4: detail::unshuffle_fixed<4>(in, out, n); break;
        case 8: detail::unshuffle_fixed<8>(in, out, n); break;
        default:
            for (std::size_t j = 0; j < elem; ++j) {
                const std::uint8_t* plane = in + j * n;
                for (std::size_t i = 0; i < n; ++i) {
                    out[i * elem + j] = plane[i];
                }
            }
    }
    const std::size_t rest = size - n * elem;
    if (rest) {
        std::memcpy(out + n * elem, in + n * elem, rest);
    }
}

// Decodes the LZF stream of `n` bytes at `in` into `out` (room for `cap` bytes). Returns the
// number of bytes written, or -1 when the stream is damaged: a run that reads past the input,
// writes past `cap`, or refers to bytes before the output's start.
inline std::int64_t lzf_decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t cap) noexcept {
    std::size_t ip = 0, op = 0;
    while (ip < n) {
        const unsigned c = in[ip++];
        if (c < 32) {
            const std::size_t len = c + 1;
            if (len > n - ip || len > cap - op) {
                return -1;
            }
            std::memcpy(out + op, in + ip, len);
            ip += len;
            op += len;
            continue;
        }
        std::size_t len = c >> 5;
        if (len == 7) {
            if (ip >= n) {
                return -1;
            }
            len += in[ip++];
        }
        if (ip >= n) {
            return -1;
        }
        const std::size_t dist = ((static_cast<std::size_t>(c & 31) << 8) | in[ip++]) + 1;
        len += 2;
        if (dist > op || len > cap - op) {
            return -1;
        }
        std::uint8_t* o = out + op;
        const std::uint8_t* r = o - dist;
        if (dist >= len) {
            std::memcpy(o, r, len);
        } else {
            for (std::size_t k = 0; k < len; ++k) {
                o[k] = r[k];
            }
        }
        op += len;
    }
    return static_cast<std::int64_t>(op);
}

inline std::uint64_t big_endian(const std::uint8_t* p, int bytes) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Decodes an HDF5 LZ4 filter's chunk of `n` bytes into `out`, which must receive exactly
// `cap` bytes. `block` decodes one LZ4 block: (src, src size, dst, dst size) -> bytes written
// or a negative number. Returns false when the chunk is damaged.
template <class Block>
bool lz4_frames_decode(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t cap,
                       Block&& block) noexcept {
    if (n < 12) {
        return false;
    }
    const std::uint64_t total = big_endian(in, 8);
    const std::uint64_t bsize = big_endian(in + 8, 4);
    if (total != cap || (bsize == 0 && total != 0)) {
        return false;
    }
    std::size_t ip = 12, op = 0;
    while (op < cap) {
        if (n - ip < 4) {
            return false;
        }
        const std::size_t stored = static_cast<std::size_t>(big_endian(in + ip, 4));
        ip += 4;
        const std::size_t want = cap - op < bsize ? cap - op : static_cast<std::size_t>(bsize);
        if (stored > n - ip) {
            return false;
        }
        if (stored == want) {
            std::memcpy(out + op, in + ip, want);
        } else {
            const long long got = block(in + ip, stored, out + op, want);
            if (got < 0 || static_cast<std::size_t>(got) != want) {
                return false;
            }
        }
        ip += stored;
        op += want;
    }
    return true;
}

}  // namespace ombrix::kernels::h5
