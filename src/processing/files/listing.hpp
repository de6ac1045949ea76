// The file list of a directory run.
#pragma once

#include "core/error.hpp"
#include "processing/files/descriptor.hpp"
#include "processing/files/sample.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::processing::files {

// The listed files, each named by `dir` as passed, one "/" (none when `dir`
// already ends in one) and its path relative to `dir`. The folder stays open
// for the run: its files are opened below it, whatever the length of their
// paths, and on the recursive road without following a link that was put in
// place of a listed file or folder after the listing.
struct SampleList {
    Fd folder;                       // not held when `dir` itself is the one file listed
    std::vector<std::string> paths;  // in listing order
    size_t rel_start = 0;            // where the relative part of every path begins
    bool recursive = false;

    // How the job of paths[i] opens it.
    SampleSource source(size_t i) const;
};

// Regular files under `dir`. Recursive: a depth-first walk, each folder's
// entries in the order the system gives them, that does not follow links met
// on the way (links are not listed) but follows `dir` itself, which is listed
// when it is a regular file; it holds a bounded number of descriptors however
// deep the tree. Otherwise one level, following links. Entries that cannot be
// read (no permission, vanished) are skipped; a folder that cannot be opened,
// or checked to be the folder the walk left, because the process is short of
// descriptors or memory fails the listing (OS kind, naming the folder and the
// reason) instead. Paths that are not valid UTF-8 are dropped, then the first
// `max_file_count` are kept. Prints "found {} files (max {})" when it succeeds.
Result<SampleList> list_samples(std::string_view dir, bool recursive, uint64_t max_file_count);

// A walk holds at most this many folders open besides the root (so at most
// kHeldFolders + 1 descriptors), at every instant: a folder being opened
// counts among them from the moment it is, whether a subfolder being entered,
// the parent of the folder being left, or a folder on the way down when it
// opens one again by names. Deeper than this, the shallowest are closed. The
// parent of the folder being left, if closed, is opened as ".." below it and
// checked to be that parent: each folder costs at most two opens however deep
// it lies. Only when that fails (the tree was moved under the walk, or the
// process ran short) is a folder opened again by names from the nearest held one.
inline constexpr size_t kHeldFolders = 16;

namespace detail {
// What the walks of this process did since the last reset, so that tests can
// check a walk's work and its use of descriptors without timing it.
struct WalkTally {
    uint64_t opens = 0;    // folder opens tried below a root, failed ones included
    uint64_t retries = 0;  // opens tried again after letting go of held folders
};
WalkTally walk_tally();
void reset_walk_tally();

// Walks go back up by opening ".." below the folder they leave; tests turn
// that off to run the reopening by names from the nearest held folder, which
// stands in for it when the tree was moved under the walk.
void climb_by_parent(bool on);

// The `nth` check from now that a folder opened again is the one the walk
// recorded finds the process too short of memory to read its status (0: none).
void short_folder_check_at(uint64_t nth);
}  // namespace detail

}  // namespace talvorin::processing::files
