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
// read (no permission, vanished) are skipped; a folder that cannot be opened
// because the process is short of descriptors or memory fails the listing
// (OS kind, naming the folder and the reason) instead. Paths that are not
// valid UTF-8 are dropped, then the first `max_file_count` are kept. Prints
// "found {} files (max {})" when it succeeds.
Result<SampleList> list_samples(std::string_view dir, bool recursive, uint64_t max_file_count);

// Most folders of a walk stay open until their entries are done; deeper than
// this, the shallower ones are closed and opened again when needed.
inline constexpr size_t kHeldFolders = 16;

}  // namespace talvorin::processing::files
