// kernel_harness --seed S --iterations N | --seconds T
// Runs seeded random cases through every kernel and prints a digest of all outputs: the SIMD
// and the scalar build of the kernels print the same digest for the same seed and iterations.
#include <chrono>
#include <cstring>
#include <string>

#include "harness.hpp"

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    long iterations = -1;
    double seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seed") == 0) {
            seed = std::stoull(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--iterations") == 0) {
            iterations = std::stol(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::stod(argv[i + 1]);
        }
    }
    if (iterations < 0 && seconds <= 0) {
        iterations = 200;
    }
    harness::Rng rng(seed);
    harness::Digest digest;
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; iterations < 0 || done < iterations; ++done) {
        if (iterations < 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) {
            break;
        }
        harness::Case c{rng, digest, seed, done};
        harness::fuzz_evt(c);
        harness::fuzz_binning(c);
        harness::fuzz_unpack(c);
        harness::fuzz_raw(c);
        harness::fuzz_index(c);
        harness::fuzz_csv(c);
        harness::fuzz_dat(c);
        harness::fuzz_aedat(c);
        harness::fuzz_sink(c);
        harness::fuzz_h5filters(c);
        harness::fuzz_es(c);
    }
    std::printf("seed %llu iterations %ld digest %016llx\n", static_cast<unsigned long long>(seed), done,
                static_cast<unsigned long long>(digest.h));
    return 0;
}
