/*
 * Scores a token against one or both heuristics tables, fetching the matched rows through a cache
 * keyed by the token text.
 */
#include "scoring/heuristics/filter_rg.hpp"

#include "scoring/heuristics/matcher.hpp"
#include "scoring/heuristics/result_cache.hpp"

namespace talvorin::scoring::heuristics {
namespace {

Result<BothTables> rows_of(std::string_view text) {
    if (auto hit = cache_find(text)) return *hit;
    Result<BothTables> rows = match_both(text);
    // Only successful results are cached, so a text that fails is matched again each time.
    if (rows) cache_store(text, *rows);
    return rows;
}

void apply(types::TokenInfo& token, const regex_base::Table& table, const RowSet& rows) {
    int64_t total = 0;
    std::string note;
    for (size_t i = 0; i < table.rows.size(); ++i) {
        if (!rows.test(i)) continue;
        // The scores of the matched rows are summed with types::sat_add, and the token's score
        // takes the total the same way.
        total = types::sat_add(total, table.rows[i].score);
        if (!note.empty()) note += ", ";
        note += table.rows[i].name;
    }
    token.score = types::sat_add(token.score, total);
    token.notes.push_back(std::move(note));
}

}  // namespace

Result<> filter_rg(types::TokenInfo& token, const regex_base::Table& table) {
    Result<BothTables> rows = rows_of(token.reprz);
    if (!rows) return std::move(rows).error();
    // table.id selects this table's row set from the pair that match_both returns.
    apply(token, table, (*rows)[static_cast<size_t>(table.id)]);
    return Ok{};
}

Result<> filter_both(types::TokenInfo& token) {
    Result<BothTables> rows = rows_of(token.reprz);
    if (!rows) return std::move(rows).error();
    for (const regex_base::Table* t : {&regex_base::regex_insensitive(), &regex_base::regex_sensitive()})
        apply(token, *t, (*rows)[static_cast<size_t>(t->id)]);
    return Ok{};
}

}  // namespace talvorin::scoring::heuristics
