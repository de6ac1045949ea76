// Tests for text hidden inside a string token: base64, hexadecimal, and
// reversal. A decoding counts only when every decoded byte is NUL or printable
// ASCII, so binary blobs that merely look encoded earn nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvorin::scoring::eval {

// The decoded text when `candidate` has the base64 shape and decodes strictly
// to NUL or printable bytes.
std::optional<std::string> decode_base64_candidate(std::string_view candidate);

// The decoded text when `candidate` is an even run of hex digits that decodes
// to NUL or printable bytes and is not mostly zeros (length over "0" count at
// most 1.2 with a "00" in it: padding, not text).
std::optional<std::string> decode_hex_candidate(std::string_view candidate);

// The characters of `text` (UTF-8) in reverse order; bytes of an invalid
// sequence are kept as they are.
std::string reverse_chars(std::string_view text);
void reverse_chars(std::string_view text, std::string& out);  // reuses out's buffer

}  // namespace talvorin::scoring::eval
