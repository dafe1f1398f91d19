// ombrix.io module frame: what every module source unit is written against.
//
// A module source file declares each of its functions as a `FuncDef` (names, parameters with
// their boundary kinds and annotations, docstring, body), and its load as an exec function
// that runs the module's statements in order through a `ModuleBuilder`. Argument binding, the
// call-shape messages, conversions, exact type tests, traceback entries, the module create and
// exec steps and the native generator type all live here, once.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ref.hpp"

namespace ombrix::frame {

// ---------------------------------------------------------------------------------------------
// Function declarations

// What the boundary does with an argument, by the type its signature line shows.
enum class Kind : std::uint8_t {
    Object,       // not checked (np.ndarray, np.dtype, unannotated)
    Int,          // exact int as is, other numbers through int(), anything else refused
    FloatOrNone,  // None or exact float as is, int to the equal float, other numbers float()
    Bool,         // the truth value of any object
    Str,          // exactly str
    Bytes,        // exactly bytes
    Tuple,        // exactly tuple
};

// A parameter's default value, fixed when the function is defined. The signature line of the
// docstring shows it as the text a Python definition would have.
struct Default {
    enum class Tag : std::uint8_t { Absent, None, Bool, Int, Str, IntPair, Global };
    Tag tag = Tag::Absent;
    long long a = 0;
    long long b = 0;
    const char* text = nullptr;

    static constexpr Default none() noexcept { return {Tag::None}; }
    static constexpr Default boolean(bool v) noexcept { return {Tag::Bool, v ? 1 : 0}; }
    static constexpr Default integer(long long v) noexcept { return {Tag::Int, v}; }
    static constexpr Default str(const char* v) noexcept { return {Tag::Str, 0, 0, v}; }
    static constexpr Default pair(long long first, long long second) noexcept { return {Tag::IntPair, first, second}; }
    // The value a module global has when the function is defined (`dtype=EVENT_DTYPE`).
    static constexpr Default global(const char* name) noexcept { return {Tag::Global, 0, 0, name}; }
};

struct Param {
    const char* name;
    Kind kind = Kind::Object;
    const char* annotation = nullptr;  // the annotation text, or nullptr when not annotated
    Default value = {};                // absent for a required parameter
};

struct Call;
// A body. It receives the bound and converted arguments and returns a new reference, or
// nullptr with an exception set. In streaming, formats, pixpack, vendorcam and ethernet a body,
// kernels included, runs with the interpreter lock held and never releases it: their call
// conventions promise callers that everything runs under the lock, on the calling thread. The
// raw module is the one exception: its read, decode, encode and write loops touch no Python
// object and release the lock, so that files decode and encode in parallel threads, and each
// of its objects refuses a second thread itself.
using Body = PyObject* (*)(Call&);

inline constexpr int max_params = 8;

// One declaration per function: everything its object, its binding, its `__doc__`,
// `__defaults__`, `__annotations__` and `__signature__` show comes from here. The docstring's
// first line is produced from the parameters ("qualname(self, int capacity: int = 50000)"),
// followed by a blank line and `doc` where there is one.
//
// `line` is the line number of the function's traceback entries, and of the module's "init"
// entry when defining it fails. The modules have no Python source, so the numbers are those
// of the statements in the module as its Python form would read (imports first, each
// definition where its `def` would stand): they keep entries of one module distinct and in
// source order, and nothing else depends on them.
//
// Why they are written by hand and not counted at definition time: a traceback entry is the
// name a bug report quotes ("src/ombrix/io/raw", line 20, in ombrix.io.raw.read_raw), so a
// function keeps its number when definitions are added, removed or moved around it; a count
// would renumber every later function of the module with each such change. A new definition
// takes a number of its own (the next free one after its neighbour) and keeps it.
struct FuncDef {
    const char* name;      // "append"
    const char* qualname;  // "EventBuffer.append"
    std::initializer_list<Param> params;
    const char* returns = nullptr;  // the return annotation, or nullptr when none is declared
    Body body = nullptr;
    const char* doc = nullptr;  // the description below the signature line, if any
    bool int_result = false;    // the result passes through the int result conversion
    int line = 1;
    // How many leading parameters may be given by position; the rest are keyword-only (a
    // bare `*` in the signature line). -1: all of them.
    int positional = -1;
};

// The view a body gets of its call.
struct Call {
    PyObject* func;         // the function object (borrowed)
    PyObject* globals;      // the module's namespace (borrowed)
    PyObject* closure;      // what the function was made with (borrowed, may be nullptr)
    PyObject* const* args;  // one bound, converted argument per parameter (borrowed)

    PyObject* arg(int i) const noexcept { return args[i]; }
    // Looks up a module global, then a built-in; NameError "name '...' is not defined" if
    // neither has it.
    Ref global(const char* name) const;
};

// ---------------------------------------------------------------------------------------------
// Module globals and small helpers shared by the modules

// Looks `name` up in `globals`, then in the built-ins; raises NameError when both lack it.
Ref lookup_global(PyObject* globals, const char* name);

// Calls callable(*args, **kwargs) with keyword names given as C strings.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {});
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {});
Ref getattr(PyObject* obj, const char* name);
// `obj[key] = value` with a string key, as a field assignment on a structured array.
bool set_item(PyObject* obj, const char* key, PyObject* value);

// Adds a traceback entry "<module full name>.<qualified name>" in the module's source unit to
// the exception being raised. `globals` is the module namespace.
void add_traceback(PyObject* globals, const char* qualname, int line);

// The full name and source unit of the module being compiled ("ombrix.io.streaming",
// "src/ombrix/io/streaming").
const char* module_full_name();
const char* module_source_unit();

// ---------------------------------------------------------------------------------------------
// Native generators

// The body of a generator: a small state object. The frame calls `resume` for every request
// of an item and `thrown` when an exception is raised at the suspension point (throw, close,
// the last reference going away). Both return the next item as a new reference, or nullptr:
// with an exception set the generator fails with it, without one it is finished. Resources
// the body holds are Refs, released when the frame destroys the body at the generator's end.
class GenBody {
public:
    virtual ~GenBody() = default;
    virtual PyObject* resume() = 0;
    // The exception is the current error when this runs. The default lets it go on.
    virtual PyObject* thrown() { return nullptr; }
    // Visit the Python objects the body holds, for the cycle collector.
    virtual int traverse(visitproc, void*) { return 0; }
};

// Makes the generator object returned by a generator function's body, named after that
// function.
PyObject* make_generator(const Call& call, std::unique_ptr<GenBody> body);

// ---------------------------------------------------------------------------------------------
// Modules

class ModuleBuilder;

// One import statement at the top of a module, at its line:
//   {.line = 1, .module = "typing", .names = {"Tuple"}}     from typing import Tuple
//   {.line = 2, .module = "numpy", .as = "np"}              import numpy as np
//   {.line = 3, .module = ".streaming", .names = {...}}     from .streaming import ...
// A sibling (a leading dot) is looked up in the module table first, by its full name, and only
// imported when it is missing there or lacks a name. Importing numpy also readies NumPy's C
// API for this module.
struct Import {
    int line;
    const char* module;
    std::initializer_list<const char*> names = {};
    const char* as = nullptr;
};

struct ModuleSpec {
    const char* short_name;   // "streaming"
    const char* full_name;    // "ombrix.io.streaming"
    const char* source_unit;  // "src/ombrix/io/streaming"
    const char* doc;
    std::initializer_list<const char*> builtins = {};  // built-ins the module's code uses
    std::initializer_list<Import> imports = {};        // the module's first statements
    bool generators = false;                           // registers the generator type with collections.abc.Generator
    // Runs the module's other statements; returns false with an exception set on failure.
    bool (*exec)(ModuleBuilder&) = nullptr;
};

// The module's exec step as its statements see it.
class ModuleBuilder {
public:
    ModuleBuilder(PyObject* module, PyObject* dict) : module_(module), dict_(dict) {}

    PyObject* module() const noexcept { return module_; }
    PyObject* dict() const noexcept { return dict_; }
    // Marks the start of a statement; the line shows in the "init ..." traceback entry.
    void statement(int line) noexcept { line_ = line; }
    int line() const noexcept { return line_; }

    // A built-in looked up before the statements ran (borrowed).
    PyObject* builtin(const char* name) const;

    // from <module> import <names>
    bool import_from(const char* module, std::initializer_list<const char*> names);
    // import <module> as <as_name>
    bool import_as(const char* module, const char* as_name);
    // from .<sibling> import <names>: the sibling's full name is looked up in the module
    // table first; only when it is missing there, or lacks a name, is it imported.
    bool import_sibling(const char* sibling, std::initializer_list<const char*> names);

    bool bind(const char* name, Ref value);
    // The pair (global, global.attr) as they are bound now, for a fast path that stands in for
    // calls through that global only while it still holds these objects.
    Ref bound_now(const char* global, const char* attr) const;
    Ref global(const char* name) const { return lookup_global(dict_, name); }

    // A function object of this module made from its declaration, with a closure object its
    // body can read. Defaults are made now, globals among them read now.
    Ref function(const FuncDef& def, Ref closure = {});
    // `def name(...)`: the statement at the declaration's line, binding the function.
    bool def(const FuncDef& def, Ref closure = {}) {
        statement(def.line);
        Ref f = function(def, std::move(closure));
        return f && bind(def.name, std::move(f));
    }
    // `property(getter)` over a native getter function.
    Ref property(const FuncDef& getter);
    // A class made through the host's `type` with no bases and the given namespace entries
    // (borrowed; a null entry means its making failed, and the error set then is returned).
    Ref make_class(const char* name, const char* doc, std::initializer_list<std::pair<const char*, PyObject*>> members);
    // Registers the module's native generator type as a collections.abc.Generator.
    bool register_generator_type();

    // Filled by the exec step before the statements run.
    std::vector<std::pair<const char*, Ref>> builtins_;

private:
    PyObject* module_;
    PyObject* dict_;
    int line_ = 1;
};

// Returns the module definition for multi-phase initialisation; the module's PyInit_<name>
// returns this.
PyObject* init_module(const ModuleSpec& spec);

// ---------------------------------------------------------------------------------------------
// Conversions that bodies use on converted int arguments

// ValueError "<name> must be >= <minimum>, got <value>" for an exact int below `minimum`.
bool at_least(PyObject* value, long minimum, const char* name);

// TypeError "Argument '<param>' has incorrect type (expected <expected>, got <type>)" for
// `arg`, with the subclass note when its type is a subclass of `expected_type` (may be null):
// the boundary's message, for bodies that test a parameter themselves.
void raise_arg_type(const char* param, const char* expected, PyObject* arg, PyTypeObject* expected_type = nullptr);

// The value of an exact int as int64; OverflowError outside the range.
bool to_int64(PyObject* o, std::int64_t& out);
// The value of an int taken modulo 2^64 (what NumPy's unsafe cast to a 64-bit type keeps).
std::uint64_t to_uint64_wrapping(PyObject* o);

// ---------------------------------------------------------------------------------------------
// The edge between CPython and C++

// Sets the Python error for the C++ exception being handled: MemoryError for std::bad_alloc,
// SystemError naming `where` (the function's qualified name) for anything else.
void set_error_from_cpp_exception(const char* where) noexcept;

// Runs `f` so that no C++ exception leaves it: one that would is turned into the Python error
// above and `failed` is returned instead. Every entry point from CPython goes through this.
template <class F, class R>
R guarded(const char* where, R failed, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_cpp_exception(where);
        return failed;
    }
}

}  // namespace ombrix::frame
