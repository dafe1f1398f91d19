// ombrix.io module frame: the native generator type.
//
// One type serves every generator function of a module. Its state is a GenBody (a resume step
// and a thrown step) plus the generator's place in its life:
//   created   -> the body has not run; close() does nothing, throw() raises at the start;
//   suspended -> the body waits at a yield;
//   running   -> a request is being served; re-entry fails with "generator already executing";
//   finished  -> every request raises StopIteration; the body has been destroyed.
// The protocol follows the host's generators: a StopIteration escaping the body becomes a
// RuntimeError, close() throws GeneratorExit in, and the last reference going away closes a
// suspended generator.
#include "internal.hpp"

namespace ombrix::frame {
namespace {

// Four exclusive states drive every request. Running is set just before the body gets control, and
// after_step() replaces it with Suspended or Finished. Finished is final: no function here moves a
// generator out of it.
enum class State : std::uint8_t { Created, Suspended, Running, Finished };

// The object owns the body through a raw pointer and holds strong references to func, name and
// qualname. The body is null once the generator has finished, so code must check the state or the
// pointer before using it. func stays set until deallocation, because each step and each traceback
// entry reads its definition from it.
struct GenObject {
    PyObject_HEAD
    GenBody* body;
    PyObject* func;  // the generator function, for names and traceback entries
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    State state;
};

GenObject* as_gen(PyObject* o) { return reinterpret_cast<GenObject*>(o); }

// Destroys the body while keeping the exception in flight: releasing the body's references can
// run arbitrary code (a file's finaliser, for instance).
void destroy_body(GenObject* g) {
    // The pointer is cleared before the delete, so code run by the body's destructor that reaches
    // this generator again finds no body and cannot delete it twice. Calling this with no body is
    // harmless.
    GenBody* body = g->body;
    g->body = nullptr;
    if (body) {
        PyObject* exc = PyErr_GetRaisedException();
        delete body;
        if (exc) {
            PyErr_SetRaisedException(exc);
        }
    }
}

// What a request returns, once the body has returned `value` (nullptr: ended or failed).
PyObject* after_step(GenObject* g, PyObject* value) {
    if (value) {
        g->state = State::Suspended;
        return value;
    }
    // Finished is set before the body is destroyed. If releasing a local runs code that calls
    // next() on this generator, the call sees an exhausted generator instead of entering a
    // half-destroyed body.
    g->state = State::Finished;
    destroy_body(g);
    if (PyErr_Occurred()) {
        // Let through, a StopIteration raised by mistake inside the body would look like normal
        // exhaustion, and a for loop would end silently.
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject* stop = PyErr_GetRaisedException();
            PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
            PyObject* exc = PyErr_GetRaisedException();
            // SetCause and SetContext each steal a reference. The new reference pays for the
            // first, and the one owned by stop pays for the second.
            PyException_SetCause(exc, Py_NewRef(stop));
            PyException_SetContext(exc, stop);
            PyErr_SetRaisedException(exc);
        }
        const FuncDef& def = detail::function_def(g->func);
        add_traceback(detail::function_globals(g->func), def.qualname, def.line);
    }
    return nullptr;
}

// Only checks and does not change the state: the caller sets Running itself. As a running
// generator is refused here, no request can destroy the body while its own code is still on the
// stack.
bool enter(GenObject* g) {
    if (g->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return false;
    }
    return true;
}

// One request for an item. Returns nullptr without an exception when the generator is
// exhausted (tp_iternext's convention).
PyObject* gen_iternext(PyObject* self) {
    GenObject* g = as_gen(self);
    if (!enter(g)) {
        return nullptr;
    }
    if (g->state == State::Finished) {
        return nullptr;
    }
    // Must come before resume(): a body that calls next() on its own generator is then stopped by
    // enter() with ValueError.
    g->state = State::Running;
    const FuncDef& def = detail::function_def(g->func);
    return after_step(g, guarded(def.qualname, static_cast<PyObject*>(nullptr), [g] { return g->body->resume(); }));
}

PyObject* gen_send(PyObject* self, PyObject* value) {
    GenObject* g = as_gen(self);
    // A body that has not run has no yield waiting to receive a value, so only send(None) may
    // start it.
    if (g->state == State::Created && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* item = gen_iternext(self);
    // gen_iternext() may signal exhaustion by a bare nullptr, but an ordinary method that returns
    // nullptr must have an exception set. An error already raised by the body is left as it is.
    if (!item && !PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
    }
    return item;
}

// Raises `exc` (stolen) at the suspension point.
PyObject* throw_in(GenObject* g, PyObject* exc) {
    if (!enter(g)) {
        // The reference was handed over by the caller, so it has to be dropped on refusal too.
        Py_DECREF(exc);
        return nullptr;
    }
    if (g->state != State::Suspended) {
        // Never started or already finished: the exception comes straight out.
        g->state = State::Finished;
        // The body is destroyed before the exception is raised, so its destructors do not run with
        // that exception pending.
        destroy_body(g);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    g->state = State::Running;
    // The exception is made the current error first, since thrown() takes no argument and finds it
    // there.
    PyErr_SetRaisedException(exc);
    const FuncDef& def = detail::function_def(g->func);
    return after_step(g, guarded(def.qualname, static_cast<PyObject*>(nullptr), [g] { return g->body->thrown(); }));
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at %s, got %zd",
                     nargs < 1 ? "least 1 argument" : "most 3 arguments", nargs);
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    // The warning depends on the argument count alone, so throw(exc, None) also triggers it. When
    // warnings are turned into errors, the call ends here and the generator is untouched.
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    // Owns the exception until throw_in() takes it, so every early return below releases it.
    Ref exc;
    if (PyExceptionClass_Check(typ)) {
        // The order of these tests sets how the value is read. With ValueError as type, an
        // existing ValueError instance is used as it is, no value calls ValueError(), the tuple
        // ("a", "b") calls ValueError("a", "b"), and "x" calls ValueError("x").
        if (PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = Ref::borrow(val);
        } else if (val == Py_None) {
            exc = Ref::steal(PyObject_CallNoArgs(typ));
        } else if (PyTuple_Check(val)) {
            exc = Ref::steal(PyObject_Call(typ, val, nullptr));
        } else {
            exc = Ref::steal(PyObject_CallOneArg(typ, val));
        }
        if (!exc) {
            return nullptr;
        }
        // A class can define __new__ to return something else, so the result of the call needs its
        // own check before it is raised.
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc.get())->tp_name);
            return nullptr;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Ref::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc.get(), tb) < 0) {
        return nullptr;
    }
    PyObject* item = throw_in(as_gen(self), exc.release());
    if (!item && !PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);  // the body ended: the throw reports it exhausted
    }
    return item;
}

PyObject* gen_close(PyObject* self, PyObject*) {
    GenObject* g = as_gen(self);
    if (!enter(g)) {
        return nullptr;
    }
    // Created or Finished: there is no yield at which to raise, so the body is dropped without
    // running any more of its code. Later requests then find the generator exhausted.
    if (g->state != State::Suspended) {
        g->state = State::Finished;
        destroy_body(g);
        Py_RETURN_NONE;
    }
    // Setting the error and fetching it back yields a GeneratorExit instance with one owned
    // reference, which throw_in() takes over.
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* item = throw_in(g, exc);
    // The body caught GeneratorExit and yielded again. after_step() has left it Suspended, so it
    // can still be resumed after this error.
    if (item) {
        Py_DECREF(item);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // A plain return and an escaping GeneratorExit both count as a successful close. Another
    // exception, such as a ValueError from a cleanup block, goes on to the caller.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Runs the pending cleanup of a suspended body by closing it. A created body has no cleanup to
// run, and a finished one is already gone.
void gen_finalize(PyObject* self) {
    GenObject* g = as_gen(self);
    if (g->state != State::Suspended) {
        return;
    }
    // Finalisation can happen while an unrelated exception is propagating. It is set aside so that
    // gen_close() judges only its own errors, then put back; restoring nullptr just leaves no
    // error set.
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* res = gen_close(self, nullptr);
    if (res) {
        Py_DECREF(res);
    } else {
        // A finaliser has no caller to receive an exception, so it is reported and dropped.
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GenObject* g = as_gen(self);
    // Instances of a heap type own a reference to their type, so the collector must be told about
    // it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->func);
    // A running body may be in the middle of changing its references, so it is not walked.
    // Unreported references only make the collector treat their targets as still in use, which
    // errs on the side of keeping them.
    if (g->body && g->state != State::Running) {
        return g->body->traverse(visit, arg);
    }
    return 0;
}

void gen_dealloc(PyObject* self) {
    // The finaliser comes first, while the object is whole and tracked, because closing runs the
    // body's code. That code may store a new reference to the generator, in which case
    // deallocation is abandoned.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;  // resurrected
    }
    GenObject* g = as_gen(self);
    PyTypeObject* tp = Py_TYPE(self);
    // Untracking precedes the teardown, since the releases below can start a collection that must
    // not traverse a partly cleared object.
    PyObject_GC_UnTrack(self);
    if (g->weakreflist) {
        PyObject_ClearWeakRefs(self);
    }
    destroy_body(g);
    Py_CLEAR(g->func);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    tp->tp_free(self);
    // The type is released last because tp_free is read from it, and this may be its final
    // reference.
    Py_DECREF(tp);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_gen(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == State::Running); }
PyObject* get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == State::Suspended); }

// clang-format off: one attribute a line
PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// clang-format on

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec reads this specially named member to learn where the weak reference list lives,
// which makes instances weakly referenceable.
PyMemberDef gen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(GenObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_getset, gen_getset},
    {Py_tp_methods, gen_methods},
    {Py_tp_members, gen_members},
    {0, nullptr},
};

// Python code cannot instantiate the type, so instances come from make_generator(), which fills
// every field.
PyType_Spec gen_spec = {
    "ombrix.io.native_generator",
    sizeof(GenObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gen_slots,
};

}  // namespace

namespace detail {

// Creates the type on first use and keeps it in the shared statics. A failed attempt leaves the
// pointer null with an exception set, so a later call tries again.
bool ready_generator_type() {
    Statics& s = statics();
    if (!s.generator_type) {
        s.generator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&gen_spec));
    }
    return s.generator_type != nullptr;
}

}  // namespace detail

// Returns a new reference to a generator whose body has not run, or nullptr with an exception set.
// On failure the unique_ptr still owns the body and frees it.
PyObject* make_generator(const Call& call, std::unique_ptr<GenBody> body) {
    if (!detail::ready_generator_type()) {
        return nullptr;
    }
    GenObject* g = PyObject_GC_New(GenObject, detail::statics().generator_type);
    if (!g) {
        return nullptr;
    }
    // Ownership moves only after the allocation has succeeded. PyObject_GC_New leaves these fields
    // uninitialised, so each one must be assigned before tracking begins.
    g->body = body.release();
    g->func = Py_NewRef(call.func);
    g->name = Py_NewRef(detail::function_name(call.func));
    g->qualname = Py_NewRef(detail::function_qualname(call.func));
    g->weakreflist = nullptr;
    g->state = State::Created;
    // From here the collector may call gen_traverse() at any time, so this has to follow the last
    // assignment.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return reinterpret_cast<PyObject*>(g);
}

// Registers the type as a virtual subclass, so isinstance(g, collections.abc.Generator) holds for
// these generators without inheritance.
bool ModuleBuilder::register_generator_type() {
    if (!detail::ready_generator_type()) {
        return false;
    }
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    // If the import failed, the lookup is skipped and the import's own exception is the one
    // reported.
    Ref gen = abc ? getattr(abc.get(), "Generator") : Ref();
    if (!gen) {
        return false;
    }
    return bool(call_method(gen.get(), "register", {reinterpret_cast<PyObject*>(detail::statics().generator_type)}));
}

}  // namespace ombrix::frame
