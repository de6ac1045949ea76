// PLACEHOLDER (minimal): no opcode tokens.
#include "parsing/opcodes/opcodes.hpp"

namespace talvorin::parsing::opcodes {

types::TokenMap extract_opcodes(std::span<const uint8_t>) { return {}; }

}  // namespace talvorin::parsing::opcodes
