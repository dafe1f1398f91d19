// ombrix.io.vendorcam: generators that read Prophesee RAW and iniVation camera recordings
// through the vendors' optional libraries and hand the events out in chunks of a fixed size.
// The file reads top to bottom like the module's load: the chunking shared by both readers,
// the two generator functions, then the exec step that defines them in order.
#include "frame/host.hpp"
#include "frame/numpy.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// ---------------------------------------------------------------------------------------------
// Conversion of a vendor batch

// One column of the conversion: event record field, vendor field, NumPy type it is cast to.
struct Column {
    const char* field;
    const char* source;
    const char* target;
};
using Columns = Column[4];

const Columns prophesee_columns = {
    {"t", "t", "uint64"}, {"x", "x", "uint16"}, {"y", "y", "uint16"}, {"p", "p", "uint8"}};
const Columns inivation_columns = {
    {"t", "timestamp", "uint64"}, {"x", "x", "uint16"}, {"y", "y", "uint16"}, {"p", "polarity", "uint8"}};

// The cast of one integer column into one record field, element by element: the value taken
// modulo 2^N of the field's width N, which is what NumPy's unsafe cast between integer types
// gives. A boolean is read as its byte and becomes 1 for any byte but 0, as NumPy's cast makes
// it. Both sides are read and written with memcpy, since neither the 13-byte records nor a
// packed vendor layout keeps its fields aligned.
template <typename Src, typename Dst, bool is_bool = false>
void cast_column(const char* src, npy_intp src_stride, char* dst, npy_intp dst_stride, npy_intp n) {
    for (npy_intp i = 0; i < n; ++i) {
        Src v;
        std::memcpy(&v, src + i * src_stride, sizeof v);
        Dst d;
        if constexpr (is_bool) {
            d = static_cast<Dst>(v != 0 ? 1 : 0);
        } else {
            d = static_cast<Dst>(v);
        }
        std::memcpy(dst + i * dst_stride, &d, sizeof d);
    }
}

using CastFn = void (*)(const char*, npy_intp, char*, npy_intp, npy_intp);

template <typename Dst>
CastFn cast_from(int type_num, int size) {
    if (type_num == NPY_BOOL) {
        return size == 1 ? cast_column<std::uint8_t, Dst, true> : nullptr;
    }
    const bool is_signed = PyTypeNum_ISSIGNED(type_num);
    switch (size) {
        case 1: return is_signed ? cast_column<std::int8_t, Dst> : cast_column<std::uint8_t, Dst>;
        case 2: return is_signed ? cast_column<std::int16_t, Dst> : cast_column<std::uint16_t, Dst>;
        case 4: return is_signed ? cast_column<std::int32_t, Dst> : cast_column<std::uint32_t, Dst>;
        case 8: return is_signed ? cast_column<std::int64_t, Dst> : cast_column<std::uint64_t, Dst>;
        default: return nullptr;
    }
}

// The native cast for a column of `source` type into a field of `field` type, or nullptr when
// NumPy has to do it: the source is an integer or boolean type in the host's byte order, and
// the field is exactly an unsigned integer type in the host's byte order.
CastFn native_cast(PyArray_Descr* source, PyArray_Descr* field) {
    const int src_num = source->type_num;
    const bool integer_source = PyTypeNum_ISINTEGER(src_num) || src_num == NPY_BOOL;
    if (!integer_source || !PyArray_ISNBO(source->byteorder) || !PyTypeNum_ISUNSIGNED(field->type_num) ||
        !PyArray_ISNBO(field->byteorder)) {
        return nullptr;
    }
    const int size = static_cast<int>(PyDataType_ELSIZE(source));
    switch (PyDataType_ELSIZE(field)) {
        case 8: return cast_from<std::uint64_t>(src_num, size);
        case 4: return cast_from<std::uint32_t>(src_num, size);
        case 2: return cast_from<std::uint16_t>(src_num, size);
        case 1: return cast_from<std::uint8_t>(src_num, size);
        default: return nullptr;
    }
}

// A field of a one-dimensional structured NumPy array, found from its type as NumPy's own
// field access finds it, without making the view: its type, first byte and stride. `found` is
// false when the array is not such an array, or the field is not a plain (non-subarray) one.
struct FieldRef {
    bool found = false;
    PyArray_Descr* type = nullptr;  // borrowed from the array's type
    char* data = nullptr;
    npy_intp stride = 0;
    npy_intp length = 0;
};

FieldRef find_field(PyObject* array, PyObject* name) {
    FieldRef ref;
    if (!PyArray_CheckExact(array)) {
        return ref;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(array);
    PyArray_Descr* type = PyArray_DESCR(arr);
    if (PyArray_NDIM(arr) != 1 || !PyDataType_HASFIELDS(type)) {
        return ref;
    }
    PyObject* entry = PyDict_GetItemWithError(PyDataType_FIELDS(type), name);  // borrowed
    if (!entry) {
        PyErr_Clear();  // NumPy's field access raises its own error on the general path
        return ref;
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) {
        return ref;
    }
    auto* field_type = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
    const Py_ssize_t offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (offset < 0 || PyDataType_HASSUBARRAY(field_type)) {
        PyErr_Clear();
        return ref;
    }
    ref.found = true;
    ref.type = field_type;
    ref.data = PyArray_BYTES(arr) + offset;
    ref.stride = PyArray_STRIDE(arr, 0);
    ref.length = PyArray_DIM(arr, 0);
    return ref;
}

// `events[field] = batch[source].astype(np.<target>)`, in the order of that statement: the
// column, then the target type from the module's `np`, then the cast and the assignment. A
// plain integer field of a structured batch, going into an event field that has the target's
// type, is cast natively straight into the records: the same values as astype followed by the
// field assignment, without the column view, the temporary and the second copy. Any other
// column is read from the batch by name and goes through its own astype and NumPy's field
// assignment, errors and warnings included.
//
// Looking up `np` and the target type can run Python code (a rebound `np`), and so can the
// other columns' astype and assignment, which may replace or resize the batch or the events.
// So the fields are found again after the lookups, and each native cast runs at once, before
// any further Python code: no pointer into either array is kept across a call out.
bool assign_column(PyObject* globals, PyObject* events, PyObject* batch, const Column& col) {
    Ref source = Ref::steal(PyUnicode_FromString(col.source));
    Ref field = source ? Ref::steal(PyUnicode_FromString(col.field)) : Ref();
    if (!field) {
        return false;
    }
    Ref column;
    if (!find_field(batch, source.get()).found) {
        column = Ref::steal(PyObject_GetItem(batch, source.get()));
        if (!column) {
            return false;
        }
    }
    Ref np = lookup_global(globals, "np");
    Ref target = np ? getattr(np.get(), col.target) : Ref();
    if (!target) {
        return false;
    }
    if (!column) {
        PyArray_Descr* type = nullptr;
        if (!PyArray_DescrConverter(target.get(), &type)) {
            return false;
        }
        // No Python code runs from here to the end of the cast.
        const FieldRef src = find_field(batch, source.get());
        const FieldRef dst = src.found ? find_field(events, field.get()) : FieldRef();
        const bool same = dst.found && PyArray_EquivTypes(dst.type, type);
        Py_DECREF(type);
        if (same && src.length == dst.length && PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(events))) {
            if (CastFn cast = native_cast(src.type, dst.type)) {
                cast(src.data, src.stride, dst.data, dst.stride, src.length);
                return true;
            }
        }
        column = Ref::steal(PyObject_GetItem(batch, source.get()));
    }
    Ref converted = column ? call_method(column.get(), "astype", {target.get()}) : Ref();
    return converted && PyObject_SetItem(events, field.get(), converted.get()) == 0;
}

// A vendor batch of `n` events as a new event array: `np.empty(n, dtype=EVENT_DTYPE)`, then
// the columns one by one, in the order t, x, y, p, each read from the batch by name. The
// module's `np` and `EVENT_DTYPE` are read as each statement runs.
Ref convert_batch(PyObject* globals, PyObject* batch, Py_ssize_t n, const Columns& columns) {
    Ref events = empty_events(globals, static_cast<std::uint64_t>(n));
    if (!events) {
        return {};
    }
    for (const Column& col : columns) {
        if (!assign_column(globals, events.get(), batch, col)) {
            return {};
        }
    }
    return events;
}

// ---------------------------------------------------------------------------------------------
// The chunking rule

// The carry-over of pending events that turns batches of any size into chunks of exactly
// `chunk_size` events, in recording order, and a shorter last chunk:
//   add:    a converted batch joins `pending`;
//   cut:    while `pending` holds `chunk_size` events or more, `buffer` is its only array or,
//           when the chunk spans several, their concatenation (a new array), and the chunk is
//           `buffer[:chunk_size]`, a view;
//   keep:   at the next request `pending` becomes `buffer[chunk_size:]` (a view), if not empty;
//   flush:  at the end, whatever is pending, as one array.
// So a chunk inside one converted batch is a view of it, and only a chunk that spans batches
// is copied. After every cut-and-keep pass, fewer than `chunk_size` events are pending.
class Chunking {
public:
    // `numpy` is (numpy module, numpy.concatenate) as they were when the module loaded.
    bool init(PyObject* globals, PyObject* numpy, Py_ssize_t chunk_size) {
        globals_ = globals;
        numpy_ = numpy;
        chunk_size_ = chunk_size;
        Ref size = Ref::steal(PyLong_FromSsize_t(chunk_size));
        head_ = size ? Ref::steal(PySlice_New(nullptr, size.get(), nullptr)) : Ref();
        tail_ = head_ ? Ref::steal(PySlice_New(size.get(), nullptr, nullptr)) : Ref();
        pending_ = tail_ ? Ref::steal(PyList_New(0)) : Ref();
        return bool(pending_);
    }

    bool add(PyObject* events, Py_ssize_t n) {
        if (PyList_Append(pending_.get(), events) < 0) {
            return false;
        }
        pending_len_ += n;
        return true;
    }

    bool ready() const noexcept { return pending_len_ >= chunk_size_; }

    // The next chunk, `buffer[:chunk_size]`.
    PyObject* cut() {
        buffer_ = joined();
        return buffer_ ? PyObject_GetItem(buffer_.get(), head_.get()) : nullptr;
    }

    // After a cut: what is left of `buffer` becomes the only pending array.
    bool keep_remainder() {
        Ref buffer = std::move(buffer_);
        Ref remainder = Ref::steal(PyObject_GetItem(buffer.get(), tail_.get()));
        const Py_ssize_t left = remainder ? PyObject_Size(remainder.get()) : -1;
        if (left < 0) {
            return false;
        }
        pending_ = Ref::steal(left > 0 ? PyList_New(1) : PyList_New(0));
        if (!pending_) {
            return false;
        }
        if (left > 0) {
            PyList_SET_ITEM(pending_.get(), 0, remainder.release());
        }
        pending_len_ = left;
        return true;
    }

    // The last chunk: all pending events, or nullptr without an error when there are none.
    PyObject* flush() {
        if (pending_len_ <= 0) {
            return nullptr;
        }
        Ref last = joined();
        pending_.reset();
        pending_len_ = 0;
        return last.release();
    }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(pending_.get());
        Py_VISIT(buffer_.get());
        Py_VISIT(head_.get());
        Py_VISIT(tail_.get());
        return 0;
    }

private:
    // The only pending array, or `np.concatenate(pending)`.
    Ref joined() {
        if (PyList_GET_SIZE(pending_.get()) == 1) {
            return Ref::borrow(PyList_GET_ITEM(pending_.get(), 0));
        }
        Ref np = lookup_global(globals_, "np");
        Ref concatenate = np ? getattr(np.get(), "concatenate") : Ref();
        if (!concatenate) {
            return {};
        }
        if (np.get() == PyTuple_GET_ITEM(numpy_, 0) && concatenate.get() == PyTuple_GET_ITEM(numpy_, 1)) {
            Ref joined = join_records(np.get());
            if (joined || PyErr_Occurred()) {
                return joined;
            }
        }
        return call(concatenate.get(), {pending_.get()});
    }

    // NumPy's concatenation, for pending arrays that are all contiguous one-dimensional arrays
    // of one record type without object fields: `np.empty` of the total with that type, and
    // the records copied in order. Empty without an error set when the arrays are not all so.
    Ref join_records(PyObject* np) {
        PyObject* list = pending_.get();
        const Py_ssize_t count = PyList_GET_SIZE(list);
        PyArray_Descr* type = nullptr;
        npy_intp total = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!PyArray_CheckExact(item)) {
                return {};
            }
            auto* arr = reinterpret_cast<PyArrayObject*>(item);
            if (i == 0) {
                type = PyArray_DESCR(arr);
            }
            if (PyArray_DESCR(arr) != type || PyArray_NDIM(arr) != 1 || !PyArray_IS_C_CONTIGUOUS(arr)) {
                return {};
            }
            total += PyArray_DIM(arr, 0);
        }
        if (!type || PyDataType_REFCHK(type)) {
            return {};
        }
        Ref empty = getattr(np, "empty");
        Ref size = empty ? Ref::steal(PyLong_FromSsize_t(total)) : Ref();
        Ref buffer = size ? call(empty.get(), {size.get()}, {{"dtype", reinterpret_cast<PyObject*>(type)}}) : Ref();
        if (!buffer) {
            return {};
        }
        auto* out = reinterpret_cast<PyArrayObject*>(buffer.get());
        if (!PyArray_CheckExact(buffer.get()) || PyArray_DESCR(out) != type || PyArray_NDIM(out) != 1 ||
            PyArray_DIM(out, 0) != total || !PyArray_IS_C_CONTIGUOUS(out)) {
            return {};  // not the array the records can be copied into: NumPy concatenates
        }
        // `np.empty` may be a function of the caller's (set on NumPy itself) that changed the
        // pending arrays: each is checked again as it is copied, within the result's bytes.
        char* to = PyArray_BYTES(out);
        npy_intp room = PyArray_NBYTES(out);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyList_GET_ITEM(list, i);
            auto* arr = reinterpret_cast<PyArrayObject*>(item);
            if (!PyArray_CheckExact(item) || PyArray_DESCR(arr) != PyArray_DESCR(out) || PyArray_NDIM(arr) != 1 ||
                !PyArray_IS_C_CONTIGUOUS(arr) || PyArray_NBYTES(arr) > room) {
                return {};  // NumPy concatenates
            }
            const npy_intp bytes = PyArray_NBYTES(arr);
            if (bytes > 0) {
                std::memcpy(to, PyArray_BYTES(arr), static_cast<size_t>(bytes));
                to += bytes;
                room -= bytes;
            }
        }
        if (room != 0) {
            return {};
        }
        return buffer;
    }

    PyObject* globals_ = nullptr;  // borrowed: the module namespace lives as long as the module
    PyObject* numpy_ = nullptr;    // borrowed from the reader's body
    Py_ssize_t chunk_size_ = 1;
    Ref head_;     // slice(None, chunk_size)
    Ref tail_;     // slice(chunk_size, None)
    Ref pending_;  // list of event arrays not yet handed out, in recording order
    Py_ssize_t pending_len_ = 0;
    Ref buffer_;  // the array the last chunk was cut from
};

// ---------------------------------------------------------------------------------------------
// The readers' common body

// Imports a vendor library at the first request. An ImportError (or a subclass) is replaced by
// an ImportError with `message`, raised while the import error is handled, so that error
// becomes its context and there is no explicit cause; any other error goes on unchanged.
void replace_import_error(const char* message) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        return;
    }
    PyObject* import_error = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, message);
    raise_over(import_error);
}

// Both readers: open the recording at the first request, then read batches until a chunk is
// ready, one chunk per request, and flush what is left at the end. The vendor objects and all
// arrays are released with the body when the generator ends, fails or is closed; nothing is
// closed explicitly.
class VendorChunks : public GenBody {
public:
    VendorChunks(const Call& c, Py_ssize_t chunk_size)
        : path_(Ref::borrow(c.arg(0))), globals_(c.globals), numpy_(Ref::borrow(c.closure)), chunk_size_(chunk_size) {}

    PyObject* resume() override {
        switch (stage_) {
            case Stage::Created:
                stage_ = Stage::Reading;
                if (!chunks_.init(globals_, numpy_.get(), chunk_size_) || !open()) {
                    return nullptr;
                }
                break;
            case Stage::AtChunk:
                stage_ = Stage::Reading;
                if (!chunks_.keep_remainder()) {
                    return nullptr;
                }
                break;
            case Stage::Reading: break;
            case Stage::AtLast: return nullptr;
        }
        for (;;) {
            if (chunks_.ready()) {
                PyObject* chunk = chunks_.cut();
                if (chunk) {
                    stage_ = Stage::AtChunk;
                }
                return chunk;
            }
            const int got = next_batch();
            if (got < 0) {
                return nullptr;
            }
            if (got == 0) {
                break;
            }
        }
        stage_ = Stage::AtLast;
        return chunks_.flush();
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(path_.get());
        Py_VISIT(numpy_.get());
        return chunks_.traverse(visit, arg);
    }

protected:
    // Imports the vendor library and opens the recording; false with an error set.
    virtual bool open() = 0;
    // Reads the next batch, converts it and adds it to the pending events: 1 when one was
    // added, 0 at the end of the recording, -1 with an error set.
    virtual int next_batch() = 0;

    bool add(PyObject* batch, Py_ssize_t n, const Columns& columns) {
        Ref events = convert_batch(globals_, batch, n, columns);
        return events && chunks_.add(events.get(), n);
    }

    Ref path_;
    PyObject* globals_;  // borrowed: the module namespace lives as long as the module

private:
    enum class Stage { Created, Reading, AtChunk, AtLast };
    Stage stage_ = Stage::Created;
    Ref numpy_;  // (numpy, numpy.concatenate) as bound when the module loaded
    Py_ssize_t chunk_size_;
    Chunking chunks_;
};

// The checked value of chunk_size: at least 1; one beyond any count stands for all counts.
bool chunk_size_value(PyObject* chunk_size, Py_ssize_t& out) {
    // Left open, a chunk_size below 1 would cut empty (or shrinking) chunks for ever without
    // reading the recording any further.
    if (!at_least(chunk_size, 1, "chunk_size")) {
        return false;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(chunk_size, &overflow);
    out = (overflow > 0 || value > PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(value);
    return true;
}

// Both generator functions: the arguments checked at the call, nothing opened or imported.
template <class Chunks>
PyObject* read_recording(Call& c) {
    Py_ssize_t chunk_size = 0;
    if (!chunk_size_value(c.arg(1), chunk_size)) {
        return nullptr;
    }
    return make_generator(c, std::make_unique<Chunks>(c, chunk_size));
}

// ---------------------------------------------------------------------------------------------
// read_prophesee

class PropheseeChunks final : public VendorChunks {
public:
    using VendorChunks::VendorChunks;

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(events_iterator_.get());
        Py_VISIT(iterator_.get());
        Py_VISIT(batches_.get());
        return VendorChunks::traverse(visit, arg);
    }

private:
    bool open() override {
        events_iterator_ = import_name("metavision_core.event_io", "EventsIterator");
        if (!events_iterator_) {
            replace_import_error(
                "metavision_core is required for Prophesee files. Install via: pip install metavision_core");
            return false;
        }
        Ref zero = Ref::steal(PyLong_FromLong(0));
        iterator_ = zero ? call(events_iterator_.get(), {path_.get()},
                                {{"delta_t", zero.get()}, {"max_duration", Py_None}})
                         : Ref();
        batches_ = iterator_ ? Ref::steal(PyObject_GetIter(iterator_.get())) : Ref();
        return bool(batches_);
    }

    int next_batch() override {
        for (;;) {
            Ref mv_events = Ref::steal(PyIter_Next(batches_.get()));
            if (!mv_events) {
                return PyErr_Occurred() ? -1 : 0;
            }
            const Py_ssize_t n = PyObject_Size(mv_events.get());
            if (n < 0) {
                return -1;
            }
            if (n == 0) {
                continue;  // an empty batch adds nothing
            }
            return add(mv_events.get(), n, prophesee_columns) ? 1 : -1;
        }
    }

    Ref events_iterator_;  // the vendor's iterator class
    Ref iterator_;         // the vendor's iterator over the recording
    Ref batches_;          // what iterating it gives
};

const FuncDef read_prophesee_def = {
    .name = "read_prophesee",
    .qualname = "read_prophesee",
    .params =
        {
            {.name = "path", .kind = Kind::Str, .annotation = "str"},
            {.name = "chunk_size", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = read_recording<PropheseeChunks>,
    .doc =
        "Read events from a Prophesee RAW file using the Metavision SDK.\n"
        "\n"
        "Requires metavision_core to be installed; it is imported at the first request for a\n"
        "chunk, not at the call.\n"
        "\n"
        "Args:\n"
        "    path: Path to the RAW file\n"
        "    chunk_size: Number of events per chunk, at least 1\n"
        "\n"
        "Yields:\n"
        "    NumPy structured arrays of OMBRIX events, chunk_size events each but a shorter last\n"
        "    one; a chunk within one batch of the recording is a view of that converted batch\n"
        "\n"
        "Raises:\n"
        "    ValueError: if chunk_size is less than 1\n"
        "    ImportError: at the first request, if metavision_core is not installed\n",
    .line = 30,
};

// ---------------------------------------------------------------------------------------------
// read_iniVation

class IniVationChunks final : public VendorChunks {
public:
    using VendorChunks::VendorChunks;

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(dv_.get());
        Py_VISIT(reader_.get());
        return VendorChunks::traverse(visit, arg);
    }

private:
    bool open() override {
        Ref name = Ref::steal(PyUnicode_FromString("dv_processing"));
        dv_ = name ? Ref::steal(PyImport_ImportModuleLevelObject(name.get(), nullptr, nullptr, nullptr, 0)) : Ref();
        if (!dv_) {
            replace_import_error(
                "dv-processing is required for iniVation files. Install via: pip install dv-processing");
            return false;
        }
        Ref io = getattr(dv_.get(), "io");
        Ref recording = io ? getattr(io.get(), "MonoCameraRecording") : Ref();
        reader_ = recording ? call(recording.get(), {path_.get()}) : Ref();
        return bool(reader_);
    }

    int next_batch() override {
        Ref running = call_method(reader_.get(), "isRunning");
        const int more = running ? PyObject_IsTrue(running.get()) : -1;
        if (more <= 0) {
            return more;
        }
        Ref store = call_method(reader_.get(), "getNextEventBatch");
        if (!store) {
            return -1;
        }
        if (store.get() == Py_None) {
            return 0;  // the reading ends here, whatever isRunning would report next
        }
        Ref events_np = call_method(store.get(), "numpy");
        const Py_ssize_t n = events_np ? PyObject_Size(events_np.get()) : -1;
        if (n < 0) {
            return -1;
        }
        // An empty batch is converted and added like any other; it adds no events.
        return add(events_np.get(), n, inivation_columns) ? 1 : -1;
    }

    Ref dv_;      // the vendor library's module
    Ref reader_;  // the vendor's recording reader for the path
};

const FuncDef read_inivation_def = {
    .name = "read_iniVation",
    .qualname = "read_iniVation",
    .params =
        {
            {.name = "path", .kind = Kind::Str, .annotation = "str"},
            {.name = "chunk_size", .kind = Kind::Int, .annotation = "int", .value = Default::integer(10000)},
        },
    .returns = "Generator[np.ndarray, None, None]",
    .body = read_recording<IniVationChunks>,
    .doc =
        "Read events from an iniVation recording file.\n"
        "\n"
        "Requires dv-processing to be installed; it is imported at the first request for a chunk,\n"
        "not at the call.\n"
        "\n"
        "Args:\n"
        "    path: Path to the recording file\n"
        "    chunk_size: Number of events per chunk, at least 1\n"
        "\n"
        "Yields:\n"
        "    NumPy structured arrays of OMBRIX events, chunk_size events each but a shorter last\n"
        "    one; a chunk within one batch of the recording is a view of that converted batch\n"
        "\n"
        "Raises:\n"
        "    ValueError: if chunk_size is less than 1\n"
        "    ImportError: at the first request, if dv-processing is not installed\n",
    .line = 80,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Camera adapters for Prophesee and iniVation sensors.\n"
    "\n"
    "Wraps the vendors' own interfaces into the OMBRIX event format: recordings are read\n"
    "through the vendor's library and handed out as NumPy structured arrays of EVENT_DTYPE,\n"
    "in chunks of a fixed number of events.\n"
    "\n"
    "All vendor libraries are optional dependencies: metavision_core for Prophesee RAW files,\n"
    "dv-processing for iniVation recordings. Each is imported only when its reader first runs.\n";

bool exec_vendorcam(ModuleBuilder& b) {
    // The readers copy records themselves in place of np.concatenate while the module's `np`
    // and its `concatenate` are still the ones bound now.
    Ref numpy = b.bound_now("np", "concatenate");
    return numpy && b.def(read_prophesee_def, numpy.dup()) && b.def(read_inivation_def, numpy.dup());
}

const ModuleSpec spec = {
    .short_name = "vendorcam",
    .full_name = "ombrix.io.vendorcam",
    .source_unit = "src/ombrix/io/vendorcam",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_vendorcam,
};

}  // namespace

PyMODINIT_FUNC PyInit_vendorcam(void) { return ombrix::frame::init_module(spec); }
