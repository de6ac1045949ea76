// Process-wide memo of heuristics answers. What the two tables say about a
// text depends on the text alone, and the same strings come back again and
// again (every file's list, every combination), so a repeat costs one lookup.
//
// Sharded by hash, each shard behind its own lock; each shard keeps two
// generations and drops the older one when the newer fills its byte budget,
// so memory stays bounded while recently used texts survive.
#pragma once

#include "scoring/heuristics/matcher.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace talvorin::scoring::heuristics {

std::optional<BothTables> cache_find(std::string_view text);
void cache_store(std::string_view text, const BothTables& rows);
void cache_clear();

}  // namespace talvorin::scoring::heuristics
