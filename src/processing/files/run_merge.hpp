// Merges the samples of one run (a directory or a list of buffers) into a
// fresh result. The result equals what merge_sample of each sample's fresh
// tokens, named after it, in input order into an empty record gives (then the
// UTF-16 folding rule when asked); it is built from flat counts instead, in
// parallel, with each distinct token made once. The maps take their texts in
// order of first sighting (sample by sample in input order, each sample's
// texts in the order its scan met them), so that their iteration order does
// not depend on the worker count.
#pragma once

#include "processing/files/results.hpp"
#include "processing/files/sample.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace talvorin::processing::files {

class RunMerger {
public:
    explicit RunMerger(size_t expected_samples);

    // Offers the next sample in input order under its name. Returns false,
    // dropping the sample, when it duplicates one accepted before in this run
    // (the SHA-256 duplicate rule: the first wins).
    bool offer(std::string name, SampleCounts&& sample);

    // The accepted samples' facts and tokens. `fold` applies the UTF-16
    // folding rule; `copy`, when given, receives a second, independent result
    // equal to the returned one.
    ProcessingResults finish(bool fold, ProcessingResults* copy = nullptr) &&;

private:
    FileInfoMap infos_;
    std::unordered_set<std::string> digests_;  // duplicate keys accepted
    std::vector<std::pair<std::string, SampleCounts>> accepted_;
};

}  // namespace talvorin::processing::files
