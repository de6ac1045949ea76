// Strict base64 and hexadecimal decoders for the hidden-text tests of the
// string filter: a text counts as encoded only when it decodes exactly, so
// anything lenient decoders would forgive (missing or extra padding, stray
// low bits, odd digit counts) is a failure here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvorin::codec {

// Standard alphabet (A-Z a-z 0-9 + /), length a multiple of 4, "=" only as
// the final one or two characters, and the bits the padding drops all zero.
std::optional<std::string> decode_base64(std::string_view text);

// Two digits per byte, either letter case, nothing else.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace talvorin::codec
