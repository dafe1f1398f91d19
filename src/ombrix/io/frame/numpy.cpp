// ombrix.io module frame: NumPy arrays of event records. This unit holds the module's NumPy C
// API table.
#define OMBRIX_NUMPY_API_HOME
#include "numpy.hpp"

#include "kernels/record.hpp"

namespace ombrix::frame {

// Decides whether kernels can write event records straight into a NumPy array, and otherwise
// provides separate columns to be copied in by field name. takes_records checks the array and
// hands its type to native_record, which compares it field by field with the kernels' table. The
// np_ helpers look up np through the module's globals at each call, so they follow a rebinding.
// import_numpy_api must succeed before the other array code runs.
bool import_numpy_api() { return PyArray_ImportNumPyAPI() >= 0; }

bool little_endian(const PyArray_Descr* d) noexcept {
    // '<' is explicitly little-endian, '|' has no byte order, and '=' means the machine's own
    // order, which counts only on a little-endian machine. '>' gives false.
    return d->byteorder == '<' || d->byteorder == '|' || (d->byteorder == '=' && PyArray_ISNBO(NPY_LITTLE));
}

namespace {

// Whether field `name` of the record type is an unsigned little-endian integer of `size` bytes
// at `offset`.
bool field_is(const PyArray_Descr* d, const char* name, std::size_t size, std::size_t offset) noexcept {
    PyObject* fields = PyDataType_FIELDS(d);
    PyObject* entry = fields && PyDict_Check(fields) ? PyDict_GetItemString(fields, name) : nullptr;  // borrowed
    // NumPy describes a field as a tuple of type, offset and perhaps a title, so more than two
    // items are accepted.
    if (!entry || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 ||
        !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0))) {
        return false;
    }
    const auto* f = reinterpret_cast<const PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
    const Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (at == -1 && PyErr_Occurred()) {
        // The answer is a plain no, so the conversion error must not stay set behind it.
        PyErr_Clear();
        return false;
    }
    return PyDataType_ISUNSIGNED(f) && !PyDataType_HASSUBARRAY(f) &&
           PyDataType_ELSIZE(f) == static_cast<npy_intp>(size) && little_endian(f) &&
           at == static_cast<Py_ssize_t>(offset);
}

}  // namespace

bool native_record(const PyArray_Descr* d) noexcept {
    // An aligned type with the same fields has item size 16 instead of 13 and is refused here.
    if (!PyDataType_HASFIELDS(d) || PyDataType_HASSUBARRAY(d) ||
        PyDataType_ELSIZE(d) != static_cast<npy_intp>(kernels::record_size)) {
        return false;
    }
    PyObject* names = PyDataType_NAMES(d);
    // With the count equal and each expected field found below, no extra field can be present.
    if (!names || !PyTuple_Check(names) ||
        PyTuple_GET_SIZE(names) != static_cast<Py_ssize_t>(std::size(kernels::record_fields))) {
        return false;
    }
    for (const kernels::RecordField& f : kernels::record_fields) {
        if (!field_is(d, f.name, f.size, f.offset)) {
            return false;
        }
    }
    return true;
}

bool takes_records(PyObject* array, std::size_t n) noexcept {
    // A subclass's field assignment may do more than store: it takes the column road.
    if (!PyArray_CheckExact(array)) {
        return false;
    }
    PyArrayObject* a = as_array(array);
    // The dimension count is tested first, because a zero-dimensional array has no length to read.
    return PyArray_NDIM(a) == 1 && static_cast<std::size_t>(PyArray_DIM(a, 0)) == n && PyArray_IS_C_CONTIGUOUS(a) &&
           PyArray_ISWRITEABLE(a) && native_record(PyArray_DESCR(a));
}

Ref record_dtype(PyObject* globals, std::initializer_list<std::pair<const char*, const char*>> fields) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return {};
    }
    for (const auto& [name, type] : fields) {
        Ref entry = Ref::steal(Py_BuildValue("(ss)", name, type));
        if (!entry || PyList_Append(list.get(), entry.get()) < 0) {
            return {};
        }
    }
    Ref dtype = np_function(globals, "dtype");
    return dtype ? call(dtype.get(), {list.get()}) : Ref();
}

Ref np_function(PyObject* globals, const char* name) {
    Ref np = lookup_global(globals, "np");
    return np ? getattr(np.get(), name) : Ref();
}

Ref np_call(PyObject* globals, const char* name, PyObject* arg, PyObject* dtype) {
    Ref fn = np_function(globals, name);
    return fn ? call(fn.get(), {arg}, {{"dtype", dtype}}) : Ref();
}

Ref np_events(PyObject* globals, const char* name, PyObject* arg) {
    // Each step runs only if the one before succeeded, so the first error is the one reported.
    Ref fn = np_function(globals, name);
    Ref dtype = fn ? lookup_global(globals, "EVENT_DTYPE") : Ref();
    return dtype ? call(fn.get(), {arg}, {{"dtype", dtype.get()}}) : Ref();
}

Ref empty_events(PyObject* globals, std::uint64_t n) {
    Ref count = Ref::steal(PyLong_FromUnsignedLongLong(n));
    return count ? np_events(globals, "empty", count.get()) : Ref();
}

Ref no_events(PyObject* globals) {
    Ref empty = Ref::steal(PyList_New(0));
    return empty ? np_events(globals, "array", empty.get()) : Ref();
}

bool FieldColumns::make(std::size_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    // Each array is made only after the previous one, so a non-empty p proves all four exist.
    // Their contents are uninitialised: a kernel must fill all n elements before assign.
    t = Ref::steal(PyArray_SimpleNew(1, dims, NPY_UINT64));
    x = t ? Ref::steal(PyArray_SimpleNew(1, dims, NPY_UINT16)) : Ref();
    y = x ? Ref::steal(PyArray_SimpleNew(1, dims, NPY_UINT16)) : Ref();
    p = y ? Ref::steal(PyArray_SimpleNew(1, dims, NPY_UINT8)) : Ref();
    return bool(p);
}

bool FieldColumns::assign(PyObject* events, const char* order) const {
    for (const char* f = order; *f; ++f) {
        const char name[2] = {*f, '\0'};
        // A letter other than t, x or y selects p, while the field name still uses that letter, so
        // order must hold only these four. A failed assignment leaves the earlier fields written.
        PyObject* column = *f == 't' ? t.get() : *f == 'x' ? x.get() : *f == 'y' ? y.get() : p.get();
        if (!set_item(events, name, column)) {
            return false;
        }
    }
    return true;
}

}  // namespace ombrix::frame
