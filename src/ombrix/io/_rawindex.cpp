// ombrix.io._rawindex: the native steps behind ombrix.io.index. `scan` runs the state-only pass
// of kernels/evt_index.hpp over a RAW file's words and returns its resume points; `decode`
// decodes a run of the intervals between points, on several threads, straight into an event
// array the caller made, and keeps the events of a time range. The Python side (index.py)
// reads the header, checks an index against its file and shapes the results.
//
// Both release the interpreter lock for the whole file work (it touches no Python object).
// The file is read with pread, so a file that shrinks meanwhile gives an error, never a fault.
//
// The file side and the points are rawindex_file.hpp, `scan` rawindex_scan.hpp and `decode`
// rawindex_decode.hpp; this unit is the module.
#include "frame/numpy.hpp"

#include "rawindex_decode.hpp"
#include "rawindex_file.hpp"
#include "rawindex_scan.hpp"

namespace {

namespace k = ombrix::kernels::raw;

using namespace ombrix::frame;

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "Native steps of ombrix.io.index: the state-only pass that finds a RAW file's resume\n"
    "points, and the decoding of intervals between them on several threads.\n";

bool exec_rawindex(ModuleBuilder& b) { return b.def(scan_def) && b.def(decode_def); }

const ModuleSpec spec = {
    .short_name = "_rawindex",
    .full_name = "ombrix.io._rawindex",
    .source_unit = "src/ombrix/io/_rawindex",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
        },
    .exec = exec_rawindex,
};

}  // namespace

PyMODINIT_FUNC PyInit__rawindex(void) { return ombrix::frame::init_module(spec); }
