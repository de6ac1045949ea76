/*
 * Recognises text hidden in a token. Each decoder accepts a candidate only when its shape passes,
 * it decodes, and every decoded byte is NUL or printable. reverse_chars reverses UTF-8 by
 * character rather than by byte.
 */
#include "scoring/eval/hidden_text.hpp"

#include "core/codec.hpp"
#include "core/unicode.hpp"
#include "lib/text_utils.hpp"

#include <algorithm>

namespace talvorin::scoring::eval {
namespace {

// Any byte at or above 0x80 fails whether char is signed or not, and an empty input passes.
bool nul_or_printable(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::optional<std::string> decode_base64_candidate(std::string_view candidate) {
    if (!lib::is_base_64(candidate)) return std::nullopt;
    std::optional<std::string> decoded = codec::decode_base64(candidate);
    if (!decoded || !nul_or_printable(*decoded)) return std::nullopt;
    return decoded;
}

std::optional<std::string> decode_hex_candidate(std::string_view candidate) {
    if (!lib::is_hex_encoded(candidate, true) || candidate.size() % 2 != 0) return std::nullopt;
    std::optional<std::string> decoded = codec::decode_hex(candidate);
    if (!decoded || !nul_or_printable(*decoded)) return std::nullopt;
    // The "00" check makes the zero count nonzero before dividing. For "410000000000", 12/10 =
    // 1.2, so it is refused; for "4100000000", 10/8 = 1.25, so it is kept.
    if (candidate.find("00") != std::string_view::npos) {
        const auto zeros = static_cast<double>(std::count(candidate.begin(), candidate.end(), '0'));
        if (static_cast<double>(candidate.size()) / zeros <= 1.2) return std::nullopt;
    }
    return decoded;
}

void reverse_chars(std::string_view text, std::string& out) {
    out.assign(text.rbegin(), text.rend());
    if (unicode::is_ascii(text)) return;
    // Put the bytes of each multi-byte character back in their own order.
    size_t i = 0;
    // Example "aé" (61 C3 A9): the byte reversal gives A9 C3 61, and the "é" span, bytes 1..3 of
    // text, lands at out[0..2) and is flipped back to C3 A9.
    while (i < text.size()) {
        const size_t start = i;
        unicode::next_code_point(text, i);
        const size_t end = text.size() - start;
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(end - (i - start)),
                     out.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

std::string reverse_chars(std::string_view text) {
    std::string out;
    reverse_chars(text, out);
    return out;
}

}  // namespace talvorin::scoring::eval
