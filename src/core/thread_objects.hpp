// Objects a thread keeps for itself between jobs (match space, buffers),
// made on its first use of them and released when the thread ends.
//
// A thread_local variable with a destructor has the C++ runtime register that
// destructor with glibc as the variable is built, and glibc ends the process
// when it cannot allocate the record. So the module's thread_local variables
// are all trivially destructible: a thread's object is reached through a
// plain thread_local pointer, and owned by one pthread key, made once for the
// process, whose destructor releases the thread's objects (newest first) and
// clears their pointers. Making an object, or handing it to the key (a
// thread's first value under a key from 32 on needs a block of glibc's), may
// fail for want of memory: that is an ordinary failure of the caller's, and
// nothing is left behind that the thread could not release.
//
// The main thread's objects are not released: pthread keys have no
// destructor run at exit(), and the process is ending. Nor are any thread's
// in a process where no key could be made (every key taken by others).
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace talvorin::thread_objects {

// Has the calling thread release `slot`'s object as it ends, with
// release(slot), which must also null the pointer. False when the thread
// cannot take it (memory short): the caller keeps the object.
bool keep(void* slot, void (*release)(void* slot)) noexcept;

template <class T>
void release(void* slot) noexcept {
    delete std::exchange(*static_cast<T**>(slot), nullptr);
}

// The calling thread's object in `slot` (a thread_local T*), made on first
// use by make() (a std::unique_ptr<T>). Null when make() gives null or the
// thread cannot keep the object (it is then deleted, and the next use tries
// again); throws what make() throws.
template <class T, class Make>
T* made_for_this_thread(T*& slot, Make&& make) {
    if (slot) [[likely]] return slot;
    std::unique_ptr<T> made = std::forward<Make>(make)();
    if (!made || !keep(&slot, &release<T>)) return nullptr;
    slot = made.release();
    return slot;
}

// The same, throwing std::bad_alloc where that gives null.
template <class T, class Make>
T& for_this_thread(T*& slot, Make&& make) {
    if (T* object = made_for_this_thread(slot, std::forward<Make>(make))) [[likely]]
        return *object;
    throw std::bad_alloc();
}

namespace detail {
// Test seam: the next `n` hand-overs to the key are refused, as a thread's
// first one is when glibc cannot allocate for it.
void refuse_next(unsigned n);
}  // namespace detail

}  // namespace talvorin::thread_objects
