/*
 * Tests text helpers: the base64 and hex shape checks, dropping of non-printable bytes, the strict
 * decoders in codec, and the hidden-text candidates and character reversal used by scoring. Each
 * table-driven test prints the failing input beside the mismatch.
 */
#include "core/codec.hpp"
#include "lib/text_utils.hpp"
#include "scoring/eval/hidden_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace talvorin;

TEST(LibTextUtils, Base64Shape) {
    struct Case {
        std::string text;
        bool expected;
    };
    // A true case needs a length that is a multiple of four, only standard alphabet characters and
    // at most two '=' at the end; "a===" fails with three, "ab-_" with the URL-safe pair, and any
    // newline or non-ASCII byte fails.
    const std::vector<Case> cases = {
        {"", false},         {"abc", false},    {"abc===", false}, {"ab=c", false},     {"====", false},
        {"ab-_", false},     {"abc\n", false},  {"abcd", true},    {"ab==", true},      {"abc=", true},
        {"AB+/", true},      {"a===", false},   {"abcdab==", true}, {"ab=\n", false},   {"abc\xc3\xa9", false},
        {"abcd\n", false},   {"=abc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(lib::is_base_64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LibTextUtils, HexShape) {
    struct Case {
        std::string text;
        bool check_length;
        bool expected;
    };
    // check_length adds an even-length rule: "abc" passes without it and fails with it; empty text
    // fails either way, and a "0x" prefix, space or newline is never hex.
    const std::vector<Case> cases = {
        {"", true, false},     {"", false, false},      {"ab cd", false, false}, {"0x41", false, false},
        {"4142\n", false, false}, {"abc", true, false}, {"abc", false, true},    {"aBcD", true, true},
        {"g0", false, false},  {"0123456789abcdefABCDEF", true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lib::is_hex_encoded(c.text, c.check_length), c.expected) << '"' << c.text << '"' << c.check_length;
}

TEST(LibTextUtils, RemoveNonAsciiDrop) {
    // The explicit length keeps the NUL inside the string, and the split literal stops C from
    // being read as part of the \xff escape; both NUL and 0xff are dropped.
    EXPECT_EQ(lib::remove_non_ascii_drop(std::string("A\0B\xff" "C", 5)), "ABC");
    EXPECT_EQ(lib::remove_non_ascii_drop(""), "");
    // Tab, newline and DEL go too, while space and '~' stay.
    EXPECT_EQ(lib::remove_non_ascii_drop("a\tb\nc\x7f d~"), "abc d~");
    EXPECT_EQ(lib::remove_non_ascii_drop("caf\xc3\xa9"), "caf");
}

TEST(CoreCodec, Base64IsStrict) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // Empty input decodes to empty; a second padded group after the first, as in "SGk=SGk=", is
    // refused as well.
    const std::vector<Case> cases = {
        {"SGVsbG8gV29ybGQh", "Hello World!"},
        {"SGk=", "Hi"},
        {"SA==", "H"},
        {"", ""},
        {"SGk", std::nullopt},     // padding missing
        {"SGl=", std::nullopt},    // leftover bits not zero
        {"SB==", std::nullopt},    // leftover bits not zero
        {"S===", std::nullopt},    // one digit cannot make a byte
        {"SG=k", std::nullopt},    // padding in the middle
        {"SGk=SGk=", std::nullopt},
        {"SG-_", std::nullopt},    // URL-safe alphabet is not accepted
        {"AAAA", std::string(3, '\0')},
    };
    for (const Case& c : cases) EXPECT_EQ(codec::decode_base64(c.text), c.expected) << c.text;
}

TEST(CoreCodec, HexTakesPairsOfEitherCase) {
    EXPECT_EQ(codec::decode_hex("48656c6C6F21"), "Hello!");
    EXPECT_EQ(codec::decode_hex(""), "");
    // Three digits leave half a byte, so decoding fails rather than truncating.
    EXPECT_EQ(codec::decode_hex("414"), std::nullopt);
    EXPECT_EQ(codec::decode_hex("4g"), std::nullopt);
    EXPECT_EQ(codec::decode_hex("00ff"), std::string("\0\xff", 2));
}

TEST(ScoringHiddenText, Candidates) {
    using scoring::eval::decode_base64_candidate;
    using scoring::eval::decode_hex_candidate;
    EXPECT_EQ(decode_base64_candidate("SGVsbG8gV29ybGQh"), "Hello World!");
    EXPECT_EQ(decode_base64_candidate("AAECAw=="), std::nullopt);  // decodes to control bytes
    EXPECT_EQ(decode_base64_candidate("QQBC"), std::string("A\0B", 3));
    EXPECT_EQ(decode_hex_candidate("48656c6c6f21"), "Hello!");
    EXPECT_EQ(decode_hex_candidate("4100410041004100"), std::string("A\0A\0A\0A\0", 8));  // 16 / 8 = 2.0
    // This and the next input both have twelve digits, yet this one, with more zero bytes, is
    // refused.
    EXPECT_EQ(decode_hex_candidate("000000000041"), std::nullopt);                      // 12 / 10 = 1.2
    EXPECT_EQ(decode_hex_candidate("000000004142"), std::string("\0\0\0\0AB", 6));     // 12 / 8 = 1.5
    EXPECT_EQ(decode_hex_candidate("0102"), std::nullopt);                              // control bytes
    EXPECT_EQ(decode_hex_candidate("4142434"), std::nullopt);
}

TEST(ScoringHiddenText, ReverseByCharacters) {
    using scoring::eval::reverse_chars;
    EXPECT_EQ(reverse_chars("abc"), "cba");
    EXPECT_EQ(reverse_chars(""), "");
    // The split literal keeps 'a' out of the \xa9 escape; the two-byte character moves as one
    // unit.
    EXPECT_EQ(reverse_chars("a\xc3\xa9z"), "z\xc3\xa9" "a");
    EXPECT_EQ(reverse_chars("\xf0\x9f\x98\x80x"), "x\xf0\x9f\x98\x80");
    // An invalid byte is kept rather than dropped, so the length stays three.
    EXPECT_EQ(reverse_chars("a\xffz").size(), 3u);
}
