// Which rows of a heuristics table match a text.
//
// Printable ASCII text (all that extraction produces) goes through RE2 sets
// holding the patterns of both tables unchanged: on such text ASCII and
// Unicode \w, \s and \b agree, so the answer is exact. The rows are spread
// over three sets (plain literal alternations, rows anchored at the start, the
// rest) because one automaton for all of them multiplies the states of its
// parts and spends its time building states for every new string; the
// anchored rows lose their "^" to a set searched from the start only. Any other
// text takes the Unicode road: an RE2 set of the rows rewritten with Unicode
// classes, and PCRE2 for the rows that need a Unicode word boundary, which RE2
// cannot express. Each compiled form is built on first use: the ASCII sets
// once per thread, so that threads never wait for each other's automaton, the
// Unicode forms once per process.
#pragma once

#include "core/error.hpp"
#include "scoring/regex_base/tables.hpp"

#include <array>
#include <bitset>
#include <string_view>

namespace talvorin::scoring::heuristics {

inline constexpr size_t kMaxRows = 128;
using RowSet = std::bitset<kMaxRows>;  // bit i: row i of the table matched

enum class Road {
    Auto,     // by the text: the ASCII set when it applies, else Unicode
    Unicode,  // the exact road for any text
    Pcre,     // every row on PCRE2, one search per row (the slow reference)
};

bool is_printable_ascii(std::string_view text);

// Invalid UTF-8 is refused (Value error); a failed PCRE2 match (a resource
// limit, say) is an error (Runtime), never taken as "no match".
Result<RowSet> match_rows(const regex_base::Table& table, std::string_view text, Road road = Road::Auto);

// Both tables at once, indexed by regex_base::TableId.
using BothTables = std::array<RowSet, regex_base::kTableCount>;
Result<BothTables> match_both(std::string_view text, Road road = Road::Auto);

// The rows that the RE2 set of a road answers (Auto: the ASCII set, Unicode:
// the rewritten set); the others go to PCRE2 on that road.
RowSet set_rows(const regex_base::Table& table, Road road);

}  // namespace talvorin::scoring::heuristics
