#include "scoring/heuristics/result_cache.hpp"

#include "core/pool.hpp"
#include "core/text_hash.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace talvorin::scoring::heuristics {
namespace {

constexpr size_t kShards = 16;
constexpr size_t kShardBudget = 4 << 20;  // bytes per generation and shard: 128 MiB at most in all
constexpr size_t kMaxCachedText = 4096;   // longer texts are rare; their keys would crowd out the rest
constexpr size_t kEntryOverhead = 64;     // node, bucket and string header, roughly

// Keyed by the text's hash, computed once per call; the entry keeps the text
// to tell a collision from a hit (a collision simply counts as a miss).
struct Entry {
    std::string text;
    BothTables rows;
};
struct IdentityHash {
    size_t operator()(uint64_t h) const noexcept { return h; }
};
using Generation = std::unordered_map<uint64_t, Entry, IdentityHash>;

struct Shard {
    std::mutex lock;
    Generation fresh, old;
    size_t fresh_bytes = 0;
};

std::array<Shard, kShards>& shards() {
    static std::array<Shard, kShards> s;
    return s;
}

Shard& shard_of(uint64_t h) { return shards()[(h >> 59) % kShards]; }

size_t cost(std::string_view text) { return text.size() + sizeof(BothTables) + kEntryOverhead; }

// Caller holds the shard's lock.
void insert_fresh(Shard& s, uint64_t h, Entry entry) {
    const size_t bytes = cost(entry.text);
    if (s.fresh_bytes + bytes > kShardBudget) {
        s.old = std::move(s.fresh);
        s.fresh = {};
        s.fresh_bytes = 0;
    }
    s.fresh.insert_or_assign(h, std::move(entry));
    s.fresh_bytes += bytes;
}

}  // namespace

std::optional<BothTables> cache_find(std::string_view text) {
    if (text.size() > kMaxCachedText) return std::nullopt;
    const uint64_t h = hash::text(text);
    Shard& s = shard_of(h);
    std::lock_guard g(s.lock);
    if (auto it = s.fresh.find(h); it != s.fresh.end())
        return it->second.text == text ? std::optional(it->second.rows) : std::nullopt;
    auto it = s.old.find(h);
    if (it == s.old.end() || it->second.text != text) return std::nullopt;
    Entry entry = std::move(it->second);
    s.old.erase(it);
    const BothTables rows = entry.rows;
    insert_fresh(s, h, std::move(entry));  // still in use: keep it across the next turnover
    return rows;
}

void cache_store(std::string_view text, const BothTables& rows) {
    if (text.size() > kMaxCachedText) return;
    const uint64_t h = hash::text(text);
    Shard& s = shard_of(h);
    std::lock_guard g(s.lock);
    insert_fresh(s, h, Entry{std::string(text), rows});
}

void cache_clear() {
    for (Shard& s : shards()) {
        std::lock_guard g(s.lock);
        s.fresh = {};
        s.old = {};
        s.fresh_bytes = 0;
    }
}

void add_text(TextBatch& batch, std::string_view text) {
    batch.spans.emplace_back(batch.bytes.size(), text.size());
    batch.bytes += text;
}

std::future<void> cache_prewarm(std::shared_ptr<const std::vector<TextBatch>> batches) {
    const size_t jobs = batches->size();
    return pool::run_in_background(jobs, [batches = std::move(batches)](size_t b) {
        const TextBatch& batch = (*batches)[b];
        for (const auto& [offset, length] : batch.spans) {
            const std::string_view text = std::string_view(batch.bytes).substr(offset, length);
            if (text.size() > kMaxCachedText || cache_find(text)) continue;
            if (Result<BothTables> rows = match_both(text)) cache_store(text, *rows);
        }
    });
}

}  // namespace talvorin::scoring::heuristics
