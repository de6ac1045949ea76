/*
 * Builds the FileInfo record for one sample's bytes and renders its str() text. get_file_info
 * hashes the whole buffer, copies its first four bytes as magic and, when the data starts with
 * "MZ", lets the PE parser fill the import hash and exports; file_info_str prints those fields.
 */
#include "types/file_info/file_info.hpp"

#include "core/digest.hpp"
#include "core/unicode.hpp"
#include "parsing/executables/pe_info.hpp"

#include <algorithm>

namespace talvorin::types {

Result<FileInfo> get_file_info(std::span<const uint8_t> data) {
    // The length check also guards the fixed four-byte copy into magic below.
    if (data.size() < 4) return type_error("file len is less than 4 bytes");
    FileInfo fi;
    fi.sha256 = digest::sha256_hex(data);
    fi.size = data.size();
    std::copy_n(data.begin(), 4, fi.magic.begin());
    if (data[0] == 'M' && data[1] == 'Z') {
        // Only PE samples carry PE fields; a failed parse leaves them empty.
        (void)parsing::executables::get_pe_info(data, fi);
    }
    return fi;
}

std::string file_info_str(const FileInfo& fi) {
    std::string out = "FileInfo: imphash=";
    out += fi.imphash;
    out += ", exports=[";
    for (size_t i = 0; i < fi.exports.size(); ++i) {
        if (i) out += ", ";
        unicode::append_quoted(out, fi.exports[i]);
    }
    out += "], sha256=";
    unicode::append_quoted(out, fi.sha256);
    return out;
}

}  // namespace talvorin::types
