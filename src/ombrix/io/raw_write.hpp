// ombrix.io.raw: the seam between the module's reader (raw.cpp) and its writer (raw_write.cpp).
// raw.cpp imports NumPy's C API under the symbol ombrix_raw_ARRAY_API; a unit of this module
// that uses the API defines PY_ARRAY_UNIQUE_SYMBOL ombrix_raw_ARRAY_API and NO_IMPORT_ARRAY
// before including numpy/arrayobject.h.
#pragma once

#include "frame/frame.hpp"

namespace ombrix::raw {

// Defines the writer's functions and classes in the module. It runs at the end of the module's
// exec step, after EVENT_DTYPE and TRIGGER_DTYPE are bound; returns false with an exception set
// on failure.
bool define_writer(ombrix::frame::ModuleBuilder& m);

}  // namespace ombrix::raw
