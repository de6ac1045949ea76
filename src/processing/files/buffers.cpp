#include "processing/files/buffers.hpp"

#include "core/console.hpp"
#include "core/pool.hpp"
#include "processing/files/run_merge.hpp"

#include <fmt/format.h>

#include <string>

namespace talvorin::processing::files {

Result<SampleResult> process_sample_buffer(std::span<const uint8_t> buffer, size_t index,
                                           const config::Config& config, uint64_t limit) {
    if (buffer.size() > limit) buffer = buffer.first(static_cast<size_t>(limit));
    auto sample = process_buffer_u8(buffer, config);
    if (!sample) return runtime_error(fmt::format("Failed to process buffer {}: {}", index, sample.error().message()));
    return sample;
}

Result<ProcessingResults> process_buffers_with_stats(const config::Config& config,
                                                     std::span<const std::span<const uint8_t>> buffers) {
    if (buffers.empty()) return ProcessingResults{};
    const config::Config shared = config;
    const uint64_t limit = shared.read_limit();
    // Naming happens in the job so that it runs in parallel; a duplicate's
    // named tokens are dropped whole, so the result is the same.
    auto results = pool::parallel_map(buffers.size(), [&](size_t i) {
        auto s = process_sample_buffer(buffers[i], i, shared, limit);
        if (s) name_tokens(*s, types::make_name(fmt::format("buffer_{}", i)));
        return s;
    });
    RunMerger merger(buffers.size());
    for (size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        if (!r) {
            if (shared.debug)
                console::print_line(fmt::format("[-] Error processing buffer {}: {}\n", i, r.error().message()));
            continue;
        }
        merger.offer(fmt::format("buffer_{}", i), std::move(*r));
    }
    results.clear();
    return std::move(merger).finish();
}

Result<ProcessingResults> process_buffers_with_stats(const config::Config& config,
                                                     const std::vector<std::vector<uint8_t>>& buffers) {
    std::vector<std::span<const uint8_t>> views(buffers.begin(), buffers.end());
    return process_buffers_with_stats(config, views);
}

}  // namespace talvorin::processing::files
