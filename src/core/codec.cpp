/*
 * Decodes base64 and hexadecimal text through two 256-entry tables built at compile time, mapping
 * each valid character to its digit value and every other byte to kBad. Base64 digits feed six
 * bits each into an accumulator that releases a byte whenever eight are held, and hex digits are
 * joined in pairs. Any malformed input gives nullopt, never a partial result.
 */
#include "core/codec.hpp"

#include <array>
#include <cstdint>

namespace talvorin::codec {
namespace {

constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> make_base64_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<uint8_t>(i);
        t['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}
constexpr auto kBase64 = make_base64_table();

constexpr std::array<uint8_t, 256> make_hex_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kBad;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<uint8_t>(10 + i);
        t['A' + i] = static_cast<uint8_t>(10 + i);
    }
    return t;
}
constexpr auto kHex = make_hex_table();

// The cast to unsigned char keeps bytes above 0x7F from becoming negative indices; they land on
// kBad entries.
uint8_t at(const std::array<uint8_t, 256>& table, char c) { return table[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // Example: "QQ==" has size 4 and both last characters '=', so pad is 2 and digits is 2.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    const size_t digits = text.size() - pad;
    std::string out;
    out.reserve(digits / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < digits; ++i) {
        const uint8_t v = at(kBase64, text[i]);
        if (v == kBad) return std::nullopt;  // also catches "=" before the padding
        // acc is never cleared; older bits shift out of the 32-bit unsigned value, which is
        // harmless because at most 14 of its low bits are ever read.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // One or two padding characters leave 4 or 2 bits over, which must be zero;
    // a final group of a single digit (6 bits) cannot be padded to a byte.
    if (bits == 6) return std::nullopt;
    // For "QQ==", each 'Q' is 16: twelve bits give byte 0x41 and leave 4 bits equal to 0000, so it
    // passes; "QR==" leaves 0001 and fails.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t hi = at(kHex, text[2 * i]);
        const uint8_t lo = at(kHex, text[2 * i + 1]);
        if (hi == kBad || lo == kBad) return std::nullopt;
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

}  // namespace talvorin::codec
