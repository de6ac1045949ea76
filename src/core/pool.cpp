#include "core/pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace talvorin::pool {
namespace {

struct Pool {
    std::unique_ptr<tbb::task_arena> arena;
    // Low priority: workers leave it whenever a map has work for them.
    std::unique_ptr<tbb::task_arena> background;
    pid_t owner = 0;
    size_t size = 1;
};

// The most threads one arena may run: oneTBB runs no more than its allowed
// parallelism (and prints a warning on standard error when asked for more),
// and an arena's size is an int.
size_t arena_limit() {
    const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return std::clamp<size_t>(allowed, 1, static_cast<size_t>(std::numeric_limits<int>::max()));
}

size_t default_size() {
    const int d = tbb::info::default_concurrency();
    return d > 0 ? static_cast<size_t>(d) : 1;
}

size_t size_from_environment() {
    return parse_pool_size(std::getenv(kThreadsVariable), arena_limit(), default_size());
}

thread_local std::optional<size_t> t_workers;

std::once_flag g_once;
Pool g_pool;

// The pool of this process, or null in a child forked after it was made.
Pool* current() {
    std::call_once(g_once, [] {
        g_pool.size = size_from_environment();
        g_pool.arena = std::make_unique<tbb::task_arena>(static_cast<int>(g_pool.size));
        const int workers = static_cast<int>(g_pool.size > 1 ? g_pool.size - 1 : 1);
        g_pool.background = std::make_unique<tbb::task_arena>(workers, 0, tbb::task_arena::priority::low);
        g_pool.owner = getpid();
    });
    return g_pool.owner == getpid() ? &g_pool : nullptr;
}

void run_serial(size_t n, const std::function<void(size_t)>& job) {
    for (size_t i = 0; i < n; ++i) job(i);
}

// Called inside an arena. One task per index: samples differ wildly in size,
// so fine-grained stealing balances better than chunked ranges.
void for_each_index(size_t n, const std::function<void(size_t)>& job) {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) job(i);
        },
        tbb::simple_partitioner{});
}

void run_in(tbb::task_arena& arena, size_t n, const std::function<void(size_t)>& job) {
    arena.execute([&] { for_each_index(n, job); });
}

}  // namespace

size_t parse_pool_size(const char* text, size_t limit, size_t fallback) {
    if (!text) return fallback;
    const char* end = text + std::strlen(text);
    uint64_t n = 0;
    const auto [p, ec] = std::from_chars(text, end, n);
    if (p != end || p == text) return fallback;
    // All digits but more than 64 bits hold: a very large count, not garbage.
    if (ec == std::errc::result_out_of_range) return limit;
    if (ec != std::errc{} || n == 0) return fallback;
    return static_cast<size_t>(std::min<uint64_t>(n, limit));
}

size_t concurrency() {
    Pool* p = current();
    return p ? p->size : 1;
}

size_t workers_here() {
    if (t_workers && *t_workers > 0) {
        Pool* p = current();
        return p ? *t_workers : 1;
    }
    return concurrency();
}

void run_indexed(size_t n, const std::function<void(size_t)>& job, std::optional<size_t> workers) {
    if (n == 0) return;
    if (!workers) workers = t_workers;
    if (workers == size_t{0}) workers.reset();
    Pool* p = current();
    if (p == nullptr || n == 1 || workers == size_t{1}) return run_serial(n, job);
    if (workers && *workers != p->size) {
        tbb::task_arena local(static_cast<int>(std::min(*workers, arena_limit())));
        return run_in(local, n, job);
    }
    run_in(*p->arena, n, job);
}

std::future<void> run_in_background(size_t n, std::function<void(size_t)> job) {
    auto done = std::make_shared<std::promise<void>>();  // the arena calls its tasks as const
    std::future<void> ready = done->get_future();
    // Background work is best effort: a failing job (out of memory, say) ends
    // the rest of it quietly, and the future is made ready whatever happens, so
    // that nobody waits for ever and no exception escapes a worker.
    auto run = [](size_t count, const std::function<void(size_t)>& each, bool parallel) {
        try {
            if (parallel) for_each_index(count, each);
            else run_serial(count, each);
        } catch (...) {
        }
    };
    Pool* p = current();
    if (p == nullptr || n == 0 || workers_here() == 1) {
        run(n, job, false);
        done->set_value();
        return ready;
    }
    // Enqueued work is taken by the workers only; the caller never joins in.
    p->background->enqueue([n, job = std::move(job), done, run] {
        run(n, job, true);
        done->set_value();
    });
    return ready;
}

ScopedWorkers::ScopedWorkers(size_t workers) : previous(t_workers) { t_workers = workers; }
ScopedWorkers::~ScopedWorkers() { t_workers = previous; }

namespace detail {
Error job_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return runtime_error("worker job failed: out of memory");
    } catch (const std::exception& ex) {
        return runtime_error(std::string("worker job failed: ") + ex.what());
    } catch (...) {
        return runtime_error("worker job failed");
    }
}
}  // namespace detail

}  // namespace talvorin::pool
