/*
 * Tests the string filter over a token list. It covers the goodware formula, blacklist matching
 * with full Unicode lower-casing, and the base64, hex and reversed-goodware bonuses. It also
 * covers saturating arithmetic, the min_score cut with stable ordering, error cases, log records,
 * clear_context, and identical outcomes across threads and worker counts. Most expected scores are
 * written as heuristics_gain of the text plus the bonus under test, so they do not depend on the
 * heuristics tables. log_records and pass_record capture what a pass logs and leaves in the
 * engine's per-run maps.
 */
#include "core/log.hpp"
#include "core/pool.hpp"
#include "scoring/eval/filter_strings.hpp"
#include "scoring/eval/score_order.hpp"
#include "scoring/eval/scoring_engine.hpp"
#include "scoring/heuristics/filter_rg.hpp"
#include "scoring/heuristics/result_cache.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace talvorin;
using namespace talvorin::scoring::eval;
using types::TokenInfo;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An ASCII token with count 1 and a chosen incoming score, which the filter either adds to or
// replaces.
TokenInfo tok(std::string text, int64_t score = 0) {
    TokenInfo t = TokenInfo::make(std::move(text), 1, types::TokenType::ASCII);
    t.score = score;
    return t;
}

// The default min_score is the int64 minimum, so the final cut keeps every token.
ScoringEngine engine_with_min(int64_t min_score = std::numeric_limits<int64_t>::min()) {
    ScoringEngine e;
    e.min_score = min_score;
    return e;
}

// What the two heuristics tables add to `text`.
int64_t heuristics_gain(const std::string& text) {
    // Runs both heuristics tables on a fresh score-0 token; the resulting score is the gain the
    // filter adds for this text, which other tests build their expectations on.
    TokenInfo t = tok(text);
    EXPECT_TRUE(scoring::heuristics::filter_both(t).ok());
    return t.score;
}

// Unwraps filter_string_set, reporting the error text on failure and returning an empty list in
// that case.
std::vector<TokenInfo> run(ScoringEngine& e, std::vector<TokenInfo> tokens) {
    auto r = filter_string_set(e, std::move(tokens));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(r).value() : std::vector<TokenInfo>{};
}

// Expects exactly one token back and returns a default TokenInfo when none came, so later checks
// fail rather than crash.
TokenInfo run_one(ScoringEngine& e, TokenInfo t) {
    auto out = run(e, {std::move(t)});
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? TokenInfo{} : out.front();
}

// The ScoringEval records (debug and up, "level message") written while `run` runs.
std::vector<std::string> log_records(size_t capacity, const std::function<void()>& run) {
    // A ring-buffer sink holding at most `capacity` records is appended for the call and popped
    // after, with the level lowered to debug and then restored. Each returned record ends in a
    // newline.
    auto& logger = log::logger(log::Target::ScoringEval);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity);
    sink->set_pattern("%l %v");
    const auto level = logger.level();
    logger.sinks().push_back(sink);
    logger.set_level(spdlog::level::debug);
    run();
    logger.sinks().pop_back();
    logger.set_level(level);
    return sink->last_formatted();
}

// The maps a filter pass fills: scores by text, blacklist categories, decoded base64 and hex
// texts, and reversed goodware matches; clear_context must empty all of them.
bool per_run_maps_empty(const ScoringEngine& e) {
    return e.string_scores.empty() && e.pestudio_marker.empty() && e.base64strings.empty() &&
           e.hex_enc_strings.empty() && e.reversed_strings.empty();
}

std::vector<std::string> texts(const std::vector<TokenInfo>& v) {
    std::vector<std::string> out;
    for (auto& t : v) out.push_back(t.reprz);
    return out;
}

}  // namespace

// An empty list comes back empty and records nothing in the engine.
TEST(ScoringStringFilter, EmptyInputTouchesNothing) {
    ScoringEngine e = engine_with_min();
    EXPECT_TRUE(run(e, {}).empty());
    EXPECT_TRUE(per_run_maps_empty(e));
}

// A goodware token's score is incoming score minus goodware count plus 5, here 0 - 3 + 5 = 2. It
// gets no heuristic notes and no encoding, reversal or blacklist flags, yet its final score is
// still recorded.
TEST(ScoringStringFilter, GoodwareSkipsScoringSteps) {
    ScoringEngine e = engine_with_min();
    e.good_strings_db = {{"cmd.exe /c whoami", 3}};
    TokenInfo t = run_one(e, tok("cmd.exe /c whoami"));
    EXPECT_EQ(t.score, 2);
    EXPECT_TRUE(t.notes.empty());
    EXPECT_FALSE(t.b64 || t.hexed || t.reversed || t.from_pestudio || t.good_string);
    ASSERT_TRUE(e.string_scores.contains("cmd.exe /c whoami"));
    EXPECT_EQ(e.string_scores.at("cmd.exe /c whoami").score, 2);
}

// With excludegood a goodware text is dropped from the output and from string_scores alike, while
// other texts are scored as usual.
TEST(ScoringStringFilter, ExcludegoodDropsGoodwareEntirely) {
    ScoringEngine e = engine_with_min();
    e.excludegood = true;
    e.good_strings_db = {{"known", 1}};
    auto out = run(e, {tok("known"), tok("unknown")});
    EXPECT_EQ(texts(out), std::vector<std::string>{"unknown"});
    EXPECT_FALSE(e.string_scores.contains("known"));
    EXPECT_TRUE(e.string_scores.contains("unknown"));
}

// A hit replaces the incoming 77 with the list score. A goodware hit then loses its count in
// thousands: 2500 gives 30 - 2 = 28, 999 leaves 30, and 5000 takes 5 in ScoresSaturate. Lookup
// ignores case, and an entry with an empty category is no hit. Two notes show the heuristics ran,
// which happens only for non-goodware tokens.
TEST(ScoringStringFilter, BlacklistPaths) {
    struct Case {
        const char* name;
        uint64_t good_count;  // 0: not goodware
        std::string key;
        int64_t list_score;
        std::string category;
        int64_t expected;  // without heuristics gains
        bool hit;
    };
    const std::string text = "GetProcAddress";  // matches no heuristics row
    const std::vector<Case> cases = {
        {"goodware hit", 2500, text, 30, "cat", 28, true},
        {"goodware hit, count below 1000", 999, text, 30, "cat", 30, true},
        {"plain hit replaces incoming score", 0, text, 40, "api", 40, true},
        {"key differs in case", 0, "GETPROCADDRESS", 41, "api", 41, true},
        {"empty category has no effect", 0, text, 40, "", 77, false},
        {"no entry", 0, "other", 40, "api", 77, false},
    };
    for (const Case& c : cases) {
        ScoringEngine e = engine_with_min();
        if (c.good_count) e.good_strings_db = {{text, c.good_count}};
        e.pestudio_strings = Blacklist{{c.key, {c.list_score, c.category}}};
        TokenInfo t = run_one(e, tok(text, 77));
        int64_t expected = c.expected;
        // No listed case is a goodware miss; such a token would end at the goodware formula, 77 -
        // count + 5.
        if (c.good_count && !c.hit) expected = 77 - static_cast<int64_t>(c.good_count) + 5;
        EXPECT_EQ(t.score, expected) << c.name;
        EXPECT_EQ(t.from_pestudio, c.hit) << c.name;
        EXPECT_EQ(e.pestudio_marker.contains(text), c.hit) << c.name;
        if (c.hit) {
            EXPECT_EQ(e.pestudio_marker.at(text), c.category) << c.name;
        }
        EXPECT_EQ(t.notes.size(), c.good_count ? 0u : 2u) << c.name;
    }
}

TEST(ScoringStringFilter, BlacklistComparesFullUnicodeLowerCase) {
    ScoringEngine e = engine_with_min();
    e.pestudio_strings = Blacklist{{"\u00c9COLE", {12, "word"}}, {"\u0130STANBUL", {13, "city"}}};
    EXPECT_EQ(run_one(e, tok("\u00e9cole")).score, 12);
    // U+0130 lower-cases to "i" and a combining dot above.
    EXPECT_EQ(run_one(e, tok("i\u0307stanbul")).score, 13);
    EXPECT_FALSE(run_one(e, tok("istanbul")).from_pestudio);
}

// Sixteen spellings of one key: the lookup takes the one met first when
// iterating the entries, which is the map's own order, not the insertion order.
TEST(ScoringStringFilter, BlacklistKeysDifferingOnlyInCaseFirstInIterationOrderWins) {
    ScoringEngine e = engine_with_min();
    Blacklist entries;
    // Each of the four low bits of i upper-cases one of the first four letters, giving all 16
    // spellings with distinct scores and categories.
    for (int i = 0; i < 16; ++i) {
        std::string key = "kernel32";
        for (int bit = 0; bit < 4; ++bit)
            if (i & (1 << bit)) key[bit] = static_cast<char>(key[bit] - 'a' + 'A');
        entries.try_emplace(key, i, "c" + std::to_string(i));
    }
    e.pestudio_strings = std::move(entries);
    // The expected entry is the first one the Blacklist iterates, whatever order the entries were
    // added in.
    const auto& first = *e.pestudio_strings.entries().begin();
    const TokenInfo t = run_one(e, tok("KERNEL32"));
    EXPECT_TRUE(t.from_pestudio);
    EXPECT_EQ(t.score, first.second.first + heuristics_gain("KERNEL32"));
    EXPECT_EQ(e.pestudio_marker.at("KERNEL32"), first.second.second);
}

// However an engine gets its blacklist, the very next lookup sees it; an
// engine copied before keeps the blacklist it had.
TEST(ScoringStringFilter, BlacklistSetAnyWayIsSeenByTheNextLookup) {
    const Blacklist first{{"alpha", {1, "a"}}};
    const Blacklist second{{"beta", {2, "b"}}};  // same size, other key
    struct Case {
        const char* name;
        std::function<void(ScoringEngine&)> set_second;
    };
    const std::vector<Case> cases = {
        {"map copied in", [&](ScoringEngine& e) { e.pestudio_strings = second; }},
        {"map moved in",
         [&](ScoringEngine& e) {
             Blacklist b = second;
             e.pestudio_strings = std::move(b);
         }},
        {"taken from another engine",
         [&](ScoringEngine& e) {
             ScoringEngine other;
             other.pestudio_strings = second;
             e.pestudio_strings = other.pestudio_strings;
         }},
        {"whole engine replaced",
         [&](ScoringEngine& e) {
             ScoringEngine other = engine_with_min();
             other.pestudio_strings = second;
             e = std::move(other);
         }},
    };
    for (const Case& c : cases) {
        ScoringEngine e = engine_with_min();
        e.pestudio_strings = first;
        EXPECT_EQ(run_one(e, tok("alpha")).score, 1) << c.name;
        // A copy made before the change must keep finding alpha, case-insensitively, and must not
        // see beta.
        const ScoringEngine before = e;
        c.set_second(e);
        EXPECT_FALSE(run_one(e, tok("alpha")).from_pestudio) << c.name;
        EXPECT_EQ(run_one(e, tok("beta")).score, 2) << c.name;
        EXPECT_EQ(e.pestudio_strings.entries(), second) << c.name;
        ASSERT_TRUE(before.pestudio_strings.lookup("ALPHA")) << c.name;
        EXPECT_EQ(before.pestudio_strings.lookup("ALPHA")->score, 1) << c.name;
        EXPECT_FALSE(before.pestudio_strings.lookup("beta")) << c.name;
    }
    ScoringEngine e = engine_with_min();
    e.pestudio_strings = first;
    EXPECT_TRUE(run_one(e, tok("alpha")).from_pestudio);
    // Assigning an empty Blacklist removes every earlier hit as well.
    e.pestudio_strings = Blacklist{};
    EXPECT_FALSE(run_one(e, tok("alpha")).from_pestudio);
    EXPECT_TRUE(e.pestudio_strings.entries().empty());
}

// Expected: +10 from the reversal alone plus two heuristic notes; hexed stays false, and
// reversed_strings maps the text to its goodware reversal.
TEST(ScoringStringFilter, ShortTextGetsNotesAndReversalButNoEncodingBonus) {
    ScoringEngine e = engine_with_min();
    e.good_strings_db = {{"84142414", 1}};
    TokenInfo t = run_one(e, tok("41424148"));  // hex and reversed goodware, but only 8 bytes
    EXPECT_EQ(t.notes.size(), 2u);
    EXPECT_FALSE(t.hexed);
    EXPECT_TRUE(t.reversed);
    EXPECT_EQ(t.score, heuristics_gain("41424148") + 10);
    EXPECT_EQ(e.reversed_strings.at("41424148"), "84142414");
}

// A valid base64 text adds 10 and records its decoding under the original text.
TEST(ScoringStringFilter, Base64Example) {
    ScoringEngine e = engine_with_min();
    TokenInfo t = run_one(e, tok("SGVsbG8gV29ybGQh"));
    EXPECT_EQ(t.score, heuristics_gain("SGVsbG8gV29ybGQh") + 10);
    EXPECT_TRUE(t.b64);
    EXPECT_FALSE(t.hexed);
    EXPECT_EQ(e.base64strings.at("SGVsbG8gV29ybGQh"), "Hello World!");
}

// Texts that do not decode as given still count when another candidate does: '=' padding restored
// for lengths 14 and 15, or one stray byte dropped from the front or back of a 17-byte text.
TEST(ScoringStringFilter, Base64CandidatesThatRestorePaddingOrCutAByte) {
    struct Case {
        std::string text;
        std::string decoded;
        int64_t bonus;
    };
    const std::vector<Case> cases = {
        {"SGVsbG8gV29ybA", "Hello Worl", 10},   // candidate 6: two "=" restored
        {"SGVsbG8gV29ybGQ", "Hello World", 10}, // candidate 5: one "=" restored
        {"xSGVsbG8gV29ybGQh", "Hello World!", 10},  // candidate 2: a stray first byte
        {"SGVsbG8gV29ybGQh@", "Hello World!", 10},  // candidate 3: a stray last byte
    };
    for (const Case& c : cases) {
        ScoringEngine e = engine_with_min();
        TokenInfo t = run_one(e, tok(c.text));
        EXPECT_EQ(t.score, heuristics_gain(c.text) + c.bonus) << c.text;
        EXPECT_TRUE(t.b64) << c.text;
        EXPECT_EQ(e.base64strings.at(c.text), c.decoded) << c.text;
    }
}

// hexed and fullword are opposites in every case. A decoding made mostly of zero bytes is refused:
// five zero bytes out of six fails, four out of six passes. Each passing candidate adds 8, so the
// plain text earns 16 and the colon-separated one only 8.
TEST(ScoringStringFilter, HexExampleAndZeroRatio) {
    struct Case {
        std::string text;
        bool hexed;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"48656c6c6f21", true, "Hello!"},
        {"4100410041004100", true, std::string("A\0A\0A\0A\0", 8)},
        {"000000000041", false, ""},
        {"000000004142", true, std::string("\0\0\0\0AB", 6)},
        {"48:65:6c:6c:6f:21", true, "Hello!"},  // only the separator-free candidate passes
    };
    for (const Case& c : cases) {
        ScoringEngine e = engine_with_min();
        TokenInfo t = run_one(e, tok(c.text));
        EXPECT_EQ(t.hexed, c.hexed) << c.text;
        EXPECT_EQ(t.fullword, !c.hexed) << c.text;
        if (!c.hexed) {
            EXPECT_FALSE(e.hex_enc_strings.contains(c.text));
            continue;
        }
        EXPECT_EQ(e.hex_enc_strings.at(c.text), c.decoded) << c.text;
    }
    ScoringEngine e = engine_with_min();
    TokenInfo t = run_one(e, tok("48656c6c6f21"));
    EXPECT_FALSE(t.b64);
    EXPECT_EQ(t.score, heuristics_gain("48656c6c6f21") + 16);  // both candidates are the same text
    ScoringEngine e2 = engine_with_min();
    EXPECT_EQ(run_one(e2, tok("48:65:6c:6c:6f:21")).score, heuristics_gain("48:65:6c:6c:6f:21") + 8);
}

// The character-wise reversal of "world hello" is the goodware "olleh dlrow": +10 and a
// reversed_strings entry.
TEST(ScoringStringFilter, ReversedGoodware) {
    ScoringEngine e = engine_with_min();
    e.good_strings_db = {{"olleh dlrow", 4}, {"\u00e9ba", 1}};
    TokenInfo t = run_one(e, tok("world hello"));
    EXPECT_TRUE(t.reversed);
    EXPECT_EQ(t.score, heuristics_gain("world hello") + 10);
    EXPECT_EQ(e.reversed_strings.at("world hello"), "olleh dlrow");
    EXPECT_TRUE(run_one(e, tok("ab\u00e9")).reversed);  // reversed by characters, not bytes
}

TEST(ScoringStringFilter, ScoreOrderCutAndRecordOfCutTokens) {
    ScoringEngine e = engine_with_min(3);
    // Goodware tokens with chosen counts get exact scores: S - c + 5.
    e.good_strings_db = {{"a1", 5}, {"b1", 4}, {"c1", 2}, {"d1", 4}, {"e1", 8}};
    auto out = run(e, {tok("a1"), tok("b1"), tok("c1"), tok("d1"), tok("e1")});
    // Scores: a1 0, b1 1, c1 3, d1 1, e1 -3; equal scores keep input order.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(out.front().score, 3);  // equal to min_score: kept
    // Tokens below min_score leave the output but keep their string_scores entries.
    EXPECT_EQ(e.string_scores.size(), 5u);
    e.min_score = kMin;
    out = run(e, {tok("a1"), tok("b1"), tok("c1"), tok("d1"), tok("e1")});
    // Highest first; b1 and d1 tie at 1 and stay in input order.
    EXPECT_EQ(texts(out), (std::vector<std::string>{"c1", "b1", "d1", "a1", "e1"}));
}

// Feeding a filtered token back adds the same gain to its carried score and appends a second pair
// of notes; string_scores keeps one entry per text, holding the latest score.
TEST(ScoringStringFilter, RefilteringAccumulates) {
    ScoringEngine e = engine_with_min();
    const int64_t gain = heuristics_gain("48656c6c6f21") + 16;
    TokenInfo once = run_one(e, tok("48656c6c6f21"));
    TokenInfo twice = run_one(e, once);
    EXPECT_EQ(twice.score, 2 * gain);
    EXPECT_EQ(twice.notes.size(), 4u);
    EXPECT_EQ(e.string_scores.at("48656c6c6f21").score, 2 * gain);
    EXPECT_EQ(e.string_scores.size(), 1u);
}

// The empty token's debug form goes to stdout and the pass fails with a Runtime "empty token"
// error; the token before it stays recorded, and the one after is never scored.
TEST(ScoringStringFilter, EmptyTokenPrintsAndFailsKeepingEarlierEntries) {
    ScoringEngine e = engine_with_min();
    TokenInfo empty = tok("");
    empty.count = 7;
    testing::internal::CaptureStdout();
    auto r = filter_string_set(e, {tok("first one"), empty, tok("after")});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Runtime);
    EXPECT_EQ(r.error().message(), "empty token");
    EXPECT_EQ(printed, types::debug_form(empty) + "\n");
    EXPECT_TRUE(e.string_scores.contains("first one"));
    EXPECT_FALSE(e.string_scores.contains("after"));
}

// A long non-goodware text with a non-ASCII character at its first or last byte fails the pass
// with a Value error and records nothing. The passing cases show it needs the base64 step, whose
// one-byte cuts fall at either end: a character inside the text, an 8-byte text or a goodware text
// all pass.
TEST(ScoringStringFilter, NonAsciiEndsOfLongTextAreRefused) {
    struct Case {
        std::string text;
        bool good;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"\u00e9abcdefghij", false, true},
        {"abcdefghij\u00e9", false, true},
        {"abc\u00e9defghij", false, false},  // inside: no cut falls there
        {"\u00e9abcdef", false, false},      // 8 bytes: no base64 step
        {"\u00e9abcdefghij", true, false},   // goodware: no base64 step
    };
    for (const Case& c : cases) {
        ScoringEngine e = engine_with_min();
        if (c.good) e.good_strings_db = {{c.text, 1}};
        auto r = filter_string_set(e, {tok(c.text)});
        EXPECT_EQ(!r.ok(), c.refused) << c.text;
        if (!r.ok()) {
            EXPECT_EQ(r.error().kind(), ErrorKind::Value);
            EXPECT_TRUE(per_run_maps_empty(e));
        }
    }
}

TEST(ScoringStringFilter, ScoresSaturate) {
    constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
    {
        ScoringEngine e = engine_with_min();
        e.good_strings_db = {{"GetProcAddress", kHuge}};
        EXPECT_EQ(run_one(e, tok("GetProcAddress", 0)).score, kMin);  // S - c + 5 far below the range
    }
    {
        ScoringEngine e = engine_with_min();
        e.good_strings_db = {{"GetProcAddress", 1}};
        EXPECT_EQ(run_one(e, tok("GetProcAddress", kMax)).score, kMax);  // S - 1 + 5
    }
    {
        ScoringEngine e = engine_with_min();
        e.good_strings_db = {{"GetProcAddress", 5000}};
        e.pestudio_strings = Blacklist{{"GetProcAddress", {kMin, "x"}}};
        EXPECT_EQ(run_one(e, tok("GetProcAddress")).score, kMin);  // P - 5
    }
    {
        ScoringEngine e = engine_with_min();
        e.pestudio_strings = Blacklist{{"48656c6c6f21", {kMax - 3, "x"}}};
        EXPECT_EQ(run_one(e, tok("48656c6c6f21")).score, kMax);  // P + 16
    }
    {
        // Three passes each add the hex gain to kMax - 20, and the score must stop at kMax.
        ScoringEngine e = engine_with_min();
        TokenInfo t = tok("48656c6c6f21", kMax - 20);
        for (int i = 0; i < 3; ++i) t = run_one(e, t);
        EXPECT_EQ(t.score, kMax);
    }
}

// A blacklist hit logs text, score and category at debug, then the score before heuristics at
// info, with the incoming 9 already replaced by 30.
TEST(ScoringStringFilter, LogRecords) {
    ScoringEngine e = engine_with_min();
    e.pestudio_strings = Blacklist{{"GetProcAddress", {30, "api"}}};
    EXPECT_EQ(log_records(16, [&] { (void)filter_string_set(e, {tok("GetProcAddress", 9)}); }),
              (std::vector<std::string>{"debug PESTUDIO_STR: GetProcAddress-30-api\n", "info before heur: 30\n"}));
}

// One pass fills the per-run maps with a base64 text and a blacklist hit. clear_context empties
// them but keeps the five databases (one entry each) and the settings. A copy made earlier keeps
// its own maps, and clearing twice is harmless.
TEST(ScoringEngineRecord, ClearContextEmptiesOnlyPerRunMaps) {
    ScoringEngine e = engine_with_min(-3);
    e.good_strings_db = {{"g", 1}};
    e.good_imphashes_db = {{"i", 2}};
    e.good_exports_db = {{"x", 3}};
    e.good_opcodes_db = {{"o", 4}};
    e.pestudio_strings = Blacklist{{"p", {1, "c"}}};
    e.excludegood = true;
    e.superrule_overlap = 9;
    (void)run(e, {tok("SGVsbG8gV29ybGQh"), tok("p")});
    EXPECT_FALSE(per_run_maps_empty(e));
    ScoringEngine copy = e;
    clear_context(e);
    EXPECT_TRUE(per_run_maps_empty(e));
    EXPECT_EQ(e.good_strings_db.size() + e.good_imphashes_db.size() + e.good_exports_db.size() +
                  e.good_opcodes_db.size() + e.pestudio_strings.entries().size(),
              5u);
    EXPECT_TRUE(e.excludegood);
    EXPECT_EQ(e.min_score, -3);
    EXPECT_EQ(e.superrule_overlap, 9u);
    EXPECT_FALSE(per_run_maps_empty(copy));  // copies share nothing
    clear_context(e);
    EXPECT_TRUE(per_run_maps_empty(e));
}

// Highest score first; a and d tie at 1 and keep their order, and the int64 extremes sort in
// place.
TEST(ScoringOrder, StableHighestFirst) {
    std::vector<TokenInfo> v = {tok("a", 1), tok("b", kMax), tok("c", kMin), tok("d", 1), tok("e", -1)};
    score_order(v);
    EXPECT_EQ(texts(v), (std::vector<std::string>{"b", "a", "d", "e", "c"}));
}

namespace {

// What a filter pass leaves behind, in a comparable form: outcome, kept
// tokens, per-run maps and log records.
std::vector<std::string> pass_record(std::vector<TokenInfo> tokens, size_t workers) {
    // The heuristics result cache is cleared so each record starts from the same cache state;
    // ScopedWorkers sets the pool size for this pass only, and stdout is captured so the printed
    // form of an empty token becomes part of the record.
    scoring::heuristics::cache_clear();
    pool::ScopedWorkers w(workers);
    ScoringEngine e = engine_with_min(5);
    e.good_strings_db.emplace("known goodware text", 3);
    e.pestudio_strings = Blacklist{{"GetProcAddress", {30, "api"}}};
    std::optional<Result<std::vector<TokenInfo>>> r;
    testing::internal::CaptureStdout();  // an empty token's debug form is printed before it is refused
    // The result is emplaced inside the lambda, which log_records runs, so the optional keeps it
    // after the call returns.
    std::vector<std::string> out = log_records(4096, [&] { r.emplace(filter_string_set(e, std::move(tokens))); });
    out.push_back("printed " + testing::internal::GetCapturedStdout());
    out.push_back(r->ok() ? "ok" : r->error().message());
    if (r->ok())
        for (const TokenInfo& t : **r)
            out.push_back(t.reprz + " " + std::to_string(t.score) + " " + fmt::format("{}", fmt::join(t.notes, "|")));
    // The per-run maps go into the record too, so a difference in what a pass wrote, not only in
    // its output, shows up.
    for (const auto& [text, t] : e.string_scores) out.push_back("scores " + text + " " + std::to_string(t.score));
    for (const auto& [text, note] : e.base64strings) out.push_back("b64 " + text + " " + note);
    for (const auto& [text, note] : e.pestudio_marker) out.push_back("pestudio " + text + " " + note);
    return out;
}

}  // namespace

// Scoring only reads the engine: threads scoring the same lists with one const
// engine at once each get the outcome of a lone pass, short lists (scored on
// the calling thread) and long ones (on the pool) alike.
TEST(ScoringStringFilter, ConstEngineScoredFromSeveralThreads) {
    ScoringEngine setup = engine_with_min(5);
    setup.good_strings_db = {{"known goodware text", 3}, {"olleh dlrow", 1}};
    setup.pestudio_strings = Blacklist{{"GetProcAddress", {30, "api"}}, {"VIRTUALALLOC", {20, "mem"}}};
    const ScoringEngine engine = std::move(setup);
    const char* fixed[] = {"getprocaddress", "VirtualAlloc", "known goodware text", "aGVsbG8gd29ybGQh",
                           "world hello"};
    std::vector<TokenInfo> tokens;
    for (int i = 0; i < 100; ++i) {
        // Odd positions cycle through the five fixed texts (two case-differing blacklist hits,
        // goodware, base64, reversed goodware); even positions get a unique command line. The
        // score is the index.
        tokens.push_back(tok(i % 2 ? fixed[i / 2 % 5] : "cmd.exe /c del f" + std::to_string(i) + ".exe", i));
    }
    std::vector<TokenInfo> short_list(tokens.begin(), tokens.begin() + 10);
    auto outcome = [&](const std::vector<TokenInfo>& list) {
        // score_string_set takes the engine as const and returns the tokens with, for each one,
        // its findings and whether it is kept; kept is only counted true when it holds a value.
        ScoredStrings s = score_string_set(engine, list);
        std::vector<std::string> out;
        for (size_t i = 0; i < s.tokens.size(); ++i) {
            const TokenInfo& t = s.tokens[i];
            const StringFindings& f = s.scored[i].found;
            out.push_back(fmt::format("{} {} {} {} {} {} {} {}", t.reprz, t.score, fmt::join(t.notes, "|"),
                                      s.scored[i].kept.ok() && *s.scored[i].kept, f.pestudio_category.value_or("-"),
                                      f.base64.value_or("-"), f.reversed.value_or("-"), t.from_pestudio));
        }
        return out;
    };
    for (const auto* list : {&short_list, &tokens}) {
        const auto lone = outcome(*list);
        // Each slot starts as the lone outcome; a thread re-scores up to ten rounds and stops at
        // its first differing outcome, which stays in the slot for the check.
        std::vector<std::vector<std::string>> seen(6, lone);  // each thread's first differing outcome
        std::vector<std::thread> threads;
        // Six threads score the same list with the same const engine at once.
        for (auto& slot : seen)
            threads.emplace_back([&] {
                for (int round = 0; round < 10 && slot == lone; ++round) slot = outcome(*list);
            });
        for (auto& t : threads) t.join();
        for (const auto& s : seen) EXPECT_EQ(s, lone) << list->size() << " tokens";
    }
    scoring::heuristics::cache_clear();
}

// Long lists are scored on the worker pool and recorded in list order: the
// outcome must be the serial one, repeats, log order and a failure part-way
// (which keeps what the tokens before it wrote) included.
TEST(ScoringStringFilter, LongListGivesTheSerialOutcome) {
    // i % 150 repeats the first 50 command lines with different scores. The two filler texts
    // alternate, and GetProcAddress appears at i = 0, 50, 100 and 150, making 404 tokens in all.
    std::vector<TokenInfo> tokens;
    for (int i = 0; i < 200; ++i) {
        tokens.push_back(tok("cmd.exe /c del C:\\temp\\f" + std::to_string(i % 150) + ".exe", i));
        tokens.push_back(tok(i % 2 ? "known goodware text" : "aGVsbG8gd29ybGQh"));
        if (i % 50 == 0) tokens.push_back(tok("GetProcAddress", i));
    }
    std::vector<TokenInfo> failing = tokens;
    // An empty token at position 300 makes the pass fail part-way.
    failing.insert(failing.begin() + 300, tok(""));
    for (const auto& list : {tokens, failing}) {
        // One worker gives the serial record; four workers must match it, including kept tokens,
        // maps, logs and stdout.
        const auto serial = pass_record(list, 1);
        EXPECT_EQ(pass_record(list, 4), serial);
    }
    const auto failed = pass_record(failing, 4);
    // The four-worker failure must both report the error and have printed the empty token's debug
    // form.
    EXPECT_NE(std::find(failed.begin(), failed.end(), "empty token"), failed.end());
    EXPECT_NE(std::find_if(failed.begin(), failed.end(),
                           [](const std::string& line) { return line.starts_with("printed TokenInfo { reprz: \"\""); }),
              failed.end());
    // Leaves the shared heuristics cache empty for later tests.
    scoring::heuristics::cache_clear();
}
