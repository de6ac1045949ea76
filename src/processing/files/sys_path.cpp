#include "processing/files/sys_path.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace talvorin::processing::files {

bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int open_path(std::string_view path, int flags) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    return ::open(std::string(path).c_str(), flags);
}

int stat_path(std::string_view path, struct stat& st) {
    if (names_no_file(path)) {
        errno = ENOENT;
        return -1;
    }
    return ::stat(std::string(path).c_str(), &st);
}

}  // namespace talvorin::processing::files
