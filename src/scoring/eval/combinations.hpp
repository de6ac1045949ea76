// Tokens that several samples share, grouped by the exact set of samples they
// occur in, and the groups strong enough to become super rules.
#pragma once

#include "core/error.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "types/tokens/file_set.hpp"
#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace talvorin::scoring::eval {

struct Combination {
    uint64_t count = 0;  // tokens that formed it; filtering leaves it alone
    std::vector<types::TokenInfo> strings;
    types::FileSet files;
};

// Sample name to copies of that sample's tokens.
using PerFileMap = types::TextMap<std::vector<types::TokenInfo>>;

// One combination per distinct file set, keyed as follows.
// - A set's plain key is combination_key(). Joining names with ":" is
//   ambiguous once names hold ":" ({a:b, c} and {a, b:c} both give a:b:c), so
//   a plain key names its set only when no other set of the pass gives it.
//   Such a set keeps it: runs whose names hold no ":" see plain keys only.
// - Sets that share a plain key each take their escaped key instead: every
//   name with "\" written as "\\" and ":" as "\:", joined with ":"
//   ({a, b:c} -> a:b\:c, {a:b, c} -> a\:b:c). Different sets never share
//   an escaped key.
// - A plain key may still spell another set's escaped key ({a, b\, c} gives
//   a:b\:c). The colliding sets therefore take their keys after all the
//   others, one by one in the byte-wise order of their sorted name lists, and
//   one whose escaped key is already taken gets the smallest free suffix
//   "#2", "#3", ... So keys are unique and never depend on hash order.
using CombinationMap = types::TextMap<Combination>;

// The file names, sorted byte-wise, joined with ":" (the plain key).
std::string combination_key(const types::FileSet& files);

// Appends a copy of every token whose count is in [min, max) to the list of
// each of its files. An absent min means no lower bound; an absent max means
// below UINT64_MAX. Lists already in `per_file` keep their entries.
void extract_stats_by_file(const types::TokenMap& tokens, PerFileMap& per_file, std::optional<uint64_t> min,
                           std::optional<uint64_t> max);

// The combination pass over one token map (consumed):
// - the per-file map of every token counted fewer than 20 times;
// - the combination map: tokens found in two or more files, grouped by file
//   set under the keys described at CombinationMap;
// - super rules: from the largest count down to 2, each combination's strings
//   go through the string filter (the opcode filter for BINARY tokens); one
//   left with at least `superrule_overlap` strings becomes a super rule and its
//   files leave the per-file map.
// Prints two progress lines and logs on the scoring target. Fails only with a
// filter's failure, returning nothing; the per-run maps keep what the filter
// calls before it wrote.
Result<std::tuple<CombinationMap, std::vector<Combination>, PerFileMap>> sample_string_evaluation(
    ScoringEngine& engine, types::TokenMap&& token_stats);

}  // namespace talvorin::scoring::eval
