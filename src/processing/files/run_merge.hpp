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

    // Offers the next sample in input order under its name. Returns false,
    // dropping the sample, when its SHA-256 text was accepted before in this
    // run: the first wins.
    bool offer(std::string name, SampleCounts&& sample);

    // The accepted samples' tokens, each naming the samples it was found in,
    // as if every sample had been merged in input order through the empty
    // token. `fold` applies the UTF-16 folding rule; `copy`, when given,
    // receives a second, independent result equal to the returned one.
    ProcessingResults finish(bool fold, ProcessingResults* copy = nullptr) &&;

private:
    FileInfoMap infos_;
    std::unordered_set<std::string> digests_;
    std::vector<std::pair<std::string, SampleCounts>> accepted_;
};

}  // namespace talvorin::processing::files
