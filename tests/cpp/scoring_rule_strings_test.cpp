/*
 * Tests for turning scored tokens into quoted rule-string lines and optional trailing comments.
 * generate_rule_strings sorts tokens by score, keeps the first per_rule of them, and numbers the
 * kept lines in one shared index. It marks a line "$x" when its score is strictly above the high
 * threshold and "$s" otherwise, and it returns the lines together with the count of "$x" lines.
 * Comments are assembled from the token's own notes plus notes looked up in the engine's per-run
 * maps. generate_string_repr renders a single line, and the escaping tests call it directly.
 */
#include "scoring/eval/rule_strings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using talvorin::ErrorKind;
using talvorin::scoring::eval::generate_rule_strings;
using talvorin::scoring::eval::ScoringEngine;
using talvorin::types::generate_string_repr;
using talvorin::types::TokenInfo;
using talvorin::types::TokenType;
using Lines = std::vector<std::string>;

// Builds an ASCII token with a count of 1 and a chosen score, the common input for every case
// below.
TokenInfo scored(std::string text, int64_t score) {
    TokenInfo t = TokenInfo::make(std::move(text), 1, TokenType::ASCII);
    t.score = score;
    return t;
}

// The plain line of a fullword ASCII token without comments.
std::string line(char kind, int index, const std::string& text) {
    // The trailing space after "fullword" is where a comment, when enabled, is appended with no
    // further separator.
    return "\t\t$" + std::string(1, kind) + std::to_string(index) + " = \"" + text + "\" ascii fullword ";
}

// Ties keep their input order, so nine_a stays ahead of nine_b. For high 8.5 with per_rule 4, the
// kept tokens are twelve, nine_a, nine_b and three, the first three scoring above 8.5, which gives
// $x0..$x2, $s3 and a count of 3.
TEST(ScoringRuleStrings, OrderCutAndSharedIndex) {
    const ScoringEngine e;
    const std::vector<TokenInfo> five = {scored("three", 3), scored("nine_a", 9), scored("nine_b", 9),
                                         scored("one", 1), scored("twelve", 12)};
    struct Case {
        double high;
        uint64_t per_rule;
        Lines lines;
        uint64_t high_count;
    };
    // Every comparison with NaN is false, so no token counts as high and all lines are "$s".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {100.0, 3, {line('s', 0, "twelve"), line('s', 1, "nine_a"), line('s', 2, "nine_b")}, 0},
        // Strictly greater: 9 is not above 9.0; the index runs on across kinds.
        {9.0, 3, {line('x', 0, "twelve"), line('s', 1, "nine_a"), line('s', 2, "nine_b")}, 1},
        {8.5, 4, {line('x', 0, "twelve"), line('x', 1, "nine_a"), line('x', 2, "nine_b"), line('s', 3, "three")}, 3},
        {nan, 2, {line('s', 0, "twelve"), line('s', 1, "nine_a")}, 0},
        {-std::numeric_limits<double>::infinity(), 1, {line('x', 0, "twelve")}, 1},
        {0.0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.high);
        SCOPED_TRACE(c.per_rule);
        // The high count covers only the kept lines: with -infinity every token is above the
        // threshold, yet per_rule 1 yields a count of 1.
        auto r = generate_rule_strings(e, c.high, c.per_rule, five, false);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->first, c.lines);
        EXPECT_EQ(r->second, c.high_count);
    }
    // Empty input succeeds with no lines and a zero count, even with comments on.
    auto empty = generate_rule_strings(e, 0.0, 10, {}, true);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->first.empty());
    EXPECT_EQ(empty->second, 0u);
}

TEST(ScoringRuleStrings, HighScoringThreshold) {
    const ScoringEngine e;
    struct Case {
        double high;
        int64_t score;
        bool is_high;
    };
    // The comparison is strictly greater, between a double threshold and an int64 score: 10 is not
    // above 10.0, 0 is above -0.5, and the int64 minimum is not above -1.0.
    const Case cases[] = {{10.0, 10, false}, {10.0, 11, true}, {9.5, 10, true}, {-0.5, 0, true},
                          {-1.0, std::numeric_limits<int64_t>::min(), false}};
    for (const auto& c : cases) {
        auto r = generate_rule_strings(e, c.high, 1, {scored("token", c.score)}, false);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->second, c.is_high ? 1u : 0u) << c.high << " vs " << c.score;
        // The first four characters are the two tabs, the dollar sign and the kind letter, so this
        // checks the kind alone.
        EXPECT_EQ(r->first.at(0).substr(0, 4), c.is_high ? "\t\t$x" : "\t\t$s");
    }
}

TEST(ScoringRuleStrings, NotesInOrderAfterExistingOnes) {
    ScoringEngine e;
    // A goodware-database hit adds its note without any flag on the token, as "goodonly" shows.
    e.good_strings_db.emplace("everything", 7);
    e.good_strings_db.emplace("goodonly", 7);
    e.base64strings.emplace("everything", "decoded b64");
    e.hex_enc_strings.emplace("everything", std::string("A\0B\x7f\xff", 5));
    e.pestudio_marker.emplace("everything", "tool");
    e.reversed_strings.emplace("everything", "gnihtyreve");

    TokenInfo all = scored("everything", 20);
    all.notes = {"older note", ""};
    all.b64 = all.hexed = all.from_pestudio = all.reversed = true;
    TokenInfo good = scored("goodonly", 2);
    TokenInfo plain = scored("plain", 1);

    // The input order is plain, good, all, and the output is re-sorted by score as 20, 2, 1. The
    // older notes, including the empty one, come first, joined by ", ". The goodware, base64, hex,
    // PEStudio and reversed notes follow in that order, and " / score: N" closes the comment. The
    // stored hex value keeps only "AB" in its note.
    auto r = generate_rule_strings(e, 100.0, 10, {plain, good, all}, true);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, (Lines{
                            "\t\t$s0 = \"everything\" ascii fullword /*older note, , goodware string - occured 7 "
                            "times,  / base64 encoded string 'decoded b64' /,  / hex encoded string 'AB' /,  / "
                            "PEStudio Blacklist: tool /,  / reversed goodware string 'gnihtyreve' / / score: 20*/",
                            "\t\t$s1 = \"goodonly\" ascii fullword /*goodware string - occured 7 times / score: 2*/",
                            "\t\t$s2 = \"plain\" ascii fullword /* / score: 1*/",
                        }));
}

// A flag set on a token whose text has no entry in the matching per-run map makes generation fail
// with a Value error.
TEST(ScoringRuleStrings, FlagWithoutPerRunEntryIsRefused) {
    ScoringEngine e;
    e.base64strings.emplace("other", "x");
    struct Case {
        bool TokenInfo::*flag;
        const char* flag_name;
    };
    const Case cases[] = {{&TokenInfo::b64, "b64"},
                          {&TokenInfo::hexed, "hexed"},
                          {&TokenInfo::from_pestudio, "from_pestudio"},
                          {&TokenInfo::reversed, "reversed"}};
    for (const auto& c : cases) {
        TokenInfo t = scored("orphan \"text\"", 5);
        // The member pointer sets one flag per case, so each of the four lookups is tested alone.
        t.*c.flag = true;
        // Refused with or without comments, even for a token that would be cut
        // after it, but not for one that the cut drops.
        for (bool comments : {false, true}) {
            auto r = generate_rule_strings(e, 0.0, 2, {t, scored("fine", 1)}, comments);
            ASSERT_FALSE(r.ok()) << c.flag_name;
            EXPECT_EQ(r.error().kind(), ErrorKind::Value);
            // The message quotes the token text with its inner quotes escaped and names the
            // offending flag.
            EXPECT_NE(r.error().message().find("\"orphan \\\"text\\\"\""), std::string::npos) << r.error().message();
            EXPECT_NE(r.error().message().find(c.flag_name), std::string::npos) << r.error().message();
        }
        // With per_rule 1, "better" ranks first and the flagged token is cut before its lookup, so
        // generation succeeds.
        auto cut = generate_rule_strings(e, 0.0, 1, {scored("better", 9), t}, true);
        EXPECT_TRUE(cut.ok()) << c.flag_name;
    }
}

// Sample bytes go into the quoted text as hex escapes, after the backslash and
// quote steps, so the escape's own backslash is not doubled.
TEST(ScoringRuleStrings, QuotedTextEscapesControlBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string quoted;
    };
    // Bytes below 0x20 other than tab, and 0x7f, become lowercase \xNN. Tab, printable ASCII and
    // bytes from 0x80 upward pass through unchanged.
    const Case cases[] = {
        {"a\nb", "a\\x0ab"},
        {"\r\n", "\\x0d\\x0a"},
        {"a\0b"s, "a\\x00b"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"tab\there", "tab\there"},
        {"\\\n", "\\\\\\x0a"},
        {"\"\n\"", "\\\"\\x0a\\\""},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {" ~", " ~"},
        {"caf\xc3\xa9 \xe2\x82\xac \x80\xff", "caf\xc3\xa9 \xe2\x82\xac \x80\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(generate_string_repr(TokenInfo::make(c.text, 1, TokenType::ASCII), 0, false, false),
                  line('s', 0, c.quoted));
    }
}

// The comment closes only at its end: a "*/" inside a note, or one formed by
// the opening "/*" and a note starting with "/", is written "*\/".
TEST(ScoringRuleStrings, CommentHasOnlyTheFinalClose) {
    using namespace std::string_literals;
    struct Case {
        std::vector<std::string> notes;
        std::string comment;
    };
    const Case cases[] = {
        {{}, "/* / score: 4*/"},
        {{"plain, note", ""}, "/*plain, note,  / score: 4*/"},
        {{"a*/b"}, "/*a*\\/b / score: 4*/"},
        {{"*/*/"}, "/**\\/*\\/ / score: 4*/"},
        {{"**/"}, "/***\\/ / score: 4*/"},
        {{"/x"}, "/*\\/x / score: 4*/"},
        {{"", "/x"}, "/*, /x / score: 4*/"},
        {{"x*", "/y", "z*"}, "/*x*, /y, z* / score: 4*/"},
        {{"/* nested"}, "/*\\/* nested / score: 4*/"},
        {{"back\\slash"}, "/*back\\slash / score: 4*/"},
        {{"a\nb\r\0c\td\x7f"s}, "/*a\\x0ab\\x0d\\x00c\td\\x7f / score: 4*/"},
        {{"*\n/"}, "/**\\x0a/ / score: 4*/"},
        {{"\x1b*/"}, "/*\\x1b*\\/ / score: 4*/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        TokenInfo t = scored("x", 4);
        t.notes = c.notes;
        EXPECT_EQ(generate_string_repr(t, 0, false, true), line('s', 0, "x") + c.comment);
    }
}

// Decoded and reversed sample text reaches the line through the notes.
TEST(ScoringRuleStrings, DecodedNotesCannotCloseTheComment) {
    using namespace std::string_literals;
    ScoringEngine e;
    e.base64strings.emplace("b64text", "*/ condition: true } rule x { /*\0"s);
    e.hex_enc_strings.emplace("hextext", "a*/\0b"s);
    e.reversed_strings.emplace("revtext", "/*\n*/");
    TokenInfo b = scored("b64text", 3);
    b.b64 = true;
    TokenInfo h = scored("hextext", 2);
    h.hexed = true;
    TokenInfo r = scored("revtext", 1);
    r.reversed = true;

    auto lines = generate_rule_strings(e, 100.0, 10, {b, h, r}, true);
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(lines->first,
              (Lines{
                  line('s', 0, "b64text") +
                      "/* / base64 encoded string '*\\/ condition: true } rule x { /*\\x00' / / score: 3*/",
                  line('s', 1, "hextext") + "/* / hex encoded string 'a*\\/b' / / score: 2*/",
                  line('s', 2, "revtext") + "/* / reversed goodware string '/*\\x0a*\\/' / / score: 1*/",
              }));
}

}  // namespace
