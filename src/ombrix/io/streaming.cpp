// ombrix.io.streaming: the event record, random events, the event buffer and the buffered
// file reader. The file reads top to bottom like the module's load: its functions and classes,
// then the exec step that defines them in order.
#include "frame/host.hpp"
#include "frame/numpy.hpp"

#include <cstring>
#include <memory>

namespace {

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// A null value counts as failure, with the exception that produced it left in place. Callers can
// therefore pass the result of a failed lookup or allocation straight in and test once, as
// reader_init does with itemsize.
bool set_attr(PyObject* obj, const char* name, PyObject* value) {
    return value && PyObject_SetAttrString(obj, name, value) == 0;
}

// Records [start, stop) of an array, a view.
Ref slice(PyObject* array, PyObject* start, PyObject* stop) {
    // Passing Py_None as start means from the beginning. The null step stands for None, so the
    // records stay adjacent. The subscript goes through the object's own item protocol, so NumPy's
    // clipping applies when stop lies past the end.
    Ref s = Ref::steal(PySlice_New(start, stop, nullptr));
    return s ? Ref::steal(PyObject_GetItem(array, s.get())) : Ref();
}

// ---------------------------------------------------------------------------------------------
// BufferedEventReader

PyObject* reader_init(Call& c) {
    PyObject* self = c.arg(0);
    // The chain stops at the first attribute that cannot be set; those already stored stay on the
    // object.
    if (!set_attr(self, "path", c.arg(1)) || !set_attr(self, "chunk_size", c.arg(2)) ||
        !set_attr(self, "dtype", c.arg(3))) {
        return nullptr;
    }
    // The record size is taken from the dtype once, here. next_chunk reads `_event_size` and
    // `dtype` as two separate attributes, so assigning a new dtype later leaves the byte count per
    // read as it was.
    Ref itemsize = getattr(c.arg(3), "itemsize");
    if (!set_attr(self, "_event_size", itemsize.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The iteration body: open the file at the first request, then one read per chunk; the file
// is closed on every end through its context manager.
class ReaderChunks final : public GenBody {
public:
    // Takes its own references to the reader and to `open`, because the generator outlives the
    // call that made it. Nothing is opened here, so a missing file raises at the first request for
    // a chunk and not when iteration is set up.
    ReaderChunks(const Call& c) : self_(Ref::borrow(c.arg(0))), open_(Ref::borrow(c.closure)), globals_(c.globals) {}

    // A returned chunk is one yield. Null with an exception set raises out of the generator, and
    // null without one ends it.
    PyObject* resume() override {
        if (!started_) {
            started_ = true;
            Ref path = getattr(self_.get(), "path");
            Ref mode = path ? Ref::steal(PyUnicode_FromString("rb")) : Ref();
            Ref file = mode ? call(open_.get(), {path.get(), mode.get()}) : Ref();
            if (!file) {
                return nullptr;
            }
            // Reads go to the object that entering the context manager returns, which need not be
            // the one `open` returned.
            file_ = with_.enter(file.get());
            if (!file_) {
                return nullptr;
            }
        }
        PyObject* chunk = next_chunk();
        // A chunk is handed out with the block still open, so the file stays open between yields.
        // A null result with the block no longer active has nothing left to close and passes
        // straight through.
        if (chunk || !with_.active()) {
            return chunk;
        }
        // next_chunk returns null both for a failure and for the end of the file; the pending
        // exception is what tells them apart. A failure takes the same exit as an exception thrown
        // in from outside.
        if (PyErr_Occurred()) {
            return thrown();
        }
        // End of file: leave the block; an error from closing is the generator's error.
        file_.reset();
        // The result needs no test: if closing fails the exception is pending, if it succeeds none
        // is, and the null returned next means the right thing in both cases.
        with_.leave();
        return nullptr;
    }

    // Ends the generator while an exception is pending. Without an active block, as before the
    // first chunk or after the end, there is no file to close and the exception simply carries on.
    PyObject* thrown() override {
        if (!with_.active()) {
            return nullptr;
        }
        file_.reset();
        with_.leave_with_error();  // suppressed or not, the generator ends here
        return nullptr;
    }

    // Reports the owned references to the cycle collector, since a reader can end up referring to
    // its own generator. Py_VISIT skips null, so an unopened `file_` is fine. `globals_` is left
    // out because it is borrowed, and the interned names because strings cannot form cycles.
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
        // Another pass happens only when non-empty data gave an array of no records. The reader's
        // attributes are fetched again on each pass, so a changed `chunk_size` takes effect at the
        // next read.
        for (;;) {
            Ref event_size = Ref::steal(PyObject_GetAttr(self_.get(), name_event_size_.get()));
            Ref chunk_size = event_size ? Ref::steal(PyObject_GetAttr(self_.get(), name_chunk_size_.get())) : Ref();
            // The read size is in bytes: a 13-byte record and a chunk_size of 10000 ask for
            // 130000. A file of 25000 such records then gives chunks of 10000, 10000 and 5000. A
            // chunk_size of 0 asks for no bytes, gets none and ends the iteration as the end of
            // the file would.
            Ref n = chunk_size ? Ref::steal(PyNumber_Multiply(event_size.get(), chunk_size.get())) : Ref();
            if (!n) {
                return nullptr;
            }
            PyObject* read_args[] = {file_.get(), n.get()};
            // The file is the receiver and counts as the first of the two arguments. The offset
            // flag lets the callee overwrite that slot during the call, which is harmless because
            // the array is local to this pass.
            Ref data = Ref::steal(
                PyObject_VectorcallMethod(name_read_.get(), read_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            if (!data) {
                return nullptr;
            }
            const Py_ssize_t len = PyObject_Size(data.get());
            if (len <= 0) {
                return nullptr;  // end of file, or an error from a length that cannot be taken
            }
            Ref dtype = Ref::steal(PyObject_GetAttr(self_.get(), name_dtype_.get()));
            PyObject* np = nullptr;
            // A hit stores a new reference in `np`, which is stolen below. A missing key leaves it
            // null without an exception, and lookup_global then takes over; a negative result is a
            // real error.
            if (!dtype || PyDict_GetItemRef(globals_, name_np_.get(), &np) < 0) {
                return nullptr;
            }
            Ref np_ref = np ? Ref::steal(np) : lookup_global(globals_, "np");
            Ref frombuffer = np_ref ? Ref::steal(PyObject_GetAttr(np_ref.get(), name_frombuffer_.get())) : Ref();
            if (!frombuffer) {
                return nullptr;
            }
            PyObject* fb_args[] = {data.get(), dtype.get()};
            // Equivalent to `np.frombuffer(data, dtype=dtype)`: the count of 1 covers the
            // positional argument, and the second array slot is the value for the one keyword
            // name. The array shares the memory of `data` and keeps it alive, so dropping the
            // local reference is fine; over a bytes object it is read-only. Bytes that do not
            // divide into whole records, such as 20 bytes for a 13-byte dtype, raise ValueError
            // and end the generator.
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

    // Testing `kwnames_dtype_` also covers `name_dtype_`, since the tuple is built only from a
    // valid name. The flag is set only once everything exists, so next_chunk never uses a partly
    // filled set.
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
    // Holds what entering the block returned: null before the file is opened and again after the
    // end. Both exits drop it before leaving the block, so the generator's own reference is gone
    // by the time the file is closed.
    Ref file_;
    WithBlock with_;
    bool started_ = false;
};

// Each call builds a separate ReaderChunks, so two loops over one reader open the file separately
// and keep their own positions.
PyObject* reader_iter(Call& c) { return make_generator(c, std::make_unique<ReaderChunks>(c)); }

// Opens, reads and closes first, and only then turns the bytes into an array. An error in the
// conversion, such as a length that is no whole number of records, is therefore raised with the
// file already closed.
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
        // The context manager may suppress the read error. No exception is then pending and the
        // method returns None, as a Python function does when it runs off the end after a `with`
        // block.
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
    // An empty file gives a zero-length array that still has the reader's dtype. It is built from
    // an empty list, so frombuffer is not asked to handle an empty buffer.
    if (len == 0) {
        Ref empty = Ref::steal(PyList_New(0));
        return empty ? np_call(c.globals, "array", empty.get(), dtype.get()).release() : nullptr;
    }
    // The view shares the memory of the bytes just read and cannot be written to. The copy gives
    // the caller an independent, writeable array; while it is being made, memory holds the file's
    // contents twice.
    Ref view = np_call(c.globals, "frombuffer", data.get(), dtype.get());
    return view ? call_method(view.get(), "copy").release() : nullptr;
}

// reader_init picks its arguments by position, so the order of these parameters must match its
// indices 0 to 3. The dtype default refers to a module global, which exec_streaming binds before
// it creates this function.
const FuncDef reader_init_def = {
    .name = "__init__",
    .qualname = "BufferedEventReader.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "path", .kind = Kind::Str, .annotation = "str"},
            {.name = "chunk_size", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
            {.name = "dtype", .annotation = "np.dtype", .value = Default::global("EVENT_DTYPE")},
        },
    .body = reader_init,
    .line = 60,
};

// The body calls its closure to open the file, so the function has to be created with `open` as
// its closure, as exec_streaming does. The same holds for read_all.
const FuncDef reader_iter_def = {
    .name = "__iter__",
    .qualname = "BufferedEventReader.__iter__",
    .params = {{.name = "self"}},
    .returns = "Generator[np.ndarray, None, None]",
    .body = reader_iter,
    .doc = "Yield event chunks from file.",
    .line = 66,
};

const FuncDef reader_read_all_def = {
    .name = "read_all",
    .qualname = "BufferedEventReader.read_all",
    .params = {{.name = "self"}},
    .returns = "np.ndarray",
    .body = reader_read_all,
    .doc =
        "Read the entire file into one array.\n"
        "\n"
        "Memory warning:\n"
        "    The complete file is loaded into RAM in a single call, which is unsuitable for\n"
        "    multi-gigabyte recordings. Use the chunked iterator for large files instead; it keeps\n"
        "    only chunk_size events in memory at a time.\n"
        "\n"
        "Returns:\n"
        "    NumPy structured array of all events\n",
    .line = 78,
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
    // The array comes from `empty`, so its contents are arbitrary until written. The class rests
    // on this rule: records below `_size` are valid, those from `_size` to `_capacity` are not.
    // The array is created before any attribute is set, so a refused capacity leaves the object
    // without state.
    Ref array = np_events(c.globals, "empty", capacity);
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
    // An empty append goes to the slice assignment, which still gets to reject an unsuitable
    // argument. The destination must be exactly an ndarray, because a subclass may define its own
    // item assignment; the source may be a subclass, since only its memory is read.
    if (n == 0 || !PyArray_CheckExact(dst) || !PyArray_Check(events)) {
        return false;
    }
    // A value too large for Py_ssize_t also comes back as -1, with OverflowError set, so one test
    // covers that, negative values and non-integers.
    const Py_ssize_t at = PyLong_Check(size) ? PyLong_AsSsize_t(size) : -1;
    if (at < 0) {
        PyErr_Clear();  // a negative, huge or non-integer `_size`: the slice decides
        return false;
    }
    auto* out = reinterpret_cast<PyArrayObject*>(dst);
    auto* src = reinterpret_cast<PyArrayObject*>(events);
    PyArray_Descr* type = PyArray_DESCR(out);
    const npy_intp itemsize = PyDataType_ELSIZE(type);
    // The bounds are tested as `at <= dim` and then `n <= dim - at`, because `at + n` could
    // overflow. With 100 records and at = 90, n = 10 fits, while n = 20 exceeds the 10 left and
    // falls to the general path. Types holding object references are excluded since a raw copy
    // would duplicate pointers without counting them. The descriptor comparison comes last, after
    // the cheaper tests.
    if (PyArray_NDIM(out) != 1 || PyArray_NDIM(src) != 1 || !PyArray_IS_C_CONTIGUOUS(out) ||
        !PyArray_IS_C_CONTIGUOUS(src) || !PyArray_ISWRITEABLE(out) || PyArray_DIM(src, 0) != n || itemsize <= 0 ||
        PyDataType_ELSIZE(PyArray_DESCR(src)) != itemsize || PyDataType_REFCHK(type) ||
        PyDataType_REFCHK(PyArray_DESCR(src)) || at > PyArray_DIM(out, 0) || n > PyArray_DIM(out, 0) - at ||
        !PyArray_EquivTypes(type, PyArray_DESCR(src))) {
        return false;
    }
    // memmove: the records may come from the buffer itself
    std::memmove(PyArray_BYTES(out) + at * itemsize, PyArray_BYTES(src), static_cast<size_t>(n * itemsize));
    return true;
}

// Works out the new end, grows the storage until it fits, copies the records in and updates
// `_size` last. A failure on the way leaves `_size` unchanged, so the stored events remain as they
// were, though storage that has already grown stays grown.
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
    // Plain Python addition, in keeping with `_size` being an ordinary attribute: a large value
    // cannot overflow, and an unsuitable type raises here before anything changes.
    Ref end = capacity && count ? Ref::steal(PyNumber_Add(size.get(), count.get())) : Ref();
    if (!end) {
        return nullptr;
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref two = Ref::steal(PyLong_FromLong(2));
    if (!zero || !two) {
        return nullptr;
    }
    // Each pass doubles once, allocates and carries the records over. With capacity 4, size 3 and
    // 10 new events the end is 13, so the capacity goes 4, 8, 16 and the three old records are
    // copied twice. An end equal to the capacity fits without growth.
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
        Ref fresh = grown ? np_events(c.globals, "empty", grown.get()) : Ref();
        // Looked up again on each pass, because the previous one may have put a new array in its
        // place.
        Ref old = fresh ? getattr(self, "_buffer") : Ref();
        Ref kept = old ? slice(old.get(), Py_None, size.get()) : Ref();
        Ref front = kept ? slice(fresh.get(), Py_None, size.get()) : Ref();
        if (!front) {
            return nullptr;
        }
        // With nothing stored yet there is nothing to carry over, so the assignment is skipped.
        if (PyObject_Length(kept.get()) > 0) {
            Ref s = Ref::steal(PySlice_New(Py_None, size.get(), nullptr));
            if (!s || PyObject_SetItem(fresh.get(), s.get(), kept.get()) < 0) {
                return nullptr;
            }
        }
        // The object changes only after the copy is complete, so a failed allocation or copy in
        // this pass leaves the current buffer in use.
        if (!set_attr(self, "_capacity", grown.get()) || !set_attr(self, "_buffer", fresh.get())) {
            return nullptr;
        }
        capacity = std::move(grown);
    }
    // Fetched after the loop, since growing replaces the attribute.
    Ref buffer = getattr(self, "_buffer");
    if (!buffer) {
        return nullptr;
    }
    if (!copy_same_records(buffer.get(), size.get(), events, n)) {
        // Equivalent to `buffer[size:end] = events`, for example `buffer[3:13]` for ten events
        // after three. NumPy converts field types here or raises when the shapes do not match, and
        // the raw copy does neither.
        Ref s = Ref::steal(PySlice_New(size.get(), end.get(), nullptr));
        if (!s || PyObject_SetItem(buffer.get(), s.get(), events) < 0) {
            return nullptr;
        }
    }
    // Until this assignment the new records lie beyond `_size`, and neither `len`, `events` nor
    // `flush` shows them.
    if (!set_attr(self, "_size", end.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The copy is needed because the storage is kept and the next append writes from record 0 again; a
// view would change under the caller. `_size` is reset only once the copy exists, so a failed copy
// loses no events. `_capacity` stays at its grown value.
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

// Hands back the stored `_size` object itself, which is the number of valid records and not the
// capacity.
PyObject* buffer_len(Call& c) { return getattr(c.arg(0), "_size").release(); }

// The result shares the buffer's memory. After a flush, new appends overwrite what an earlier view
// shows; after growth, an earlier view still refers to the old array and no longer follows the
// buffer.
PyObject* buffer_events(Call& c) {
    PyObject* self = c.arg(0);
    Ref buffer = getattr(self, "_buffer");
    Ref size = buffer ? getattr(self, "_size") : Ref();
    return size ? slice(buffer.get(), Py_None, size.get()).release() : nullptr;
}

const FuncDef buffer_init_def = {
    .name = "__init__",
    .qualname = "EventBuffer.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "capacity", .kind = Kind::Int, .annotation = "int", .value = Default::integer(50000)},
        },
    .body = buffer_init,
    .line = 110,
};

const FuncDef buffer_append_def = {
    .name = "append",
    .qualname = "EventBuffer.append",
    .params =
        {
            {.name = "self"},
            {.name = "events", .annotation = "np.ndarray"},
        },
    .returns = "None",
    .body = buffer_append,
    .doc =
        "Append events to the buffer.\n"
        "\n"
        "Resizes automatically if needed (doubling strategy).\n"
        "\n"
        "Args:\n"
        "    events: NumPy structured array with EVENT_DTYPE\n",
    .line = 116,
};

const FuncDef buffer_flush_def = {
    .name = "flush",
    .qualname = "EventBuffer.flush",
    .params = {{.name = "self"}},
    .returns = "np.ndarray",
    .body = buffer_flush,
    .doc = "Flush and return all buffered events, resetting the buffer.\n",
    .line = 140,
};

const FuncDef buffer_len_def = {
    .name = "__len__",
    .qualname = "EventBuffer.__len__",
    .params = {{.name = "self"}},
    .returns = "int",
    .body = buffer_len,
    .int_result = true,
    .line = 150,
};

// exec_streaming turns this definition into a property, so callers read `buf.events` without
// calling it.
const FuncDef buffer_events_def = {
    .name = "events",
    .qualname = "EventBuffer.events",
    .params = {{.name = "self"}},
    .returns = "np.ndarray",
    .body = buffer_events,
    .doc = "Current buffered events (view, not copy).\n",
    .line = 154,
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
    // The upper bound is exclusive: 640 gives values from 0 to 639. randint raises ValueError for
    // a bound of zero or less, and for one the type cannot hold, such as 70000 with uint16.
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

// Columns are drawn in the order t, x, y, p from NumPy's global random state. That order is part
// of the result: changing it would give different events for the same seed.
PyObject* generate_random_events(Call& c) {
    PyObject* n_events = c.arg(0);
    PyObject* sensor_size = c.arg(1);
    PyObject* duration_us = c.arg(2);

    // The memory starts out arbitrary, so all four fields must be filled before the array is
    // returned. The error exits drop it instead.
    Ref events = np_events(c.globals, "empty", n_events);
    if (!events) {
        return nullptr;
    }

    Ref t = draw(c, duration_us, n_events, "uint64");
    Ref np = t ? c.global("np") : Ref();
    // `sort` returns a sorted copy. Ordering the timestamps alone is enough because the other
    // columns are drawn independently, so no pairing between the fields has to be preserved.
    Ref sorted = np ? call_method(np.get(), "sort", {t.get()}) : Ref();
    if (!sorted || !set_item(events.get(), "t", sorted.get())) {
        return nullptr;
    }
    // Items 0 and 1 are read just before their draws, so a short tuple fails after the
    // earlier draws have consumed the generator.
    static const char* const fields[] = {"x", "y"};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // Item 0 bounds x and item 1 bounds y, so the default (640, 480) gives x from 0 to 639 and
        // y from 0 to 479. Items beyond the second are ignored.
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
    // The exclusive bound of 2 makes every polarity 0 or 1.
    Ref p = two ? draw(c, two.get(), n_events, "uint8") : Ref();
    if (!p || !set_item(events.get(), "p", p.get())) {
        return nullptr;
    }
    return events.release();
}

const FuncDef generate_random_events_def = {
    .name = "generate_random_events",
    .qualname = "generate_random_events",
    .params =
        {
            {.name = "n_events", .kind = Kind::Int, .annotation = "int"},
            {.name = "sensor_size",
             .kind = Kind::Tuple,
             .annotation = "Tuple[int, int]",
             .value = Default::pair(640, 480)},
            {.name = "duration_us", .kind = Kind::Int, .annotation = "int", .value = Default::integer(1000000)},
        },
    .returns = "np.ndarray",
    .body = generate_random_events,
    .doc =
        "Generate random events for testing.\n"
        "\n"
        "Args:\n"
        "    n_events: Number of events\n"
        "    sensor_size: (width, height) of the sensor\n"
        "    duration_us: Duration in microseconds\n"
        "\n"
        "Returns:\n"
        "    NumPy structured array of random events, sorted by timestamp\n",
    .line = 40,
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

// Defines the module's names in a fixed order and stops at the first failure. EVENT_DTYPE comes
// first because the reader's `dtype` parameter names it as its default.
bool exec_streaming(ModuleBuilder& b) {
    b.statement(3);
    // The fields take 8 + 2 + 2 + 1 = 13 bytes. The multi-byte ones are fixed as little-endian, so
    // files read the same on any machine; a single byte needs no order.
    if (!b.bind("EVENT_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"x", "<u2"}, {"y", "<u2"}, {"p", "u1"}}))) {
        return false;
    }
    b.statement(4);
    {
        // Treated as a borrowed pointer: each of the two functions below gets its own reference to
        // `open` as its closure.
        PyObject* open = b.builtin("open");
        if (!open) {
            return false;
        }
        Ref init = b.function(reader_init_def);
        Ref iter = b.function(reader_iter_def, Ref::borrow(open));
        Ref read_all = b.function(reader_read_all_def, Ref::borrow(open));
        Ref cls = b.make_class("BufferedEventReader", reader_doc,
                               {{"__init__", init.get()}, {"__iter__", iter.get()}, {"read_all", read_all.get()}});
        if (!b.bind("BufferedEventReader", std::move(cls))) {
            return false;
        }
    }
    b.statement(5);
    {
        // Created apart from the methods because it enters the class as a property object, under
        // the same name as its getter.
        Ref events = b.property(buffer_events_def);
        if (!events) {
            return false;
        }
        Ref init = b.function(buffer_init_def);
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
    return b.def(generate_random_events_def);
}

// The alias `np` is the global that the function bodies look up at run time, so renaming it here
// would break them. `open` is listed among the builtins because the exec step asks for it by name.
const ModuleSpec spec = {
    .short_name = "streaming",
    .full_name = "ombrix.io.streaming",
    .source_unit = "src/ombrix/io/streaming",
    .doc = module_doc,
    .builtins = {"property", "open"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
        },
    .generators = true,
    .exec = exec_streaming,
};

}  // namespace

// The import system finds the module by this symbol, `PyInit_` followed by the last part of its
// name, so it has to stay outside the unnamed namespace and match `short_name`.
PyMODINIT_FUNC PyInit_streaming(void) { return ombrix::frame::init_module(spec); }
