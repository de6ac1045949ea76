/*
 * Tests two functions over token records. combination_key turns a file set into one key: the names
 * sorted byte by byte and joined with ':'. extract_stats_by_file copies each token into a list for
 * every file it names, but only when its count falls in a range. That range takes the lower bound
 * and leaves out the upper one, and an absent bound leaves that end open. Tokens come from tok,
 * which starts from TokenInfo::make and then sets the files, and the lists are sorted before they
 * are compared.
 */
#include "scoring/eval/combinations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using talvorin::scoring::eval::combination_key;
using talvorin::scoring::eval::extract_stats_by_file;
using talvorin::scoring::eval::PerFileMap;
using talvorin::types::FileSet;
using talvorin::types::TokenInfo;
using talvorin::types::TokenMap;
using talvorin::types::TokenType;

FileSet files_of(std::initializer_list<const char*> names) {
    FileSet s;
    for (const char* n : names) s.insert(std::string(n));
    return s;
}

// make gives a token that names no file yet, so the files are assigned after it; the kind defaults
// to ASCII.
TokenInfo tok(std::string text, uint64_t count, std::initializer_list<const char*> names,
              TokenType typ = TokenType::ASCII) {
    TokenInfo t = TokenInfo::make(std::move(text), count, typ);
    t.files = files_of(names);
    return t;
}

// Keeps the vector's order, so callers sort the result when that order comes from a hash map.
std::vector<std::string> texts(const std::vector<TokenInfo>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.reprz);
    return out;
}

TEST(AnalysisCombinationKey, SortedByteWiseAndJoined) {
    struct Case {
        std::initializer_list<const char*> names;
        const char* key;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"b", "a"}, "a:b"},
        {{"/s/z", "/s/B", "/s/a"}, "/s/B:/s/a:/s/z"},
        // Byte-wise: 0xC3 (first byte of "é") sorts after every ASCII byte.
        {{"\xc3\xa9", "z"}, "z:\xc3\xa9"},
        // Names holding the separator: two different sets, one key.
        {{"a:b", "c"}, "a:b:c"},
        {{"a", "b:c"}, "a:b:c"},
        {{"", "x"}, ":x"},
    };
    // The empty name sorts before "x", which gives ":x"; an empty set gives the empty key.
    for (const auto& c : cases) EXPECT_EQ(combination_key(files_of(c.names)), c.key);
}

TEST(AnalysisExtractStatsByFile, BoundsAndCopies) {
    TokenMap tokens;
    // The counts sit at the edges of the ranges used below: 0 at the lower bound, 19 and 20 on
    // either side of the upper bound 20, and UINT64_MAX with the value one below it at the top.
    for (auto t : {tok("zero", 0, {"a"}), tok("nineteen", 19, {"a", "b"}), tok("twenty", 20, {"a", "b"}),
                   tok("max", UINT64_MAX, {"b"}), tok("max-1", UINT64_MAX - 1, {"c"})})
        tokens.emplace(t.reprz, t);

    auto sorted_texts = [](const PerFileMap& m, const char* name) {
        auto it = m.find(std::string_view(name));
        if (it == m.end()) return std::vector<std::string>{"<none>"};
        auto v = texts(it->second);
        std::sort(v.begin(), v.end());
        return v;
    };

    PerFileMap below20;
    // With [0, 20), "zero" and "nineteen" pass and "twenty" does not. File c's only token is
    // counted UINT64_MAX - 1, so c gets no entry at all.
    extract_stats_by_file(tokens, below20, 0, 20);
    EXPECT_EQ(sorted_texts(below20, "a"), (std::vector<std::string>{"nineteen", "zero"}));
    EXPECT_EQ(sorted_texts(below20, "b"), (std::vector<std::string>{"nineteen"}));
    EXPECT_EQ(below20.count("c"), 0u);
    // Each list holds a whole copy of the token, files included.
    EXPECT_EQ(below20["b"][0].files, files_of({"a", "b"}));
    EXPECT_EQ(below20["b"][0].count, 19u);

    PerFileMap unbounded;
    extract_stats_by_file(tokens, unbounded, std::nullopt, std::nullopt);
    EXPECT_EQ(sorted_texts(unbounded, "a"), (std::vector<std::string>{"nineteen", "twenty", "zero"}));
    // UINT64_MAX is the open upper end, so only the token counted once less passes.
    EXPECT_EQ(sorted_texts(unbounded, "b"), (std::vector<std::string>{"nineteen", "twenty"}));
    EXPECT_EQ(sorted_texts(unbounded, "c"), (std::vector<std::string>{"max-1"}));

    PerFileMap from20;
    // The lower bound is inclusive, so "twenty" passes and "nineteen" does not.
    extract_stats_by_file(tokens, from20, 20, std::nullopt);
    EXPECT_EQ(sorted_texts(from20, "a"), (std::vector<std::string>{"twenty"}));

    // The map is extended, never cleared.
    PerFileMap existing;
    existing["a"].push_back(tok("earlier", 1, {"a"}));
    existing["q"];
    // [0, 1) picks only "zero", which is added after the existing "earlier"; the empty list under
    // "q" stays.
    extract_stats_by_file(tokens, existing, 0, 1);
    EXPECT_EQ(texts(existing["a"]), (std::vector<std::string>{"earlier", "zero"}));
    EXPECT_EQ(existing.count("q"), 1u);

    PerFileMap untouched;
    extract_stats_by_file(TokenMap{}, untouched, std::nullopt, std::nullopt);
    EXPECT_TRUE(untouched.empty());
}

}  // namespace
