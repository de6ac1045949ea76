#include "processing/files/listing.hpp"

#include "core/console.hpp"
#include "core/unicode.hpp"
#include "processing/files/sys_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace talvorin::processing::files {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

Error short_error(std::string_view step, std::string_view path, int err) {
    return os_error(fmt::format("{}: {}: {}", step, path, std::strerror(err)));
}

// `path` / `name`, one separator between them unless `path` ends in one
// already (or is empty), as the listing names every file.
void append_name(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
}

struct Entry {
    std::string name;
    bool folder;  // else a regular file; nothing else is kept
};

// All entries of an open folder, in the order the system gives them. A read
// that fails ends the folder's list there, as for a folder that cannot be
// read, unless the process is short of memory: that is the errno returned.
int read_entries(int fd, bool follow_links, std::vector<Entry>& out) {
    constexpr size_t kBuffer = 32 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf.get(), kBuffer);
        if (n == 0) return 0;
        if (n < 0) return errno == ENOMEM ? ENOMEM : 0;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf.get() + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            unsigned char type = d->d_type;
            if (type == DT_UNKNOWN || (follow_links && type == DT_LNK)) {
                struct stat st {};
                if (::fstatat(fd, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOMEM) return ENOMEM;
                    continue;  // vanished, or a broken link
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_REG) out.push_back({name, false});
            else if (type == DT_DIR && !follow_links) out.push_back({name, true});
        }
    }
}

std::atomic<uint64_t> g_opens{0};
std::atomic<uint64_t> g_retries{0};
std::atomic<bool> g_climb{true};
std::atomic<uint64_t> g_short_check_at{0};

// A folder on the walk's stack.
struct Folder {
    Fd fd;            // may be closed to bound the walk's descriptors; opened again when needed
    dev_t dev = 0;    // which folder it was, so that it is never opened again as another
    ino_t ino = 0;
    bool lost = false;  // closed, and no longer reachable as the folder it was
    std::string name;   // in its parent
    size_t path_len = 0;
    std::vector<Entry> entries;
    size_t next = 0;
};

// The status read of a folder check, which tests can make run short.
int check_stat(int fd, struct stat& st) {
    uint64_t n = g_short_check_at.load(std::memory_order_relaxed);
    while (n > 0 && !g_short_check_at.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    if (n == 1) {
        errno = ENOMEM;
        return -1;
    }
    return ::fstat(fd, &st);
}

// Whether `fd` is open on the folder `f` recorded. A status the process is
// too short to read tells nothing either way: `short_err` is then set to
// the errno.
bool is_folder(const Fd& fd, const Folder& f, int& short_err) {
    if (!fd.valid()) return false;
    struct stat st {};
    if (check_stat(fd.fd, st) != 0) {
        if (is_resource_errno(errno)) short_err = errno;
        return false;
    }
    return st.st_dev == f.dev && st.st_ino == f.ino;
}

int open_folder(int at, const char* name) {
    g_opens.fetch_add(1, std::memory_order_relaxed);
    return ::openat(at, name, kFolderFlags);
}

// Besides the root, the walk's descriptors are those of the folders listed in
// held_ and, for a moment, the ones an open is making: each open first makes
// room for itself (make_room), so that together they never pass kHeldFolders.
class Walk {
public:
    Walk(Fd root, std::string path) : path_(std::move(path)) {
        Folder f;
        f.fd = std::move(root);
        f.path_len = path_.size();
        stack_.push_back(std::move(f));
    }

    Result<Ok> run(std::vector<std::string>& out) {
        if (int err = fill(stack_.front()); err) return short_error("Failed to read directory", path_, err);
        for (;;) {
            Folder& f = stack_.back();
            if (f.next == f.entries.size()) {
                if (stack_.size() == 1) break;
                leave();
                continue;
            }
            const Entry entry = std::move(f.entries[f.next++]);
            path_.resize(f.path_len);
            append_name(path_, entry.name);
            if (!entry.folder) {
                out.push_back(path_);
                continue;
            }
            auto child = enter(entry.name);
            if (!child) return std::move(child).error();
        }
        return Ok{};
    }

    Fd take_root() { return std::move(stack_.front().fd); }

private:
    size_t innermost() const { return stack_.size() - 1; }

    // Opens `open()` once more after the walk let go of what it holds: the
    // process may be short of descriptors because of the walk itself.
    // `keep` is a folder the open goes on from, which stays open.
    template <class Open>
    int with_retry(Open open, size_t keep) {
        int fd = open();
        if (fd < 0 && is_resource_errno(errno)) {
            g_retries.fetch_add(1, std::memory_order_relaxed);
            release(keep);
            fd = open();
        }
        return fd;
    }

    void hold(size_t i, Fd fd) {
        stack_[i].fd = std::move(fd);
        held_.insert(std::upper_bound(held_.begin(), held_.end(), i), i);
    }

    void let_go(size_t i) {
        if (!stack_[i].fd.valid()) return;
        stack_[i].fd.reset();
        held_.erase(std::find(held_.begin(), held_.end(), i));
    }

    // Closes every held folder but the root, the innermost (the one the open
    // goes on from, or the one a climb starts below) and `keep` (0, the root,
    // for none more).
    void release(size_t keep) {
        for (size_t k = held_.size(); k-- > 0;)
            if (held_[k] != keep && held_[k] != innermost()) let_go(held_[k]);
    }

    // Closes the shallowest held folders but the innermost and `keep` until
    // `opening` more fit under kHeldFolders.
    void make_room(size_t opening, size_t keep) {
        for (size_t k = 0; held_.size() + opening > kHeldFolders && k < held_.size();) {
            if (held_[k] == keep || held_[k] == innermost()) ++k;
            else let_go(held_[k]);
        }
    }

    // Leaves the innermost folder. Its parent, when closed, is opened as ".."
    // below it while it is still open, so that going back up costs one open
    // whatever the depth. A parent that cannot be reached so (the tree was
    // moved, or the process is short) stays closed: it is opened by names
    // from a held ancestor when needed.
    void leave() {
        const size_t up = innermost() - 1;
        Folder& f = stack_.back();
        if (up > 0 && !stack_[up].fd.valid() && f.fd.valid() && g_climb.load(std::memory_order_relaxed)) {
            make_room(1, 0);
            Fd parent{with_retry([&] { return open_folder(f.fd.fd, ".."); }, 0)};
            int short_err = 0;
            if (is_folder(parent, stack_[up], short_err)) hold(up, std::move(parent));
        }
        let_go(innermost());
        stack_.pop_back();
    }

    // The innermost folder's descriptor, opened again below the nearest held
    // ancestor when it was closed. -1 when it can no longer be opened as the
    // folder it was (its remaining entries are then skipped, as unreadable);
    // a folder the process is too short to open or check fails the listing.
    Result<int> innermost_fd() {
        const size_t top = innermost();
        Folder& f = stack_[top];
        if (f.fd.valid()) return f.fd.fd;
        if (f.lost) return -1;
        const size_t from = held_.empty() ? 0 : held_.back();
        make_room(2, from);
        Fd at;
        int at_fd = stack_[from].fd.fd;
        for (size_t i = from + 1; i <= top; ++i) {
            const std::string& name = stack_[i].name;
            Fd next{with_retry([&] { return open_folder(at_fd, name.c_str()); }, from)};
            if (!next.valid() && is_resource_errno(errno))
                return short_error("Failed to open directory", path_.substr(0, stack_[i].path_len), errno);
            int short_err = 0;
            if (!is_folder(next, stack_[i], short_err)) {
                if (short_err != 0)
                    return short_error("Failed to open directory", path_.substr(0, stack_[i].path_len), short_err);
                // No folder below this one can be reached any more either;
                // the way down to it is kept, its parent may still list more.
                for (size_t j = i; j <= top; ++j) stack_[j].lost = true;
                if (at.valid()) hold(i - 1, std::move(at));
                return -1;
            }
            at = std::move(next);
            at_fd = at.fd;
        }
        hold(top, std::move(at));
        return f.fd.fd;
    }

    Result<Ok> enter(const std::string& name) {
        auto parent = innermost_fd();
        if (!parent) return std::move(parent).error();
        if (*parent < 0) {
            stack_.back().next = stack_.back().entries.size();
            return Ok{};
        }
        make_room(1, 0);
        Fd fd{with_retry([&] { return open_folder(*parent, name.c_str()); }, 0)};
        if (!fd.valid()) {
            if (is_resource_errno(errno)) return short_error("Failed to open directory", path_, errno);
            return Ok{};  // unreadable or vanished: skipped
        }
        Folder f;
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) {
            if (is_resource_errno(errno)) return short_error("Failed to open directory", path_, errno);
            return Ok{};
        }
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.name = name;
        f.path_len = path_.size();
        stack_.push_back(std::move(f));
        hold(innermost(), std::move(fd));
        if (int err = fill(stack_.back()); err) return short_error("Failed to read directory", path_, err);
        return Ok{};
    }

    int fill(Folder& f) { return read_entries(f.fd.fd, false, f.entries); }

    std::string path_;
    std::vector<Folder> stack_;
    std::vector<size_t> held_;  // the open ones of stack_[1..], shallowest first; at most kHeldFolders
};

// The folder `dir` itself, links followed; retried once when the process is short.
Fd open_root(std::string_view dir, int& err) {
    constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
    Fd fd{open_path(dir, kRootFlags)};
    if (!fd.valid() && is_resource_errno(errno)) fd = Fd{open_path(dir, kRootFlags)};
    err = fd.valid() ? 0 : errno;
    return fd;
}

// Where append_name puts a name after `dir`.
size_t rel_start_of(std::string_view dir) { return dir.size() + (!dir.empty() && dir.back() != '/' ? 1 : 0); }

Result<SampleList> list_all(std::string_view dir, bool recursive) {
    SampleList list;
    list.recursive = recursive;
    list.rel_start = rel_start_of(dir);
    int err = 0;
    Fd root = open_root(dir, err);
    if (!root.valid()) {
        if (is_resource_errno(err)) return short_error("Failed to open directory", dir, err);
        struct stat st {};
        if (recursive && err == ENOTDIR && stat_path(dir, st) == 0 && S_ISREG(st.st_mode)) {
            list.paths.emplace_back(dir);
            list.rel_start = dir.size();
        }
        return list;
    }
    if (recursive) {
        Walk walk(std::move(root), std::string(dir));
        if (auto ok = walk.run(list.paths); !ok) return std::move(ok).error();
        list.folder = walk.take_root();
        return list;
    }
    std::vector<Entry> entries;
    if (int e = read_entries(root.fd, true, entries); e) return short_error("Failed to read directory", dir, e);
    for (auto& e : entries) {
        std::string path(dir);
        append_name(path, e.name);
        list.paths.push_back(std::move(path));
    }
    list.folder = std::move(root);
    return list;
}

}  // namespace

namespace detail {
WalkTally walk_tally() {
    return {g_opens.load(std::memory_order_relaxed), g_retries.load(std::memory_order_relaxed)};
}
void reset_walk_tally() {
    g_opens.store(0, std::memory_order_relaxed);
    g_retries.store(0, std::memory_order_relaxed);
}
void climb_by_parent(bool on) { g_climb.store(on, std::memory_order_relaxed); }
void short_folder_check_at(uint64_t nth) { g_short_check_at.store(nth, std::memory_order_relaxed); }
}  // namespace detail

SampleSource SampleList::source(size_t i) const {
    const std::string& p = paths[i];
    if (!folder.valid()) return SampleSource::path(p);
    return {p, folder.fd, std::string_view(p).substr(rel_start), !recursive};
}

Result<SampleList> list_samples(std::string_view dir, bool recursive, uint64_t max_file_count) {
    SampleList list;
    if (!names_no_file(dir)) {
        auto all = list_all(dir, recursive);
        if (!all) return std::move(all).error();
        list = std::move(all).value();
    }
    std::vector<std::string> kept;
    for (auto& p : list.paths) {
        if (kept.size() >= max_file_count) break;
        if (unicode::is_valid_utf8(p)) kept.push_back(std::move(p));
    }
    list.paths = std::move(kept);
    console::print_line(fmt::format("found {} files (max {})\n", list.paths.size(), max_file_count));
    return list;
}

}  // namespace talvorin::processing::files
