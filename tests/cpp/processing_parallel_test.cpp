#include "core/pool.hpp"
#include "core/signals.hpp"
#include "processing/files/processor.hpp"
#include "processing/files/sample_jobs.hpp"
#include "processing_fixtures.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace talvorin;
using processing_test::TempDir;
using processing_test::order;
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
    // The copy handed back comes in the order of the processor's own maps,
    // which the analysis goes on with.
    EXPECT_EQ(order(r->strings), order(p.strings));
    EXPECT_EQ(order(r->utf16strings), order(p.utf16strings));
    return std::move(r).value();
}

}  // namespace

// Same tokens, in the same order: among equal scores the maps' order decides.
TEST(ProcessingParallelRun, SameResultWithOneOrManyWorkers) {
    TempDir t;
    for (int i = 0; i < 2000; ++i) t.write("d" + std::to_string(i % 4) + "/s" + std::to_string(i), content_of(i));
    const auto one = run_with(1, t.str(), true);
    const auto many = run_with(6, t.str(), true);
    EXPECT_GT(one.file_infos.size(), 1500u);
    EXPECT_EQ(processing_test::digests(one.file_infos), processing_test::digests(many.file_infos));
    EXPECT_EQ(view(one.strings), view(many.strings));
    EXPECT_EQ(view(one.utf16strings), view(many.utf16strings));
    EXPECT_EQ(order(one.strings), order(many.strings));
    EXPECT_EQ(order(one.utf16strings), order(many.utf16strings));
    // The token found in every accepted file names all of them, once.
    EXPECT_EQ(one.strings.at("common_everywhere").files.size(), one.file_infos.size());
    EXPECT_TRUE(one.strings.at("common_everywhere").also_wide);
}

// A job ended by a signal handler of the caller's ends the run with that
// interruption, whichever pass it is in: no job starts work after it, and a
// job that ran short is not run again.
TEST(ProcessingSampleJobs, AnInterruptedJobEndsTheRun) {
    constexpr size_t kJobs = 256;
    constexpr size_t kShort = 2;  // short of resources on its first run
    constexpr size_t kStop = 5;
    struct Case {
        const char* what;
        size_t workers;
        bool stop_on_retry;  // else job kStop is interrupted in the first pass
    };
    const Case cases[] = {
        {"first pass, one worker", 1, false},
        {"first pass, four workers", 4, false},
        {"the short job's retry", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pool::ScopedWorkers workers(c.workers);
        std::vector<std::atomic<int>> runs(kJobs);
        auto r = processing::files::run_sample_jobs(
            kJobs,
            [&](size_t i, bool& is_short) -> Result<int> {
                const int run = ++runs[i];
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (i == kShort && run == 1) {
                    is_short = true;
                    return os_error("short");
                }
                if (c.stop_on_retry ? i == kShort : i == kStop) return signals::interrupted();
                return static_cast<int>(i);
            },
            [](size_t i) { return "job " + std::to_string(i); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted) << r.error().message();
        size_t started = 0;
        for (auto& n : runs) started += n > 0;
        if (c.stop_on_retry) {
            EXPECT_EQ(runs[kShort], 2);
            EXPECT_EQ(started, kJobs);
            continue;
        }
        EXPECT_EQ(runs[kShort], 1);
        if (c.workers == 1) {
            for (size_t i = kStop + 1; i < kJobs; ++i) EXPECT_EQ(runs[i], 0) << i;
        } else {
            // The other workers finish the jobs they were on; how many they
            // start before they see the stop depends on the scheduler, but
            // running them all would take some 60 ms more.
            EXPECT_LT(started, kJobs);
        }
    }
}
