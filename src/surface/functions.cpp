// Module functions. Each is a plain function over core values; the binding
// layer matches, converts and guards.
#include "surface/functions.hpp"

#include "surface/classes.hpp"

namespace talvorin::surface {

using namespace talvorin::binding;

const std::vector<FunctionMaker>& function_table() {
    static const std::vector<FunctionMaker> table = {};
    return table;
}

}  // namespace talvorin::surface
