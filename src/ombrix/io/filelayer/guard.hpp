// ombrix.io file layer: the busy guard and the scoped release of the interpreter lock.
//
// The file modules release the interpreter lock around every read, decode, encode and write
// loop (they touch no Python object), so each of their objects is guarded against a second
// thread by one flag: the thread that takes it works on the object, any other one (or a
// re-entrant call from code the first runs) gets a RuntimeError at once instead of racing it.
#pragma once

#include <Python.h>

#include <errno.h>

#include <atomic>

namespace ombrix::filelayer {

// The flag an object's native state carries.
using BusyFlag = std::atomic<bool>;

// Holds `flag` for the length of a call. Without it (another thread has it), the guard is
// false and RuntimeError "this <what> is already in use by another thread" is set.
class BusyGuard {
public:
    BusyGuard(BusyFlag& flag, const char* what) noexcept : flag_(flag) {
        bool expected = false;
        held_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acquire);
        if (!held_) {
            PyErr_Format(PyExc_RuntimeError, "this %s is already in use by another thread", what);
        }
    }
    ~BusyGuard() {
        if (held_) {
            flag_.store(false, std::memory_order_release);
        }
    }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    explicit operator bool() const noexcept { return held_; }

private:
    BusyFlag& flag_;
    bool held_;
};

// The interpreter lock released for the guard's scope and taken back at its end:
//     { WithoutLock unlocked; ...work that touches no Python object... }
class WithoutLock {
public:
    WithoutLock() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutLock() { PyEval_RestoreThread(state_); }
    WithoutLock(const WithoutLock&) = delete;
    WithoutLock& operator=(const WithoutLock&) = delete;

private:
    PyThreadState* state_;
};

// OSError for the errno `err` of opening the output `path`; `why`, when given (a target
// refused for its kind), is its text instead of the system's.
inline void raise_target_error(int err, const char* why, PyObject* path) {
    if (!why) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return;
    }
    if (PyObject* args = Py_BuildValue("(isO)", err, why, path)) {
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
    }
}

// Runs `f()` with the interpreter lock released and returns what it returns.
template <class F>
auto without_lock(F&& f) -> decltype(f()) {
    WithoutLock unlocked;
    return f();
}

}  // namespace ombrix::filelayer
