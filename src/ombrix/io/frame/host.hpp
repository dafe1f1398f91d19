// ombrix.io module frame: the host's own statements that module bodies perform natively, each
// with the messages the host gives (a `with` block, tuple unpacking, an except clause,
// `from m import name`, a missing name), written once.
#pragma once

#include "frame.hpp"

namespace ombrix::frame {

// NameError "name '<name>' is not defined".
void raise_name_error(const char* name);

// Replaces the exception in flight, taken out as `in_flight` (stolen, may be null), by the one
// raised since, chained with `in_flight` as its context: what an exception raised in an
// except or finally clause, or in __exit__, gets.
void raise_over(PyObject* in_flight);

// `from <module> import <name>` for one name of the imported `module` (named `module_name`):
// the attribute, or, as the import statement does, the submodule of that name from the module
// table; ImportError "cannot import name <name>" when neither has it.
Ref import_attr(PyObject* module, const char* module_name, PyObject* name);
// The same after importing `module` with that name asked for.
Ref import_name(const char* module, const char* name);

// `a, b, ... = value` into `n` targets, with the host's messages for a value that is not
// iterable or has another length.
bool unpack(PyObject* value, Ref* targets, int n);

// `except <cls>:` for the exception `exc` (stolen) taken out of the error indicator: 1 when
// it matches (the exception is dropped), 0 when not (it is raised again), -1 when `cls` is
// no exception class or tuple of them (that TypeError is raised, over `exc`).
int except_clause(PyObject* exc, PyObject* cls);

// `with cm as target:` for one block: the context manager's __exit__ is called with the
// exception in flight, or with three Nones when the block ends normally.
class WithBlock {
public:
    // Enters `cm`; returns what __enter__ gave, or an empty Ref with an error set.
    Ref enter(PyObject* cm);
    bool active() const noexcept { return bool(exit_); }
    // Leaves the block normally. Returns false with an error set if __exit__ fails.
    bool leave();
    // Leaves the block with the current exception. Returns true when __exit__ suppressed it
    // (no error is set then), false when an exception goes on.
    bool leave_with_error();
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(exit_.get());
        Py_VISIT(cm_.get());
        return 0;
    }

private:
    Ref exit_;
    Ref cm_;
};

}  // namespace ombrix::frame
