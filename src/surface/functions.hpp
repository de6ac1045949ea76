// The module functions, in registration order; each entry builds its
// definition (name, entry point, flags and text-signature doc).
#pragma once

#include "binding/py.hpp"

#include <vector>

namespace talvorin::surface {

using FunctionMaker = PyMethodDef (*)();
const std::vector<FunctionMaker>& function_table();

}  // namespace talvorin::surface
