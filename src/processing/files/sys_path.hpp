// System calls on the path texts that callers hand in.
//
// The system reads a path only up to its first NUL, so a text holding one
// would name another file ("secret.txt\0.exe" passes an extension test and
// opens "secret.txt"). Such a text names no file at all: every call here fails
// with ENOENT for it, as for a path that does not exist.
//
// The system also refuses a text as long as its path limit (PATH_MAX) or
// longer, though a folder may be that deep. Such a text is resolved in pieces
// shorter than the limit, cut at a "/": each piece but the last is opened as a
// folder, following links as a whole-text lookup would, and the next piece is
// resolved from it. A failure is that of the piece that failed, with its
// errno; a single name too long for any piece fails with ENAMETOOLONG.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

namespace talvorin::processing::files {

bool names_no_file(std::string_view path);

// ::openat and ::fstatat on a path text (relative to `dir`, or to the working
// folder with AT_FDCWD); -1 with errno set on failure. `flags` and `at_flags`
// apply to the last component only, as they do for a whole-text lookup.
int open_path(std::string_view path, int flags, int dir = AT_FDCWD);
int stat_path(std::string_view path, struct stat& st, int dir = AT_FDCWD, int at_flags = 0);

}  // namespace talvorin::processing::files
