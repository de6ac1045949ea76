#include "core/thread_objects.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

namespace talvorin::thread_objects {
namespace {

// More than the module has kinds of per-thread objects.
constexpr size_t kMaxKept = 8;

struct Kept {
    void* slots[kMaxKept];
    void (*releases[kMaxKept])(void*);
    size_t count;
    bool keyed;  // this record is the thread's value under the key
};
static_assert(std::is_trivially_destructible_v<Kept>, "registers nothing with glibc at thread exit");

thread_local Kept t_kept{};

std::atomic<unsigned> g_refusals{0};

bool refused() {
    for (unsigned n = g_refusals.load(std::memory_order_relaxed); n > 0;)
        if (g_refusals.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    return false;
}

void release_all(void* record) {
    auto& k = *static_cast<Kept*>(record);
    k.keyed = false;
    // A release that makes another object (none does) hands it over again,
    // and glibc runs this once more.
    while (k.count > 0) {
        const size_t i = --k.count;
        k.releases[i](k.slots[i]);
    }
}

struct Key {
    pthread_key_t key{};
    bool made = false;
};

const Key& key() {
    // A function-local object without a destructor: no exit-time registration either.
    static const Key k = [] {
        Key made;
        made.made = pthread_key_create(&made.key, release_all) == 0;
        return made;
    }();
    return k;
}

}  // namespace

bool keep(void* slot, void (*release)(void*)) noexcept {
    Kept& k = t_kept;
    if (k.count == kMaxKept || refused()) return false;
    if (!k.keyed) {
        const Key& owner = key();
        // A process that has used up its keys (others made them all) keeps
        // the objects for each thread's life and loses them as it ends,
        // rather than fail every match for it.
        if (!owner.made) return true;
        // Storing may allocate, and fail.
        if (pthread_setspecific(owner.key, &k) != 0) return false;
        k.keyed = true;
    }
    k.slots[k.count] = slot;
    k.releases[k.count] = release;
    ++k.count;
    return true;
}

namespace detail {
void refuse_next(unsigned n) { g_refusals.store(n, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace talvorin::thread_objects
