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
#include <span>
#include <string_view>

namespace talvorin::scoring::heuristics {

std::optional<BothTables> cache_find(std::string_view text);
void cache_store(std::string_view text, const BothTables& rows);
void cache_clear();

// Works out, on the worker pool, the answers of the texts not cached yet and
// caches them, so that a sequential pass over the same texts only looks them
// up. A text whose answer is an error is left to that pass, which reports it.
// The texts must outlive the call.
void cache_prewarm(std::span<const std::string_view> texts);

}  // namespace talvorin::scoring::heuristics
