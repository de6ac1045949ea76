/*
 * Checks text shape byte by byte, with no decoding and only ASCII ranges.
 */
#include "lib/text_utils.hpp"

namespace talvorin::lib {
namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_base_64(std::string_view s) noexcept {
    if (s.size() % 4 != 0) return false;
    size_t end = s.size();
    // Strips at most two trailing '=' characters. "QQ==" leaves "QQ" to check, while "====" leaves
    // "==", which then fails the alphabet test.
    for (int pad = 0; pad < 2 && end > 0 && s[end - 1] == '='; ++pad) --end;
    // Nothing but padding, or the empty string, is refused.
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i)
        if (!is_base64_char(s[i])) return false;
    return true;
}

bool is_hex_encoded(std::string_view s, bool check_length) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_hex_digit(c)) return false;
    return !check_length || s.size() % 2 == 0;
}

std::string remove_non_ascii_drop(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes)
        if (c >= 0x20 && c <= 0x7E) out.push_back(c);
    return out;
}

}  // namespace talvorin::lib
