/*
 * Tests how tokens are grouped by the set of files they occur in. combination_key joins a file set
 * into one string. extract_stats_by_file copies each token into a list per file when its count
 * falls in a range. sample_string_evaluation builds combinations, filters the shared strings,
 * picks super rules and returns per-file lists. Most tests use a keep-all engine, so only goodware
 * removes strings. stdout is captured around each evaluation because it prints its frame there,
 * and LogCapture swaps the ScoringEval sinks for a stream so info lines can be compared.
 */
#include "core/log.hpp"
#include "scoring/eval/combinations.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using talvorin::scoring::eval::Combination;
using talvorin::scoring::eval::CombinationMap;
using talvorin::scoring::eval::combination_key;
using talvorin::scoring::eval::sample_string_evaluation;
using talvorin::scoring::eval::ScoringEngine;
using talvorin::scoring::eval::extract_stats_by_file;
using talvorin::scoring::eval::PerFileMap;
using talvorin::types::FileSet;
using talvorin::types::TokenInfo;
using talvorin::types::TokenMap;
using talvorin::types::TokenType;

// Each C string becomes a std::string before it is inserted into the FileSet.
FileSet files_of(std::initializer_list<const char*> names) {
    FileSet s;
    for (const char* n : names) s.insert(std::string(n));
    return s;
}

// Makes the token through TokenInfo::make and then replaces its file set outright, so the token's
// files are exactly `names`; the type defaults to ASCII, the string-filter path, while BINARY
// tokens take the opcode path tested at the end.
TokenInfo tok(std::string text, uint64_t count, std::initializer_list<const char*> names,
              TokenType typ = TokenType::ASCII) {
    TokenInfo t = TokenInfo::make(std::move(text), count, typ);
    t.files = files_of(names);
    return t;
}

// Texts in vector order; callers sort them or turn them into a set wherever the order is not what
// is under test.
std::vector<std::string> texts(const std::vector<TokenInfo>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.reprz);
    return out;
}

// The cases show names sorted byte by byte and joined with ':' as they stand. An empty set gives
// the empty key, and nothing escapes a ':' or marks an empty name, so different sets can share a
// key. This is why the map keys of sample_string_evaluation, tested below, differ from this
// function for such names.
TEST(ScoringCombinationKey, SortedByteWiseAndJoined) {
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
    for (const auto& c : cases) EXPECT_EQ(combination_key(files_of(c.names)), c.key);
}

// The cases fix the range as lower bound inclusive, upper bound exclusive: with (0, 20) a count of
// 19 passes and 20 does not, and from 20 the count of 20 passes. With no bounds the upper end is
// UINT64_MAX itself, so UINT64_MAX is left out and UINT64_MAX - 1 is kept. A token is listed under
// every file it names.
TEST(ScoringExtractStatsByFile, BoundsAndCopies) {
    TokenMap tokens;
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
    extract_stats_by_file(tokens, below20, 0, 20);
    EXPECT_EQ(sorted_texts(below20, "a"), (std::vector<std::string>{"nineteen", "zero"}));
    EXPECT_EQ(sorted_texts(below20, "b"), (std::vector<std::string>{"nineteen"}));
    // File c holds only max-1, far above the bound, and gets no entry: a file appears only when
    // some token passes for it.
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
    extract_stats_by_file(tokens, from20, 20, std::nullopt);
    EXPECT_EQ(sorted_texts(from20, "a"), (std::vector<std::string>{"twenty"}));

    // The map is extended, never cleared.
    PerFileMap existing;
    // A list already holding "earlier" for a and an empty list for q; the range [0, 1) then admits
    // only the count-0 token, which is appended after "earlier".
    existing["a"].push_back(tok("earlier", 1, {"a"}));
    existing["q"];
    extract_stats_by_file(tokens, existing, 0, 1);
    EXPECT_EQ(texts(existing["a"]), (std::vector<std::string>{"earlier", "zero"}));
    EXPECT_EQ(existing.count("q"), 1u);

    PerFileMap untouched;
    extract_stats_by_file(TokenMap{}, untouched, std::nullopt, std::nullopt);
    EXPECT_TRUE(untouched.empty());
}

// An engine that keeps every string it scores, except the goodware ones.
ScoringEngine keep_all_engine(uint64_t overlap, std::initializer_list<const char*> goodware = {}) {
    // min_score at the int64 minimum makes the score cut keep every string, and excludegood makes
    // the filter drop each text found in good_strings_db.
    ScoringEngine e;
    e.min_score = std::numeric_limits<int64_t>::min();
    e.superrule_overlap = overlap;
    e.excludegood = true;
    for (const char* g : goodware) e.good_strings_db.emplace(g, 1);
    return e;
}

TokenMap map_of(std::initializer_list<TokenInfo> tokens) {
    TokenMap m;
    for (const auto& t : tokens) m.emplace(t.reprz, t);
    return m;
}

std::set<std::string> keys_of(const PerFileMap& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
}

// A set of texts, so checks ignore the order of strings inside a combination.
std::set<std::string> set_of(const std::vector<TokenInfo>& v) {
    auto t = texts(v);
    return {t.begin(), t.end()};
}

// Records what the scoring target logs at info level while alive.
struct LogCapture {
    // Members initialise in declaration order: the stream exists before the sink that writes to
    // it, and the logger's sinks and level are saved before the constructor replaces them.
    std::ostringstream out;
    spdlog::logger& lg = talvorin::log::logger(talvorin::log::Target::ScoringEval);
    std::vector<spdlog::sink_ptr> old_sinks = lg.sinks();
    spdlog::level::level_enum old_level = lg.level();
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
        // Message text only, with no time or level, so captured lines compare as plain strings.
        sink->set_pattern("%v");
        lg.sinks() = {sink};
        lg.set_level(spdlog::level::info);
    }
    // Runs before the members are destroyed, so the logger has its old sinks back before the
    // stream goes away.
    ~LogCapture() {
        lg.set_level(old_level);
        lg.sinks() = old_sinks;
    }
    // Lines other than the string filter's own per-token records.
    std::vector<std::string> pass_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        // rfind with position 0 matches only at the start, so every line beginning with "before
        // heur:", which the string filter logs per token, is dropped and the evaluation's own
        // frame lines are kept.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("before heur:", 0) != 0) lines.push_back(l);
        return lines;
    }
};

// With no tokens the call still succeeds: three empty results, the frame printed with a string
// count of 0, and the super-rule header and a zero total logged.
TEST(ScoringSampleStringEvaluation, EmptyInputPrintsAndLogsTheFrame) {
    ScoringEngine e = keep_all_engine(5);
    LogCapture logs;
    testing::internal::CaptureStdout();
    auto r = sample_string_evaluation(e, TokenMap{});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    // The result holds the combination map, the super rules and the per-file lists, in that order.
    auto& [combis, supers, per_file] = r.value();
    EXPECT_TRUE(combis.empty());
    EXPECT_TRUE(supers.empty());
    EXPECT_TRUE(per_file.empty());
    EXPECT_EQ(out, "[+] Generating statistical data ...\n\t[INPUT] Strings: 0\n");
    EXPECT_EQ(logs.pass_lines(),
              (std::vector<std::string>{"[+] Generating Super Rules ... (a lot of magic)", "OUTPUT: 0 super rules"}));
}

// Overlap 100 is out of reach, so no super rules form. pair_one and pair_two list their files in
// different orders yet join one a:b combination with frequent_xyz, count 3. triple_xyz alone forms
// a:b:c, and rare_xyz, with a single file, forms no combination at all.
TEST(ScoringSampleStringEvaluation, GroupsByFileSetAndFiltersSharedCombinations) {
    ScoringEngine e = keep_all_engine(100);
    TokenMap tokens = map_of({
        tok("pair_one_xyz", 1, {"a", "b"}),
        tok("pair_two_xyz", 3, {"b", "a"}),
        tok("triple_xyz", 2, {"a", "b", "c"}),
        tok("frequent_xyz", 20, {"a", "b"}),
        tok("rare_xyz", 19, {"c"}),
    });
    testing::internal::CaptureStdout();
    auto r = sample_string_evaluation(e, std::move(tokens));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    auto& [combis, supers, per_file] = r.value();
    EXPECT_EQ(out, "[+] Generating statistical data ...\n\t[INPUT] Strings: 5\n");

    ASSERT_EQ(combis.size(), 2u);
    const Combination& ab = combis.at("a:b");
    EXPECT_EQ(ab.count, 3u);
    EXPECT_EQ(ab.files, files_of({"a", "b"}));
    EXPECT_EQ(set_of(ab.strings), (std::set<std::string>{"pair_one_xyz", "pair_two_xyz", "frequent_xyz"}));
    // Filtered: every string went through the heuristics (two notes each).
    for (const auto& t : ab.strings) EXPECT_EQ(t.notes.size(), 2u) << t.reprz;

    // A combination formed by one token is left as extraction made it.
    const Combination& abc = combis.at("a:b:c");
    EXPECT_EQ(abc.count, 1u);
    ASSERT_EQ(abc.strings.size(), 1u);
    EXPECT_TRUE(abc.strings[0].notes.empty());
    // Only the multi-token combination went through the string filter, so only its strings were
    // entered in string_scores.
    EXPECT_FALSE(e.string_scores.contains("triple_xyz"));
    EXPECT_TRUE(e.string_scores.contains("pair_one_xyz"));

    EXPECT_TRUE(supers.empty());
    // Count 20 takes part in a combination but not in the per-file lists.
    EXPECT_EQ(set_of(per_file.at("a")), (std::set<std::string>{"pair_one_xyz", "pair_two_xyz", "triple_xyz"}));
    // File c gets triple_xyz (count 2) and rare_xyz (count 19): every count below 20 is listed,
    // whether or not the token sits in a combination.
    EXPECT_EQ(set_of(per_file.at("c")), (std::set<std::string>{"triple_xyz", "rare_xyz"}));
    // The per-file copies are not filtered.
    for (const auto& t : per_file.at("a")) EXPECT_TRUE(t.notes.empty());
}

// a:b keeps its count of 3, but only two strings survive the filter. The expected keys fit a rule
// that a super rule needs at least `overlap` surviving strings. Overlap 0 takes all three pairs,
// even e:f with none left; overlap 2 takes a:b and c:d; overlap 3 takes none. The single-token
// a:b:c never qualifies. Files named by a super rule leave the per-file map, so only g stays at
// overlap 0.
TEST(ScoringSampleStringEvaluation, SuperRulesUnderOverlapValues) {
    // a:b shares three strings, one of them goodware (dropped by the filter);
    // c:d shares two; e:f shares two goodware strings only.
    const std::initializer_list<const char*> goodware = {"shared_ab_good", "shared_ef_good1", "shared_ef_good2"};
    auto input = [] {
        return map_of({
            tok("shared_ab_1", 1, {"a", "b"}),
            tok("shared_ab_2", 1, {"a", "b"}),
            tok("shared_ab_good", 1, {"a", "b"}),
            tok("shared_cd_1", 1, {"c", "d"}),
            tok("shared_cd_2", 1, {"c", "d"}),
            tok("shared_ef_good1", 1, {"e", "f"}),
            tok("shared_ef_good2", 1, {"e", "f"}),
            tok("shared_abc", 1, {"a", "b", "c"}),
            tok("only_g_here", 1, {"g"}),
        });
    };
    struct Case {
        uint64_t overlap;
        std::vector<std::string> super_keys;  // a:b first (count 3), then the count-2 ones in any order
        std::set<std::string> files_left;
    };
    const Case cases[] = {
        {0, {"a:b", "c:d", "e:f"}, {"g"}},
        {2, {"a:b", "c:d"}, {"e", "f", "g"}},
        {3, {}, {"a", "b", "c", "d", "e", "f", "g"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overlap);
        ScoringEngine e = keep_all_engine(c.overlap, goodware);
        LogCapture logs;
        testing::internal::CaptureStdout();
        auto r = sample_string_evaluation(e, input());
        // Captured only to keep the output off the console; its content is checked elsewhere.
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok());
        auto& [combis, supers, per_file] = r.value();

        std::vector<std::string> keys;
        for (const auto& s : supers) keys.push_back(combination_key(s.files));
        ASSERT_EQ(keys.size(), c.super_keys.size());
        // Only the first position is fixed, because c:d and e:f both have count 2; the rest is
        // compared after sorting.
        if (!keys.empty()) {
            EXPECT_EQ(keys[0], "a:b");
        }
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.super_keys);
        EXPECT_EQ(keys_of(per_file), c.files_left);

        // Filtering cuts strings but never the count.
        const Combination& ab = combis.at("a:b");
        EXPECT_EQ(ab.count, 3u);
        EXPECT_EQ(set_of(ab.strings), (std::set<std::string>{"shared_ab_1", "shared_ab_2"}));
        EXPECT_TRUE(combis.at("e:f").strings.empty());
        if (!supers.empty()) {
            EXPECT_EQ(supers[0].count, 3u);
            EXPECT_EQ(set_of(supers[0].strings), set_of(ab.strings));
        }

        // One line per super rule with its surviving string count, between the header and the
        // total.
        std::vector<std::string> want_logs = {"[+] Generating Super Rules ... (a lot of magic)"};
        for (const auto& s : supers)
            want_logs.push_back("[-] Adding Super Rule with " + std::to_string(s.strings.size()) + " strings.");
        want_logs.push_back("OUTPUT: " + std::to_string(supers.size()) + " super rules");
        EXPECT_EQ(logs.pass_lines(), want_logs);
    }
}

// What one combination should hold: its files, its tokens' texts and count.
struct WantCombination {
    std::vector<std::string> files;
    std::set<std::string> texts;
};

// A named case: each token as its text and file names, and the combinations expected under each
// map key.
struct KeyCase {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> tokens;  // text, files
    std::map<std::string, WantCombination> want;                            // key -> combination
};

// Tokens in the given order. With `shared` names, equal names are one object,
// as on the directory road; otherwise every token has names of its own.
TokenMap tokens_in_order(const KeyCase& c, const std::vector<size_t>& order, bool shared) {
    // pool[n] default-constructs an empty Name on first use, so `!p` marks a name not made yet.
    // With shared names the first object is reused; without them each occurrence gets a fresh
    // object, so equal names never share one.
    std::map<std::string, talvorin::types::Name> pool;
    TokenMap m;
    for (size_t i : order) {
        const auto& [text, names] = c.tokens[i];
        TokenInfo t = TokenInfo::make(text, 1, TokenType::ASCII);
        for (const auto& n : names) {
            auto& p = pool[n];
            if (!p || !shared) p = talvorin::types::make_name(n);
            t.files.insert(p);
        }
        m.emplace(text, std::move(t));
    }
    return m;
}

// Map keys must stay distinct when names contain ':'. In the expected keys, a set with no ':' in
// any name keeps combination_key's plain form, even with a backslash. Otherwise each ':' inside a
// name is written '\:' and each backslash '\\'. A key already taken gets the smallest free '#n'
// appended; plain keys are claimed first, then escaped sets take theirs in name order.
TEST(ScoringSampleStringEvaluation, EachFileSetHasItsOwnCombinationAndKey) {
    const KeyCase cases[] = {
        {"no separator in any name: plain keys",
         {{"ab_one_xyz", {"a", "b"}}, {"ab_two_xyz", {"b", "a"}}, {"bc_xyz", {"b", "c"}}, {"abc_xyz", {"a", "b", "c"}},
          {"lone_xyz", {"a"}}},
         {{"a:b", {{"a", "b"}, {"ab_one_xyz", "ab_two_xyz"}}},
          {"b:c", {{"b", "c"}, {"bc_xyz"}}},
          {"a:b:c", {{"a", "b", "c"}, {"abc_xyz"}}}}},
        {"folder names holding the separator",
         {{"first_one_xyz", {"s/a", "s/b:s/c"}}, {"first_two_xyz", {"s/b:s/c", "s/a"}},
          {"second_xyz", {"s/a:s/b", "s/c"}}, {"other_xyz", {"s/a", "s/c"}}},
         {{"s/a:s/b\\:s/c", {{"s/a", "s/b:s/c"}, {"first_one_xyz", "first_two_xyz"}}},
          {"s/a\\:s/b:s/c", {{"s/a:s/b", "s/c"}, {"second_xyz"}}},
          {"s/a:s/c", {{"s/a", "s/c"}, {"other_xyz"}}}}},
        {"a set without separators collides too",
         {{"plain_xyz", {"a", "b", "c"}}, {"left_xyz", {"a:b", "c"}}, {"right_xyz", {"a", "b:c"}}},
         {{"a:b:c", {{"a", "b", "c"}, {"plain_xyz"}}},
          {"a\\:b:c", {{"a:b", "c"}, {"left_xyz"}}},
          {"a:b\\:c", {{"a", "b:c"}, {"right_xyz"}}}}},
        {"backslashes are doubled",
         {{"one_xyz", {"x\\", "y:z"}}, {"two_xyz", {"x\\:y", "z"}}},
         {{"x\\\\:y\\:z", {{"x\\", "y:z"}, {"one_xyz"}}}, {"x\\\\\\:y:z", {{"x\\:y", "z"}, {"two_xyz"}}}}},
        {"a plain key spelling an escaped key keeps it; the escaped set takes #2",
         {{"hostile_xyz", {"a", "b\\", "c"}}, {"left_xyz", {"a:b", "c"}}, {"right_xyz", {"a", "b:c"}}},
         {{"a:b\\:c", {{"a", "b\\", "c"}, {"hostile_xyz"}}},
          {"a:b\\:c#2", {{"a", "b:c"}, {"right_xyz"}}},
          {"a\\:b:c", {{"a:b", "c"}, {"left_xyz"}}}}},
        {"the smallest free suffix, taken in name order",
         {{"hostile_xyz", {"a", "b\\", "c"}}, {"hostile2_xyz", {"a", "b\\", "c#2"}}, {"left_xyz", {"a:b", "c"}},
          {"right_xyz", {"a", "b:c"}}, {"right2_xyz", {"a", "b:c#2"}}, {"left2_xyz", {"a:b", "c#2"}}},
         // {a, b:c} comes before {a, b:c#2} and takes #3 (plain keys hold
         // a:b\:c and #2); {a, b:c#2} then finds its escaped key taken.
         {{"a:b\\:c", {{"a", "b\\", "c"}, {"hostile_xyz"}}},
          {"a:b\\:c#2", {{"a", "b\\", "c#2"}, {"hostile2_xyz"}}},
          {"a:b\\:c#3", {{"a", "b:c"}, {"right_xyz"}}},
          {"a:b\\:c#2#2", {{"a", "b:c#2"}, {"right2_xyz"}}},
          {"a\\:b:c", {{"a:b", "c"}, {"left_xyz"}}},
          {"a\\:b:c#2", {{"a:b", "c#2"}, {"left2_xyz"}}}}},
        {"two escaped sets competing for one suffixed key: the first by name wins",
         {{"hostile_xyz", {"a", "b\\", "c"}}, {"left_xyz", {"a:b", "c"}}, {"right_xyz", {"a", "b:c"}},
          {"left2_xyz", {"a:b", "c#2"}}, {"right2_xyz", {"a", "b:c#2"}}},
         {{"a:b\\:c", {{"a", "b\\", "c"}, {"hostile_xyz"}}},
          {"a:b\\:c#2", {{"a", "b:c"}, {"right_xyz"}}},
          {"a:b\\:c#2#2", {{"a", "b:c#2"}, {"right2_xyz"}}},
          {"a\\:b:c", {{"a:b", "c"}, {"left_xyz"}}},
          {"a\\:b:c#2", {{"a:b", "c#2"}, {"left2_xyz"}}}}},
    };
    for (const auto& c : cases) {
        // Every insertion order, so that hash order never picks the keys.
        std::vector<size_t> order(c.tokens.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        do {
            // Shared and separate Name objects must give the same result, so keys depend on the
            // names' text, not on object identity.
            for (bool shared : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.name << (shared ? ", shared names" : ", own names")
                                                << ", order starting " << order[0]);
                ScoringEngine e = keep_all_engine(100);
                testing::internal::CaptureStdout();
                auto r = sample_string_evaluation(e, tokens_in_order(c, order, shared));
                testing::internal::GetCapturedStdout();
                ASSERT_TRUE(r.ok());
                const CombinationMap& combis = std::get<0>(r.value());
                std::map<std::string, WantCombination> got;
                for (const auto& [key, combi] : combis) {
                    WantCombination& w = got[key];
                    // The expected file lists are in name order, which FileSet iteration must
                    // follow for these checks to pass.
                    for (const auto& n : combi.files) w.files.push_back(*n);
                    w.texts = set_of(combi.strings);
                    // With the keep-all engine and no goodware the filter drops nothing, so the
                    // count equals the number of strings, and every string's files must equal its
                    // combination's.
                    EXPECT_EQ(combi.count, combi.strings.size()) << key;
                    for (const auto& t : combi.strings) EXPECT_EQ(t.files, combi.files) << key << " " << t.reprz;
                }
                ASSERT_EQ(got.size(), c.want.size());
                for (const auto& [key, w] : c.want) {
                    auto it = got.find(key);
                    ASSERT_NE(it, got.end()) << key;
                    EXPECT_EQ(it->second.files, w.files) << key;
                    EXPECT_EQ(it->second.texts, w.texts) << key;
                }
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(ScoringSampleStringEvaluation, OpcodeCombinationsGoThroughTheOpcodeFilter) {
    ScoringEngine e = keep_all_engine(2);
    // 5589e5 is made a known goodware opcode sequence, so it is dropped from a:b and three
    // sequences remain, enough for overlap 2 to make a:b a super rule, which also removes both its
    // files from the per-file map.
    e.good_opcodes_db.emplace("5589e5", 4);
    const auto bin = TokenType::BINARY;
    testing::internal::CaptureStdout();
    auto r = sample_string_evaluation(e, map_of({tok("c334", 1, {"a", "b"}, bin), tok("8b34c3", 1, {"a", "b"}, bin),
                                                 tok("5589e5", 1, {"a", "b"}, bin), tok("ffffff00", 1, {"a", "b"}, bin)}));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    auto& [combis, supers, per_file] = r.value();
    const auto& strings = combis.at("a:b").strings;
    ASSERT_EQ(strings.size(), 3u);
    // Spaced, preferred patterns first, goodware sequence gone.
    EXPECT_EQ(set_of({strings[0], strings[1]}), (std::set<std::string>{"8b 34 c3", "ff ff ff 00"}));
    // The remaining sequence comes last, written as space-separated bytes like the others.
    EXPECT_EQ(strings[2].reprz, "c3 34");
    ASSERT_EQ(supers.size(), 1u);
    EXPECT_TRUE(per_file.empty());
    // The string filter never ran.
    EXPECT_TRUE(e.string_scores.empty());
}

}  // namespace
