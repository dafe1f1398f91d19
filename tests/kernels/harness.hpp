// The kernel harness: seeded random inputs for every kernel, in buffers of exactly the size the
// kernel may touch (so AddressSanitizer sees any read or write past them), results checked
// against short scalar formulations here, and a digest of every output, which the SIMD and
// the scalar build must agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace harness {

// xorshift64*: small, fast and the same on every platform.
struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
    // A size that is usually small, sometimes around SIMD block edges, rarely large.
    std::size_t size(std::size_t most) {
        const std::uint64_t r = below(8);
        std::size_t n = r < 4 ? below(40) : r < 7 ? below(600) : below(most + 1);
        return n > most ? most : n;
    }
};

// FNV-1a over every output byte.
struct Digest {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    void add(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 0x100000001B3ULL;
        }
    }
    template <class T>
    void add_value(T v) { add(&v, sizeof v); }
};

// A heap buffer of exactly n bytes (at least one allocation, so a zero-length one still has an
// address the sanitizer guards).
struct Buffer {
    std::unique_ptr<std::byte[]> p;
    std::size_t n;
    explicit Buffer(std::size_t size) : p(new std::byte[size ? size : 1]), n(size) {}
    std::byte* data() { return p.get(); }
};

inline void fill_random(Rng& rng, std::byte* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::byte>(rng.next() >> 56);
    }
}

[[noreturn]] inline void fail(const char* what, std::uint64_t seed, long iteration) {
    std::fprintf(stderr, "kernel harness: %s (seed %llu, iteration %ld)\n", what,
                 static_cast<unsigned long long>(seed), iteration);
    std::abort();
}

struct Case {
    Rng& rng;
    Digest& digest;
    std::uint64_t seed;
    long iteration;
    void check(bool ok, const char* what) const {
        if (!ok) {
            fail(what, seed, iteration);
        }
    }
};

void fuzz_evt(Case& c);
void fuzz_dat(Case& c);
void fuzz_binning(Case& c);
void fuzz_unpack(Case& c);
void fuzz_raw(Case& c);
void fuzz_index(Case& c);
void fuzz_csv(Case& c);
void fuzz_aedat(Case& c);
void fuzz_sink(Case& c);
void fuzz_h5filters(Case& c);
void fuzz_es(Case& c);

}  // namespace harness
