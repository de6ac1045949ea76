// Shape tests for encoded text and the printable-ASCII filter behind the
// module functions of the same names; the string filter and the rule writer
// use them too.
#pragma once

#include <string>
#include <string_view>

namespace talvorin::lib {

// Length a multiple of 4, one or more base64 alphabet characters, then at most
// two "=". Padding is not checked against the length and nothing is decoded.
bool is_base_64(std::string_view s) noexcept;

// One or more hexadecimal digits of either case and nothing else; with
// `check_length`, also an even length.
bool is_hex_encoded(std::string_view s, bool check_length) noexcept;

// The bytes 0x20..0x7E of `bytes`, in order; everything else dropped.
std::string remove_non_ascii_drop(std::string_view bytes);

}  // namespace talvorin::lib
