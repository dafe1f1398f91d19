// ombrix.io._columns: event records from four columns, for the Python readers whose files hold
// the fields apart (HDF5's /events/{t,x,y,p}, ...). NumPy's field assignments make four strided
// passes over the records; this is one pass, without the interpreter lock.
#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace ombrix::frame;

// A plain ndarray of one dimension and length n, C-contiguous, of the NumPy type `type` in the
// machine's byte order.
bool column_of(PyObject* o, int type, npy_intp n) noexcept {
    if (!PyArray_CheckExact(o)) {
        return false;
    }
    PyArrayObject* a = as_array(o);
    return PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n && PyArray_IS_C_CONTIGUOUS(a) && PyArray_TYPE(a) == type &&
           PyArray_ISNOTSWAPPED(a);
}

PyObject* interleave(Call& c) {
    for (std::size_t i = 0; i < 5; ++i) {
        if (!PyArray_Check(c.arg(i))) {
            PyErr_Format(PyExc_TypeError, "interleave: every argument must be np.ndarray, got %s",
                         Py_TYPE(c.arg(i))->tp_name);
            return nullptr;
        }
    }
    const npy_intp n = PyArray_DIM(as_array(c.arg(1)), 0);
    PyObject* p = c.arg(4);
    const bool fits = PyArray_NDIM(as_array(c.arg(1))) == 1 && takes_records(c.arg(0), static_cast<std::size_t>(n)) &&
                      column_of(c.arg(1), NPY_UINT64, n) && column_of(c.arg(2), NPY_UINT16, n) &&
                      column_of(c.arg(3), NPY_UINT16, n) && (column_of(p, NPY_UINT8, n) || column_of(p, NPY_BOOL, n));
    if (!fits) {
        Py_RETURN_FALSE;
    }
    auto* out = static_cast<std::uint8_t*>(PyArray_DATA(as_array(c.arg(0))));
    const auto* t = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(c.arg(1))));
    const auto* x = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(c.arg(2))));
    const auto* y = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(c.arg(3))));
    const auto* q = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(p)));
    const auto count = static_cast<std::size_t>(n);
    // The records are little-endian, as the columns are on the machines this builds for
    // (native_record checks the record type's order).
    Py_BEGIN_ALLOW_THREADS for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* r = out + 13 * i;
        std::memcpy(r, t + 8 * i, 8);
        std::memcpy(r + 8, x + 2 * i, 2);
        std::memcpy(r + 10, y + 2 * i, 2);
        r[12] = q[i];
    }
    Py_END_ALLOW_THREADS Py_RETURN_TRUE;
}

const FuncDef interleave_def = {
    .name = "interleave",
    .qualname = "interleave",
    .params =
        {
            {.name = "out", .annotation = "np.ndarray"},
            {.name = "t", .annotation = "np.ndarray"},
            {.name = "x", .annotation = "np.ndarray"},
            {.name = "y", .annotation = "np.ndarray"},
            {.name = "p", .annotation = "np.ndarray"},
        },
    .returns = "bool",
    .body = interleave,
    .doc =
        "Writes the columns t (uint64), x, y (uint16) and p (uint8 or bool) into the event\n"
        "array `out` of their length, in one pass without the interpreter lock, and returns\n"
        "True; returns False, writing nothing, when an array is not of these types, of one\n"
        "dimension, C-contiguous and of the same length (out a writable event array), so that\n"
        "the caller assigns the fields itself.\n",
    .line = 10,
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] = "Event records from four columns, for the Python readers.\n";

bool exec_columns(ModuleBuilder& b) { return b.def(interleave_def); }

const ModuleSpec spec = {
    .short_name = "_columns",
    .full_name = "ombrix.io._columns",
    .source_unit = "src/ombrix/io/_columns",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "numpy", .as = "np"},
        },
    .exec = exec_columns,
};

}  // namespace

PyMODINIT_FUNC PyInit__columns(void) { return ombrix::frame::init_module(spec); }
