#include "core/thread_objects.hpp"
#include "scoring/heuristics/filter_rg.hpp"
#include "scoring/heuristics/pcre_pattern.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace talvorin;

namespace {

// Tells a shared log when it is made and released.
struct Probe {
    std::vector<std::string>* log;
    std::string name;
    Probe(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) { log->push_back("make " + name); }
    ~Probe() { log->push_back("release " + name); }
};

thread_local Probe* t_first = nullptr;
thread_local Probe* t_second = nullptr;

struct Refusals {
    explicit Refusals(unsigned n) { thread_objects::detail::refuse_next(n); }
    ~Refusals() { thread_objects::detail::refuse_next(0); }
};

}  // namespace

TEST(CoreThreadObjects, MadeOnFirstUseAndReleasedNewestFirstAsTheThreadEnds) {
    std::vector<std::string> log;
    Probe* first_seen = nullptr;
    bool same = false;
    // Whatever runs after the release as the thread ends (a later key's
    // destructor here) finds the pointers cleared, not a freed object.
    struct Later {
        pthread_key_t key{};
        bool cleared = false;
    } later;
    std::thread([&] {
        auto make = [&](const char* name) { return [&log, name] { return std::make_unique<Probe>(&log, name); }; };
        first_seen = thread_objects::made_for_this_thread(t_first, make("first"));
        same = thread_objects::made_for_this_thread(t_first, make("again")) == first_seen;
        (void)thread_objects::made_for_this_thread(t_second, make("second"));
        ASSERT_EQ(pthread_key_create(&later.key, [](void* l) {
                      static_cast<Later*>(l)->cleared = t_first == nullptr && t_second == nullptr;
                  }), 0);
        ASSERT_EQ(pthread_setspecific(later.key, &later), 0);
        log.push_back("thread ends");
    }).join();
    pthread_key_delete(later.key);
    ASSERT_NE(first_seen, nullptr);
    EXPECT_TRUE(same);
    EXPECT_EQ(log, (std::vector<std::string>{"make first", "make second", "thread ends", "release second",
                                             "release first"}));
    EXPECT_TRUE(later.cleared);
}

TEST(CoreThreadObjects, AnObjectTheThreadCannotKeepIsDeletedAndTheNextUseTriesAgain) {
    std::vector<std::string> log;
    Probe* refused = reinterpret_cast<Probe*>(1);
    Probe* kept = nullptr;
    std::thread([&] {
        auto make = [&] { return std::make_unique<Probe>(&log, "probe"); };
        {
            Refusals once(1);
            refused = thread_objects::made_for_this_thread(t_first, make);
        }
        log.push_back(t_first == nullptr ? "slot empty" : "slot set");
        kept = thread_objects::made_for_this_thread(t_first, make);
    }).join();
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"make probe", "release probe", "slot empty", "make probe",
                                             "release probe"}));
}

// The module's own per-thread objects, refused as a thread's first hand-over
// is when memory is short: the call fails as it fails for want of memory,
// and the thread's next call works.
TEST(CoreThreadObjects, TheModulesObjectsRefusedFailTheCallAsMemoryShortDoes) {
    auto pattern = scoring::heuristics::PcrePattern::compile("ab+c");
    ASSERT_TRUE(pattern.ok());
    std::thread([&] {
        {
            Refusals once(1);
            auto short_of_memory = pattern->search("xabbcx");
            ASSERT_FALSE(short_of_memory.ok());
            EXPECT_EQ(short_of_memory.error().kind(), ErrorKind::Memory);
        }
        auto again = pattern->search("xabbcx");
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_TRUE(*again);
    }).join();
    std::thread([] {
        // A text no other test scores, so that the results cache cannot answer it.
        auto token = types::TokenInfo::make("refused hand-over text: cmd.exe /c whoami", 1, types::TokenType::ASCII);
        {
            Refusals once(1);
            EXPECT_THROW((void)scoring::heuristics::filter_both(token), std::bad_alloc);
        }
        auto again = scoring::heuristics::filter_both(token);
        EXPECT_TRUE(again.ok()) << again.error().message();
        EXPECT_NE(token.score, 1);
    }).join();
}
