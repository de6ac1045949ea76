// Rule-string lines for the best-scoring tokens, with notes that explain what
// the string filter found in each.
#pragma once

#include "core/error.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvorin::scoring::eval {

// Sorts `tokens` into score order, keeps the first `strings_per_rule`, appends
// the goodware, base64, hex, blacklist and reversal notes, and renders one
// line per token with a running index. A token scoring strictly above
// `high_scoring` becomes a super-string line and is counted (NaN: none is).
// A token whose flag has no entry in the matching per-run map (one this
// engine's filter did not score) is refused with a Value error.
Result<std::pair<std::vector<std::string>, uint64_t>> generate_rule_strings(const ScoringEngine& engine,
                                                                             double high_scoring,
                                                                             uint64_t strings_per_rule,
                                                                             std::vector<types::TokenInfo> tokens,
                                                                             bool comments);

}  // namespace talvorin::scoring::eval
