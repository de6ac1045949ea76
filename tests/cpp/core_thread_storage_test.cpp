#include "core/pool.hpp"
#include "core/thread_storage.hpp"
#include "scoring/eval/filter_strings.hpp"
#include "scoring/heuristics/filter_rg.hpp"
#include "scoring/heuristics/pcre_pattern.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>

using namespace talvorin;

// Every registration of a thread-local object's destructor, counted per
// thread on its way to glibc: the C++ runtime calls this (the program's own
// definition comes first), and glibc ends the process when it cannot
// allocate the record.
namespace {
thread_local unsigned t_registrations = 0;
}
extern "C" __attribute__((visibility("default"))) int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj,
                                                                  void* dso) {
    using Real = int (*)(void (*)(void*), void*, void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    ++t_registrations;
    return real(dtor, obj, dso);
}

namespace {

// Libraries loaded at run time, as the interpreter loads the module: threads
// have no copy of their thread-local variables until they ask for one. The
// first is pinned as if the module depended on it.
void load_tls_libraries() {
    static const bool pinned = thread_storage::detail::pin_as_dependency(TLS_LIBRARY_PATH);
    static void* other = dlopen(OTHER_TLS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(pinned) << dlerror();
    ASSERT_NE(other, nullptr) << dlerror();
}

// Whether the calling thread has its copy of the library's block.
bool has_copy(const char* path) {
    void* handle = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
    if (!handle) return false;
    void* block = nullptr;
    const bool known = dlinfo(handle, RTLD_DI_TLS_DATA, &block) == 0;
    dlclose(handle);
    return known && block != nullptr;
}

// Takes every block the process can still get, large ones first, under an
// address-space limit a little above what it uses now: the state of a
// program that has run out of memory. Kept until the process ends.
void use_up_memory() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (8 << 20);
    setrlimit(RLIMIT_AS, &limit);
    static void* kept = nullptr;  // chained through the blocks themselves
    for (size_t size = size_t{1} << 20; size >= sizeof(void*); size = size > 4096 ? size / 2 : size - sizeof(void*))
        while (void** block = static_cast<void**>(std::malloc(size))) {
            *block = kept;
            kept = block;
        }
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

TEST(CoreThreadStorage, ReadyMakesThePinnedCopiesAloneAndARefusalMakesNone) {
    load_tls_libraries();
    struct Seen {
        unsigned before = 0, after = 0;
        bool ready = false, again = false, other = true;
    };
    const Seen fresh = on_new_thread([] {
        thread_storage::Readiness r;
        Seen s;
        s.before = thread_storage::detail::missing_here();
        s.ready = thread_storage::ready(r);
        s.after = thread_storage::detail::missing_here();
        s.again = thread_storage::ready(r);
        s.other = has_copy(OTHER_TLS_LIBRARY_PATH);
        return s;
    });
    EXPECT_GE(fresh.before, 1u);
    EXPECT_TRUE(fresh.ready);
    EXPECT_EQ(fresh.after, 0u);
    EXPECT_TRUE(fresh.again);
    EXPECT_FALSE(fresh.other);  // not the module's business: no copy, no cost

    {
        Refusals refused(1);
        const Seen refusal = on_new_thread([] {
            thread_storage::Readiness r;
            Seen s;
            s.ready = thread_storage::ready(r);
            s.after = thread_storage::detail::missing_here();
            s.again = thread_storage::ready(r);
            return s;
        });
        EXPECT_FALSE(refusal.ready);
        EXPECT_GE(refusal.after, 1u);  // nothing made
        EXPECT_TRUE(refusal.again);    // one refusal only
    }

    // A thread without a record of its own keeps it between calls.
    EXPECT_TRUE(on_new_thread([] {
        return thread_storage::ready_this_thread() && thread_storage::detail::missing_here() == 0 &&
               thread_storage::ready_this_thread() && !has_copy(OTHER_TLS_LIBRARY_PATH);
    }));
}

TEST(CoreThreadStorage, AWorkerThatCannotMakeItsCopiesLeavesThePoolAndTheWorkIsDone) {
    load_tls_libraries();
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

// glibc does not reset, in a forked child, the lock that walking the loader's
// list takes: a child forked while a worker was inside that walk would hang
// at its first walk. So workers never walk it, as they start or as they wake.
// Here another thread holds the walk open while the pool makes and wakes its
// workers; they must get through.
TEST(CoreThreadStorage, WorkersNeverWalkTheLoadersList) {
    load_tls_libraries();
    const size_t want = pool::concurrency();
    if (want < 2) GTEST_SKIP() << "needs 2 processors";
    pool::detail::stop_workers();

    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool inside = false, open = false;
    } gate;
    std::thread holder([&] {
        dl_iterate_phdr(
            [](dl_phdr_info*, size_t, void* data) -> int {
                auto& g = *static_cast<Gate*>(data);
                std::unique_lock l(g.lock);
                g.inside = true;
                g.changed.notify_all();
                // Bounded, so that a failing run ends instead of hanging.
                g.changed.wait_for(l, std::chrono::seconds(20), [&] { return g.open; });
                return 1;
            },
            &gate);
    });
    {
        std::unique_lock l(gate.lock);
        gate.changed.wait(l, [&] { return gate.inside; });
    }
    auto work = std::async(std::launch::async, [want] {
        auto background = pool::run_in_background(50, [](size_t) {});
        size_t sum = 0;
        for (int map = 0; map < 3; ++map)
            for (auto& r : pool::parallel_map(300, [](size_t i) -> Result<size_t> { return i; }, want))
                sum += r.value();
        background.wait();
        return sum;
    });
    const bool done_while_held = work.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
        std::lock_guard l(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    holder.join();
    EXPECT_TRUE(done_while_held);
    EXPECT_EQ(work.get(), 3u * (299u * 300u / 2));
    EXPECT_EQ(pool::detail::worker_threads(), want - 1);
}

// glibc ends the process when it cannot allocate the record of a thread-local
// object's destructor. The module's work registers none, on a thread of the
// caller's or of the pool's, from its start on.
TEST(CoreThreadStorage, TheModulesWorkRegistersNoThreadLocalDestructor) {
    // Every kind of per-thread object: the match space (a text that is not
    // ASCII goes to PCRE2), the set road and its hit list, the reversal buffer.
    // Texts of its own for each call, which the results cache cannot answer.
    auto work = [](size_t call) -> Result<unsigned> {
        auto pattern = scoring::heuristics::PcrePattern::compile("a+b");
        auto found = pattern ? pattern->search("xaab") : Result<bool>(false);
        if (!found || !*found) return runtime_error("the pattern did not match");
        std::vector<types::TokenInfo> tokens;
        for (const char* text : {"cmd.exe /c whoami", "caf\xc3\xa9 powershell -enc", "http://example.org/x.php"})
            tokens.push_back(types::TokenInfo::make(text + (" #" + std::to_string(call)), 1, types::TokenType::ASCII));
        for (auto& token : tokens)
            if (Result<> r = scoring::heuristics::filter_both(token); !r) return std::move(r).error();
        scoring::eval::ScoringEngine engine;
        engine.good_strings_db.emplace("a goodware string", 1);  // what has the reversal looked up
        (void)scoring::eval::score_string_set(engine, tokens);
        return t_registrations;
    };
    auto told = [](Result<unsigned> r) {
        return r ? std::to_string(*r) + " registered" : r.error().message();
    };
    EXPECT_EQ(on_new_thread([&]() -> std::string {
                  if (!thread_storage::ready_this_thread()) return "not readied";
                  return told(work(1000));
              }),
              "0 registered");

    const size_t want = pool::concurrency();
    if (want < 2) GTEST_SKIP() << "needs 2 processors";
    pool::detail::stop_workers();  // workers made from here on
    for (auto& r : pool::parallel_map(64, [&](size_t i) { return work(i); }, want)) EXPECT_EQ(told(r), "0 registered");
}

// glibc unwinds an exception through a frame of its own (pthread_once's, where
// std::call_once runs its step) with an unwinder it loads on first use, and
// ends the process when it cannot. A step that throws because memory ran out
// is often that first use: once the module is prepared, it is not.
TEST(CoreThreadStorageDeathTest, AThrowThroughGlibcsFramesNeedsNoMemoryOncePrepared) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit here";
#endif
    // A new process, in which nothing has thrown through glibc's frames yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            thread_storage::prepare();
            use_up_memory();
            std::once_flag once;
            try {
                std::call_once(once, [] { throw std::bad_alloc(); });
            } catch (const std::bad_alloc&) {
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        testing::ExitedWithCode(0), "");
}
