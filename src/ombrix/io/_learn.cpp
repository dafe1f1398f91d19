// ombrix.io._learn: the native kernels of ombrix.io.learn (kernels/represent.hpp) over NumPy
// arrays. Every function checks its arrays (types, shapes, lengths, bounds) itself and runs its
// kernel without the interpreter lock; ombrix.io.learn makes the arrays and the messages users
// see.
//
// `events` is an event array of the native record layout (one dimension, C-contiguous), or a
// tuple (t, x, y, p) of contiguous arrays of one dimension and one length: t int64 or float64,
// x, y and p int64.
#include "frame/numpy.hpp"
#include "kernels/represent.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

using namespace ombrix::frame;
namespace rep = ombrix::kernels::represent;

// Accepts an array only if its memory can be read through a plain typed pointer: exact NumPy type
// number, exact number of dimensions, no gaps, native byte order, aligned. Nothing is cast or
// copied, so an int32 column or a strided view such as a[::2] of several elements gives false. It
// sets no Python error; each caller raises its own.
bool plain(PyObject* o, int type, int ndim) noexcept {
    if (!PyArray_Check(o)) {
        return false;
    }
    PyArrayObject* a = as_array(o);
    return PyArray_NDIM(a) == ndim && PyArray_IS_C_CONTIGUOUS(a) && PyArray_TYPE(a) == type &&
           PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a);
}

// Reads dimension 0 without looking at the type or the number of dimensions, so call it only after
// a check has shown that o is an array of at least one dimension.
npy_intp length(PyObject* o) noexcept { return PyArray_DIM(as_array(o), 0); }

// The events of a call, as one of the three accessors.
struct Events {
    // Selects which of the three members below is filled; events_of sets both together, and the
    // other two stay empty. The members hold raw pointers into the NumPy buffers and own no
    // reference, so an Events must not outlive the arguments it was built from.
    int kind = 0;  // 0 records, 1 columns with int64 times, 2 columns with double times
    rep::RecordEvents records{};
    rep::ColumnEvents<std::int64_t> ints{};
    rep::ColumnEvents<double> reals{};

    std::size_t size() const noexcept { return kind == 0 ? records.n : kind == 1 ? ints.n : reals.n; }

    // Turns the run-time kind into a compile-time accessor type, so a kernel template is
    // instantiated once per layout and does not branch for each event. The three returns share one
    // deduced type, so f must return the same type for all three accessors.
    template <class F>
    auto visit(F&& f) const {
        if (kind == 0) {
            return f(records);
        }
        if (kind == 1) {
            return f(ints);
        }
        return f(reals);
    }
};

// Fills ev without copying any event. On false a Python exception is set and ev must not be used.
// Zero events are accepted in either form.
bool events_of(PyObject* o, Events& ev) {
    if (PyArray_Check(o)) {
        PyArrayObject* a = as_array(o);
        if (PyArray_NDIM(a) != 1 || !PyArray_IS_C_CONTIGUOUS(a) || !native_record(PyArray_DESCR(a))) {
            PyErr_SetString(PyExc_TypeError, "events must be a C-contiguous event array of one dimension");
            return false;
        }
        ev.kind = 0;
        ev.records = {static_cast<const std::byte*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0))};
        return true;
    }
    // The exact check also turns away tuple subclasses such as named tuples, and lists. The size
    // is tested here because PyTuple_GET_ITEM below does no bounds check.
    if (!PyTuple_CheckExact(o) || PyTuple_GET_SIZE(o) != 4) {
        PyErr_SetString(PyExc_TypeError, "events must be an event array or a tuple (t, x, y, p) of columns");
        return false;
    }
    PyObject* t = PyTuple_GET_ITEM(o, 0);
    // The type of t alone decides between the two column accessors; x, y and p are int64 in both
    // cases.
    const bool ints = plain(t, NPY_INT64, 1);
    if (!ints && !plain(t, NPY_FLOAT64, 1)) {
        PyErr_SetString(PyExc_TypeError, "the column t must be a contiguous int64 or float64 array");
        return false;
    }
    const npy_intp n = length(t);
    for (Py_ssize_t i = 1; i < 4; ++i) {
        PyObject* c = PyTuple_GET_ITEM(o, i);
        // plain has to come first, since length is meaningless for an object that is not an array.
        // The equal lengths let one count stand for all four columns.
        if (!plain(c, NPY_INT64, 1) || length(c) != n) {
            PyErr_SetString(PyExc_TypeError, "the columns x, y and p must be contiguous int64 arrays of t's length");
            return false;
        }
    }
    auto col = [&](Py_ssize_t i) {
        return static_cast<const std::int64_t*>(PyArray_DATA(as_array(PyTuple_GET_ITEM(o, i))));
    };
    const auto count = static_cast<std::size_t>(n);
    if (ints) {
        ev.kind = 1;
        ev.ints = {static_cast<const std::int64_t*>(PyArray_DATA(as_array(t))), col(1), col(2), col(3), count};
    } else {
        ev.kind = 2;
        ev.reals = {static_cast<const double*>(PyArray_DATA(as_array(t))), col(1), col(2), col(3), count};
    }
    return true;
}

// A writable C-contiguous output of `ndim` dimensions and the NumPy type `type`.
bool output_of(PyObject* o, int type, int ndim, const char* what) {
    // Writability is tested apart from plain because inputs may be read-only, while the kernels
    // write straight into this buffer. The name in `what` only serves the message and must agree
    // with `type`.
    if (!plain(o, type, ndim) || !PyArray_ISWRITEABLE(as_array(o))) {
        PyErr_Format(PyExc_TypeError, "out must be a writable C-contiguous %s array of %d dimensions", what, ndim);
        return false;
    }
    return true;
}

// The sensor of an output image of shape (..., channels, h, w).
bool sensor_of(PyObject* out, rep::Sensor& s) {
    PyArrayObject* a = as_array(out);
    const int nd = PyArray_NDIM(a);
    // The order is width, height, channels, the reverse of the shape: an output of shape (10, 2,
    // 180, 240) gives w = 240, h = 180 and channels = 2.
    s = {PyArray_DIM(a, nd - 1), PyArray_DIM(a, nd - 2), PyArray_DIM(a, nd - 3)};
    if (s.w < 1 || s.h < 1 || s.channels < 1 || s.channels > 2) {
        PyErr_SetString(PyExc_ValueError, "out must have a width and height of at least 1 and 1 or 2 channels");
        return false;
    }
    return true;
}

double as_double(PyObject* o) { return PyFloat_AsDouble(o); }

// -1, or the index of the first event outside the sensor.
PyObject* result(std::int64_t bad) { return PyLong_FromLongLong(bad); }

// Slices [starts[k], stops[k]) of n events, count of them.
bool slices_of(PyObject* starts, PyObject* stops, std::size_t n, std::size_t count) {
    if (!plain(starts, NPY_INT64, 1) || !plain(stops, NPY_INT64, 1) ||
        static_cast<std::size_t>(length(starts)) != count || static_cast<std::size_t>(length(stops)) != count) {
        PyErr_SetString(PyExc_TypeError, "starts and stops must be contiguous int64 arrays, one element per frame");
        return false;
    }
    const auto* a = static_cast<const std::int64_t*>(PyArray_DATA(as_array(starts)));
    const auto* b = static_cast<const std::int64_t*>(PyArray_DATA(as_array(stops)));
    for (std::size_t k = 0; k < count; ++k) {
        // The order of the tests matters: once 0 <= start <= stop holds, stop is not negative and
        // its cast to an unsigned type keeps its value. With n = 10, the slice 3 to 3 passes as
        // empty and 8 to 11 is refused. Slices may overlap and come in any order.
        if (a[k] < 0 || a[k] > b[k] || static_cast<std::size_t>(b[k]) > n) {
            PyErr_SetString(PyExc_ValueError, "every slice must satisfy 0 <= start <= stop <= len(events)");
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

PyObject* lower_bounds(Call& c) {
    Events ev;
    if (!events_of(c.arg(0), ev)) {
        return nullptr;
    }
    if (!plain(c.arg(1), NPY_FLOAT64, 1)) {
        PyErr_SetString(PyExc_TypeError, "times must be a contiguous float64 array of one dimension");
        return nullptr;
    }
    npy_intp n = length(c.arg(1));
    // The result is created while the interpreter lock is still held, and the Ref owns it until
    // release() hands it to the caller.
    Ref out = Ref::steal(PyArray_SimpleNew(1, &n, NPY_INT64));
    if (!out) {
        return nullptr;
    }
    const auto* times = static_cast<const double*>(PyArray_DATA(as_array(c.arg(1))));
    auto* o = static_cast<std::int64_t*>(PyArray_DATA(as_array(out)));
    // Only raw pointers and sizes are used inside the block, because Python objects must not be
    // touched without the lock. The 0 is just a value for visit to return and is discarded.
    Py_BEGIN_ALLOW_THREADS ev.visit([&](const auto& e) {
        rep::lower_bounds(e, times, static_cast<std::size_t>(n), o);
        return 0;
    });
    Py_END_ALLOW_THREADS return out.release();
}

PyObject* frames(Call& c) {
    PyObject* out = c.arg(0);
    // Read before the output check, because the flag decides which element type out must have:
    // uint8 for marks, int32 for counts.
    const bool binary = PyObject_IsTrue(c.arg(4)) == 1;
    Events ev;
    rep::Sensor s;
    // The order is needed: sensor_of reads dimensions that output_of has just confirmed, and the
    // slice check further down needs the event count from events_of.
    if (!output_of(out, binary ? NPY_UINT8 : NPY_INT32, 4, binary ? "uint8" : "int32") || !sensor_of(out, s) ||
        !events_of(c.arg(1), ev)) {
        return nullptr;
    }
    // The number of frames comes from the shape of out, and starts and stops must match it.
    const auto count = static_cast<std::size_t>(PyArray_DIM(as_array(out), 0));
    if (!slices_of(c.arg(2), c.arg(3), ev.size(), count)) {
        return nullptr;
    }
    const auto* a = static_cast<const std::int64_t*>(PyArray_DATA(as_array(c.arg(2))));
    const auto* b = static_cast<const std::int64_t*>(PyArray_DATA(as_array(c.arg(3))));
    void* data = PyArray_DATA(as_array(out));
    // Declared ahead of the macro because Py_BEGIN_ALLOW_THREADS opens a brace scope that
    // Py_END_ALLOW_THREADS closes; a variable declared inside would be gone by the return.
    std::int64_t bad;
    Py_BEGIN_ALLOW_THREADS bad = ev.visit([&](const auto& e) {
        // The buffer pointer is cast to the type that output_of verified for the same flag.
        // Changing one of the two without the other would make the kernel write elements of the
        // wrong width.
        return binary ? rep::frames(e, a, b, count, s, true, static_cast<std::uint8_t*>(data))
                      : rep::frames(e, a, b, count, s, false, static_cast<std::int32_t*>(data));
    });
    Py_END_ALLOW_THREADS return result(bad);
}

PyObject* voxel_grid(Call& c) {
    PyObject* out = c.arg(0);
    Events ev;
    rep::Sensor s;
    if (!output_of(out, NPY_FLOAT32, 4, "float32") || !sensor_of(out, s) || !events_of(c.arg(1), ev)) {
        return nullptr;
    }
    // sensor_of lets two channels through, so the narrower rule of this representation is enforced
    // here.
    if (s.channels != 1) {
        PyErr_SetString(PyExc_ValueError, "out must have one channel (bins, 1, h, w)");
        return nullptr;
    }
    // The first dimension of out sets the number of time bins; no separate argument is passed for
    // it.
    const auto bins = static_cast<std::size_t>(PyArray_DIM(as_array(out), 0));
    auto* data = static_cast<float*>(PyArray_DATA(as_array(out)));
    std::int64_t bad;
    Py_BEGIN_ALLOW_THREADS bad = ev.visit([&](const auto& e) { return rep::voxel_grid(e, bins, s, data); });
    Py_END_ALLOW_THREADS return result(bad);
}

PyObject* time_surfaces(Call& c) {
    PyObject* out = c.arg(0);
    Events ev;
    rep::Sensor s;
    if (!output_of(out, NPY_FLOAT32, 4, "float32") || !sensor_of(out, s) || !events_of(c.arg(1), ev)) {
        return nullptr;
    }
    const auto count = static_cast<std::size_t>(PyArray_DIM(as_array(out), 0));
    PyObject* times = c.arg(2);
    PyObject* stops = c.arg(3);
    if (!plain(times, NPY_FLOAT64, 1) || static_cast<std::size_t>(length(times)) != count ||
        !plain(stops, NPY_INT64, 1) || static_cast<std::size_t>(length(stops)) != count) {
        PyErr_SetString(PyExc_TypeError, "times (float64) and stops (int64) must be contiguous, one element per frame");
        return nullptr;
    }
    const auto* st = static_cast<const std::int64_t*>(PyArray_DATA(as_array(stops)));
    for (std::size_t k = 0; k < count; ++k) {
        // Comparing the first stop with 0 and each later one with its predecessor rules out
        // negative values before the unsigned cast. With five events, stops 2, 5, 5 pass, while 5,
        // 2 is refused. This is stricter than slices_of, which sets no order between frames.
        if (st[k] < (k ? st[k - 1] : 0) || static_cast<std::size_t>(st[k]) > ev.size()) {
            PyErr_SetString(PyExc_ValueError, "stops must be nondecreasing and at most len(events)");
            return nullptr;
        }
    }
    const double tau = as_double(c.arg(4));
    // -1.0 is both the error marker of PyFloat_AsDouble and a possible value, so only a pending
    // exception tells them apart.
    if (tau == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    // Working memory for the kernel, with s.pixels() doubles that start at zero. It is allocated
    // while the lock is held, so a failure can be turned into a MemoryError on the spot.
    std::vector<double> last;
    try {
        last.resize(s.pixels());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    const auto* tm = static_cast<const double*>(PyArray_DATA(as_array(times)));
    auto* data = static_cast<float*>(PyArray_DATA(as_array(out)));
    std::int64_t bad;
    Py_BEGIN_ALLOW_THREADS bad = ev.visit(
        [&](const auto& e) { return rep::time_surfaces(e, tm, st, count, tau, s, data, last.data()); });
    Py_END_ALLOW_THREADS return result(bad);
}

PyObject* averaged_time_surfaces(Call& c) {
    PyObject* out = c.arg(0);
    Events ev;
    if (!output_of(out, NPY_FLOAT32, 4, "float32") || !events_of(c.arg(1), ev)) {
        return nullptr;
    }
    // Here out is laid out by cell, not by pixel, so the sensor's width and height cannot be read
    // from its shape and arrive as arguments; only the channel count comes from out.
    std::int64_t w, h, cell;
    if (!to_int64(c.arg(2), w) || !to_int64(c.arg(3), h) || !to_int64(c.arg(4), cell)) {
        return nullptr;
    }
    PyArrayObject* a = as_array(out);
    const rep::Sensor s{w, h, PyArray_DIM(a, 1)};
    const std::int64_t size = PyArray_DIM(a, 2);
    // The tests that cell and size are at least 1 stand before the divisions and the remainder, so
    // none of these divides by zero. The cell count rounds up in both directions so that partial
    // cells at the edges are included: w = 100, h = 50 and cell = 32 give 4 * 2 = 8 cells. An odd
    // size has a middle element, as 5 has two on either side.
    if (w < 1 || h < 1 || cell < 1 || size < 1 || size % 2 == 0 || size > cell || PyArray_DIM(a, 3) != size ||
        s.channels < 1 || s.channels > 2 || PyArray_DIM(a, 0) != ((w + cell - 1) / cell) * ((h + cell - 1) / cell)) {
        PyErr_SetString(PyExc_ValueError,
                        "out must be (cells, channels, size, size) with an odd size <= cell and 1 or 2 channels");
        return nullptr;
    }
    const double window = as_double(c.arg(5));
    const double tau = as_double(c.arg(6));
    // One test after both conversions is enough, since an exception from either stays pending, and
    // a plain value of -1.0 is not mistaken for a failure.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    const bool linear = PyObject_IsTrue(c.arg(7)) == 1;
    auto* data = static_cast<float*>(PyArray_DATA(a));
    std::int64_t bad = -1;
    bool no_memory = false;
    // The exception must be caught inside the block: if it left the block, Py_END_ALLOW_THREADS
    // would be skipped and the thread would go on without the interpreter lock. The flag carries
    // the failure out, because PyErr_NoMemory may only be called once the lock is held again.
    Py_BEGIN_ALLOW_THREADS try {
        bad = ev.visit(
            [&](const auto& e) { return rep::averaged_time_surfaces(e, cell, size, window, tau, linear, s, data); });
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS if (no_memory) { return PyErr_NoMemory(); }
    return result(bad);
}

PyObject* stacked_histogram(Call& c) {
    PyObject* out = c.arg(0);
    Events ev;
    rep::Sensor s;
    if (!output_of(out, NPY_UINT8, 4, "uint8") || !sensor_of(out, s) || !events_of(c.arg(1), ev)) {
        return nullptr;
    }
    const double t0 = as_double(c.arg(2));
    const double t_end = as_double(c.arg(3));
    std::int64_t cutoff;
    // The pending exception is tested first, so a failed t0 or t_end is reported before cutoff is
    // converted.
    if (PyErr_Occurred() || !to_int64(c.arg(4), cutoff)) {
        return nullptr;
    }
    // Written as a negated comparison so that NaN in either bound is refused too; t_end <= t0
    // would be false for NaN and let it pass. The upper limit of 255 is the largest count that a
    // uint8 element of out can hold.
    if (!(t_end > t0) || cutoff < 0 || cutoff > 255) {
        PyErr_SetString(PyExc_ValueError, "stacked_histogram needs t_end > t0 and 0 <= cutoff <= 255");
        return nullptr;
    }
    const auto bins = static_cast<std::size_t>(PyArray_DIM(as_array(out), 0));
    auto* data = static_cast<std::uint8_t*>(PyArray_DATA(as_array(out)));
    const auto cut = static_cast<unsigned>(cutoff);
    std::int64_t bad;
    Py_BEGIN_ALLOW_THREADS bad = ev.visit(
        [&](const auto& e) { return rep::stacked_histogram(e, bins, t0, t_end, cut, s, data); });
    Py_END_ALLOW_THREADS return result(bad);
}

PyObject* mean_timestamps(Call& c) {
    PyObject* out = c.arg(0);
    Events ev;
    rep::Sensor s;
    if (!output_of(out, NPY_FLOAT32, 3, "float32") || !events_of(c.arg(1), ev)) {
        return nullptr;
    }
    PyArrayObject* a = as_array(out);
    // This output has no leading frame or bin dimension: a shape of (2, 180, 240) gives w = 240, h
    // = 180 and channels = 2. The limits are the same as in sensor_of.
    s = {PyArray_DIM(a, 2), PyArray_DIM(a, 1), PyArray_DIM(a, 0)};
    if (s.w < 1 || s.h < 1 || s.channels < 1 || s.channels > 2) {
        PyErr_SetString(PyExc_ValueError, "out must have a width and height of at least 1 and 1 or 2 channels");
        return nullptr;
    }
    const double t0 = as_double(c.arg(2));
    if (t0 == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    std::vector<double> sums;
    try {
        // Two doubles for each of the s.pixels() entries, all zero at the start. The kernel works
        // in this buffer and receives the float32 output separately.
        sums.resize(2 * s.pixels());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    auto* data = static_cast<float*>(PyArray_DATA(a));
    std::int64_t bad;
    Py_BEGIN_ALLOW_THREADS bad = ev.visit(
        [&](const auto& e) { return rep::mean_timestamps(e, t0, s, data, sums.data()); });
    Py_END_ALLOW_THREADS return result(bad);
}

// Accepts only the record layout, not the tuple of columns that events_of also takes, since
// splitting records into columns is the whole job.
PyObject* deinterleave(Call& c) {
    PyObject* events = c.arg(0);
    if (!PyArray_Check(events) || PyArray_NDIM(as_array(events)) != 1 || !PyArray_IS_C_CONTIGUOUS(as_array(events)) ||
        !native_record(PyArray_DESCR(as_array(events)))) {
        PyErr_SetString(PyExc_TypeError, "events must be a C-contiguous event array of one dimension");
        return nullptr;
    }
    const npy_intp n = length(events);
    // The entries follow the argument order t, x, y, p, so types[i] belongs to argument i + 1.
    // These are narrower, unsigned types, so the columns written here do not meet the int64
    // requirement of events_of without a conversion.
    const int types[4] = {NPY_UINT64, NPY_UINT16, NPY_UINT16, NPY_UINT8};
    for (int i = 0; i < 4; ++i) {
        PyObject* col = c.arg(i + 1);
        // A column may be longer than the events, which lets a caller reuse a larger buffer; the
        // kernel is told only n, the number of events.
        if (!plain(col, types[i], 1) || !PyArray_ISWRITEABLE(as_array(col)) || length(col) < n) {
            PyErr_SetString(PyExc_TypeError,
                            "t, x, y and p must be writable contiguous uint64, uint16, uint16 and uint8 arrays "
                            "of at least the events' length");
            return nullptr;
        }
    }
    const auto* r = static_cast<const std::byte*>(PyArray_DATA(as_array(events)));
    auto* t = static_cast<std::uint64_t*>(PyArray_DATA(as_array(c.arg(1))));
    auto* x = static_cast<std::uint16_t*>(PyArray_DATA(as_array(c.arg(2))));
    auto* y = static_cast<std::uint16_t*>(PyArray_DATA(as_array(c.arg(3))));
    auto* p = static_cast<std::uint8_t*>(PyArray_DATA(as_array(c.arg(4))));
    Py_BEGIN_ALLOW_THREADS rep::deinterleave(r, static_cast<std::size_t>(n), t, x, y, p);
    // None is returned after the lock has been taken back, because returning it may touch its
    // reference count.
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Declarations

const FuncDef lower_bounds_def = {
    .name = "lower_bounds",
    .qualname = "lower_bounds",
    .params = {{.name = "events"}, {.name = "times", .annotation = "np.ndarray"}},
    .returns = "np.ndarray",
    .body = lower_bounds,
    .doc = "For each time (float64), the index of the first event at or after it (int64), by bisection.\n",
    .line = 10,
};

// The position of each parameter is the index that the body passes to c.arg, here 0 for out up to
// 4 for binary. Reordering the list means changing the body as well; the same holds for the other
// definitions.
const FuncDef frames_def = {
    .name = "frames",
    .qualname = "frames",
    .params = {{.name = "out", .annotation = "np.ndarray"},
               {.name = "events"},
               {.name = "starts", .annotation = "np.ndarray"},
               {.name = "stops", .annotation = "np.ndarray"},
               {.name = "binary", .kind = Kind::Bool, .annotation = "bool"}},
    .returns = "int",
    .body = frames,
    .doc =
        "Counts (int32) or marks (uint8) the events of each slice into out (frames, channels, h, w);\n"
        "returns -1, or the index of the first event outside the sensor.\n",
    .line = 20,
};

const FuncDef voxel_grid_def = {
    .name = "voxel_grid",
    .qualname = "voxel_grid",
    .params = {{.name = "out", .annotation = "np.ndarray"}, {.name = "events"}},
    .returns = "int",
    .body = voxel_grid,
    .doc = "The bilinear voxel grid of the events into out (bins, 1, h, w) float32; -1 or a bad index.\n",
    .line = 30,
};

// stops follows the same rule as the result of lower_bounds for these times, so that array can be
// passed on as it is. The body accepts it if the times do not decrease, given events in time
// order.
const FuncDef time_surfaces_def = {
    .name = "time_surfaces",
    .qualname = "time_surfaces",
    .params = {{.name = "out", .annotation = "np.ndarray"},
               {.name = "events"},
               {.name = "times", .annotation = "np.ndarray"},
               {.name = "stops", .annotation = "np.ndarray"},
               {.name = "tau", .kind = Kind::FloatOrNone, .annotation = "float"}},
    .returns = "int",
    .body = time_surfaces,
    .doc =
        "Exponential time surfaces at the given times into out (frames, channels, h, w) float32;\n"
        "stops[k]: the first event at or after times[k]. -1 or a bad index.\n",
    .line = 40,
};

// width and height are parameters here, unlike in the other image kernels, because the shape of
// out determines only the number of cells and not the sensor size.
const FuncDef averaged_time_surfaces_def = {
    .name = "averaged_time_surfaces",
    .qualname = "averaged_time_surfaces",
    .params = {{.name = "out", .annotation = "np.ndarray"},
               {.name = "events"},
               {.name = "width", .kind = Kind::Int, .annotation = "int"},
               {.name = "height", .kind = Kind::Int, .annotation = "int"},
               {.name = "cell_size", .kind = Kind::Int, .annotation = "int"},
               {.name = "time_window", .kind = Kind::FloatOrNone, .annotation = "float"},
               {.name = "tau", .kind = Kind::FloatOrNone, .annotation = "float"},
               {.name = "linear", .kind = Kind::Bool, .annotation = "bool"}},
    .returns = "int",
    .body = averaged_time_surfaces,
    .doc =
        "Histograms of averaged time surfaces into out (cells, channels, size, size) float32;\n"
        "-1 or a bad index.\n",
    .line = 50,
};

// Time is a half-open range: an event exactly at t0 counts and one exactly at t_end does not. The
// number of bins is not a parameter, as it follows from the shape of out.
const FuncDef stacked_histogram_def = {
    .name = "stacked_histogram",
    .qualname = "stacked_histogram",
    .params = {{.name = "out", .annotation = "np.ndarray"},
               {.name = "events"},
               {.name = "t0", .kind = Kind::FloatOrNone, .annotation = "float"},
               {.name = "t_end", .kind = Kind::FloatOrNone, .annotation = "float"},
               {.name = "cutoff", .kind = Kind::Int, .annotation = "int"}},
    .returns = "int",
    .body = stacked_histogram,
    .doc =
        "Clipped counts of the events with t0 <= t < t_end in equal time bins into out\n"
        "(bins, channels, h, w) uint8; -1 or a bad index.\n",
    .line = 60,
};

const FuncDef mean_timestamps_def = {
    .name = "mean_timestamps",
    .qualname = "mean_timestamps",
    .params = {{.name = "out", .annotation = "np.ndarray"},
               {.name = "events"},
               {.name = "t0", .kind = Kind::FloatOrNone, .annotation = "float"}},
    .returns = "int",
    .body = mean_timestamps,
    .doc = "The mean of t - t0 of each pixel's events into out (channels, h, w) float32; -1 or a bad index.\n",
    .line = 70,
};

const FuncDef deinterleave_def = {
    .name = "deinterleave",
    .qualname = "deinterleave",
    .params = {{.name = "events", .annotation = "np.ndarray"},
               {.name = "t", .annotation = "np.ndarray"},
               {.name = "x", .annotation = "np.ndarray"},
               {.name = "y", .annotation = "np.ndarray"},
               {.name = "p", .annotation = "np.ndarray"}},
    .returns = "None",
    .body = deinterleave,
    .doc = "Writes the fields of the event array into the columns t, x, y and p, in one pass.\n",
    .line = 80,
};

const char module_doc[] = "Native kernels of ombrix.io.learn: representations, slice bounds and columns.\n";

// The chain stops at the first definition that fails and returns false. A new kernel needs an
// entry here, as its FuncDef alone does not add it to the module.
bool exec_learn(ModuleBuilder& b) {
    return b.def(lower_bounds_def) && b.def(frames_def) && b.def(voxel_grid_def) && b.def(time_surfaces_def) &&
           b.def(averaged_time_surfaces_def) && b.def(stacked_histogram_def) && b.def(mean_timestamps_def) &&
           b.def(deinterleave_def);
}

// The import of numpy under the name np matches the np.ndarray annotations in the definitions
// above, so the two have to change together.
const ModuleSpec spec = {
    .short_name = "_learn",
    .full_name = "ombrix.io._learn",
    .source_unit = "src/ombrix/io/_learn",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "numpy", .as = "np"},
        },
    .exec = exec_learn,
};

}  // namespace

// Python finds an extension module by this symbol, PyInit_ followed by the last part of the module
// name, so it must stay in step with _learn in the spec. It stands outside the unnamed namespace
// because it has to be exported.
PyMODINIT_FUNC PyInit__learn(void) { return ombrix::frame::init_module(spec); }
