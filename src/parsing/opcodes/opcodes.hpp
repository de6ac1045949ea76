// PLACEHOLDER (minimal): opcode extraction that finds nothing, so that the
// sample processor links. To be replaced by the full version.
#pragma once

#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <span>

namespace talvorin::parsing::opcodes {

types::TokenMap extract_opcodes(std::span<const uint8_t> data);

}  // namespace talvorin::parsing::opcodes
