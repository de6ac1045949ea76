// File facts of one sample: size, magic, SHA-256 and, for PE images, the
// import hash and exported names.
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

// Refuses data under 4 bytes (TypeError "file len is less than 4 bytes").
// The bytes are read in place; an "MZ" sample also gets the PE fields, and a
// PE parse failure only leaves them empty.
Result<FileInfo> get_file_info(std::span<const uint8_t> data);

// str() of the record: imphash bare, exports and sha256 quoted.
std::string file_info_str(const FileInfo& fi);

}  // namespace talvorin::types
