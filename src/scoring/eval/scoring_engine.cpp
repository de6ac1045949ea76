#include "scoring/eval/scoring_engine.hpp"

#include "core/unicode.hpp"

namespace talvorin::scoring::eval {

struct BlacklistIndex {
    types::TextMap<std::pair<int64_t, std::string>> by_lower;
    size_t source_size = 0;  // a cheap guard against a missed blacklist_changed()
};

void clear_context(ScoringEngine& engine) {
    engine.string_scores = {};
    engine.pestudio_marker = {};
    engine.base64strings = {};
    engine.hex_enc_strings = {};
    engine.reversed_strings = {};
}

void blacklist_changed(ScoringEngine& engine) { engine.blacklist_index.reset(); }

namespace {

std::shared_ptr<const BlacklistIndex> build_index(const Blacklist& blacklist) {
    auto index = std::make_shared<BlacklistIndex>();
    index->source_size = blacklist.size();
    index->by_lower.reserve(blacklist.size());
    for (const auto& [key, value] : blacklist) index->by_lower.try_emplace(unicode::to_lower(key), value);
    return index;
}

}  // namespace

void prepare_blacklist(ScoringEngine& engine) {
    if (engine.pestudio_strings.empty()) return;
    if (!engine.blacklist_index || engine.blacklist_index->source_size != engine.pestudio_strings.size())
        engine.blacklist_index = build_index(engine.pestudio_strings);
}

std::optional<BlacklistHit> blacklist_lookup(ScoringEngine& engine, std::string_view text) {
    if (engine.pestudio_strings.empty()) return std::nullopt;
    prepare_blacklist(engine);
    const auto& by_lower = engine.blacklist_index->by_lower;
    auto it = by_lower.find(unicode::to_lower(text));
    if (it == by_lower.end()) return std::nullopt;
    return BlacklistHit{it->second.first, it->second.second};
}

}  // namespace talvorin::scoring::eval
