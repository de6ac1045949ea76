#include "processing/files/beneath.hpp"

#include "processing/files/descriptor.hpp"
#include "processing/files/sys_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace talvorin::processing::files {
namespace {

// Off once the kernel (or a seccomp filter) says it has no openat2.
std::atomic<bool> g_openat2{true};

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openat2_call(int dir, const std::string& rel, int flags) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
    how.resolve = kResolve;
    return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// One component at a time: each folder on the way is opened with O_NOFOLLOW
// and O_DIRECTORY, which a link fails.
int walk_components(int dir, std::string_view rel, int flags) {
    Fd held;
    int at = dir;
    for (;;) {
        const size_t slash = rel.find('/');
        const std::string name(rel.substr(0, slash));
        if (slash == std::string_view::npos) return ::openat(at, name.c_str(), flags | O_NOFOLLOW);
        const int next = ::openat(at, name.c_str(), kFolderFlags | O_NOFOLLOW);
        if (next < 0) return -1;
        held = Fd(next);
        at = next;
        rel.remove_prefix(slash + 1);
    }
}

// `rel` is shorter than the system's path limit here.
int open_piece(int dir, std::string_view rel, int flags) {
    if (g_openat2.load(std::memory_order_relaxed)) {
        const int fd = openat2_call(dir, std::string(rel), flags);
        if (fd >= 0) return fd;
        if (errno == ENOSYS) g_openat2.store(false, std::memory_order_relaxed);
        // A seccomp filter may answer EPERM for a call it does not know; the
        // walk gives the real answer.
        else if (errno != EPERM) return -1;
    }
    return walk_components(dir, rel, flags);
}

}  // namespace

int open_beneath(int dir, std::string_view rel, int flags) {
    if (rel.empty() || names_no_file(rel)) {
        errno = ENOENT;
        return -1;
    }
    // Folders first, in pieces under the path limit cut at a "/", then the rest.
    Fd held;
    int at = dir;
    std::string_view last;
    auto folder = [](int from, std::string_view piece) { return open_piece(from, piece, kFolderFlags); };
    if (!reach_last_piece(rel, dir, folder, held, at, last)) return -1;
    return open_piece(at, last, flags);
}

int stat_beneath(int dir, std::string_view rel, struct stat& st) {
    if (rel.empty() || names_no_file(rel)) {
        errno = ENOENT;
        return -1;
    }
    const size_t slash = rel.rfind('/');
    Fd folder;
    if (slash != std::string_view::npos) {
        folder = Fd(open_beneath(dir, rel.substr(0, slash), kFolderFlags));
        if (!folder.valid()) return -1;
        rel.remove_prefix(slash + 1);
    }
    return ::fstatat(folder.valid() ? folder.fd : dir, std::string(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

namespace detail {
void use_openat2(bool on) { g_openat2.store(on, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace talvorin::processing::files
