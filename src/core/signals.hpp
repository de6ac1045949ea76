// Signals met while the calling thread waits.
//
// A blocking call that a signal interrupts fails with EINTR. Where the wait
// is the calling thread's own (a FIFO with no data yet, a file whose lease is
// being broken), its caller's signal handlers run first, as they do for the
// caller's own blocking calls: the wait goes on when they return, and ends
// when one of them fails, with that failure pending for the caller. How
// handlers are run is the embedding's business: it installs a hook; without
// one, every wait goes on.
#pragma once

#include "core/error.hpp"

namespace talvorin::signals {

// Runs the handlers of signals that arrived, if the current thread may run
// them (otherwise does nothing). True: wait again, the thread ready for
// whatever the wait does next. False: a handler failed, the thread could not
// be readied after the handlers ran (a failure saying so is then pending),
// or a failure is already pending on this thread; the wait must end with
// interrupted(). Safe to call from any thread.
using Hook = bool (*)();
void install(Hook hook);

// What a wait calls after EINTR, and between the tries of a polling wait.
bool resume_after_signal();

// The error a wait that was ended returns. It carries no message for the
// caller: the failure that ended the wait is what the caller is told. The
// thread may not be ready when the wait ends (the handler may have loaded
// libraries and used up memory): from the wait to the boundary nothing
// allocates, throws or logs on its account, which is why it holds no heap
// storage (Error::interruption).
inline Error interrupted() noexcept { return Error::interruption(); }

}  // namespace talvorin::signals
