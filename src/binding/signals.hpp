// Python's signal handlers in the core's waits.
#pragma once

namespace talvorin::binding {

// Installs the hook core waits call after EINTR (core/signals.hpp). On the
// thread that holds the interpreter it runs the Python signal handlers, as
// the interpreter's own blocking calls do; on any other thread (the worker
// pool's) it does nothing and the wait goes on.
void install_signal_hook();

}  // namespace talvorin::binding
