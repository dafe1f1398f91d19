// ombrix.io.raw: the reader's time access: the jumps to the resume points of the reader's
// index (RawReader._jump) and the moves that seeks and time ranges make through it. Included
// by raw.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "kernels/evt_full.hpp"
#include "kernels/evt_index.hpp"
#include "raw_read.hpp"

namespace {

namespace k = ombrix::kernels::raw;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::header_value;
using fl::parse_size;
using fl::raise_os_error;
using fl::sensor_size_argument;
using fl::str;

// _jump(offset, state, keep_from, keep_to, limit): the decoder resumes at the word at `offset`
// in the saved `state`, gives the records with keep_from <= t < keep_to (2^64: no end), and the file ends at
// `limit` for it. What was pending or read ahead is dropped; counts and triggers go on.
// The reading resumes at the word at `offset` in the saved decoder `state`, gives the records
// with from <= t < to (see ReaderCore::move_to for `top`), and the file ends at `limit` for it.
// `add` (ten counts) and `trig` (10-byte triggers) are those of the words before `offset` that
// ombrix.io.index decoded for the reader, or null. What was pending or read ahead is dropped;
// counts and triggers go on. False with an error set.
bool jump(RawState& r, std::uint64_t offset, const std::uint8_t* state, std::uint64_t from, std::uint64_t to, bool top,
          std::uint64_t limit, const std::uint64_t* add = nullptr, const std::uint8_t* trig = nullptr,
          std::size_t ntrig = 0) {
    k::Decoder d;
    if (!k::ResumeAccess::load(state, d) || !k::ResumeAccess::same_stream(d, r.evt.dec)) {
        PyErr_Format(PyExc_ValueError, "%R: the resume point is not one of this file's (a damaged index?)",
                     r.path.get());
        return false;
    }
    if (!r.src.positioned) {
        PyErr_Format(PyExc_ValueError, "%R: seeking needs a regular file", r.path.get());
        return false;
    }
    {
        fl::WithoutLock unlocked;
        r.stop_reading();
    }
    d.counts = r.evt.dec.counts;
    if (r.keeping) {
        // The triggers decoded since the last jump outside the range it kept are dropped now,
        // before the mark moves past them.
        std::vector<k::Trigger>& tr = r.evt.dec.triggers;
        std::size_t m = r.trigger_mark;
        for (std::size_t i = r.trigger_mark; i < tr.size(); ++i) {
            const std::uint64_t t = tr[i].t + r.time_offset;
            if (t >= r.keep_from && t < r.keep_to) {
                tr[m++] = tr[i];
            }
        }
        tr.resize(m);
    }
    d.triggers = std::move(r.evt.dec.triggers);
    if (add) {
        k::Counts& n = d.counts;
        std::uint64_t* fields[10] = {
            &n.before_time_high, &n.unknown_base, &n.glitch_dropped, &n.glitches,  &n.wraps,
            &n.time_falls,       &n.reserved,     &n.others,         &n.continued, &n.partial_word};
        for (int i = 0; i < 10; ++i) {
            *fields[i] += add[i];
        }
    }
    try {
        for (std::size_t i = 0; i < ntrig; ++i, trig += 10) {
            // (kept in decoder time: the triggers property adds the header's t0)
            d.triggers.push_back(k::Trigger{k::load_le64(trig) - r.time_offset, trig[8], trig[9]});
        }
    } catch (const std::bad_alloc&) {
        r.evt.dec.triggers = std::move(d.triggers);
        PyErr_NoMemory();
        return false;
    }
    r.evt.dec = std::move(d);
    r.trigger_mark = r.evt.dec.triggers.size();
    r.pending.n = r.pending_pos = 0;
    r.need_more = false;
    r.src.pos = r.src.end = 0;
    r.src.offset = offset;
    r.src.eof = false;
    r.src.limit = limit;
    r.keep_from = from;
    r.keep_to = to;
    r.keep_top = top;
    r.keeping = from > 0 || to != ~std::uint64_t{0} || !top;
    return true;
}

// _jump(offset, state, keep_from, keep_to, limit, counts=None, triggers=None): jump() for
// ombrix.io.index (a ranged read_all decoded from the index leaves the reader at its end).
PyObject* reader_jump(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), raw_reader, true, keep), keep, raw_reader.cls);
    if (!held) {
        return nullptr;
    }
    auto& r = static_cast<RawState&>(*held);
    std::uint64_t offset = 0, limit = 0, from = 0, to = 0;
    bool top = false;
    offset = PyLong_AsUnsignedLongLong(c.arg(1));
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    limit = PyLong_AsUnsignedLongLong(c.arg(5));
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (!fl::keep_bounds(c.arg(3), c.arg(4), from, to, top)) {
        return nullptr;
    }
    if (!PyBytes_Check(c.arg(2)) || PyBytes_GET_SIZE(c.arg(2)) != static_cast<Py_ssize_t>(k::resume_state_bytes)) {
        PyErr_SetString(PyExc_ValueError, "a resume point's state is 64 bytes");
        return nullptr;
    }
    std::uint64_t add[10] = {};
    PyObject* counts = c.arg(6);
    PyObject* trig = c.arg(7);
    if (counts != Py_None) {
        if (!PyTuple_Check(counts) || PyTuple_GET_SIZE(counts) != 10) {
            PyErr_SetString(PyExc_ValueError, "counts must be a tuple of ten ints");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < 10; ++i) {
            add[i] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(counts, i));
            if (add[i] == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    if (trig != Py_None && (!PyBytes_Check(trig) || PyBytes_GET_SIZE(trig) % 10 != 0)) {
        PyErr_SetString(PyExc_ValueError, "triggers must be bytes of 10-byte triggers");
        return nullptr;
    }
    const auto* q = trig != Py_None ? reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(trig)) : nullptr;
    const std::size_t ntrig = trig != Py_None ? static_cast<std::size_t>(PyBytes_GET_SIZE(trig)) / 10 : 0;
    if (!jump(r, offset, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(c.arg(2))), from, to, top, limit,
              counts != Py_None ? add : nullptr, q, ntrig)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Time access: the resume points of the reader's index

// Times beyond the 64-bit range (a bound moved by the header's t0 and the time-base span).
__extension__ typedef __int128 wide;

// An int >= 0 as a wide value: exact below 2^65, any larger one held as 2^66 (which lies past
// every bound a 64-bit time and t0 give).
bool wide_value(PyObject* v, wide& out) {
    const unsigned long long low = PyLong_AsUnsignedLongLong(v);
    if (!(low == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<wide>(low);
        return true;
    }
    PyErr_Clear();
    Ref top = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
    Ref over = top ? Ref::steal(PyNumber_Subtract(v, top.get())) : Ref();  // v - (2^64 - 1) >= 1
    if (!over) {
        return false;
    }
    const unsigned long long rest = PyLong_AsUnsignedLongLong(over.get());
    if (rest == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        out = static_cast<wide>(1) << 66;
        return true;
    }
    out = static_cast<wide>(~0ULL) + static_cast<wide>(rest);
    return true;
}

// Copies the points of the RawIndex `idx` into the reader, unless they are those it holds.
bool load_points(RawState& r, PyObject* idx) {
    Ref pts = getattr(idx, "points");
    if (!pts) {
        return false;
    }
    if (r.index_of.get() == idx && r.points_of.get() == pts.get()) {
        return true;
    }
    Ref t0 = getattr(idx, "time_offset");
    const unsigned long long t0v = t0 ? PyLong_AsUnsignedLongLong(t0.get()) : 0;
    if (!t0 || (t0v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(pts.get(), &view, PyBUF_C_CONTIGUOUS) < 0) {
        return false;
    }
    constexpr std::size_t point_bytes = 32 + k::resume_state_bytes;
    const std::size_t n = static_cast<std::size_t>(view.len) / point_bytes;
    bool ok = view.len % point_bytes == 0 && n >= 1;
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "%R: the index's points are damaged", r.path.get());
    }
    try {
        if (ok) {
            const auto* p = static_cast<const std::uint8_t*>(view.buf);
            r.points.resize(n);
            for (std::size_t i = 0; i < n; ++i, p += point_bytes) {
                RawState::Point& pt = r.points[i];
                pt.offset = k::load_le64(p);
                pt.records = k::load_le64(p + 8);
                pt.low = k::load_le64(p + 16);
                pt.high = k::load_le64(p + 24);
                std::memcpy(pt.state, p + 32, k::resume_state_bytes);
            }
            // The running highest high of the intervals, and the lowest low from each on.
            const std::size_t m = n - 1;
            r.rising.resize(m);
            r.falling.resize(m);
            for (std::size_t i = 0; i < m; ++i) {
                r.rising[i] = i ? std::max(r.rising[i - 1], r.points[i].high) : r.points[i].high;
            }
            for (std::size_t i = m; i-- > 0;) {
                r.falling[i] = i + 1 < m ? std::min(r.falling[i + 1], r.points[i].low) : r.points[i].low;
            }
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        ok = false;
    }
    PyBuffer_Release(&view);
    if (!ok) {
        r.index_of = Ref();
        r.points_of = Ref();
        return false;
    }
    r.index_t0 = t0v;
    r.index_of = Ref::borrow(idx);
    r.points_of = std::move(pts);
    return true;
}

// Moves the reader to the range [start, stop) (checked by the layer): it resumes at the last
// resume point of its index before the range and ends at the first after it. The index is
// the one given to the constructor, else built now (a state-only pass, once per reader).
bool index_move(PyObject* self, PyObject* start, PyObject* stop) {
    Ref idx = Ref::steal(PyObject_GetAttrString(self, "_index"));
    if (!idx || idx.get() == Py_None) {
        PyErr_Clear();
        idx = index_call("_reader_index", {self});
        if (!idx) {
            return false;
        }
    }
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(self, raw_reader, true, keep), keep, raw_reader.cls);
    if (!held) {
        return false;
    }
    auto& r = static_cast<RawState&>(*held);
    if (!load_points(r, idx.get())) {
        return false;
    }
    // The points (first, last) whose intervals hold every event with start <= t < stop: the
    // bounds are decoder times (the header's t0 is added to every event's time).
    const std::size_t n = r.points.size() - 1;
    std::size_t first = 0, last = n;
    const wide span = PyUnicode_CompareWithASCIIString(r.format.get(), "evt3") == 0 ? 4096 : 64;
    const wide beyond = static_cast<wide>(1) << 64;
    if (start != Py_None) {
        wide v = 0;
        if (!wide_value(start, v)) {
            return false;
        }
        const wide bound = v - span - static_cast<wide>(r.index_t0);
        if (bound >= 0) {
            first = bound < beyond ? static_cast<std::size_t>(std::upper_bound(r.rising.begin(), r.rising.end(),
                                                                               static_cast<std::uint64_t>(bound)) -
                                                              r.rising.begin())
                                   : n;
        }
    }
    if (stop != Py_None) {
        wide v = 0;
        if (!wide_value(stop, v)) {
            return false;
        }
        const wide bound = v - static_cast<wide>(r.index_t0);
        if (bound <= 0) {
            last = 0;
        } else if (bound < beyond) {
            last = static_cast<std::size_t>(
                std::lower_bound(r.falling.begin(), r.falling.end(), static_cast<std::uint64_t>(bound)) -
                r.falling.begin());
        }
    }
    if (last < first) {
        last = first;
    }
    std::uint64_t from = 0, to = 0;
    bool top = false;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref past = fl::detail::beyond_every_time();
    if (!zero || !past ||
        !fl::keep_bounds(start == Py_None ? zero.get() : start, stop == Py_None ? past.get() : stop, from, to, top)) {
        return false;
    }
    const RawState::Point& pt = r.points[first];
    const std::uint64_t limit = stop == Py_None ? ~std::uint64_t{0} : r.points[last].offset;
    return jump(r, pt.offset, pt.state, from, to, top, limit);
}

}  // namespace
