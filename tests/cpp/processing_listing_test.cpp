/*
 * Tests list_samples on a temporary tree that holds nested files, symbolic links to a file, to a
 * folder and to nothing, and a FIFO. get_files unwraps a listing and shows its error message on
 * failure; list_quiet swallows the "found N files" line; sorted allows comparisons that ignore
 * order. The cases cover one-level versus recursive walks, how links are treated, a root that is
 * itself a link or a file, how paths are joined, a missing root, the count cap, and names that are
 * not valid UTF-8.
 */
#include "processing/files/listing.hpp"

#include "processing_fixtures.hpp"

#include <sys/stat.h>

#include <algorithm>

using namespace talvorin::processing::files;
using processing_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> get_files(const std::string& dir, bool recursive, uint64_t max) {
    auto listed = list_samples(dir, recursive, max);
    EXPECT_TRUE(listed.ok()) << (listed.ok() ? "" : listed.error().message());
    // On failure this returns an empty list, so the test's own comparisons still run.
    return listed.ok() ? listed->paths : std::vector<std::string>{};
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The default cap of 10000 matches the cap shown in the printed count lines.
std::vector<std::string> list_quiet(const std::string& dir, bool recursive, uint64_t max = 10000) {
    testing::internal::CaptureStdout();
    auto v = get_files(dir, recursive, max);
    testing::internal::GetCapturedStdout();
    return v;
}

// a.bin, sub/b.bin, sub/deeper/c.bin, sub2/d.bin, sub2/e/f.bin, links to a file, to a directory and to
// nothing, and a pipe.
struct Tree : TempDir {
    Tree() {
        write("a.bin", "a");
        write("sub/b.bin", "b");
        write("sub/deeper/c.bin", "c");
        write("sub2/d.bin", "d");
        write("sub2/e/f.bin", "f");
        // The link targets are absolute paths under root; broken points at a path that is never
        // created.
        fs::create_symlink(root / "a.bin", root / "link_file");
        fs::create_symlink(root / "sub", root / "link_dir");
        fs::create_symlink(root / "missing", root / "broken");
        ::mkfifo((root / "pipe").c_str(), 0600);
    }
};

}  // namespace

TEST(ProcessingListing, OneLevelFollowsLinksToFilesOnly) {
    Tree t;
    // One level keeps regular files and links to regular files; folders, links to folders, broken
    // links and the pipe are all left out.
    EXPECT_EQ(sorted(list_quiet(t.str(), false)), (std::vector<std::string>{t.path("a.bin"), t.path("link_file")}));
}

TEST(ProcessingListing, RecursiveWalkSkipsLinksAndDescends) {
    Tree t;
    // The recursive walk follows no link, not even one to a file, so link_file is absent and sub/
    // is not listed a second time through link_dir.
    EXPECT_EQ(sorted(list_quiet(t.str(), true)),
              (std::vector<std::string>{t.path("a.bin"), t.path("sub/b.bin"), t.path("sub/deeper/c.bin"),
                                        t.path("sub2/d.bin"), t.path("sub2/e/f.bin")}));
}

TEST(ProcessingListing, RecursiveWalkIsDepthFirst) {
    Tree t;
    auto v = list_quiet(t.str(), true);
    // The files under each subdirectory come together: the walk finishes a
    // directory before going on with its parent's other entries (level by
    // level, sub/ and sub2/ would interleave whatever the entry order).
    auto at = [&](const char* rel) { return std::find(v.begin(), v.end(), t.path(rel)) - v.begin(); };
    // Files from the same subdirectory sit next to each other in the walk's output.
    EXPECT_EQ(std::abs(at("sub/b.bin") - at("sub/deeper/c.bin")), 1);
    EXPECT_EQ(std::abs(at("sub2/d.bin") - at("sub2/e/f.bin")), 1);
}

TEST(ProcessingListing, RootGivenAsLinkIsFollowed) {
    Tree t;
    const std::string link = t.path("link_dir");
    // A root that is a link is followed, and the listed paths keep the link's text as their prefix
    // rather than the resolved target.
    EXPECT_EQ(sorted(list_quiet(link, true)), (std::vector<std::string>{link + "/b.bin", link + "/deeper/c.bin"}));
    EXPECT_EQ(list_quiet(link, false), (std::vector<std::string>{link + "/b.bin"}));
}

TEST(ProcessingListing, RootAsRegularFile) {
    Tree t;
    // A regular file given as root yields nothing in one-level mode but yields itself in a
    // recursive walk, and the same holds for a link to a file.
    EXPECT_TRUE(list_quiet(t.path("a.bin"), false).empty());
    EXPECT_EQ(list_quiet(t.path("a.bin"), true), (std::vector<std::string>{t.path("a.bin")}));
    EXPECT_EQ(list_quiet(t.path("link_file"), true), (std::vector<std::string>{t.path("link_file")}));
}

TEST(ProcessingListing, SeparatorAddedOnlyWhenMissing) {
    Tree t;
    for (bool recursive : {false, true}) {
        auto v = list_quiet(t.str() + "/", recursive);
        EXPECT_NE(std::find(v.begin(), v.end(), t.path("a.bin")), v.end()) << recursive;
    }
    // A text ending in two separators keeps both: nothing is normalised.
    auto v = list_quiet(t.str() + "//", false);
    // The path is formed by plain text joining, so the doubled separator survives into the result.
    EXPECT_NE(std::find(v.begin(), v.end(), t.str() + "//a.bin"), v.end());
}

TEST(ProcessingListing, MissingDirectoryGivesNothing) {
    TempDir t;
    for (bool recursive : {false, true}) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(get_files(t.path("nope"), recursive, 10000).empty());
        // A missing root is not an error: the list is empty and the count line still prints 0.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "found 0 files (max 10000)\n");
    }
}

TEST(ProcessingListing, CountCutKeepsListingOrderPrefix) {
    TempDir t;
    for (int i = 0; i < 5; ++i) t.write("f" + std::to_string(i), "x");
    auto all = list_quiet(t.str(), false);
    ASSERT_EQ(all.size(), 5u);
    testing::internal::CaptureStdout();
    auto two = get_files(t.str(), false, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "found 2 files (max 2)\n");
    // The cap keeps the first two names in listing order, which need not be sorted order.
    EXPECT_EQ(two, (std::vector<std::string>{all[0], all[1]}));
}

TEST(ProcessingListing, NonUtf8NamesDroppedBeforeTheCut) {
    TempDir t;
    // These names are not valid UTF-8: a pair of bytes that never begins a sequence, and a lone
    // lead byte.
    t.write("bad\xff\xfe", "x");
    t.write("good1", "x");
    t.write("sub/bad\xc3", "x");
    t.write("sub/good2", "x");
    for (bool recursive : {false, true}) {
        testing::internal::CaptureStdout();
        // The cap equals the number of valid names, so any dropped name counted before the cut
        // would push out a good one.
        auto v = get_files(t.str(), recursive, recursive ? 2 : 1);
        const std::string line = testing::internal::GetCapturedStdout();
        if (recursive) {
            EXPECT_EQ(sorted(v), (std::vector<std::string>{t.path("good1"), t.path("sub/good2")}));
            EXPECT_EQ(line, "found 2 files (max 2)\n");
        } else {
            EXPECT_EQ(v, (std::vector<std::string>{t.path("good1")}));
            EXPECT_EQ(line, "found 1 files (max 1)\n");
        }
    }
}
