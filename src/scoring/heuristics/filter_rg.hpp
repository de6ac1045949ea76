// Applies the heuristics tables to a token: the scores of the matching rows
// are added to the token's score and the names of the matching categories
// become one note, in table order ("" when nothing matched, appended all the
// same).
#pragma once

#include "core/error.hpp"
#include "scoring/regex_base/tables.hpp"
#include "types/tokens/token_info.hpp"

namespace talvorin::scoring::heuristics {

// One table. Fails only on text that is not valid UTF-8 or when a PCRE2 match
// gives up; the token is then unchanged.
Result<> filter_rg(types::TokenInfo& token, const regex_base::Table& table);

// REGEX_INSENSITIVE then REGEX_SENSITIVE, as the string filter applies them:
// two notes, one lookup when the text was seen before.
Result<> filter_both(types::TokenInfo& token);

}  // namespace talvorin::scoring::heuristics
