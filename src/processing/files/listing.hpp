// The file list of a directory run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::processing::files {

// Regular files under `dir`, each named by `dir` as passed, one "/" (none when
// `dir` already ends in one) and the relative path. Recursive: a depth-first
// walk that does not follow links met on the way (links are not listed) but
// follows `dir` itself, which is listed when it is a regular file. Otherwise
// one level, following links. Unreadable entries are skipped. Paths that are
// not valid UTF-8 are dropped, then the first `max_file_count` are kept.
// Prints "found {} files (max {})".
std::vector<std::string> get_files(std::string_view dir, bool recursive, uint64_t max_file_count);

}  // namespace talvorin::processing::files
