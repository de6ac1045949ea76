// A library with thread-local variables of its own, loaded by the tests at
// run time as the interpreter loads the module: a thread's copy of them is
// then made only when the thread asks for it.
#include <cstddef>

namespace {
thread_local char storage[4096];
}

extern "C" __attribute__((visibility("default"))) char* tls_library_storage() { return storage; }
