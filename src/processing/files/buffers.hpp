// The buffer road: in-memory samples named "buffer_" and their index.
#pragma once

#include "config/config.hpp"
#include "core/error.hpp"
#include "processing/files/results.hpp"
#include "processing/files/sample.hpp"

#include <cstdint>
#include <span>

namespace talvorin::processing::files {

// Scans every buffer (cut to config.read_limit() bytes) on the worker pool and
// merges them in index order: SHA-256 duplicates dropped (the lowest index
// wins), no folding. A buffer whose scan fails is dropped, printed under
// `debug`. Fails only when a buffer cannot be scanned for want of memory,
// even alone after the others ("Failed to process buffer {index}: Cannot
// allocate memory", OS kind), or on an internal failure (Runtime kind).
Result<ProcessingResults> process_buffers_with_stats(const config::Config& config,
                                                     std::span<const std::span<const uint8_t>> buffers);

// One buffer's job, run on a worker: the counts of its first min(size,
// limit) bytes, scanned in place (process_buffer_u8 as flat counts); they name
// no buffer. Error "Failed to process buffer {index}: {message}".
Result<SampleCounts> process_sample_buffer(std::span<const uint8_t> buffer, size_t index,
                                           const config::Config& config, uint64_t limit);

}  // namespace talvorin::processing::files
