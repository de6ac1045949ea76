// The scoring state of an analysis: goodware databases and blacklist handed in
// by the caller, three settings, and the per-run maps in which the string
// filter records why a string scored as it did.
#pragma once

#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvorin::scoring::eval {

using CountMap = types::TextMap<uint64_t>;                           // text -> times seen in goodware
using Blacklist = types::TextMap<std::pair<int64_t, std::string>>;  // text -> (score, category)
using TextNotes = types::TextMap<std::string>;                       // token text -> what it revealed

struct BlacklistIndex;

struct ScoringEngine {
    CountMap good_strings_db;
    CountMap good_imphashes_db;
    CountMap good_exports_db;
    types::TokenMap string_scores;  // per run
    CountMap good_opcodes_db;
    Blacklist pestudio_strings;
    TextNotes pestudio_marker;  // per run
    TextNotes base64strings;    // per run
    TextNotes hex_enc_strings;  // per run
    TextNotes reversed_strings; // per run
    bool excludegood = false;
    int64_t min_score = 0;
    uint64_t superrule_overlap = 0;

    // Not part of the record: the blacklist keyed by lower-cased text, built on
    // the first lookup. Whoever replaces or edits `pestudio_strings` must call
    // blacklist_changed(). Copies of the engine share it; it is immutable.
    std::shared_ptr<const BlacklistIndex> blacklist_index;
};

// Empties the five per-run maps; nothing else changes.
void clear_context(ScoringEngine& engine);

// Drops the blacklist index so that the next lookup sees the new blacklist.
void blacklist_changed(ScoringEngine& engine);

struct BlacklistHit {
    int64_t score;
    std::string_view category;  // valid until the blacklist or its index changes
};

// Builds the blacklist index if it is missing or stale. Once it is built,
// lookups only read the engine and may run on several threads at once.
void prepare_blacklist(ScoringEngine& engine);

// The blacklist entry whose key equals `text` under full Unicode lower-casing;
// when several keys differ only in case, the first in the map's iteration order.
std::optional<BlacklistHit> blacklist_lookup(ScoringEngine& engine, std::string_view text);

}  // namespace talvorin::scoring::eval
