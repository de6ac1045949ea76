/*
 * Tests FileProcessor's directory and single-file roads, the extension helpers, and the per-file
 * job. make builds a processor from a config and unwraps it; run_quiet runs parse_sample_dir with
 * stdout captured, can hand back the printed text, and returns empty results on failure; wide
 * builds a sample whose only token is UTF-16LE text. The tests check the extension filter, the
 * 15-byte minimum, duplicate detection by SHA-256, the read limit, map replacement between runs,
 * folding of wide tokens into ASCII, error messages, and that special files and paths holding a
 * NUL neither block nor name another file.
 */
#include "processing/files/processor.hpp"

#include "core/digest.hpp"
#include "processing/files/extension.hpp"
#include "processing/files/listing.hpp"
#include "processing_fixtures.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using namespace talvorin;
using processing::files::FileProcessor;
using processing::files::SampleSource;
using processing_test::MapView;
using processing_test::TempDir;
using processing_test::sample_with;
using processing_test::view;

namespace {

FileProcessor make(config::Config c = {}) {
    auto p = FileProcessor::create(std::move(c));
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

config::Config with_extensions(std::optional<std::vector<std::string>> ext) {
    config::Config c;
    c.extensions = std::move(ext);
    return c;
}

processing::ProcessingResults run_quiet(FileProcessor& p, const std::string& dir, std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    auto r = p.parse_sample_dir(dir);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : processing::ProcessingResults{};
}

std::set<std::string> keys(const processing::FileInfoMap& m) {
    std::set<std::string> out;
    for (auto& [k, v] : m) out.insert(k);
    return out;
}

// The text is padded with 2 leading and 14 trailing NULs, each character followed by a NUL; for
// "shared_text" that is 2+22+14 = 38 bytes, above the 15-byte minimum.
std::string wide(std::string_view s) {
    std::string out;
    for (char c : s) { out.push_back(c); out.push_back('\0'); }
    return std::string(2, '\0') + out + std::string(14, '\0');
}

}  // namespace

TEST(ProcessingExtension, FileExtension) {
    const std::vector<std::pair<const char*, std::optional<std::string_view>>> cases = {
        {"a.EXE", "EXE"},  {"dir.d/README", std::nullopt}, {"x/.exe", std::nullopt}, {"c.", ""},
        {"a.b.c", "c"},    {"..exe", "exe"},               {"a/b.txt/", "txt"},     {"a/b.txt/.", "txt"},
        {"a/..", std::nullopt}, {"/", std::nullopt},       {"", std::nullopt},
    };
    // The extension is the text after the last dot of the last name. A leading dot alone gives
    // none (".exe"), a trailing dot gives an empty one ("c."), a trailing "/" or "/." is stepped
    // over, and ".." gives none.
    for (auto& [path, ext] : cases) EXPECT_EQ(processing::files::file_extension(path), ext) << path;
}

TEST(ProcessingExtension, FilterCases) {
    using processing::files::skipped_extension;
    const std::vector<std::string> exe{"exe"};
    struct Case {
        const char* path;
        std::optional<std::vector<std::string>> list;
        bool skipped;
    };
    // A file with no extension is never skipped. Otherwise the lower-cased extension must equal a
    // list entry exactly, so "EXE" and ".exe" in the list match nothing. An empty list skips every
    // file that has an extension, even an empty one, and nullopt turns the filter off.
    const std::vector<Case> cases = {
        {"a.EXE", exe, false},       {"README", exe, false},          {"b.dll", exe, true},
        {".exe", exe, false},        {"c.", exe, true},               {"a.exe", {{"EXE"}}, true},
        {"a.exe", {{".exe"}}, true}, {"a.exe", std::vector<std::string>{}, true},
        {"README", std::vector<std::string>{}, false},                {"b.dll", std::nullopt, false},
        // Full Unicode lower-casing of the extension before the comparison.
        {"x.\xC3\x89XE", {{"\xC3\xA9xe"}}, false},
    };
    for (auto& c : cases) EXPECT_EQ(skipped_extension(c.path, c.list).has_value(), c.skipped) << c.path;
    // The skipped extension is handed back as it appears in the name, without lower-casing.
    EXPECT_EQ(*skipped_extension("b.DLL", exe), "DLL");
}

TEST(ProcessingDirectoryRoad, ExtensionFilterAndDebugLines) {
    TempDir t;
    // Each file's token is tok_<name>, and sample_with pads it to 15 bytes or more, so only the
    // filter decides which files are kept.
    for (const char* name : {"a.EXE", "README", "b.dll", ".exe", "c."}) t.write(name, sample_with(std::string("tok_") + name));
    auto p = make(with_extensions(std::vector<std::string>{"exe"}));
    auto r = run_quiet(p, t.str());
    // b.dll is skipped for its extension and "c." for its empty extension; README and .exe have no
    // extension.
    EXPECT_EQ(keys(r.file_infos), (std::set<std::string>{t.path("a.EXE"), t.path("README"), t.path(".exe")}));

    for (auto list : {std::vector<std::string>{"EXE"}, std::vector<std::string>{".exe"}, std::vector<std::string>{}}) {
        auto q = make(with_extensions(list));
        EXPECT_EQ(keys(run_quiet(q, t.str()).file_infos), (std::set<std::string>{t.path("README"), t.path(".exe")}));
    }
    auto all = make();
    EXPECT_EQ(run_quiet(all, t.str()).file_infos.size(), 5u);

    auto c = with_extensions(std::vector<std::string>{"exe"});
    c.debug = true;
    auto d = make(c);
    std::string printed;
    run_quiet(d, t.str(), &printed);
    // The listing counts all 5 files before any extension filtering.
    EXPECT_NE(printed.find("found 5 files (max 10000)\n[+] Processing 5 files in parallel\n"), std::string::npos);
    EXPECT_NE(printed.find("Processing file " + t.path("b.dll") + "\n"), std::string::npos);
    EXPECT_NE(printed.find("[-] EXTENSION dll - Skipping file " + t.path("b.dll") + "\n"), std::string::npos);
    // The empty extension shows as nothing between the two spaces.
    EXPECT_NE(printed.find("[-] EXTENSION  - Skipping file " + t.path("c.") + "\n"), std::string::npos);
    // The summary counts the 3 kept files and their 3 tokens.
    EXPECT_TRUE(printed.ends_with("[+] Summary - Files: 3 Strings: 3 Utf16Strings: 0 OpCodes: 0\n")) << printed;
}

TEST(ProcessingDirectoryRoad, QuietRunPrintsOnlyTheListingLine) {
    TempDir t;
    t.write("a", sample_with("alpha"));
    auto p = make();
    std::string printed;
    run_quiet(p, t.str(), &printed);
    // Without debug, the listing line is the only output.
    EXPECT_EQ(printed, "found 1 files (max 10000)\n");
}

TEST(ProcessingDirectoryRoad, FifteenBytesIsTheMinimum) {
    TempDir t;
    t.write("small", "abcdefghijklmn");   // 14 bytes
    t.write("enough", "ABCDEFGHIJKLMNO");  // 15 bytes
    auto p = make();
    auto r = run_quiet(p, t.str());
    EXPECT_EQ(keys(r.file_infos), (std::set<std::string>{t.path("enough")}));
    // A 15-byte file is kept, and its whole text forms a single token.
    EXPECT_EQ(view(r.strings), (MapView{{"ABCDEFGHIJKLMNO", {1, {t.path("enough")}, false}}}));
}

TEST(ProcessingDirectoryRoad, FirstInListingOrderWinsDuplicates) {
    TempDir t;
    for (const char* name : {"one", "two", "three"}) t.write(name, sample_with("same_content"));
    // One extra byte gives "other" a different digest, so it is not a duplicate of the other
    // three.
    t.write("other", sample_with("same_content") + "x");
    testing::internal::CaptureStdout();
    auto listing = processing::files::list_samples(t.str(), false, 10000).value().paths;
    testing::internal::GetCapturedStdout();
    // The first of the three twins in listing order is the one expected to be kept; that order may
    // differ from name order.
    listing.erase(std::remove(listing.begin(), listing.end(), t.path("other")), listing.end());
    const std::string first = listing.front();

    auto p = make();
    auto r = run_quiet(p, t.str());
    EXPECT_EQ(keys(r.file_infos), (std::set<std::string>{first, t.path("other")}));
    // The token counts once for the kept twin and once for "other".
    EXPECT_EQ(view(r.strings), (MapView{{"same_content", {2, {first, t.path("other")}, false}}}));
}

TEST(ProcessingDirectoryRoad, ReadLimitCutsTheFile) {
    TempDir t;
    const std::string head = sample_with("inside_limit");
    // head is 4+12+12 = 28 bytes; the zero padding brings it to exactly 1<<20 bytes, so
    // "beyond_limit" starts at the limit.
    std::string content = head + std::string((1 << 20) - head.size(), '\0') + "beyond_limit";
    t.write("big", content);
    config::Config c;
    c.max_file_size_mb = 1;
    auto p = make(c);
    auto r = run_quiet(p, t.str());
    const auto& fi = r.file_infos.at(t.path("big"));
    EXPECT_EQ(fi.size, uint64_t{1} << 20);
    // The digest covers only the bytes that were read, not the whole file.
    EXPECT_EQ(fi.sha256, digest::sha256_hex({reinterpret_cast<const uint8_t*>(content.data()), size_t{1} << 20}));
    EXPECT_EQ(r.strings.count("inside_limit"), 1u);
    EXPECT_EQ(r.strings.count("beyond_limit"), 0u);
}

TEST(ProcessingDirectoryRoad, RunReplacesMapsAndFolds) {
    TempDir a, b;
    a.write("ascii", sample_with("shared_text"));
    a.write("wide", wide("shared_text"));
    b.write("only", sample_with("second_run"));
    auto p = make();
    auto r = run_quiet(p, a.str());
    // A wide token that was also found as ASCII is folded into strings with also_wide set, its
    // count and file sets merged, and it leaves utf16strings.
    EXPECT_EQ(view(r.strings), (MapView{{"shared_text", {2, {a.path("ascii"), a.path("wide")}, true}}}));
    EXPECT_TRUE(r.utf16strings.empty());

    auto r2 = run_quiet(p, b.str());
    EXPECT_EQ(keys(r2.file_infos), (std::set<std::string>{b.path("only")}));
    // A second run replaces the processor's maps instead of adding to them.
    EXPECT_EQ(keys(p.file_infos), (std::set<std::string>{b.path("only")}));
    EXPECT_EQ(p.strings.count("shared_text"), 0u);

    // The returned copy shares nothing with the processor.
    p.clear_context();
    EXPECT_EQ(r2.strings.count("second_run"), 1u);
    // A missing root gives empty results and leaves the cleared maps empty.
    auto r3 = run_quiet(p, b.path("missing"));
    EXPECT_TRUE(r3.file_infos.empty());
    EXPECT_TRUE(p.strings.empty());
}

TEST(ProcessingDirectoryRoad, OpcodesOnlyWhenEnabled) {
    TempDir t;
    t.write("a", sample_with("alpha"));
    auto p = make();
    // With the default config, no opcodes are collected.
    EXPECT_TRUE(run_quiet(p, t.str()).opcodes.empty());
}

TEST(ProcessingSingleFileRoad, ChecksAndDuplicates) {
    TempDir t;
    const std::string f = t.write("f.bin", sample_with("first_version"));
    const std::string twin = t.write("twin.bin", sample_with("first_version"));
    config::Config c;
    c.debug = true;
    auto p = make(c);

    testing::internal::CaptureStdout();
    // The repeated path and the twin with equal content are both refused as SHA-256 duplicates of
    // the first file.
    auto r1 = p.process_file_with_checks(f);
    auto r2 = p.process_file_with_checks(f);
    auto r3 = p.process_file_with_checks(twin);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok());
    EXPECT_TRUE(r1.value());
    EXPECT_FALSE(r2.value());
    EXPECT_FALSE(r3.value());
    // The size is 29 because sample_with("first_version") is 4+13+12 bytes.
    EXPECT_EQ(printed, "[+] Processed " + f + " Size: 29 Strings: 1 Utf16Strings: 0 OpCodes: 0\n" +
                           "[-] Skipping strings/opcodes from " + f + " due to SHA256 duplicate detection\n" +
                           "[-] Skipping strings/opcodes from " + twin + " due to SHA256 duplicate detection\n");
    EXPECT_EQ(view(p.strings), (MapView{{"first_version", {1, {f}, false}}}));

    // Same path, new content: the info is replaced, the tokens add up.
    t.write("f.bin", sample_with("first_version") + "__second_part");
    testing::internal::CaptureStdout();
    auto r4 = p.process_file_with_checks(f);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r4.ok());
    EXPECT_TRUE(r4.value());
    EXPECT_EQ(p.file_infos.size(), 1u);
    EXPECT_EQ(p.file_infos.at(f).size, 42u);
    // File infos are keyed by path, so the entry is replaced, while token counts keep adding up
    // across calls.
    EXPECT_EQ(view(p.strings),
              (MapView{{"first_version", {2, {f}, false}}, {"__second_part", {1, {f}, false}}}));

    // Clearing the context forgets the known digests, so the twin is accepted again.
    p.clear_context();
    testing::internal::CaptureStdout();
    auto r5 = p.process_file_with_checks(twin);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r5.ok() && r5.value());
}

TEST(ProcessingSingleFileRoad, SkipsAreAnswers) {
    TempDir t;
    auto p = make(with_extensions(std::vector<std::string>{"exe"}));
    auto dll = p.process_file_with_checks(t.write("x.DLL", sample_with("dll_text")));
    // This 14-byte file falls below the minimum.
    auto small = p.process_file_with_checks(t.write("small", "abcdefghijklmn"));
    auto plain = p.process_file_with_checks(t.write("plain", sample_with("plain_text")));
    ASSERT_TRUE(dll.ok() && small.ok() && plain.ok());
    // A skipped file is answered with false, not with an error.
    EXPECT_FALSE(dll.value());
    EXPECT_FALSE(small.value());
    EXPECT_TRUE(plain.value());
    EXPECT_EQ(keys(p.file_infos), (std::set<std::string>{t.path("plain")}));
}

TEST(ProcessingSingleFileRoad, FoldsAfterEveryFile) {
    TempDir t;
    auto p = make();
    // On its own, the wide token stays in utf16strings; once the same text arrives as ASCII, the
    // fold moves it into strings.
    ASSERT_TRUE(p.process_file_with_checks(t.write("w", wide("folded_text"))).value());
    EXPECT_EQ(p.utf16strings.count("folded_text"), 1u);
    ASSERT_TRUE(p.process_file_with_checks(t.write("a", sample_with("folded_text"))).value());
    EXPECT_EQ(view(p.strings), (MapView{{"folded_text", {2, {t.path("a"), t.path("w")}, true}}}));
    EXPECT_TRUE(p.utf16strings.empty());
}

TEST(ProcessingSingleFileRoad, AfterDirectoryRunAFileIsADuplicate) {
    TempDir t;
    t.write("a", sample_with("alpha"));
    auto p = make();
    run_quiet(p, t.str());
    // Digests recorded by the directory run make a later single-file call on the same content a
    // duplicate.
    auto r = p.process_file_with_checks(t.path("a"));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
}

TEST(ProcessingSingleFileRoad, Errors) {
    TempDir t;
    t.write("three", "abc");
    std::filesystem::create_directories(t.root / "dir");
    auto p = make();
    struct Case {
        std::string path;
        bool with_checks;
        std::string message;
    };
    // Each road fails at its own first step: the checked road at metadata, the single-file road at
    // open, a 3-byte file during processing (under the 4-byte minimum), and a folder at read.
    const std::vector<Case> cases = {
        {t.path("missing"), true, "Failed to get metadata for: " + t.path("missing")},
        {t.path("missing"), false, "Failed to open file: " + t.path("missing")},
        {t.path("three"), false, "Failed to process file: " + t.path("three")},
        {t.path("dir"), false, "Failed to read file: " + t.path("dir")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Error e = c.with_checks ? p.process_file_with_checks(c.path).error() : p.process_single_file(c.path).error();
        EXPECT_EQ(e.kind(), ErrorKind::OS);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_GE(e.chain().size(), 2u);  // the system's or the step's reason stays inside
    }
    // A failed call leaves no file info behind.
    EXPECT_TRUE(p.file_infos.empty());
}

TEST(ProcessingSingleFileRoad, SingleFileReadHasNoChecks) {
    TempDir t;
    auto p = make(with_extensions(std::vector<std::string>{"exe"}));
    const std::string small = t.write("small.dll", "abcdefghijklmn");
    // process_single_file applies neither the extension filter nor the size minimum, and it leaves
    // the processor's maps untouched.
    auto r = p.process_single_file(small);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(view(r->strings), (MapView{{"abcdefghijklmn", {1, {small}, false}}}));
    EXPECT_TRUE(p.strings.empty());
}

TEST(ProcessingProcessor, CreateValidates) {
    config::Config c;
    // A zero min_string_len is rejected with kind Value, while creating with no config at all
    // succeeds.
    c.min_string_len = 0;
    auto p = FileProcessor::create(c);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "min_string_len must be at least 1");
    EXPECT_EQ(p.error().kind(), ErrorKind::Value);
    EXPECT_TRUE(FileProcessor::create(std::nullopt).ok());
}

TEST(ProcessingDirectoryRoad, PerFileJob) {
    TempDir t;
    const std::string kept = t.write("kept.exe", sample_with("job_text"));
    const std::string small = t.write("small.exe", "abcdefghijklmn");
    const std::string other = t.write("other.dll", sample_with("dll_text"));
    const auto c = with_extensions(std::vector<std::string>{"exe"});
    // The job returns an error when the file fails, an empty optional when it is skipped, and a
    // value otherwise; the size is 4+8+12 = 24 bytes.
    auto r = processing::files::process_sample_file(SampleSource::path(kept), c);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->file_info.size, 24u);
    EXPECT_EQ(view((*r)->strings.to_tokens(types::TokenType::ASCII)), (MapView{{"job_text", {1, {}, false}}}));
    for (const auto& skipped : {small, other}) {
        auto s = processing::files::process_sample_file(SampleSource::path(skipped), c);
        ASSERT_TRUE(s.ok());
        EXPECT_FALSE(s->has_value());
    }
    // A missing file fails at the metadata step.
    auto missing = processing::files::process_sample_file(SampleSource::path(t.path("gone")), c);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to get metadata for: " + t.path("gone"));
}

// The directory road's job opens without blocking and measures the file it
// opened: a FIFO or device put in a listed file's place is answered by its
// size (skipped, unread) or fails like a file that cannot be opened, and never
// blocks. A folder there is not read either.
TEST(ProcessingProcessor, DirectoryJobNeverBlocksOnSpecialFiles) {
    TempDir d;
    const std::string fifo = d.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = d.path("sub");
    std::filesystem::create_directory(dir);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // The FIFO and /dev/null both come back as skipped, not as errors, and the call returns
        // instead of blocking.
        auto r = processing::files::process_sample_file(SampleSource::path(path), config::Config{});
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_FALSE(r->has_value());
    }
    auto folder = processing::files::process_sample_file(SampleSource::path(dir), config::Config{});
    // A folder may either fail to open or be skipped by its size, and the test accepts both.
    if (!folder.ok()) {
        EXPECT_EQ(folder.error().message(), "Failed to open file: " + dir);
        EXPECT_EQ(folder.error().kind(), ErrorKind::OS);
    } else {
        EXPECT_FALSE(folder->has_value());  // a folder reported below 15 bytes
    }
    auto regular =
        processing::files::process_sample_file(SampleSource::path(d.write("f", sample_with("regular words"))), config::Config{});
    ASSERT_TRUE(regular.ok());
    ASSERT_TRUE(regular->has_value());
    // The size is 4+13+12 = 29 bytes.
    EXPECT_EQ((*regular)->file_info.size, 29u);
}

// A NUL ends a path for the system, so a text holding one would name another
// file: every road treats it as a path that does not exist.
TEST(ProcessingProcessor, PathWithNulNamesNoFile) {
    TempDir d;
    const std::string real = d.write("secret.txt", sample_with("secret words"));
    // As text, the fake path ends in ".exe" and passes the filter, but the system would stop
    // reading at the NUL and see the real file.
    const std::string fake = real + std::string("\0.exe", 5);
    FileProcessor p = make(with_extensions(std::vector<std::string>{"exe"}));

    auto checked = p.process_file_with_checks(fake);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(), "Failed to get metadata for: " + fake);
    auto single = p.process_single_file(fake);
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error().message(), "Failed to open file: " + fake);
    EXPECT_TRUE(p.file_infos.empty());

    std::string printed;
    // A root holding a NUL lists no files.
    EXPECT_EQ(run_quiet(p, d.str() + std::string("\0/x", 3), &printed).file_infos.size(), 0u);
    EXPECT_EQ(printed, "found 0 files (max 10000)\n");
}
