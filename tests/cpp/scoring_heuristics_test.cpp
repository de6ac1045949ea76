/*
 * Tests the heuristic scoring code. It checks the two regex tables, the rewrite of their patterns
 * into PCRE2 syntax, and row matching. It checks that filter_rg and filter_both add the scores of
 * matched rows to a token, saturating at the int64 limits, and append one comma-joined note per
 * table. The shared result cache is checked by exact text, through batch prewarming, and in a
 * forked child; these tests call cache_clear first because the cache is process-wide state. A hook
 * that refuses PCRE2 allocations shows that memory failures come back as Memory errors and that
 * the next call succeeds.
 */
#include "scoring/heuristics/filter_rg.hpp"
#include "scoring/heuristics/matcher.hpp"
#include "scoring/heuristics/pattern_rewrite.hpp"
#include "scoring/heuristics/pcre_pattern.hpp"
#include "scoring/heuristics/result_cache.hpp"
#include "scoring/regex_base/tables.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace talvorin;
using namespace talvorin::scoring;
using heuristics::Road;
using heuristics::RowSet;

namespace {

// Short accessors keep the expectations readable; ins is the case-insensitive table and sen the
// case-sensitive one.
const regex_base::Table& ins() { return regex_base::regex_insensitive(); }
const regex_base::Table& sen() { return regex_base::regex_sensitive(); }

// Turns a RowSet bitmask back into row names by testing bit i against row i, so expectations can
// be written as name sets and ignore row order.
std::set<std::string> names(const regex_base::Table& t, const RowSet& rows) {
    std::set<std::string> out;
    for (size_t i = 0; i < t.rows.size(); ++i)
        if (rows.test(i)) out.emplace(t.rows[i].name);
    return out;
}

// Matches on the Auto road unless told otherwise. A match error is recorded as a test failure and
// gives an empty set, so the comparison that follows also fails instead of reading an error value.
std::set<std::string> matched(const regex_base::Table& t, std::string_view text, Road road = Road::Auto) {
    auto r = heuristics::match_rows(t, text, road);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? names(t, *r) : std::set<std::string>{};
}

// Splits a note on ", " into a set of names. An empty note gives an empty set, which matches the
// empty expected sets. For example "a, b" yields "a", then at becomes 3, find returns npos, and
// substr(3, npos) yields "b".
std::set<std::string> split_note(const std::string& note) {
    std::set<std::string> out;
    size_t at = 0;
    while (!note.empty()) {
        size_t comma = note.find(", ", at);
        out.emplace(note.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 2;
    }
    return out;
}

// Builds an ASCII token with count 1 and a chosen starting score, so the tests can see exactly how
// much the filters add.
types::TokenInfo tok(std::string text, int64_t score = 0) {
    types::TokenInfo t = types::TokenInfo::make(std::move(text), 1, types::TokenType::ASCII);
    t.score = score;
    return t;
}

}  // namespace

TEST(ScoringTables, RowCountsScoreSumsAndUniqueNames) {
    struct Case {
        const regex_base::Table* table;
        size_t rows;
        int64_t sum;
    };
    // Fixed row counts and score sums catch any row that is added, dropped or rescored. Each table
    // must also fit in kMaxRows, because matched rows are carried in a fixed-width RowSet.
    for (const Case& c : {Case{&ins(), 67, 192}, Case{&sen(), 10, -6}}) {
        int64_t sum = 0;
        std::set<std::string_view> seen;
        for (const auto& r : c.table->rows) {
            sum += r.score;
            // insert returns false in .second on a duplicate name, which would make notes and name
            // sets ambiguous.
            EXPECT_TRUE(seen.insert(r.name).second) << r.name;
        }
        EXPECT_EQ(c.table->rows.size(), c.rows) << c.table->name;
        EXPECT_EQ(sum, c.sum) << c.table->name;
        EXPECT_LE(c.table->rows.size(), heuristics::kMaxRows);
    }
}

TEST(ScoringTables, RowsKeptAsWritten) {
    // Returns an empty view when no row has the name, so a renamed row fails the comparison
    // instead of crashing.
    auto find = [](const regex_base::Table& t, std::string_view name) {
        for (const auto& r : t.rows)
            if (r.name == name) return r.pattern;
        return std::string_view{};
    };
    // The expected strings are C++ escapes of the stored text, so each pattern is compared byte
    // for byte. The front and back checks pin the table order that notes follow.
    EXPECT_EQ(find(sen(), "US_ASCII_char"), "\\x1f");
    EXPECT_EQ(find(ins(), "spaces"), "(  )");
    EXPECT_NE(find(ins(), "missed_user_profiles").find("Usu\u00e1rios"), std::string_view::npos);
    EXPECT_EQ(find(ins(), "drives"), "[A-Za-z]:\\\\");
    EXPECT_EQ(ins().rows.front().name, "drives");
    EXPECT_EQ(sen().rows.back().name, "nulls");
}

TEST(ScoringTables, EveryRowCompilesOnEveryRoad) {
    for (const auto* t : {&ins(), &sen()}) {
        for (const auto& r : t->rows) {
            // Each pattern must rewrite for the Pcre2 dialect and then compile, so none can fail
            // only when the PCRE road is first used.
            auto pcre = heuristics::rewrite_pattern(r.pattern, heuristics::Dialect::Pcre2);
            ASSERT_TRUE(pcre.has_value()) << r.name;
            auto compiled = heuristics::PcrePattern::compile(*pcre);
            EXPECT_TRUE(compiled.ok()) << r.name << ": " << (compiled.ok() ? "" : compiled.error().message());
        }
    }
}

TEST(ScoringRewrite, ClassesAndBoundariesForPcre) {
    using heuristics::Dialect;
    using heuristics::rewrite_pattern;
    // PCRE2's \w is narrower than Unicode word characters, so the rewrite replaces \w with this
    // explicit property class. Inside a bracket the class is spliced in without its own brackets.
    const std::string w = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])";
    EXPECT_EQ(*rewrite_pattern(R"(a\w)", Dialect::Pcre2), "a" + w);
    EXPECT_EQ(*rewrite_pattern(R"([a\s])", Dialect::Pcre2), R"([a\p{White_Space}])");
    // \b becomes a lookaround pair: a word character behind and none ahead, or none behind and one
    // ahead, both built from the same class w.
    EXPECT_EQ(*rewrite_pattern(R"(\bx)", Dialect::Pcre2), "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))x");
    // Escaped backslashes and class-initial brackets are not escapes.
    EXPECT_EQ(*rewrite_pattern(R"(\\w\\b)", Dialect::Pcre2), R"(\\w\\b)");
    EXPECT_EQ(*rewrite_pattern(R"([]\w]\])", Dialect::Pcre2), R"([]\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]\])");
    EXPECT_EQ(*rewrite_pattern(R"([^\\]+\.)", Dialect::Pcre2), R"([^\\]+\.)");
    // std::nullopt marks a pattern the dialect cannot express: \b on the Re2Unicode dialect and \W
    // on Pcre2.
    EXPECT_FALSE(rewrite_pattern(R"(\bcmd\b)", Dialect::Re2Unicode).has_value());
    EXPECT_FALSE(rewrite_pattern(R"(\W)", Dialect::Pcre2).has_value());
    auto re2 = rewrite_pattern(R"([\s])", Dialect::Re2Unicode);
    ASSERT_TRUE(re2.has_value());
    EXPECT_NE(re2->find(R"(\x{a0})"), std::string::npos);  // no-break space is White_Space
}

// The worked examples of the heuristics tables.
TEST(ScoringHeuristics, WorkedExamples) {
    // gain is the summed score of every row matched in both tables. For example "00000000" matches
    // only nulls in the sensitive table, so the token goes from 7 to 2.
    struct Case {
        const char* text;
        std::set<std::string> insensitive;
        std::set<std::string> sensitive;
        int64_t gain;
    };
    const std::vector<Case> cases = {
        {"GetProcAddress", {}, {}, 0},
        {"KERNEL.DLL", {"extensions_generic", "file"}, {"reduce"}, 2},
        {"abcdef", {}, {"all_lower", "all_lower_with_space"}, 5},
        {"00000000", {}, {"nulls"}, -5},
        {"cmd.exe /c whoami",
         {"exe_extensions", "system_keywords", "extensions_generic", "parameters1", "string_parts", "parameters",
          "file", "system_file", "suspicious_words"},
         {},
         32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matched(ins(), c.text), c.insensitive) << c.text;
        EXPECT_EQ(matched(sen(), c.text), c.sensitive) << c.text;
        types::TokenInfo t = tok(c.text, 7);
        // filter_both runs the insensitive table first, so notes[0] lists insensitive rows and
        // notes[1] sensitive rows. Each table appends a note even when it matches nothing.
        ASSERT_TRUE(heuristics::filter_both(t).ok());
        EXPECT_EQ(t.score, 7 + c.gain) << c.text;
        ASSERT_EQ(t.notes.size(), 2u);
        EXPECT_EQ(split_note(t.notes[0]), c.insensitive) << c.text;
        EXPECT_EQ(split_note(t.notes[1]), c.sensitive) << c.text;
    }
}

// Notes go in call order, not a fixed table order. Here the sensitive call comes first, and the
// insensitive call still appends "" for its empty match.
TEST(ScoringHeuristics, NoteFollowsTableOrderAndEmptyNoteIsAppended) {
    types::TokenInfo t = tok("abcdef");
    ASSERT_TRUE(heuristics::filter_rg(t, sen()).ok());
    ASSERT_TRUE(heuristics::filter_rg(t, ins()).ok());
    EXPECT_EQ(t.notes, (std::vector<std::string>{"all_lower, all_lower_with_space", ""}));
    EXPECT_EQ(t.score, 5);
}

TEST(ScoringHeuristics, RowCountsOnceHoweverOftenItMatches) {
    types::TokenInfo t = tok("..a..b..c");
    // The dots row matches several runs of ".." here but adds its score once and appears once in
    // the note.
    ASSERT_TRUE(heuristics::filter_rg(t, ins()).ok());
    EXPECT_EQ(t.notes.back(), "dots");
    EXPECT_EQ(t.score, -5);
}

TEST(ScoringHeuristics, ScoreSaturates) {
    // Adding 32 to max minus 3 would overflow, so the sum is clamped to max. Likewise min plus 1
    // minus 5 clamps to min.
    types::TokenInfo hi = tok("cmd.exe /c whoami", std::numeric_limits<int64_t>::max() - 3);
    ASSERT_TRUE(heuristics::filter_rg(hi, ins()).ok());
    EXPECT_EQ(hi.score, std::numeric_limits<int64_t>::max());
    types::TokenInfo lo = tok("00000000", std::numeric_limits<int64_t>::min() + 1);
    ASSERT_TRUE(heuristics::filter_rg(lo, sen()).ok());
    EXPECT_EQ(lo.score, std::numeric_limits<int64_t>::min());
}

TEST(ScoringHeuristics, InvalidUtf8IsAnErrorAndLeavesTokenAlone) {
    // The trailing bytes are not valid UTF-8. The filter must fail with a Value error before it
    // touches score or notes.
    types::TokenInfo t = tok("abc\xff\xfe", 3);
    auto r = heuristics::filter_rg(t, ins());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Value);
    EXPECT_EQ(t.score, 3);
    EXPECT_TRUE(t.notes.empty());
}

TEST(ScoringHeuristicsCache, RemembersAnswersByExactText) {
    heuristics::cache_clear();
    // BothTables holds one RowSet per table, with index 0 for the first table and index 1 for the
    // second. Setting arbitrary bits shows the cache stores and returns whatever it is given.
    heuristics::BothTables rows;
    rows[0].set(3);
    rows[1].set(1);
    EXPECT_FALSE(heuristics::cache_find("scoring cache probe").has_value());
    heuristics::cache_store("scoring cache probe", rows);
    EXPECT_EQ(heuristics::cache_find("scoring cache probe"), std::optional(rows));
    // Lookups use the exact text, so a single trailing space misses.
    EXPECT_FALSE(heuristics::cache_find("scoring cache probe ").has_value());
    EXPECT_FALSE(heuristics::cache_find(std::string(5000, 'x')).has_value());
    // A 5000-character text is above the length the cache keeps, so storing it is a no-op.
    heuristics::cache_store(std::string(5000, 'x'), rows);  // too long to keep
    EXPECT_FALSE(heuristics::cache_find(std::string(5000, 'x')).has_value());
    heuristics::cache_clear();
    EXPECT_FALSE(heuristics::cache_find("scoring cache probe").has_value());
}

TEST(ScoringHeuristicsCache, CachedAnswerEqualsFreshOne) {
    heuristics::cache_clear();
    // The copy starts with the same text and score, so after the first call fills the cache, the
    // second call's cached answer must give identical notes and score.
    types::TokenInfo first = tok("cmd.exe /c whoami");
    types::TokenInfo second = first;
    ASSERT_TRUE(heuristics::filter_both(first).ok());
    ASSERT_TRUE(heuristics::cache_find("cmd.exe /c whoami").has_value());
    ASSERT_TRUE(heuristics::filter_both(second).ok());
    EXPECT_EQ(first.notes, second.notes);
    EXPECT_EQ(first.score, second.score);
}

namespace {

// Texts of every kind the cache meets: hits on both tables, plain text,
// repeats, Unicode text, invalid UTF-8 (an error, so never cached) and text
// too long to keep.
std::vector<std::string> prewarm_texts() {
    // The repeated "cmd.exe /c whoami" at positions 0 and 3 lands in different batches, and the
    // 300 numbered paths give many distinct entries.
    std::vector<std::string> out = {"cmd.exe /c whoami", "http://evil.example/payload.exe", "plain words here",
                                    "cmd.exe /c whoami", "Überprüfung.dll", std::string("bad \xff utf-8"),
                                    std::string(5000, 'a')};
    for (int i = 0; i < 300; ++i) out.push_back("C:\\Windows\\Temp\\file" + std::to_string(i) + ".exe");
    return out;
}

// Two batches, so that a job boundary falls between repeats.
std::shared_ptr<const std::vector<heuristics::TextBatch>> batches_of(const std::vector<std::string>& texts) {
    // Alternating by i % 2 splits the texts across the two batches.
    auto batches = std::make_shared<std::vector<heuristics::TextBatch>>(2);
    for (size_t i = 0; i < texts.size(); ++i) heuristics::add_text((*batches)[i % 2], texts[i]);
    return batches;
}

void expect_prewarmed_as_sequential(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        // match_both is the uncached reference. Only texts that match without error and are at
        // most 4096 bytes long should be cached, with an identical answer; all others must be
        // absent.
        auto fresh = heuristics::match_both(text);
        auto cached = heuristics::cache_find(text);
        if (fresh.ok() && text.size() <= 4096) EXPECT_EQ(cached, std::optional(*fresh)) << text;
        else EXPECT_FALSE(cached.has_value()) << text;
    }
}

}  // namespace

TEST(ScoringHeuristicsCache, PrewarmCachesTheSequentialAnswers) {
    const auto texts = prewarm_texts();
    heuristics::cache_clear();
    // wait blocks until every batch is processed, so the checks see the finished cache.
    heuristics::cache_prewarm(batches_of(texts)).wait();
    expect_prewarmed_as_sequential(texts);
    heuristics::cache_clear();
}

// A child forked after the pool's threads exist prewarms on its own thread.
TEST(ScoringHeuristicsCache, PrewarmWorksInForkedChild) {
    const auto texts = prewarm_texts();
    // Prewarming in the parent first starts the pool's threads before fork. A forked child has
    // only the thread that called fork, so its own prewarm must not wait on threads that are
    // absent.
    heuristics::cache_prewarm(batches_of(texts)).wait();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGALRM's default action kills the child, so WIFEXITED turns false and the parent
        // reports the failure.
        alarm(20);  // a hang fails the test instead of stalling the suite
        heuristics::cache_clear();
        heuristics::cache_prewarm(batches_of(texts)).wait();
        expect_prewarmed_as_sequential(texts);
        // _exit skips atexit handlers and static destructors in the forked copy. The exit code
        // carries the child's verdict, because its gtest results never reach the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child did not exit normally";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    heuristics::cache_clear();
}

TEST(ScoringHeuristics, PcreShortOfMemoryIsAMemoryErrorAndTheNextTryWorks) {
    struct Refused {
        // RAII wrapper: the constructor arms the allocation refusal, and the destructor resets it
        // to 0 even when an ASSERT returns early.
        explicit Refused(unsigned n) { heuristics::detail::refuse_pcre_allocations(n); }
        ~Refused() { heuristics::detail::refuse_pcre_allocations(0); }
    };
    // Compiling once first lets PCRE2's one-time setup allocate before any refusal is armed, so
    // the refusal hits the compile under test.
    ASSERT_TRUE(heuristics::PcrePattern::compile("x").ok());  // PCRE2's own setup done
    {
        Refused one(1);
        auto failed = heuristics::PcrePattern::compile("ab+c");
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind(), ErrorKind::Memory);
    }
    auto p = heuristics::PcrePattern::compile("ab+c");
    ASSERT_TRUE(p.ok());
    // A thread whose match space could not be made is not left without one.
    std::thread([&] {
        std::optional<Refused> first(100);
        auto short_of_memory = p->search("xabbcx");
        ASSERT_FALSE(short_of_memory.ok());
        EXPECT_EQ(short_of_memory.error().kind(), ErrorKind::Memory);
        first.reset();
        auto again = p->search("xabbcx");
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_TRUE(*again);
    }).join();
    // Nor without its JIT stack: PCRE2's small default one would fail a match
    // that backtracks deeply, on the JIT and then on the depth limit.
    auto deep = heuristics::PcrePattern::compile("(?:a|b)*c");
    ASSERT_TRUE(deep.ok());
    // 40000 'a' characters before the 'c' force deep backtracking in (?:a|b)*c. The pattern does
    // match, so the retry must return true.
    std::string subject(40'000, 'a');
    subject += 'c';
    std::thread([&] {
        std::optional<Refused> stack(1);
        heuristics::detail::refuse_pcre_allocations(1, 2);  // after the match data and context
        auto short_of_memory = deep->search(subject);
        ASSERT_FALSE(short_of_memory.ok());
        EXPECT_EQ(short_of_memory.error().kind(), ErrorKind::Memory);
        stack.reset();
        auto again = deep->search(subject);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_TRUE(*again);
    }).join();
}
