// The string filter: scores string tokens against goodware, the blacklist, the
// heuristics tables and the hidden-text tests, records its findings in the
// engine's per-run maps, and returns the tokens in score order above the
// engine's minimum score.
#pragma once

#include "core/error.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "types/tokens/token_info.hpp"

#include <vector>

namespace talvorin::scoring::eval {

// Fails, keeping what earlier tokens wrote into the per-run maps, on:
// - an empty text: the token's debug form is printed on standard output first;
//   Runtime error "empty token";
// - a text over 8 bytes whose first or last character is not ASCII, which the
//   base64 test would have to cut inside a character: Value error;
// - a heuristics failure (text that is not UTF-8, a pattern engine limit).
Result<std::vector<types::TokenInfo>> filter_string_set(ScoringEngine& engine, std::vector<types::TokenInfo> tokens);

}  // namespace talvorin::scoring::eval
