#include "processing/files/sys_path.hpp"

#include "processing/files/descriptor.hpp"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <string>

namespace talvorin::processing::files {
namespace {

// Where a lookup of `path` from `dir` ends up resolving its last piece: `at`
// (a folder of `held`, or `dir` itself) and the text `last`, shorter than the
// path limit. False with errno set when a folder on the way fails.
bool reach_last_piece(std::string_view path, int dir, Fd& held, int& at, std::string& last) {
    at = dir;
    while (path.size() >= PATH_MAX) {
        const size_t cut = path.rfind('/', PATH_MAX - 1);
        // No "/" to cut at (or only the leading one of an absolute text): the
        // first name alone is too long for the system.
        if (cut == std::string_view::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return false;
        }
        // A piece that ends in a link to a folder is followed, as the same
        // name in the middle of a whole text would be. O_PATH: nothing is
        // read and nothing waited on, only the way down is kept.
        Fd next{::openat(at, std::string(path.substr(0, cut)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!next.valid()) return false;
        held = std::move(next);
        at = held.fd;
        // A run of "/" is one separator; left at the front, it would make the
        // rest an absolute text.
        const size_t rest = path.find_first_not_of('/', cut);
        if (rest == std::string_view::npos) {
            // Only separators follow: the text names that folder itself, as a
            // trailing "/" does.
            last = ".";
            return true;
        }
        path.remove_prefix(rest);
    }
    last.assign(path);
    return true;
}

}  // namespace

bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int open_path(std::string_view path, int flags, int dir) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    Fd held;
    int at = dir;
    std::string last;
    if (!reach_last_piece(path, dir, held, at, last)) return -1;
    return ::openat(at, last.c_str(), flags);
}

int stat_path(std::string_view path, struct stat& st, int dir, int at_flags) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    Fd held;
    int at = dir;
    std::string last;
    if (!reach_last_piece(path, dir, held, at, last)) return -1;
    return ::fstatat(at, last.c_str(), &st, at_flags);
}

}  // namespace talvorin::processing::files
