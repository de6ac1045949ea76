#include "core/pool.hpp"
#include "core/thread_storage.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

using namespace talvorin;

namespace {

// A library loaded at run time, as the interpreter loads the module: threads
// made before or after it have no copy of its thread-local variables until
// they ask for one.
void load_tls_library() {
    static void* handle = dlopen(TLS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
}

template <class F>
auto on_new_thread(F f) {
    decltype(f()) out{};
    std::thread([&] { out = f(); }).join();
    return out;
}

struct Refusals {
    explicit Refusals(unsigned n) { thread_storage::detail::refuse_next(n); }
    ~Refusals() { thread_storage::detail::refuse_next(0); }
};

}  // namespace

TEST(CoreThreadStorage, ReadyMakesEveryCopyOnceAndARefusalMakesNone) {
    load_tls_library();
    struct Seen {
        unsigned before, after;
        bool ready, again;
    };
    const Seen fresh = on_new_thread([] {
        thread_storage::Readiness r;
        const unsigned before = thread_storage::detail::missing_here();
        const bool ready = thread_storage::ready(r);
        const unsigned after = thread_storage::detail::missing_here();
        return Seen{before, after, ready, thread_storage::ready(r)};
    });
    EXPECT_GE(fresh.before, 1u);
    EXPECT_TRUE(fresh.ready);
    EXPECT_EQ(fresh.after, 0u);
    EXPECT_TRUE(fresh.again);

    Refusals refused(1);
    const Seen refusal = on_new_thread([] {
        thread_storage::Readiness r;
        const bool ready = thread_storage::ready(r);
        const unsigned after = thread_storage::detail::missing_here();
        return Seen{0, after, ready, thread_storage::ready(r)};
    });
    EXPECT_FALSE(refusal.ready);
    EXPECT_GE(refusal.after, 1u);  // nothing made
    EXPECT_TRUE(refusal.again);    // one refusal only

    // A thread without a record of its own keeps it between calls.
    EXPECT_TRUE(on_new_thread([] {
        return thread_storage::ready_this_thread() && thread_storage::detail::missing_here() == 0 &&
               thread_storage::ready_this_thread();
    }));
}

TEST(CoreThreadStorage, AWorkerThatCannotMakeItsCopiesLeavesThePoolAndTheWorkIsDone) {
    load_tls_library();
    ASSERT_TRUE(thread_storage::ready_this_thread());  // the caller takes jobs too
    const size_t want = pool::concurrency();
    if (want < 2) GTEST_SKIP() << "needs 2 processors";
    pool::detail::stop_workers();
    auto workers_settle_at = [](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pool::detail::worker_threads() != n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pool::detail::worker_threads();
    };
    {
        // Each refusal stops a map's growing, as a thread the system refuses
        // does: the map runs on the caller alone, and the next tries again.
        Refusals refused(2);
        for (int map = 0; map < 2; ++map) {
            SCOPED_TRACE(map);
            auto out = pool::parallel_map(400, [](size_t i) -> Result<size_t> { return i * 3; }, want);
            ASSERT_EQ(out.size(), 400u);
            for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].value(), i * 3);
            EXPECT_EQ(workers_settle_at(0), 0u);
        }
    }
    // Every worker there is has its copies before it takes a job.
    auto missing = pool::parallel_map(
        200, [](size_t) -> Result<unsigned> { return thread_storage::detail::missing_here(); }, want);
    for (auto& r : missing) EXPECT_EQ(r.value(), 0u);
    EXPECT_EQ(pool::detail::worker_threads(), want - 1);
}
