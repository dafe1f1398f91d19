// ombrix.io module frame: declarations shared by the frame's own source files.
#pragma once

#include "frame.hpp"

namespace ombrix::frame::detail {

// The process-wide statics of one module. Each module is its own shared object with the
// frame compiled in, so these exist once per module:
// - the module object, remembered by the first successful exec and kept for the life of the
//   process (one module object per process);
// - the id of the interpreter that first created it;
// - the module's spec and the two heap types of the frame (function, generator), made at the
//   first exec.
// No other Python object is held in a C static: built-ins, module globals and interned
// parameter names live in the module namespace or in the function objects.
struct Statics {
    const ModuleSpec* spec = nullptr;
    PyObject* module = nullptr;
    std::int64_t interpreter_id = -1;
    PyTypeObject* function_type = nullptr;
    PyTypeObject* generator_type = nullptr;
};
Statics& statics();

bool ready_function_type();
bool ready_generator_type();

// Names of the function object behind a Call, for generators.
PyObject* function_name(PyObject* func);      // borrowed
PyObject* function_qualname(PyObject* func);  // borrowed
const FuncDef& function_def(PyObject* func);
PyObject* function_globals(PyObject* func);  // borrowed

// Adds a traceback entry named exactly `funcname` (as "init ombrix.io.streaming"), in the
// module's source unit; add_traceback builds the "<full name>.<qualname>" names on it.
void add_traceback_named(PyObject* globals, const char* funcname, int line);

}  // namespace ombrix::frame::detail
