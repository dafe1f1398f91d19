// ombrix.io module frame: native function objects, argument binding and its messages.
#include "internal.hpp"

#include <cstring>
#include <new>
#include <string>

namespace ombrix::frame {

void raise_arg_type(const char* param, const char* expected, PyObject* arg, PyTypeObject* expected_type) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, expected,
                 Py_TYPE(arg)->tp_name);
    if (expected_type && PyType_IsSubtype(Py_TYPE(arg), expected_type)) {
        PyObject* exc = PyErr_GetRaisedException();
        Ref note = Ref::steal(
            PyUnicode_FromFormat("Subclasses of built-in types are not accepted for parameters declared %s; "
                                 "pass an exact %s.",
                                 expected, expected));
        Ref done = note ? Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get())) : Ref();
        if (!done) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
    }
}

namespace {

struct FuncObject {
    PyObject_HEAD
    const FuncDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module_name;
    PyObject* doc;
    PyObject* defaults;  // tuple, or nullptr when no parameter has a default
    PyObject* annotations;
    PyObject* globals;
    PyObject* closure;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* names[max_params];  // interned parameter names
    int nparams;
    int nrequired;
    int npositional;  // parameters that may be given by position; the rest are keyword-only
};

FuncObject* as_func(PyObject* o) { return reinterpret_cast<FuncObject*>(o); }

// ------------------------------------------------------------------------------------------
// Call-shape messages. They are built out of line: the binding fast path only tests.

[[gnu::cold]] void raise_count(const FuncObject* f, bool too_many, Py_ssize_t given) {
    const bool exact = f->nrequired == f->npositional;
    const char* bound = exact ? "exactly" : (too_many ? "at most" : "at least");
    const Py_ssize_t expected = too_many ? f->npositional : f->nrequired;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", f->def->name, bound,
                 expected, expected == 1 ? "" : "s", given);
}

// ------------------------------------------------------------------------------------------
// Boundary conversions, then exact type tests: every conversion runs before the first test.

// Returns a new reference to the converted argument, or nullptr with an error set.
PyObject* convert(const Param& p, PyObject* arg) {
    switch (p.kind) {
        case Kind::Int:
            if (PyLong_CheckExact(arg)) {
                return Py_NewRef(arg);
            }
            if (!PyNumber_Check(arg)) {
                raise_arg_type(p.name, "int", arg, nullptr);
                return nullptr;
            }
            return PyNumber_Long(arg);
        case Kind::FloatOrNone:
            if (arg == Py_None || PyFloat_CheckExact(arg)) {
                return Py_NewRef(arg);
            }
            if (PyLong_CheckExact(arg)) {
                const double v = PyLong_AsDouble(arg);
                if (v == -1.0 && PyErr_Occurred()) {
                    return nullptr;
                }
                return PyFloat_FromDouble(v);
            }
            if (!PyNumber_Check(arg)) {
                raise_arg_type(p.name, "float", arg, nullptr);
                return nullptr;
            }
            return PyNumber_Float(arg);
        case Kind::Bool: {
            const int truth = PyObject_IsTrue(arg);
            if (truth < 0) {
                return nullptr;
            }
            return Py_NewRef(truth ? Py_True : Py_False);
        }
        default: return Py_NewRef(arg);
    }
}

// Returns false with the argument type error set when an exact type test fails.
bool exact_type_ok(const Param& p, PyObject* arg) {
    PyTypeObject* want;
    const char* name;
    switch (p.kind) {
        case Kind::Str:
            want = &PyUnicode_Type;
            name = "str";
            break;
        case Kind::Bytes:
            want = &PyBytes_Type;
            name = "bytes";
            break;
        case Kind::Tuple:
            want = &PyTuple_Type;
            name = "tuple";
            break;
        default: return true;
    }
    if (Py_IS_TYPE(arg, want)) {
        return true;
    }
    raise_arg_type(p.name, name, arg, want);
    return false;
}

// The int result conversion: None and exact ints as they are, other numbers through int().
PyObject* convert_int_result(PyObject* result) {
    if (result == Py_None || PyLong_CheckExact(result)) {
        return result;
    }
    Ref owned = Ref::steal(result);
    if (!PyNumber_Check(result)) {
        PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(result)->tp_name);
        return nullptr;
    }
    return PyNumber_Long(result);
}

// ------------------------------------------------------------------------------------------
// Binding, in this order, then the body:
//   1. more positional arguments than positional parameters: the count message ("at most", or
//      "exactly");
//   2. positional arguments bind the first parameters;
//   3. keywords bind the others (not a string, no such parameter, already bound: each its
//      message);
//   4. unbound optional parameters take their defaults;
//   5. an unbound required parameter: the count message ("at least"), counting up to it;
//   6. the conversions of all parameters, in order;
//   7. the exact type tests of all parameters, in order (a failure adds no traceback entry).

int find_param(const FuncObject* f, PyObject* key) {
    for (int i = 0; i < f->nparams; ++i) {
        if (f->names[i] == key) {
            return i;
        }
    }
    // **kwargs can deliver keys that are not interned: compare by value too.
    for (int i = 0; i < f->nparams; ++i) {
        if (PyUnicode_Compare(f->names[i], key) == 0) {
            return i;
        }
    }
    return -1;
}

PyObject* func_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FuncObject* f = as_func(self);
    const FuncDef& def = *f->def;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* bound[max_params] = {};  // borrowed from args, kwargs or defaults
    Ref converted[max_params];
    PyObject* result = nullptr;
    const Param* params = def.params.begin();

    if (nargs > f->npositional) {
        raise_count(f, true, nargs);
        goto error;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = PyTuple_GET_ITEM(args, i);
    }
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
                goto error;
            }
            const int i = find_param(f, key);
            if (i < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
                goto error;
            }
            if (bound[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, key);
                goto error;
            }
            bound[i] = value;
        }
    }
    // Defaults cleared by tp_clear leave those parameters required.
    for (int i = f->nrequired; f->defaults && i < f->nparams; ++i) {
        if (!bound[i]) {
            bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        }
    }
    for (int i = 0; i < f->nparams; ++i) {
        if (!bound[i]) {
            raise_count(f, false, i);
            goto error;
        }
    }
    for (int i = 0; i < f->nparams; ++i) {
        converted[i] = Ref::steal(convert(params[i], bound[i]));
        if (!converted[i]) {
            goto error;
        }
        bound[i] = converted[i].get();
    }
    for (int i = 0; i < f->nparams; ++i) {
        if (!exact_type_ok(params[i], bound[i])) {
            return nullptr;  // a failed exact type test adds no traceback entry
        }
    }
    if (!f->globals) {
        PyErr_Format(PyExc_SystemError, "%s() was cleared by the cycle collector and cannot run", def.name);
        return nullptr;
    }
    {  // scoped: the gotos above may not jump past its initialisation
        Call call{self, f->globals, f->closure, bound};
        result = guarded(def.qualname, static_cast<PyObject*>(nullptr), [&] { return def.body(call); });
    }
    if (result && def.int_result) {
        result = convert_int_result(result);
    }
    if (result) {
        return result;
    }
error:
    add_traceback(f->globals, def.qualname, def.line);
    return nullptr;
}

// ------------------------------------------------------------------------------------------
// The type's slots.

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    FuncObject* f = as_func(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module_name);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->closure);
    Py_VISIT(f->dict);
    return 0;
}

int func_clear(PyObject* self) {
    FuncObject* f = as_func(self);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->dict);
    return 0;
}

void func_dealloc(PyObject* self) {
    FuncObject* f = as_func(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    for (int i = 0; i < f->nparams; ++i) {
        Py_CLEAR(f->names[i]);
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_func(self)->qualname, self);
}

// Functions pickle by reference: the qualified name, found again in __module__.
PyObject* func_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_func(self)->qualname); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_func(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_func(self)->qualname); }

int set_str_field(PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) { return set_str_field(&as_func(self)->name, v, "__name__"); }
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_field(&as_func(self)->qualname, v, "__qualname__");
}

// The fields tp_clear empties read as None (as a function's do), never as a null pointer.
PyObject* none_if_null(PyObject* field) { return Py_NewRef(field ? field : Py_None); }

PyObject* get_doc(PyObject* self, void*) { return none_if_null(as_func(self)->doc); }
int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_func(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}
PyObject* get_module(PyObject* self, void*) { return none_if_null(as_func(self)->module_name); }
int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(as_func(self)->module_name, Py_NewRef(v ? v : Py_None));
    return 0;
}
// The defaults of the positional parameters, as a tuple (None when there are none).
PyObject* get_defaults(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    PyObject* d = f->defaults;
    if (d && f->npositional < f->nparams) {
        const Py_ssize_t n = f->npositional > f->nrequired ? f->npositional - f->nrequired : 0;
        return n ? PyTuple_GetSlice(d, 0, n) : Py_NewRef(Py_None);
    }
    return Py_NewRef(d ? d : Py_None);
}
// The defaults of the keyword-only parameters, as a dict (None when there are none).
PyObject* get_kwdefaults(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    if (f->npositional == f->nparams || !f->defaults) {
        Py_RETURN_NONE;
    }
    Ref d = Ref::steal(PyDict_New());
    if (!d) {
        return nullptr;
    }
    for (int i = f->npositional; i < f->nparams; ++i) {
        if (i >= f->nrequired &&
            PyDict_SetItem(d.get(), f->names[i], PyTuple_GET_ITEM(f->defaults, i - f->nrequired)) < 0) {
            return nullptr;
        }
    }
    return d.release();
}
PyObject* get_annotations(PyObject* self, void*) {
    PyObject* a = as_func(self)->annotations;
    return a ? Py_NewRef(a) : PyDict_New();
}

// __signature__ gives inspect.signature() and help() the real parameters.
PyObject* get_signature(PyObject* self, void*) {
    FuncObject* f = as_func(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref parameter = getattr(inspect.get(), "Parameter");
    Ref signature = parameter ? getattr(inspect.get(), "Signature") : Ref();
    Ref kind = parameter ? getattr(parameter.get(), "POSITIONAL_OR_KEYWORD") : Ref();
    Ref kw_kind = kind ? getattr(parameter.get(), "KEYWORD_ONLY") : Ref();
    if (!kw_kind) {
        return nullptr;
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    const Param* params = f->def->params.begin();
    for (int i = 0; i < f->nparams; ++i) {
        Ref kw = Ref::steal(PyDict_New());
        if (!kw) {
            return nullptr;
        }
        if (i >= f->nrequired && f->defaults &&
            PyDict_SetItemString(kw.get(), "default", PyTuple_GET_ITEM(f->defaults, i - f->nrequired)) < 0) {
            return nullptr;
        }
        if (params[i].annotation) {
            Ref ann = Ref::steal(PyUnicode_FromString(params[i].annotation));
            if (!ann || PyDict_SetItemString(kw.get(), "annotation", ann.get()) < 0) {
                return nullptr;
            }
        }
        Ref pargs = Ref::steal(PyTuple_Pack(2, f->names[i], i < f->npositional ? kind.get() : kw_kind.get()));
        Ref p = pargs ? Ref::steal(PyObject_Call(parameter.get(), pargs.get(), kw.get())) : Ref();
        if (!p || PyList_Append(list.get(), p.get()) < 0) {
            return nullptr;
        }
    }
    Ref sargs = Ref::steal(PyTuple_Pack(1, list.get()));
    Ref skw = Ref::steal(PyDict_New());
    if (!sargs || !skw) {
        return nullptr;
    }
    if (f->def->returns) {
        Ref ret = Ref::steal(PyUnicode_FromString(f->def->returns));
        if (!ret || PyDict_SetItemString(skw.get(), "return_annotation", ret.get()) < 0) {
            return nullptr;
        }
    }
    return PyObject_Call(signature.get(), sargs.get(), skw.get());
}

PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef func_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FuncObject, weakreflist), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FuncObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot func_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(func_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
    {Py_tp_getset, func_getset},
    {Py_tp_methods, func_methods},
    {Py_tp_members, func_members},
    {0, nullptr},
};

// The type has no vectorcall on purpose: a call with a mapping of keywords reaches tp_call
// with the mapping intact, so a non-string keyword gets this frame's message.
PyType_Spec func_spec = {
    "ombrix.io.native_function",
    sizeof(FuncObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    func_slots,
};

// ------------------------------------------------------------------------------------------
// What a declaration makes at definition: defaults and the docstring.

// The boundary type a signature line shows in front of a parameter's name.
const char* kind_label(Kind kind) noexcept {
    switch (kind) {
        case Kind::Int: return "int";
        case Kind::FloatOrNone: return "float";
        case Kind::Bool: return "bool";
        case Kind::Str: return "str";
        case Kind::Bytes: return "bytes";
        case Kind::Tuple: return "tuple";
        default: return nullptr;
    }
}

// A default as a Python definition would write it.
std::string default_text(const Default& d) {
    switch (d.tag) {
        case Default::Tag::None: return "None";
        case Default::Tag::Bool: return d.a ? "True" : "False";
        case Default::Tag::Int: return std::to_string(d.a);
        case Default::Tag::Str: return std::string("'") + d.text + "'";
        case Default::Tag::IntPair: {
            // Appended piece by piece: GCC 12 at -O3 takes `"(" + std::string&&` for an
            // overlapping copy (a false -Wrestrict).
            std::string text = "(";
            text += std::to_string(d.a);
            text += ", ";
            text += std::to_string(d.b);
            text += ")";
            return text;
        }
        case Default::Tag::Global: return d.text;
        default: return {};
    }
}

// The default's value; a global is read from the module's namespace now.
Ref default_object(const Default& d, PyObject* globals) {
    switch (d.tag) {
        case Default::Tag::None: return Ref::borrow(Py_None);
        case Default::Tag::Bool: return Ref::borrow(d.a ? Py_True : Py_False);
        case Default::Tag::Int: return Ref::steal(PyLong_FromLongLong(d.a));
        case Default::Tag::Str: return Ref::steal(PyUnicode_FromString(d.text));
        case Default::Tag::IntPair: return Ref::steal(Py_BuildValue("(LL)", d.a, d.b));
        case Default::Tag::Global: return lookup_global(globals, d.text);
        default: PyErr_SetString(PyExc_SystemError, "a parameter without a default has no default value"); return {};
    }
}

// "qualname(params) -> returns", then a blank line and the description.
std::string docstring(const FuncDef& def) {
    std::string doc = def.qualname;
    doc += '(';
    bool first = true;
    int index = 0;
    for (const Param& p : def.params) {
        if (!first) {
            doc += ", ";
        }
        first = false;
        if (index++ == def.positional) {
            doc += "*, ";
        }
        if (const char* label = kind_label(p.kind)) {
            doc += label;
            doc += ' ';
        }
        doc += p.name;
        if (p.annotation) {
            doc += ": ";
            doc += p.annotation;
        }
        if (p.value.tag != Default::Tag::Absent) {
            doc += " = ";
            doc += default_text(p.value);
        }
    }
    doc += ')';
    if (def.returns) {
        doc += " -> ";
        doc += def.returns;
    }
    if (def.doc) {
        doc += "\n\n";
        doc += def.doc;
    }
    return doc;
}

// The docstring as a str; MemoryError if it cannot be built.
PyObject* docstring_object(const FuncDef& def) {
    try {
        const std::string doc = docstring(def);
        return PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// The tuple of the trailing defaults, or an empty Ref without an error when there are none.
// A required parameter after one with a default is a broken declaration.
Ref defaults_of(const FuncDef& def, PyObject* globals, int& ndefaults) {
    ndefaults = 0;
    for (const Param& p : def.params) {
        if (p.value.tag != Default::Tag::Absent) {
            ++ndefaults;
        } else if (ndefaults) {
            PyErr_Format(PyExc_SystemError, "bad declaration of %s: %s follows a parameter with a default",
                         def.qualname, p.name);
            return {};
        }
    }
    if (!ndefaults) {
        return {};
    }
    Ref tuple = Ref::steal(PyTuple_New(ndefaults));
    if (!tuple) {
        return {};
    }
    Py_ssize_t i = 0;
    for (const Param& p : def.params) {
        if (p.value.tag == Default::Tag::Absent) {
            continue;
        }
        Ref value = default_object(p.value, globals);
        if (!value) {
            return {};
        }
        PyTuple_SET_ITEM(tuple.get(), i++, value.release());
    }
    return tuple;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

bool ready_function_type() {
    Statics& s = statics();
    if (!s.function_type) {
        s.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&func_spec));
    }
    return s.function_type != nullptr;
}

PyObject* function_name(PyObject* func) { return as_func(func)->name; }
PyObject* function_qualname(PyObject* func) { return as_func(func)->qualname; }
const FuncDef& function_def(PyObject* func) { return *as_func(func)->def; }
PyObject* function_globals(PyObject* func) { return as_func(func)->globals; }

}  // namespace detail

Ref ModuleBuilder::function(const FuncDef& def, Ref closure) {
    if (!detail::ready_function_type()) {
        return {};
    }
    const int nparams = static_cast<int>(def.params.size());
    if (nparams > max_params || !def.body || def.positional > nparams) {
        PyErr_Format(PyExc_SystemError, "bad declaration of %s", def.qualname);
        return {};
    }
    int ndefaults = 0;
    Ref defaults = defaults_of(def, dict(), ndefaults);
    if (!defaults && PyErr_Occurred()) {
        return {};
    }
    PyTypeObject* tp = detail::statics().function_type;
    Ref obj = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FuncObject, tp)));
    if (!obj) {
        return {};
    }
    FuncObject* f = as_func(obj.get());
    // Every field is set before the first fallible call, so dealloc always sees a whole object.
    f->def = &def;
    f->nparams = nparams;
    f->nrequired = nparams - ndefaults;
    f->npositional = def.positional < 0 ? nparams : def.positional;
    f->name = f->qualname = f->module_name = f->doc = f->annotations = f->dict = f->weakreflist = nullptr;
    f->defaults = ndefaults ? defaults.release() : nullptr;
    f->globals = Py_NewRef(dict());
    f->closure = closure.release();
    for (int i = 0; i < max_params; ++i) {
        f->names[i] = nullptr;
    }
    f->name = PyUnicode_InternFromString(def.name);
    f->qualname = PyUnicode_InternFromString(def.qualname);
    f->module_name = PyUnicode_FromString(module_full_name());
    f->doc = docstring_object(def);
    f->annotations = PyDict_New();
    if (!f->name || !f->qualname || !f->module_name || !f->doc || !f->annotations) {
        return {};
    }
    int i = 0;
    for (const Param& p : def.params) {
        f->names[i] = PyUnicode_InternFromString(p.name);
        if (!f->names[i]) {
            return {};
        }
        if (p.annotation) {
            Ref ann = Ref::steal(PyUnicode_FromString(p.annotation));
            if (!ann || PyDict_SetItem(f->annotations, f->names[i], ann.get()) < 0) {
                return {};
            }
        }
        ++i;
    }
    if (def.returns) {
        Ref ann = Ref::steal(PyUnicode_FromString(def.returns));
        if (!ann || PyDict_SetItemString(f->annotations, "return", ann.get()) < 0) {
            return {};
        }
    }
    PyObject_GC_Track(obj.get());
    return obj;
}

}  // namespace ombrix::frame
