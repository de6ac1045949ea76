/*
 * Scans in-memory buffers as samples and merges their counts. process_buffers_with_stats copies
 * the config once and hands run_sample_jobs a job per index that calls process_sample_buffer on
 * that buffer, cut to the read limit. The indexed results then go to a RunMerger in index order,
 * with failed buffers left out.
 */
#include "processing/files/buffers.hpp"

#include "core/console.hpp"
#include "processing/files/run_merge.hpp"
#include "processing/files/sample_jobs.hpp"

#include <fmt/format.h>

#include <string>

namespace talvorin::processing::files {

namespace {
// The first `limit` bytes, read in place: a longer buffer is cut silently.
std::span<const uint8_t> prefix(std::span<const uint8_t> b, uint64_t limit) {
    // The cast only runs when limit is below the span's size, so the value fits in size_t.
    return b.size() > limit ? b.first(static_cast<size_t>(limit)) : b;
}

Error buffer_failure(size_t index, const Error& step) {
    return runtime_error(fmt::format("Failed to process buffer {}: {}", index, step.message()));
}
}  // namespace

Result<SampleCounts> process_sample_buffer(std::span<const uint8_t> buffer, size_t index,
                                           const config::Config& config, uint64_t limit) {
    auto sample = count_buffer(prefix(buffer, limit), config);
    if (!sample) return buffer_failure(index, sample.error());
    return sample;
}

Result<ProcessingResults> process_buffers_with_stats(const config::Config& config,
                                                     std::span<const std::span<const uint8_t>> buffers) {
    if (buffers.empty()) return ProcessingResults{};
    const config::Config shared = config;
    // The limit is read once here and passed to every job, not looked up again per buffer.
    const uint64_t limit = shared.read_limit();
    auto ran = run_sample_jobs(
        buffers.size(), [&](size_t i, bool&) { return process_sample_buffer(buffers[i], i, shared, limit); },
        [](size_t i) { return fmt::format("Failed to process buffer {}", i); });
    // Only a failure of the run as a whole ends here; a failure of one buffer comes back in its
    // own result slot.
    if (!ran) return std::move(ran).error();
    auto& results = *ran;
    RunMerger merger(buffers.size());
    for (size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        if (!r) {
            if (shared.debug)
                console::print_line(fmt::format("[-] Error processing buffer {}: {}\n", i, r.error().message()));
            continue;
        }
        // Offering in index order is what lets the lowest index win among duplicates, and the
        // "buffer_{i}" name is attached only here because the counts carry none.
        merger.offer(fmt::format("buffer_{}", i), std::move(*r));
    }
    // Drops the moved-from per-buffer results before the merge is finished.
    results.clear();
    return std::move(merger).finish(/*fold=*/false);
}

}  // namespace talvorin::processing::files
