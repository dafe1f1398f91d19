// ombrix.io file layer: the event and trigger arrays a writer is given, as packed records.
//
// An array of the packed record type (EVENT_DTYPE, TRIGGER_DTYPE) is viewed in place; any
// other structured array with the same fields is converted field by field, each value range
// checked, so a writer's encoder only ever reads the packed layout.
#pragma once

#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "filelayer/records.hpp"
#include "kernels/record.hpp"

namespace ombrix::filelayer {

using namespace ombrix::frame;

// One field of a record type: name, packed width and offset.
struct InputField {
    const char* name;
    int size;
    Py_ssize_t offset;
};

inline constexpr InputField input_event_fields[] = {{"t", 8, 0}, {"x", 2, 8}, {"y", 2, 10}, {"p", 1, 12}};
inline constexpr InputField input_trigger_fields[] = {{"t", 8, 0}, {"id", 1, 8}, {"p", 1, 9}};

template <std::size_t N>
inline bool packed_layout(PyArray_Descr* d, const InputField (&fields)[N], Py_ssize_t itemsize) {
    if (!PyDataType_HASFIELDS(d) || PyDataType_HASSUBARRAY(d) || PyDataType_ELSIZE(d) != itemsize) {
        return false;
    }
    for (const InputField& f : fields) {
        if (!field_is(d, f.name, static_cast<std::size_t>(f.size), static_cast<std::size_t>(f.offset))) {
            return false;
        }
    }
    return true;
}

// The records of one input array, viewed in place or converted.
struct InputRecords {
    Ref array;                     // keeps the viewed memory alive
    std::vector<std::byte> owned;  // converted records, when the layout was another
    const std::byte* data = nullptr;
    std::size_t n = 0;
};

// `arr[name].astype(type)` as a contiguous one-dimensional array of `size`-byte integers.
inline Ref int_column(PyObject* arr, const char* what, const char* name, bool& is_signed) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    Ref f = key ? Ref::steal(PyObject_GetItem(arr, key.get())) : Ref();
    if (!f) {
        return {};
    }
    if (!PyArray_Check(f.get())) {
        PyErr_Format(PyExc_TypeError, "field '%s' of %s is not an array", name, what);
        return {};
    }
    PyArray_Descr* d = PyArray_DESCR(as_array(f.get()));
    if (!PyDataType_ISINTEGER(d) && !PyDataType_ISBOOL(d)) {
        PyErr_Format(PyExc_TypeError, "field '%s' of %s must hold integers, got %S", name, what,
                     reinterpret_cast<PyObject*>(d));
        return {};
    }
    // Unsigned times keep their full range; everything else is read as signed 64-bit values,
    // so a negative or too large value is seen before it is narrowed.
    is_signed = !(name[0] == 't' && PyDataType_ISUNSIGNED(d));
    Ref type = Ref::steal(PyUnicode_FromString(is_signed ? "<i8" : "<u8"));
    Ref col = type ? call_method(f.get(), "astype", {type.get()}) : Ref();
    if (!col) {
        return {};
    }
    if (!PyArray_Check(col.get()) || PyArray_NDIM(as_array(col.get())) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(as_array(col.get())) || PyArray_ITEMSIZE(as_array(col.get())) != 8) {
        PyErr_Format(PyExc_TypeError, "field '%s' of %s did not convert to 64-bit integers", name, what);
        return {};
    }
    return col;
}

// The packed records of `obj`, an array of events (`trigger` false) or triggers. Another
// record type with the same fields is converted; a value that the packed field cannot hold
// raises the same ValueError the encoder's checks give for it.
inline bool records_of(PyObject* obj, bool trigger, InputRecords& out) {
    const char* what = trigger ? "triggers" : "events";
    if (!PyArray_Check(obj) || !PyDataType_HASFIELDS(PyArray_DESCR(as_array(obj)))) {
        PyErr_Format(PyExc_TypeError,
                     trigger ? "triggers must be a structured array with the fields t, id and p, got %s"
                             : "events must be a structured array with the fields t, x, y and p, got %s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    PyArrayObject* a = as_array(obj);
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, got %d dimensions", what, PyArray_NDIM(a));
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(PyArray_DIM(a, 0));
    const Py_ssize_t itemsize = trigger ? static_cast<Py_ssize_t>(trigger_record_size) : 13;
    const bool packed = trigger ? packed_layout(PyArray_DESCR(a), input_trigger_fields, itemsize)
                                : native_record(PyArray_DESCR(a));
    out.n = n;
    if (packed && (n < 2 || PyArray_STRIDE(a, 0) == itemsize)) {
        out.array = Ref::borrow(obj);
        out.data = static_cast<const std::byte*>(PyArray_DATA(a));
        return true;
    }
    const int nf = trigger ? 3 : 4;
    const InputField* fields = trigger ? input_trigger_fields : input_event_fields;
    Ref cols[4];
    bool is_signed[4] = {};
    for (int f = 0; f < nf; ++f) {
        cols[f] = int_column(obj, what, fields[f].name, is_signed[f]);
        if (!cols[f]) {
            return false;
        }
        if (static_cast<std::size_t>(PyArray_DIM(as_array(cols[f].get()), 0)) != n) {
            PyErr_Format(PyExc_ValueError, "field '%s' of %s has another length", fields[f].name, what);
            return false;
        }
    }
    try {
        out.owned.resize(n * static_cast<std::size_t>(itemsize));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    std::byte* dst = out.owned.data();
    const auto* t = static_cast<const std::int64_t*>(PyArray_DATA(as_array(cols[0].get())));
    for (std::size_t i = 0; i < n; ++i) {
        std::byte* r = dst + i * static_cast<std::size_t>(itemsize);
        if (is_signed[0] && t[i] < 0) {
            PyErr_Format(PyExc_ValueError, "t of %s %zu is %lld, which is negative", trigger ? "trigger" : "event", i,
                         static_cast<long long>(t[i]));
            return false;
        }
        ombrix::kernels::store_le64(r, static_cast<std::uint64_t>(t[i]));
        for (int f = 1; f < nf; ++f) {
            const std::int64_t v = static_cast<const std::int64_t*>(PyArray_DATA(as_array(cols[f].get())))[i];
            const std::int64_t top = fields[f].size == 2 ? 0xFFFF : 0xFF;
            if (v < 0 || v > top) {
                // Beyond what the packed field holds, and so beyond any sensor or format.
                if (fields[f].name[0] == 'p') {
                    PyErr_Format(PyExc_ValueError, "p of %s %zu is %lld, not 0 or 1", trigger ? "trigger" : "event", i,
                                 static_cast<long long>(v));
                } else {
                    PyErr_Format(PyExc_ValueError, "%s of %s %zu is %lld, which no sensor holds", fields[f].name,
                                 trigger ? "trigger" : "event", i, static_cast<long long>(v));
                }
                return false;
            }
            if (fields[f].size == 2) {
                ombrix::kernels::store_le16(r + fields[f].offset, static_cast<std::uint16_t>(v));
            } else {
                r[fields[f].offset] = static_cast<std::byte>(v);
            }
        }
    }
    out.data = dst;
    return true;
}

// The optional trigger array: nullptr for None.
inline bool triggers_of(PyObject* obj, InputRecords& out, const InputRecords*& ptr) {
    ptr = nullptr;
    if (obj == Py_None) {
        return true;
    }
    if (!records_of(obj, true, out)) {
        return false;
    }
    ptr = &out;
    return true;
}

}  // namespace ombrix::filelayer
