#include "processing/files/listing.hpp"

#include "core/console.hpp"
#include "core/unicode.hpp"
#include "processing/files/sys_path.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace talvorin::processing::files {
namespace {

namespace fs = std::filesystem;

// Entries are named parent / name by the iterator, which puts one separator
// between them unless the parent text already ends in one.
void walk(const fs::path& root, std::vector<std::string>& out) {
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
        out.push_back(root.native());
        return;
    }
    std::vector<fs::directory_iterator> stack;
    fs::directory_iterator first(root, ec);
    if (ec) return;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) {
            // The rest of this directory cannot be read; its parent goes on.
            stack.pop_back();
            ec.clear();
        }
        // Types come from the directory listing where the system gives them.
        if (entry.is_symlink(ec) || ec) { ec.clear(); continue; }
        if (entry.is_directory(ec)) {
            fs::directory_iterator sub(entry.path(), ec);
            if (!ec) stack.push_back(std::move(sub));
            ec.clear();
        } else if (entry.is_regular_file(ec)) {
            out.push_back(entry.path().native());
        }
        ec.clear();
    }
}

void one_level(const fs::path& dir, std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        if (it->is_regular_file(ec) && !ec) out.push_back(it->path().native());
        ec.clear();
    }
}

}  // namespace

std::vector<std::string> get_files(std::string_view dir, bool recursive, uint64_t max_file_count) {
    std::vector<std::string> all;
    if (!names_no_file(dir)) {
        const fs::path root{std::string(dir)};
        if (recursive) walk(root, all);
        else one_level(root, all);
    }

    std::vector<std::string> kept;
    for (auto& p : all) {
        if (kept.size() >= max_file_count) break;
        if (unicode::is_valid_utf8(p)) kept.push_back(std::move(p));
    }
    console::print_line(fmt::format("found {} files (max {})\n", kept.size(), max_file_count));
    return kept;
}

}  // namespace talvorin::processing::files
