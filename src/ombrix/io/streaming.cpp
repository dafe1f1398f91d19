// ombrix.io.streaming: the event record, random events, the event buffer and the buffered
// file reader. The file reads top to bottom like the module's load: its functions and classes,
// then the exec step that defines them in order.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL ombrix_streaming_ARRAY_API
#include "frame/frame.hpp"

#include <numpy/arrayobject.h>

#include <cstring>
#include <memory>

namespace {

using ombrix::frame::Call;
using ombrix::frame::FuncDef;
using ombrix::frame::Kind;
using ombrix::frame::ModuleBuilder;
using ombrix::frame::Ref;
using ombrix::frame::call;
using ombrix::frame::call_method;
using ombrix::frame::getattr;
using ombrix::frame::set_item;

bool set_attr(PyObject* obj, const char* name, PyObject* value) {
    return value && PyObject_SetAttrString(obj, name, value) == 0;
}

// `with cm as target:` for one block: the context manager's __exit__ is called with the
// exception in flight, or with three Nones when the block ends normally.
class WithBlock {
public:
    // Enters `cm`; returns what __enter__ gave, or an empty Ref with an error set.
    Ref enter(PyObject* cm) {
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(cm)));
        Ref enter_fn = getattr(type.get(), "__enter__");
        exit_ = enter_fn ? getattr(type.get(), "__exit__") : Ref();
        if (!exit_) {
            return {};
        }
        cm_ = Ref::borrow(cm);
        Ref target = call(enter_fn.get(), {cm});
        if (!target) {
            exit_.reset();
        }
        return target;
    }
    bool active() const { return bool(exit_); }
    // Leaves the block normally. Returns false with an error set if __exit__ fails.
    bool leave() {
        Ref exit_fn = std::move(exit_);
        Ref cm = std::move(cm_);
        return bool(call(exit_fn.get(), {cm.get(), Py_None, Py_None, Py_None}));
    }
    // Leaves the block with the current exception. Returns true when __exit__ suppressed it
    // (no error is set then), false when an exception goes on.
    bool leave_with_error() {
        Ref exit_fn = std::move(exit_);
        Ref cm = std::move(cm_);
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* tb = PyException_GetTraceback(exc);
        Ref res = call(exit_fn.get(), {cm.get(), reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb : Py_None});
        Py_XDECREF(tb);
        if (!res) {
            PyObject* later = PyErr_GetRaisedException();
            PyException_SetContext(later, exc);
            PyErr_SetRaisedException(later);
            return false;
        }
        const int suppress = PyObject_IsTrue(res.get());
        if (suppress < 0) {
            Py_DECREF(exc);
            return false;
        }
        if (suppress) {
            Py_DECREF(exc);
            return true;
        }
        PyErr_SetRaisedException(exc);
        return false;
    }
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(exit_.get());
        Py_VISIT(cm_.get());
        return 0;
    }

private:
    Ref exit_;
    Ref cm_;
};

// `np.<name>(args..., dtype=dtype)` through the module's current `np`.
Ref np_call(const Call& c, const char* name, std::initializer_list<PyObject*> args, PyObject* dtype) {
    Ref np = c.global("np");
    Ref fn = np ? getattr(np.get(), name) : Ref();
    if (!fn) {
        return {};
    }
    return call(fn.get(), args, {{"dtype", dtype}});
}

// Records [start, stop) of an array, a view.
Ref slice(PyObject* array, PyObject* start, PyObject* stop) {
    Ref s = Ref::steal(PySlice_New(start, stop, nullptr));
    return s ? Ref::steal(PyObject_GetItem(array, s.get())) : Ref();
}

// ---------------------------------------------------------------------------------------------
// BufferedEventReader

PyObject* reader_init(Call& c) {
    PyObject* self = c.arg(0);
    if (!set_attr(self, "path", c.arg(1)) || !set_attr(self, "chunk_size", c.arg(2)) ||
        !set_attr(self, "dtype", c.arg(3))) {
        return nullptr;
    }
    Ref itemsize = getattr(c.arg(3), "itemsize");
    if (!set_attr(self, "_event_size", itemsize.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The iteration body: open the file at the first request, then one read per chunk; the file
// is closed on every end through its context manager.
class ReaderChunks final : public ombrix::frame::GenBody {
public:
    ReaderChunks(const Call& c) : self_(Ref::borrow(c.arg(0))), open_(Ref::borrow(c.closure)),
                                  globals_(c.globals) {}

    PyObject* resume() override {
        if (!started_) {
            started_ = true;
            Ref path = getattr(self_.get(), "path");
            Ref mode = path ? Ref::steal(PyUnicode_FromString("rb")) : Ref();
            Ref file = mode ? call(open_.get(), {path.get(), mode.get()}) : Ref();
            if (!file) {
                return nullptr;
            }
            file_ = with_.enter(file.get());
            if (!file_) {
                return nullptr;
            }
        }
        PyObject* chunk = next_chunk();
        if (chunk || !with_.active()) {
            return chunk;
        }
        if (PyErr_Occurred()) {
            return thrown();
        }
        // End of file: leave the block; an error from closing is the generator's error.
        file_.reset();
        with_.leave();
        return nullptr;
    }

    PyObject* thrown() override {
        if (!with_.active()) {
            return nullptr;
        }
        file_.reset();
        with_.leave_with_error();  // suppressed or not, the generator ends here
        return nullptr;
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        Py_VISIT(open_.get());
        Py_VISIT(file_.get());
        return with_.traverse(visit, arg);
    }

private:
    // The next non-empty chunk; nullptr without an error at the end of the file. The names it
    // looks up on every pass are interned once per generator, since a pass is one read.
    PyObject* next_chunk() {
        if (!names_ready_ && !make_names()) {
            return nullptr;
        }
        for (;;) {
            Ref event_size = Ref::steal(PyObject_GetAttr(self_.get(), name_event_size_.get()));
            Ref chunk_size = event_size ? Ref::steal(PyObject_GetAttr(self_.get(), name_chunk_size_.get())) : Ref();
            Ref n = chunk_size ? Ref::steal(PyNumber_Multiply(event_size.get(), chunk_size.get())) : Ref();
            if (!n) {
                return nullptr;
            }
            PyObject* read_args[] = {file_.get(), n.get()};
            Ref data = Ref::steal(PyObject_VectorcallMethod(name_read_.get(), read_args,
                                                            2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!data) {
                return nullptr;
            }
            const Py_ssize_t len = PyObject_Size(data.get());
            if (len <= 0) {
                return nullptr;  // end of file, or an error from a length that cannot be taken
            }
            Ref dtype = Ref::steal(PyObject_GetAttr(self_.get(), name_dtype_.get()));
            PyObject* np = nullptr;
            if (!dtype || PyDict_GetItemRef(globals_, name_np_.get(), &np) < 0) {
                return nullptr;
            }
            Ref np_ref = np ? Ref::steal(np) : ombrix::frame::lookup_global(globals_, "np");
            Ref frombuffer = np_ref ? Ref::steal(PyObject_GetAttr(np_ref.get(), name_frombuffer_.get())) : Ref();
            if (!frombuffer) {
                return nullptr;
            }
            PyObject* fb_args[] = {data.get(), dtype.get()};
            Ref chunk = Ref::steal(PyObject_Vectorcall(frombuffer.get(), fb_args, 1, kwnames_dtype_.get()));
            if (!chunk) {
                return nullptr;
            }
            const Py_ssize_t records = PyObject_Size(chunk.get());
            if (records < 0) {
                return nullptr;
            }
            if (records > 0) {
                return chunk.release();
            }
        }
    }

    bool make_names() {
        name_event_size_ = Ref::steal(PyUnicode_InternFromString("_event_size"));
        name_chunk_size_ = Ref::steal(PyUnicode_InternFromString("chunk_size"));
        name_dtype_ = Ref::steal(PyUnicode_InternFromString("dtype"));
        name_read_ = Ref::steal(PyUnicode_InternFromString("read"));
        name_np_ = Ref::steal(PyUnicode_InternFromString("np"));
        name_frombuffer_ = Ref::steal(PyUnicode_InternFromString("frombuffer"));
        kwnames_dtype_ = name_dtype_ ? Ref::steal(PyTuple_Pack(1, name_dtype_.get())) : Ref();
        names_ready_ = name_event_size_ && name_chunk_size_ && name_read_ && name_np_ && name_frombuffer_ &&
                       kwnames_dtype_;
        return names_ready_;
    }

    Ref name_event_size_, name_chunk_size_, name_dtype_, name_read_, name_np_, name_frombuffer_, kwnames_dtype_;
    bool names_ready_ = false;
    Ref self_;
    Ref open_;
    PyObject* globals_;  // borrowed: the reader's module namespace lives as long as the module
    Ref file_;
    WithBlock with_;
    bool started_ = false;
};

PyObject* reader_iter(Call& c) {
    return ombrix::frame::make_generator(c, std::make_unique<ReaderChunks>(c));
}

PyObject* reader_read_all(Call& c) {
    PyObject* self = c.arg(0);
    Ref path = getattr(self, "path");
    Ref mode = path ? Ref::steal(PyUnicode_FromString("rb")) : Ref();
    Ref file = mode ? call(c.closure, {path.get(), mode.get()}) : Ref();
    if (!file) {
        return nullptr;
    }
    WithBlock with;
    Ref f = with.enter(file.get());
    if (!f) {
        return nullptr;
    }
    Ref data = call_method(f.get(), "read");
    f.reset();
    if (!data) {
        with.leave_with_error();
        return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    }
    if (!with.leave()) {
        return nullptr;
    }
    const Py_ssize_t len = PyObject_Size(data.get());
    if (len < 0) {
        return nullptr;
    }
    Ref dtype = getattr(self, "dtype");
    if (!dtype) {
        return nullptr;
    }
    if (len == 0) {
        Ref empty = Ref::steal(PyList_New(0));
        return empty ? np_call(c, "array", {empty.get()}, dtype.get()).release() : nullptr;
    }
    Ref view = np_call(c, "frombuffer", {data.get()}, dtype.get());
    return view ? call_method(view.get(), "copy").release() : nullptr;
}

const FuncDef reader_init_def = {
    "__init__",
    "BufferedEventReader.__init__",
    "BufferedEventReader.__init__(self, str path: str, int chunk_size: int = 10000, dtype: np.dtype = EVENT_DTYPE)",
    {
        {"self", Kind::Object, nullptr},
        {"path", Kind::Str, "str"},
        {"chunk_size", Kind::Int, "int"},
        {"dtype", Kind::Object, "np.dtype"},
    },
    nullptr,
    reader_init,
    false,
    60,
};

const FuncDef reader_iter_def = {
    "__iter__",
    "BufferedEventReader.__iter__",
    "BufferedEventReader.__iter__(self) -> Generator[np.ndarray, None, None]\n"
    "\n"
    "Yield event chunks from file.",
    {{"self", Kind::Object, nullptr}},
    "Generator[np.ndarray, None, None]",
    reader_iter,
    false,
    66,
};

const FuncDef reader_read_all_def = {
    "read_all",
    "BufferedEventReader.read_all",
    "BufferedEventReader.read_all(self) -> np.ndarray\n"
    "\n"
    "Read the entire file into one array.\n"
    "\n"
    "Memory warning:\n"
    "    The complete file is loaded into RAM in a single call, which is unsuitable for\n"
    "    multi-gigabyte recordings. Use the chunked iterator for large files instead; it keeps\n"
    "    only chunk_size events in memory at a time.\n"
    "\n"
    "Returns:\n"
    "    NumPy structured array of all events\n",
    {{"self", Kind::Object, nullptr}},
    "np.ndarray",
    reader_read_all,
    false,
    78,
};

const char reader_doc[] =
    "Buffered reader for event streams from binary files.\n"
    "\n"
    "Reads events in chunks using NumPy's zero-copy frombuffer for maximum throughput\n"
    "(23M+ events/sec on typical hardware).\n"
    "\n"
    "Args:\n"
    "    path: Path to the binary event file\n"
    "    chunk_size: Number of events per chunk\n"
    "    dtype: NumPy structured dtype for the events\n"
    "\n"
    "Example:\n"
    "    >>> reader = BufferedEventReader(\"events.bin\", chunk_size=10000)\n"
    "    >>> for chunk in reader:\n"
    "    ...     print(len(chunk), chunk['t'][0], chunk['t'][-1])\n";

// ---------------------------------------------------------------------------------------------
// EventBuffer

PyObject* buffer_init(Call& c) {
    PyObject* self = c.arg(0);
    PyObject* capacity = c.arg(1);
    Ref dtype = c.global("EVENT_DTYPE");
    Ref array = dtype ? np_call(c, "empty", {capacity}, dtype.get()) : Ref();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!array || !zero || !set_attr(self, "_buffer", array.get()) || !set_attr(self, "_size", zero.get()) ||
        !set_attr(self, "_capacity", capacity)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Copies the records of `events` into records [at, at + n) of `dst` with one memmove, when
// that is exactly what the slice assignment would do: `dst` is a plain one-dimensional,
// contiguous, writeable array, `events` a contiguous one-dimensional array of n records of an
// equivalent type without object references, and the n records lie inside `dst`. `_size`,
// `_buffer` and the argument are ordinary attributes that any caller can set, so each of these
// is checked here; when one fails the general path runs. Returns true when done.
bool copy_same_records(PyObject* dst, PyObject* size, PyObject* events, Py_ssize_t n) {
    if (n == 0 || !PyArray_CheckExact(dst) || !PyArray_Check(events)) {
        return false;
    }
    const Py_ssize_t at = PyLong_Check(size) ? PyLong_AsSsize_t(size) : -1;
    if (at < 0) {
        PyErr_Clear();  // a negative, huge or non-integer `_size`: the slice decides
        return false;
    }
    auto* out = reinterpret_cast<PyArrayObject*>(dst);
    auto* src = reinterpret_cast<PyArrayObject*>(events);
    PyArray_Descr* type = PyArray_DESCR(out);
    const npy_intp itemsize = PyDataType_ELSIZE(type);
    if (PyArray_NDIM(out) != 1 || PyArray_NDIM(src) != 1 || !PyArray_IS_C_CONTIGUOUS(out) ||
        !PyArray_IS_C_CONTIGUOUS(src) || !PyArray_ISWRITEABLE(out) || PyArray_DIM(src, 0) != n ||
        itemsize <= 0 || PyDataType_ELSIZE(PyArray_DESCR(src)) != itemsize || PyDataType_REFCHK(type) ||
        PyDataType_REFCHK(PyArray_DESCR(src)) || at > PyArray_DIM(out, 0) || n > PyArray_DIM(out, 0) - at ||
        !PyArray_EquivTypes(type, PyArray_DESCR(src))) {
        return false;
    }
    // memmove: the records may come from the buffer itself
    std::memmove(PyArray_BYTES(out) + at * itemsize, PyArray_BYTES(src), static_cast<size_t>(n * itemsize));
    return true;
}

PyObject* buffer_append(Call& c) {
    PyObject* self = c.arg(0);
    PyObject* events = c.arg(1);
    const Py_ssize_t n = PyObject_Size(events);
    if (n < 0) {
        return nullptr;
    }
    Ref size = getattr(self, "_size");
    Ref capacity = size ? getattr(self, "_capacity") : Ref();
    Ref count = Ref::steal(PyLong_FromSsize_t(n));
    Ref end = capacity && count ? Ref::steal(PyNumber_Add(size.get(), count.get())) : Ref();
    if (!end) {
        return nullptr;
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!zero || !two) {
        return nullptr;
    }
    for (;;) {
        const int more = PyObject_RichCompareBool(end.get(), capacity.get(), Py_GT);
        if (more < 0) {
            return nullptr;
        }
        if (!more) {
            break;
        }
        // Doubling; a buffer made with capacity 0 grows from 1, since 0 doubled stays 0.
        const int positive = PyObject_RichCompareBool(capacity.get(), zero.get(), Py_GT);
        if (positive < 0) {
            return nullptr;
        }
        Ref grown = positive ? Ref::steal(PyNumber_Multiply(capacity.get(), two.get()))
                             : Ref::steal(PyLong_FromLong(1));
        Ref dtype = grown ? c.global("EVENT_DTYPE") : Ref();
        Ref fresh = dtype ? np_call(c, "empty", {grown.get()}, dtype.get()) : Ref();
        Ref old = fresh ? getattr(self, "_buffer") : Ref();
        Ref kept = old ? slice(old.get(), Py_None, size.get()) : Ref();
        Ref front = kept ? slice(fresh.get(), Py_None, size.get()) : Ref();
        if (!front) {
            return nullptr;
        }
        if (PyObject_Length(kept.get()) > 0) {
            Ref s = Ref::steal(PySlice_New(Py_None, size.get(), nullptr));
            if (!s || PyObject_SetItem(fresh.get(), s.get(), kept.get()) < 0) {
                return nullptr;
            }
        }
        if (!set_attr(self, "_capacity", grown.get()) || !set_attr(self, "_buffer", fresh.get())) {
            return nullptr;
        }
        capacity = std::move(grown);
    }
    Ref buffer = getattr(self, "_buffer");
    if (!buffer) {
        return nullptr;
    }
    if (!copy_same_records(buffer.get(), size.get(), events, n)) {
        Ref s = Ref::steal(PySlice_New(size.get(), end.get(), nullptr));
        if (!s || PyObject_SetItem(buffer.get(), s.get(), events) < 0) {
            return nullptr;
        }
    }
    if (!set_attr(self, "_size", end.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* buffer_flush(Call& c) {
    PyObject* self = c.arg(0);
    Ref buffer = getattr(self, "_buffer");
    Ref size = buffer ? getattr(self, "_size") : Ref();
    Ref view = size ? slice(buffer.get(), Py_None, size.get()) : Ref();
    Ref copy = view ? call_method(view.get(), "copy") : Ref();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!copy || !set_attr(self, "_size", zero.get())) {
        return nullptr;
    }
    return copy.release();
}

PyObject* buffer_len(Call& c) { return getattr(c.arg(0), "_size").release(); }

PyObject* buffer_events(Call& c) {
    PyObject* self = c.arg(0);
    Ref buffer = getattr(self, "_buffer");
    Ref size = buffer ? getattr(self, "_size") : Ref();
    return size ? slice(buffer.get(), Py_None, size.get()).release() : nullptr;
}

const FuncDef buffer_init_def = {
    "__init__",
    "EventBuffer.__init__",
    "EventBuffer.__init__(self, int capacity: int = 50000)",
    {{"self", Kind::Object, nullptr}, {"capacity", Kind::Int, "int"}},
    nullptr,
    buffer_init,
    false,
    110,
};

const FuncDef buffer_append_def = {
    "append",
    "EventBuffer.append",
    "EventBuffer.append(self, events: np.ndarray) -> None\n"
    "\n"
    "Append events to the buffer.\n"
    "\n"
    "Resizes automatically if needed (doubling strategy).\n"
    "\n"
    "Args:\n"
    "    events: NumPy structured array with EVENT_DTYPE\n",
    {{"self", Kind::Object, nullptr}, {"events", Kind::Object, "np.ndarray"}},
    "None",
    buffer_append,
    false,
    116,
};

const FuncDef buffer_flush_def = {
    "flush",
    "EventBuffer.flush",
    "EventBuffer.flush(self) -> np.ndarray\n"
    "\n"
    "Flush and return all buffered events, resetting the buffer.\n",
    {{"self", Kind::Object, nullptr}},
    "np.ndarray",
    buffer_flush,
    false,
    140,
};

const FuncDef buffer_len_def = {
    "__len__",
    "EventBuffer.__len__",
    "EventBuffer.__len__(self) -> int",
    {{"self", Kind::Object, nullptr}},
    "int",
    buffer_len,
    true,
    150,
};

const FuncDef buffer_events_def = {
    "events",
    "EventBuffer.events",
    "EventBuffer.events(self) -> np.ndarray\n"
    "\n"
    "Current buffered events (view, not copy).\n",
    {{"self", Kind::Object, nullptr}},
    "np.ndarray",
    buffer_events,
    false,
    154,
};

const char buffer_doc[] =
    "In-memory event buffer for accumulating streaming events.\n"
    "\n"
    "Provides append/flush semantics for building event batches from multiple sources or\n"
    "time steps.\n"
    "\n"
    "Args:\n"
    "    capacity: Initial buffer capacity (number of events)\n"
    "\n"
    "Example:\n"
    "    >>> buf = EventBuffer(capacity=50000)\n"
    "    >>> buf.append(events_chunk_1)\n"
    "    >>> buf.append(events_chunk_2)\n"
    "    >>> all_events = buf.flush()\n";

// ---------------------------------------------------------------------------------------------
// generate_random_events

// Draws through the module's `np.random.randint`, looked up anew, with a NumPy integer type.
Ref draw(const Call& c, PyObject* high, PyObject* size, const char* dtype) {
    Ref np = c.global("np");
    Ref random = np ? getattr(np.get(), "random") : Ref();
    Ref randint = random ? getattr(random.get(), "randint") : Ref();
    Ref type = randint ? getattr(np.get(), dtype) : Ref();
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!type || !zero) {
        return {};
    }
    return call(randint.get(), {zero.get(), high}, {{"size", size}, {"dtype", type.get()}});
}

PyObject* generate_random_events(Call& c) {
    PyObject* n_events = c.arg(0);
    PyObject* sensor_size = c.arg(1);
    PyObject* duration_us = c.arg(2);

    Ref np = c.global("np");
    Ref dtype = np ? c.global("EVENT_DTYPE") : Ref();
    Ref empty = dtype ? getattr(np.get(), "empty") : Ref();
    Ref events = empty ? call(empty.get(), {n_events}, {{"dtype", dtype.get()}}) : Ref();
    if (!events) {
        return nullptr;
    }

    Ref t = draw(c, duration_us, n_events, "uint64");
    np = t ? c.global("np") : Ref();
    Ref sorted = np ? call_method(np.get(), "sort", {t.get()}) : Ref();
    if (!sorted || !set_item(events.get(), "t", sorted.get())) {
        return nullptr;
    }
    // Items 0 and 1 are read just before their draws, so a short tuple fails after the
    // earlier draws have consumed the generator.
    static const char* const fields[] = {"x", "y"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* high = PyTuple_GetItem(sensor_size, i);  // borrowed; IndexError when short
        if (!high) {
            return nullptr;
        }
        Ref col = draw(c, high, n_events, "uint16");
        if (!col || !set_item(events.get(), fields[i], col.get())) {
            return nullptr;
        }
    }
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref p = two ? draw(c, two.get(), n_events, "uint8") : Ref();
    if (!p || !set_item(events.get(), "p", p.get())) {
        return nullptr;
    }
    return events.release();
}

const FuncDef generate_random_events_def = {
    "generate_random_events",
    "generate_random_events",
    "generate_random_events(int n_events: int, tuple sensor_size: Tuple[int, int] = (640, 480), "
    "int duration_us: int = 1000000) -> np.ndarray\n"
    "\n"
    "Generate random events for testing.\n"
    "\n"
    "Args:\n"
    "    n_events: Number of events\n"
    "    sensor_size: (width, height) of the sensor\n"
    "    duration_us: Duration in microseconds\n"
    "\n"
    "Returns:\n"
    "    NumPy structured array of random events, sorted by timestamp\n",
    {
        {"n_events", Kind::Int, "int"},
        {"sensor_size", Kind::Tuple, "Tuple[int, int]"},
        {"duration_us", Kind::Int, "int"},
    },
    "np.ndarray",
    generate_random_events,
    false,
    40,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Streaming event I/O.\n"
    "\n"
    "Buffered, zero-copy event reading from files and generators. All operations use NumPy\n"
    "structured arrays for vectorised processing.\n"
    "\n"
    "Event format (OMBRIX native):\n"
    "    t: timestamp in microseconds (uint64)\n"
    "    x: x coordinate (uint16)\n"
    "    y: y coordinate (uint16)\n"
    "    p: polarity, 0 or 1 (uint8)\n";

bool exec_streaming(ModuleBuilder& b) {
    b.statement(1);
    if (!b.import_from("typing", {"Generator", "Optional", "Tuple"})) {
        return false;
    }
    b.statement(2);
    if (!b.import_as("numpy", "np") || PyArray_ImportNumPyAPI() < 0) {
        return false;
    }
    b.statement(3);
    {
        Ref np = b.global("np");
        Ref fields = Ref::steal(Py_BuildValue("[(ss)(ss)(ss)(ss)]", "t", "<u8", "x", "<u2", "y", "<u2", "p", "u1"));
        Ref dtype_type = np && fields ? getattr(np.get(), "dtype") : Ref();
        if (!dtype_type || !b.bind("EVENT_DTYPE", call(dtype_type.get(), {fields.get()}))) {
            return false;
        }
    }
    b.statement(4);
    {
        Ref dtype_default = b.global("EVENT_DTYPE");
        if (!dtype_default) {
            return false;
        }
        Ref defaults = Ref::steal(Py_BuildValue("(iO)", 10000, dtype_default.get()));
        PyObject* open = b.builtin("open");
        if (!defaults || !open) {
            return false;
        }
        Ref init = b.function(reader_init_def, std::move(defaults));
        Ref iter = b.function(reader_iter_def, {}, Ref::borrow(open));
        Ref read_all = b.function(reader_read_all_def, {}, Ref::borrow(open));
        Ref cls = b.make_class("BufferedEventReader", reader_doc,
                               {{"__init__", init.get()}, {"__iter__", iter.get()}, {"read_all", read_all.get()}});
        if (!b.bind("BufferedEventReader", std::move(cls))) {
            return false;
        }
    }
    b.statement(5);
    {
        PyObject* property = b.builtin("property");
        Ref getter = property ? b.function(buffer_events_def) : Ref();
        Ref events = getter ? call(property, {getter.get()}) : Ref();
        if (!events) {
            return false;
        }
        Ref init = b.function(buffer_init_def, Ref::steal(Py_BuildValue("(i)", 50000)));
        Ref append = b.function(buffer_append_def);
        Ref flush = b.function(buffer_flush_def);
        Ref len = b.function(buffer_len_def);
        Ref cls = b.make_class("EventBuffer", buffer_doc,
                               {{"__init__", init.get()},
                                {"append", append.get()},
                                {"flush", flush.get()},
                                {"__len__", len.get()},
                                {"events", events.get()}});
        if (!b.bind("EventBuffer", std::move(cls))) {
            return false;
        }
    }
    if (!b.register_generator_type()) {
        return false;
    }
    b.statement(40);
    return b.def(generate_random_events_def, Ref::steal(Py_BuildValue("((ii)i)", 640, 480, 1000000)));
}

const ombrix::frame::ModuleSpec spec = {
    "streaming",
    "ombrix.io.streaming",
    "src/ombrix/io/streaming",
    module_doc,
    {"property", "open"},
    exec_streaming,
};

}  // namespace

PyMODINIT_FUNC PyInit_streaming(void) { return ombrix::frame::init_module(spec); }
