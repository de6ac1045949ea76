/*
 * Rewrites a heuristics pattern so that \w, \s and \b take their Unicode meanings in the chosen
 * dialect. PCRE2 gets property classes and a lookaround boundary, while RE2 gets explicit
 * code-point ranges built once from ICU sets. Escapes that cannot be rewritten, and \b for RE2,
 * make the result empty, so the caller treats the row as having no form in that dialect.
 */
#include "scoring/heuristics/pattern_rewrite.hpp"

#include <unicode/uset.h>

#include <fmt/format.h>

namespace talvorin::scoring::heuristics {
namespace {

constexpr std::string_view kPcreWordProps = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
constexpr std::string_view kPcreSpaceProps = R"(\p{White_Space})";

// The code points of an ICU set as RE2 class items ("\x{41}-\x{5a}...").
std::string re2_ranges(const char* icu_pattern) {
    UErrorCode err = U_ZERO_ERROR;
    std::u16string pat;
    // Each char is widened to one UTF-16 unit, which holds only for the ASCII patterns passed
    // here.
    for (const char* p = icu_pattern; *p; ++p) pat.push_back(static_cast<char16_t>(*p));
    USet* set = uset_openPattern(reinterpret_cast<const UChar*>(pat.data()), static_cast<int32_t>(pat.size()), &err);
    std::string out;
    // An ICU failure yields an empty string, which class_items passes on and rewrite_pattern turns
    // into nullopt.
    if (U_FAILURE(err)) return out;
    const int32_t n = uset_getItemCount(set);
    for (int32_t i = 0; i < n; ++i) {
        UChar32 lo = 0, hi = 0;
        err = U_ZERO_ERROR;
        if (uset_getItem(set, i, &lo, &hi, nullptr, 0, &err) != 0 || U_FAILURE(err)) continue;  // strings: none here
        // Example: the range 0x41..0x5a prints as \x{41}-\x{5a}; "{{" and "}}" are fmt's escaped
        // braces.
        if (lo == hi) fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", lo);
        else fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}-\\x{{{:x}}}", lo, hi);
    }
    uset_close(set);
    return out;
}

const std::string& re2_word_ranges() {
    static const std::string s = re2_ranges("[[:Alphabetic:][:M:][:Nd:][:Pc:][:Join_Control:]]");
    return s;
}

const std::string& re2_space_ranges() {
    static const std::string s = re2_ranges("[:White_Space:]");
    return s;
}

// Class items (without brackets) for \w or \s, or empty when not expressible.
std::string class_items(char escape, Dialect d) {
    if (d == Dialect::Pcre2) return std::string(escape == 'w' ? kPcreWordProps : kPcreSpaceProps);
    return escape == 'w' ? re2_word_ranges() : re2_space_ranges();
}

}  // namespace

std::optional<std::string> rewrite_pattern(std::string_view pattern, Dialect dialect) {
    std::string out;
    out.reserve(pattern.size() * 2);
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            switch (e) {
                case 'w':
                case 's': {
                    std::string items = class_items(e, dialect);
                    if (items.empty()) return std::nullopt;
                    // Inside an existing class the items are spliced in bare, so "[\w.]" stays one
                    // class.
                    if (in_class) out += items;
                    else out += "[" + items + "]";
                    continue;
                }
                case 'b': {
                    // Inside a class \b is a backspace in both engines; no row uses it.
                    if (in_class || dialect != Dialect::Pcre2) return std::nullopt;
                    const std::string w = "[" + std::string(kPcreWordProps) + "]";
                    // A boundary is a word character behind and none ahead, or none behind and one
                    // ahead, using the same properties as the rewritten \w.
                    out += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
                    continue;
                }
                case 'W': case 'S': case 'B': case 'd': case 'D':
                    // No negated or digit form is built for these escapes, so the pattern is
                    // refused.
                    return std::nullopt;
                default:
                    // Other escapes are copied as a pair, so an escaped bracket never opens or
                    // closes a class.
                    out += c;
                    out += e;
                    continue;
            }
        }
        out += c;
        if (!in_class && c == '[') {
            in_class = true;
            // A "]" right after "[" or "[^" is a literal member, not the end.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (in_class && c == ']') {
            in_class = false;
        }
    }
    return out;
}

}  // namespace talvorin::scoring::heuristics
