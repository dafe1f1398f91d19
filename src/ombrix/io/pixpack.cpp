// ombrix.io.pixpack: 2-bit packed FPGA frames into event arrays. The file reads top to bottom
// like the module's load: FrameConfig's getter, the two unpackers, then the exec step that
// defines them in order.
#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>

#include "kernels/unpack2bit.hpp"

namespace {

using namespace ombrix::frame;  // the frame is the vocabulary of every module
namespace kernels = ombrix::kernels;

// The kernel writes records straight into `events` when it is a plain (not a subclass),
// contiguous, writeable array of n records of the native layout. Any other record type is
// filled through NumPy field assignment from native columns.
bool writes_records_directly(PyObject* events, std::uint64_t n) {
    return PyArray_CheckExact(events) && takes_records(events, static_cast<std::size_t>(n));
}

// Fills `events` (n records) with `decode(sink)`, directly or through columns assigned in
// `field_order`.
template <class Decode>
bool fill_events(PyObject* events, std::uint64_t n, const char* field_order, Decode&& decode) {
    if (writes_records_directly(events, n)) {
        kernels::RecordSink sink{static_cast<std::byte*>(PyArray_DATA(as_array(events))), static_cast<std::size_t>(n)};
        decode(sink);
        return true;
    }
    FieldColumns columns;
    if (!columns.make(static_cast<std::size_t>(n))) {
        return false;
    }
    kernels::ColumnSink sink{columns.t_data(), columns.x_data(), columns.y_data(), columns.p_data(),
                             static_cast<std::size_t>(n)};
    decode(sink);
    return columns.assign(events, field_order);
}

// NumPy's own error for an integer that its arithmetic on a one-element array of `type_num`
// refuses: `op(value, array)` where op is the given number protocol function. True when NumPy
// accepts it after all.
bool numpy_accepts(PyObject* value, int type_num, PyObject* (*op)(PyObject*, PyObject*), bool value_first) {
    npy_intp dims[1] = {1};
    Ref probe = Ref::steal(PyArray_ZEROS(1, dims, type_num, 0));
    if (!probe) {
        return false;
    }
    Ref r = Ref::steal(value_first ? op(value, probe.get()) : op(probe.get(), value));
    return bool(r);
}

// ---------------------------------------------------------------------------------------------
// FrameConfig

PyObject* frame_size_bytes(Call& c) {
    PyObject* self = c.arg(0);
    Ref width = getattr(self, "width");
    Ref height = width ? getattr(self, "height") : Ref();
    Ref product = height ? Ref::steal(PyNumber_Multiply(width.get(), height.get())) : Ref();
    Ref four = product ? Ref::steal(PyLong_FromLong(4)) : Ref();
    return four ? PyNumber_FloorDivide(product.get(), four.get()) : nullptr;
}

const FuncDef frame_size_bytes_def = {
    .name = "frame_size_bytes",
    .qualname = "FrameConfig.frame_size_bytes",
    .params = {{.name = "self"}},
    .returns = "int",
    .body = frame_size_bytes,
    .doc = "Bytes per frame: (width * height) // 4.",
    .int_result = true,
    .line = 44,
};

const char frame_config_doc[] = "Configuration for 2-bit packed frame format.";

// ---------------------------------------------------------------------------------------------
// unpack_frame

PyObject* unpack_frame(Call& c) {
    PyObject* data = c.arg(0);
    PyObject* width = c.arg(1);
    PyObject* height = c.arg(2);
    PyObject* timestamp = c.arg(3);
    // A negative width or height would make the frame size negative and decode bytes from the
    // end of the data.
    if (!at_least(width, 0, "width") || !at_least(height, 0, "height")) {
        return nullptr;
    }
    // The packed bytes are read in place (bytes are immutable); `np` is still the module's.
    if (!c.global("np")) {
        return nullptr;
    }
    const Py_ssize_t length = PyBytes_GET_SIZE(data);
    const auto* bytes = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data));

    Ref total = Ref::steal(PyNumber_Multiply(width, height));
    Ref four = total ? Ref::steal(PyLong_FromLong(4)) : Ref();
    Ref expected = four ? Ref::steal(PyNumber_FloorDivide(total.get(), four.get())) : Ref();
    Ref have = expected ? Ref::steal(PyLong_FromSsize_t(length)) : Ref();
    if (!have) {
        return nullptr;
    }
    const int short_data = PyObject_RichCompareBool(have.get(), expected.get(), Py_LT);
    if (short_data < 0) {
        return nullptr;
    }
    if (short_data) {
        PyErr_Format(PyExc_ValueError,
                     "Frame data too short: expected %S bytes for %Sx%S frame, got %zd.  "
                     "Possible causes: truncated read, wrong dimensions, or corrupt data.",
                     expected.get(), width, height, length);
        return nullptr;
    }
    const Py_ssize_t frame_bytes = PyLong_AsSsize_t(expected.get());  // 0 <= frame_bytes <= length
    if (frame_bytes < 0) {
        return nullptr;
    }

    const std::uint64_t n_events = kernels::count_active_pixels(bytes, static_cast<std::size_t>(frame_bytes));
    if (n_events == 0) {
        return no_events(c.globals).release();
    }
    // Events exist, so width * height >= 4 and width >= 1. Column and row come from the pixel
    // numbers narrowed to 32 bits, with NumPy's unsigned 32-bit arithmetic: a width beyond that
    // type gets NumPy's own OverflowError.
    const unsigned long long w = PyLong_AsUnsignedLongLong(width);
    if (w == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (w > 0xFFFFFFFFULL && !numpy_accepts(width, NPY_UINT32, PyNumber_Remainder, false)) {
        return nullptr;
    }
    // The timestamp as np.full(n, timestamp, dtype=np.uint64) takes it: values outside the type
    // get NumPy's error (through a one-element np.full).
    std::uint64_t t = 0;
    {
        const unsigned long long v = PyLong_AsUnsignedLongLong(timestamp);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            Ref np = c.global("np");
            Ref full = np ? getattr(np.get(), "full") : Ref();
            Ref uint64 = full ? getattr(np.get(), "uint64") : Ref();
            Ref one = uint64 ? Ref::steal(PyLong_FromLong(1)) : Ref();
            Ref probe = one ? call(full.get(), {one.get(), timestamp}, {{"dtype", uint64.get()}}) : Ref();
            if (!probe) {
                return nullptr;
            }
            t = to_uint64_wrapping(timestamp);
        } else {
            t = v;
        }
    }

    Ref events = empty_events(c.globals, n_events);
    if (!events) {
        return nullptr;
    }
    const bool ok = fill_events(events.get(), n_events, "txyp", [&](auto& sink) {
        kernels::decode_frame_u32_pixels(
            bytes, static_cast<std::size_t>(frame_bytes), w, t, sink,
            kernels::prefers_dense_road(n_events, static_cast<std::uint64_t>(frame_bytes)));
    });
    return ok ? events.release() : nullptr;
}

const FuncDef unpack_frame_def = {
    .name = "unpack_frame",
    .qualname = "unpack_frame",
    .params =
        {
            {.name = "data", .kind = Kind::Bytes, .annotation = "bytes"},
            {.name = "width", .kind = Kind::Int, .annotation = "int"},
            {.name = "height", .kind = Kind::Int, .annotation = "int"},
            {.name = "timestamp", .kind = Kind::Int, .annotation = "int"},
        },
    .returns = "np.ndarray",
    .body = unpack_frame,
    .doc =
        "Unpack a single 2-bit packed frame to events (fully vectorized NumPy).\n"
        "\n"
        "Format: 4 pixels per byte, most significant bits first, pixels in row-major order.\n"
        "    00 = no event, 01 = positive event (p=1), 10 = negative event (p=0), 11 = unused\n"
        "\n"
        "Args:\n"
        "    data: Raw frame bytes (width * height // 4 bytes; any further bytes are ignored)\n"
        "    width: Frame width in pixels\n"
        "    height: Frame height in pixels\n"
        "    timestamp: Timestamp in microseconds for all events in this frame\n"
        "\n"
        "Returns:\n"
        "    NumPy structured array with EVENT_DTYPE (t, x, y, p)\n"
        "\n"
        "Raises:\n"
        "    ValueError: If data is shorter than width * height // 4 bytes, or if width or height\n"
        "        is negative\n",
    .line = 51,
};

// ---------------------------------------------------------------------------------------------
// unpack_frames

// A run of whole frames and its timestamp terms (as 64-bit patterns).
struct Frames {
    const std::byte* bytes;
    Py_ssize_t frame_bytes;
    Py_ssize_t n_frames;
    std::uint64_t width;
    std::uint64_t start_frame;
    std::uint64_t interval;
};

// Runs at least this long, of frames no longer than grow_max_frame_bytes, are decoded in one
// pass into a growing result instead of a count pass and a fill pass: the second read of the
// input costs more than the rare growth steps. The result keeps room for the most that one frame
// can hold (4 events a byte), so long frames take the count-first road, whose result is exact.
constexpr Py_ssize_t grow_min_bytes = Py_ssize_t{1} << 22;
constexpr Py_ssize_t grow_max_frame_bytes = Py_ssize_t{1} << 20;

// True when `events` can be resized in place without leaving anything pointing at its old
// memory: a plain array that owns its data, with no base, no view and no other reference
// (the module's `np` made it, and a rebound one may keep views or references of its own).
bool resizable_alone(PyObject* events) {
    auto* a = reinterpret_cast<PyArrayObject*>(events);
    return PyArray_CheckExact(events) && Py_REFCNT(events) == 1 && PyArray_BASE(a) == nullptr &&
           PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA);
}

// Sets `events` (an array that resizable_alone accepts) to n records, moving its data if it
// must.
bool resize_events(PyObject* events, std::uint64_t n) {
    if (!resizable_alone(events)) {
        PyErr_SetString(PyExc_SystemError, "unpack_frames: the result array gained a reference while it was filled");
        return false;
    }
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyArray_Dims shape = {dims, 1};
    Ref done = Ref::steal(PyArray_Resize(reinterpret_cast<PyArrayObject*>(events), &shape, 0, NPY_CORDER));
    return bool(done);
}

// The events of a long run in one pass over the bytes, for the native record layout: the result
// array is made for an estimate from the first MiB (plus the most that one frame can hold),
// frames are decoded while a whole frame is sure to fit, the array grows by half (or to a new
// estimate) when it might not, and is cut to the events at the end. Growing and cutting reuse the
// allocation where the allocator can, so the result is the only large memory. Sets `taken` to
// false (and returns nullptr without an error) when the record type is another one, which the
// count-first road then serves.
PyObject* unpack_frames_in_one_pass(const Call& c, const Frames& run, bool& taken) {
    taken = true;
    const auto frame_bytes = static_cast<std::uint64_t>(run.frame_bytes);
    const auto n_frames = static_cast<std::uint64_t>(run.n_frames);
    const std::uint64_t run_bytes = frame_bytes * n_frames;
    const std::uint64_t frame_most = 4 * frame_bytes;  // events one frame can hold

    const std::uint64_t sample = run_bytes < (1u << 20) ? run_bytes : (1u << 20);
    const std::uint64_t sample_events = kernels::count_active_pixels(run.bytes, static_cast<std::size_t>(sample));
    // The expected events of `bytes` more bytes at the rate of `events` in `seen`, with 1/16 to
    // spare, plus one frame's most; never more than the bytes can hold.
    auto estimate = [frame_most](std::uint64_t events, std::uint64_t seen, std::uint64_t bytes) {
        const double expected = static_cast<double>(events) / static_cast<double>(seen) * static_cast<double>(bytes);
        const double most = 4.0 * static_cast<double>(bytes);
        const double guess = expected * 17.0 / 16.0 + static_cast<double>(frame_most);
        return static_cast<std::uint64_t>(guess < most ? guess : most);
    };
    const bool dense = kernels::prefers_dense_road(sample_events, sample);

    std::uint64_t capacity = estimate(sample_events, sample, run_bytes);
    Ref events = empty_events(c.globals, capacity);
    if (!events) {
        return nullptr;
    }
    if (!writes_records_directly(events.get(), capacity) || !resizable_alone(events.get())) {
        taken = false;
        return nullptr;
    }
    auto data_of = [&events] {
        return static_cast<std::byte*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(events.get())));
    };
    kernels::RecordSink sink{data_of(), static_cast<std::size_t>(capacity)};
    std::uint64_t j = 0;
    while (j < n_frames) {
        if (sink.room() < frame_most) {
            const std::uint64_t left = (n_frames - j) * frame_bytes;
            const std::uint64_t need = sink.written + estimate(sink.written, j * frame_bytes, left);
            const std::uint64_t half_more = capacity + capacity / 2;
            const std::uint64_t most = sink.written + 4 * left;
            capacity = need > half_more ? need : half_more;
            capacity = capacity < most ? capacity : most;
            if (!resize_events(events.get(), capacity)) {
                return nullptr;
            }
            sink.out = data_of();
            sink.capacity = static_cast<std::size_t>(capacity);
        }
        // Frames that surely fit, at least one.
        const std::uint64_t fit = sink.room() / frame_most;
        const std::uint64_t count = fit < n_frames - j ? fit : n_frames - j;
        kernels::decode_frames(run.bytes + j * frame_bytes, static_cast<std::size_t>(frame_bytes),
                               static_cast<std::size_t>(count), run.width, run.start_frame + j, run.interval, sink,
                               dense);
        j += count;
    }
    if (sink.written == 0) {
        return no_events(c.globals).release();
    }
    if (sink.written != capacity && !resize_events(events.get(), sink.written)) {
        return nullptr;
    }
    return events.release();
}

PyObject* unpack_frames(Call& c) {
    PyObject* data = c.arg(0);
    PyObject* width = c.arg(1);
    PyObject* height = c.arg(2);
    PyObject* frame_interval_us = c.arg(3);
    PyObject* start_frame = c.arg(4);
    // A negative width or height would make the frame size negative and decode bytes from the
    // end of the data.
    if (!at_least(width, 0, "width") || !at_least(height, 0, "height")) {
        return nullptr;
    }
    const Py_ssize_t length = PyBytes_GET_SIZE(data);
    const auto* bytes = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(data));

    // Frames of fewer than 4 pixels have no bytes: the division raises ZeroDivisionError.
    Ref pixels_per_frame = Ref::steal(PyNumber_Multiply(width, height));
    Ref four = pixels_per_frame ? Ref::steal(PyLong_FromLong(4)) : Ref();
    Ref frame_size = four ? Ref::steal(PyNumber_FloorDivide(pixels_per_frame.get(), four.get())) : Ref();
    Ref have = frame_size ? Ref::steal(PyLong_FromSsize_t(length)) : Ref();
    Ref n_frames_obj = have ? Ref::steal(PyNumber_FloorDivide(have.get(), frame_size.get())) : Ref();
    if (!n_frames_obj) {
        return nullptr;
    }
    const Py_ssize_t n_frames = PyLong_AsSsize_t(n_frames_obj.get());  // 0 <= n_frames <= length
    if (n_frames < 0) {
        return nullptr;
    }
    if (n_frames == 0) {
        return no_events(c.globals).release();
    }
    if (!c.global("np")) {
        return nullptr;
    }
    const Py_ssize_t frame_bytes = PyLong_AsSsize_t(frame_size.get());  // 1 <= frame_bytes <= length
    if (frame_bytes < 0) {
        return nullptr;
    }
    const Py_ssize_t run_bytes = n_frames * frame_bytes;
    // width * height <= 4 * length + 3 with height >= 1 here, so the width fits 64 bits.
    const unsigned long long w = PyLong_AsUnsignedLongLong(width);
    if (w == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    // Timestamps are (start_frame + j) * frame_interval_us in signed 64-bit arithmetic that
    // wraps, stored with the same bits as unsigned: arithmetic modulo 2^64 gives exactly those
    // bits.
    std::int64_t start = 0;
    std::int64_t interval = 0;
    const bool int64_times = to_int64(start_frame, start) && to_int64(frame_interval_us, interval);
    if (!int64_times) {
        PyErr_Clear();
    }
    const Frames run = {
        bytes, frame_bytes, n_frames, w, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(interval)};

    if (int64_times && run_bytes >= grow_min_bytes && frame_bytes <= grow_max_frame_bytes) {
        bool taken = false;
        PyObject* result = unpack_frames_in_one_pass(c, run, taken);
        if (taken) {
            return result;
        }
    }

    const std::uint64_t n_events = kernels::count_active_pixels(bytes, static_cast<std::size_t>(run_bytes));
    if (n_events == 0) {
        return no_events(c.globals).release();
    }
    Ref events = empty_events(c.globals, n_events);
    if (!events) {
        return nullptr;
    }
    std::uint64_t start_bits = run.start_frame;
    std::uint64_t interval_bits = run.interval;
    if (!int64_times) {
        // Values beyond the signed 64-bit range get NumPy's own error from the same sum and
        // product on a one-element int64 array.
        npy_intp dims[1] = {1};
        Ref indices = Ref::steal(PyArray_ZEROS(1, dims, NPY_INT64, 0));
        Ref sum = indices ? Ref::steal(PyNumber_Add(start_frame, indices.get())) : Ref();
        Ref product = sum ? Ref::steal(PyNumber_Multiply(sum.get(), frame_interval_us)) : Ref();
        if (!product) {
            return nullptr;
        }
        start_bits = to_uint64_wrapping(start_frame);
        interval_bits = to_uint64_wrapping(frame_interval_us);
    }
    const bool dense = kernels::prefers_dense_road(n_events, static_cast<std::uint64_t>(run_bytes));
    const bool ok = fill_events(events.get(), n_events, "xypt", [&](auto& sink) {
        kernels::decode_frames(bytes, static_cast<std::size_t>(frame_bytes), static_cast<std::size_t>(n_frames), w,
                               start_bits, interval_bits, sink, dense);
    });
    return ok ? events.release() : nullptr;
}

const FuncDef unpack_frames_def = {
    .name = "unpack_frames",
    .qualname = "unpack_frames",
    .params =
        {
            {.name = "data", .kind = Kind::Bytes, .annotation = "bytes"},
            {.name = "width", .kind = Kind::Int, .annotation = "int"},
            {.name = "height", .kind = Kind::Int, .annotation = "int"},
            {.name = "frame_interval_us", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000)},
            {.name = "start_frame", .kind = Kind::Int, .annotation = "int", .value = Default::integer(0)},
        },
    .returns = "np.ndarray",
    .body = unpack_frames,
    .doc =
        "Unpack multiple consecutive 2-bit packed frames (fully vectorized).\n"
        "\n"
        "Processes all frames in a single NumPy pass instead of looping per frame.\n"
        "At 10K FPS with 1280x720, this handles ~2.3 GB/s of raw data.\n"
        "\n"
        "Args:\n"
        "    data: Raw bytes containing one or more frames\n"
        "    width: Frame width\n"
        "    height: Frame height\n"
        "    frame_interval_us: Microseconds between consecutive frames\n"
        "    start_frame: Starting frame number for timestamp calculation\n"
        "\n"
        "Returns:\n"
        "    Concatenated event array from all frames, sorted by timestamp\n",
    .line = 101,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "2-bit packed FPGA frame unpacking.\n"
    "\n"
    "Unpacks the 2-bit packed frames of an FPGA camera readout into event streams\n"
    "(OMBRIX event arrays).\n"
    "\n"
    "Format (per pixel, 4 pixels per byte, most significant bit pair first):\n"
    "    00 = no event\n"
    "    01 = positive event (p=1)\n"
    "    10 = negative event (p=0)\n"
    "    11 = unused\n"
    "\n"
    "Frame: 1280x720 pixels = 230,400 bytes\n"
    "Timestamp = frame_number * frame_interval_us\n";

bool exec_pixpack(ModuleBuilder& b) {
    b.statement(29);
    {
        Ref annotations = Ref::steal(
            Py_BuildValue("{ssssss}", "width", "int", "height", "int", "frame_interval_us", "int"));
        Ref interval_default = Ref::steal(PyLong_FromLong(1000));
        Ref size_property = b.property(frame_size_bytes_def);
        Ref dataclass = size_property && annotations && interval_default ? b.global("dataclass") : Ref();
        if (!dataclass) {
            return false;
        }
        Ref cls = b.make_class("FrameConfig", frame_config_doc,
                               {{"__annotations__", annotations.get()},
                                {"frame_interval_us", interval_default.get()},
                                {"frame_size_bytes", size_property.get()}});
        if (!cls || !b.bind("FrameConfig", call(dataclass.get(), {cls.get()}))) {
            return false;
        }
    }
    b.statement(48);
    {
        Ref cls = b.global("FrameConfig");
        Ref w = Ref::steal(PyLong_FromLong(1280));
        Ref h = Ref::steal(PyLong_FromLong(720));
        if (!cls || !w || !h ||
            !b.bind("DEFAULT_CONFIG", call(cls.get(), {}, {{"width", w.get()}, {"height", h.get()}}))) {
            return false;
        }
    }
    return b.def(unpack_frame_def) && b.def(unpack_frames_def);
}

const ModuleSpec spec = {
    .short_name = "pixpack",
    .full_name = "ombrix.io.pixpack",
    .source_unit = "src/ombrix/io/pixpack",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 21, .module = "dataclasses", .names = {"dataclass"}},
            {.line = 22, .module = "typing", .names = {"Optional"}},
            {.line = 24, .module = "numpy", .as = "np"},
            {.line = 26, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .exec = exec_pixpack,
};

}  // namespace

PyMODINIT_FUNC PyInit_pixpack(void) { return ombrix::frame::init_module(spec); }
