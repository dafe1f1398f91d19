// ombrix.io._rawindex: `scan`, the state-only pass over a RAW file's words (on one thread or
// several) that gives the resume points of an index. Included by _rawindex.cpp.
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
#include "rawindex_file.hpp"

namespace {

namespace k = ombrix::kernels::raw;

using namespace ombrix::frame;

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
    bool candidate = false;                          // a candidate was made in it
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
void run_range(int fd, const k::Decoder& start, std::uint64_t data_offset, std::uint64_t interval, std::uint64_t warmup,
               Range& r) noexcept {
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
                pool.emplace_back(run_range, fd, std::cref(start), data_offset, interval, warmup,
                                  std::ref(ranges[started]));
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
        const std::size_t nthreads = static_cast<std::size_t>(std::min<std::uint64_t>(
            threads ? std::min<std::uint64_t>(threads, 64) : auto_threads(end - data_offset), nstretch));
        err = nthreads > 1 ? scan_parallel(f.fd, data_offset, end, start, interval, nthreads, warmup, out)
                           : scan_file(f.fd, data_offset, end, start, interval, out);
    }
    Py_END_ALLOW_THREADS if (err == ENOMEM) { return PyErr_NoMemory(); }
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

}  // namespace
