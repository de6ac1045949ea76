/*
 * Tests the ASCII and UTF-16LE string scanners, first against fixed cases and then against plain
 * reference readings. Each case gives bytes and a min and max length. The scanner's token map goes
 * through counts(), which checks every token's fields, and the result is compared with an expected
 * text-to-count map. A seeded generator then builds random data for 200 rounds, and both scanners
 * must match reference_ascii and reference_utf16 exactly, including at max length and for a run
 * still open at the end of the data.
 */
#include "processing/files/scanners.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace talvorin;
using processing::files::extract_and_count_ascii_strings;
using processing::files::extract_and_count_utf16_strings;

namespace {

// Passed as max length, it lets no run be cut: in "no bound", 300 'x' bytes give one 300-character
// text.
constexpr uint64_t kNoBound = std::numeric_limits<uint64_t>::max();

using Counts = std::map<std::string, uint64_t>;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// "A" -> 'A', 0; a '\x01' in the text becomes the non-printable unit 0x0141.
std::vector<uint8_t> wide(std::string_view s) {
    std::vector<uint8_t> v;
    for (char c : s) {
        if (c == '\x01') { v.push_back(0x41); v.push_back(0x01); }
        else { v.push_back(static_cast<uint8_t>(c)); v.push_back(0); }
    }
    return v;
}

// Turns a token map into text-to-count and checks each token on the way. Its key must equal its
// reprz and be non-empty, its type must be the one expected, it must hold no files, and fullword
// must be set. EXPECT rather than ASSERT lets every token be checked even after one fails.
Counts counts(const types::TokenMap& m, types::TokenType expected) {
    Counts out;
    for (auto& [k, t] : m) {
        EXPECT_EQ(k, t.reprz);
        EXPECT_EQ(t.typ, expected);
        EXPECT_TRUE(t.files.empty());
        EXPECT_TRUE(t.fullword);
        EXPECT_FALSE(k.empty());
        out[k] = t.count;
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint64_t min_len, max_len;
    Counts expected;
};

std::string big(char c, size_t n) { return std::string(n, c); }

}  // namespace

TEST(ProcessingAsciiScanner, Cases) {
    const std::vector<Case> cases = {
        {"empty", {}, 1, 128, {}},
        {"two runs", bytes(std::string("first\0second\0", 13)), 4, 128, {{"first", 1}, {"second", 1}}},
        {"tab ends a run", bytes("abc\thello"), 4, 128, {{"hello", 1}}},
        {"high byte ends a run, blank starts one", bytes("caf\xe9 latte"), 3, 128, {{"caf", 1}, {" latte", 1}}},
        {"full run drops the next char", bytes("ABCDEFGHIJ"), 2, 4, {{"ABCD", 1}, {"FGHI", 1}}},
        {"remainder below min", bytes("ABCDEF"), 2, 4, {{"ABCD", 1}}},
        {"exactly max then stop", bytes(std::string("ABCD\0", 5)), 2, 4, {{"ABCD", 1}}},
        {"max+1 leaves nothing", bytes("ABCDE"), 1, 4, {{"ABCD", 1}}},
        {"counted three times", bytes(std::string("hello\0hello\0hello", 17)), 5, 128, {{"hello", 3}}},
        {"max 0 counts nothing", bytes("hello world"), 1, 0, {}},
        {"min above max counts nothing", bytes("hello world"), 6, 5, {}},
        {"0x7f and DEL are not printable", bytes("ab\x7f" "cd\x1f" "ef~ "), 2, 128, {{"ab", 1}, {"cd", 1}, {"ef~ ", 1}}},
        {"no bound", bytes(big('x', 300)), 5, kNoBound, {{big('x', 300), 1}}},
        {"min 0 never gives an empty text", bytes(std::string("\0a\0\0", 4)), 0, 128, {{"a", 1}}},
        // Runs crossing the 64-byte blocks of the fast path.
        {"run across block edge", bytes(std::string(60, '\0') + "abcdefgh" + std::string(70, '\0')), 5, 128,
         {{"abcdefgh", 1}}},
        {"long run cut across blocks", bytes(big('a', 130)), 5, 64, {{big('a', 64), 2}}},
        {"run open at end after block", bytes(std::string(64, '\0') + "tail!"), 5, 128, {{"tail!", 1}}},
    };
    for (const auto& c : cases) {
        // Names the case in any failure reported inside the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(counts(extract_and_count_ascii_strings(c.data, c.min_len, c.max_len), types::TokenType::ASCII),
                  c.expected);
    }
}

TEST(ProcessingUtf16Scanner, Cases) {
    auto at_end = wide("ABCDEFG");
    auto inside = wide("ABCDEFG");
    inside.push_back(0);
    inside.push_back(0);
    auto odd = wide("hello");
    // One byte at the front puts every unit at an odd offset. Read from even offsets, the units
    // become 'h'<<8|0x01 and the like, none printable, so nothing is found.
    odd.insert(odd.begin(), 0x01);
    auto final_odd = wide("hello");
    // Odd length: the lone 'Z' forms no unit and is ignored.
    final_odd.push_back('Z');
    auto nul_hello = wide("hello");
    nul_hello.push_back(0);
    nul_hello.push_back(0);
    // In the UTF-16 cases, max only cuts the run still open at the end of data. For "at end cut in
    // two" with min 2 and max 4, "ABCDEFG" gives "ABCD", and the remaining "EFG" (3 ≥ 2) is
    // counted too.
    const std::vector<Case> cases = {
        {"empty", {}, 1, 128, {}},
        {"one byte", {0x41}, 1, 128, {}},
        {"run ended by zero unit", nul_hello, 5, 128, {{"hello", 1}}},
        {"odd offset is not seen", odd, 5, 128, {}},
        {"unit 0x0141 ends a run", wide("abcde\x01" "fghij"), 5, 128, {{"abcde", 1}, {"fghij", 1}}},
        {"inside data counted whole", inside, 2, 4, {{"ABCDEFG", 1}}},
        {"at end cut in two", at_end, 2, 4, {{"ABCD", 1}, {"EFG", 1}}},
        {"at end second piece too short", at_end, 4, 4, {{"ABCD", 1}}},
        {"at end no bound", at_end, 2, kNoBound, {{"ABCDEFG", 1}}},
        {"final odd byte ignored", final_odd, 5, 128, {{"hello", 1}}},
        {"max 0: whole run through second piece", at_end, 2, 0, {{"ABCDEFG", 1}}},
        {"max 0: run inside data still whole", inside, 2, 0, {{"ABCDEFG", 1}}},
        {"second piece is not cut again", wide(big('q', 10)), 1, 3, {{"qqq", 1}, {"qqqqqqq", 1}}},
        {"pieces equal each other", wide("abcabc"), 3, 3, {{"abc", 2}}},
        {"below min", wide("abcd"), 5, 128, {}},
        {"counts", wide(std::string("hello\0hello\0hello", 17)), 5, 128, {{"hello", 3}}},
        {"run across block edge", wide(std::string(60, '\0') + big('w', 20) + std::string(70, '\0')), 5, 8,
         {{big('w', 20), 1}}},
        {"long run at end after blocks", wide(std::string(3, '\0') + big('r', 200)), 5, 128,
         {{big('r', 128), 1}, {big('r', 72), 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(counts(extract_and_count_utf16_strings(c.data, c.min_len, c.max_len), types::TokenType::UTF16LE),
                  c.expected);
    }
}

TEST(ProcessingScanners, AsciiScannerFindsNothingInWideText) {
    auto w = wide("hello");
    // Every character is followed by a zero byte, so each ASCII run is one byte long, below min 2.
    EXPECT_TRUE(extract_and_count_ascii_strings(w, 2, 128).empty());
}

// The fast path must agree with a plain byte-by-byte reading of the rules on
// data full of short runs, long runs and block edges.
namespace {
// A printable byte extends the run only while it is shorter than max. Once the run is full, the
// next byte ends it and is dropped even if printable. With "ABCDEFGHIJ", min 2 and max 4, 'E' and
// 'J' are dropped, leaving "ABCD" and "FGHI".
Counts reference_ascii(const std::vector<uint8_t>& d, uint64_t min, uint64_t max) {
    Counts out;
    std::string run;
    for (uint8_t b : d) {
        if (b >= 0x20 && b <= 0x7e && run.size() < max) { run.push_back(static_cast<char>(b)); continue; }
        if (run.size() >= min) ++out[run];
        run.clear();
    }
    if (run.size() >= min) ++out[run];
    return out;
}
// Units are read little-endian from even offsets, and a final odd byte is skipped by the loop
// bound. Runs ended inside the data are counted whole whatever max is.
Counts reference_utf16(const std::vector<uint8_t>& d, uint64_t min, uint64_t max) {
    Counts out;
    std::string run;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        unsigned u = d[i] | (d[i + 1] << 8);
        if (u >= 0x20 && u <= 0x7e) { run.push_back(static_cast<char>(u)); continue; }
        if (run.size() >= min) ++out[run];
        run.clear();
    }
    if (run.size() >= min) {
        // With max 0 the first piece is empty and skipped, so the whole run is counted through the
        // second piece.
        std::string first = run.substr(0, std::min<uint64_t>(run.size(), max));
        if (!first.empty()) ++out[first];
        // "long run at end after blocks": 200 'r' with max 128 gives 128 and then 72, and 72 ≥ 5
        // so both are counted.
        if (run.size() > max && run.size() - max >= min) ++out[run.substr(max)];
    }
    return out;
}
}  // namespace

TEST(ProcessingScanners, AgreeWithByteByByteReading) {
    // A fixed seed makes every round repeatable. next() is a 64-bit linear congruential step
    // returning its top 31 bits.
    uint64_t state = 0x12345678;
    auto next = [&] { state = state * 6364136223846793005ULL + 1442695040888963407ULL; return state >> 33; };
    const uint64_t mins[] = {1, 2, 3, 5, 6, 31, 63, 64, 65, 100};
    for (int round = 0; round < 200; ++round) {
        // Stretches of every length class: bursts shorter than a block, runs
        // across several 64-element blocks, and noise.
        std::vector<uint8_t> d;
        const size_t target = next() % 1500;
        while (d.size() < target) {
            const uint64_t kind = next() % 5;
            // Pairs of 'a'..'c' and a zero high byte, with one in 40 high bytes set to 1 so that
            // unit ends a run. Its offset parity follows whatever bytes came before.
            if (kind == 4) {  // a wide stretch, at either parity
                for (size_t i = next() % 250; i > 0; --i) {
                    d.push_back(static_cast<uint8_t>('a' + next() % 3));
                    d.push_back(next() % 40 == 0 ? 1 : 0);
                }
                continue;
            }
            // Burst lengths: kind 0 under 8, kind 1 under 70, kind 2 under 300, kind 3 a single
            // random byte.
            const size_t len = kind == 0 ? next() % 8 : kind == 1 ? next() % 70 : kind == 2 ? next() % 300 : 1;
            for (size_t i = 0; i < len; ++i) {
                uint64_t r = next() % 10;
                // Half letters 'a'..'c', 30% zero, 10% 'z' and 10% random bytes. Kind 3 is always
                // random.
                d.push_back(kind == 3 || r == 9 ? static_cast<uint8_t>(next())
                            : r < 5 ? static_cast<uint8_t>('a' + next() % 3) : r < 8 ? 0 : 'z');
            }
        }
        // max under 140 can be 0 or below min, and every fifth round has no bound.
        uint64_t min = mins[next() % 10], max = next() % 140;
        if (round % 5 == 0) max = kNoBound;
        SCOPED_TRACE(round);
        EXPECT_EQ(counts(extract_and_count_ascii_strings(d, min, max), types::TokenType::ASCII),
                  reference_ascii(d, min, max));
        EXPECT_EQ(counts(extract_and_count_utf16_strings(d, min, max), types::TokenType::UTF16LE),
                  reference_utf16(d, min, max));
    }
}
