// Folders deeper than the system's path limit and than the process's
// descriptors: reading, listing and removing them one component at a time.
#pragma once

#include "processing/files/descriptor.hpp"
#include "processing_fixtures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace processing_test {

using talvorin::processing::files::Fd;

inline std::string read_fd(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// The entries of an open folder in the order the system lists them, with
// whether each is a folder (links are not).
inline std::vector<std::pair<std::string, bool>> entries_of(int dir) {
    std::vector<std::pair<std::string, bool>> entries;
    // A descriptor of its own: reading moves the offset of the one it shares.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) ::close(fd);
        return entries;
    }
    while (auto* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const bool folder = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN &&
                                                    ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                                    S_ISDIR(st.st_mode));
        entries.emplace_back(name, folder);
    }
    ::closedir(d);
    return entries;
}

// Removes a tree whose paths may be longer than the system's limit and whose
// depth may exceed the process's descriptors: it goes down one folder at a
// time and back up by "..", holding one descriptor.
inline void remove_beneath(int dir) {
    Fd at{::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::vector<std::string> down;  // the names from `dir` to `at`
    std::set<std::pair<dev_t, ino_t>> given_up;  // left with something that could not be removed
    while (at.valid()) {
        bool went_down = false;
        for (const auto& [name, folder] : entries_of(at.fd)) {
            if (!folder) {
                ::unlinkat(at.fd, name.c_str(), 0);
                continue;
            }
            if (::unlinkat(at.fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
            Fd sub{::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            struct stat st {};
            if (!sub.valid() || ::fstat(sub.fd, &st) != 0 || given_up.contains({st.st_dev, st.st_ino})) continue;
            at = std::move(sub);
            down.push_back(name);
            went_down = true;
            break;
        }
        if (went_down) continue;
        if (down.empty()) return;
        struct stat st {};
        if (::fstat(at.fd, &st) == 0) given_up.insert({st.st_dev, st.st_ino});
        at = Fd{::openat(at.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (at.valid()) ::unlinkat(at.fd, down.back().c_str(), AT_REMOVEDIR);
        down.pop_back();
    }
}

// A temporary folder that may hold such a tree.
struct LongTree : TempDir {
    ~LongTree() {
        Fd root{::open(str().c_str(), O_RDONLY | O_DIRECTORY)};
        if (root.valid()) remove_beneath(root.fd);
    }
};

}  // namespace processing_test
