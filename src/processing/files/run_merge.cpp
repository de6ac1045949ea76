#include "processing/files/run_merge.hpp"

#include <algorithm>

namespace talvorin::processing::files {

RunMerger::RunMerger(size_t expected_samples) {
    digests_.reserve(expected_samples);
    accepted_.reserve(expected_samples);
    out_.file_infos.reserve(expected_samples);
}

bool RunMerger::offer(std::string name, SampleResult&& sample) {
    if (!digests_.insert(sample.file_info.sha256).second) return false;
    out_.file_infos.insert_or_assign(name, std::move(sample.file_info));
    accepted_.emplace_back(std::move(name), std::move(sample));
    return true;
}

ProcessingResults RunMerger::finish() && {
    // Which samples are accepted depends on input order and was settled by
    // offer(). The token merge itself does not depend on order for tokens
    // that come straight from the per-sample step (no notes, score 0, the same
    // text, kind and fullword in every sample), so it runs in name order: each
    // token's sorted file set then only ever grows at its end, and a token
    // found in every one of n samples costs O(n) instead of O(n^2).
    std::sort(accepted_.begin(), accepted_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, sample] : accepted_) {
        types::merge_stats(std::move(sample.strings), out_.strings);
        types::merge_stats(std::move(sample.utf16strings), out_.utf16strings);
        types::merge_stats(std::move(sample.opcodes), out_.opcodes);
    }
    accepted_.clear();
    return std::move(out_);
}

}  // namespace talvorin::processing::files
