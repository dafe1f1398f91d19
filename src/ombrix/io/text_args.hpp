// ombrix.io.text: the arguments of the reader and the writer (separator=, columns=,
// time_unit=, sensor_size=). Included by text.cpp, inside the module's unit.
#pragma once

#include "frame/numpy.hpp"

#include <cstdint>
#include <string>

#include "filelayer/source.hpp"
#include "kernels/csv.hpp"

namespace {

namespace k = ombrix::kernels;
namespace kc = ombrix::kernels::csv;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::raise_os_error;
using fl::str;

// ---------------------------------------------------------------------------------------------
// Arguments

// `separator=`: None (detected), ',', ' ' or '\t'; 0 for None.
bool separator_argument(PyObject* arg, char& out) {
    out = 0;
    if (arg == Py_None) {
        return true;
    }
    if (PyUnicode_Check(arg) && PyUnicode_GET_LENGTH(arg) == 1) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(arg, 0);
        if (c == ',' || c == ' ' || c == '\t') {
            out = static_cast<char>(c);
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "separator must be ',', ' ' or '\\t', got %R", arg);
    return false;
}

// `columns=`: None, or a sequence of column names in file order, joined with commas.
bool columns_argument(PyObject* arg, std::string& out) {
    out.clear();
    if (arg == Py_None) {
        return true;
    }
    if (PyUnicode_Check(arg) || PyBytes_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "columns must be a sequence of column names, got %R", arg);
        return false;
    }
    Ref seq = Ref::steal(PySequence_Fast(arg, "columns must be a sequence of column names"));
    if (!seq) {
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n == 0 || n > static_cast<Py_ssize_t>(kc::max_columns)) {
        PyErr_Format(PyExc_ValueError, "columns must name from 1 to %d columns, got %zd",
                     static_cast<int>(kc::max_columns), n);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
        Py_ssize_t len = 0;
        const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
        if (!s) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_TypeError, "columns must be a sequence of column names, got %R", arg);
            }
            return false;
        }
        const std::string_view v(s, static_cast<std::size_t>(len));
        if (v.find_first_of(",\r\n") != std::string_view::npos) {
            PyErr_Format(PyExc_ValueError, "a column name holds a comma or a line end: %R", name);
            return false;
        }
        if (i) {
            out.push_back(',');
        }
        out.append(v);
    }
    return true;
}

// `time_unit=`: None (guessed from the first row), "s", "ms", "us" or "ns". `given` says
// whether one was given.
bool time_unit_argument(PyObject* arg, bool& given, kc::TimeUnit& out) {
    given = false;
    out = kc::TimeUnit::integer_us;
    if (arg == Py_None) {
        return true;
    }
    if (PyUnicode_Check(arg)) {
        static constexpr kc::TimeUnit units[] = {kc::TimeUnit::s, kc::TimeUnit::ms, kc::TimeUnit::us, kc::TimeUnit::ns};
        for (const kc::TimeUnit u : units) {
            if (PyUnicode_CompareWithASCIIString(arg, kc::unit_name(u)) == 0) {
                given = true;
                out = u;
                return true;
            }
        }
    }
    PyErr_Format(PyExc_ValueError, "time_unit must be 's', 'ms', 'us', 'ns' or None, got %R", arg);
    return false;
}

// `sensor_size=` through the layer's check (None, or two ints from 1 to 65536): width and
// height, 0 for None.
bool sensor_size_argument(PyObject* arg, std::uint32_t& width, std::uint32_t& height) {
    Ref size;
    if (!fl::sensor_size_argument(arg, size)) {
        return false;
    }
    width = height = 0;
    if (size.get() != Py_None) {
        width = static_cast<std::uint32_t>(PyLong_AsLong(PyTuple_GET_ITEM(size.get(), 0)));
        height = static_cast<std::uint32_t>(PyLong_AsLong(PyTuple_GET_ITEM(size.get(), 1)));
    }
    return true;
}

}  // namespace
