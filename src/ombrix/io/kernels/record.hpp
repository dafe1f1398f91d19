// ombrix.io kernels: the event record, little-endian loads and stores, the SIMD switch.
//
// Pure C++ over bytes: no Python, no NumPy. Every kernel reads and writes memory through these
// helpers, so the byte order and the record layout are stated once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The SSE2 passes need x86-64 (SSE2 is part of its baseline, and some passes move 64-bit lanes
// to general registers) and little-endian memory, which it has. Every other target, and any
// build that defines OMBRIX_KERNELS_SCALAR, takes the scalar passes, which give the same bytes.
#if defined(__SSE2__) && defined(__x86_64__) && !defined(OMBRIX_KERNELS_SCALAR)
#define OMBRIX_KERNELS_SSE2 1
#include <emmintrin.h>
#else
#define OMBRIX_KERNELS_SSE2 0
#endif

// Some SSE2 passes have an AVX2 twin, compiled for that instruction set alone (GCC and Clang
// compile a function for a target of its own) and taken where the processor has it
// (avx2_usable). The environment variable OMBRIX_KERNELS_NO_AVX2 keeps the SSE2 passes, so
// that the tests and the kernel harness check both on one machine.
#if OMBRIX_KERNELS_SSE2 && defined(__GNUC__)
#define OMBRIX_KERNELS_AVX2 1
#include <immintrin.h>
#include <cstdlib>
#else
#define OMBRIX_KERNELS_AVX2 0
#endif

namespace ombrix::kernels {

#if OMBRIX_KERNELS_AVX2
// Whether the AVX2 passes run here: the processor and the system support them and
// OMBRIX_KERNELS_NO_AVX2 is not set. Found once.
inline bool avx2_usable() noexcept {
    static const bool usable = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && std::getenv("OMBRIX_KERNELS_NO_AVX2") == nullptr;
    }();
    return usable;
}
#endif

// The native event record: t u64 @0, x u16 @8, y u16 @10, p u8 @12, all little-endian, packed
// (13 bytes, no padding). Records are written field by field with explicit byte order, never
// through a struct, whose layout would be the compiler's.
inline constexpr std::size_t record_size = 13;

struct RecordField {
    const char* name;
    std::size_t size;
    std::size_t offset;
};
inline constexpr RecordField record_fields[] = {{"t", 8, 0}, {"x", 2, 8}, {"y", 2, 10}, {"p", 1, 12}};

// ---------------------------------------------------------------------------------------------
// Little-endian loads and stores. memcpy because the input has no alignment (the 8-byte time of
// every record after the first is unaligned); compilers turn each into one move.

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

// Fewer than eight bytes as a little-endian word, the missing high bytes zero.
inline std::uint64_t load_le_tail(const std::byte* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) {
        w |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
    }
    return w;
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

// One record at `p`. x and y go out as one 32-bit store (x in the low half, so the bytes are x
// then y, little-endian): three stores a record instead of four, which the decoders'
// store-bound loops feel (the EVT3 fill runs about twice as fast).
inline void store_record(std::byte* p, std::uint64_t t, std::uint16_t x, std::uint16_t y, std::uint8_t pol) noexcept {
    store_le64(p, t);
    store_le32(p + 8, static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 16));
    p[12] = static_cast<std::byte>(pol);
}

// The number of set bits of any word, in plain arithmetic: std::popcount is a library call on
// baseline x86-64, which has no popcount instruction.
inline std::size_t bit_count(std::uint64_t x) noexcept {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
}

}  // namespace ombrix::kernels
