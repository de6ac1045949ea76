#include "core/thread_storage.hpp"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

// The ELF entry to a thread's copy of a module's thread-local block (the same
// on x86-64 and aarch64): it makes the copy when the thread has none, and
// first brings the thread's table of copies up to date with the loader.
extern "C" void* __tls_get_addr(void*);

namespace talvorin::thread_storage {
namespace {

struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};

// Room for the thread's table of copies to grow and for the allocator's own
// bookkeeping, on top of the copies themselves.
constexpr size_t kSlack = 16 * 1024;

// Everything here lives in static storage: the pinned set is found once,
// and readiness itself may allocate nothing but what it sets aside for.
constexpr size_t kMaxPinned = 64;
constexpr size_t kMaxNames = 256;
constexpr size_t kNameBytes = 32 * 1024;

struct Pinned {
    unsigned long modules[kMaxPinned] = {};  // module ids of pinned libraries with thread-local storage
    std::atomic<size_t> bytes{0};            // their blocks' sizes, alignment included
    std::atomic<unsigned long> own{0};       // the one touched to bring a table up to date
    std::atomic<size_t> count{0};            // entries of `modules` written in full
};
Pinned g_pinned;

std::atomic<unsigned> g_refusals{0};

bool refused() {
    for (unsigned n = g_refusals.load(); n > 0;)
        if (g_refusals.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// Sets aside `bytes` and gives them back, so that what follows finds them:
// false when even that is refused, where what follows would end the process.
bool set_aside(size_t bytes) {
    if (refused()) return false;
    void* room = std::malloc(bytes);
    if (!room) return false;
    std::free(room);
    return true;
}

void touch(unsigned long module) {
    TlsIndex index{module, 0};
    (void)__tls_get_addr(&index);
}

// ---- finding the module's dependencies ----
//
// The loader's list is walked a few times: first to find the object that
// holds this code and the names it needs (DT_NEEDED), then the objects those
// name, and so on. Names are copied out while the loader's lock is held, and
// each object found is pinned by its path with dlopen(RTLD_NOLOAD) after, so
// that it stays loaded whatever else is unloaded.

struct Walk {
    const void* anchor = nullptr;       // an address inside the module's own object
    char names[kNameBytes] = {};        // wanted sonames, then pinned paths
    size_t used = 0;
    const char* wanted[kMaxNames] = {};
    size_t n_wanted = 0;
    const char* paths[kMaxPinned] = {};  // found objects, to pin
    uintptr_t bases[kMaxPinned] = {};
    unsigned long modules[kMaxPinned] = {};
    size_t tls_bytes[kMaxPinned] = {};
    bool own[kMaxPinned] = {};
    size_t found = 0;
    bool grew = false;
};

const char* keep(Walk& w, std::string_view text) {
    if (kNameBytes - w.used < text.size() + 1) return nullptr;
    char* out = w.names + w.used;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    w.used += text.size() + 1;
    return out;
}

bool inside(const dl_phdr_info* info, uintptr_t addr, size_t len) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (addr >= start && addr - start <= ph.p_memsz && ph.p_memsz - (addr - start) >= len) return true;
    }
    return false;
}

// The object's dynamic string table, bounds-checked against its own segments.
struct Strings {
    const char* table = nullptr;
    size_t size = 0;
    const ElfW(Dyn)* dyn = nullptr;

    // The text at `offset`, or empty when it lies outside the table.
    std::string_view at(uintptr_t offset) const {
        if (!table || offset >= size) return {};
        const void* end = std::memchr(table + offset, '\0', size - offset);
        if (!end) return {};
        return {table + offset, static_cast<size_t>(static_cast<const char*>(end) - (table + offset))};
    }
};

Strings strings_of(const dl_phdr_info* info) {
    Strings s;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
            s.dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    if (!s.dyn || !inside(info, reinterpret_cast<uintptr_t>(s.dyn), sizeof(ElfW(Dyn)))) return {};
    uintptr_t table = 0;
    for (const ElfW(Dyn)* d = s.dyn; d->d_tag != DT_NULL; ++d) {
        if (!inside(info, reinterpret_cast<uintptr_t>(d + 1), sizeof(ElfW(Dyn)))) return {};
        if (d->d_tag == DT_STRTAB) table = d->d_un.d_ptr;
        if (d->d_tag == DT_STRSZ) s.size = d->d_un.d_val;
    }
    // glibc relocates the dynamic section's addresses in place on most
    // targets, not on all (nor the kernel's vDSO): a table below the load
    // address is still relative to it.
    if (table < info->dlpi_addr) table += info->dlpi_addr;
    if (!table || !inside(info, table, s.size)) return {};
    s.table = reinterpret_cast<const char*>(table);
    return s;
}

std::string_view base_name(const char* path) {
    std::string_view p(path ? path : "");
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A glibc older than these headers hands a shorter record, without the
// thread-local fields; its object is then taken to have no thread-local
// storage.
bool has_tls_fields(size_t size) {
    return size >= offsetof(dl_phdr_info, dlpi_tls_data) + sizeof(dl_phdr_info::dlpi_tls_data);
}

bool is_wanted(const Walk& w, std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < w.n_wanted; ++i)
        if (name == w.wanted[i]) return true;
    return false;
}

int visit(dl_phdr_info* info, size_t size, void* data) {
    auto& w = *static_cast<Walk*>(data);
    for (size_t i = 0; i < w.found; ++i)
        if (w.bases[i] == info->dlpi_addr) return 0;
    if (w.found == kMaxPinned) return 1;
    const Strings s = strings_of(info);
    const bool own = inside(info, reinterpret_cast<uintptr_t>(w.anchor), 1);
    if (!own) {
        std::string_view soname;
        for (const ElfW(Dyn)* d = s.dyn; s.table && d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_SONAME) soname = s.at(d->d_un.d_val);
        if (!is_wanted(w, soname) && !is_wanted(w, base_name(info->dlpi_name))) return 0;
    }
    const size_t k = w.found++;
    w.bases[k] = info->dlpi_addr;
    w.own[k] = own;
    // The program itself has an empty path, which needs no room; null is
    // left for a path the name buffer had no room for.
    const char* path = info->dlpi_name ? info->dlpi_name : "";
    w.paths[k] = path[0] ? keep(w, path) : "";
    w.modules[k] = has_tls_fields(size) ? info->dlpi_tls_modid : 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_TLS)
            w.tls_bytes[k] += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    for (const ElfW(Dyn)* d = s.dyn; s.table && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag != DT_NEEDED || w.n_wanted == kMaxNames) continue;
        const std::string_view needed = s.at(d->d_un.d_val);
        if (needed.empty() || is_wanted(w, needed)) continue;
        if (const char* kept = keep(w, needed)) w.wanted[w.n_wanted++] = kept;
    }
    w.grew = true;
    return 0;
}

void add_pinned(unsigned long module, size_t bytes, bool own) {
    const size_t k = g_pinned.count.load(std::memory_order_relaxed);
    if (module == 0 || k == kMaxPinned) return;
    g_pinned.modules[k] = module;
    g_pinned.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (own || g_pinned.own.load(std::memory_order_relaxed) == 0) g_pinned.own.store(module, std::memory_order_relaxed);
    g_pinned.count.store(k + 1, std::memory_order_release);
}

// A loaded object's module id, with the object pinned: it stays loaded (and
// its id valid) for the life of the process. 0 when it is not there.
unsigned long pin(const char* path, int flags) {
    void* handle = dlopen(path, flags);
    if (!handle) return 0;
    size_t module = 0;
    if (dlinfo(handle, RTLD_DI_TLS_MODID, &module) != 0) return 0;
    return module;
}

void find_and_pin() {
    static Walk w;  // large: static storage, found once
    w.anchor = reinterpret_cast<const void*>(&find_and_pin);
    for (int pass = 0; pass < 64; ++pass) {
        w.grew = false;
        dl_iterate_phdr(visit, &w);
        if (!w.grew) break;
    }
    for (size_t i = 0; i < w.found; ++i) {
        if (w.modules[i] == 0) continue;  // no thread-local storage
        // An object whose path was not kept cannot be pinned, and its id,
        // unpinned, may go stale.
        if (!w.paths[i]) continue;
        // The program itself (empty path) is never unloaded; every other
        // object is pinned by its path, and its id read again through the pin.
        const unsigned long module = w.paths[i][0] ? pin(w.paths[i], RTLD_NOLOAD | RTLD_LAZY) : w.modules[i];
        add_pinned(module, w.tls_bytes[i], w.own[i]);
    }
}

// Makes this thread's copies of every pinned block.
bool make_all() {
    prepare();
    const size_t n = g_pinned.count.load(std::memory_order_acquire);
    if (!set_aside(g_pinned.bytes.load(std::memory_order_relaxed) + kSlack)) return false;
    for (size_t i = 0; i < n; ++i) touch(g_pinned.modules[i]);
    return true;
}

// Brings this thread's table of copies up to date after loads and unloads
// elsewhere: touching one pinned block does it for all.
bool refresh() {
    if (!set_aside(kSlack)) return false;
    if (const unsigned long own = g_pinned.own.load(std::memory_order_relaxed)) touch(own);
    return true;
}

// The loader's count of loads and unloads, read off the first object.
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

pthread_key_t record_key() {
    static const struct Key {
        pthread_key_t key{};
        bool made = pthread_key_create(&key, nullptr) == 0;
    } k;
    return k.made ? k.key : pthread_key_t(-1);
}

// glibc unwinds an exception through a frame of its own (pthread_once's,
// where std::call_once runs its step) with an unwinder it loads on first use,
// and ends the process when it cannot ("libgcc_s.so.1 must be installed for
// unwinding to work"). A step that throws because memory ran out would often
// be that first use; one throw through it here, while there is memory, has
// the unwinder loaded for the life of the process.
void load_unwinder() {
    std::once_flag once;
    try {
        std::call_once(once, [] { throw 0; });
    } catch (int) {
    }
}

}  // namespace

void prepare() noexcept {
    static const bool done = (find_and_pin(), load_unwinder(), true);
    (void)done;
}

bool ready(Readiness& r) noexcept {
    if (r.made) return refresh();
    if (!make_all()) return false;
    r.made = true;
    return true;
}

bool ready_this_thread() noexcept {
    // The record: 1 + the loader's count when the thread was last readied, 0
    // before its first time.
    const pthread_key_t key = record_key();
    const bool keyed = key != pthread_key_t(-1);
    const auto seen = keyed ? reinterpret_cast<uintptr_t>(pthread_getspecific(key)) : 0;
    // Counted before the copies are made: a library loaded meanwhile is
    // looked at next time.
    const uintptr_t now = static_cast<uintptr_t>(loader_events()) + 1;
    if (seen == now) return true;
    if (!(seen == 0 ? make_all() : refresh())) return false;
    // Storing may allocate (a key from 32 on has its value in a block made on
    // the thread's first store), and may fail: the thread then looks again
    // next time.
    if (keyed) (void)pthread_setspecific(key, reinterpret_cast<void*>(now));
    return true;
}

namespace detail {
void refuse_next(unsigned n) { g_refusals.store(n); }

bool pin_as_dependency(const char* path) {
    prepare();
    if (!dlopen(path, RTLD_NOW | RTLD_LOCAL)) return false;
    const unsigned long module = pin(path, RTLD_NOLOAD | RTLD_LAZY);
    if (module == 0) return false;
    add_pinned(module, 0, false);  // the seam's library is small: its size is left to the slack
    return true;
}

unsigned missing_here() {
    struct Count {
        unsigned missing = 0;
    } c;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* data) -> int {
            if (!has_tls_fields(size)) return 0;
            const size_t n = g_pinned.count.load(std::memory_order_acquire);
            for (size_t i = 0; i < n; ++i)
                if (info->dlpi_tls_modid == g_pinned.modules[i] && info->dlpi_tls_data == nullptr)
                    ++static_cast<Count*>(data)->missing;
            return 0;
        },
        &c);
    return c.missing;
}
}  // namespace detail

}  // namespace talvorin::thread_storage
