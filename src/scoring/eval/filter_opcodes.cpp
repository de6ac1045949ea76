/*
 * Filters one combination's opcode tokens. Texts found in the goodware opcode table are dropped,
 * and each remaining hexadecimal text must split cleanly at even byte offsets. It is then spaced
 * into byte pairs and placed either among the tokens holding a preferred pattern or among the
 * rest. Preferred tokens come first, and each group keeps its input order.
 */
#include "scoring/eval/filter_opcodes.hpp"

namespace talvorin::scoring::eval {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool cuts_on_boundaries(std::string_view text) {
    // Offset 0 is never tested, because space_pairs puts blanks only before offsets 2, 4, and so
    // on.
    for (size_t i = 2; i < text.size(); i += 2)
        if (is_continuation(text[i])) return false;
    return true;
}

bool preferred(std::string_view spaced) {
    // A "34" pair matches only with a blank on both sides, so "8b 34 ff" is preferred but "34 ff"
    // is not.
    return spaced.find(" 34 ") != std::string_view::npos || spaced.find("ff ff ff ") != std::string_view::npos;
}

}  // namespace

std::string space_pairs(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        if (i) out.push_back(' ');
        out.append(text.substr(i, 2));
    }
    return out;
}

Result<std::vector<types::TokenInfo>> filter_opcode_set(const ScoringEngine& engine,
                                                        std::vector<types::TokenInfo> tokens) {
    std::vector<types::TokenInfo> first, rest;
    for (auto& t : tokens) {
        if (!engine.good_opcodes_db.empty() && engine.good_opcodes_db.contains(t.reprz)) continue;
        if (!cuts_on_boundaries(t.reprz))
            return value_error("opcode text cannot be cut into byte pairs without splitting a character");
        t.reprz = space_pairs(t.reprz);
        (preferred(t.reprz) ? first : rest).push_back(std::move(t));
    }
    // The rest are appended after the preferred tokens, which gives a stable partition.
    first.reserve(first.size() + rest.size());
    for (auto& t : rest) first.push_back(std::move(t));
    return first;
}

}  // namespace talvorin::scoring::eval
