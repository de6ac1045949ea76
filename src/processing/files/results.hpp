// What extraction found: the facts of every accepted sample and one token map
// per token kind, with the two rules every road shares: the SHA-256 duplicate
// rule (the first held wins) and the UTF-16 folding rule.
#pragma once

#include "processing/files/sample.hpp"
#include "types/file_info/file_info.hpp"
#include "types/tokens/token_info.hpp"

#include <string>
#include <string_view>

namespace talvorin::processing {

using FileInfoMap = types::TextMap<types::FileInfo>;

struct ProcessingResults {
    FileInfoMap file_infos;
    types::TokenMap strings;
    types::TokenMap utf16strings;
    types::TokenMap opcodes;

    // Takes `other` over. Files whose SHA-256 text is already held (including
    // those accepted earlier in this call) are dropped; the others are stored
    // under their keys, replacing an entry under the same key. Tokens are merged
    // once when at least one file of `other` is accepted, never otherwise.
    void merge(ProcessingResults&& other);

    // UTF-16 folding rule on this record's own maps.
    void deduplicate();
};

// SHA-256 duplicate rule: samples are compared by this text alone (plain
// equality, so two empty texts are equal), and a sample whose text a holder
// already holds is dropped with its tokens: the first held wins.
inline const std::string& duplicate_key(const types::FileInfo& info) { return info.sha256; }

// Whether `held` holds a sample with the same duplicate key as `info`.
bool holds_duplicate(const FileInfoMap& held, const types::FileInfo& info);

// The maps that samples are merged into: a record's or a processor's own.
struct SampleMaps {
    FileInfoMap& file_infos;
    types::TokenMap& strings;
    types::TokenMap& utf16strings;
    types::TokenMap& opcodes;
};

// One sample, its tokens already naming it, merged as every road merges one:
// nothing changes when `into` holds a duplicate of it (false); otherwise its
// facts are stored under `name` (replacing those held under it) and each of
// its token maps is merged through the empty token (merge_stats) into the map
// of its kind.
bool merge_sample(SampleMaps into, std::string name, files::SampleResult&& sample);

// UTF-16 folding rule: a UTF-16LE token whose key is also an ASCII key is
// removed; the ASCII token takes its count (wrapping, like every count) and
// files and becomes also_wide. Nothing else of it is kept.
void fold_utf16_into_ascii(types::TokenMap& ascii, types::TokenMap& utf16);

}  // namespace talvorin::processing
