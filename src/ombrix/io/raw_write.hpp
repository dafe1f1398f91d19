// ombrix.io.raw: the seam between the module's reader (raw.cpp) and its writer (raw_write.cpp).
// A unit that uses NumPy's C API includes frame/numpy.hpp, as raw.cpp does.
#pragma once

#include "frame/frame.hpp"

namespace ombrix::raw {

// Defines the writer's functions and classes in the module. It runs at the end of the module's
// exec step, after EVENT_DTYPE and TRIGGER_DTYPE are bound; returns false with an exception set
// on failure.
bool define_writer(ombrix::frame::ModuleBuilder& m);

}  // namespace ombrix::raw
