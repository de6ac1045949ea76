/*
 * Builds the shared, read-only blacklist index and resets the per-run maps between runs.
 */
#include "scoring/eval/scoring_engine.hpp"

#include "core/unicode.hpp"

namespace talvorin::scoring::eval {

// The index points into `entries`, whose nodes stay put: the table is never
// changed once built.
struct IndexedBlacklist::Table {
    Blacklist entries;
    types::TextMap<const Blacklist::mapped_type*> by_lower;
};

// Empty entries leave table_ null, so entries() hands back a static empty map and lookup finds
// nothing.
IndexedBlacklist::IndexedBlacklist(Blacklist entries) {
    if (entries.empty()) return;
    auto table = std::make_shared<Table>();
    table->entries = std::move(entries);
    table->by_lower.reserve(table->entries.size());
    // The pointers are taken after the move, so they refer to the map the table keeps; try_emplace
    // keeps the first key per lower-cased form.
    for (const auto& [key, value] : table->entries) table->by_lower.try_emplace(unicode::to_lower(key), &value);
    table_ = std::move(table);
}

const Blacklist& IndexedBlacklist::entries() const {
    static const Blacklist none;
    return table_ ? table_->entries : none;
}

std::optional<BlacklistHit> IndexedBlacklist::lookup(std::string_view text) const {
    if (!table_) return std::nullopt;
    auto it = table_->by_lower.find(unicode::to_lower(text));
    if (it == table_->by_lower.end()) return std::nullopt;
    // category views the table's own string, so it lives as long as this table does.
    return BlacklistHit{it->second->first, it->second->second};
}

void clear_context(ScoringEngine& engine) {
    engine.string_scores = {};
    engine.pestudio_marker = {};
    engine.base64strings = {};
    engine.hex_enc_strings = {};
    engine.reversed_strings = {};
}

}  // namespace talvorin::scoring::eval
