// PE facts of a sample: the checks on the DOS and PE headers, then the import
// hash and exported names taken from our own strict PE parser.
#pragma once

#include "core/error.hpp"
#include "parsing/object/object.hpp"
#include "types/file_info/file_info.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::parsing::executables {

// The parser the Python docstring of get_pe_info names.
inline constexpr std::string_view kPeParserName = "talvorin-object";

// Error texts of get_pe_info, in the order its checks run.
inline constexpr std::string_view kNotPe = "File too small for PE header/File is not PE";
inline constexpr std::string_view kTooSmall = "File too small for PE header";
inline constexpr std::string_view kBadPeOffset = "Incorrect pehdr offset";
inline constexpr std::string_view kNoSignature = "no PEhdr Signature";
inline constexpr std::string_view kParseFailed = "PE parse failed";

// Checks the headers, parses the image strictly, then sets fi.imphash and
// appends the named exports. Every failure is a ValueError and leaves `fi`
// untouched; a parse failure keeps the parser's reason in the error chain.
Result<> get_pe_info(std::span<const uint8_t> data, types::FileInfo& fi);

// The import hash: three lower-cased items per import (library, function,
// "ordinal_N"), sorted byte-wise, joined with ",", MD5 in lowercase hex.
// Nothing for an empty list.
std::optional<std::string> calculate_imphash(const std::vector<object::PeImport>& imports);

}  // namespace talvorin::parsing::executables
