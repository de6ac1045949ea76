/*
 * Tests filter_opcode_set on binary tokens. It checks that the filter drops tokens whose exact
 * text is in the engine's goodware opcode table, splits each remaining text into two-byte groups
 * joined by spaces, and puts preferred tokens first, each group keeping input order. It also
 * checks that all other token fields carry over and that a split through a UTF-8 character fails
 * the whole set with a Value error.
 */
#include "scoring/eval/filter_opcodes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace talvorin;
using namespace talvorin::scoring::eval;
using types::TokenInfo;

namespace {

// Opcode tokens are BINARY with count 1, and their text is given as hex.
TokenInfo op(std::string hex) { return TokenInfo::make(std::move(hex), 1, types::TokenType::BINARY); }

// Returns only the spaced text (reprz) of each output token, in output order. A failed call is
// recorded and gives an empty list.
std::vector<std::string> filtered(const ScoringEngine& e, const std::vector<std::string>& in) {
    std::vector<TokenInfo> tokens;
    for (auto& s : in) tokens.push_back(op(s));
    auto r = filter_opcode_set(e, std::move(tokens));
    EXPECT_TRUE(r.ok());
    std::vector<std::string> out;
    if (r.ok())
        for (auto& t : *r) out.push_back(t.reprz);
    return out;
}

}  // namespace

TEST(ScoringOpcodeFilter, SpacingAndPreference) {
    struct Case {
        std::string in;
        std::string spaced;
        bool preferred;
    };
    // Spacing splits every two bytes, whatever they are, so "8bf" becomes "8b f". "8b ff" splits
    // into "8b", " f" and "f", which rejoin as "8b  f f". Preference is case-sensitive: "ffffff00"
    // is preferred but "FFFFFF00" is not.
    const std::vector<Case> cases = {
        {"8bff55", "8b ff 55", false}, {"8bf", "8b f", false},        {"a", "a", false},
        {"", "", false},               {"8b34c3", "8b 34 c3", true},  {"34c3", "34 c3", false},
        {"c334", "c3 34", false},      {"ffffff00", "ff ff ff 00", true}, {"00ffffff", "00 ff ff ff", false},
        {"FFFFFF00", "FF FF FF 00", false}, {"8b ff", "8b  f f", false},  // spacing already spaced text again
        {"\xc3\xa9" "a", "\xc3\xa9 a", false},
    };
    ScoringEngine e;
    for (const Case& c : cases) {
        // A token that is preferred comes before one that never is.
        auto out = filtered(e, {"00", c.in});
        ASSERT_EQ(out.size(), 2u) << c.in;
        EXPECT_EQ(c.preferred ? out[0] : out[1], c.spaced) << c.in;
    }
}

TEST(ScoringOpcodeFilter, PreferredFirstEachInInputOrder) {
    ScoringEngine e;
    EXPECT_EQ(filtered(e, {"aa", "8b34c3", "bb", "ffffff01"}),
              (std::vector<std::string>{"8b 34 c3", "ff ff ff 01", "aa", "bb"}));
    EXPECT_TRUE(filtered(e, {}).empty());
}

TEST(ScoringOpcodeFilter, GoodwareDroppedByExactText) {
    ScoringEngine e;
    e.good_opcodes_db = {{"8bff55", 3}};
    e.excludegood = false;  // ignored: goodware opcodes always go
    // Only the exact text "8bff55" is dropped; upper case and spaced forms survive and are spaced
    // as usual.
    EXPECT_EQ(filtered(e, {"8bff55", "8BFF55", "8b ff 55", "c3"}),
              (std::vector<std::string>{"8B FF 55", "8b  f f  55", "c3"}));
}

TEST(ScoringOpcodeFilter, OtherFieldsCarriedOver) {
    ScoringEngine e;
    // A min_score far above the token's -4 does not remove it, so this filter applies no score
    // cut.
    e.min_score = 100;  // no cut here
    TokenInfo t = op("8b34c3");
    t.score = -4;
    t.count = 9;
    t.notes = {"n"};
    t.files.insert("f");
    t.b64 = true;
    auto r = filter_opcode_set(e, {t});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const TokenInfo& o = r->front();
    EXPECT_EQ(o.score, -4);
    EXPECT_EQ(o.count, 9u);
    EXPECT_EQ(o.notes, t.notes);
    EXPECT_EQ(o.files, t.files);
    EXPECT_TRUE(o.b64);
    EXPECT_EQ(o.typ, types::TokenType::BINARY);
}

TEST(ScoringOpcodeFilter, CutInsideCharacterIsRefused) {
    ScoringEngine e;
    // Splitting "a\xc3\xa9" after two bytes would cut the two-byte UTF-8 character, so the whole
    // call fails, including the valid "8b".
    auto r = filter_opcode_set(e, {op("8b"), op("a\xc3\xa9")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Value);
    // The goodware check runs before splitting, so the same text is dropped without error once it
    // is in the table.
    e.good_opcodes_db = {{"a\xc3\xa9", 1}};  // dropped before it would be cut
    EXPECT_TRUE(filter_opcode_set(e, {op("a\xc3\xa9")}).ok());
}
