// The extension filter of the file roads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::processing::files {

// The text after the last dot of the path's file name; none when the name has
// no dot or its only dot is its first character ("c." gives the empty text).
std::optional<std::string_view> file_extension(std::string_view path);

// The extension (in the path's letter case) that makes the filter skip the
// path: set when `extensions` is present, the path has an extension, and the
// extension's Unicode lower-case form equals no entry byte for byte.
std::optional<std::string_view> skipped_extension(std::string_view path,
                                                  const std::optional<std::vector<std::string>>& extensions);

}  // namespace talvorin::processing::files
