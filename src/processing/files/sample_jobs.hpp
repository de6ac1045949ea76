// Running one job per sample on the worker pool so that no sample is lost to
// the process's own shortage.
//
// A job's error value is the sample's own failure (unreadable, vanished, too
// short), which the roads report and skip. A job that fails because the
// process ran short of descriptors or memory is no fault of its sample: it
// is run again alone once the others are done and have let go of what they
// held, and if it fails again the whole run fails, naming the sample. A job
// that throws anything else fails the run as well.
//
// A job ended by a signal handler of the caller's (an Interrupted error, met
// only on the calling thread, which takes jobs too) ends the run with that
// error: the handler's failure is pending for the caller, so no job that has
// not started does any work, and none waits on anything or runs a handler
// on top of it. The calling thread may be unready from then on (see
// core/signals.hpp): what it does until the run returns allocates nothing,
// so the results are gathered only for a run that was not ended.
#pragma once

#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/signals.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace talvorin::processing::files {

// `job(i, short_of_resources)` gives sample i's result, setting the flag when
// its failure is the process's own; `name(i)` is the outermost message that
// an error about sample i starts with ("Failed to read file: /x"). The
// results come in index order, the errors left in them being the samples'
// own.
template <class Job, class Name>
auto run_sample_jobs(size_t n, Job&& job, Name&& name) -> Result<std::vector<std::invoke_result_t<Job&, size_t, bool&>>> {
    using R = std::invoke_result_t<Job&, size_t, bool&>;
    enum Fault : char { kNone, kShort, kInternal };
    std::vector<char> fault(n, kNone);  // each job writes only its own
    std::atomic<bool> stopped{false};
    auto attempt = [&](size_t i) -> R {
        if (stopped.load(std::memory_order_relaxed)) return signals::interrupted();
        bool is_short = false;
        try {
            R r = job(i, is_short);
            if (!r && r.error().kind() == ErrorKind::Interrupted) stopped.store(true, std::memory_order_relaxed);
            fault[i] = is_short ? kShort : kNone;
            return r;
        } catch (const std::bad_alloc&) {
            fault[i] = kShort;
            return os_error(fmt::format("{}: {}", name(i), std::strerror(ENOMEM)));
        } catch (const std::exception& e) {
            fault[i] = kInternal;
            return runtime_error(fmt::format("{}: {}", name(i), e.what()));
        } catch (...) {
            fault[i] = kInternal;
            return runtime_error(fmt::format("{}: internal failure", name(i)));
        }
    };
    // The slots are gathered only once the run is known not to have been
    // ended. Even formatting an error may run out of memory: that becomes an
    // error value, and the flag already set has the job run again.
    auto slots = pool::parallel_slots(n, attempt);
    if (stopped.load(std::memory_order_relaxed)) return signals::interrupted();
    std::vector<R> results = pool::gathered(std::move(slots));
    for (size_t i = 0; i < n; ++i)
        if (fault[i] == kInternal) return std::move(results[i]).error();
    for (size_t i = 0; i < n; ++i) {
        if (fault[i] != kShort) continue;
        results[i] = attempt(i);
        if (stopped.load(std::memory_order_relaxed)) return signals::interrupted();
        if (fault[i] != kNone) {
            Error e = std::move(results[i]).error();
            // The outermost message names the sample and the reason together.
            if (e.chain().size() < 2) return e;
            return Error(e.kind(), fmt::format("{}: {}", e.message(), e.chain().back()));
        }
    }
    return results;
}

}  // namespace talvorin::processing::files
