// Rewrites a heuristics pattern so that "\w", "\s" and "\b" keep their Unicode
// meanings (word characters: Alphabetic, marks, decimal digits, connector
// punctuation and the join controls; blanks: White_Space) on engines whose own
// classes are narrower: RE2's are ASCII-only, and PCRE2's \w lacks marks and
// connectors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvorin::scoring::heuristics {

enum class Dialect {
    Pcre2,       // \p{...} properties; \b as look-arounds
    Re2Unicode,  // explicit code-point ranges; RE2 has no look-around, so no \b
};

// The rewritten pattern, or nothing when the pattern uses an escape the
// dialect cannot express with the Unicode meaning (\b for RE2; \W, \S, \B, \d
// and \D for both, which no table row uses).
std::optional<std::string> rewrite_pattern(std::string_view pattern, Dialect dialect);

}  // namespace talvorin::scoring::heuristics
