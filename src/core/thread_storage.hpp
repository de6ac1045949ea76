// A thread's copy of every loaded library's thread-local variables, made
// before the thread does the module's work.
//
// glibc makes a thread's copy of a run-time loaded library's thread-local
// variables (this module's, the C++ runtime's exception state, re2's,
// spdlog's) on the thread's first use of them, and ends the process when it
// cannot allocate it. A thread usually first uses the C++ runtime's share in
// its first throw, and a job throws exactly when memory has run out. So a
// worker makes its copies as it starts and before it takes any work, and a
// calling thread as it enters the module; when that cannot be done, the thread
// does no work (a worker leaves the pool, a call fails with MemoryError).
#pragma once

#include <cstdint>

namespace talvorin::thread_storage {

// What one thread has made: 1 + the loader's count of libraries loaded and
// unloaded when it last made its copies, 0 before. A library loaded later may
// have thread-local variables of its own, and its arrival makes glibc grow the
// thread's table of them on next use, which allocates too.
struct Readiness {
    uint64_t seen = 0;
};

// Makes the calling thread's copies of the thread-local variables of every
// library loaded now, unless `r` says they were made since the last load or
// unload. False, with nothing made, when memory for them could not be set
// aside first (glibc would end the process where a throw would fail).
bool ready(Readiness& r) noexcept;

// The same for a thread that keeps no record of its own (one calling in from
// Python): its record is a thread-specific value, which glibc keeps without
// allocating.
bool ready_this_thread() noexcept;

namespace detail {
// Test seam: the next `n` times a thread has copies to make, it is refused as
// if memory could not be set aside.
void refuse_next(unsigned n);
// Libraries with thread-local variables whose copy the calling thread lacks.
unsigned missing_here();
}  // namespace detail

}  // namespace talvorin::thread_storage
