// The walk and the opens below a held folder: bounded descriptors however deep
// the tree, paths longer than the system's limit, and links put in the place
// of listed files or folders.
#include "processing/files/beneath.hpp"
#include "processing/files/descriptor.hpp"
#include "processing/files/listing.hpp"
#include "processing/files/processor.hpp"

#include "processing_fixtures.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

using namespace talvorin::processing::files;
using processing_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> list_quiet(const std::string& dir, bool recursive) {
    testing::internal::CaptureStdout();
    auto l = list_samples(dir, recursive, 1000000);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    return l.ok() ? l->paths : std::vector<std::string>{};
}

std::string read_fd(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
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

// Removes a tree whose paths may be longer than the system's limit.
void remove_beneath(int dir) {
    Fd copy{::dup(dir)};
    DIR* d = ::fdopendir(copy.fd);
    if (!d) return;
    copy.fd = -1;
    std::vector<std::pair<std::string, bool>> entries;
    while (auto* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            entries.emplace_back(e->d_name, e->d_type == DT_DIR);
    ::closedir(d);
    for (auto& [name, folder] : entries) {
        if (folder) {
            Fd sub{::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)};
            if (sub.valid()) remove_beneath(sub.fd);
        }
        ::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0);
    }
}

struct LongTree : TempDir {
    ~LongTree() {
        Fd root{::open(str().c_str(), O_RDONLY | O_DIRECTORY)};
        if (root.valid()) remove_beneath(root.fd);
    }
};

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

// Lists `dir` with only a few descriptors more than the walk may hold, and
// exits 0 when it gives `expected`, in the same order.
[[noreturn]] void walk_with_few_descriptors(const std::string& dir, const std::vector<std::string>& expected) {
    Fd quiet{::open("/dev/null", O_WRONLY)};
    ::dup2(quiet.fd, STDOUT_FILENO);
    int highest = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    const rlim_t limit = static_cast<rlim_t>(highest) + 1 + kHeldFolders + 4;
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = limit;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(3);
    auto l = list_samples(dir, true, 1000000);
    std::_Exit(!l.ok() ? 1 : l->paths == expected ? 0 : 2);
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
// shallower ones whose descriptors were let go.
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

    // In a child: the limit would otherwise hold for the rest of the tests.
    EXPECT_EXIT(walk_with_few_descriptors(t.str(), full), testing::ExitedWithCode(0), "");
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
