// ombrix.io file layer: the reader class, declared once.
//
// A format declares its reader with a `ReaderClass` (its open step, the parameters of its
// constructor, its time access, the docstrings that are its own and any extra members) and
// `define_reader<kind>` makes the class in the module's exec step: the constructor,
// read_all(), chunks(), iteration, windows(), readinto(), tell(), seek(), close(), the
// context manager and the properties format, sensor_size, header, closed, triggers, counts
// and size, each with one body, one docstring and one set of messages for every format.
// See README.md in this folder.
#pragma once

#include "frame/numpy.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filelayer/guard.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/records.hpp"

namespace ombrix::filelayer {

// ---------------------------------------------------------------------------------------------
// The declaration

// How a reader moves in time: seek(t) and the start/stop of read_all(), chunks() and
// windows(). The layer checks the arguments (ints >= 0 or None, start <= stop; seek's t an
// int) before it calls `move`.
struct TimeAccess {
    // Moves the reader of `self` so that the events read next are exactly those of a full
    // read with start <= t < stop, in its order (start: an int, or None for the file's
    // start; stop: an int, or None for no end). False with an error set. Null: the reader
    // has no time access (no seek(), no start/stop).
    bool (*move)(PyObject* self, PyObject* start, PyObject* stop) = nullptr;
    // read_all(start=, stop=) made without the steps of `move` (RAW's intervals decoded
    // straight from the index): the events, None to take the steps of `move`, or an empty
    // Ref with an error set. Optional.
    Ref (*read_range)(PyObject* self, PyObject* start, PyObject* stop) = nullptr;
    // How the place is found, for the docstrings: a paragraph for the ranges and one for
    // seek() (see the layer's `rescan` for an example).
    const char* range_doc = nullptr;
    const char* seek_doc = nullptr;
};

// The docstrings of a reader class: the class's and the constructor's are the format's; the
// other entries override the layer's where the format has something of its own to say.
struct ReaderDocs {
    const char* cls = nullptr;
    const char* init = nullptr;
    const char* read_all = nullptr;  // the first paragraph (the range paragraph follows)
    const char* chunks = nullptr;    // the first paragraph
    const char* errors = nullptr;    // what a read may raise besides ValueError for bad n_events/delta_t
    const char* format = nullptr;    // the `format` property
    const char* sensor_size = nullptr;
    const char* header = nullptr;
    const char* triggers = nullptr;
    const char* counts = nullptr;
};

// A format's open step: the constructor's arguments after `self` (bound and converted as
// `ReaderClass::params` declares them) to an open state, the header read; nullptr with an
// error set.
using OpenStep = std::unique_ptr<ReaderCore> (*)(PyObject* const* args);

struct ReaderClass {
    std::initializer_list<ombrix::frame::Param> params;  // the constructor's, `self` first
    int positional = -1;                                 // as FuncDef::positional
    OpenStep open = nullptr;
    // Runs after the constructor installed the new state (`args` as for `open`): false with
    // an error set. Optional.
    bool (*opened)(PyObject* self, PyObject* const* args) = nullptr;
    // read_all()'s read of the rest of the file, when the format has its own (CSV reads a
    // regular file on threads): the events array, or nullptr with an error set. Optional.
    PyObject* (*read_rest)(PyObject* globals, ReaderCore& s) = nullptr;
    TimeAccess time = {};
    ReaderDocs docs = {};
    // Members of the format's own: methods and property getters, each a FuncDef whose
    // qualified name is "<Class>.<name>".
    std::initializer_list<const ombrix::frame::FuncDef*> methods = {};
    std::initializer_list<const ombrix::frame::FuncDef*> properties = {};
};

// ---------------------------------------------------------------------------------------------
// Time arguments

namespace detail {

// Whether `v` is an integral number as numbers.Integral has it (an int that is no bool, a
// NumPy integer, or another registered type); -1 with an error set when the test fails.
inline int is_integral(PyObject* v) {
    if (PyBool_Check(v)) {
        return 0;
    }
    if (PyLong_Check(v) || PyArray_IsScalar(v, Integer)) {
        return 1;
    }
    Ref numbers = Ref::steal(PyImport_ImportModule("numbers"));
    Ref integral = numbers ? Ref::steal(PyObject_GetAttrString(numbers.get(), "Integral")) : Ref();
    return integral ? PyObject_IsInstance(v, integral.get()) : -1;
}

// A time argument: None (when `none_ok`) or an int >= 0, as an int (a new reference).
inline Ref time_argument(PyObject* v, const char* name, bool none_ok) {
    if (v == Py_None && none_ok) {
        return Ref::borrow(v);
    }
    const int integral = is_integral(v);
    if (integral < 0) {
        return {};
    }
    if (!integral) {
        PyErr_Format(PyExc_TypeError, "%s must be an int time in microseconds%s, got %s", name,
                     none_ok ? " or None" : "", Py_TYPE(v)->tp_name);
        return {};
    }
    Ref value = Ref::steal(PyNumber_Index(v));
    if (!value) {
        return {};
    }
    const int negative = PyObject_RichCompareBool(value.get(), Ref::steal(PyLong_FromLong(0)).get(), Py_LT);
    if (negative < 0) {
        return {};
    }
    if (negative) {
        PyErr_Format(PyExc_ValueError, "%s must be >= 0, got %S", name, value.get());
        return {};
    }
    return value;
}

// The checked pair (start, stop): ints >= 0 or None, start <= stop.
inline bool time_range(PyObject* start_arg, PyObject* stop_arg, Ref& start, Ref& stop) {
    start = time_argument(start_arg, "start", true);
    if (!start) {
        return false;
    }
    stop = time_argument(stop_arg, "stop", true);
    if (!stop) {
        return false;
    }
    if (start.get() != Py_None && stop.get() != Py_None) {
        const int above = PyObject_RichCompareBool(start.get(), stop.get(), Py_GT);
        if (above < 0) {
            return false;
        }
        if (above) {
            PyErr_Format(PyExc_ValueError, "start must be <= stop, got start=%S, stop=%S", start.get(), stop.get());
            return false;
        }
    }
    return true;
}

// 2^64, the time bound beyond every time (a new reference).
inline Ref beyond_every_time() {
    Ref top = Ref::steal(PyLong_FromUnsignedLongLong(~0ULL));
    Ref one = Ref::steal(PyLong_FromLong(1));
    return top && one ? Ref::steal(PyNumber_Add(top.get(), one.get())) : Ref();
}

}  // namespace detail

// The time access of a format without an index: a seek or a range reads again from the first
// record (ReaderCore::data_start, the decoder set back by ReaderCore::restart()) and drops
// the events outside the range as they come.
template <const ReaderKind& kind>
bool rescan(PyObject* self, PyObject* start, PyObject* stop) {
    Ref keep;
    Held<ReaderCore> s(reader_state(self, kind, true, keep), keep, kind.cls);
    if (!s) {
        return false;
    }
    std::uint64_t from = 0, to = 0;
    bool top = false;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref beyond = detail::beyond_every_time();
    if (!zero || !beyond ||
        !keep_bounds(start == Py_None ? zero.get() : start, stop == Py_None ? beyond.get() : stop, from, to, top) ||
        !s->move_to(s->data_start, from, to, ~std::uint64_t{0}, top)) {
        return false;
    }
    s->restart();
    return true;
}

inline constexpr char rescan_range_doc[] =
    "With start or stop (us), the reader first moves to the time range [start, stop) of the\n"
    "file (None: its start, its end) and gives exactly the events of a full read with start\n"
    "<= t < stop, in file order, until the next seek(). The file has no index: the range is\n"
    "read from the first record on, to the end of the file, and masked.\n";
inline constexpr char rescan_seek_doc[] =
    "The file has no index: the reader reads again from the first record and drops the\n"
    "earlier events, so a seek costs a read of the file up to t; counts start again with the\n"
    "records read from there.\n";

// ---------------------------------------------------------------------------------------------
// The bodies of the reader class's functions

namespace bodies {

using ombrix::frame::Call;

// The declaration a function of the class was made with (its closure).
inline const ReaderClass& declaration(const Call& c) {
    return *static_cast<const ReaderClass*>(PyCapsule_GetPointer(c.closure, nullptr));
}

// Replaces the state of `self` by `s` (a new state from the format's open step). A state in
// use by another thread is refused; an old one is closed.
template <const ReaderKind& kind>
bool install(PyObject* self, std::unique_ptr<ReaderCore> s) {
    ReaderObject* o = reader_object(self);
    if (!o) {
        PyErr_Format(PyExc_TypeError, "%s.__init__ needs a %s object", kind.cls, kind.cls);
        return false;
    }
    Ref cap = reader_capsule<kind>(s.release());
    if (!cap) {
        return false;
    }
    if (o->state && PyCapsule_IsValid(o->state, kind.cls)) {
        auto* prev = static_cast<ReaderCore*>(PyCapsule_GetPointer(o->state, kind.cls));
        BusyGuard busy(prev->busy, kind.cls);
        if (!busy) {
            return false;
        }
        prev->close();
    }
    Py_XSETREF(o->state, cap.release());
    return true;
}

inline PyObject* rest_of(const ReaderClass& decl, PyObject* globals, ReaderCore& s) {
    if (decl.read_rest) {
        return decl.read_rest(globals, s);
    }
    RecordBuffer out(record_size, true);
    return read_rest(s, out) ? events_array(globals, out).release() : nullptr;
}

template <const ReaderKind& kind>
PyObject* init(Call& c) {
    const ReaderClass& decl = declaration(c);
    std::unique_ptr<ReaderCore> s = decl.open(c.args + 1);
    if (!s || !install<kind>(c.arg(0), std::move(s))) {
        return nullptr;
    }
    if (decl.opened && !decl.opened(c.arg(0), c.args + 1)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <const ReaderKind& kind>
PyObject* close(Call& c) {
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, false, keep), keep, kind.cls);
    if (!s) {
        return nullptr;
    }
    s->close();
    Py_RETURN_NONE;
}

template <const ReaderKind& kind>
PyObject* enter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), kind, true, keep)) {
        return nullptr;
    }
    return Py_NewRef(c.arg(0));
}

template <const ReaderKind& kind>
PyObject* exit(Call& c) {
    Ref done = Ref::steal(close<kind>(c));
    if (!done) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Positions the reader for the time range [start, stop) of a call, when one is given.
inline bool enter_range(const ReaderClass& decl, PyObject* self, PyObject* start_arg, PyObject* stop_arg) {
    if (start_arg == Py_None && stop_arg == Py_None) {
        return true;
    }
    Ref start, stop;
    return detail::time_range(start_arg, stop_arg, start, stop) && decl.time.move(self, start.get(), stop.get());
}

template <const ReaderKind& kind>
PyObject* read_all(Call& c) {
    const ReaderClass& decl = declaration(c);
    const bool ranged = decl.time.move && (c.arg(1) != Py_None || c.arg(2) != Py_None);
    if (ranged && decl.time.read_range) {
        Ref start, stop;
        if (!detail::time_range(c.arg(1), c.arg(2), start, stop)) {
            return nullptr;
        }
        Ref got = decl.time.read_range(c.arg(0), start.get(), stop.get());
        if (!got || got.get() != Py_None) {
            return got.release();
        }
    }
    if (ranged && !enter_range(decl, c.arg(0), c.arg(1), c.arg(2))) {
        return nullptr;
    }
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, true, keep), keep, kind.cls);
    if (!s) {
        return nullptr;
    }
    return rest_of(decl, c.globals, *s);
}

// The body of readinto(array): fills the caller's one-dimensional, C-contiguous, writeable
// array of the packed record type (EVENT_DTYPE) with the next events and returns their count,
// 0 at the end of the file. The decoder writes into the array itself (held through the buffer
// protocol while the interpreter lock is released), all but its last record, whose 16-byte
// stores would pass the array's end: that one is decoded into the reader's own small buffer
// and copied. Nothing beyond the array's length is written.
template <const ReaderKind& kind>
PyObject* readinto(Call& c) {
    PyArrayObject* a = fill_target(c.arg(1));
    if (a == nullptr) {
        return nullptr;
    }
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, true, keep), keep, kind.cls);
    if (!s) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(reinterpret_cast<PyObject*>(a), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        return nullptr;
    }
    const std::size_t want = static_cast<std::size_t>(view.len) / record_size;
    auto* const base = static_cast<std::uint8_t*>(view.buf);
    const bool ahead = want >= (std::size_t{1} << 18);  // reads ahead as chunks() does
    std::size_t got = 0;
    bool ok = true;
    if (want > 1) {
        // A buffer over the array's memory that is not its own: its records are the array's
        // but the last, whose place is the slack of the others.
        RecordBuffer direct;
        direct.data = base;
        direct.cap = want - 1;
        direct.bytes = direct.cap * record_size + record_slack;
        ok = pull(*s, direct, want - 1, false, ahead);
        got = direct.n;
        if (!ok) {
            // An error or Ctrl-C: the events decoded into the array are read again next.
            RecordBuffer back;
            if (!back.append(direct.data, direct.n)) {
                PyErr_Clear();
                PyErr_NoMemory();
            } else {
                s->give_back(back);
            }
        }
        direct.disown();
    }
    if (ok && want > 0 && got == want - 1) {
        RecordBuffer& last = s->into;
        last.n = 0;
        ok = pull(*s, last, 1, false, ahead);
        if (ok) {
            if (last.n) {  // (none at the end of the file: its buffer may have no memory yet)
                std::memcpy(base + got * record_size, last.data, last.n * record_size);
                got += last.n;
            }
        } else {
            // The events of the array and of the last place are read again next.
            RecordBuffer back;
            if (!back.append(base, got) || !back.append(last.data, last.n)) {
                PyErr_Clear();
                PyErr_NoMemory();
            } else {
                s->give_back(back);
            }
        }
        last.n = 0;
    }
    PyBuffer_Release(&view);
    return ok ? PyLong_FromSize_t(got) : nullptr;
}

// The body of tell(): the bytes of the file consumed so far (the header and the data decoded;
// the events of the consumed bytes may still wait to be handed out).
template <const ReaderKind& kind>
PyObject* tell(Call& c) {
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, true, keep), keep, kind.cls);
    if (!s) {
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(s->src.offset - s->src.held());
}

// The body of the `size` property: the file's size in bytes now, or None where the input is
// no regular file (a pipe).
template <const ReaderKind& kind>
PyObject* size(Call& c) {
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, true, keep), keep, kind.cls);
    if (!s) {
        return nullptr;
    }
    struct stat st;
    if (s->src.fd < 0 || ::fstat(s->src.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Py_RETURN_NONE;
    }
    return PyLong_FromLongLong(static_cast<long long>(st.st_size));
}

template <const ReaderKind& kind>
PyObject* chunks(Call& c) {
    std::int64_t n = 0;
    if (!ombrix::frame::to_int64(c.arg(1), n) || !ombrix::frame::at_least(c.arg(1), 1, "n_events")) {
        return nullptr;
    }
    const ReaderClass& decl = declaration(c);
    if (decl.time.move && !enter_range(decl, c.arg(0), c.arg(2), c.arg(3))) {
        return nullptr;
    }
    if (static_cast<std::uint64_t>(n) > (std::numeric_limits<std::size_t>::max() / 2) / record_size) {
        PyErr_Format(PyExc_ValueError, "n_events is too large, got %S", c.arg(1));
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), kind, true, keep)) {
        return nullptr;
    }
    return ombrix::frame::make_generator(c, std::make_unique<Chunks<kind>>(c, static_cast<std::size_t>(n)));
}

template <const ReaderKind& kind>
PyObject* iter(Call& c) {
    if (Ref keep; !reader_state(c.arg(0), kind, true, keep)) {
        return nullptr;
    }
    return ombrix::frame::make_generator(c, std::make_unique<Chunks<kind>>(c, 1000000));
}

template <const ReaderKind& kind>
PyObject* windows(Call& c) {
    std::int64_t dt = 0;
    if (!ombrix::frame::to_int64(c.arg(1), dt) || !ombrix::frame::at_least(c.arg(1), 1, "delta_t")) {
        return nullptr;
    }
    const ReaderClass& decl = declaration(c);
    if (decl.time.move && !enter_range(decl, c.arg(0), c.arg(2), c.arg(3))) {
        return nullptr;
    }
    if (Ref keep; !reader_state(c.arg(0), kind, true, keep)) {
        return nullptr;
    }
    return ombrix::frame::make_generator(c, std::make_unique<Windows<kind>>(c, static_cast<std::uint64_t>(dt)));
}

inline PyObject* seek(Call& c) {
    Ref t = detail::time_argument(c.arg(1), "t", false);
    if (!t || !declaration(c).time.move(c.arg(0), t.get(), Py_None)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

template <const ReaderKind& kind>
PyObject* format(Call& c) {
    Ref keep;
    ReaderCore* s = reader_state(c.arg(0), kind, false, keep);
    return s ? Py_NewRef(s->format.get()) : nullptr;
}
template <const ReaderKind& kind>
PyObject* sensor_size(Call& c) {
    Ref keep;
    ReaderCore* s = reader_state(c.arg(0), kind, false, keep);
    return s ? Py_NewRef(s->sensor_size.get()) : nullptr;
}
template <const ReaderKind& kind>
PyObject* header(Call& c) {
    Ref keep;
    ReaderCore* s = reader_state(c.arg(0), kind, false, keep);
    return s ? PyDict_Copy(s->header.get()) : nullptr;
}
template <const ReaderKind& kind>
PyObject* closed(Call& c) {
    Ref keep;
    ReaderCore* s = reader_state(c.arg(0), kind, false, keep);
    return s ? Py_NewRef(s->closed ? Py_True : Py_False) : nullptr;
}
template <const ReaderKind& kind>
PyObject* triggers(Call& c) {
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, false, keep), keep, kind.cls);
    return s ? s->triggers(c.globals).release() : nullptr;
}
template <const ReaderKind& kind>
PyObject* counts(Call& c) {
    Ref keep;
    Held<ReaderCore> s(reader_state(c.arg(0), kind, false, keep), keep, kind.cls);
    return s ? s->counts().release() : nullptr;
}

}  // namespace bodies

// The whole file of a newly opened state, as a module's read_<format>() returns it; the state
// is closed after.
inline PyObject* read_whole(PyObject* globals, const ReaderClass& decl, std::unique_ptr<ReaderCore> s) {
    if (!s) {
        return nullptr;
    }
    PyObject* events = bodies::rest_of(decl, globals, *s);
    s->close();
    return events;
}

// ---------------------------------------------------------------------------------------------
// Making the class

namespace detail {
inline const std::initializer_list<ombrix::frame::Param> self_params = {{.name = "self"}};
}  // namespace detail

// The declaration of a property getter of a class: `self` its one parameter.
inline ombrix::frame::FuncDef getter(const char* name, const char* qualname, const char* doc, const char* returns,
                                     ombrix::frame::Body body, int line) {
    return {.name = name,
            .qualname = qualname,
            .params = detail::self_params,
            .returns = returns,
            .body = body,
            .doc = doc,
            .line = line};
}

namespace detail {

using ombrix::frame::Default;
using ombrix::frame::FuncDef;
using ombrix::frame::Kind;
using ombrix::frame::Param;

inline const std::initializer_list<Param> exit_params = {
    {.name = "self"}, {.name = "exc_type"}, {.name = "exc_value"}, {.name = "traceback"}};
inline const std::initializer_list<Param> range_params = {
    {.name = "self"},
    {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
    {.name = "stop", .annotation = "Optional[int]", .value = Default::none()}};
inline const std::initializer_list<Param> chunks_params = {
    {.name = "self"},
    {.name = "n_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)},
    {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
    {.name = "stop", .annotation = "Optional[int]", .value = Default::none()}};
inline const std::initializer_list<Param> windows_params = {
    {.name = "self"},
    {.name = "delta_t", .kind = Kind::Int, .annotation = "int"},
    {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
    {.name = "stop", .annotation = "Optional[int]", .value = Default::none()}};
inline const std::initializer_list<Param> plain_chunks_params = {
    {.name = "self"}, {.name = "n_events", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)}};
inline const std::initializer_list<Param> plain_windows_params = {
    {.name = "self"}, {.name = "delta_t", .kind = Kind::Int, .annotation = "int"}};
inline const std::initializer_list<Param> readinto_params = {{.name = "self"},
                                                             {.name = "array", .annotation = "np.ndarray"}};
inline const std::initializer_list<Param> seek_params = {{.name = "self"}, {.name = "t", .annotation = "int"}};

inline constexpr char close_doc[] =
    "Close the file. Closing a closed reader does nothing; the header, format, sensor size,\n"
    "triggers and counts stay readable.\n";
inline constexpr char read_all_doc[] =
    "The events of the rest of the file, as one array; memory is the result plus two read\n"
    "blocks.\n";
inline constexpr char chunks_doc[] =
    "Yield the events of the rest of the file in arrays of exactly n_events events; only the\n"
    "last may be shorter. Memory is the chunk being filled, the first pages of the next (at\n"
    "most 8 MiB) and two read blocks.\n";
inline constexpr char windows_doc[] =
    "Yield one array per time window [k*delta_t, (k+1)*delta_t) of absolute time (us), from\n"
    "the window of the first event to the window of the last, empty windows included, as a\n"
    "fixed-rate consumer expects. An event earlier than the window being filled (out of\n"
    "order in the file) goes into that window.\n";
inline constexpr char readinto_doc[] =
    "Fill `array` (one-dimensional, contiguous, writeable, of EVENT_DTYPE) with the next\n"
    "events and return how many it got, 0 at the end of the file; fewer than its length only\n"
    "at the end. A loop that reuses one array needs no fresh memory for its events.\n"
    "\n"
    "Raises:\n"
    "    TypeError: If array is no NumPy array of EVENT_DTYPE\n"
    "    ValueError: If array is not one-dimensional, contiguous and writeable\n";
inline constexpr char tell_doc[] =
    "The bytes of the file consumed so far, header included (the events of the last ones may\n"
    "still wait to be handed out): with `size`, the progress of a read.\n";
inline constexpr char seek_doc[] =
    "Move to time t (us): the events read next are exactly those of a full read with t' >= t,\n"
    "in its order (the first of them is the first event at or after t), until the next seek,\n"
    "which may go backwards; a seek clears the stop of a range.\n";
inline constexpr char seek_raises[] =
    "\n"
    "Raises:\n"
    "    TypeError: If t is not an int\n"
    "    ValueError: If t is negative, or the file is not a regular file\n";

// The functions of one reader class: their declarations and the strings they point to, made
// once per class and kept for the life of the process (function objects point to them).
struct Built {
    std::string type_name;  // "<module>.<Class>"
    std::deque<std::string> text;
    std::deque<FuncDef> methods;  // with their member names
    std::deque<FuncDef> properties;

    const char* keep(std::string s) { return text.emplace_back(std::move(s)).c_str(); }
};

template <const ReaderKind& kind>
Built* build(const ReaderClass& decl) {
    auto* b = new Built;
    const std::string cls = kind.cls;
    b->type_name = std::string(ombrix::frame::module_full_name()) + "." + cls;
    auto qual = [&](const char* name) { return b->keep(cls + "." + name); };
    auto method = [&](const char* name, std::initializer_list<Param> params, const char* returns,
                      ombrix::frame::Body body, const char* doc, int positional = -1) {
        b->methods.push_back(FuncDef{.name = name,
                                     .qualname = qual(name),
                                     .params = params,
                                     .returns = returns,
                                     .body = body,
                                     .doc = doc,
                                     .line = static_cast<int>(100 + b->methods.size()),
                                     .positional = positional});
    };
    auto property = [&](const char* name, const char* returns, ombrix::frame::Body body, const char* doc) {
        b->properties.push_back(FuncDef{.name = name,
                                        .qualname = qual(name),
                                        .params = self_params,
                                        .returns = returns,
                                        .body = body,
                                        .doc = doc,
                                        .line = static_cast<int>(200 + b->properties.size())});
    };
    const TimeAccess& time = decl.time;
    const bool timed = time.move != nullptr;
    const std::string range = timed ? std::string("\n") + (time.range_doc ? time.range_doc : "") : std::string();
    const std::string errors = decl.docs.errors ? std::string(", or ") + decl.docs.errors : std::string();
    auto raising = [&](const char* what) {
        return std::string("\nRaises:\n    ValueError: If ") + what + " is below 1" + errors + "\n";
    };

    method("__init__", decl.params, nullptr, bodies::init<kind>, decl.docs.init, decl.positional);
    method("close", self_params, "None", bodies::close<kind>, close_doc);
    method("__enter__", self_params, kind.cls, bodies::enter<kind>, "The reader itself.\n");
    method("__exit__", exit_params, "None", bodies::exit<kind>, "Close the file.\n");
    method("read_all", timed ? range_params : self_params, "np.ndarray", bodies::read_all<kind>,
           b->keep((decl.docs.read_all ? decl.docs.read_all : read_all_doc) + range), 1);
    method("chunks", timed ? chunks_params : plain_chunks_params, "Generator[np.ndarray, None, None]",
           bodies::chunks<kind>,
           b->keep((decl.docs.chunks ? decl.docs.chunks : chunks_doc) + range + raising("n_events")), 2);
    method("__iter__", self_params, "Generator[np.ndarray, None, None]", bodies::iter<kind>,
           "Iterating the reader is chunks() with its default chunk size.\n");
    method("windows", timed ? windows_params : plain_windows_params, "Generator[np.ndarray, None, None]",
           bodies::windows<kind>, b->keep(windows_doc + range + raising("delta_t")), 2);
    method("readinto", readinto_params, "int", bodies::readinto<kind>,
           decl.docs.errors
               ? b->keep(std::string(readinto_doc, sizeof readinto_doc - 2) + ", or " + decl.docs.errors + "\n")
               : readinto_doc);
    method("tell", self_params, "int", bodies::tell<kind>, tell_doc);
    if (timed) {
        method("seek", seek_params, "None", bodies::seek,
               b->keep(std::string(seek_doc) + (time.seek_doc ? std::string("\n") + time.seek_doc : std::string()) +
                       seek_raises));
    }
    property("format", "str", bodies::format<kind>, decl.docs.format ? decl.docs.format : "The file format.\n");
    property("sensor_size", "Optional[Tuple[int, int]]", bodies::sensor_size<kind>,
             decl.docs.sensor_size
                 ? decl.docs.sensor_size
                 : "(width, height) of the sensor, or None when neither the header nor the call gives it.\n");
    property("header", "Dict[str, str]", bodies::header<kind>,
             decl.docs.header ? decl.docs.header : "The header's keys and values, in file order (a new dict).\n");
    property("closed", "bool", bodies::closed<kind>, "Whether the file is closed.\n");
    property(
        "triggers", "np.ndarray", bodies::triggers<kind>,
        decl.docs.triggers ? decl.docs.triggers : "The external triggers decoded so far (TRIGGER_DTYPE: t, id, p).\n");
    property("counts", "Dict[str, int]", bodies::counts<kind>,
             decl.docs.counts ? decl.docs.counts : "What was counted so far.\n");
    property("size", "Optional[int]", bodies::size<kind>,
             "The file's size in bytes, or None when the input is no regular file (a pipe).\n");
    return b;
}

inline PyMemberDef reader_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ReaderObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ReaderObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A new reader type named `name` ("<module>.<Class>"), with the docstring `doc`: instances hold
// their state in the object, and a dict for other attributes; the type may be subclassed.
inline Ref make_reader_type(const char* name, const char* doc) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
        {Py_tp_members, reader_members},
        {0, nullptr},
    };
    PyType_Spec spec = {
        .name = name,
        .basicsize = static_cast<int>(sizeof(ReaderObject)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        .slots = slots,
    };
    return Ref::steal(PyType_FromSpec(&spec));
}

}  // namespace detail

// Makes the reader class of `decl` and binds it in the module as `kind.cls`. Run it once in
// the module's exec step (a second module exec reuses the declarations made the first time).
template <const ReaderKind& kind>
bool define_reader(ombrix::frame::ModuleBuilder& b, const ReaderClass& decl) {
    static detail::Built* const built = detail::build<kind>(decl);
    Ref closure = Ref::steal(PyCapsule_New(const_cast<ReaderClass*>(&decl), nullptr, nullptr));
    if (!closure) {
        return false;
    }
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) {
        return false;
    }
    auto add = [&](const ombrix::frame::FuncDef& def, bool as_property) {
        Ref f = as_property ? b.property(def) : b.function(def, closure.dup());
        return f && PyDict_SetItemString(ns.get(), def.name, f.get()) == 0;
    };
    b.statement(built->methods.front().line);
    for (const auto& def : built->methods) {
        if (!add(def, false)) {
            return false;
        }
    }
    for (const ombrix::frame::FuncDef* def : decl.methods) {
        if (!add(*def, false)) {
            return false;
        }
    }
    for (const auto& def : built->properties) {
        if (!add(def, true)) {
            return false;
        }
    }
    for (const ombrix::frame::FuncDef* def : decl.properties) {
        if (!add(*def, true)) {
            return false;
        }
    }
    Ref cls = detail::make_reader_type(built->type_name.c_str(), decl.docs.cls);
    if (!cls) {
        return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ns.get(), &pos, &key, &value)) {
        if (PyObject_SetAttr(cls.get(), key, value) < 0) {
            return false;
        }
    }
    return b.bind(kind.cls, std::move(cls));
}

}  // namespace ombrix::filelayer
