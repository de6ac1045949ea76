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
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorin::scoring::heuristics {

std::optional<BothTables> cache_find(std::string_view text);
void cache_store(std::string_view text, const BothTables& rows);
void cache_clear();

// Texts gathered into one buffer: cheap to collect by the hundred thousand.
struct TextBatch {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> spans;  // offset and length in `bytes`
};
void add_text(TextBatch& batch, std::string_view text);

// Works out, on the pool's workers while the caller goes on, the answers of
// the batches' texts not cached yet and caches them, so that a later pass over
// the same texts only looks them up. A text whose answer is an error is left
// to that pass, which reports it. One job per batch; the future is ready when
// all are done.
std::future<void> cache_prewarm(std::shared_ptr<const std::vector<TextBatch>> batches);

}  // namespace talvorin::scoring::heuristics
