#include "processing/files/run_merge.hpp"

#include "core/pool.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace talvorin::processing::files {
namespace {

using types::TokenType;

constexpr size_t kKinds = 3;  // strings, utf16strings, opcodes
constexpr TokenType kKindType[kKinds] = {TokenType::ASCII, TokenType::UTF16LE, TokenType::BINARY};
constexpr size_t kMaxShards = 64;

CountTable& kind_of(SampleCounts& s, size_t c) {
    return c == 0 ? s.strings : c == 1 ? s.utf16strings : s.opcodes;
}

// High hash bits pick the shard; the tables index slots with the low ones.
size_t shard_of(uint64_t hash, size_t shards) { return static_cast<size_t>(((hash >> 32) * shards) >> 32); }

// One sample's entries of one kind, grouped by shard.
struct SampleSplit {
    std::vector<uint32_t> order;  // entry numbers, shard by shard
    std::vector<uint32_t> start;  // shards + 1 bounds into `order`
};

SampleSplit split_by_shard(const CountTable& t, size_t shards) {
    SampleSplit out;
    out.start.assign(shards + 1, 0);
    std::vector<uint32_t> shard(t.size());
    for (size_t e = 0; e < t.size(); ++e) ++out.start[(shard[e] = static_cast<uint32_t>(shard_of(t.entry(e).hash, shards))) + 1];
    for (size_t s = 0; s < shards; ++s) out.start[s + 1] += out.start[s];
    out.order.resize(t.size());
    std::vector<uint32_t> at(out.start.begin(), out.start.end() - 1);
    for (size_t e = 0; e < t.size(); ++e) out.order[at[shard[e]]++] = static_cast<uint32_t>(e);
    return out;
}

// The texts of one kind whose hash falls in one shard, merged over all
// accepted samples, with the samples each was found in (ascending sample
// numbers, which is name order).
struct MergedShard {
    CountTable table;
    std::vector<std::pair<uint32_t, uint32_t>> found;  // (entry, sample), in sample order
    std::vector<uint32_t> file_start;                   // entries + 1 bounds into `files`
    std::vector<uint32_t> files;

    void index_files() {
        file_start.assign(table.size() + 1, 0);
        for (auto& f : found) ++file_start[f.first + 1];
        for (size_t e = 0; e < table.size(); ++e) file_start[e + 1] += file_start[e];
        files.resize(found.size());
        std::vector<uint32_t> at(file_start.begin(), file_start.end() - 1);
        for (auto& f : found) files[at[f.first]++] = f.second;  // stable: sample order kept
        found = {};
    }

    std::span<const uint32_t> files_of(size_t e) const {
        return {files.data() + file_start[e], files.data() + file_start[e + 1]};
    }
};

// One shard's tokens: what merging each sample's fresh token through the
// empty token gives (merge_stats): the summed count, every sample's name.
types::TokenMap shard_tokens(const MergedShard& sh, size_t c, const std::vector<types::Name>& names) {
    types::TokenMap out;
    out.reserve(sh.table.size());
    for (size_t e = 0; e < sh.table.size(); ++e) {
        const std::string_view text = sh.table.text(e);
        types::TokenInfo& t =
            out.try_emplace(std::string(text), types::TokenInfo::make(std::string(text), sh.table.entry(e).count,
                                                                      kKindType[c]))
                .first->second;
        // Sample numbers ascend in name order, so the names come sorted.
        const auto fs = sh.files_of(e);
        std::vector<types::Name> v;
        v.reserve(fs.size());
        for (uint32_t f : fs) v.push_back(names[f]);
        t.files = types::FileSet::from_sorted_unique(std::move(v));
    }
    return out;
}

// Shards are built side by side into maps of their own, whose nodes are then
// spliced into one map: texts of different shards never collide, and a splice
// moves no token.
types::TokenMap build_tokens(const std::vector<MergedShard>& shards, size_t c, const std::vector<types::Name>& names) {
    std::vector<types::TokenMap> parts(shards.size());
    pool::run_indexed(shards.size(), [&](size_t s) { parts[s] = shard_tokens(shards[s], c, names); });
    size_t alive = 0;
    for (auto& p : parts) alive += p.size();
    types::TokenMap out;
    out.reserve(alive);
    for (auto& p : parts) out.merge(p);
    return out;
}

}  // namespace

RunMerger::RunMerger(size_t expected_samples) {
    digests_.reserve(expected_samples);
    accepted_.reserve(expected_samples);
    infos_.reserve(expected_samples);
}

bool RunMerger::offer(std::string name, SampleCounts&& sample) {
    // holds_duplicate over the samples accepted so far, through an index.
    if (!digests_.insert(duplicate_key(sample.file_info)).second) return false;
    infos_.insert_or_assign(name, std::move(sample.file_info));
    accepted_.emplace_back(std::move(name), std::move(sample));
    return true;
}

ProcessingResults RunMerger::finish(bool fold_wide, ProcessingResults* copy) && {
    // Which samples are accepted depends on input order and was settled by
    // offer(). Merging the accepted samples' tokens does not depend on order:
    // tokens fresh from the scanners carry no notes, score 0 and the same
    // text, kind and fullword in every sample. So the merge runs in name
    // order (each token's sorted file set is then built by appending) and in
    // parallel: texts are split into shards by hash, each shard merged on its
    // own worker, and full tokens are built once per distinct text.
    std::sort(accepted_.begin(), accepted_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const size_t n = accepted_.size();
    // The copy gets names of its own: the two results are built at the same
    // time on different workers, and sharing names would make both bang on
    // the same reference counts.
    std::vector<types::Name> names, copy_names;
    names.reserve(n);
    for (auto& a : accepted_) names.push_back(types::make_name(a.first));
    if (copy)
        for (auto& a : accepted_) copy_names.push_back(types::make_name(a.first));

    // The shards decide the maps' order, so their number is the pool's
    // planned size: a run whose threads were refused gives the same maps.
    const size_t shards = std::clamp<size_t>(pool::planned_workers(), 1, kMaxShards);
    std::vector<SampleSplit> split(n * kKinds);
    pool::run_indexed(n, [&](size_t i) {
        for (size_t c = 0; c < kKinds; ++c) split[i * kKinds + c] = split_by_shard(kind_of(accepted_[i].second, c), shards);
    });

    std::array<std::vector<MergedShard>, kKinds> merged;
    for (auto& m : merged) m.resize(shards);
    pool::run_indexed(shards, [&](size_t s) {
        for (size_t c = 0; c < kKinds; ++c) {
            MergedShard& out = merged[c][s];
            for (size_t i = 0; i < n; ++i) {
                const CountTable& t = kind_of(accepted_[i].second, c);
                const SampleSplit& sp = split[i * kKinds + c];
                for (uint32_t k = sp.start[s]; k < sp.start[s + 1]; ++k) {
                    const uint32_t e = sp.order[k];
                    const size_t at = out.table.add(t.entry(e).hash, t.text(e), t.entry(e).count);
                    out.found.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(i));
                }
            }
            out.index_files();
        }
    });
    accepted_.clear();
    split.clear();

    ProcessingResults result;
    std::array<types::TokenMap*, kKinds * 2> targets = {&result.strings, &result.utf16strings, &result.opcodes,
                                                          nullptr, nullptr, nullptr};
    if (copy) targets = {&result.strings, &result.utf16strings, &result.opcodes,
                         &copy->strings, &copy->utf16strings, &copy->opcodes};
    pool::run_indexed(copy ? kKinds * 2 : kKinds,
                      [&](size_t k) {
                          *targets[k] = build_tokens(merged[k % kKinds], k % kKinds, k < kKinds ? names : copy_names);
                      });
    if (fold_wide) {
        const std::array<ProcessingResults*, 2> folded = {&result, copy};
        pool::run_indexed(copy ? 2 : 1,
                          [&](size_t k) { fold_utf16_into_ascii(folded[k]->strings, folded[k]->utf16strings); });
    }
    if (copy) copy->file_infos = infos_;
    result.file_infos = std::move(infos_);
    return result;
}

}  // namespace talvorin::processing::files
