// PLACEHOLDER (minimal): size, magic and SHA-256 only; no PE step.
#include "types/file_info/file_info.hpp"

#include "core/digest.hpp"

namespace talvorin::types {

Result<FileInfo> get_file_info(std::span<const uint8_t> data) {
    if (data.size() < 4) return type_error("file len is less than 4 bytes");
    FileInfo fi;
    fi.sha256 = digest::sha256_hex(data);
    fi.size = data.size();
    for (size_t i = 0; i < 4; ++i) fi.magic[i] = data[i];
    return fi;
}

}  // namespace talvorin::types
