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
// accepted samples. Samples are met in input order, so entries stand in the
// order of their first sighting: (first sample, entry number in it).
struct MergedShard {
    CountTable table;
    std::vector<uint64_t> first;       // per entry: first sample << 32 | its entry number there
    std::vector<uint32_t> found;       // entry numbers, sample by sample
    std::vector<uint32_t> run_start;   // samples + 1 bounds into `found`
    std::vector<uint32_t> file_start;  // entries + 1 bounds into `files`
    std::vector<uint32_t> files;       // name ranks, ascending for each entry

    // `by_name[r]`: the sample whose name has rank r.
    void index_files(const std::vector<uint32_t>& by_name) {
        file_start.assign(table.size() + 1, 0);
        for (uint32_t e : found) ++file_start[e + 1];
        for (size_t e = 0; e < table.size(); ++e) file_start[e + 1] += file_start[e];
        files.resize(found.size());
        std::vector<uint32_t> at(file_start.begin(), file_start.end() - 1);
        for (uint32_t r = 0; r < by_name.size(); ++r) {
            const uint32_t i = by_name[r];
            for (uint32_t k = run_start[i]; k < run_start[i + 1]; ++k) files[at[found[k]]++] = r;
        }
        found = {};
        run_start = {};
    }

    void drop_texts() {
        table = CountTable();
        file_start = {};
        files = {};
    }

    std::span<const uint32_t> files_of(size_t e) const {
        return {files.data() + file_start[e], files.data() + file_start[e + 1]};
    }
};

// The shards to take the next entry from, one per entry of all shards, so
// that entries come in first-sighting order however many shards there are:
// each shard is already in that order, so a merge of their heads does it.
static_assert(kMaxShards <= 256, "a shard number is one byte");
std::vector<uint8_t> sighting_order(const std::vector<MergedShard>& shards) {
    struct Head {
        uint64_t key;
        uint32_t shard, next;
    };
    std::vector<Head> heap;
    size_t total = 0;
    for (size_t s = 0; s < shards.size(); ++s) {
        total += shards[s].first.size();
        if (!shards[s].first.empty()) heap.push_back({shards[s].first[0], static_cast<uint32_t>(s), 1});
    }
    const auto later = [](const Head& a, const Head& b) { return a.key > b.key; };
    std::make_heap(heap.begin(), heap.end(), later);
    // The least head has changed or gone: moves the heap's last head or the
    // new key down to its place.
    const auto settle = [&heap](Head h) {
        const size_t n = heap.size();
        size_t i = 0;
        for (size_t c = 1; c < n; c = 2 * i + 1) {
            if (c + 1 < n && heap[c + 1].key < heap[c].key) ++c;
            if (h.key < heap[c].key) break;
            heap[i] = heap[c];
            i = c;
        }
        heap[i] = h;
    };
    std::vector<uint8_t> out;
    out.reserve(total);
    while (!heap.empty()) {
        Head h = heap.front();
        out.push_back(static_cast<uint8_t>(h.shard));
        const std::vector<uint64_t>& keys = shards[h.shard].first;
        if (h.next < keys.size()) {
            h.key = keys[h.next++];
        } else {
            h = heap.back();
            heap.pop_back();
            if (heap.empty()) break;
        }
        settle(h);
    }
    return out;
}

// One shard's tokens as loose map nodes, in the shard's entry order: what
// merging each sample's fresh token through the empty token gives
// (merge_stats): the summed count, every sample's name. Each node is made in a
// map of its own and taken out at once, so that the map never grows.
std::vector<types::TokenMap::node_type> shard_nodes(const MergedShard& sh, size_t c,
                                                    const std::vector<types::Name>& names) {
    std::vector<types::TokenMap::node_type> out;
    out.reserve(sh.table.size());
    types::TokenMap maker;
    for (size_t e = 0; e < sh.table.size(); ++e) {
        const std::string_view text = sh.table.text(e);
        const auto it =
            maker.try_emplace(std::string(text), types::TokenInfo::make(std::string(text), sh.table.entry(e).count,
                                                                        kKindType[c]))
                .first;
        // Name ranks ascend, so the names come sorted.
        const auto fs = sh.files_of(e);
        std::vector<types::Name> v;
        v.reserve(fs.size());
        for (uint32_t f : fs) v.push_back(names[f]);
        it->second.files = types::FileSet::from_sorted_unique(std::move(v));
        out.push_back(maker.extract(it));
    }
    return out;
}

// Puts the shards' nodes into one map in first-sighting order. A map's
// iteration order follows the order its keys went in and its bucket count
// (set here once, to the total), so the map comes out the same whatever the
// number of shards.
types::TokenMap place_nodes(std::span<std::vector<types::TokenMap::node_type>> nodes,
                            const std::vector<uint8_t>& order) {
    types::TokenMap out;
    out.reserve(order.size());
    std::vector<size_t> next(nodes.size(), 0);
    for (uint8_t s : order) out.insert(std::move(nodes[s][next[s]++]));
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
    // offer(). What the merged tokens hold does not depend on order: tokens
    // fresh from the scanners carry no notes, score 0 and the same text, kind
    // and fullword in every sample. So the merge runs in parallel: texts are
    // split into shards by hash, each shard merged on its own worker, and full
    // tokens are built once per distinct text. The maps' order is that of
    // first sightings in input order, which no split can change.
    const size_t n = accepted_.size();
    // Each token's file set is sorted by name; it is built by appending
    // samples' name ranks in ascending order.
    std::vector<uint32_t> by_name(n);
    for (uint32_t i = 0; i < n; ++i) by_name[i] = i;
    std::stable_sort(by_name.begin(), by_name.end(),
                     [&](uint32_t a, uint32_t b) { return accepted_[a].first < accepted_[b].first; });
    // The copy gets names of its own: the two results are built at the same
    // time on different workers, and sharing names would make both bang on
    // the same reference counts.
    std::vector<types::Name> names, copy_names;
    names.reserve(n);
    for (uint32_t i : by_name) names.push_back(types::make_name(accepted_[i].first));
    if (copy)
        for (uint32_t i : by_name) copy_names.push_back(types::make_name(accepted_[i].first));

    // The shard count only splits the work: any count gives the same maps.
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
            out.run_start.reserve(n + 1);
            for (size_t i = 0; i < n; ++i) {
                out.run_start.push_back(static_cast<uint32_t>(out.found.size()));
                const CountTable& t = kind_of(accepted_[i].second, c);
                const SampleSplit& sp = split[i * kKinds + c];
                for (uint32_t k = sp.start[s]; k < sp.start[s + 1]; ++k) {
                    const uint32_t e = sp.order[k];
                    const size_t known = out.table.size();
                    const size_t at = out.table.add(t.entry(e).hash, t.text(e), t.entry(e).count);
                    if (at == known) out.first.push_back(uint64_t{i} << 32 | e);
                    out.found.push_back(static_cast<uint32_t>(at));
                }
            }
            out.run_start.push_back(static_cast<uint32_t>(out.found.size()));
            out.index_files(by_name);
        }
    });
    accepted_.clear();
    split.clear();

    // Loose nodes for every shard of every kind, for the result and the copy,
    // and each kind's first-sighting order, all side by side.
    const size_t results = copy ? 2 : 1;
    std::array<std::vector<uint8_t>, kKinds> order;
    std::vector<std::vector<types::TokenMap::node_type>> nodes(kKinds * results * shards);
    pool::run_indexed(kKinds + kKinds * shards, [&](size_t k) {
        if (k < kKinds) {
            order[k] = sighting_order(merged[k]);
            for (MergedShard& m : merged[k]) m.first = {};
            return;
        }
        const size_t c = (k - kKinds) / shards, s = (k - kKinds) % shards;
        for (size_t r = 0; r < results; ++r)
            nodes[(c * results + r) * shards + s] = shard_nodes(merged[c][s], c, r == 0 ? names : copy_names);
        // Freed as soon as made into tokens, to keep the peak down (the
        // sightings are the other task's).
        merged[c][s].drop_texts();
    });
    for (auto& m : merged) m.clear();

    ProcessingResults result;
    std::array<types::TokenMap*, kKinds * 2> targets = {&result.strings, &result.utf16strings, &result.opcodes,
                                                          nullptr, nullptr, nullptr};
    if (copy) targets = {&result.strings, &result.utf16strings, &result.opcodes,
                         &copy->strings, &copy->utf16strings, &copy->opcodes};
    pool::run_indexed(kKinds * results, [&](size_t k) {
        const size_t c = k % kKinds, r = k / kKinds;
        *targets[k] = place_nodes(std::span(nodes).subspan((c * results + r) * shards, shards), order[c]);
    });
    if (fold_wide) {
        const std::array<ProcessingResults*, 2> folded = {&result, copy};
        pool::run_indexed(results,
                          [&](size_t k) { fold_utf16_into_ascii(folded[k]->strings, folded[k]->utf16strings); });
    }
    if (copy) copy->file_infos = infos_;
    result.file_infos = std::move(infos_);
    return result;
}

}  // namespace talvorin::processing::files
