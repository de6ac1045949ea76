#pragma once

#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <span>

namespace talvorin::parsing::opcodes {

// Adds one 4-digit token per 16-bit code unit of every method of a DEX file.
// Data the DEX reader refuses adds nothing; an unreadable class is skipped.
void add_dex_units(std::span<const uint8_t> data, types::TokenMap& map);

}  // namespace talvorin::parsing::opcodes
