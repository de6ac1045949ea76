// Opening what a listing found below a folder that is held open.
//
// A listed file is opened again by its jobs later, by which time anyone who
// can write into the sample folder may have put a symbolic link in its place
// or in place of a folder on its way. Relative to the folder's descriptor,
// and following no link in any component, such a path can only lead to what
// is still below the folder; a link met fails the open with ELOOP or ENOTDIR,
// like an entry that vanished. Opening relative to a descriptor also lifts the
// system's limit on the length of a path text: a relative path longer than it
// is opened in pieces.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace talvorin::processing::files {

// ::openat of `rel` (names separated by "/", no "." or ".." and no leading
// "/") below `dir` without following a link in any component; -1 with errno
// set on failure. `flags` are open(2)'s; O_NOFOLLOW is added.
int open_beneath(int dir, std::string_view rel, int flags);

// The status of `rel` below `dir`, of a link itself where the last component
// is one; the components before it are followed by no link. -1 with errno set.
int stat_beneath(int dir, std::string_view rel, struct stat& st);

namespace detail {
// Where the kernel offers it, one openat2 call resolves a whole path; tests
// turn it off to run the component-by-component walk that stands in for it.
void use_openat2(bool on);
}  // namespace detail

}  // namespace talvorin::processing::files
