#include "scoring/heuristics/pcre_pattern.hpp"

#include "core/thread_objects.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace talvorin::scoring::heuristics {
namespace {

// Limits that keep a pathological text from running away: the match budget
// grows with the text, so long inputs to the linear rows still complete.
constexpr uint64_t kMatchLimitBase = 10'000'000;
constexpr uint64_t kMatchLimitPerByte = 200;
constexpr uint32_t kDepthLimit = 10'000;
constexpr size_t kJitStackStart = 64 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

std::string pcre_message(int code) {
    PCRE2_UCHAR buf[256];
    if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return fmt::format("PCRE2 error {}", code);
    return reinterpret_cast<const char*>(buf);
}

// PCRE2's allocations, through one general context so that tests can make
// them fail (detail::refuse_pcre_allocations).
std::atomic<unsigned> g_refusals{0};
std::atomic<unsigned> g_granted_first{0};

void* allocate(PCRE2_SIZE size, void*) {
    for (unsigned n = g_granted_first.load(std::memory_order_relaxed); n > 0;)
        if (g_granted_first.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return std::malloc(size);
    for (unsigned n = g_refusals.load(std::memory_order_relaxed); n > 0;)
        if (g_refusals.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return nullptr;
    return std::malloc(size);
}

void release_memory(void* block, void*) { std::free(block); }

// Null when even the context could not be made: PCRE2 then uses malloc itself.
pcre2_general_context* general() {
    static pcre2_general_context* const g = pcre2_general_context_create(allocate, release_memory, nullptr);
    return g;
}

bool jit_available() {
    static const bool available = [] {
        uint32_t jit = 0;
        return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
    }();
    return available;
}

// Scratch space of one thread: match data, JIT stack and the match context
// that carries the limits. PCRE2 objects are not shareable between threads
// while a match runs, so every thread gets its own, made at its first match.
// A thread that could not get all of it (memory ran short) tries again at
// its next match: without its own JIT stack, a match would run on PCRE2's
// small default one and fail for its limit.
struct Scratch {
    pcre2_match_data* data = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_context* context = nullptr;

    Scratch() = default;
    ~Scratch() { release(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool ok() const { return data && context && (stack || !jit_available()); }

    bool ready() {
        if (!ok()) {
            release();
            make();
        }
        return ok();
    }

private:
    void make() {
        data = pcre2_match_data_create(1, general());
        context = pcre2_match_context_create(general());
        stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, general());
        if (context) {
            pcre2_set_depth_limit(context, kDepthLimit);
            if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
        }
    }
    void release() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(stack);
        data = nullptr;
        context = nullptr;
        stack = nullptr;
    }
};

// Null when the thread could not get it (memory ran short); it tries again
// at its next match.
Scratch* scratch() noexcept {
    thread_local Scratch* s = nullptr;  // owned by core/thread_objects
    return thread_objects::made_for_this_thread(s, [] { return std::unique_ptr<Scratch>(new (std::nothrow) Scratch); });
}

}  // namespace

struct PcrePattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

Result<PcrePattern> PcrePattern::compile(std::string_view pattern) {
    pcre2_compile_context* cc = pcre2_compile_context_create(general());
    if (!cc) return memory_error("out of memory compiling a heuristics pattern");
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (!code && err == PCRE2_ERROR_HEAP_FAILED) return memory_error("out of memory compiling a heuristics pattern");
    if (!code)
        return runtime_error(fmt::format("heuristics pattern does not compile at offset {}: {}", offset,
                                         pcre_message(err)));
    // Without JIT support the interpreter runs the same code.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto owned = std::make_shared<Code>();
    owned->code = code;
    PcrePattern p;
    p.code_ = std::move(owned);
    return p;
}

Result<bool> PcrePattern::search(std::string_view text) const {
    Scratch* room = scratch();
    if (!room || !room->ready()) return memory_error("out of memory preparing a heuristics match");
    Scratch& s = *room;
    const uint64_t budget = kMatchLimitBase + kMatchLimitPerByte * static_cast<uint64_t>(text.size());
    pcre2_set_match_limit(s.context, static_cast<uint32_t>(std::min<uint64_t>(budget, UINT32_MAX)));
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(code_->code, subject, text.size(), 0, PCRE2_NO_UTF_CHECK, s.data, s.context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code_->code, subject, text.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, s.data,
                         s.context);
    if (rc >= 0) return true;  // 0: a match whose offsets did not fit, still a match
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_NOMEMORY) return memory_error("out of memory in a heuristics match");
    return runtime_error("heuristics match failed: " + pcre_message(rc));
}

namespace detail {
void refuse_pcre_allocations(unsigned n, unsigned skip) {
    g_granted_first.store(skip, std::memory_order_relaxed);
    g_refusals.store(n, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace talvorin::scoring::heuristics
