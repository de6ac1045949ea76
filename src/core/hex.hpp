// Lowercase hexadecimal text of raw bytes (digests, opcode tokens).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace talvorin::hex {

// Grows `out` once by two characters per byte, then fills it in place, high nibble first: byte
// 0xA7 appends "a7".
inline void append_lower(std::string& out, std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    for (uint8_t b : bytes) {
        out[at++] = kDigits[b >> 4];
        out[at++] = kDigits[b & 0x0F];
    }
}

// An empty span yields an empty string.
inline std::string lower(std::span<const uint8_t> bytes) {
    std::string out;
    append_lower(out, bytes);
    return out;
}

}  // namespace talvorin::hex
