#include "processing/files/sys_path.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace talvorin::processing::files {

bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int open_path(std::string_view path, int flags, int dir) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    return ::openat(dir, std::string(path).c_str(), flags);
}

int stat_path(std::string_view path, struct stat& st, int dir, int at_flags) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    return ::fstatat(dir, std::string(path).c_str(), &st, at_flags);
}

}  // namespace talvorin::processing::files
