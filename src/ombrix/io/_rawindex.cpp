// ombrix.io._rawindex: the native steps behind ombrix.io.index. `scan` runs the state-only pass
// of kernels/evt_index.hpp over a RAW file's words and returns its resume points; `decode`
// decodes a run of the intervals between points, on several threads, straight into an event
// array the caller made, and keeps the events of a time range. The Python side (index.py)
// reads the header, checks an index against its file and shapes the results.
//
// Both release the interpreter lock for the whole file work (it touches no Python object).
// The file is read with pread, so a file that shrinks meanwhile gives an error, never a fault.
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
    while (fd < 0 && errno == EINTR);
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
            const std::size_t n = at >= end_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(end_ - at, read_bytes));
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
    std::uint64_t taken_ = 0;                 // blocks the caller took
    std::atomic<std::uint64_t> done_{0};      // blocks the caller released
    std::atomic<std::uint64_t> ready_{0};     // blocks read
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// scan

// The state-only pass over the words from `data_offset` to the end of the last whole word,
// a point at the start, after every `interval` bytes and at the end.
int scan_file(int fd, std::uint64_t data_offset, std::uint64_t end, k::Decoder d, std::uint64_t interval,
              std::vector<std::uint8_t>& out) noexcept {
    try {
        const std::size_t ws = d.word_bytes();
        BlockRing ring(fd, data_offset, end);
        k::ResumePoint pt;
        pt.offset = data_offset;
        k::ResumeAccess::save(d, pt.state);
        k::TimeBounds bounds;
        std::uint64_t records = 0;
        std::uint64_t at = data_offset;
        std::uint64_t next = data_offset + interval;
        auto close_point = [&](std::uint64_t offset) {
            pt.low = bounds.low;
            pt.high = bounds.high;
            const std::size_t n = out.size();
            out.resize(n + point_bytes);
            pack_point(pt, out.data() + n);
            pt = k::ResumePoint();
            pt.offset = offset;
            pt.records = records;
            k::ResumeAccess::save(d, pt.state);
            bounds = k::TimeBounds();
        };
        while (at < end) {
            std::size_t n = 0;
            int err = 0;
            const std::uint8_t* buf = ring.next(n, err);
            if (!buf) {
                return err ? err : -1;  // -1: the file ended before `end`
            }
            std::size_t pos = 0;
            while (pos < n) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - pos, next - (at + pos)));
                records += k::ResumeAccess::track(d, buf + pos, take / ws, bounds);
                d.triggers.clear();
                pos += take;
                if (at + pos == next && next < end) {
                    close_point(next);
                    next += interval;
                }
            }
            at += n;
            ring.release();
        }
        if (bounds.low > bounds.high) {
            bounds.note(k::ResumeAccess::time_base(d));  // an empty last stretch
        }
        close_point(end);
        // The end point: no stretch follows it.
        pt.low = 1;
        pt.high = 0;
        const std::size_t n = out.size();
        out.resize(n + point_bytes);
        pack_point(pt, out.data() + n);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// ---------------------------------------------------------------------------------------------
// scan on several threads
//
// The copy out of the file cache alone takes one thread about as long as an index may take, so
// a large file is cut into ranges at resume points, one a thread. Every thread but the first
// does not know the decoder state at its range's start: it steps a first-state decoder through
// the `warmup` bytes before the range (or the exact start state, when the warm-up reaches the
// file's first word) and takes the state there as a guess, then runs the state-only pass over
// its range, keeping the state, records and time bounds at each of its points. The ranges
// are then put together in file order: where the exact state at a range's start agrees with
// the guessed one (ResumeAccess::equivalent: the same but for an amount added to every epoch,
// and the leftovers of an old candidate), every point of the range is the guessed one moved by
// that amount (ResumeAccess::rebase); where it does not, the stretches are run again from the
// exact state, one after the other, until the exact and the guessed states agree at a point.
// So the points are those of one pass from the start, whatever the guess.
//
// An EVT 3.0 range can begin inside a run of words that build on each other (a y word, a
// vector base and its vector words; a time-high word the next ones confirm or set aside): the
// warm-up steps through the run's first words, so the guessed state at the cut holds them as
// the exact one does. A guess that misses some (a y or a base older than the warm-up, a
// candidate made before it) differs from the exact state in those fields, and its range is run
// again from the exact state until the two agree, which the next such words bring about.

// One stretch of a range, from one point to the next, as the range's own pass found it.
struct Stretch {
    std::uint64_t offset = 0;
    std::uint64_t records = 0;  // before it, counted from the range's start
    std::uint64_t low = 0, high = 0;
    bool candidate = false;     // a candidate was made in it
    std::uint8_t state[k::resume_state_bytes] = {};  // at its start
};

struct Range {
    std::uint64_t from = 0, to = 0;
    std::vector<Stretch> st;  // its stretches, then the state at `to`
    int err = 0;
};

// Steps `d` through the words of [from, to), read into `buf` (read_bytes); adds the records to
// `n` and notes the time bases in `bounds`.
int track_span(int fd, k::Decoder& d, std::uint64_t from, std::uint64_t to, std::uint8_t* buf, k::TimeBounds& bounds,
               std::uint64_t& n) noexcept {
    const std::size_t ws = d.word_bytes();
    while (from < to) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, read_bytes));
        if (const int err = read_at(fd, buf, take, from)) {
            return err;
        }
        n += k::ResumeAccess::track(d, buf, take / ws, bounds);
        d.triggers.clear();
        from += take;
    }
    return 0;
}

// The pass of one range: its stretches from the guessed (or, for the first, exact) state.
void run_range(int fd, const k::Decoder& start, std::uint64_t data_offset, std::uint64_t interval,
               std::uint64_t warmup, Range& r) noexcept {
    try {
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[read_bytes]);
        k::Decoder d = start;
        if (r.from > data_offset) {
            const std::uint64_t w0 = r.from - std::min<std::uint64_t>(warmup, r.from - data_offset);
            if (w0 > data_offset) {
                d = k::ResumeAccess::fresh(start);
            }
            k::TimeBounds ignored;
            std::uint64_t n = 0;
            if ((r.err = track_span(fd, d, w0, r.from, buf.get(), ignored, n)) != 0) {
                return;
            }
            d.counts = k::Counts();
        }
        std::uint64_t records = 0;
        for (std::uint64_t at = r.from; at < r.to; at += interval) {
            Stretch s;
            s.offset = at;
            s.records = records;
            k::ResumeAccess::save(d, s.state);
            k::TimeBounds bounds;
            if ((r.err = track_span(fd, d, at, std::min(at + interval, r.to), buf.get(), bounds, records)) != 0) {
                return;
            }
            s.low = bounds.low;
            s.high = bounds.high;
            s.candidate = bounds.candidate;
            r.st.push_back(s);
            d.counts = k::Counts();
        }
        Stretch last;
        last.offset = r.to;
        last.records = records;
        k::ResumeAccess::save(d, last.state);
        r.st.push_back(last);
    } catch (const std::bad_alloc&) {
        r.err = ENOMEM;
    }
}

// The points of [data_offset, end) on `nthreads` threads (see above), packed into `out` as
// scan_file packs them.
int scan_parallel(int fd, std::uint64_t data_offset, std::uint64_t end, const k::Decoder& start, std::uint64_t interval,
                  std::size_t nthreads, std::uint64_t warmup, std::vector<std::uint8_t>& out) noexcept {
    try {
        const std::uint64_t nstretch = (end - data_offset + interval - 1) / interval;
        std::vector<Range> ranges(nthreads);
        for (std::size_t i = 0; i < nthreads; ++i) {
            ranges[i].from = data_offset + nstretch * i / nthreads * interval;
            ranges[i].to = std::min(end, data_offset + nstretch * (i + 1) / nthreads * interval);
        }
        std::vector<std::thread> pool;
        std::size_t started = 1;
        try {
            for (; started < nthreads; ++started) {
                pool.emplace_back(run_range, fd, std::cref(start), data_offset, interval, warmup, std::ref(ranges[started]));
            }
        } catch (...) {
            // fewer threads: this one runs the ranges left
        }
        run_range(fd, start, data_offset, interval, warmup, ranges[0]);
        for (std::size_t i = started; i < nthreads; ++i) {
            run_range(fd, start, data_offset, interval, warmup, ranges[i]);
        }
        for (std::thread& t : pool) {
            t.join();
        }
        for (const Range& r : ranges) {
            if (r.err) {
                return r.err;
            }
        }
        // In file order, from the exact start state.
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[read_bytes]);
        const unsigned shift = k::ResumeAccess::epoch_shift(start.format());
        out.reserve((nstretch + 1) * point_bytes);
        std::uint8_t exact[k::resume_state_bytes];
        k::ResumeAccess::save(start, exact);
        std::uint64_t records = 0;
        auto emit = [&](std::uint64_t offset, std::uint64_t recs, std::uint64_t low, std::uint64_t high,
                        const std::uint8_t* state) {
            k::ResumePoint pt;
            pt.offset = offset;
            pt.records = recs;
            pt.low = low;
            pt.high = high;
            std::memcpy(pt.state, state, k::resume_state_bytes);
            const std::size_t n = out.size();
            out.resize(n + point_bytes);
            pack_point(pt, out.data() + n);
        };
        for (const Range& r : ranges) {
            const std::size_t m = r.st.size() - 1;
            std::size_t j = 0;
            std::uint64_t delta = 0;
            for (; j < m && !k::ResumeAccess::equivalent(exact, r.st[j].state, delta); ++j) {
                // Run again from the exact state.
                k::Decoder d;
                if (!k::ResumeAccess::load(exact, d)) {
                    return EINVAL;  // (a saved state always loads)
                }
                k::TimeBounds bounds;
                std::uint64_t n = 0;
                if (const int err = track_span(fd, d, r.st[j].offset, r.st[j + 1].offset, buf.get(), bounds, n)) {
                    return err;
                }
                emit(r.st[j].offset, records, bounds.low, bounds.high, exact);
                k::ResumeAccess::save(d, exact);
                records += n;
            }
            if (j == m) {
                continue;
            }
            // The guessed run agrees from stretch j on: its points moved.
            std::uint8_t anchor[k::resume_state_bytes];
            std::memcpy(anchor, exact, sizeof anchor);
            const std::uint64_t more = records - r.st[j].records;
            const std::uint64_t moved = delta << shift;
            bool candidate = false;
            for (; j <= m; ++j) {
                const Stretch& s = r.st[j];
                std::uint8_t state[k::resume_state_bytes];
                std::memcpy(state, s.state, sizeof state);
                k::ResumeAccess::rebase(state, anchor, delta, candidate);
                if (j == m) {
                    std::memcpy(exact, state, sizeof state);
                    records = s.records + more;
                } else {
                    emit(s.offset, s.records + more, s.low + moved, s.high + moved, state);
                    candidate |= s.candidate;
                }
            }
        }
        emit(end, records, 1, 0, exact);  // the end point: no stretch follows it
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// The threads a pass over `bytes` of words uses when the caller leaves it open: one for every
// 2 MiB, at most 4 (the copy out of the file cache gains less with every thread) and at most
// the machine's cores.
std::size_t auto_threads(std::uint64_t bytes) noexcept {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::uint64_t most = cores == 0 ? 4 : std::min<std::uint64_t>(cores, 4);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(bytes / (std::uint64_t{2} << 20), 1, most));
}

// The decoder in the saved state `arg` (64 bytes); nullptr-like false with ValueError.
bool state_argument(PyObject* arg, k::Decoder& d) {
    if (!PyBytes_Check(arg) || PyBytes_GET_SIZE(arg) != static_cast<Py_ssize_t>(k::resume_state_bytes) ||
        !k::ResumeAccess::load(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(arg)), d)) {
        PyErr_SetString(PyExc_ValueError, "state must be the 64 bytes of a decoder state");
        return false;
    }
    return true;
}

PyObject* scan(Call& c) {
    k::Decoder start;
    std::uint64_t data_offset = 0, interval = 0;
    if (!u64_argument(c.arg(1), data_offset, "data_offset") || !state_argument(c.arg(2), start) ||
        !u64_argument(c.arg(3), interval, "interval")) {
        return nullptr;
    }
    std::uint64_t threads = 0, warmup = 0;
    if (!u64_argument(c.arg(4), threads, "threads") || !u64_argument(c.arg(5), warmup, "warmup")) {
        return nullptr;
    }
    const std::size_t ws = start.word_bytes();
    warmup -= warmup % ws;
    interval -= interval % ws;
    if (interval == 0) {
        PyErr_SetString(PyExc_ValueError, "interval must hold at least one word");
        return nullptr;
    }
    File f;
    std::int64_t given_fd = -1;
    if (!to_int64(c.arg(6), given_fd)) {
        return nullptr;
    }
    if (given_fd >= 0) {
        f.fd = static_cast<int>(given_fd);  // the caller's open file, left open
        f.owned = false;
    } else if (!open_file(c.arg(0), f)) {
        return nullptr;
    }
    std::vector<std::uint8_t> out;
    int err = 0;
    std::uint64_t end = data_offset;
    Py_BEGIN_ALLOW_THREADS struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        err = errno;
    } else {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        end = size > data_offset ? data_offset + (size - data_offset) / ws * ws : data_offset;
        const std::uint64_t nstretch = (end - data_offset + interval - 1) / interval;
        const std::size_t nthreads = static_cast<std::size_t>(
            std::min<std::uint64_t>(threads ? std::min<std::uint64_t>(threads, 64) : auto_threads(end - data_offset), nstretch));
        err = nthreads > 1 ? scan_parallel(f.fd, data_offset, end, start, interval, nthreads, warmup, out)
                           : scan_file(f.fd, data_offset, end, start, interval, out);
    }
    Py_END_ALLOW_THREADS if (err == ENOMEM) {
        return PyErr_NoMemory();
    }
    if (err == -1) {
        PyErr_Format(PyExc_ValueError, "%R: the file shrank while it was indexed", c.arg(0));
        return nullptr;
    }
    if (err) {
        errno = err;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, c.arg(0));
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()), static_cast<Py_ssize_t>(out.size()));
}

const FuncDef scan_def = {
    .name = "scan",
    .qualname = "scan",
    .params =
        {
            {.name = "path", .kind = Kind::Str, .annotation = "str"},
            {.name = "data_offset", .kind = Kind::Int, .annotation = "int"},
            {.name = "state", .annotation = "bytes"},
            {.name = "interval", .kind = Kind::Int, .annotation = "int"},
            {.name = "threads", .kind = Kind::Int, .annotation = "int", .value = Default::integer(0)},
            {.name = "warmup", .kind = Kind::Int, .annotation = "int", .value = Default::integer(65536)},
            {.name = "fd", .kind = Kind::Int, .annotation = "int", .value = Default::integer(-1)},
        },
    .returns = "bytes",
    .body = scan,
    .doc =
        "The resume points of a RAW file's words from data_offset, where the decoder is in the\n"
        "saved `state`, packed 96 bytes each (offset, records before it, the time bounds of the\n"
        "interval after it, the decoder state): one at data_offset, one after every `interval`\n"
        "bytes (rounded down to whole words) and one at the end of the last whole word.\n"
        "A large file is read on several threads (`threads`: 0 leaves the number to the size\n"
        "of the file, at most 4), each starting from the state that the `warmup` bytes before\n"
        "its range give; the points are those of one pass from the start all the same.\n"
        "With fd >= 0 that open file is read (and left open) in place of opening path.\n",
    .line = 10,
};

// ---------------------------------------------------------------------------------------------
// decode

struct Task {
    std::size_t first, last;  // points
    std::vector<k::Trigger> triggers;
    k::Counts counts;
    std::uint64_t written = 0;  // records stored at the front of its slice
    int err = 0;          // errno, -1 the file ended early, -2 other records than the index says
    bool bad_state = false;
};

// The time range of a ranged decode, in file times (decoder time + time_offset).
struct Window {
    bool ranged = false;
    std::uint64_t start = 0, stop = 0, time_offset = 0, span = 0;
    std::size_t first = 0, last = 0;  // the points of the whole decode
    // Whether a stretch whose time bases lay within `b` may hold records with start <= t < stop.
    bool meets(const k::TimeBounds& b) const noexcept {
        const std::uint64_t low = b.low + time_offset, top = b.high + span + time_offset;
        return (top < b.high || top > start) && low >= b.low && low < stop;  // (a sum that wraps is far beyond)
    }
    // Whether a time base is at or past the stop.
    bool past(std::uint64_t base) const noexcept { return base + time_offset < base || base + time_offset >= stop; }
};

// Bytes of the pieces of an edge interval (the first or last of a ranged decode) that are
// stepped through without records when their time bounds miss the range. A 100 ms window of a
// camera recording takes part of one or two intervals: the rest of them is stepped through at
// the speed of the state-only pass, a fraction of decoding.
constexpr std::size_t trim_bytes = 4096;

// Decodes the words from point `first` to point `last` into `out` (the slice for their
// records, which is exactly as long as the index says). The last records go through an aside
// buffer, so no store reaches past the slice (another thread's). In the first and last interval
// of a ranged decode, the pieces whose time bounds miss the range are stepped through by the
// state-only pass instead (their records are counted, not stored; counts and triggers are the
// same), so the records stored are those of the other pieces, `written` of them.
void run_task(int fd, const std::vector<k::ResumePoint>& pts, Task& t, std::uint8_t* out,
              std::vector<std::uint8_t>& buf, const Window& win) noexcept {
    try {
        k::Decoder d;
        if (!k::ResumeAccess::load(pts[t.first].state, d)) {
            t.bad_state = true;
            return;
        }
        const std::size_t ws = d.word_bytes();
        const std::size_t mpw = d.max_per_word();
        const std::uint64_t expect = pts[t.last].records - pts[t.first].records;
        std::uint64_t produced = 0, written = 0;
        constexpr std::size_t aside_cap = 64;
        std::uint8_t aside[aside_cap * k::record_size + k::record_slack];
        // Decodes nwords words at p, storing their records.
        auto put = [&](const std::uint8_t* p, std::size_t nwords) -> bool {
            std::size_t w = 0;
            while (w < nwords) {
                const std::uint64_t room = expect - written;
                std::size_t consumed = 0;
                std::size_t got = 0;
                if (room > mpw) {
                    got = d.decode(p + w * ws, nwords - w, out + written * k::record_size, static_cast<std::size_t>(room - 1),
                                   consumed);
                } else {
                    got = d.decode(p + w * ws, nwords - w, aside, aside_cap, consumed);
                    if (got > room) {
                        return false;
                    }
                    std::memcpy(out + written * k::record_size, aside, got * k::record_size);
                }
                written += got;
                produced += got;
                w += consumed;
            }
            return true;
        };
        // The same, a piece at a time, each stepped through first and decoded only when its
        // time bounds meet the range (from its state before, counts and triggers put back).
        // Between the first piece that meets the range and the time base passing its stop,
        // the pieces are decoded straight away.
        bool inside = false;
        auto trimmed = [&](const std::uint8_t* p, std::size_t nwords) -> bool {
            const std::size_t per = trim_bytes / ws;
            for (std::size_t w = 0; w < nwords; w += per) {
                const std::size_t m = std::min(per, nwords - w);
                if (inside) {
                    if (!put(p + w * ws, m)) {
                        return false;
                    }
                    inside = !win.past(k::ResumeAccess::time_base(d));
                    continue;
                }
                std::uint8_t before[k::resume_state_bytes];
                k::ResumeAccess::save(d, before);
                const k::Counts counts = d.counts;
                const std::size_t ntrig = d.triggers.size();
                k::TimeBounds b;
                const std::uint64_t n = k::ResumeAccess::track(d, p + w * ws, m, b);
                if (produced + n > expect) {
                    return false;
                }
                if (!win.meets(b)) {
                    produced += n;
                    continue;
                }
                k::Decoder again;
                k::ResumeAccess::load(before, again);
                again.counts = counts;
                again.triggers = std::move(d.triggers);
                again.triggers.resize(ntrig);
                d = std::move(again);
                const std::uint64_t was = produced;
                if (!put(p + w * ws, m) || produced - was != n) {
                    return false;
                }
                inside = !win.past(k::ResumeAccess::time_base(d));
            }
            return true;
        };
        for (std::size_t i = t.first; i < t.last; ++i) {
            inside = false;
            // The intervals taken in one go: an edge interval alone, the others together.
            const bool edge = win.ranged && (i == win.first || i + 1 == win.last);
            std::size_t j = i + 1;
            while (!edge && j < t.last && !(win.ranged && j + 1 == win.last)) {
                ++j;
            }
            std::uint64_t at = pts[i].offset;
            const std::uint64_t end = pts[j].offset;
            while (at < end) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buf.size()));
                if (const int err = read_at(fd, buf.data(), n, at)) {
                    t.err = err;
                    return;
                }
                if (!(edge ? trimmed(buf.data(), n / ws) : put(buf.data(), n / ws))) {
                    t.err = -2;
                    return;
                }
                at += n;
            }
            i = j - 1;
        }
        if (produced != expect) {
            t.err = -2;
            return;
        }
        t.written = written;
        t.triggers = std::move(d.triggers);
        t.counts = d.counts;
    } catch (const std::bad_alloc&) {
        t.err = ENOMEM;
    }
}

void add_counts(k::Counts& a, const k::Counts& b) noexcept {
    a.before_time_high += b.before_time_high;
    a.unknown_base += b.unknown_base;
    a.glitch_dropped += b.glitch_dropped;
    a.glitches += b.glitches;
    a.wraps += b.wraps;
    a.time_falls += b.time_falls;
    a.reserved += b.reserved;
    a.others += b.others;
    a.continued += b.continued;
    a.partial_word += b.partial_word;
}

// Keeps the records of `out` (n of them) with start <= t < stop (no bound above with
// `no_stop`), in order; returns how many. The records of a time range come in long runs: each
// run is moved in one go.
std::size_t keep_range(std::uint8_t* out, std::size_t n, std::uint64_t start, std::uint64_t stop,
                       bool no_stop) noexcept {
    auto in = [&](std::size_t i) {
        const std::uint64_t t = k::load_le64(out + i * k::record_size);
        return t >= start && (no_stop || t < stop);
    };
    std::size_t m = 0;
    for (std::size_t i = 0; i < n;) {
        while (i < n && !in(i)) {
            ++i;
        }
        std::size_t j = i;
        while (j < n && in(j)) {
            ++j;
        }
        if (j > i && m != i) {
            std::memmove(out + m * k::record_size, out + i * k::record_size, (j - i) * k::record_size);
        }
        m += j - i;
        i = j;
    }
    return m;
}

PyObject* decode(Call& c) {
    std::uint64_t threads = 0, start = 0, time_offset = 0, stop = ~std::uint64_t{0};
    std::int64_t stop_arg = 0;
    bool no_stop = false;  // stop -1
    if (to_int64(c.arg(4), stop_arg)) {
        no_stop = stop_arg < 0;
        stop = no_stop ? stop : static_cast<std::uint64_t>(stop_arg);
    } else if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
        return nullptr;
    } else {  // 2^63 and more
        PyErr_Clear();
        if (!u64_argument(c.arg(4), stop, "stop")) {
            return nullptr;
        }
    }
    if (!u64_argument(c.arg(2), threads, "threads") || !u64_argument(c.arg(3), start, "start") ||
        !u64_argument(c.arg(6), time_offset, "time_offset")) {
        return nullptr;
    }
    const bool ranged = start > 0 || !no_stop;  // stop -1: no end (an event at 2^64-1 is kept)
    auto in_range = [&](std::uint64_t t) { return !ranged || (t >= start && (no_stop || t < stop)); };
    Py_buffer view;
    if (PyObject_GetBuffer(c.arg(1), &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    std::vector<k::ResumePoint> pts;
    const std::size_t npoints = static_cast<std::size_t>(view.len) / point_bytes;
    const bool whole = static_cast<std::size_t>(view.len) % point_bytes == 0;
    try {
        pts.reserve(npoints);
        for (std::size_t i = 0; i < npoints; ++i) {
            pts.push_back(unpack_point(static_cast<const std::uint8_t*>(view.buf) + i * point_bytes));
        }
    } catch (const std::bad_alloc&) {
        PyBuffer_Release(&view);
        return PyErr_NoMemory();
    }
    PyBuffer_Release(&view);
    const std::uint64_t first = 0, last = npoints ? npoints - 1 : 0;
    if (!whole || npoints == 0 || threads < 1) {
        PyErr_SetString(PyExc_ValueError, "decode: bad points, interval range or thread count");
        return nullptr;
    }
    for (std::size_t i = 1; i < npoints; ++i) {
        if (pts[i].offset < pts[i - 1].offset || pts[i].records < pts[i - 1].records) {
            PyErr_SetString(PyExc_ValueError, "decode: the points are not in file order");
            return nullptr;
        }
    }
    const std::uint64_t total = pts[last].records - pts[first].records;
    PyObject* out = c.arg(5);
    if (!takes_records(out, static_cast<std::size_t>(total))) {
        PyErr_SetString(PyExc_ValueError, "decode: out must be a writable event array of the interval's records");
        return nullptr;
    }
    auto* base = static_cast<std::uint8_t*>(PyArray_DATA(as_array(out)));
    File f;
    std::int64_t given_fd = -1;
    if (!to_int64(c.arg(7), given_fd)) {
        return nullptr;
    }
    if (given_fd >= 0) {
        f.fd = static_cast<int>(given_fd);  // the caller's open file, left open
        f.owned = false;
    } else if (!open_file(c.arg(0), f)) {
        return nullptr;
    }
    Window win;
    win.ranged = ranged;
    win.start = start;
    win.stop = stop;
    win.time_offset = time_offset;
    win.span = k::time_base_span(static_cast<k::Format>(pts[0].state[0] > 2 ? 2 : pts[0].state[0]));
    win.first = static_cast<std::size_t>(first);
    win.last = static_cast<std::size_t>(last);
    // Tasks of contiguous intervals, a few per thread, taken in turn by the threads.
    std::vector<Task> tasks;
    const std::size_t nint = static_cast<std::size_t>(last - first);
    const std::size_t ntasks = std::min<std::size_t>(nint, static_cast<std::size_t>(threads) * 4);
    for (std::size_t i = 0; i < ntasks; ++i) {
        tasks.push_back(Task{static_cast<std::size_t>(first) + nint * i / ntasks,
                             static_cast<std::size_t>(first) + nint * (i + 1) / ntasks, {}, {}, 0, 0, false});
    }
    const std::size_t nthreads = std::min<std::size_t>(ntasks, static_cast<std::size_t>(threads));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> no_memory{false};
    std::size_t kept = static_cast<std::size_t>(total);
    Py_BEGIN_ALLOW_THREADS auto work = [&]() noexcept {
        std::vector<std::uint8_t> buf;
        try {
            buf.resize(read_bytes);
        } catch (const std::bad_alloc&) {
            no_memory = true;
            return;
        }
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= tasks.size()) {
                return;
            }
            Task& t = tasks[i];
            run_task(f.fd, pts, t, base + (pts[t.first].records - pts[first].records) * k::record_size, buf, win);
        }
    };
    std::vector<std::thread> pool;
    try {
        for (std::size_t i = 1; i < nthreads; ++i) {
            pool.emplace_back(work);
        }
    } catch (...) {
        // fewer threads: the ones running and this one take every task
    }
    work();
    for (std::thread& th : pool) {
        th.join();
    }
    // The records each task stored, moved on by time_offset and, for a range, those in it
    // gathered at the front in file order.
    kept = 0;
    for (const Task& t : tasks) {
        if (t.err || t.bad_state) {
            continue;  // (reported below)
        }
        std::uint8_t* slice = base + (pts[t.first].records - pts[first].records) * k::record_size;
        const std::size_t n = static_cast<std::size_t>(t.written);
        if (time_offset) {
            for (std::size_t i = 0; i < n; ++i) {
                std::uint8_t* r = slice + i * k::record_size;
                put64(r, k::load_le64(r) + time_offset);
            }
        }
        const std::size_t m = ranged ? keep_range(slice, n, start, stop, no_stop) : n;
        if (base + kept * k::record_size != slice) {
            std::memmove(base + kept * k::record_size, slice, m * k::record_size);
        }
        kept += m;
    }
    Py_END_ALLOW_THREADS if (no_memory) {
        return PyErr_NoMemory();
    }
    k::Counts counts;
    std::size_t ntriggers = 0;
    for (const Task& t : tasks) {
        if (t.bad_state) {
            PyErr_Format(PyExc_ValueError, "%R: the index holds a decoder state that cannot occur (a damaged index)",
                         c.arg(0));
            return nullptr;
        }
        if (t.err == ENOMEM) {
            return PyErr_NoMemory();
        }
        if (t.err == -1 || t.err == -2) {
            PyErr_Format(PyExc_ValueError,
                         "%R: the file does not hold what its index says (it changed since the index was made)",
                         c.arg(0));
            return nullptr;
        }
        if (t.err) {
            errno = t.err;
            return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, c.arg(0));
        }
        add_counts(counts, t.counts);
        for (const k::Trigger& tr : t.triggers) {
            ntriggers += in_range(tr.t + time_offset);
        }
    }
    Ref trig = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(ntriggers * 10)));
    if (!trig) {
        return nullptr;
    }
    auto* q = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(trig.get()));
    for (const Task& t : tasks) {
        for (const k::Trigger& tr : t.triggers) {
            if (in_range(tr.t + time_offset)) {
                put64(q, tr.t + time_offset);
                q[8] = tr.id;
                q[9] = tr.p;
                q += 10;
            }
        }
    }
    return Py_BuildValue("(nN(KKKKKKKKKK))", static_cast<Py_ssize_t>(kept), trig.release(),
                         static_cast<unsigned long long>(counts.before_time_high),
                         static_cast<unsigned long long>(counts.unknown_base),
                         static_cast<unsigned long long>(counts.glitch_dropped),
                         static_cast<unsigned long long>(counts.glitches),
                         static_cast<unsigned long long>(counts.wraps),
                         static_cast<unsigned long long>(counts.time_falls),
                         static_cast<unsigned long long>(counts.reserved),
                         static_cast<unsigned long long>(counts.others),
                         static_cast<unsigned long long>(counts.continued),
                         static_cast<unsigned long long>(counts.partial_word));
}

const FuncDef decode_def = {
    .name = "decode",
    .qualname = "decode",
    .params =
        {
            {.name = "path", .kind = Kind::Str, .annotation = "str"},
            {.name = "points", .annotation = "bytes"},
            {.name = "threads", .kind = Kind::Int, .annotation = "int"},
            {.name = "start", .kind = Kind::Int, .annotation = "int"},
            {.name = "stop", .kind = Kind::Int, .annotation = "int"},
            {.name = "out", .annotation = "np.ndarray"},
            {.name = "time_offset", .kind = Kind::Int, .annotation = "int", .value = Default::integer(0)},
            {.name = "fd", .kind = Kind::Int, .annotation = "int", .value = Default::integer(-1)},
        },
    .returns = "Tuple[int, bytes, Tuple[int, ...]]",
    .body = decode,
    .doc =
        "Decodes the intervals between the packed points (from the first to the last) into\n"
        "`out` (an event array of exactly their records), on up to `threads` threads, adds\n"
        "time_offset (the header's t0) to every time, and keeps\n"
        "the events with start <= t < stop (stop -1: no end) at the front. Returns the events\n"
        "kept, the triggers in that range (10 bytes each: t <u8, id, p) and the counts (before\n"
        "the time high, unknown base, glitch, glitches, wraps, time falls, reserved, others,\n"
        "continued, partial word). fd >= 0: the words are read from this open descriptor of\n"
        "the file (left open), `path` naming it in errors.\n",
    .line = 20,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Native steps of ombrix.io.index: the state-only pass that finds a RAW file's resume\n"
    "points, and the decoding of intervals between them on several threads.\n";

bool exec_rawindex(ModuleBuilder& b) { return b.def(scan_def) && b.def(decode_def); }

const ModuleSpec spec = {
    .short_name = "_rawindex",
    .full_name = "ombrix.io._rawindex",
    .source_unit = "src/ombrix/io/_rawindex",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
        },
    .exec = exec_rawindex,
};

}  // namespace

PyMODINIT_FUNC PyInit__rawindex(void) { return ombrix::frame::init_module(spec); }
