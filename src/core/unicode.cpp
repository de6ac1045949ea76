/*
 * Lower-cases, validates, decodes and debug-quotes UTF-8 text, using ICU for anything beyond
 * ASCII. ASCII text takes byte-level shortcuts, and everything else is decoded into code points or
 * converted through UTF-16. next_code_point is the one decoder that the quoting shares. Each ICU
 * failure in to_lower hands back the input unchanged instead of a partial result.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <vector>

namespace talvorin::unicode {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

char32_t next_code_point(std::string_view s, size_t& i) {
    UChar32 c;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(idx);
    // U8_NEXT gives a negative value for an ill-formed sequence, and that is turned into U+FFFD
    // here.
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        UChar32 c;
        int32_t idx = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
        // Stops at the first ill-formed sequence, so the empty string counts as valid.
        if (c < 0) return false;
        i = static_cast<size_t>(idx);
    }
    return true;
}

std::string to_lower(std::string_view utf8) {
    if (is_ascii(utf8)) {
        std::string out(utf8);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    // UTF-8 -> UTF-16 -> lower -> UTF-8; ICU's full mapping (e.g. U+0130 -> i + U+0307).
    std::vector<UChar> wide(utf8.size() + 1);
    int32_t wlen = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wlen, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(utf8);
    // Leaves room for three output units per input unit, since full lower-casing can lengthen the
    // text.
    std::vector<UChar> lower(static_cast<size_t>(wlen) * 3 + 1);
    err = U_ZERO_ERROR;
    int32_t llen = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wlen, "", &err);
    if (U_FAILURE(err)) return std::string(utf8);
    // Each UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair becomes four bytes
    // for two units.
    std::string out(static_cast<size_t>(llen) * 3 + 1, '\0');
    int32_t olen = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &olen, lower.data(), llen, &err);
    if (U_FAILURE(err)) return std::string(utf8);
    out.resize(static_cast<size_t>(olen));
    return out;
}

namespace {
bool printable(char32_t c) {
    // The blank is a space separator, which the switch would escape, so it is let through first.
    if (c == U' ') return true;
    int8_t cat = u_charType(static_cast<UChar32>(c));
    switch (cat) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_SPACE_SEPARATOR: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}
}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '\\': out += "\\\\"; continue;
                case '"': out += "\\\""; continue;
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                case '\0': out += "\\0"; continue;
                default: break;
            }
            if (b < 0x20 || b == 0x7F) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
            else out.push_back(static_cast<char>(b));
            continue;
        }
        size_t start = i;
        char32_t c = next_code_point(s, i);
        if (!printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND))
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
            out.append(s.substr(start, i - start));
    }
    out.push_back('"');
}

std::string quoted(std::string_view s) {
    std::string out;
    // The extra two bytes are for the surrounding quotes; escapes may still make the string grow.
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

}  // namespace talvorin::unicode
