// ombrix.io.raw: vendor RAW recordings (a text header, then EVT 2.0, 2.1 or 3.0 words) read
// natively into event arrays. The file reads top to bottom like the module's load; the writer
// half of the module lives in raw_write.cpp and is defined at the end of the exec step.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL ombrix_raw_ARRAY_API
#include "frame/frame.hpp"

#include <numpy/arrayobject.h>

#include "raw_write.hpp"

namespace {

using ombrix::frame::ModuleBuilder;
using ombrix::frame::Ref;
using ombrix::frame::call;
using ombrix::frame::getattr;

const char module_doc[] =
    "Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams.\n"
    "\n"
    "A RAW file is a text header of '% key value' lines followed by binary event words.\n"
    "The decoders are native, exact and need no vendor library.\n"
    "\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1)\n";

bool exec_raw(ModuleBuilder& b) {
    b.statement(1);
    if (!b.import_as("numpy", "np") || PyArray_ImportNumPyAPI() < 0) {
        return false;
    }
    b.statement(2);
    if (!b.import_sibling("streaming", {"EVENT_DTYPE"})) {
        return false;
    }
    b.statement(3);
    {
        Ref np = b.global("np");
        Ref fields = Ref::steal(Py_BuildValue("[(ss)(ss)(ss)]", "t", "<u8", "id", "u1", "p", "u1"));
        Ref dtype_type = np && fields ? getattr(np.get(), "dtype") : Ref();
        if (!dtype_type || !b.bind("TRIGGER_DTYPE", call(dtype_type.get(), {fields.get()}))) {
            return false;
        }
    }
    b.statement(200);
    return ombrix::raw::define_writer(b);
}

const ombrix::frame::ModuleSpec spec = {
    "raw",
    "ombrix.io.raw",
    "src/ombrix/io/raw",
    module_doc,
    {},
    exec_raw,
};

}  // namespace

PyMODINIT_FUNC PyInit_raw(void) { return ombrix::frame::init_module(spec); }
