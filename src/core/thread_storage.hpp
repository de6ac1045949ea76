// A thread's copies of the thread-local storage the module uses, made before
// the thread does the module's work.
//
// glibc makes a thread's copy of a run-time loaded library's thread-local
// variables (this module's, the C++ runtime's exception state, re2's,
// spdlog's) on the thread's first use of them, and ends the process when it
// cannot allocate it. A thread usually first uses the C++ runtime's share in
// its first throw, and a job throws exactly when memory has run out. The same
// holds for the thread's table of copies, which glibc grows on the first use
// after any library with thread-local variables was loaded in the process.
//
// So a thread makes, before it works, its copies of the module's own block and
// of the libraries the module depends on (loaded with it and kept loaded as
// long as it is, so their module ids never go stale; libraries others load
// are none of its business). After a load or unload elsewhere, one touch of
// its own block brings its table up to date. Each step first sets aside the
// memory it needs and gives it back; when even that is refused, the thread
// does no work (a worker leaves the pool, a call fails with MemoryError).
//
// Two more things that glibc allocates for lazily, ending the process when it
// cannot, never come up in a thread's work: the record of a thread-local
// object's destructor (the module's thread-local variables have none; see
// core/thread_objects.hpp), and the unwinder it loads when an exception
// first crosses one of its own frames (std::call_once runs its step inside
// pthread_once), which prepare() has loaded for the process.
#pragma once

#include <cstdint>

namespace talvorin::thread_storage {

// Finds the module's own object and its dependencies and pins them, and has
// glibc load its unwinder, once per process; later calls do nothing. Walks
// the loader's list, so it is called where no worker exists yet: by the
// module's init as it makes the module, and before the pool makes its first
// thread.
void prepare() noexcept;

// A worker's record.
struct Readiness {
    bool made = false;
};

// For a worker: the first call makes every copy; each later one (at every
// wake-up) brings the table of copies up to date with one touch. Never walks
// the loader's list, so that a fork meets no worker inside it. False, with
// nothing made or touched, when the memory for it could not be set aside.
bool ready(Readiness& r) noexcept;

// For a thread calling in from Python: the same, with the loader's count of
// loads and unloads as its record (kept under a thread-specific key), so that
// a call after none costs one look at that count.
bool ready_this_thread() noexcept;

namespace detail {
// Test seams. The next `n` readiness steps are refused as if memory could not
// be set aside.
void refuse_next(unsigned n);
// Pins the library at `path` (loading it) as if the module depended on it.
bool pin_as_dependency(const char* path);
// Pinned libraries with thread-local variables whose copy the calling thread lacks.
unsigned missing_here();
}  // namespace detail

}  // namespace talvorin::thread_storage
