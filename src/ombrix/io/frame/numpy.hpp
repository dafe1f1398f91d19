// ombrix.io module frame: NumPy arrays of event records.
//
// Each module is its own shared object with the frame compiled in. The NumPy C API table is
// defined once per module, in frame/numpy.cpp, under one name (NumPy 2 keeps the symbol
// hidden, so the same name in every module is fine); every other unit includes this header and
// only refers to it. The module's `import numpy` statement readies it at exec.
#pragma once

#include "frame.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL ombrix_ARRAY_API
#ifndef OMBRIX_NUMPY_API_HOME
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>

namespace ombrix::frame {

// Readies NumPy's C API for this module (after `import numpy`); false with an error set.
bool import_numpy_api();

inline PyArrayObject* as_array(PyObject* o) noexcept { return reinterpret_cast<PyArrayObject*>(o); }
inline PyArrayObject* as_array(const Ref& r) noexcept { return as_array(r.get()); }

// Whether a type stores its values little-endian (single bytes count as such).
bool little_endian(const PyArray_Descr* d) noexcept;

// Whether `d` is the record layout the kernels write and read (kernels/record.hpp): fields t,
// x, y, p of unsigned little-endian integers of 8, 2, 2 and 1 bytes at offsets 0, 8, 10 and 12,
// no other field, item size 13.
bool native_record(const PyArray_Descr* d) noexcept;

// Whether the kernels may write `n` records straight into `array`: a plain ndarray of one dimension
// and length n, C-contiguous, writeable, of the native record layout.
bool takes_records(PyObject* array, std::size_t n) noexcept;

// `np.dtype([(name, type), ...])`: a packed record type through the module's current `np`.
Ref record_dtype(PyObject* globals, std::initializer_list<std::pair<const char*, const char*>> fields);

// `np.<name>` through the module's current `np`.
Ref np_function(PyObject* globals, const char* name);
// `np.<name>(arg, dtype=dtype)`.
Ref np_call(PyObject* globals, const char* name, PyObject* arg, PyObject* dtype);
// `np.<name>(arg, dtype=EVENT_DTYPE)`, both globals read as the expression would, np first.
Ref np_events(PyObject* globals, const char* name, PyObject* arg);
// `np.empty(n, dtype=EVENT_DTYPE)`
Ref empty_events(PyObject* globals, std::uint64_t n);
// `np.array([], dtype=EVENT_DTYPE)`: a new zero-length event array.
Ref no_events(PyObject* globals);

// The four event fields as separate native arrays (uint64, uint16, uint16, uint8), for a record
// type other than the native layout: a kernel fills them, then they are assigned to the
// result's fields by name, so NumPy converts them to whatever the record type holds.
struct FieldColumns {
    Ref t, x, y, p;

    // Makes the four arrays of n elements; false with an error set.
    bool make(std::size_t n);
    std::uint64_t* t_data() const noexcept { return data<std::uint64_t>(t); }
    std::uint16_t* x_data() const noexcept { return data<std::uint16_t>(x); }
    std::uint16_t* y_data() const noexcept { return data<std::uint16_t>(y); }
    std::uint8_t* p_data() const noexcept { return data<std::uint8_t>(p); }
    // `events[f] = column` for each field f of `order` ("txyp"), in that order.
    bool assign(PyObject* events, const char* order) const;

private:
    template <class T>
    static T* data(const Ref& a) noexcept {
        return static_cast<T*>(PyArray_DATA(as_array(a)));
    }
};

}  // namespace ombrix::frame
