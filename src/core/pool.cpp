#include "core/pool.hpp"

#include "core/thread_storage.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvorin::pool {
namespace {

// One parallel loop. It lives on its caller's stack: the caller takes part in
// it and returns only once every worker that joined has left (`helpers` is 0,
// seen under the pool's lock, so no worker touches the loop afterwards).
struct Loop {
    size_t n = 0;
    const std::function<void(size_t)>* job = nullptr;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    size_t open_slots = 0;  // workers that may still join (pool lock)
    size_t helpers = 0;     // workers inside it now (pool lock)
    std::condition_variable left;
    std::mutex error_lock;
    std::exception_ptr error;  // the first failure (error_lock)
};

// Best-effort work that workers take only when no loop wants them.
struct Background {
    size_t n = 0;
    std::function<void(size_t)> job;
    size_t next = 0;     // pool lock
    size_t running = 0;  // pool lock
    bool stopped = false;
    std::promise<void> done;
};

struct Pool {
    std::mutex lock;
    std::condition_variable wake;  // work for idle workers, or `stopping`
    std::deque<Loop*> loops;
    std::deque<std::shared_ptr<Background>> background;
    std::vector<std::thread> threads;
    size_t size = 1;   // participants of a loop (the caller included) unless told otherwise
    size_t limit = 1;  // the most participants any loop may have
    pid_t owner = 0;
    bool stopping = false;
};

// Made once and never destroyed: its threads wait on its lock until the
// process ends, and destroying a joinable std::thread would end the process.
Pool* g_pool = nullptr;
std::once_flag g_once;
thread_local std::optional<size_t> t_workers;
static_assert(std::is_trivially_destructible_v<decltype(t_workers)>, "see core/thread_objects.hpp");

// Test seam: how many more threads may be made (SIZE_MAX: no limit).
std::atomic<size_t> g_creations_left{std::numeric_limits<size_t>::max()};

size_t default_size() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

void run_serial(size_t n, const std::function<void(size_t)>& job) {
    for (size_t i = 0; i < n; ++i) job(i);
}

void work_on(Loop& l) {
    while (!l.failed.load(std::memory_order_relaxed)) {
        const size_t i = l.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= l.n) return;
        try {
            (*l.job)(i);
        } catch (...) {
            std::lock_guard g(l.error_lock);
            if (!l.error) l.error = std::current_exception();
            l.failed.store(true, std::memory_order_relaxed);
        }
    }
}

bool has_indices(const Loop& l) {
    return !l.failed.load(std::memory_order_relaxed) && l.next.load(std::memory_order_relaxed) < l.n;
}

// A loop this worker may join, taken off the queue once it can take no more
// helpers. Pool lock held.
Loop* take_loop(Pool& p) {
    while (!p.loops.empty()) {
        Loop* l = p.loops.front();
        if (!has_indices(*l)) {
            p.loops.pop_front();
            continue;
        }
        ++l->helpers;
        if (--l->open_slots == 0) p.loops.pop_front();
        return l;
    }
    return nullptr;
}

// One index of the oldest background work, or null. Pool lock held.
std::shared_ptr<Background> take_background(Pool& p, size_t& index) {
    while (!p.background.empty()) {
        std::shared_ptr<Background> b = p.background.front();
        if (b->stopped || b->next >= b->n) {
            p.background.pop_front();
            continue;
        }
        index = b->next++;
        ++b->running;
        return b;
    }
    return nullptr;
}

// Pool lock held; true when `b` has nothing left to run or running.
bool finished(const Background& b) { return b.running == 0 && (b.stopped || b.next >= b.n); }

// A worker that cannot make its copies of the libraries' thread-local
// variables takes no work (its first throw would end the process): it leaves
// the pool, which a later map may grow again. Pool lock held.
void retire(Pool& p) {
    const auto self = std::this_thread::get_id();
    auto it = std::find_if(p.threads.begin(), p.threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
    if (it == p.threads.end()) return;  // being joined by stop_workers
    it->detach();
    p.threads.erase(it);
}

// A new worker's first news to the thread that made it: whether it has made
// its copies. Its maker waits for it, so that no other thread of the pool
// allocates while it does: memory set aside for the copies and given back is
// then still there for them.
struct Startup {
    enum State { kPending, kReady, kRefused };
    std::mutex lock;
    std::condition_variable told;
    State state = kPending;
};

void worker_main(Pool& p, Startup* startup) {
    thread_storage::Readiness storage;
    const bool made = thread_storage::ready(storage);
    {
        std::lock_guard g(startup->lock);
        startup->state = made ? Startup::kReady : Startup::kRefused;
        startup->told.notify_one();
    }  // `startup` lives on its maker's stack: not touched again
    std::unique_lock g(p.lock);
    if (!made) return retire(p);
    for (;;) {
        if (p.stopping) return;
        // At every wake-up: a library loaded meanwhile makes glibc grow the
        // thread's table of copies on its next use.
        g.unlock();
        const bool ready = thread_storage::ready(storage);
        g.lock();
        if (!ready) return retire(p);
        if (p.stopping) return;
        if (Loop* l = take_loop(p)) {
            g.unlock();
            work_on(*l);
            g.lock();
            if (--l->helpers == 0) l->left.notify_all();
            continue;
        }
        size_t index = 0;
        if (std::shared_ptr<Background> b = take_background(p, index)) {
            g.unlock();
            bool threw = false;
            try {
                b->job(index);
            } catch (...) {
                threw = true;  // best effort: the rest of this work is dropped
            }
            g.lock();
            --b->running;
            if (threw) b->stopped = true;
            if (finished(*b)) {
                g.unlock();
                b->done.set_value();
                b.reset();
                g.lock();
            }
            continue;
        }
        p.wake.wait(g);
    }
}

// Makes one worker and waits until it has made its copies of the libraries'
// thread-local variables. False when it could not (it leaves the pool once
// the lock is free). Throws what the system's refusal of a thread throws.
// Pool lock held.
bool add_worker(Pool& p) {
    size_t left = g_creations_left.load();
    while (left != std::numeric_limits<size_t>::max()) {
        if (left == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread creation refused");
        if (g_creations_left.compare_exchange_weak(left, left - 1)) break;
    }
    Startup startup;
    // Reserved for `limit` threads: adding one never reallocates, so a
    // joinable thread is never dropped by a failed push.
    p.threads.emplace_back(worker_main, std::ref(p), &startup);
    std::unique_lock g(startup.lock);
    startup.told.wait(g, [&] { return startup.state != Startup::kPending; });
    return startup.state == Startup::kReady;
}

// Makes workers until `want` exist, or until the system refuses one (a task
// limit, an address-space limit) or a new one cannot make its copies: loops
// then run on the workers there are, down to their caller alone, and a later
// call tries again. Pool lock held.
void grow(Pool& p, size_t want) {
    want = std::min(want, p.limit - 1);
    while (p.threads.size() < want) {
        try {
            if (!add_worker(p)) return;
        } catch (const std::system_error&) {
            return;
        } catch (const std::bad_alloc&) {
            return;
        }
    }
}

// The pool of this process, or null in a child forked after it was made:
// that child has none of the parent's threads, and the pool's lock may have
// been held by one of them at the fork.
Pool* current() {
    std::call_once(g_once, [] {
        // Before any worker exists: finding what to pin walks the loader's list.
        thread_storage::prepare();
        auto* p = new Pool;
        p->limit = default_size();
        p->size = parse_pool_size(std::getenv(kThreadsVariable), p->limit, p->limit);
        p->owner = getpid();
        p->threads.reserve(p->limit);
        std::lock_guard g(p->lock);
        grow(*p, p->size - 1);
        g_pool = p;
    });
    return g_pool->owner == getpid() ? g_pool : nullptr;
}

// Participants a loop started on this thread asks for.
size_t wanted(const Pool& p, std::optional<size_t> workers) {
    if (!workers) workers = t_workers;
    if (!workers || *workers == 0) return p.size;
    return std::min(*workers, p.limit);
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
    Pool* p = current();
    if (!p) return 1;
    const size_t want = wanted(*p, std::nullopt);
    std::lock_guard g(p->lock);
    if (want > 1) grow(*p, want - 1);
    return std::min(want, p->threads.size() + 1);
}

size_t planned_workers() {
    current();  // settles the pool's size once, in a forked child too
    return wanted(*g_pool, std::nullopt);
}

void run_indexed(size_t n, const std::function<void(size_t)>& job, std::optional<size_t> workers) {
    if (n == 0) return;
    Pool* p = current();
    if (p == nullptr || n == 1) return run_serial(n, job);
    const size_t want = wanted(*p, workers);
    if (want <= 1) return run_serial(n, job);

    Loop loop;
    loop.n = n;
    loop.job = &job;
    size_t helpers = 0;
    {
        std::lock_guard g(p->lock);
        grow(*p, want - 1);
        helpers = std::min({want - 1, n - 1, p->threads.size()});
        loop.open_slots = helpers;
        if (helpers > 0) p->loops.push_back(&loop);
    }
    if (helpers == 0) return run_serial(n, job);
    if (helpers == 1) p->wake.notify_one();
    else p->wake.notify_all();

    work_on(loop);

    {
        std::unique_lock g(p->lock);
        if (auto it = std::find(p->loops.begin(), p->loops.end(), &loop); it != p->loops.end()) p->loops.erase(it);
        loop.left.wait(g, [&] { return loop.helpers == 0; });
    }
    if (loop.error) std::rethrow_exception(loop.error);
}

std::future<void> run_in_background(size_t n, std::function<void(size_t)> job) {
    auto b = std::make_shared<Background>();
    b->n = n;
    b->job = std::move(job);
    std::future<void> ready = b->done.get_future();
    Pool* p = current();
    if (p == nullptr || n == 0 || workers_here() == 1) {
        try {
            run_serial(n, b->job);
        } catch (...) {
        }
        b->done.set_value();
        return ready;
    }
    {
        std::lock_guard g(p->lock);
        p->background.push_back(b);
    }
    p->wake.notify_all();
    return ready;
}

ScopedWorkers::ScopedWorkers(size_t workers) : previous(t_workers) { t_workers = workers; }
ScopedWorkers::~ScopedWorkers() { t_workers = previous; }

namespace detail {
Error job_failure(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return memory_error("worker job failed: out of memory");
    } catch (const std::exception& ex) {
        return runtime_error(std::string("worker job failed: ") + ex.what());
    } catch (...) {
        return runtime_error("worker job failed");
    }
}

void refuse_threads_after(std::optional<size_t> made) {
    g_creations_left.store(made.value_or(std::numeric_limits<size_t>::max()));
}

size_t worker_threads() {
    Pool* p = current();
    if (!p) return 0;
    std::lock_guard g(p->lock);
    return p->threads.size();
}

void stop_workers() {
    Pool* p = current();
    if (!p) return;
    std::vector<std::thread> gone;
    {
        std::lock_guard g(p->lock);
        p->stopping = true;
        gone.swap(p->threads);
    }
    p->wake.notify_all();
    for (auto& t : gone) t.join();
    std::lock_guard g(p->lock);
    p->stopping = false;
    p->threads.reserve(p->limit);
}
}  // namespace detail

}  // namespace talvorin::pool
