// ombrix.io module frame: the host's own statements, performed natively.
#include "host.hpp"

namespace ombrix::frame {

// Carries out Python statements such as unpacking, except matching and with blocks through the C
// API, leaving failures in the thread's error indicator. Code that handles an exception takes it
// out of the indicator, runs what may raise, then drops it or puts one exception back; raise_over
// chains the two when a second error appears. A WithBlock holds the context manager and its exit
// function from enter until one of the two leave calls.
void raise_name_error(const char* name) { PyErr_Format(PyExc_NameError, "name '%s' is not defined", name); }

void raise_over(PyObject* in_flight) {
    // An exception must be set on entry, because the chaining below writes its context into this
    // object.
    PyObject* later = PyErr_GetRaisedException();
    if (in_flight) {
        PyException_SetContext(later, in_flight);  // steals in_flight
    }
    PyErr_SetRaisedException(later);
}

Ref import_attr(PyObject* module, const char* module_name, PyObject* name) {
    PyObject* value = nullptr;
    // 1 means found, 0 missing with no error set, -1 a failed lookup. Only 0 goes on to the module
    // table.
    const int found = PyObject_GetOptionalAttr(module, name, &value);
    if (found != 0) {
        return Ref::steal(value);  // the name, or nullptr with the error of its lookup
    }
    Ref submodule = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name));
    if (!submodule) {
        return {};
    }
    PyObject* entry = PyImport_GetModule(submodule.get());
    if (entry || PyErr_Occurred()) {
        return Ref::steal(entry);
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

Ref import_name(const char* module, const char* name) {
    Ref module_name = Ref::steal(PyUnicode_FromString(module));
    Ref attr_name = module_name ? Ref::steal(PyUnicode_FromString(name)) : Ref();
    Ref fromlist = attr_name ? Ref::steal(PyTuple_Pack(1, attr_name.get())) : Ref();
    // The non-empty fromlist makes the import return the last module of a dotted name: for "a.b"
    // it gives a.b, not a.
    Ref imported = fromlist ? Ref::steal(PyImport_ImportModuleLevelObject(module_name.get(), nullptr, nullptr,
                                                                          fromlist.get(), 0))
                            : Ref();
    return imported ? import_attr(imported.get(), module, attr_name.get()) : Ref();
}

bool unpack(PyObject* value, Ref* targets, int n) {
    // Only an exact tuple takes this shortcut, since a subclass may define its own __iter__.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) {
        for (int k = 0; k < n; ++k) {
            targets[k] = Ref::borrow(PyTuple_GET_ITEM(value, k));
        }
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        return false;
    }
    for (int k = 0; k < n; ++k) {
        targets[k] = Ref::steal(PyIter_Next(it.get()));
        if (!targets[k]) {
            // No item and no error means the iterator ran out. With n = 3 and two items this
            // happens at k = 2: "expected 3, got 2". Targets filled before that keep their items.
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, k);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        return false;
    }
    // PyIter_Next gives null both at the end and on an error, so the indicator decides.
    return !PyErr_Occurred();
}

int except_clause(PyObject* exc, PyObject* cls) {
    bool valid = PyExceptionClass_Check(cls);
    if (PyTuple_Check(cls)) {
        valid = true;
        // An empty tuple stays valid and matches nothing.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i) {
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(cls, i));
        }
    }
    if (!valid) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        raise_over(exc);
        return -1;
    }
    const int match = PyErr_GivenExceptionMatches(exc, cls);
    if (match) {
        Py_DECREF(exc);
    } else {
        PyErr_SetRaisedException(exc);
    }
    return match;
}

Ref WithBlock::enter(PyObject* cm) {
    // Special methods are looked up on the type, so they come unbound and cm is passed explicitly.
    // Both are fetched before __enter__ runs: an object without __exit__ is refused before it is
    // entered.
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(cm)));
    Ref enter_fn = getattr(type.get(), "__enter__");
    exit_ = enter_fn ? getattr(type.get(), "__exit__") : Ref();
    if (!exit_) {
        return {};
    }
    cm_ = Ref::borrow(cm);
    Ref target = call(enter_fn.get(), {cm});
    if (!target) {
        // active() must be false for a block that was never entered, so that no __exit__ is run
        // for it.
        exit_.reset();
    }
    return target;
}

bool WithBlock::leave() {
    Ref exit_fn = std::move(exit_);
    Ref cm = std::move(cm_);
    return bool(call(exit_fn.get(), {cm.get(), Py_None, Py_None, Py_None}));
}

bool WithBlock::leave_with_error() {
    Ref exit_fn = std::move(exit_);
    Ref cm = std::move(cm_);
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* tb = PyException_GetTraceback(exc);
    Ref res = call(exit_fn.get(), {cm.get(), reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb : Py_None});
    Py_XDECREF(tb);
    if (!res) {
        raise_over(exc);
        return false;
    }
    const int suppress = PyObject_IsTrue(res.get());
    if (suppress < 0) {
        Py_DECREF(exc);
        return false;
    }
    if (suppress) {
        Py_DECREF(exc);
        return true;
    }
    // A false result from __exit__ lets the original exception go on.
    PyErr_SetRaisedException(exc);
    return false;
}

}  // namespace ombrix::frame
