// One heuristics pattern on PCRE2: UTF mode with Unicode properties, "$" only
// at the very end, LF as the only line break, JIT-compiled where the platform
// allows and interpreted otherwise. Used for text that is not printable ASCII,
// where RE2's ASCII-only classes would give other answers.
#pragma once

#include "core/error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace talvorin::scoring::heuristics {

class PcrePattern {
public:
    // Compiles `pattern` as written (rewrite \w, \s, \b beforehand).
    static Result<PcrePattern> compile(std::string_view pattern);

    // Unanchored search. `text` must be valid UTF-8 (not checked again here).
    // A match error, a resource limit included, is an error, never "no match".
    // Memory that PCRE2 cannot get, here or in compile(), is a Memory error;
    // a thread that could not set up its match space tries again next time.
    Result<bool> search(std::string_view text) const;

private:
    struct Code;
    std::shared_ptr<const Code> code_;
};

namespace detail {
// Test seam: after `skip` more, PCRE2's next `n` allocations fail.
void refuse_pcre_allocations(unsigned n, unsigned skip = 0);
}  // namespace detail

}  // namespace talvorin::scoring::heuristics
