// System calls on the path texts that callers hand in.
//
// The system reads a path only up to its first NUL, so a text holding one
// would name another file ("secret.txt\0.exe" passes an extension test and
// opens "secret.txt"). Such a text names no file at all: every call here fails
// with ENOENT for it, as for a path that does not exist.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace talvorin::processing::files {

bool names_no_file(std::string_view path);

// ::openat and ::fstatat on a path text (relative to `dir`, or to the working
// folder with AT_FDCWD); -1 with errno set on failure.
int open_path(std::string_view path, int flags, int dir = AT_FDCWD);
int stat_path(std::string_view path, struct stat& st, int dir = AT_FDCWD, int at_flags = 0);

}  // namespace talvorin::processing::files
