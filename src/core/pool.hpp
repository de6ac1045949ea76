// The process-wide worker pool: a parallel map whose results keep input order.
//
// The pool is made on first use. Its size (the threads that work on one map,
// the calling thread included) comes from the environment variable
// TALVORIN_THREADS (a positive integer, capped at the number of processors the
// process may run on) when set, else one per such processor.
//
// The system may refuse a thread (a task limit in a container, an address-space
// limit): a map then runs on the threads that could be made, down to the
// calling thread alone, with the same results; a later map tries again to make
// the missing ones. Nothing here ends the process.
//
// Python users fork (multiprocessing). A child forked while the pool's threads
// exist has none of them, so a process other than the one that made the pool
// runs every map serially on the calling thread without touching the pool.
#pragma once

#include "core/error.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <vector>

namespace talvorin::pool {

inline constexpr const char* kThreadsVariable = "TALVORIN_THREADS";

// The pool size that the variable's text asks for: a positive decimal count,
// capped at `limit` (a count too large for 64 bits is capped too); `fallback`
// when the variable is unset, zero or not a number.
size_t parse_pool_size(const char* text, size_t limit, size_t fallback);

// Workers of the process-wide pool (making it if needed); 1 in a forked child.
size_t concurrency();

// Workers a map started now on this thread would use (ScopedWorkers included).
size_t workers_here();

// Workers a map started now on this thread would use with the pool made in
// full, however many threads the system granted (none in a forked child). For
// splitting work into one part a worker without making threads to learn how
// many there are.
size_t planned_workers();

// Runs job(i) for every i in [0, n). `workers` overrides the pool size for this
// call (1 runs serially on the calling thread). An exception thrown by `job`
// reaches the caller, and jobs not started yet may then be skipped. A job may
// start a map of its own: its thread works on it too, so it always finishes.
void run_indexed(size_t n, const std::function<void(size_t)>& job, std::optional<size_t> workers = std::nullopt);

// Starts job(i) for every i in [0, n) on the pool's worker threads and returns
// at once; the future is ready when every job has run. For work whose results
// the caller needs later (warming a cache, say) while it goes on with work of
// its own. Workers take it only when no map wants them. Where a map would run
// serially (a forked child, one worker, no thread could be made), the jobs run
// before the call returns. A job that throws ends the remaining jobs
// early and the exception is dropped: only best-effort work belongs here.
std::future<void> run_in_background(size_t n, std::function<void(size_t)> job);

// While alive, maps started on this thread that name no worker count use
// `workers` instead of the pool size (1: serial). For tests and benchmarks
// that compare runs at different sizes.
struct ScopedWorkers {
    explicit ScopedWorkers(size_t workers);
    ~ScopedWorkers();
    ScopedWorkers(const ScopedWorkers&) = delete;
    ScopedWorkers& operator=(const ScopedWorkers&) = delete;
    std::optional<size_t> previous;
};

namespace detail {
Error job_failure(std::exception_ptr e);

// Test seams. After `made` more threads, the pool is refused every further
// one as the system refuses them (nullopt: no limit).
void refuse_threads_after(std::optional<size_t> made);
// Worker threads that exist now (the calling thread not counted).
size_t worker_threads();
// Ends and joins every worker thread, so that a test can start from none.
// Only while no map and no background work is running.
void stop_workers();
}  // namespace detail

// Results of fn(0) .. fn(n-1), each in its own slot, every slot filled. fn
// returns Result<T>. A job that throws gives its own slot an error value; the
// other jobs go on. The slots are all the room the map takes: a caller that
// may not allocate once the jobs have run (see sample_jobs.hpp) looks at them
// before it gathers them.
template <class Fn>
auto parallel_slots(size_t n, Fn&& fn, std::optional<size_t> workers = std::nullopt)
    -> std::vector<std::optional<std::invoke_result_t<Fn&, size_t>>> {
    std::vector<std::optional<std::invoke_result_t<Fn&, size_t>>> slots(n);
    run_indexed(
        n,
        [&](size_t i) {
            try {
                slots[i].emplace(fn(i));
            } catch (...) {
                slots[i].emplace(detail::job_failure(std::current_exception()));
            }
        },
        workers);
    return slots;
}

// The filled slots' values, in index order.
template <class R>
std::vector<R> gathered(std::vector<std::optional<R>>&& slots) {
    std::vector<R> out;
    out.reserve(slots.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    slots.clear();
    return out;
}

// Results of fn(0) .. fn(n-1), in index order (see parallel_slots).
template <class Fn>
auto parallel_map(size_t n, Fn&& fn, std::optional<size_t> workers = std::nullopt)
    -> std::vector<std::invoke_result_t<Fn&, size_t>> {
    return gathered(parallel_slots(n, std::forward<Fn>(fn), workers));
}

}  // namespace talvorin::pool
