// What the module registers, in registration order.
#pragma once

#include "surface/classes.hpp"

#include <vector>

namespace talvorin::surface {

// Module functions, each a static definition built on first use.
const std::vector<PyMethodDef*>& functions();
const std::vector<ClassEntry>& classes();

}  // namespace talvorin::surface
