// What extraction found: the facts of every accepted sample and one token map
// per token kind, with the merge (SHA-256 duplicates: the first held wins) and
// the UTF-16 folding rule.
#pragma once

#include "types/file_info/file_info.hpp"
#include "types/tokens/token_info.hpp"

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

// A UTF-16LE token whose key is also an ASCII key is removed; the ASCII token
// takes its count and files and becomes also_wide. Nothing else of it is kept.
void fold_utf16_into_ascii(types::TokenMap& ascii, types::TokenMap& utf16);

}  // namespace talvorin::processing
