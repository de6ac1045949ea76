/*
 * Finds a path's file extension and decides whether the extension filter skips the path. file_name
 * reaches the last real component, file_extension takes the text after its last dot, and
 * skipped_extension lower-cases that text and returns it only when it matches no allowed entry.
 */
#include "processing/files/extension.hpp"

#include "core/unicode.hpp"

#include <algorithm>

namespace talvorin::processing::files {
namespace {

// The last component, ignoring trailing separators and "." components; none
// for a path made only of those, or ending in "..".
std::optional<std::string_view> file_name(std::string_view path) {
    // Example: "a/b/./" loses its "/", then its "." component, then the "/" before it, which
    // leaves "b".
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const size_t slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == ".") {
            path.remove_suffix(last.size());
            continue;
        }
        if (last.empty() || last == "..") return std::nullopt;
        return last;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    const size_t dot = name->rfind('.');
    // A leading dot is not an extension: ".bashrc" gives none, while "c." gives the empty text.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string_view> skipped_extension(std::string_view path,
                                                  const std::optional<std::vector<std::string>>& extensions) {
    // With no list there is no filter, so no path is skipped.
    if (!extensions) return std::nullopt;
    auto ext = file_extension(path);
    if (!ext) return std::nullopt;
    const std::string lower = unicode::to_lower(*ext);
    if (std::find(extensions->begin(), extensions->end(), lower) != extensions->end()) return std::nullopt;
    return ext;
}

}  // namespace talvorin::processing::files
