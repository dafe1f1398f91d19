// ombrix.io._rawindex: what the scan and the decode share: packed resume points, the file
// (opened, read with pread), the integer arguments and the ring of blocks read ahead.
// Included by _rawindex.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "kernels/evt_index.hpp"

namespace {

namespace k = ombrix::kernels::raw;

using namespace ombrix::frame;

// Bytes of one packed resume point: offset, records, low, high (u64 each), then the state.
constexpr std::size_t point_bytes = 32 + k::resume_state_bytes;
// One pread of the file. Small enough to stay in the core's cache: the copy from the page cache
// into a buffer of 64 KiB runs at several times the speed of one into a buffer of a MiB or more.
constexpr std::size_t read_bytes = std::size_t{64} << 10;

void put64(std::uint8_t* p, std::uint64_t v) noexcept { k::ResumeAccess::put64(p, v); }

void pack_point(const k::ResumePoint& pt, std::uint8_t* out) noexcept {
    put64(out, pt.offset);
    put64(out + 8, pt.records);
    put64(out + 16, pt.low);
    put64(out + 24, pt.high);
    std::memcpy(out + 32, pt.state, k::resume_state_bytes);
}

k::ResumePoint unpack_point(const std::uint8_t* in) noexcept {
    k::ResumePoint pt;
    pt.offset = k::load_le64(in);
    pt.records = k::load_le64(in + 8);
    pt.low = k::load_le64(in + 16);
    pt.high = k::load_le64(in + 24);
    std::memcpy(pt.state, in + 32, k::resume_state_bytes);
    return pt;
}

// A file descriptor closed when it goes.
struct File {
    int fd = -1;
    bool owned = true;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd >= 0 && owned) {
            ::close(fd);
        }
    }
};

// Opens `path` (a str) for reading, with the interpreter lock released meanwhile.
bool open_file(PyObject* path, File& f) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path, &encoded)) {
        return false;
    }
    Ref name = Ref::steal(encoded);
    const char* cpath = PyBytes_AS_STRING(name.get());
    int fd, err = 0;
    Py_BEGIN_ALLOW_THREADS do { fd = ::open(cpath, O_RDONLY | O_CLOEXEC); }
    while (fd < 0 && errno == EINTR)
        ;
    if (fd < 0) {
        err = errno;
    }
    Py_END_ALLOW_THREADS if (fd < 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return false;
    }
    f.fd = fd;
    return true;
}

// Reads exactly n bytes at `offset`; returns 0, an errno, or -1 when the file ends first.
int read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) noexcept {
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return -1;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

bool u64_argument(PyObject* arg, std::uint64_t& out, const char* name) {
    std::int64_t v = 0;
    if (!to_int64(arg, v)) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return false;
        }
        PyErr_Clear();  // 2^63 and more: a time of the upper half of the range
        out = PyLong_AsUnsignedLongLong(arg);
        return out != static_cast<unsigned long long>(-1) || !PyErr_Occurred();
    }
    if (v < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0, got %S", name, arg);
        return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

// The blocks of [at, end) of a file, read ahead on a helper thread into a ring of buffers
// while the caller works on the block before (the copy out of the system's file cache is a
// good part of a state-only pass). Where no thread can be started, the caller reads itself.
class BlockRing {
public:
    BlockRing(int fd, std::uint64_t at, std::uint64_t end) : fd_(fd), at_(at), end_(end) {
        for (auto& b : buf_) {
            b.reset(new std::uint8_t[read_bytes]);
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            // no helper: next() reads
        }
    }
    BlockRing(const BlockRing&) = delete;
    BlockRing& operator=(const BlockRing&) = delete;
    ~BlockRing() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The next block and its size, nullptr after the last; `err` is set (and nullptr given)
    // when its read failed. The block stays valid until release().
    const std::uint8_t* next(std::size_t& n, int& err) noexcept {
        const std::uint64_t k = taken_;
        if (!thread_.joinable()) {
            const std::uint64_t at = at_ + k * read_bytes;
            if (at >= end_) {
                return nullptr;
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at, read_bytes));
            err = read_at(fd_, buf_[0].get(), n, at);
            return err ? nullptr : buf_[0].get();
        }
        wait([&] { return ready_.load(std::memory_order_acquire) > k; });
        const std::size_t slot = static_cast<std::size_t>(k % slots);
        n = size_[slot];
        err = err_[slot];
        return err || n == 0 ? nullptr : buf_[slot].get();
    }
    void release() noexcept {
        ++taken_;
        done_.store(taken_, std::memory_order_release);
    }

private:
    static constexpr std::size_t slots = 4;

    template <class F>
    void wait(F ready) noexcept {
        for (int spin = 0; !ready(); ++spin) {
            if (spin < 256) {
#if OMBRIX_KERNELS_SSE2
                _mm_pause();
#endif
            } else {
                std::this_thread::yield();
            }
        }
    }

    void run() noexcept {
        for (std::uint64_t k = 0;; ++k) {
            wait([&] {
                return stop_.load(std::memory_order_relaxed) || k < done_.load(std::memory_order_acquire) + slots;
            });
            if (stop_.load(std::memory_order_relaxed)) {
                return;
            }
            const std::size_t slot = static_cast<std::size_t>(k % slots);
            const std::uint64_t at = at_ + k * read_bytes;
            const std::size_t n = at >= end_ ? 0
                                             : static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at, read_bytes));
            err_[slot] = n ? read_at(fd_, buf_[slot].get(), n, at) : 0;
            size_[slot] = n;
            ready_.store(k + 1, std::memory_order_release);
            if (n == 0 || err_[slot]) {
                return;
            }
        }
    }

    int fd_;
    std::uint64_t at_, end_;
    std::unique_ptr<std::uint8_t[]> buf_[slots];
    std::size_t size_[slots] = {};
    int err_[slots] = {};
    std::uint64_t taken_ = 0;              // blocks the caller took
    std::atomic<std::uint64_t> done_{0};   // blocks the caller released
    std::atomic<std::uint64_t> ready_{0};  // blocks read
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace
