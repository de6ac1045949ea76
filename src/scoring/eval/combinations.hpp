// Tokens that several samples share, grouped by the exact set of samples they
// occur in, and the groups strong enough to become super rules.
#pragma once

#include "core/error.hpp"
#include "types/tokens/file_set.hpp"
#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace talvorin::scoring::eval {

struct ScoringEngine;

struct Combination {
    uint64_t count = 0;  // tokens that formed it; filtering leaves it alone
    std::vector<types::TokenInfo> strings;
    types::FileSet files;
};

// Sample name to copies of that sample's tokens.
using PerFileMap = types::TextMap<std::vector<types::TokenInfo>>;
using CombinationMap = types::TextMap<Combination>;

// The file names, sorted byte-wise, joined with ":".
std::string combination_key(const types::FileSet& files);

// Appends a copy of every token whose count is in [min, max) to the list of
// each of its files. An absent min means no lower bound; an absent max means
// below UINT64_MAX. Lists already in `per_file` keep their entries.
void extract_stats_by_file(const types::TokenMap& tokens, PerFileMap& per_file, std::optional<uint64_t> min,
                           std::optional<uint64_t> max);

}  // namespace talvorin::scoring::eval
