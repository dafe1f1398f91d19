// ombrix.io.raw: the writer half of the module. Nothing is defined here yet.
#include "raw_write.hpp"

namespace ombrix::raw {

bool define_writer(ombrix::frame::ModuleBuilder&) { return true; }

}  // namespace ombrix::raw
