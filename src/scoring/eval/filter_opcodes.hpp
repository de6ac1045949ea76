// The opcode filter: drops opcode sequences that goodware also contains,
// spaces each remaining hexadecimal text into byte pairs, and puts first the
// tokens holding one of two preferred byte patterns.
#pragma once

#include "core/error.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "types/tokens/token_info.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace talvorin::scoring::eval {

// The text cut into two-byte pieces joined by one blank ("8bff55" ->
// "8b ff 55"; an odd last byte stands alone).
std::string space_pairs(std::string_view text);

// Refuses the whole call (Value error) when a cut at an even byte offset would
// split a multi-byte character; the engine is never changed.
Result<std::vector<types::TokenInfo>> filter_opcode_set(const ScoringEngine& engine,
                                                        std::vector<types::TokenInfo> tokens);

}  // namespace talvorin::scoring::eval
