#include "core/thread_storage.hpp"

#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The x86-64 ABI's entry to a thread's copy of a library's thread-local
// variables: it makes the copy when the thread has none.
extern "C" void* __tls_get_addr(void*);

namespace talvorin::thread_storage {
namespace {

struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};

// Room for the thread's table of copies to grow, and for the allocator's own
// bookkeeping, on top of the copies themselves.
constexpr size_t kSlack = 16 * 1024;
// Libraries are collected a batch at a time, on the stack: nothing here may
// allocate but the copies.
constexpr size_t kBatch = 64;

std::atomic<unsigned> g_refusals{0};

bool has_tls_fields(size_t size) {
    return size >= offsetof(dl_phdr_info, dlpi_tls_data) + sizeof(void*);
}

// The loader's count of loads and unloads, read off the first library.
uint64_t loader_events() {
    uint64_t events = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* out) -> int {
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                *static_cast<uint64_t*>(out) = info->dlpi_adds + info->dlpi_subs;
            return 1;
        },
        &events);
    return events;
}

// Libraries with thread-local variables that the calling thread has no copy
// of yet (dlpi_tls_data is null for them): all counted, the first kBatch kept.
struct Missing {
    size_t seen = 0;
    size_t bytes = 0;
    size_t count = 0;
    unsigned long modules[kBatch];
};

int collect(dl_phdr_info* info, size_t size, void* out) {
    auto& m = *static_cast<Missing*>(out);
    if (!has_tls_fields(size) || info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
    ++m.seen;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_TLS) m.bytes += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    if (m.count < kBatch) m.modules[m.count++] = info->dlpi_tls_modid;
    return 0;
}

// The copies are made outside the loader's iteration, which holds a lock of
// the loader's that making them need not meet.
bool make_missing() {
    // Each pass makes the first batch, which the next one no longer meets.
    for (int pass = 0; pass < 1024; ++pass) {
        Missing m;
        dl_iterate_phdr(collect, &m);
        if (m.count == 0) return true;
        for (unsigned n = g_refusals.load(); n > 0;)
            if (g_refusals.compare_exchange_weak(n, n - 1)) return false;
        // Set aside what the copies need, then give it back for them: when
        // even that is refused, making them would end the process instead.
        void* room = std::malloc(m.bytes + kSlack);
        if (!room) return false;
        std::free(room);
        for (size_t i = 0; i < m.count; ++i) {
            TlsIndex index{m.modules[i], 0};
            (void)__tls_get_addr(&index);
        }
        if (m.seen <= kBatch) return true;
    }
    return true;
}

pthread_key_t record_key() {
    static const struct Key {
        pthread_key_t key{};
        bool made = pthread_key_create(&key, nullptr) == 0;
    } k;
    return k.made ? k.key : pthread_key_t(-1);
}

}  // namespace

bool ready(Readiness& r) noexcept {
    const uint64_t now = loader_events() + 1;
    if (r.seen == now) return true;
    if (!make_missing()) return false;
    // Counted before the copies were made: a library loaded meanwhile is
    // looked at next time.
    r.seen = now;
    return true;
}

bool ready_this_thread() noexcept {
    const pthread_key_t key = record_key();
    const bool keyed = key != pthread_key_t(-1);
    Readiness r{keyed ? reinterpret_cast<uintptr_t>(pthread_getspecific(key)) : 0};
    const uint64_t before = r.seen;
    if (!ready(r)) return false;
    // Storing may allocate, and may fail: the thread then looks again next time.
    if (keyed && r.seen != before) (void)pthread_setspecific(key, reinterpret_cast<void*>(static_cast<uintptr_t>(r.seen)));
    return true;
}

namespace detail {
void refuse_next(unsigned n) { g_refusals.store(n); }

unsigned missing_here() {
    Missing m;
    dl_iterate_phdr(collect, &m);
    return static_cast<unsigned>(m.seen);
}
}  // namespace detail

}  // namespace talvorin::thread_storage
