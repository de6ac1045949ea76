/*
 * Turns scored tokens into rule-string lines. generate_rule_strings sorts and truncates its own
 * copy of the tokens. append_notes adds a goodware-count note and one note per set flag, using the
 * text the string filter stored in the engine's per-run maps. Each token is then rendered with its
 * index and high-score flag. A flag without a map entry stops the run with a Value error.
 */
#include "scoring/eval/rule_strings.hpp"

#include "core/unicode.hpp"
#include "lib/text_utils.hpp"
#include "scoring/eval/score_order.hpp"

#include <fmt/format.h>

namespace talvorin::scoring::eval {
namespace {

using types::TokenInfo;

// The per-run entry behind a set flag. The filter writes it whenever it sets
// the flag, so a miss means the token was scored elsewhere or edited by hand.
Result<const std::string*> per_run_entry(const TextNotes& map, const char* map_name, const TokenInfo& t,
                                         const char* flag) {
    auto it = map.find(std::string_view(t.reprz));
    if (it == map.end())
        return value_error(fmt::format("token {} has {} set but no entry in {}", unicode::quoted(t.reprz), flag,
                                       map_name));
    return &it->second;
}

// Notes accumulate on the token in a fixed order: the goodware count first, then b64, hexed,
// from_pestudio and reversed, as listed in kNotes.
Result<> append_notes(const ScoringEngine& engine, TokenInfo& t) {
    if (auto it = engine.good_strings_db.find(std::string_view(t.reprz)); it != engine.good_strings_db.end())
        t.notes.push_back(fmt::format("goodware string - occured {} times", it->second));

    // Member pointers let one loop read each flag together with its matching engine map.
    struct FlagNote {
        bool TokenInfo::*flag;
        const char* flag_name;
        const TextNotes ScoringEngine::*map;
        const char* map_name;
        const char* format;
        bool printable_only;
    };
    static constexpr FlagNote kNotes[] = {
        {&TokenInfo::b64, "b64", &ScoringEngine::base64strings, "base64strings", " / base64 encoded string '{}' /",
         false},
        {&TokenInfo::hexed, "hexed", &ScoringEngine::hex_enc_strings, "hex_enc_strings",
         " / hex encoded string '{}' /", true},
        {&TokenInfo::from_pestudio, "from_pestudio", &ScoringEngine::pestudio_marker, "pestudio_marker",
         " / PEStudio Blacklist: {} /", false},
        {&TokenInfo::reversed, "reversed", &ScoringEngine::reversed_strings, "reversed_strings",
         " / reversed goodware string '{}' /", false},
    };
    for (const auto& n : kNotes) {
        if (!(t.*n.flag)) continue;
        auto entry = per_run_entry(engine.*n.map, n.map_name, t, n.flag_name);
        // Notes already pushed stay on t, but t belongs to the by-value vector in
        // generate_rule_strings, so the caller's tokens are untouched.
        if (!entry) return std::move(entry).error();
        const std::string& value = **entry;
        // fmt::runtime is needed because the format string is read from the table rather than
        // written as a literal; only the hex note strips non-ASCII bytes.
        t.notes.push_back(fmt::format(fmt::runtime(n.format),
                                      n.printable_only ? lib::remove_non_ascii_drop(value) : value));
    }
    return Ok{};
}

}  // namespace

Result<std::pair<std::vector<std::string>, uint64_t>> generate_rule_strings(const ScoringEngine& engine,
                                                                             double high_scoring,
                                                                             uint64_t strings_per_rule,
                                                                             std::vector<TokenInfo> tokens,
                                                                             bool comments) {
    score_order(tokens);
    // A strings_per_rule of 0 leaves no lines and a count of 0.
    if (tokens.size() > strings_per_rule) tokens.resize(static_cast<size_t>(strings_per_rule));

    std::vector<std::string> lines;
    lines.reserve(tokens.size());
    uint64_t high = 0;
    uint64_t index = 0;
    for (auto& t : tokens) {
        if (auto noted = append_notes(engine, t); !noted) return std::move(noted).error();
        // A NaN threshold compares false, so it makes no token high-scoring.
        const bool is_high = static_cast<double>(t.score) > high_scoring;
        lines.push_back(types::generate_string_repr(t, index, is_high, comments));
        ++index;
        if (is_high) ++high;
    }
    return std::make_pair(std::move(lines), high);
}

}  // namespace talvorin::scoring::eval
