#include "scoring/heuristics/result_cache.hpp"

#include "types/tokens/token_info.hpp"

#include <mutex>

namespace talvorin::scoring::heuristics {
namespace {

constexpr size_t kShards = 16;
constexpr size_t kShardBudget = 2 << 20;  // bytes per generation and shard: 64 MiB at most in all
constexpr size_t kMaxCachedText = 4096;   // longer texts are rare; their keys would crowd out the rest
constexpr size_t kEntryOverhead = 64;     // node, bucket and string header, roughly

struct Shard {
    std::mutex lock;
    types::TextMap<BothTables> fresh, old;
    size_t fresh_bytes = 0;
};

std::array<Shard, kShards>& shards() {
    static std::array<Shard, kShards> s;
    return s;
}

Shard& shard_of(std::string_view text) {
    const size_t h = types::TextHash{}(text);
    return shards()[(h ^ (h >> 29)) % kShards];
}

size_t cost(std::string_view text) { return text.size() + sizeof(BothTables) + kEntryOverhead; }

// Caller holds the shard's lock.
void insert_fresh(Shard& s, std::string_view text, const BothTables& rows) {
    if (s.fresh_bytes + cost(text) > kShardBudget) {
        s.old = std::move(s.fresh);
        s.fresh = {};
        s.fresh_bytes = 0;
    }
    s.fresh.insert_or_assign(std::string(text), rows);
    s.fresh_bytes += cost(text);
}

}  // namespace

std::optional<BothTables> cache_find(std::string_view text) {
    if (text.size() > kMaxCachedText) return std::nullopt;
    Shard& s = shard_of(text);
    std::lock_guard g(s.lock);
    if (auto it = s.fresh.find(text); it != s.fresh.end()) return it->second;
    auto it = s.old.find(text);
    if (it == s.old.end()) return std::nullopt;
    const BothTables rows = it->second;
    s.old.erase(it);
    insert_fresh(s, text, rows);  // still in use: keep it across the next turnover
    return rows;
}

void cache_store(std::string_view text, const BothTables& rows) {
    if (text.size() > kMaxCachedText) return;
    Shard& s = shard_of(text);
    std::lock_guard g(s.lock);
    insert_fresh(s, text, rows);
}

void cache_clear() {
    for (Shard& s : shards()) {
        std::lock_guard g(s.lock);
        s.fresh = {};
        s.old = {};
        s.fresh_bytes = 0;
    }
}

}  // namespace talvorin::scoring::heuristics
