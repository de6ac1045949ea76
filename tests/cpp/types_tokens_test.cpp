/*
 * Tests for combining token statistics, saturating score arithmetic and the debug rendering of
 * TokenInfo. merge folds a source token into a target: it takes the source text, adds the counts
 * with wrap-around, appends the notes and keeps the larger score. merge_stats moves a map of
 * tokens into another, treating a new text as a merge into a default token.
 */
#include "types/tokens/token_info.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace talvorin::types;

namespace {
TokenInfo tok(std::string text, int64_t score = 0) {
    TokenInfo t = TokenInfo::make(std::move(text), 1, TokenType::ASCII);
    t.score = score;
    return t;
}
}  // namespace

TEST(TypesTokenMerge, IntoEmptyClampsScoreAndKeepsOtherFlagsOff) {
    // A default token has score 0, so the merged score is max(0, -5) = 0 and the source's b64 flag
    // is not carried over.
    TokenInfo empty;
    TokenInfo src = tok("abc", -5);
    src.b64 = true;
    merge(empty, src);
    EXPECT_EQ(empty.reprz, "abc");
    EXPECT_EQ(empty.score, 0);
    EXPECT_TRUE(empty.fullword);
    EXPECT_FALSE(empty.b64);
}

TEST(TypesTokenMerge, CountWrapsAndNotesConcatenate) {
    TokenInfo a = tok("a");
    a.count = std::numeric_limits<uint64_t>::max();
    a.notes = {"x"};
    TokenInfo b = tok("b", -3);
    b.notes = {"x"};
    a.score = -5;
    // The maximum count plus the source count of 1 wraps to 0, and the score becomes max(-5, -3) =
    // -3.
    merge(a, b);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.notes, (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(a.score, -3);
    EXPECT_EQ(a.reprz, "b");
}

TEST(TypesTokenMergeStats, NewTextFromMovedMapMatchesMergeIntoEmpty) {
    TokenMap src, dst;
    TokenInfo t = tok("abc", -3);
    t.also_wide = true;
    t.files.insert("f1");
    src.emplace("abc", t);
    // A text absent from dst must give the same fields as merging into a default token, including
    // the score clamp and the file set.
    merge_stats(std::move(src), dst);
    ASSERT_EQ(dst.size(), 1u);
    TokenInfo expected;
    merge(expected, t);
    const TokenInfo& got = dst.at("abc");
    EXPECT_EQ(got.score, expected.score);
    EXPECT_EQ(got.also_wide, expected.also_wide);
    EXPECT_EQ(got.files, expected.files);
}

TEST(TypesScore, SaturatesInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<int64_t>::max();
    constexpr auto kMin = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(sat_add(kMax, 10), kMax);
    EXPECT_EQ(sat_add(kMin, -10), kMin);
    EXPECT_EQ(sat_sub(kMin, 1), kMin);
    // Subtracting the int64 minimum from 0 would overflow, so the result saturates at the maximum.
    EXPECT_EQ(sat_sub(0, kMin), kMax);
    EXPECT_EQ(sat_add(-3, 5), 2);
}

TEST(TypesRendering, DebugFormListsAllFieldsInOrder) {
    TokenInfo t = tok("ab");
    // Every field appears in declaration order, with sets in braces and lists in brackets.
    EXPECT_EQ(debug_form(t),
              "TokenInfo { reprz: \"ab\", count: 1, typ: ASCII, files: {}, notes: [], score: 0, fullword: true, "
              "b64: false, hexed: false, reversed: false, from_pestudio: false, also_wide: false, good_string: false }");
}
