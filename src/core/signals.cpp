/*
 * Holds one process-wide hook that waits call after EINTR, stored and loaded atomically so any
 * thread sees it.
 */
#include "core/signals.hpp"

#include <atomic>

namespace talvorin::signals {
namespace {
std::atomic<Hook> g_hook{nullptr};
}  // namespace

void install(Hook hook) { g_hook.store(hook, std::memory_order_release); }

bool resume_after_signal() {
    const Hook hook = g_hook.load(std::memory_order_acquire);
    // With no hook installed, every wait goes on.
    return hook == nullptr || hook();
}

}  // namespace talvorin::signals
