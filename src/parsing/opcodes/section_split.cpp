/*
 * Splits one section into pieces and counts a hex token for each piece. The section is scanned for
 * zero runs with memchr, and runs of three or more zeros end the current piece. Each piece,
 * including the final one, goes to add_piece, which drops short or text-like pieces and turns the
 * first 16 bytes into lowercase hex with a count of 1.
 */
#include "core/hex.hpp"
#include "parsing/opcodes/opcodes.hpp"
#include "parsing/opcodes/token_add.hpp"

#include <algorithm>
#include <cstring>

namespace talvorin::parsing::opcodes {
namespace {

constexpr size_t kMinPiece = 8;
constexpr size_t kHead = 16;
constexpr size_t kSeparatorRun = 3;

// Text (ASCII or UTF-16LE of ASCII) is left to the string scanners.
bool looks_like_text(std::span<const uint8_t> head) {
    // A zero byte counts as text, so UTF-16LE of ASCII, where every other byte is 0, is treated as
    // text.
    return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0 || (b >= 0x20 && b <= 0x7E); });
}

void add_piece(std::span<const uint8_t> piece, types::TokenMap& map) {
    if (piece.size() < kMinPiece) return;
    // A piece of 8 to 15 bytes is hexed whole, and a longer piece contributes only its first 16
    // bytes.
    auto head = piece.first(std::min(piece.size(), kHead));
    if (looks_like_text(head)) return;
    std::string text;
    text.reserve(head.size() * 2);
    hex::append_lower(text, head);
    add_token(map, std::move(text), 1);
}

}  // namespace

void process_section_data(std::span<const uint8_t> section, types::TokenMap& map) {
    const uint8_t* const begin = section.data();
    const uint8_t* const end = begin + section.size();
    const uint8_t* piece = begin;
    const uint8_t* p = begin;
    while (p < end) {
        // For example, AA 00 00 BB 00 00 00 CC keeps the two-zero run inside the piece. The
        // three-zero run then ends the piece AA 00 00 BB, which is dropped for being under 8
        // bytes, and CC starts the next piece.
        const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
        if (!zero) break;
        const uint8_t* run_end = zero;
        while (run_end < end && *run_end == 0) ++run_end;
        // Runs of one or two zeros stay inside the current piece.
        if (static_cast<size_t>(run_end - zero) >= kSeparatorRun) {
            add_piece({piece, zero}, map);
            piece = run_end;
        }
        p = run_end;
    }
    // The bytes after the last separator run form the final piece, which is empty when the section
    // ends in zeros.
    add_piece({piece, end}, map);
}

}  // namespace talvorin::parsing::opcodes
