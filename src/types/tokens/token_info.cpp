#include "types/tokens/token_info.hpp"

#include "core/unicode.hpp"

#include <fmt/format.h>

#include <limits>

namespace talvorin::types {

std::string_view kind_name(TokenType t) {
    switch (t) {
        case TokenType::ASCII: return "ASCII";
        case TokenType::UTF16LE: return "UTF16LE";
        case TokenType::BINARY: return "BINARY";
    }
    return "ASCII";
}

Result<TokenInfo> TokenInfo::create(std::string reprz, uint64_t count, TokenType typ, FileSet files,
                                    std::optional<std::vector<std::string>> notes) {
    if (reprz.empty()) return value_error("token text must not be empty");
    TokenInfo t = make(std::move(reprz), count, typ);
    t.files = std::move(files);
    if (notes) t.notes = std::move(*notes);
    return t;
}

TokenInfo TokenInfo::make(std::string reprz, uint64_t count, TokenType typ) {
    TokenInfo t;
    t.reprz = std::move(reprz);
    t.count = count;
    t.typ = typ;
    t.fullword = true;
    return t;
}

void merge(TokenInfo& self, const TokenInfo& other) {
    self.count += other.count;  // wraps modulo 2^64 by design
    self.files.merge(other.files);
    self.reprz = other.reprz;
    self.notes.insert(self.notes.end(), other.notes.begin(), other.notes.end());
    if (other.score > self.score) self.score = other.score;
    self.typ = other.typ;
    self.fullword = other.fullword;
}

void merge(TokenInfo& self, TokenInfo&& other) {
    self.count += other.count;
    if (self.files.empty()) self.files = std::move(other.files);
    else self.files.merge(other.files);
    self.reprz = std::move(other.reprz);
    if (self.notes.empty()) self.notes = std::move(other.notes);
    else for (auto& n : other.notes) self.notes.push_back(std::move(n));
    if (other.score > self.score) self.score = other.score;
    self.typ = other.typ;
    self.fullword = other.fullword;
}

void merge_existed(TokenInfo& self, const TokenInfo& other) {
    self.count += other.count;
    self.files.merge(other.files);
    self.notes.insert(self.notes.end(), other.notes.begin(), other.notes.end());
    if (other.score > self.score) self.score = other.score;
    self.fullword = self.fullword || other.fullword;
    self.also_wide = self.also_wide || other.also_wide;
}

bool contains(const TokenInfo& self, const TokenInfo& other) {
    return self.reprz.find(other.reprz) != std::string::npos;
}

void merge_stats(TokenMap&& src, TokenMap& dst) {
    // Sized up front only when everything moves over. Reserving for
    // dst + src on every call would rehash the whole target each time it is
    // merged into (most source texts are usually present already), which made
    // a run's merge quadratic in its number of files.
    if (dst.empty()) dst.reserve(src.size());
    while (!src.empty()) {
        auto node = src.extract(src.begin());
        auto it = dst.find(node.key());
        if (it == dst.end()) {
            // New text: merging into the empty token keeps the source's text, kind,
            // fullword, count, files and notes, clamps the score at 0 and clears the
            // other six flags.
            TokenInfo& t = node.mapped();
            if (t.score < 0) t.score = 0;
            t.b64 = t.hexed = t.reversed = t.from_pestudio = t.also_wide = t.good_string = false;
            dst.insert(std::move(node));
        } else {
            merge(it->second, std::move(node.mapped()));
        }
    }
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

namespace {
// Raw control bytes would split the rule line or smuggle bytes a rule parser
// rejects; tab is left alone because rule text tolerates it.
bool needs_hex_escape(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
}

void append_hex_escape(std::string& out, char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    out += "\\x";
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0x0F]);
}
}  // namespace

std::string generate_string_repr(const TokenInfo& t, uint64_t i, bool is_super_string, bool comments) {
    std::string out;
    size_t size = t.reprz.size() + 48;
    if (comments)
        for (const auto& n : t.notes) size += n.size() + 2;
    out.reserve(size);
    out += "\t\t$";
    out += is_super_string ? 'x' : 's';
    fmt::format_to(std::back_inserter(out), "{}", i);
    out += " = \"";
    // Backslashes are doubled first, then quotes get their own backslash; the
    // backslash of a hex escape is written after both, so it stays single.
    for (char c : t.reprz) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (needs_hex_escape(c)) append_hex_escape(out, c);
        else out.push_back(c);
    }
    out += "\" ";
    if (t.typ == TokenType::UTF16LE) out += "wide";
    else if (t.also_wide) out += "ascii wide";
    else out += "ascii";
    out += ' ';
    if (t.fullword) out += "fullword";
    out += ' ';
    if (comments) {
        out += "/*";
        for (size_t k = 0; k < t.notes.size(); ++k) {
            if (k) out += ", ";
            // Notes quote sample content, so a "*/" in one would end the comment
            // and turn the rest into rule source. Checking the byte already
            // written also catches a note that starts with "/" right after the
            // opening "/*". The separators and the score tail never put a "*"
            // right before a "/", so the closing "*/" stays the only one.
            for (char c : t.notes[k]) {
                if (needs_hex_escape(c)) append_hex_escape(out, c);
                else if (c == '/' && out.back() == '*') out += "\\/";
                else out.push_back(c);
            }
        }
        fmt::format_to(std::back_inserter(out), " / score: {}*/", t.score);
    }
    return out;
}

namespace {
const char* word(bool b) { return b ? "true" : "false"; }

void append_set(std::string& out, const FileSet& files) {
    out += '{';
    bool first = true;
    for (auto& n : files) {
        if (!first) out += ", ";
        first = false;
        unicode::append_quoted(out, *n);
    }
    out += '}';
}
}  // namespace

std::string summary(const TokenInfo& t) {
    std::string out = unicode::quoted(t.reprz);
    fmt::format_to(std::back_inserter(out), "\t\t{{score={}, count={}, typ={}, files=", t.score, t.count,
                   kind_name(t.typ));
    append_set(out, t.files);
    fmt::format_to(std::back_inserter(out), ", fullword={}, b64={}, hexed={}, reversed={}, pestud={}}}",
                   word(t.fullword), word(t.b64), word(t.hexed), word(t.reversed), word(t.from_pestudio));
    return out;
}

std::string debug_form(const TokenInfo& t) {
    std::string out = "TokenInfo { reprz: ";
    unicode::append_quoted(out, t.reprz);
    fmt::format_to(std::back_inserter(out), ", count: {}, typ: {}, files: ", t.count, kind_name(t.typ));
    append_set(out, t.files);
    out += ", notes: [";
    for (size_t k = 0; k < t.notes.size(); ++k) {
        if (k) out += ", ";
        unicode::append_quoted(out, t.notes[k]);
    }
    fmt::format_to(std::back_inserter(out),
                   "], score: {}, fullword: {}, b64: {}, hexed: {}, reversed: {}, from_pestudio: {}, "
                   "also_wide: {}, good_string: {} }}",
                   t.score, word(t.fullword), word(t.b64), word(t.hexed), word(t.reversed), word(t.from_pestudio),
                   word(t.also_wide), word(t.good_string));
    return out;
}

}  // namespace talvorin::types
