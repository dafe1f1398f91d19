// ombrix.io._rawindex: `decode`, a run of the intervals between resume points decoded on
// several threads into the caller's event array, and the records of a time range kept.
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
#include "rawindex_file.hpp"

namespace {

namespace k = ombrix::kernels::raw;

using namespace ombrix::frame;

// ---------------------------------------------------------------------------------------------
// decode

struct Task {
    std::size_t first, last;  // points
    std::vector<k::Trigger> triggers;
    k::Counts counts;
    std::uint64_t written = 0;  // records stored at the front of its slice
    int err = 0;                // errno, -1 the file ended early, -2 other records than the index says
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
                    got = d.decode(p + w * ws, nwords - w, out + written * k::record_size,
                                   static_cast<std::size_t>(room - 1), consumed);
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
                             static_cast<std::size_t>(first) + nint * (i + 1) / ntasks,
                             {},
                             {},
                             0,
                             0,
                             false});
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
    Py_END_ALLOW_THREADS if (no_memory) { return PyErr_NoMemory(); }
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
    return Py_BuildValue(
        "(nN(KKKKKKKKKK))", static_cast<Py_ssize_t>(kept), trig.release(),
        static_cast<unsigned long long>(counts.before_time_high), static_cast<unsigned long long>(counts.unknown_base),
        static_cast<unsigned long long>(counts.glitch_dropped), static_cast<unsigned long long>(counts.glitches),
        static_cast<unsigned long long>(counts.wraps), static_cast<unsigned long long>(counts.time_falls),
        static_cast<unsigned long long>(counts.reserved), static_cast<unsigned long long>(counts.others),
        static_cast<unsigned long long>(counts.continued), static_cast<unsigned long long>(counts.partial_word));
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

}  // namespace
