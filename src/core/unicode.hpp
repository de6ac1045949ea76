// Unicode services the core needs: full lower-casing and the character
// properties behind the quoted debug text. Backed by ICU.
#pragma once

#include <string>
#include <string_view>

namespace talvorin::unicode {

// Full Unicode lower-case mapping of UTF-8 text (root locale). Invalid UTF-8
// sequences are carried over as U+FFFD.
std::string to_lower(std::string_view utf8);

// True when every byte is below 0x80 (lower-casing is then a byte map).
bool is_ascii(std::string_view s);

// Double-quoted debug form: backslash, double quote, tab, CR, LF and NUL
// escaped by name; characters that are not printable (C* and Z* categories
// except the blank) and grapheme extenders as \u{hex}; everything else as is.
void append_quoted(std::string& out, std::string_view utf8);
std::string quoted(std::string_view utf8);

// Decodes one code point at `i`, advancing it; invalid input gives U+FFFD and
// advances one byte.
char32_t next_code_point(std::string_view s, size_t& i);

bool is_valid_utf8(std::string_view s);

}  // namespace talvorin::unicode
