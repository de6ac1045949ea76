// The string filter: scores string tokens against goodware, the blacklist, the
// heuristics tables and the hidden-text tests, records its findings in the
// engine's per-run maps, and returns the tokens in score order above the
// engine's minimum score.
#pragma once

#include "core/error.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvorin::scoring::eval {

// Fails, keeping what earlier tokens wrote into the per-run maps, on:
// - an empty text: the token's debug form is printed on standard output first;
//   Runtime error "empty token";
// - a text over 8 bytes whose first or last character is not ASCII, which the
//   base64 test would have to cut inside a character: Value error;
// - a heuristics failure (text that is not UTF-8, a pattern engine limit).
Result<std::vector<types::TokenInfo>> filter_string_set(ScoringEngine& engine, std::vector<types::TokenInfo> tokens);

// The same in two steps, for callers with many lists. Scoring changes the
// tokens only and reads the engine, so lists may be scored on several threads
// at once (long ones use the pool themselves). Recording then writes what
// scoring found into the engine and the log, as filter_string_set would, list
// by list in the caller's order.
//
// What scoring a token found for the per-run maps and the log:
struct StringFindings {
    std::optional<std::string> pestudio_category;
    int64_t pestudio_score = 0;
    std::optional<int64_t> before_heuristics;  // the score logged before the heuristics step
    std::optional<std::string> base64;         // decoded text; the last passing candidate wins
    std::optional<std::string> hex;
    std::optional<std::string> reversed;
};
struct ScoredString {
    StringFindings found;
    Result<bool> kept = false;  // false: dropped (goodware with excludegood)
};
struct ScoredStrings {
    std::vector<types::TokenInfo> tokens;
    std::vector<ScoredString> scored;  // one per token
};
ScoredStrings score_string_set(const ScoringEngine& engine, std::vector<types::TokenInfo> tokens);
Result<std::vector<types::TokenInfo>> record_string_set(ScoringEngine& engine, ScoredStrings&& list);

}  // namespace talvorin::scoring::eval
