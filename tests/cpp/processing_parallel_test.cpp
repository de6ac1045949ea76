#include "core/pool.hpp"
#include "processing/files/processor.hpp"
#include "processing_fixtures.hpp"

using namespace talvorin;
using processing_test::TempDir;
using processing_test::view;

namespace {

std::string content_of(int i) {
    if (i % 97 == 0) return "tiny";  // under 15 bytes: skipped
    // Every 10th file repeats its predecessor's bytes: a duplicate.
    const int k = i % 10 == 9 ? i - 1 : i;
    std::string s = "common_everywhere\n";
    s += "group_" + std::to_string(k % 50) + "\n";
    s += "file_" + std::to_string(k) + "\n";
    for (char c : "wide_" + std::to_string(k % 13)) { s.push_back(c); s.push_back('\0'); }
    s += std::string(2, '\0');
    for (char c : std::string("common_everywhere")) { s.push_back(c); s.push_back('\0'); }
    return s;
}

processing::ProcessingResults run_with(size_t workers, const std::string& dir, bool recursive) {
    pool::ScopedWorkers w(workers);
    config::Config c;
    c.recursive = recursive;
    auto p = processing::files::FileProcessor::create(c).value();
    testing::internal::CaptureStdout();
    auto r = p.parse_sample_dir(dir);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

}  // namespace

TEST(ProcessingParallelRun, SameResultWithOneOrManyWorkers) {
    TempDir t;
    for (int i = 0; i < 2000; ++i) t.write("d" + std::to_string(i % 4) + "/s" + std::to_string(i), content_of(i));
    const auto one = run_with(1, t.str(), true);
    const auto many = run_with(6, t.str(), true);
    EXPECT_GT(one.file_infos.size(), 1500u);
    EXPECT_EQ(processing_test::digests(one.file_infos), processing_test::digests(many.file_infos));
    EXPECT_EQ(view(one.strings), view(many.strings));
    EXPECT_EQ(view(one.utf16strings), view(many.utf16strings));
    // The token found in every accepted file names all of them, once.
    EXPECT_EQ(one.strings.at("common_everywhere").files.size(), one.file_infos.size());
    EXPECT_TRUE(one.strings.at("common_everywhere").also_wide);
}
