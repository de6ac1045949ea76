#include "processing/files/sys_path.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace talvorin::processing::files {

bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

namespace {

// A piece that ends in a link to a folder is followed, as the same name in the
// middle of a whole text would be. O_PATH: nothing is read and nothing waited
// on, only the way down is kept.
int open_folder_piece(int at, std::string_view piece) {
    return ::openat(at, std::string(piece).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// call(at, name) on where `path` ends, once it is reached; -1 with errno set
// when it cannot be.
template <class Call>
int on_last_piece(std::string_view path, int dir, Call call) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    Fd held;
    int at = dir;
    std::string_view last;
    if (!reach_last_piece(path, dir, open_folder_piece, held, at, last)) return -1;
    return call(at, std::string(last).c_str());
}

}  // namespace

int open_path(std::string_view path, int flags, int dir) {
    return on_last_piece(path, dir, [&](int at, const char* name) { return ::openat(at, name, flags); });
}

int stat_path(std::string_view path, struct stat& st, int dir, int at_flags) {
    return on_last_piece(path, dir, [&](int at, const char* name) { return ::fstatat(at, name, &st, at_flags); });
}

}  // namespace talvorin::processing::files
