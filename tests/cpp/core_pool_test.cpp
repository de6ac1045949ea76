#include "core/pool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace talvorin;

TEST(CorePool, ResultsKeepInputOrder) {
    auto out = pool::parallel_map(500, [](size_t i) -> Result<size_t> { return i * i; }, 4);
    ASSERT_EQ(out.size(), 500u);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(out[i].ok());
        EXPECT_EQ(out[i].value(), i * i);
    }
}

TEST(CorePool, ThrowingJobBecomesThatJobsError) {
    auto out = pool::parallel_map(
        8,
        [](size_t i) -> Result<int> {
            if (i == 3) throw std::runtime_error("boom");
            if (i == 5) return value_error("own error");
            if (i == 6) throw std::bad_alloc();
            return static_cast<int>(i);
        },
        4);
    ASSERT_EQ(out.size(), 8u);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 3) {
            ASSERT_FALSE(out[i].ok());
            EXPECT_EQ(out[i].error().message(), "worker job failed: boom");
        } else if (i == 5) {
            ASSERT_FALSE(out[i].ok());
            EXPECT_EQ(out[i].error().message(), "own error");
        } else if (i == 6) {
            // Reaches Python as MemoryError, as any allocation that fails does.
            ASSERT_FALSE(out[i].ok());
            EXPECT_EQ(out[i].error().kind(), ErrorKind::Memory);
            EXPECT_EQ(out[i].error().message(), "worker job failed: out of memory");
        } else {
            ASSERT_TRUE(out[i].ok());
            EXPECT_EQ(out[i].value(), static_cast<int>(i));
        }
    }
}

TEST(CorePool, OneWorkerRunsOnTheCallingThread) {
    const auto me = std::this_thread::get_id();
    pool::ScopedWorkers serial(1);
    auto out = pool::parallel_map(50, [&](size_t) -> Result<bool> { return std::this_thread::get_id() == me; });
    for (auto& r : out) EXPECT_TRUE(r.value());
}

// A child forked after the pool's threads exist must not touch them: it runs
// the map serially on its own thread and finishes instead of hanging.
TEST(CorePool, ForkedChildRunsSerially) {
    std::atomic<size_t> seen{0};
    auto warm = pool::parallel_map(64, [&](size_t i) -> Result<size_t> { seen += 1; return i; });
    ASSERT_EQ(seen.load(), 64u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a hang fails the test instead of stalling the suite
        const auto me = std::this_thread::get_id();
        auto out = pool::parallel_map(200, [&](size_t i) -> Result<size_t> {
            if (std::this_thread::get_id() != me) return runtime_error("worker thread used");
            return i;
        });
        for (size_t i = 0; i < out.size(); ++i)
            if (!out[i].ok() || out[i].value() != i) _exit(2);
        std::atomic<size_t> elsewhere{0};
        auto done = pool::run_in_background(50, [&](size_t) { elsewhere += std::this_thread::get_id() != me; });
        if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready || elsewhere != 0) _exit(4);
        _exit(pool::concurrency() == 1 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Background jobs each run once on the workers, the caller going on meanwhile;
// with one worker they run on the caller before the call returns.
TEST(CorePool, BackgroundJobsRunOnceEach) {
    for (auto [workers, jobs] : {std::pair<size_t, size_t>{0, 300}, {0, 1}, {1, 300}}) {
        pool::ScopedWorkers scoped(workers);
        std::vector<std::atomic<int>> runs(jobs);
        std::atomic<size_t> on_caller{0};
        const auto me = std::this_thread::get_id();
        auto done = pool::run_in_background(runs.size(), [&](size_t i) {
            runs[i] += 1;
            on_caller += std::this_thread::get_id() == me;
        });
        const bool ready_at_once = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        done.wait();
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);
        if (workers == 1) {
            EXPECT_TRUE(ready_at_once);
            EXPECT_EQ(on_caller.load(), runs.size());
        } else if (pool::concurrency() > 1) {
            EXPECT_EQ(on_caller.load(), 0u);
        }
    }
}

// A failing background job must neither take the process down nor leave its
// future waiting for ever; the remaining jobs may be skipped.
TEST(CorePool, ThrowingBackgroundJobStillReadiesTheFuture) {
    for (size_t workers : {size_t{0}, size_t{1}}) {
        pool::ScopedWorkers scoped(workers);
        auto done = pool::run_in_background(100, [](size_t i) {
            if (i == 3) throw std::bad_alloc();
        });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
}

// The size variable is read without wrapping: counts past what an int or 64
// bits hold are capped, not cut to their low bits; garbage takes the default.
TEST(CorePool, SizeVariableIsCappedNotWrapped) {
    constexpr size_t kLimit = 8, kDefault = 6;
    const struct {
        const char* text;
        size_t want;
    } cases[] = {
        {nullptr, kDefault},
        {"", kDefault},
        {"3", 3},
        {"8", 8},
        {"64", kLimit},
        {"4294967297", kLimit},            // 2^32 + 1 once ran one worker
        {"4294967298", kLimit},
        {"18446744073709551615", kLimit},  // 2^64 - 1
        {"18446744073709551616", kLimit},  // 2^64
        {"99999999999999999999999999", kLimit},
        {"0", kDefault},
        {"-1", kDefault},
        {"+4", kDefault},
        {"4x", kDefault},
        {" 4", kDefault},
        {"four", kDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(pool::parse_pool_size(c.text, kLimit, kDefault), c.want);
    }
}

namespace {

// Starts every case from a pool without threads, the system refusing any
// after the first `made`; restores an unlimited pool afterwards.
struct RefusedThreads {
    explicit RefusedThreads(std::optional<size_t> made) {
        pool::detail::stop_workers();
        pool::detail::refuse_threads_after(made);
    }
    ~RefusedThreads() { pool::detail::refuse_threads_after(std::nullopt); }
};

// Thread ids seen by jobs.
struct Seen {
    std::mutex lock;
    std::set<std::thread::id> ids;
    void add() {
        std::lock_guard g(lock);
        ids.insert(std::this_thread::get_id());
    }
};

}  // namespace

// A pool the system refuses threads to still runs every job, in order, on
// the threads there are (the caller alone when none could be made), nested
// maps and background work included; a later map makes the missing ones.
TEST(CorePool, RefusedThreadsRunEveryJobOnTheThreadsThereAre) {
    for (size_t made : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(made);
        RefusedThreads refused(made);
        Seen seen;
        auto out = pool::parallel_map(
            300,
            [&](size_t i) -> Result<size_t> {
                seen.add();
                // A map inside a job finishes even when no other thread is free.
                auto inner = pool::parallel_map(20, [&](size_t j) -> Result<size_t> { seen.add(); return j; }, 8);
                size_t sum = 0;
                for (auto& r : inner) sum += r.value();
                return i * 1000 + sum;
            },
            8);
        ASSERT_EQ(out.size(), 300u);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].value(), i * 1000 + 190);
        EXPECT_LE(pool::detail::worker_threads(), made);
        EXPECT_LE(seen.ids.size(), made + 1);

        std::vector<std::atomic<int>> runs(40);
        auto done = pool::run_in_background(runs.size(), [&](size_t i) { runs[i] += 1; });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        for (auto& r : runs) EXPECT_EQ(r.load(), 1);

        EXPECT_THROW(pool::run_indexed(50, [](size_t i) { if (i == 7) throw std::runtime_error("seven"); }, 8),
                     std::runtime_error);

        pool::detail::refuse_threads_after(std::nullopt);
        auto again = pool::parallel_map(64, [](size_t i) -> Result<size_t> { return i; });
        EXPECT_EQ(again.back().value(), 63u);
        EXPECT_EQ(pool::detail::worker_threads(), pool::concurrency() - 1);
    }
}
