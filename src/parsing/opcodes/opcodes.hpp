// Opcode tokens: heads of code pieces from the entry section of an ELF or PE
// image, or every 16-bit code unit of a DEX file's methods.
#pragma once

#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <span>

namespace talvorin::parsing::opcodes {

// Never fails: data that yields nothing gives an empty map. Tokens carry no
// files; the caller adds the sample's name.
types::TokenMap extract_opcodes(std::span<const uint8_t> data);

// Cuts one section at runs of three or more zero bytes and adds one token per
// piece of at least 8 bytes whose first 16 bytes don't look like text.
void process_section_data(std::span<const uint8_t> section, types::TokenMap& map);

}  // namespace talvorin::parsing::opcodes
