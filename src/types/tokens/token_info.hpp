// Token records: one extracted string or opcode sequence with its count, files,
// notes, score and flags.
#pragma once

#include "core/error.hpp"
#include "core/text_hash.hpp"
#include "types/tokens/file_set.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvorin::types {

enum class TokenType : uint8_t { ASCII = 0, UTF16LE = 1, BINARY = 2 };

std::string_view kind_name(TokenType t);  // "ASCII", "UTF16LE", "BINARY"

struct TokenInfo {
    std::string reprz;
    uint64_t count = 0;
    TokenType typ = TokenType::ASCII;
    FileSet files;
    std::vector<std::string> notes;
    int64_t score = 0;
    bool fullword = false;
    bool b64 = false;
    bool hexed = false;
    bool reversed = false;
    bool from_pestudio = false;
    bool also_wide = false;
    bool good_string = false;

    // A new token: score 0, fullword set, the other flags clear. Empty text is refused.
    static Result<TokenInfo> create(std::string reprz, uint64_t count, TokenType typ, FileSet files,
                                    std::optional<std::vector<std::string>> notes);
    // The same for callers that guarantee a non-empty text (scanners, opcodes):
    // what every road's freshly extracted token holds before it names a file.
    static TokenInfo make(std::string reprz, uint64_t count, TokenType typ);
};

// Folds `other` into `self`: counts (wrapping) and files added, notes appended,
// larger score, and text, kind and fullword taken from `other`.
void merge(TokenInfo& self, const TokenInfo& other);
void merge(TokenInfo& self, TokenInfo&& other);
// As merge, but text and kind stay; fullword and also_wide are or-ed.
void merge_existed(TokenInfo& self, const TokenInfo& other);
bool contains(const TokenInfo& self, const TokenInfo& other);

// Renderings.
// One rule line, whatever bytes the text and notes hold: control bytes but
// tab become \xNN, and a "*/" inside the notes is written "*\/" so that only
// the final one closes the comment.
std::string generate_string_repr(const TokenInfo& t, uint64_t i, bool is_super_string, bool comments);
std::string summary(const TokenInfo& t);  // str()
std::string debug_form(const TokenInfo& t);

// Hash map from token text to token. Lookups take a string_view without copying.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return hash::text(s); }
};
}  // namespace talvorin::types

#ifdef __GLIBCXX__
// Keep each node's hash: a lookup then compares stored hashes before texts
// instead of hashing every key met in the bucket chain again.
template <>
struct std::__is_fast_hash<talvorin::types::TextHash> : std::false_type {};
#endif

namespace talvorin::types {

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TokenMap = TextMap<TokenInfo>;

// Token-map merge: each source token is folded into the target's entry, an
// empty token being inserted first for a text the target lacks. Consumes `src`.
void merge_stats(TokenMap&& src, TokenMap& dst);

// Saturating signed arithmetic for scores.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);

}  // namespace talvorin::types
