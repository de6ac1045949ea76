/*
 * Fills a Config from the builder's optional settings, keeping each default where a setting is
 * absent, then rejects inverted string bounds or a zero length, size or count limit.
 */
#include "config/config.hpp"

#include <fmt/format.h>

namespace talvorin::config {

Result<> Config::validate() const {
    if (min_string_len > max_string_len)
        return value_error(fmt::format("min_string_len ({}) cannot be greater than max_string_len ({})",
                                       min_string_len, max_string_len));
    if (min_string_len == 0) return value_error("min_string_len must be at least 1");
    if (max_file_size_mb == 0) return value_error("max_file_size_mb must be at least 1");
    if (max_file_count == 0) return value_error("max_file_count must be at least 1");
    return Ok{};
}

uint64_t Config::read_limit() const {
    // kMaxMiB is the largest count whose shift by 20 still fits in 64 bits; any larger count
    // saturates instead of losing its high bits.
    constexpr uint64_t kMaxMiB = UINT64_MAX >> 20;
    return max_file_size_mb > kMaxMiB ? UINT64_MAX : max_file_size_mb << 20;
}

Result<Config> InternalConfigBuilder::build() && {
    Config c;
    if (min_string_len) c.min_string_len = *min_string_len;
    if (max_string_len) c.max_string_len = *max_string_len;
    if (max_file_size_mb) c.max_file_size_mb = *max_file_size_mb;
    if (recursive) c.recursive = *recursive;
    c.extensions = std::move(extensions);
    if (extract_opcodes) c.extract_opcodes = *extract_opcodes;
    if (debug) c.debug = *debug;
    if (max_file_count) c.max_file_count = *max_file_count;
    // Validation runs on the merged values, so a given max_string_len of 3 fails against the
    // default min_string_len of 5.
    if (auto v = c.validate(); !v) return std::move(v).error();
    return c;
}

}  // namespace talvorin::config
