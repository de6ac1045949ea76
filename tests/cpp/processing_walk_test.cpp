// The walk and the opens below a held folder: bounded descriptors however deep
// the tree, paths longer than the system's limit, and links put in the place
// of listed files or folders.
#include "processing/files/beneath.hpp"
#include "processing/files/descriptor.hpp"
#include "processing/files/listing.hpp"
#include "processing/files/processor.hpp"

#include "long_path_fixtures.hpp"
#include "processing_fixtures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace talvorin::processing::files;
using processing_test::TempDir;
using processing_test::LongTree;
using processing_test::entries_of;
using processing_test::read_fd;
using processing_test::remove_beneath;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> list_quiet(const std::string& dir, bool recursive) {
    testing::internal::CaptureStdout();
    auto l = list_samples(dir, recursive, 1000000);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    return l.ok() ? l->paths : std::vector<std::string>{};
}

// Creates `rel` (folders and a file) below `root` one component at a time, so
// that paths longer than the system's limit can be made.
void write_beneath(const std::string& root, const std::string& rel, const std::string& content) {
    Fd at{::open(root.c_str(), O_RDONLY | O_DIRECTORY)};
    std::string_view rest(rel);
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
        const std::string name(rest.substr(0, slash));
        ::mkdirat(at.fd, name.c_str(), 0700);
        at = Fd{::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY)};
        ASSERT_TRUE(at.valid()) << name;
    }
    Fd f{::openat(at.fd, std::string(rest).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::write(f.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// 20 nested folders of 250-character names: paths far beyond the limit.
std::string long_rel(size_t depth) {
    std::string rel;
    for (size_t i = 0; i < depth; ++i) rel += std::string(250, static_cast<char>('a' + i % 26)) + "/";
    return rel;
}

struct Mode {
    const char* name;
    bool openat2;
};
const Mode kModes[] = {{"openat2", true}, {"component walk", false}};

struct UseOpenat2 {
    explicit UseOpenat2(bool on) { detail::use_openat2(on); }
    ~UseOpenat2() { detail::use_openat2(true); }
};

struct ClimbByParent {
    explicit ClimbByParent(bool on) { detail::climb_by_parent(on); }
    ~ClimbByParent() { detail::climb_by_parent(true); }
};

// Lists `dir` with room for the root and `folders` more descriptors, no more,
// and exits 0 when it gives `expected`, in the same order, and let go of held
// folders for want of descriptors only if `may_retry`.
[[noreturn]] void walk_with_few_descriptors(const std::string& dir, const std::vector<std::string>& expected,
                                            size_t folders, bool may_retry) {
    Fd quiet{::open("/dev/null", O_WRONLY)};
    ::dup2(quiet.fd, STDOUT_FILENO);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    // The system gives the lowest free number: holes below `highest` are
    // filled, so that the limit leaves exactly the room asked for.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        if (fd > highest) {
            ::close(fd);
            break;
        }
    const rlim_t limit = static_cast<rlim_t>(highest) + 1 + 1 + folders;
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = limit;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(3);
    detail::reset_walk_tally();
    auto l = list_samples(dir, true, 1000000);
    if (!l.ok()) std::_Exit(1);
    if (l->paths != expected) std::_Exit(2);
    std::_Exit(may_retry || detail::walk_tally().retries == 0 ? 0 : 4);
}

// A chain of `depth` folders whose every level also holds two side folders
// with a file each, one of them listed after the chain's next folder: going
// back up from the chain's end, the walk enters a side folder at every level.
// The files in the order the walk lists them.
std::vector<std::string> build_chain(const std::string& root, size_t depth) {
    // The files of the side folders listed before and after the chain's
    // folder at each level, shallowest level first.
    std::vector<std::string> before, after;
    Fd at{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::string path = root;
    for (size_t level = 0; level < depth; ++level) {
        // Made between the side folders, the chain folder is not listed last
        // in creation order or its reverse; for any other order, other names
        // are tried until it is not.
        ::mkdirat(at.fd, "a", 0700);
        std::vector<std::pair<std::string, bool>> order;
        std::string chain;
        for (int k = 0; k < 64; ++k) {
            chain = "c" + std::to_string(k);
            ::mkdirat(at.fd, chain.c_str(), 0700);
            ::mkdirat(at.fd, "z", 0700);
            order = entries_of(at.fd);
            if (order.back().first != chain) break;
            ::unlinkat(at.fd, chain.c_str(), AT_REMOVEDIR);
        }
        EXPECT_NE(order.back().first, chain) << "level " << level;
        bool below = false;
        for (const auto& [name, folder] : order) {
            if (name == chain) {
                below = true;
                continue;
            }
            Fd f{::openat(at.fd, (name + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
            EXPECT_TRUE(f.valid());
            (below ? after : before).push_back(path + "/" + name + "/f");
        }
        at = Fd{::openat(at.fd, chain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        path += "/" + chain;
    }
    Fd end{::openat(at.fd, "end", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    EXPECT_TRUE(end.valid());
    before.push_back(path + "/end");
    // Files after the chain folder follow everything below it, the deepest first.
    before.insert(before.end(), after.rbegin(), after.rend());
    return before;
}

}  // namespace

TEST(ProcessingBeneath, OpensOnlyWhatIsBelowWithoutLinks) {
    TempDir t;
    t.write("a/b/f", "inside");
    t.write("outside/secret", "secret");
    fs::create_symlink(t.path("outside/secret"), t.path("a/b/link_file"));
    fs::create_symlink(t.path("outside"), t.path("a/link_dir"));
    fs::create_symlink("b", t.path("a/relative_dir"));
    fs::create_symlink("../../outside/secret", t.path("a/b/up_link"));

    struct Case {
        const char* rel;
        int error;  // 0: opens and reads "inside"
    };
    const Case cases[] = {
        {"a/b/f", 0},
        {"a/b/link_file", ELOOP},
        {"a/b/up_link", ELOOP},
        {"a/link_dir/secret", 0 /* any failure */},
        {"a/relative_dir/f", 0 /* any failure */},
        {"a/b/missing", ENOENT},
        {"", ENOENT},
    };
    for (const Mode& mode : kModes) {
        UseOpenat2 use(mode.openat2);
        Fd root{::open(t.str().c_str(), O_RDONLY | O_DIRECTORY)};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode.name) + " " + c.rel);
            Fd fd{open_beneath(root.fd, c.rel, O_RDONLY)};
            const int err = errno;
            if (std::string(c.rel) == "a/b/f") {
                ASSERT_TRUE(fd.valid());
                EXPECT_EQ(read_fd(fd.fd), "inside");
                continue;
            }
            EXPECT_FALSE(fd.valid());
            if (c.error) {
                EXPECT_EQ(err, c.error);
            }
        }
        struct stat st {};
        ASSERT_EQ(stat_beneath(root.fd, "a/b/link_file", st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(stat_beneath(root.fd, "a/link_dir/secret", st), 0);
    }
}

TEST(ProcessingBeneath, PathsLongerThanTheSystemLimit) {
    LongTree t;
    const std::string rel = long_rel(20) + "sample";
    ASSERT_GT(rel.size(), size_t{PATH_MAX});
    write_beneath(t.str(), rel, "deep inside");
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        UseOpenat2 use(mode.openat2);
        Fd root{::open(t.str().c_str(), O_RDONLY | O_DIRECTORY)};
        Fd fd{open_beneath(root.fd, rel, O_RDONLY)};
        ASSERT_TRUE(fd.valid()) << std::strerror(errno);
        EXPECT_EQ(read_fd(fd.fd), "deep inside");
        struct stat st {};
        EXPECT_EQ(stat_beneath(root.fd, rel, st), 0);
        EXPECT_EQ(st.st_size, 11);
    }
    for (bool recursive : {true}) {
        const auto listed = list_quiet(t.str(), recursive);
        EXPECT_EQ(listed, (std::vector<std::string>{t.str() + "/" + rel}));
    }
}

// A deep tree with side branches: leaving a deep folder goes back to
// shallower ones whose descriptors were let go. The walk needs no more than
// the root and kHeldFolders, not even for a moment: with room for exactly
// that it never has to let go of a folder to open another.
TEST(ProcessingWalk, DeepTreeUnderALowDescriptorLimit) {
    TempDir t;
    std::string rel;
    for (int depth = 0; depth < 120; ++depth) {
        // The subfolder is made between the files, and names differ from
        // level to level, so that it is not the last entry of most folders,
        // whatever order the system lists them in.
        const std::string n = std::to_string(depth);
        t.write(rel + "f" + n, "x");
        fs::create_directories(t.path(rel + "d" + n));
        t.write(rel + "g" + n, "x");
        if (depth % 7 == 0) t.write(rel + "side" + n + "/h", "y");
        rel += "d" + n + "/";
    }
    const auto full = list_quiet(t.str(), true);
    ASSERT_EQ(full.size(), 2 * 120u + 18u);

    struct Case {
        const char* what;
        bool climb;  // else back up by names from the nearest held folder
        size_t folders;
        bool may_retry;
    };
    const Case cases[] = {
        {"up by \"..\", room for the bound", true, kHeldFolders, false},
        {"up by names, room for the bound", false, kHeldFolders, false},
        // Held folders are let go but the one the walk climbs from.
        {"up by \"..\", room for two", true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClimbByParent climb(c.climb);
        // In a child: the limit would otherwise hold for the rest of the tests.
        EXPECT_EXIT(walk_with_few_descriptors(t.str(), full, c.folders, c.may_retry), testing::ExitedWithCode(0), "");
    }
}

// Going back up a deep chain enters a side folder at every level: each folder
// costs the walk one open, and one more when it climbs back to it, however
// deep it lies and however long its path.
TEST(ProcessingWalk, DeepChainCostsTwoOpensPerFolder) {
    constexpr size_t kDepth = 2000;
    LongTree t;
    const auto expected = build_chain(t.str(), kDepth);
    ASSERT_EQ(expected.size(), 2 * kDepth + 1);
    ASSERT_GT(std::ranges::max(expected, {}, &std::string::size).size(), size_t{PATH_MAX});

    detail::reset_walk_tally();
    const auto listed = list_quiet(t.str(), true);
    const auto tally = detail::walk_tally();
    EXPECT_EQ(listed, expected);
    EXPECT_LE(tally.opens, 2 * 3 * kDepth);
    EXPECT_EQ(tally.retries, 0u);
}

// A folder of a deep chain is moved out of the tree and back, over and over.
// A walk deep below it while it is away climbs into the folders it then lies
// below, which hold folders named as the side folders of the levels above: it
// may skip what it can no longer reach, but never takes them for its own.
TEST(ProcessingWalk, FolderMovedOutOfTheTreeDuringTheWalk) {
    TempDir t;
    std::string moved;  // the chain's folder c20
    std::string rel = "tree/";
    for (int depth = 0; depth < 40; ++depth) {
        t.write(rel + "f", "x");
        for (const char* side : {"s0/f", "s1/f", "s2/f", "s3/f"}) t.write(rel + side, "x");
        rel += "c" + std::to_string(depth) + "/";
        if (depth == 20) moved = t.path(rel);
    }
    t.write(rel + "f", "x");
    for (const char* decoy : {"s0/SECRET", "s1/SECRET", "s2/SECRET", "s3/SECRET", "away/s0/SECRET",
                              "away/s1/SECRET", "away/s2/SECRET", "away/s3/SECRET"})
        t.write(decoy, "x");
    const auto full = list_quiet(t.path("tree"), true);
    ASSERT_EQ(full.size(), 41u + 40u * 4u);
    const std::set<std::string> known(full.begin(), full.end());

    for (bool climb : {true, false}) {
        SCOPED_TRACE(climb ? "up by \"..\"" : "up by names");
        ClimbByParent use(climb);
        std::atomic<bool> stop{false};
        std::thread mover([&] {
            const std::string parked = t.path("away/c20");
            while (!stop.load()) {
                ::rename(moved.c_str(), parked.c_str());
                ::rename(parked.c_str(), moved.c_str());
            }
        });
        std::vector<std::string> strays;
        for (int run = 0; run < 200 && strays.empty(); ++run) {
            testing::internal::CaptureStdout();
            auto l = list_samples(t.path("tree"), true, 1000000);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(l.ok()) << l.error().message();
            if (!l.ok()) break;
            EXPECT_EQ(std::set<std::string>(l->paths.begin(), l->paths.end()).size(), l->paths.size());
            for (const auto& p : l->paths)
                if (!known.contains(p)) strays.push_back(p);
        }
        stop = true;
        mover.join();
        EXPECT_EQ(strays, std::vector<std::string>{});
        EXPECT_EQ(list_quiet(t.path("tree"), true), full);
    }
}

TEST(ProcessingWalk, ShortOfDescriptorsFailsTheListing) {
    TempDir t;
    t.write("sub/f", "x");
    EXPECT_EXIT(
        {
            // Every descriptor taken: not even the folder can be opened.
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
            testing::internal::CaptureStdout();
            auto l = list_samples(t.str(), true, 1000000);
            if (l.ok()) std::_Exit(1);
            const std::string expected = "Failed to open directory: " + t.str() + ": Too many open files";
            std::_Exit(l.error().message() == expected ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// Going back up to a folder it let go of, the walk checks that what it opened
// is the folder it left. Opened again by names, a folder whose check the
// process is too short to make fails the listing, as an open it is too short
// for does: taken for another folder, the rest of it would be skipped. Up by
// "..", such a folder is opened by names instead, and checked again there.
TEST(ProcessingWalk, FolderCheckShortOfMemory) {
    TempDir t;
    const auto expected = build_chain(t.str(), 3 * kHeldFolders);
    struct Case {
        const char* what;
        bool climb;
        bool fails;
    };
    const Case cases[] = {
        {"up by names", false, true},
        {"up by \"..\"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClimbByParent climb(c.climb);
        detail::short_folder_check_at(1);
        testing::internal::CaptureStdout();
        auto l = list_samples(t.str(), true, 1000000);
        testing::internal::GetCapturedStdout();
        detail::short_folder_check_at(0);
        if (!c.fails) {
            ASSERT_TRUE(l.ok()) << l.error().message();
            EXPECT_EQ(l->paths, expected);
            continue;
        }
        ASSERT_FALSE(l.ok()) << l->paths.size() << " of " << expected.size() << " files listed";
        // Named: the chain's folder whose check ran short.
        const std::string& m = l.error().message();
        const std::string head = "Failed to open directory: ";
        const std::string tail = std::string(": ") + std::strerror(ENOMEM);
        ASSERT_TRUE(m.starts_with(head + t.str() + "/") && m.ends_with(tail)) << m;
        EXPECT_TRUE(fs::is_directory(m.substr(head.size(), m.size() - head.size() - tail.size()))) << m;
    }
}

// What a job meets in place of a listed file decides its answer: a link on
// the recursive road is an entry that is gone, whichever component it is; on
// the one-level road a link to a regular file is followed, as the listing did.
TEST(ProcessingWalk, LinksPutInPlaceAfterTheListing) {
    TempDir t;
    const std::string inside = processing_test::sample_with("inside words");
    const std::string secret = t.write("outside/s", processing_test::sample_with("secret words"));
    t.write("dir/sub/s", inside);
    t.write("flat/s", inside);
    testing::internal::CaptureStdout();
    auto deep = list_samples(t.path("dir"), true, 100);
    auto flat = list_samples(t.path("flat"), false, 100);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(deep.ok());
    ASSERT_TRUE(flat.ok());
    ASSERT_EQ(deep->paths, (std::vector<std::string>{t.path("dir/sub/s")}));

    auto job = [](const SampleList& l) { return process_sample_file(l.source(0), talvorin::config::Config{}); };
    auto words = [](const auto& r) {
        return r.ok() && r->has_value() ? r.value()->strings.to_tokens(talvorin::types::TokenType::ASCII).begin()->first
                                        : std::string("(none)");
    };
    EXPECT_EQ(words(job(*deep)), "inside words");

    struct Case {
        const char* what;
        std::function<void()> swap;
    };
    const Case cases[] = {
        {"file", [&] { fs::remove(t.path("dir/sub/s")); fs::create_symlink(secret, t.path("dir/sub/s")); }},
        {"folder", [&] {
             fs::rename(t.path("dir/sub"), t.path("parked"));
             fs::create_symlink(t.path("outside"), t.path("dir/sub"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.swap();
        for (bool openat2 : {true, false}) {
            UseOpenat2 use(openat2);
            auto r = job(*deep);
            ASSERT_FALSE(r.ok()) << words(r);
            EXPECT_EQ(r.error().message(), "Failed to get metadata for: " + t.path("dir/sub/s"));
        }
    }

    fs::remove(t.path("flat/s"));
    fs::create_symlink(secret, t.path("flat/s"));
    EXPECT_EQ(words(job(*flat)), "secret words");
}
