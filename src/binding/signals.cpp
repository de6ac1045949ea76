#include "binding/signals.hpp"

#include "binding/convert.hpp"
#include "binding/py.hpp"
#include "core/signals.hpp"
#include "core/thread_storage.hpp"

namespace talvorin::binding {
namespace {

// Whether this thread holds the interpreter, asked without the interpreter:
// the hook is called from worker threads too, which have no thread state.
// (PyGILState_Check cannot tell: once a sub-interpreter was made it answers
// yes on every thread.)
bool holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // Before 3.12 the unchecked state is the interpreter's current one,
    // whichever thread holds it: it must also be this thread's own.
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

bool run_handlers() {
    if (!holds_interpreter()) return true;
    // A handler already failed (or something else is pending): the failure
    // stands, and no handler runs on top of it.
    if (PyErr_Occurred()) return false;
    // A handler, whether it returned or failed, may have loaded libraries:
    // the thread is readied again before the wait goes on (or ends with
    // MemoryError) and before a failed one unwinds with the handler's
    // failure, which stays what the caller is told.
    if (PyErr_CheckSignals() != 0) {
        (void)thread_storage::ready_this_thread();
        return false;
    }
    return ready_thread();
}

}  // namespace

void install_signal_hook() { signals::install(&run_handlers); }

}  // namespace talvorin::binding
