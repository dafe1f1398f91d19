// ombrix.io.formats: EVT2 and EVT3 decoders, frame stacks and spike rasters. The file reads
// top to bottom like the module's load: helpers, the four functions (body, then declaration),
// then the exec step that defines them in order.
//
// The bulk work is done natively by the kernels in kernels/evt.hpp (a count pass, then a fill
// pass over the words) and kernels/binning.hpp (a pass for the time span, then a scatter pass
// over the events), with no per-event temporaries. The arrays a caller can see (word views,
// results) are made through the module's `np`, so NumPy's own errors come through unchanged.
#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>

#include "kernels/binning.hpp"
#include "kernels/evt.hpp"

namespace {

namespace k = ombrix::kernels;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

// `np.<name>` through the module's current `np`.
Ref np_attr(const Call& c, const char* name) { return np_function(c.globals, name); }

// `obj[name]`
Ref item(PyObject* obj, const char* name) {
    Ref key = str(name);
    return key ? Ref::steal(PyObject_GetItem(obj, key.get())) : Ref();
}

// Whether `d` is an integer type of `size` bytes, stored little-endian; `is_signed` selects
// signed or unsigned.
bool int_type(PyArray_Descr* d, bool is_signed, int size) {
    return (is_signed ? PyDataType_ISSIGNED(d) : PyDataType_ISUNSIGNED(d)) && PyDataType_ELSIZE(d) == size &&
           little_endian(d);
}

// ---------------------------------------------------------------------------------------------
// The decoders

// How a decoder's kernels are called.
struct Decoder {
    const char* word_type;  // "<u4" or "<u2"
    std::size_t word_size;
    std::size_t (*count)(const std::byte*, std::size_t);
    void (*fill_records)(const std::byte*, std::size_t, std::size_t, std::byte*);
    void (*fill_columns)(const std::byte*, std::size_t, std::size_t, k::EventColumns);
    const char* field_order;  // the order in which the fields of another record type are assigned
    bool empty_via_array;     // no event: np.array([]) (true) or np.empty(0) (false)
};

// Decodes `raw_data` (exactly bytes). The words are viewed by NumPy first, so a length that is
// not a multiple of the word size fails with NumPy's own error; the kernels then read the
// bytes object itself, which is immutable.
PyObject* decode(const Call& c, const Decoder& dec) {
    PyObject* raw = c.arg(0);
    Ref frombuffer = np_attr(c, "frombuffer");
    Ref word_type = frombuffer ? str(dec.word_type) : Ref();
    Ref words = word_type ? call(frombuffer.get(), {raw}, {{"dtype", word_type.get()}}) : Ref();
    if (!words) {
        return nullptr;
    }
    const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(raw));
    const std::size_t n_words = static_cast<std::size_t>(PyBytes_GET_SIZE(raw)) / dec.word_size;
    if (n_words == 0) {
        return no_events(c.globals).release();
    }
    const std::size_t n = dec.count(data, n_words);
    if (n == 0 && dec.empty_via_array) {
        return no_events(c.globals).release();
    }
    Ref out = empty_events(c.globals, n);
    if (!out) {
        return nullptr;
    }
    if (takes_records(out.get(), n)) {
        auto* dst = static_cast<std::byte*>(PyArray_DATA(as_array(out)));
        dec.fill_records(data, n_words, n, dst);
        return out.release();
    }
    // Another record type: fill four columns, then assign them by field name.
    FieldColumns cols;
    if (!cols.make(n)) {
        return nullptr;
    }
    dec.fill_columns(data, n_words, n, k::EventColumns{cols.t_data(), cols.x_data(), cols.y_data(), cols.p_data()});
    if (!cols.assign(out.get(), dec.field_order)) {
        return nullptr;
    }
    return out.release();
}

const Decoder evt2_decoder = {
    "<u4", 4, k::evt2_count, k::evt2_fill_records, k::evt2_fill_columns, "pxyt", false,
};

const Decoder evt3_decoder = {
    "<u2", 2, k::evt3_count, k::evt3_fill_records, k::evt3_fill_columns, "xpyt", true,
};

PyObject* decode_evt2(Call& c) { return decode(c, evt2_decoder); }

PyObject* decode_evt3(Call& c) { return decode(c, evt3_decoder); }

const FuncDef decode_evt2_def = {
    .name = "decode_evt2",
    .qualname = "decode_evt2",
    .params =
        {
            {.name = "raw_data", .kind = Kind::Bytes, .annotation = "bytes"},
        },
    .returns = "np.ndarray",
    .body = decode_evt2,
    .doc =
        "Decode EVT2 (Prophesee 32-bit) raw data to OMBRIX events.\n"
        "\n"
        "EVT2 word (32 bits, little-endian):\n"
        "    bits 31..28  event type (0 = TD event; words of other types are dropped)\n"
        "    bits 27..22  reserved / timestamp MSB\n"
        "    bits 21..11  y coordinate (11 bits)\n"
        "    bits 10..1   x coordinate (10 bits)\n"
        "    bit  0       polarity\n"
        "\n"
        "All operations are vectorised with bitwise AND and right shift, O(N).\n"
        "\n"
        "Timestamp limitation:\n"
        "    Full EVT2 timestamps are built from separate TIME_HIGH and TIME_LOW words, which\n"
        "    this simplified decoder does not parse. The t field holds only the 6-bit coarse\n"
        "    fragment from bits 27..22; it is not a monotonic microsecond timestamp. Precise\n"
        "    timing needs TIME_HIGH merging or the Prophesee SDK.\n"
        "\n"
        "Args:\n"
        "    raw_data: Raw bytes from an EVT2 file\n"
        "\n"
        "Returns:\n"
        "    NumPy structured array of events\n"
        "\n"
        "Raises:\n"
        "    TypeError: If raw_data is not bytes or bytearray\n",
    .line = 20,
};

const FuncDef decode_evt3_def = {
    .name = "decode_evt3",
    .qualname = "decode_evt3",
    .params =
        {
            {.name = "raw_data", .kind = Kind::Bytes, .annotation = "bytes"},
        },
    .returns = "np.ndarray",
    .body = decode_evt3,
    .doc =
        "Decode EVT3 (Prophesee Gen4) binary event data to OMBRIX events.\n"
        "\n"
        "EVT3 uses 16-bit words whose top 4 bits give the event type:\n"
        "    0x0  CD_OFF         change detection, negative polarity (x in the payload)\n"
        "    0x1  CD_ON          change detection, positive polarity (x in the payload)\n"
        "    0x2  EVT_TIME_HIGH  upper bits of the timestamp\n"
        "    0x3  EXT_TRIGGER    external trigger\n"
        "    0x5  OTHERS\n"
        "    0x8  EVT_TIME_LOW   (not in all versions)\n"
        "    0xA  CONTINUED_4 / VECTOR_12  y coordinate, with a valid bit\n"
        "    0xC  CONTINUED_12\n"
        "\n"
        "The y coordinate comes from the most recent 0xA word. The timestamp is built from the\n"
        "time-high words, with the word position as a low-resolution proxy for the finer timing.\n"
        "\n"
        "Decoding takes two vectorised passes: the first forward-fills the y and time state with\n"
        "cumulative operations, the second extracts the change-detection events with that state.\n"
        "\n"
        "Args:\n"
        "    raw_data: Raw bytes of EVT3 event data\n"
        "\n"
        "Returns:\n"
        "    Structured array with fields t, x, y, p\n",
    .line = 60,
};

// ---------------------------------------------------------------------------------------------
// Frames and rasters: the event fields as kernel columns

// Body check 1 of both converters: `events` must be an instance of `np.ndarray`.
bool check_ndarray(const Call& c, PyObject* events) {
    Ref ndarray = np_attr(c, "ndarray");
    if (!ndarray) {
        return false;
    }
    const int ok = PyObject_IsInstance(events, ndarray.get());
    if (ok < 0) {
        return false;
    }
    if (!ok) {
        Ref name = Ref::steal(PyType_GetName(Py_TYPE(events)));
        if (name) {
            PyErr_Format(PyExc_TypeError, "events must be np.ndarray, got %U", name.get());
        }
        return false;
    }
    return true;
}

// `np.zeros(shape, dtype=np.float32)`; the result must be a writeable C-ordered float32 array
// of exactly that shape for the kernels to write into it (NumPy's always is; a rebound `np`
// could hand back something else).
Ref zeros_f32(const Call& c, PyObject* shape) {
    Ref zeros = np_attr(c, "zeros");
    Ref f32 = zeros ? np_attr(c, "float32") : Ref();
    Ref out = f32 ? call(zeros.get(), {shape}, {{"dtype", f32.get()}}) : Ref();
    if (!out) {
        return {};
    }
    bool ok = PyArray_Check(out.get()) && PyArray_NDIM(as_array(out)) == PyTuple_GET_SIZE(shape) &&
              PyArray_TYPE(as_array(out)) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(as_array(out)) &&
              PyArray_IS_C_CONTIGUOUS(as_array(out)) && PyArray_ISWRITEABLE(as_array(out));
    for (Py_ssize_t d = 0; ok && d < PyTuple_GET_SIZE(shape); ++d) {
        const Py_ssize_t want = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, d));
        if (want == -1 && PyErr_Occurred()) {
            return {};
        }
        ok = PyArray_DIM(as_array(out), static_cast<int>(d)) == want;
    }
    if (!ok) {
        PyErr_SetString(PyExc_TypeError,
                        "np.zeros did not return a writeable C-ordered float32 array of the shape asked for");
        return {};
    }
    return out;
}

// A field of `events` as a one-dimensional array (a view when possible). Arrays of more than
// one dimension are read in C order; the result does not depend on the order of the events.
Ref field(PyObject* events, const char* name) {
    Ref f = item(events, name);
    if (!f) {
        return {};
    }
    if (!PyArray_Check(f.get())) {
        PyErr_Format(PyExc_TypeError, "field '%s' of events is not an array", name);
        return {};
    }
    if (PyArray_NDIM(as_array(f)) == 1) {
        return f;
    }
    return Ref::steal(PyArray_Ravel(as_array(f), NPY_CORDER));
}

// `arr.astype(type)` for a little-endian integer type of `size` bytes; the result must be a
// one-dimensional array of that type (an ndarray's always is; a subclass's may not be).
Ref cast(const Ref& arr, const char* type, bool is_signed, int size) {
    Ref t = str(type);
    Ref out = t ? call_method(arr.get(), "astype", {t.get()}) : Ref();
    if (out && !(PyArray_Check(out.get()) && PyArray_NDIM(as_array(out)) == 1 &&
                 int_type(PyArray_DESCR(as_array(out)), is_signed, size))) {
        PyErr_Format(PyExc_TypeError, "astype('%s') of a field of events did not give a one-dimensional array", type);
        return {};
    }
    return out;
}

// A column the kernels read, with the array that holds its memory.
template <class Column>
struct Held {
    Ref array;
    Column column{};
};

template <class Column, class KindT>
Column column_of(const Ref& arr, KindT kind) {
    auto* a = as_array(arr);
    return Column{static_cast<const std::byte*>(PyArray_DATA(a)), PyArray_STRIDE(a, 0), kind};
}

// x or y: 16-bit unsigned little-endian fields are read in place; any other type is read
// through a cast to 64-bit signed integers (what `astype(np.int64)` gives).
bool coord_column(Ref f, Held<k::CoordColumn>& out) {
    if (int_type(PyArray_DESCR(as_array(f)), false, 2)) {
        out.column = column_of<k::CoordColumn>(f, k::CoordKind::U16);
        out.array = std::move(f);
        return true;
    }
    Ref cast_f = cast(f, "<i8", true, 8);
    if (!cast_f) {
        return false;
    }
    out.column = column_of<k::CoordColumn>(cast_f, k::CoordKind::I64);
    out.array = std::move(cast_f);
    return true;
}

// The bins of a time field whose type is not an integer type, computed by NumPy exactly as
// the whole-array steps do: t_range = max(t.max() - t.min(), 1), then
// clip((((t - t_min) * n) // t_range).astype(np.int64), 0, n - 1).
Ref numpy_bins(const Call& c, const Ref& t, PyObject* n) {
    Ref t_min = call_method(t.get(), "min");
    Ref t_max = t_min ? call_method(t.get(), "max") : Ref();
    Ref span = t_max ? Ref::steal(PyNumber_Subtract(t_max.get(), t_min.get())) : Ref();
    Ref one = span ? Ref::steal(PyLong_FromLong(1)) : Ref();
    if (!one) {
        return {};
    }
    const int one_larger = PyObject_RichCompareBool(one.get(), span.get(), Py_GT);
    if (one_larger < 0) {
        return {};
    }
    PyObject* t_range = one_larger ? one.get() : span.get();
    Ref d = Ref::steal(PyNumber_Subtract(t.get(), t_min.get()));
    Ref prod = d ? Ref::steal(PyNumber_Multiply(d.get(), n)) : Ref();
    Ref q = prod ? Ref::steal(PyNumber_FloorDivide(prod.get(), t_range)) : Ref();
    Ref int64 = q ? np_attr(c, "int64") : Ref();
    Ref bins = int64 ? call_method(q.get(), "astype", {int64.get()}) : Ref();
    Ref clip = bins ? np_attr(c, "clip") : Ref();
    Ref last = clip ? Ref::steal(PyNumber_Subtract(n, one.get())) : Ref();
    Ref zero = last ? Ref::steal(PyLong_FromLong(0)) : Ref();
    Ref clipped = zero ? call(clip.get(), {bins.get(), zero.get(), last.get()}) : Ref();
    if (!clipped || !PyArray_Check(clipped.get()) || int_type(PyArray_DESCR(as_array(clipped)), true, 8)) {
        return clipped;
    }
    return cast(clipped, "<i8", true, 8);
}

// t: 64-bit little-endian integer fields are read in place, other integer fields through a
// cast to 64 bits of the same signedness (the binning is then exact on their values); times of
// any other type are binned by NumPy and handed over as bins.
bool time_column(const Call& c, Ref f, PyObject* n_bins, Held<k::TimeColumn>& out) {
    PyArray_Descr* d = PyArray_DESCR(as_array(f));
    if (PyDataType_ISINTEGER(d)) {
        const bool is_signed = PyDataType_ISSIGNED(d);
        const k::TimeKind kind = is_signed ? k::TimeKind::I64 : k::TimeKind::U64;
        if (!int_type(d, is_signed, 8)) {
            f = cast(f, is_signed ? "<i8" : "<u8", is_signed, 8);
            if (!f) {
                return false;
            }
        }
        out.column = column_of<k::TimeColumn>(f, kind);
        out.array = std::move(f);
        return true;
    }
    Ref bins = numpy_bins(c, f, n_bins);
    if (!bins) {
        return false;
    }
    if (!PyArray_Check(bins.get()) || PyArray_NDIM(as_array(bins)) != 1) {
        PyErr_SetString(PyExc_TypeError, "the time bins of events are not a one-dimensional array");
        return false;
    }
    out.column = column_of<k::TimeColumn>(bins, k::TimeKind::Bin);
    out.array = std::move(bins);
    return true;
}

std::size_t length(const Ref& arr) { return static_cast<std::size_t>(PyArray_SIZE(as_array(arr))); }

// The number of events the kernels read: the length of the time column, which the x and y
// columns must share; 0 with an error set when they differ.
std::size_t common_length(const Ref& t, const Ref& x, const Ref& y) {
    const std::size_t n = length(t);
    if (length(x) != n || length(y) != n) {
        PyErr_SetString(PyExc_ValueError, "the fields t, x and y of events differ in length");
        return 0;
    }
    return n;
}

// Reading a field, casting it or multiplying it can run Python code (an ndarray subclass's
// methods), which may change an array read before: its type, its shape or its memory. So right
// before a kernel runs, after the last call out, each column is taken again from its array with
// its type checked, and the output's layout is checked again; the kernel reads and writes only
// what these describe. TypeError when an array no longer is what it was.
bool kind_ok(PyArray_Descr* d, k::TimeKind kind) { return int_type(d, kind != k::TimeKind::U64, 8); }
bool kind_ok(PyArray_Descr* d, k::CoordKind kind) {
    return kind == k::CoordKind::U16 ? int_type(d, false, 2) : int_type(d, true, 8);
}

template <class Column>
bool retake(Held<Column>& h, std::size_t n) {
    if (!PyArray_Check(h.array.get()) || PyArray_NDIM(as_array(h.array)) != 1 ||
        static_cast<std::size_t>(PyArray_DIM(as_array(h.array), 0)) != n ||
        !kind_ok(PyArray_DESCR(as_array(h.array)), h.column.kind)) {
        return false;
    }
    h.column = column_of<Column>(h.array, h.column.kind);
    return true;
}

bool still_holds(Held<k::TimeColumn>& t, Held<k::CoordColumn>& x, Held<k::CoordColumn>& y, std::size_t n,
                 const Ref& out, int ndim) {
    auto* o = PyArray_Check(out.get()) ? as_array(out) : nullptr;
    if (retake(t, n) && retake(x, n) && retake(y, n) && o && PyArray_NDIM(o) == ndim &&
        PyArray_TYPE(o) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(o) && PyArray_IS_C_CONTIGUOUS(o) &&
        PyArray_ISWRITEABLE(o)) {
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "an array changed while the fields of events were read");
    return false;
}

// The span of the time column, or the binning the caller's bins stand for.
k::TimeBinning binning(const k::TimeColumn& t, std::size_t n, std::uint64_t n_bins) {
    if (t.kind == k::TimeKind::Bin) {
        return k::TimeBinning::given(n_bins);
    }
    return k::TimeBinning::make(k::time_span(t, n), n_bins);
}

// The fields both converters read: t for binning into n_bins, x and y as coordinates, in the
// order of the whole-array formulation (t, then `first` of x and y, then the other).
struct EventFields {
    Held<k::TimeColumn> t;
    Held<k::CoordColumn> x, y;
    std::size_t n = 0;
};

// 1 with the fields of a non-empty event array, 0 when there is nothing to bin (the result
// stays all zeros), -1 with an error set.
int read_fields(const Call& c, PyObject* events, PyObject* n_bins, char first, EventFields& out) {
    const Py_ssize_t len = PyObject_Length(events);
    if (len <= 0) {
        return len == 0 ? 0 : -1;
    }
    Ref t = field(events, "t");
    if (!t) {
        return -1;
    }
    if (length(t) == 0) {
        // No times to bin: NumPy's reduction error for an empty minimum, as t.min() raises it.
        Ref m = call_method(t.get(), "min");
        return m ? 0 : -1;
    }
    if (!time_column(c, std::move(t), n_bins, out.t)) {
        return -1;
    }
    for (const char name : {first, first == 'x' ? 'y' : 'x'}) {
        const char key[2] = {name, '\0'};
        Ref f = field(events, key);
        if (!f || !coord_column(std::move(f), name == 'x' ? out.x : out.y)) {
            return -1;
        }
    }
    out.n = common_length(out.t.array, out.x.array, out.y.array);
    if (out.n == 0) {
        return PyErr_Occurred() ? -1 : 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// events_to_frames

PyObject* events_to_frames(Call& c) {
    PyObject* events = c.arg(0);
    PyObject* sensor_size = c.arg(1);
    PyObject* n_frames = c.arg(2);
    const bool accumulate = c.arg(3) == Py_True;

    if (!check_ndarray(c, events)) {
        return nullptr;
    }
    if (PyTuple_GET_SIZE(sensor_size) != 2) {
        Ref spec = str("");
        Ref text = spec ? Ref::steal(PyObject_Format(sensor_size, spec.get())) : Ref();
        if (text) {
            PyErr_Format(PyExc_ValueError, "sensor_size must be (width, height) tuple, got %U", text.get());
        }
        return nullptr;
    }
    if (!at_least(n_frames, 1, "n_frames")) {
        return nullptr;
    }
    Ref width = Ref::steal(PyNumber_Long(PyTuple_GET_ITEM(sensor_size, 0)));
    Ref height = width ? Ref::steal(PyNumber_Long(PyTuple_GET_ITEM(sensor_size, 1))) : Ref();
    Ref shape = height ? Ref::steal(PyTuple_Pack(3, n_frames, height.get(), width.get())) : Ref();
    Ref frames = shape ? zeros_f32(c, shape.get()) : Ref();
    if (!frames) {
        return nullptr;
    }
    EventFields ev;
    const int got = read_fields(c, events, n_frames, 'x', ev);
    if (got <= 0) {
        return got == 0 ? frames.release() : nullptr;
    }
    const std::size_t n = ev.n;

    if (!still_holds(ev.t, ev.x, ev.y, n, frames, 3)) {
        return nullptr;
    }
    auto* fa = as_array(frames);
    const k::FrameStack out{static_cast<float*>(PyArray_DATA(fa)), static_cast<std::uint64_t>(PyArray_DIM(fa, 0)),
                            static_cast<std::uint64_t>(PyArray_DIM(fa, 1)),
                            static_cast<std::uint64_t>(PyArray_DIM(fa, 2))};
    const k::TimeBinning b = binning(ev.t.column, n, out.n_frames);
    k::fill_frames(ev.t.column, b, ev.x.column, ev.y.column, n, out, accumulate);
    return frames.release();
}

const FuncDef events_to_frames_def = {
    .name = "events_to_frames",
    .qualname = "events_to_frames",
    .params =
        {
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "sensor_size", .kind = Kind::Tuple, .annotation = "Tuple[int, int]"},
            {.name = "n_frames", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1)},
            {.name = "accumulate", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(true)},
        },
    .returns = "np.ndarray",
    .body = events_to_frames,
    .doc =
        "Convert events to a dense frame representation.\n"
        "\n"
        "Events are accumulated as np.add.at accumulates (repeated pixels add up), in O(N)\n"
        "vectorised work with no interpreter loops.\n"
        "\n"
        "Args:\n"
        "    events: NumPy structured array with the EVENT_DTYPE fields\n"
        "    sensor_size: (width, height) of the sensor\n"
        "    n_frames: Number of time bins (at least 1)\n"
        "    accumulate: If True, event counts; if False, binary\n"
        "\n"
        "Returns:\n"
        "    Array of shape (n_frames, height, width) with event counts or binary values\n"
        "\n"
        "Raises:\n"
        "    TypeError: If events is not a NumPy structured array\n"
        "    ValueError: If sensor_size or n_frames are invalid\n",
    .line = 100,
};

// ---------------------------------------------------------------------------------------------
// events_to_raster

PyObject* events_to_raster(Call& c) {
    PyObject* events = c.arg(0);
    PyObject* n_neurons = c.arg(1);
    PyObject* time_bins = c.arg(2);

    if (!check_ndarray(c, events)) {
        return nullptr;
    }
    if (!at_least(n_neurons, 1, "n_neurons") || !at_least(time_bins, 1, "time_bins")) {
        return nullptr;
    }
    Ref shape = Ref::steal(PyTuple_Pack(2, time_bins, n_neurons));
    Ref raster = shape ? zeros_f32(c, shape.get()) : Ref();
    if (!raster) {
        return nullptr;
    }
    EventFields ev;
    const int got = read_fields(c, events, time_bins, 'y', ev);
    if (got <= 0) {
        return got == 0 ? raster.release() : nullptr;
    }
    const std::size_t n = ev.n;

    const std::int64_t y_max = k::coord_max(ev.y.column, n);
    if (y_max == INT64_MAX) {
        // The folding height y_max + 1 is past the 64-bit range; NumPy refuses to multiply
        // by it, and that error is what the whole-array formulation raises.
        Ref height = Ref::steal(PyLong_FromLongLong(y_max));
        Ref one = height ? Ref::steal(PyLong_FromLong(1)) : Ref();
        Ref h = one ? Ref::steal(PyNumber_Add(height.get(), one.get())) : Ref();
        Ref prod = h ? Ref::steal(PyNumber_Multiply(ev.x.array.get(), h.get())) : Ref();
        if (!prod) {
            return nullptr;
        }
    }
    if (!still_holds(ev.t, ev.x, ev.y, n, raster, 2)) {
        return nullptr;
    }
    if (k::coord_max(ev.y.column, n) != y_max) {
        PyErr_SetString(PyExc_TypeError, "an array changed while the fields of events were read");
        return nullptr;
    }
    auto* ra = as_array(raster);
    const k::Raster out{static_cast<float*>(PyArray_DATA(ra)), static_cast<std::uint64_t>(PyArray_DIM(ra, 0)),
                        static_cast<std::int64_t>(PyArray_DIM(ra, 1))};
    const k::TimeBinning b = binning(ev.t.column, n, out.time_bins);
    k::fill_raster(ev.t.column, b, ev.x.column, ev.y.column, n,
                   static_cast<std::int64_t>(static_cast<std::uint64_t>(y_max) + 1), out);
    return raster.release();
}

const FuncDef events_to_raster_def = {
    .name = "events_to_raster",
    .qualname = "events_to_raster",
    .params =
        {
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "n_neurons", .kind = Kind::Int, .annotation = "int"},
            {.name = "time_bins", .kind = Kind::Int, .annotation = "int", .value = Default::integer(100)},
        },
    .returns = "np.ndarray",
    .body = events_to_raster,
    .doc =
        "Convert events to a spike raster (neuron x time).\n"
        "\n"
        "Maps events to neuron ids by (x * height + y) % n_neurons, with height inferred from the\n"
        "largest y coordinate in the event stream. Events are accumulated as np.add.at\n"
        "accumulates, O(N). The signature matches ombrix.viz.events_to_raster for compatibility\n"
        "across packages.\n"
        "\n"
        "Args:\n"
        "    events: NumPy structured array with the EVENT_DTYPE fields\n"
        "    n_neurons: Number of neurons (at least 1)\n"
        "    time_bins: Number of time bins, matching the visualisation interface (at least 1)\n"
        "\n"
        "Returns:\n"
        "    Binary array of shape (time_bins, n_neurons)\n"
        "\n"
        "Raises:\n"
        "    TypeError: If events is not a NumPy structured array\n"
        "    ValueError: If n_neurons or time_bins are not positive\n",
    .line = 160,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Event format conversion.\n"
    "\n"
    "Core OMBRIX event processing:\n"
    "    events_to_frames: event streams to dense frame representations\n"
    "    events_to_raster: event streams to a spike raster (neuron x time)\n"
    "\n"
    "Optional vendor format import:\n"
    "    decode_evt2: 32-bit bitwise, vectorised O(N) decoding\n"
    "    decode_evt3: 16-bit stateful vectorised decoding\n"
    "\n"
    "All conversions use vectorised NumPy operations, with no interpreter loops over events.\n";

bool exec_formats(ModuleBuilder& b) {
    return b.def(decode_evt2_def) && b.def(decode_evt3_def) && b.def(events_to_frames_def) &&
           b.def(events_to_raster_def);
}

const ModuleSpec spec = {
    .short_name = "formats",
    .full_name = "ombrix.io.formats",
    .source_unit = "src/ombrix/io/formats",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .exec = exec_formats,
};

}  // namespace

PyMODINIT_FUNC PyInit_formats(void) { return ombrix::frame::init_module(spec); }
