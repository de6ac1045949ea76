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

struct BlacklistHit {
    int64_t score;
    std::string_view category;  // valid while the blacklist it came from is neither replaced nor destroyed
};

// The blacklist as handed in, with its index by lower-cased key. Both are
// built together whenever the entries are set and never change afterwards,
// so lookups only read and a const engine can be scored on several threads.
// Copies share them.
class IndexedBlacklist {
public:
    IndexedBlacklist() = default;
    IndexedBlacklist(Blacklist entries);  // implicit: an engine's blacklist is set by assigning the map

    const Blacklist& entries() const;

    // The entry whose key equals `text` under full Unicode lower-casing; when
    // several keys differ only in case, the first in the entries' iteration order.
    std::optional<BlacklistHit> lookup(std::string_view text) const;

private:
    struct Table;
    std::shared_ptr<const Table> table_;  // null when there are no entries
};

struct ScoringEngine {
    CountMap good_strings_db;
    CountMap good_imphashes_db;
    CountMap good_exports_db;
    types::TokenMap string_scores;  // per run
    CountMap good_opcodes_db;
    IndexedBlacklist pestudio_strings;
    TextNotes pestudio_marker;  // per run
    TextNotes base64strings;    // per run
    TextNotes hex_enc_strings;  // per run
    TextNotes reversed_strings; // per run
    bool excludegood = false;
    int64_t min_score = 0;
    uint64_t superrule_overlap = 0;
};

// Empties the five per-run maps; nothing else changes.
void clear_context(ScoringEngine& engine);

}  // namespace talvorin::scoring::eval
