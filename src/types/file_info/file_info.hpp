// PLACEHOLDER (minimal): the file-facts record and get_file_info without the PE
// step, so that the sample processor links. To be replaced by the full version.
#pragma once

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvorin::types {

struct FileInfo {
    std::string imphash;
    std::vector<std::string> exports;
    std::string sha256;
    uint64_t size = 0;
    std::array<uint8_t, 4> magic{};
};

Result<FileInfo> get_file_info(std::span<const uint8_t> data);

}  // namespace talvorin::types
