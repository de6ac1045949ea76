// Extraction settings of a run, with their defaults and validation.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvorin::config {

struct Config {
    uint64_t min_string_len = 5;
    uint64_t max_string_len = 128;
    uint64_t max_file_size_mb = 10;
    uint64_t max_file_count = 10000;
    bool recursive = false;
    std::optional<std::vector<std::string>> extensions;
    bool extract_opcodes = false;
    bool debug = false;

    Result<> validate() const;

    // Bytes read per file or buffer: max_file_size_mb MiB, saturating at
    // 2^64 - 1 (no practical limit) instead of wrapping for 2^44 MiB and above.
    uint64_t read_limit() const;
};

// Every setting optional; absent ones take the defaults. Parameter order is the
// Python constructor's (max_file_count last).
struct InternalConfigBuilder {
    std::optional<uint64_t> min_string_len;
    std::optional<uint64_t> max_string_len;
    std::optional<uint64_t> max_file_size_mb;
    std::optional<bool> recursive;
    std::optional<std::vector<std::string>> extensions;
    std::optional<bool> extract_opcodes;
    std::optional<bool> debug;
    std::optional<uint64_t> max_file_count;

    Result<Config> build() &&;
};

}  // namespace talvorin::config
