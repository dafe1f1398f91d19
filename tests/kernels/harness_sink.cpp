// The file sink of the writers writing behind its encoder: bytes put in pieces of random sizes
// reach a stand-in file in order and whole, while its writes are slow enough now and then for
// every buffer to be in flight, with the writing thread started and ended in the middle of a
// stream, and a write that fails is reported by settle() and drain().
#include <errno.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "filelayer/tempfile.hpp"
#include "harness.hpp"

namespace harness {

namespace {

namespace fl = ombrix::filelayer;

// A file that keeps what it is given; its writes sleep when asked and fail from the
// `fail_at`-th on.
struct SlowFile {
    std::vector<std::byte> data;
    std::vector<std::uint8_t> slow;  // per write: sleep first
    std::size_t writes = 0;
    std::size_t fail_at = ~std::size_t{0};

    int write_all(const void* p, std::size_t n, bool behind = false) noexcept {
        (void)behind;
        const std::size_t i = writes++;
        if (i < slow.size() && slow[i]) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (i >= fail_at) {
            return ENOSPC;
        }
        const auto* b = static_cast<const std::byte*>(p);
        data.insert(data.end(), b, b + n);
        return 0;
    }
    int settle() noexcept { return 0; }
};

std::byte pattern(std::size_t i) { return static_cast<std::byte>((i * 0x9E3779B1u) >> 13); }

}  // namespace

void fuzz_sink(Case& c) {
    if (c.iteration % 8 != 0) {
        return;  // a few MiB a case: every eighth iteration is enough
    }
    // The case's own generator: where a failure is noticed depends on the writing thread's
    // timing, and so does how many numbers the case draws; the cases after it must not.
    Rng rng(c.rng.next());
    SlowFile file;
    for (int i = 0; i < 16; ++i) {
        file.slow.push_back(rng.below(3) == 0);
    }
    const bool fails = rng.below(3) == 0;
    if (fails) {
        file.fail_at = rng.below(6);
    }
    const std::size_t total = (std::size_t{1} << 20) * (1 + rng.below(5)) + rng.below(1 << 20);
    bool ok = true;
    std::size_t put = 0;
    {
        fl::FileSink<fl::ByteSink, SlowFile> sink(file);
        sink.write_behind(true);
        while (ok && put < total) {
            const std::size_t n = std::min(total - put, std::size_t{1} + rng.below(rng.below(4) == 0 ? 70000 : 300));
            if (!sink.reserve(n)) {
                ok = false;
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                sink.cur[i] = pattern(put + i);
            }
            sink.cur += n;
            put += n;
            if (rng.below(400) == 0) {  // a batch ends: the thread ends, the next batch starts one
                ok = sink.settle();
                sink.write_behind(rng.below(2) == 0);
            }
        }
        if (ok) {
            ok = sink.drain();
        }
        c.check(ok || sink.error == ENOSPC, "a failed write is reported with its errno");
        c.check(ok == (file.writes <= file.fail_at), "the sink fails exactly when a write failed");
    }
    if (ok) {
        c.check(file.data.size() == total, "every byte put reaches the file");
    }
    for (std::size_t i = 0; i < file.data.size(); ++i) {
        if (file.data[i] != pattern(i)) {
            c.check(false, "the file holds the bytes in the order they were put");
        }
    }
    c.digest.add_value(static_cast<std::uint64_t>(ok));
}

}  // namespace harness
