// ombrix.io module frame: module create and exec steps, imports, globals, traceback entries.
#include "internal.hpp"

#include "host.hpp"
#include "numpy.hpp"

#include <frameobject.h>

#include <string>
#include <string_view>

namespace ombrix::frame {

namespace detail {

// Takes an extension module through multi-phase initialisation and supplies the global lookups,
// calls and traceback entries its native functions use. init_module stores the spec and returns
// the definition; module_create then makes the module object, and module_exec fills its namespace
// through a ModuleBuilder by running the spec's imports and body. These steps share the one
// Statics record returned here, whose spec must be set before the module's names are asked for.
// Errors stay in Python's error indicator, and an empty Ref, false or a negative result reports
// them.
Statics& statics() {
    static Statics s;
    return s;
}

}  // namespace detail

const char* module_full_name() { return detail::statics().spec->full_name; }
const char* module_source_unit() { return detail::statics().spec->source_unit; }

// ---------------------------------------------------------------------------------------------
// Globals and calls

void set_error_from_cpp_exception(const char* where) noexcept {
    // The bare throw rethrows the exception being handled, so this may run only inside a catch
    // handler; without an active exception it would end the process. bad_alloc is tested before
    // std::exception, its base, so that it becomes a MemoryError.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "%s: unexpected C++ exception: %s", where, e.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s: unexpected C++ exception", where);
    }
}

// The module's built-ins: its own `__builtins__` (a module or a dict), as a function defined in
// the module would use them, never the caller's. Only a namespace without one falls back to the
// running frame's.
Ref module_builtins(PyObject* globals) {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, "__builtins__", &found) < 0) {
        return {};
    }
    if (!found) {
        return Ref::borrow(PyEval_GetBuiltins());
    }
    Ref b = Ref::steal(found);
    // module_exec stores the builtins module itself, which is reduced to its dict here. Anything
    // else bound to the name is returned as it is, and lookup_global handles both dicts and other
    // mappings.
    if (PyModule_Check(b.get())) {
        return Ref::borrow(PyModule_GetDict(b.get()));
    }
    return b;
}

// Reads a name the way Python code in the module would: first the module namespace, then the
// built-ins, then NameError. Nothing is cached, so a rebound global is seen by the next call.
Ref lookup_global(PyObject* globals, const char* name) {
    if (!globals) {
        PyErr_SetString(PyExc_SystemError, "the module namespace of this function was cleared");
        return {};
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, name, &found) < 0) {
        return {};
    }
    if (!found) {
        Ref builtins = module_builtins(globals);
        // An empty result without an error means there are no built-ins to search, and the lookup
        // ends in the NameError below.
        if (!builtins && PyErr_Occurred()) {
            return {};
        }
        if (builtins && PyDict_Check(builtins.get()) && PyDict_GetItemStringRef(builtins.get(), name, &found) < 0) {
            return {};
        }
        // Built-ins that are not a dict are read through the item protocol. There KeyError means
        // the name is missing, while another error goes to the caller.
        if (builtins && !PyDict_Check(builtins.get())) {
            Ref key = Ref::steal(PyUnicode_FromString(name));
            if (!key) {
                return {};
            }
            found = PyObject_GetItem(builtins.get(), key.get());
            if (!found) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                    return {};
                }
                PyErr_Clear();
            }
        }
    }
    if (!found) {
        raise_name_error(name);
    }
    // After a NameError found is still null, so the caller gets an empty Ref with the error set.
    return Ref::steal(found);
}

Ref Call::global(const char* name) const { return lookup_global(globals, name); }

Ref getattr(PyObject* obj, const char* name) { return Ref::steal(PyObject_GetAttrString(obj, name)); }

// Uses the general item protocol rather than a dict call, so obj may also be a record array whose
// fields are assigned by name, as FieldColumns::assign does.
bool set_item(PyObject* obj, const char* key, PyObject* value) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    return k && PyObject_SetItem(obj, k.get(), value) == 0;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    // The vectorcall protocol with a tuple of keyword names: no argument tuple or keyword dict
    // is built, which matters for calls made once per chunk or datagram.
    constexpr size_t max_args = 8;
    const size_t nargs = args.size();
    const size_t nkw = kwargs.size();
    // Positional and keyword values share the fixed stack, so the limit applies to their sum.
    if (nargs + nkw > max_args) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for ombrix::frame::call");
        return {};
    }
    // The array holds plain pointers without references, so the caller must keep the arguments
    // alive during the call. For f(a, b, k=v) it holds a, b, v, with nargs 2 and kwnames ("k",).
    PyObject* stack[max_args];
    size_t n = 0;
    for (PyObject* a : args) {
        stack[n++] = a;
    }
    Ref kwnames;
    if (nkw) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        if (!kwnames) {
            return {};
        }
        Py_ssize_t i = 0;
        for (const auto& [k, v] : kwargs) {
            PyObject* name = PyUnicode_InternFromString(k);
            if (!name) {
                // Returning with a partly filled tuple is fine: its unset slots are null, and
                // tuple deallocation skips them.
                return {};
            }
            // Steals the reference to name, so it is not released here.
            PyTuple_SET_ITEM(kwnames.get(), i++, name);
            stack[n++] = v;
        }
    }
    return Ref::steal(PyObject_Vectorcall(callable, stack, nargs, kwnames.get()));
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    Ref m = getattr(obj, name);
    if (!m) {
        return {};
    }
    return call(m.get(), args, kwargs);
}

bool at_least(PyObject* value, long minimum, const char* name) {
    int overflow = 0;
    // overflow is -1 below the range of long long, 1 above it and 0 otherwise. A result of -1 is
    // an error only when overflow is 0 and an exception is set.
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) {
        return false;
    }
    // A value such as 2**70 sets overflow to 1 and passes any minimum, while -2**70 sets it to -1
    // and fails. Passing therefore does not promise that the value fits 64 bits.
    if (overflow < 0 || (overflow == 0 && v < minimum)) {
        PyErr_Format(PyExc_ValueError, "%s must be >= %ld, got %S", name, minimum, value);
        return false;
    }
    return true;
}

// Raises OverflowError for an int outside 64 bits. out is written only on success.
bool to_int64(PyObject* o, std::int64_t& out) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    out = v;
    return true;
}

// -1 becomes 2**64 - 1 and 2**64 + 5 becomes 5. A failed conversion also returns 2**64 - 1, so
// only PyErr_Occurred tells an error from a real -1.
std::uint64_t to_uint64_wrapping(PyObject* o) {
    // PyLong_AsUnsignedLongLongMask keeps the low 64 bits of any int, negative ones included.
    return PyLong_AsUnsignedLongLongMask(o);
}

// ---------------------------------------------------------------------------------------------
// Traceback entries: an empty code object named after the function, a frame for it, and
// PyTraceBack_Here, the public route to an entry of a native function.

namespace detail {

void add_traceback_named(PyObject* globals, const char* funcname, int line) {
    // The exception is taken out while the code and frame objects are made, so that these calls do
    // not run with an error set. With nothing in flight there is nothing to annotate.
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) {
        return;
    }
    PyCodeObject* code = PyCode_NewEmpty(module_source_unit(), funcname, line);
    PyFrameObject* frame = nullptr;
    if (code) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    if (!frame) {
        // An entry that cannot be made (out of memory) must not replace the real error.
        PyErr_Clear();
        Py_XDECREF(code);
        PyErr_SetRaisedException(exc);
        return;
    }
    // The exception must be back in place first, because PyTraceBack_Here adds its entry to the
    // current one.
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
    Py_DECREF(code);
}

}  // namespace detail

void add_traceback(PyObject* globals, const char* qualname, int line) {
    if (!globals) {
        return;  // a cleared function: there is no namespace to make the entry's frame with
    }
    // The entry is a courtesy: when its name cannot be made, the error goes on without it.
    char name[512];
    const int len = PyOS_snprintf(name, sizeof name, "%s.%s", module_full_name(), qualname);
    // PyOS_snprintf reports the length the full text needs, so 512 or more means the name was cut
    // short, and a negative value means formatting failed.
    if (len > 0 && static_cast<size_t>(len) < sizeof name) {
        detail::add_traceback_named(globals, name, line);
    }
}

// ---------------------------------------------------------------------------------------------
// Statements

PyObject* ModuleBuilder::builtin(const char* name) const {
    // Searches the list module_exec filled from the spec, comparing text rather than pointers. The
    // result is borrowed from the builder, and a name the spec does not list is a SystemError even
    // if Python has such a built-in.
    for (const auto& [n, v] : builtins_) {
        if (std::string_view(n) == name) {
            return v.get();
        }
    }
    PyErr_Format(PyExc_SystemError, "built-in '%s' was not looked up", name);
    return nullptr;
}

// Returns the tuple (object, attribute), with the attribute read from that same object, so a later
// rebinding of the global does not change the pair.
Ref ModuleBuilder::bound_now(const char* name, const char* attr) const {
    Ref value = global(name);
    Ref member = value ? getattr(value.get(), attr) : Ref();
    return member ? Ref::steal(PyTuple_Pack(2, value.get(), member.get())) : Ref();
}

// An empty value stands for a failed expression whose error is already set. This lets callers pass
// a fallible call directly as the argument and test only the result.
bool ModuleBuilder::bind(const char* name, Ref value) {
    return value && PyDict_SetItemString(dict_, name, value.get()) == 0;
}

namespace {

Ref fromlist(std::initializer_list<const char*> names) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return {};
    }
    for (const char* n : names) {
        Ref s = Ref::steal(PyUnicode_FromString(n));
        if (!s || PyList_Append(list.get(), s.get()) < 0) {
            return {};
        }
    }
    return list;
}

// Binds each name of `names` from `from` (the module named `from_name`), as `from ... import`
// does.
bool bind_names(ModuleBuilder& b, PyObject* from, const char* from_name, std::initializer_list<const char*> names) {
    // Names are bound one at a time: if the third fails, the first two stay in the namespace.
    for (const char* n : names) {
        Ref s = Ref::steal(PyUnicode_FromString(n));
        if (!s || !b.bind(n, import_attr(from, from_name, s.get()))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ModuleBuilder::import_from(const char* module, std::initializer_list<const char*> names) {
    Ref list = fromlist(names);
    // Level 0 makes the import absolute. The non-empty list makes it return the named module
    // itself rather than its top-level package.
    Ref m = list ? Ref::steal(PyImport_ImportModuleLevel(module, dict_, nullptr, list.get(), 0)) : Ref();
    return m && bind_names(*this, m.get(), module, names);
}

bool ModuleBuilder::import_as(const char* module, const char* as_name) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    return m && bind(as_name, std::move(m));
}

bool ModuleBuilder::import_sibling(const char* sibling, std::initializer_list<const char*> names) {
    std::string full = module_full_name();
    // Keeps everything up to the last dot: from "a.b.c" and sibling "d" comes "a.b.d". Without a
    // dot, npos + 1 wraps to 0, the whole name is erased and the sibling's bare name remains.
    full.erase(full.rfind('.') + 1);
    full += sibling;
    PyObject* table = PyImport_GetModuleDict();  // borrowed
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(table, full.c_str(), &found) < 0) {
        return false;
    }
    Ref m = Ref::steal(found);
    // A sibling already in the module table is used directly, but only if it has every requested
    // name. The first missing one stops the scan and leads to the real import.
    bool complete = bool(m);
    for (const char* n : names) {
        if (!complete) {
            break;
        }
        const int has = PyObject_HasAttrStringWithError(m.get(), n);
        if (has < 0) {
            return false;
        }
        complete = has == 1;
    }
    if (!complete) {
        Ref list = fromlist(names);
        // Level 1 resolves the name relative to the package recorded in dict_, which module_create
        // filled from the spec's parent.
        m = list ? Ref::steal(PyImport_ImportModuleLevel(sibling, dict_, nullptr, list.get(), 1)) : Ref();
        if (!m) {
            return false;
        }
    }
    return bind_names(*this, m.get(), full.c_str(), names);
}

Ref ModuleBuilder::property(const FuncDef& getter) {
    PyObject* prop = builtin("property");
    // The getter is made only if property was found among the looked-up built-ins, so the spec
    // must list that name.
    Ref f = prop ? function(getter) : Ref();
    return f ? call(prop, {f.get()}) : Ref();
}

Ref ModuleBuilder::make_class(const char* name, const char* doc,
                              std::initializer_list<std::pair<const char*, PyObject*>> members) {
    // A null member means the expression that made it failed. Checking here lets callers build
    // members inline and leaves the first test to this method.
    for (const auto& member : members) {
        if (!member.second) {
            return {};
        }
    }
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyUnicode_FromString(module_full_name()));
    Ref qualname = Ref::steal(PyUnicode_FromString(name));
    Ref docstr = Ref::steal(PyUnicode_FromString(doc));
    if (!ns || !module_name || !qualname || !docstr ||
        PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", docstr.get()) < 0) {
        return {};
    }
    // Members go in after the three standard entries, so a member with one of those names replaces
    // it.
    for (const auto& [n, v] : members) {
        if (PyDict_SetItemString(ns.get(), n, v) < 0) {
            return {};
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    Ref cls_name = Ref::steal(PyUnicode_FromString(name));
    if (!bases || !cls_name) {
        return {};
    }
    // Calls type(name, bases, namespace) as a class statement would. With empty bases the class
    // derives from object.
    return call(reinterpret_cast<PyObject*>(&PyType_Type), {cls_name.get(), bases.get(), ns.get()});
}

// ---------------------------------------------------------------------------------------------
// Create and exec

namespace {

bool run_import(ModuleBuilder& b, const Import& import) {
    // A leading dot marks a sibling and is skipped: ".d" calls import_sibling with "d".
    if (import.module[0] == '.') {
        return b.import_sibling(import.module + 1, import.names);
    }
    if (import.as) {
        // NumPy's C API table has to be filled before array calls are made through it, so this
        // follows the import at once. Only an import with an "as" name triggers it.
        const bool numpy = std::string_view(import.module) == "numpy";
        return b.import_as(import.module, import.as) && (!numpy || import_numpy_api());
    }
    return b.import_from(import.module, import.names);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    detail::Statics& s = detail::statics();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 means no interpreter has been recorded. The first one is kept even if the import later
    // fails, so a different interpreter is refused from then on.
    if (s.interpreter_id == -1) {
        s.interpreter_id = id;
    } else if (s.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // Once exec has stored the module, a further import gets that same object with a new
    // reference, and module_exec then finds nothing left to do.
    if (s.module) {
        return Py_NewRef(s.module);
    }
    Ref name = getattr(spec, "name");
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    static const char* const copied[][2] = {
        {"loader", "__loader__"},
        {"origin", "__file__"},
        {"parent", "__package__"},
        {"submodule_search_locations", "__path__"},
    };
    for (const auto& [from, to] : copied) {
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttrString(spec, from, &value) < 0) {
            return nullptr;
        }
        Ref v = Ref::steal(value);
        // Attributes that are missing or None are left out. A spec whose
        // submodule_search_locations is None, as for a plain module, gets no __path__.
        if (v && v.get() != Py_None && PyDict_SetItemString(dict, to, v.get()) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

int module_exec(PyObject* module) {
    detail::Statics& s = detail::statics();
    if (s.module) {
        if (s.module == module) {
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     s.spec->short_name);
        return -1;
    }
    // Stored before the body runs, so an import of this module from within its own imports gets
    // this object instead of a second one. The failure path below undoes it.
    s.module = Py_NewRef(module);
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    ModuleBuilder b(module, dict);
    bool ok = guarded(s.spec->full_name, false, [&] {
        // __builtins__ goes in first, because lookup_global reads it for names the namespace does
        // not have.
        Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
        if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins.get()) < 0) {
            return false;
        }
        if (!detail::ready_function_type()) {
            return false;
        }
        PyObject* table = PyImport_GetModuleDict();  // borrowed
        const int present = PyDict_ContainsString(table, s.spec->full_name);
        // The module must be in the module table before its imports run, so that a circular import
        // finds it. An entry that is already present is left alone.
        if (present < 0 || (!present && PyDict_SetItemString(table, s.spec->full_name, module) < 0)) {
            return false;
        }
        // Resolves the listed built-ins before any import or body code, so a missing one stops the
        // import with a NameError up front.
        for (const char* name : s.spec->builtins) {
            PyObject* found = nullptr;
            if (PyObject_GetOptionalAttrString(builtins.get(), name, &found) < 0) {
                return false;
            }
            if (!found) {
                raise_name_error(name);
                return false;
            }
            b.builtins_.emplace_back(name, Ref::steal(found));
        }
        for (const Import& import : s.spec->imports) {
            // Recorded before the import runs, so that a failure is reported at this statement's
            // line.
            b.statement(import.line);
            if (!run_import(b, import)) {
                return false;
            }
        }
        // The generator type is registered, when the spec asks for it, before the body that may
        // need it.
        if ((s.spec->generators && !b.register_generator_type()) || !s.spec->exec(b)) {
            return false;
        }
        b.statement(b.line() + 1);
        Ref test = Ref::steal(PyDict_New());
        return b.bind("__test__", std::move(test));
    });
    if (ok) {
        return 0;
    }
    // Drops the stored reference so that a later import can start over. dict stays valid below
    // because the caller still holds the module.
    Py_CLEAR(s.module);
    char entry[256];
    const int len = PyOS_snprintf(entry, sizeof entry, "init %s", s.spec->full_name);
    if (len > 0 && static_cast<size_t>(len) < sizeof entry) {
        detail::add_traceback_named(dict, entry, b.line());
    }
    return -1;
}

}  // namespace

// Keeps only a pointer to spec, which must therefore outlive the module.
PyObject* init_module(const ModuleSpec& spec) {
    detail::Statics& s = detail::statics();
    s.spec = &spec;
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(module_create)},
        {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
        // A second interpreter may try the import; the create step refuses it with its own
        // ImportError, so the host's generic refusal must not come first.
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
        // The modules rely on the global interpreter lock.
        {Py_mod_gil, Py_MOD_GIL_USED},
        {0, nullptr},
    };
    // The import system keeps using the definition and its slots after this returns, so both are
    // static. They are set up on the first call.
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT, spec.short_name, spec.doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };
    return PyModuleDef_Init(&def);
}

}  // namespace ombrix::frame
