// How the file roads open what they are named: path texts longer than the
// system's path limit, resolved in pieces, and samples on which another
// holder has a lease, waited for as a plain reader would wait.
#include "core/signals.hpp"
#include "processing/files/descriptor.hpp"
#include "processing/files/sample.hpp"
#include "processing/files/sys_path.hpp"

#include "long_path_fixtures.hpp"
#include "processing_fixtures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace talvorin::processing::files;
using processing_test::LongTree;
using processing_test::TempDir;
using processing_test::read_fd;

namespace {

// A temporary folder holding a chain of 20 nested folders of 250-byte names
// (over 5,000 bytes), made one at a time, with "sample" at its end.
struct LongChain : LongTree {
    static constexpr size_t kDepth = 20;
    std::vector<std::string> names;

    LongChain() {
        Fd at{::open(str().c_str(), O_RDONLY | O_DIRECTORY)};
        for (size_t i = 0; i < kDepth; ++i) {
            names.emplace_back(250, static_cast<char>('a' + i));
            ::mkdirat(at.fd, names.back().c_str(), 0700);
            at = Fd{::openat(at.fd, names.back().c_str(), O_RDONLY | O_DIRECTORY)};
        }
        Fd f{::openat(at.fd, "sample", O_WRONLY | O_CREAT | O_TRUNC, 0600)};
        EXPECT_EQ(::write(f.fd, "deep sample", 11), 11);
        EXPECT_EQ(::symlinkat("sample", at.fd, "final"), 0);
    }

    // The chain's folders from `from` to `to` (exclusive), joined by `sep`.
    std::string join(size_t from, size_t to, const std::string& sep = "/") const {
        std::string out;
        for (size_t i = from; i < to; ++i) out += (i > from ? sep : "") + names[i];
        return out;
    }

    // A link to "." named `name` in the chain's folder at `depth`.
    void link_here(size_t depth, const std::string& name) const {
        Fd at{::open(str().c_str(), O_RDONLY | O_DIRECTORY)};
        for (size_t i = 0; i < depth; ++i) at = Fd{::openat(at.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY)};
        EXPECT_EQ(::symlinkat(".", at.fd, name.c_str()), 0) << std::strerror(errno);
    }
};

}  // namespace

TEST(SysPath, TextsLongerThanTheLimitResolvedInPieces) {
    LongChain t;
    const std::string top = t.str() + "/";
    const std::string chain = t.join(0, LongChain::kDepth);

    // A link that ends the first piece: the text is cut right after it, so it
    // is the last name of a piece opened as a folder.
    size_t depth = 0;
    while ((top + t.join(0, depth + 1) + "/").size() < PATH_MAX - 1) ++depth;
    const std::string before = top + t.join(0, depth) + "/";
    const std::string piece_end(PATH_MAX - 1 - before.size(), 'L');
    ASSERT_LE(piece_end.size(), size_t{NAME_MAX});
    t.link_here(depth, piece_end);
    const std::string through_piece_end = before + piece_end + "/" + t.join(depth, LongChain::kDepth) + "/sample";
    ASSERT_EQ(through_piece_end.rfind('/', PATH_MAX - 1), size_t{PATH_MAX - 1});
    // A link in the middle of a piece.
    t.link_here(2, "m");
    const std::string through_middle = top + t.join(0, 2) + "/m/" + t.join(2, LongChain::kDepth) + "/sample";

    Fd root{::open(t.str().c_str(), O_RDONLY | O_DIRECTORY)};
    ASSERT_TRUE(root.valid());
    struct Case {
        const char* name;
        std::string text;
        int dir;
        int open_flags;
        int at_flags;
        int error;         // of both calls; 0: both succeed
        mode_t stat_type;  // what stat_path finds when it succeeds
    };
    const Case cases[] = {
        {"absolute", top + chain + "/sample", AT_FDCWD, O_RDONLY, 0, 0, S_IFREG},
        {"relative to a folder", chain + "/sample", root.fd, O_RDONLY, 0, 0, S_IFREG},
        {"separators doubled", t.str() + "//" + t.join(0, LongChain::kDepth, "//") + "//sample", AT_FDCWD,
         O_RDONLY, 0, 0, S_IFREG},
        {"link ending a piece", through_piece_end, AT_FDCWD, O_RDONLY, 0, 0, S_IFREG},
        {"link inside a piece", through_middle, AT_FDCWD, O_RDONLY, 0, 0, S_IFREG},
        {"last name a link, followed", top + chain + "/final", AT_FDCWD, O_RDONLY, 0, 0, S_IFREG},
        {"last name a link, not followed", top + chain + "/final", AT_FDCWD, O_RDONLY | O_NOFOLLOW,
         AT_SYMLINK_NOFOLLOW, ELOOP, S_IFLNK},
        {"folder, trailing separator", top + chain + "/", AT_FDCWD, O_RDONLY | O_DIRECTORY, 0, 0, S_IFDIR},
        {"only separators after a cut", top + chain + std::string(5000, '/'), AT_FDCWD, O_RDONLY | O_DIRECTORY, 0,
         0, S_IFDIR},
        {"file, trailing separator", top + chain + "/sample/", AT_FDCWD, O_RDONLY, 0, ENOTDIR, 0},
        {"file in the way", top + chain + "/sample/more", AT_FDCWD, O_RDONLY, 0, ENOTDIR, 0},
        {"missing folder", top + t.join(0, 10) + "/gone/" + t.join(10, LongChain::kDepth) + "/sample", AT_FDCWD,
         O_RDONLY, 0, ENOENT, 0},
        {"missing file", top + chain + "/gone", AT_FDCWD, O_RDONLY, 0, ENOENT, 0},
        {"one name over the limit", top + std::string(5000, 'x'), AT_FDCWD, O_RDONLY, 0, ENAMETOOLONG, 0},
        {"absolute, one name over the limit", "/" + std::string(5000, 'x'), AT_FDCWD, O_RDONLY, 0, ENAMETOOLONG, 0},
        {"a later name over NAME_MAX", top + chain + "/" + std::string(NAME_MAX + 1, 'x') + "/sample", AT_FDCWD,
         O_RDONLY, 0, ENAMETOOLONG, 0},
        {"NUL", top + chain + std::string("/sample\0.exe", 12), AT_FDCWD, O_RDONLY, 0, ENOENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.text.size(), size_t{PATH_MAX});
        errno = 0;
        Fd fd{open_path(c.text, c.open_flags, c.dir)};
        const int open_err = errno;
        struct stat st {};
        errno = 0;
        const int stat_rc = stat_path(c.text, st, c.dir, c.at_flags);
        const int stat_err = errno;
        if (c.error) {
            EXPECT_FALSE(fd.valid());
            EXPECT_EQ(open_err, c.error) << std::strerror(open_err);
        } else {
            ASSERT_TRUE(fd.valid()) << std::strerror(open_err);
            if (c.stat_type == S_IFREG) {
                EXPECT_EQ(read_fd(fd.fd), "deep sample");
            }
        }
        if (c.stat_type) {
            ASSERT_EQ(stat_rc, 0) << std::strerror(stat_err);
            EXPECT_EQ(st.st_mode & S_IFMT, c.stat_type);
        } else {
            EXPECT_NE(stat_rc, 0);
            EXPECT_EQ(stat_err, c.error) << std::strerror(stat_err);
        }
    }
}

namespace {

// A write lease this process holds on a file: any open breaks it, a read-only
// one included (a read lease is broken only by an open for writing). With
// `give_up`, a thread gives it up as soon as the kernel starts breaking it,
// as Samba or an NFS server does once its client is done; without, only the
// kernel takes it back, after /proc/sys/fs/lease-break-time.
class Lease {
public:
    Lease(const std::string& path, bool give_up) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;  // the kernel's break notice; its default ends the process
        ::sigaction(SIGIO, &ignore, &saved_);
        fd_ = Fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (!fd_.valid() || ::fcntl(fd_.fd, F_SETLEASE, F_WRLCK) != 0) {
            error_ = errno;
            return;
        }
        if (give_up) giver_ = std::thread([this] { give_up_when_asked(); });
    }
    ~Lease() {
        done_ = true;
        if (giver_.joinable()) giver_.join();
        fd_.reset();
        ::sigaction(SIGIO, &saved_, nullptr);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    int error() const { return error_; }
    // The kernel asked for the lease: an open met it.
    bool asked() const { return asked_; }

private:
    void give_up_when_asked() {
        // A lease being broken reads as the type it is broken to.
        while (!done_ && ::fcntl(fd_.fd, F_GETLEASE) == F_WRLCK)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done_) return;
        asked_ = true;  // before the open waiting on it can return
        ::fcntl(fd_.fd, F_SETLEASE, F_UNLCK);
    }

    Fd fd_;
    int error_ = 0;
    struct sigaction saved_ {};
    std::thread giver_;
    std::atomic<bool> done_{false};
    std::atomic<bool> asked_{false};
};

// Which way a leased file is opened again, for the test's scope.
struct LeaseRoad {
    LeaseRoad(bool through_proc, std::chrono::milliseconds wait) {
        detail::reopen_through_proc(through_proc);
        detail::bound_lease_wait(wait);
    }
    ~LeaseRoad() {
        detail::reopen_through_proc(true);
        detail::bound_lease_wait(std::chrono::milliseconds(0));
    }
};

const std::string kLeased = processing_test::sample_with("leased sample");

}  // namespace

TEST(SampleOpens, LeasedFileIsReadOnceTheLeaseIsGivenUp) {
    TempDir t;
    const std::string path = t.write("folder/leased", kLeased);
    Fd folder{::open(t.path("folder").c_str(), O_RDONLY | O_DIRECTORY)};
    struct Source {
        const char* name;
        SampleSource src;
    };
    const Source sources[] = {
        {"path", SampleSource::path(path)},
        {"below a folder, no links", {path, folder.fd, "leased", false}},
        {"below a folder, links followed", {path, folder.fd, "leased", true}},
    };
    for (bool through_proc : {true, false}) {
        // The wait is left to the holder: far longer than a give-up takes.
        LeaseRoad road(through_proc, std::chrono::seconds(20));
        for (const Source& s : sources) {
            SCOPED_TRACE(std::string(through_proc ? "through /proc, " : "retried, ") + s.name);
            Lease lease(path, /*give_up=*/true);
            if (lease.error()) GTEST_SKIP() << "no lease on this file system: " << std::strerror(lease.error());
            bool is_short = false;
            auto checked = open_checked(s.src, 15, /*regular_only=*/true, &is_short);
            ASSERT_TRUE(checked.ok()) << checked.error().message();
            EXPECT_FALSE(checked->too_small);
            EXPECT_EQ(read_fd(checked->fd.fd), kLeased);
            EXPECT_TRUE(lease.asked());  // it was this open that met the lease
            EXPECT_FALSE(is_short);
        }
    }
}

// Where the file must be opened again by its name, a holder that keeps the
// lease past the wait fails the file as an open that found it leased always
// did. (Through /proc the kernel itself takes the lease back after its break
// time, 45 s by default, and the file is read.)
TEST(SampleOpens, LeaseKeptPastTheWaitFailsTheOpen) {
    TempDir t;
    const std::string path = t.write("leased", kLeased);
    LeaseRoad road(/*through_proc=*/false, std::chrono::milliseconds(200));
    Lease lease(path, /*give_up=*/false);
    if (lease.error()) GTEST_SKIP() << "no lease on this file system: " << std::strerror(lease.error());
    bool is_short = false;
    auto checked = open_checked(SampleSource::path(path), 15, /*regular_only=*/true, &is_short);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().chain(),
              (std::vector<std::string>{"Failed to open file: " + path, std::strerror(EWOULDBLOCK)}));
    EXPECT_FALSE(is_short);
}

namespace {

// Stands in for the caller's signal handlers: counts its calls, and from the
// `fail_at`-th on answers as a handler that failed.
std::atomic<int> g_hook_calls{0};
std::atomic<int> g_hook_fail_at{0};
bool counting_hook() { return ++g_hook_calls < g_hook_fail_at; }

struct CountingHook {
    explicit CountingHook(int fail_at) {
        g_hook_calls = 0;
        g_hook_fail_at = fail_at;
        talvorin::signals::install(&counting_hook);
    }
    ~CountingHook() { talvorin::signals::install(nullptr); }
};

}  // namespace

// Where the leased file is tried again by its name, the caller's handlers get
// their turn between the tries: the wait goes on while they return, and ends
// at once, as an interruption rather than a file that cannot be opened, when
// one of them fails.
TEST(SampleOpens, AFailingHandlerEndsTheWaitForALeasedFile) {
    TempDir t;
    const std::string path = t.write("leased", kLeased);
    LeaseRoad road(/*through_proc=*/false, std::chrono::seconds(30));
    Lease lease(path, /*give_up=*/false);
    if (lease.error()) GTEST_SKIP() << "no lease on this file system: " << std::strerror(lease.error());
    CountingHook hook(/*fail_at=*/5);
    bool is_short = false;
    const auto start = std::chrono::steady_clock::now();
    auto checked = open_checked(SampleSource::path(path), 15, /*regular_only=*/true, &is_short);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind(), talvorin::ErrorKind::Interrupted) << checked.error().message();
    EXPECT_EQ(g_hook_calls, 5);
    EXPECT_FALSE(is_short);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
