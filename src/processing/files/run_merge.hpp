// Merges the samples of one run (a directory or a list of buffers) into a
// fresh result under the SHA-256 duplicate rule.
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

    // Offers the next sample in input order, its tokens already naming it.
    // Returns false, dropping the sample, when its SHA-256 text was accepted
    // before in this run: the first wins.
    bool offer(std::string name, SampleResult&& sample);

    // The accepted samples merged, as if each had been merged in input order
    // through the empty token.
    ProcessingResults finish() &&;

private:
    ProcessingResults out_;
    std::unordered_set<std::string> digests_;
    std::vector<std::pair<std::string, SampleResult>> accepted_;
};

}  // namespace talvorin::processing::files
