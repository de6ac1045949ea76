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

#include "processing/files/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace talvorin::processing::files {

bool names_no_file(std::string_view path);

// ::openat and ::fstatat on a path text (relative to `dir`, or to the working
// folder with AT_FDCWD); -1 with errno set on failure. `flags` and `at_flags`
// apply to the last component only, as they do for a whole-text lookup.
int open_path(std::string_view path, int flags, int dir = AT_FDCWD);
int stat_path(std::string_view path, struct stat& st, int dir = AT_FDCWD, int at_flags = 0);

// Goes down `path` from `dir` in pieces shorter than the path limit, cut at a
// "/", each piece but the last opened as a folder by open_folder(at, piece)
// (a descriptor, or -1 with errno set). Afterwards the last piece, `last`, is
// to be resolved from `at`: `dir` itself, or the folder `held` keeps open.
// False with errno set when a folder on the way fails, or a name alone is too
// long for any piece (ENAMETOOLONG).
template <class OpenFolder>
bool reach_last_piece(std::string_view path, int dir, OpenFolder&& open_folder, Fd& held, int& at,
                      std::string_view& last) {
    at = dir;
    while (path.size() >= PATH_MAX) {
        const size_t cut = path.rfind('/', PATH_MAX - 1);
        // No "/" to cut at (or only the leading one of an absolute text).
        if (cut == std::string_view::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return false;
        }
        Fd next{open_folder(at, path.substr(0, cut))};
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
    last = path;
    return true;
}

}  // namespace talvorin::processing::files
