// Counting a produced text into an opcode token map.
#pragma once

#include "types/tokens/token_info.hpp"

#include <string>

namespace talvorin::parsing::opcodes {

// Grows the count of the token for `text` by `n`, making a BINARY token with
// that count when the map lacks it. Counts wrap like every token count.
inline void add_token(types::TokenMap& map, std::string&& text, uint64_t n) {
    if (auto it = map.find(std::string_view(text)); it != map.end()) {
        it->second.count += n;
        return;
    }
    auto key = text;
    map.emplace(std::move(key), types::TokenInfo::make(std::move(text), n, types::TokenType::BINARY));
}

}  // namespace talvorin::parsing::opcodes
