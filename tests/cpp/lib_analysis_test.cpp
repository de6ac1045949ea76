/*
 * Checks the analysis stage on hand-built inputs: process_results, which turns a run's token maps
 * into per-file lists, shared-string combinations and super rules while recording scores in the
 * ScoringEngine, and process_file_core, which adds one path to a FileProcessor and filters
 * everything it holds. Helpers build TokenMap entries, reduce results to sets so order does not
 * matter, and run process_results with its console output captured. The last test builds a larger
 * run under one and zero pool workers and compares the whole outcome, order included.
 */
#include "lib/analysis.hpp"

#include "core/pool.hpp"
#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>

namespace {

using talvorin::ErrorKind;
using talvorin::lib::AnalysisResults;
using talvorin::lib::process_file_core;
using talvorin::lib::process_results;
using talvorin::processing::ProcessingResults;
using talvorin::processing::files::FileProcessor;
using talvorin::scoring::eval::ScoringEngine;
using talvorin::types::FileInfo;
using talvorin::types::TokenInfo;
using talvorin::types::TokenMap;
using talvorin::types::TokenType;

// Builds one token with the given count and type, tags it with each listed file name, and stores
// it in the map under its own text.
void add(TokenMap& m, const std::string& text, uint64_t count, std::initializer_list<const char*> files,
         TokenType typ = TokenType::ASCII) {
    TokenInfo t = TokenInfo::make(text, count, typ);
    for (const char* f : files) t.files.insert(std::string(f));
    m.emplace(text, std::move(t));
}

// Collects each token's reprz, so comparisons ignore list order and repeated texts.
std::set<std::string> texts(const std::vector<TokenInfo>& v) {
    std::set<std::string> out;
    for (const auto& t : v) out.insert(t.reprz);
    return out;
}

template <class Map>
std::set<std::string> keys(const Map& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
}

// With min_score at the lowest int64 no score can fall below it, so only the other rules decide
// what is kept; the caller picks superrule_overlap.
ScoringEngine engine_keeping_all(uint64_t overlap) {
    ScoringEngine e;
    e.min_score = std::numeric_limits<int64_t>::min();
    e.superrule_overlap = overlap;
    return e;
}

// The captured text is thrown away so tests stay quiet; EXPECT_TRUE reports a failed result
// instead of stopping the test at this point.
AnalysisResults run(ProcessingResults&& pr, ScoringEngine& e) {
    testing::internal::CaptureStdout();
    auto r = process_results(std::move(pr), e);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

// s1 and s2 share three strings at count 2 while s3 keeps its own; with superrule_overlap 2 the
// three shared strings become one super rule and one combination keyed "s1:s2".
TEST(LibAnalysisProcessResults, SharedStringsFormOneSuperRuleAndLeaveNoFileLists) {
    ProcessingResults pr;
    pr.file_infos.emplace("s1", FileInfo{});
    pr.file_infos.emplace("s2", FileInfo{});
    pr.file_infos.emplace("s3", FileInfo{});
    for (const char* s : {"shared_one", "shared_two", "shared_three"}) add(pr.strings, s, 2, {"s1", "s2"});
    add(pr.strings, "mine_only", 1, {"s1"});
    add(pr.strings, "third_only", 3, {"s3"});
    add(pr.strings, "third_often", 20, {"s3"});
    add(pr.utf16strings, "wide_third", 1, {"s3"}, TokenType::UTF16LE);
    add(pr.opcodes, "8b34c3", 25, {"s1"}, TokenType::BINARY);
    add(pr.opcodes, "c3c3c3", 1, {"s3"}, TokenType::BINARY);

    ScoringEngine e = engine_keeping_all(2);
    AnalysisResults r = run(std::move(pr), e);

    ASSERT_EQ(r.string_superrules.size(), 1u);
    // The rule's count is three, its number of strings, not the per-token count of 2.
    EXPECT_EQ(r.string_superrules[0].count, 3u);
    EXPECT_EQ(texts(r.string_superrules[0].strings), (std::set<std::string>{"shared_one", "shared_two", "shared_three"}));
    EXPECT_EQ(keys(r.string_combis), (std::set<std::string>{"s1:s2"}));
    // The super rule's files lose their lists, s1's own string included.
    EXPECT_EQ(keys(r.file_strings), (std::set<std::string>{"s3"}));
    // Counts of 20 and more never reach a file's string list.
    EXPECT_EQ(texts(r.file_strings.at("s3")), (std::set<std::string>{"third_only"}));
    // wide_third is only in s3, so it is listed for s3 and no two files share a wide string to
    // combine.
    EXPECT_EQ(keys(r.file_utf16strings), (std::set<std::string>{"s3"}));
    EXPECT_TRUE(r.utf16_combis.empty());
    EXPECT_TRUE(r.utf16_superrules.empty());

    // Opcodes: grouped without count bounds and not removed by string super
    // rules; filtered (spaced) but never combined.
    EXPECT_EQ(keys(r.file_opcodes), (std::set<std::string>{"s1", "s3"}));
    EXPECT_EQ(texts(r.file_opcodes.at("s1")), (std::set<std::string>{"8b 34 c3"}));
    EXPECT_TRUE(r.opcode_combis.empty());
    EXPECT_TRUE(r.opcode_superrules.empty());

    // file_infos pass through unchanged, s2 included although it has no list left.
    EXPECT_EQ(keys(r.file_infos), (std::set<std::string>{"s1", "s2", "s3"}));
    // The engine records every string a filter call scored; s1's own string
    // left with s1's list before any filtering.
    EXPECT_EQ(keys(e.string_scores),
              (std::set<std::string>{"shared_one", "shared_two", "shared_three", "third_only", "wide_third"}));
}

// Three single-count strings in one file; the good-strings entry for kernel32_lookalike is
// expected to put it at the bottom of the score-ordered list.
TEST(LibAnalysisProcessResults, FileListsAreInScoreOrderAndCutAtMinScore) {
    ProcessingResults pr;
    pr.file_infos.emplace("s", FileInfo{});
    add(pr.strings, "ordinary_text", 1, {"s"});
    add(pr.strings, "SGVsbG8gV29ybGQh", 1, {"s"});  // base64: +10
    add(pr.strings, "kernel32_lookalike", 1, {"s"});
    ScoringEngine e = engine_keeping_all(5);
    e.good_strings_db.emplace("kernel32_lookalike", 1000);
    AnalysisResults all = run(std::move(pr), e);
    const auto& list = all.file_strings.at("s");
    ASSERT_EQ(list.size(), 3u);
    // Each score is at most the one before it, so the list is in descending order.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].score, list[i].score);
    EXPECT_EQ(list.back().reprz, "kernel32_lookalike");

    // A second run with the same engine and min_score raised to 0; the good string alone is now
    // cut from the list.
    ProcessingResults again;
    add(again.strings, "kernel32_lookalike", 1, {"s"});
    e.min_score = 0;
    AnalysisResults cut = run(std::move(again), e);
    // Below the minimum score: an empty list, still under the file's name.
    ASSERT_EQ(keys(cut.file_strings), (std::set<std::string>{"s"}));
    EXPECT_TRUE(cut.file_strings.at("s").empty());
}

// stdout is kept this time so its exact text can be compared.
TEST(LibAnalysisProcessResults, EmptyRunGivesEmptyFields) {
    ScoringEngine e = engine_keeping_all(5);
    testing::internal::CaptureStdout();
    auto r = process_results(ProcessingResults{}, e);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->string_combis.empty() && r->string_superrules.empty() && r->utf16_combis.empty() &&
                r->utf16_superrules.empty() && r->opcode_combis.empty() && r->opcode_superrules.empty() &&
                r->file_strings.empty() && r->file_opcodes.empty() && r->file_utf16strings.empty() &&
                r->file_infos.empty());
    // Both passes print their frame, ASCII first.
    const std::string frame = "[+] Generating statistical data ...\n\t[INPUT] Strings: 0\n";
    // Both frames report zero strings, so the expected output is the same frame twice.
    EXPECT_EQ(out, frame + frame);
}

// Makes a FileProcessor through its factory, marking the test failed if creation fails.
FileProcessor fresh_processor() {
    auto p = FileProcessor::create(std::nullopt);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

// A ten-byte file gives nothing; then a file added straight to the processor and one passed
// through process_file_core both come out filtered, and a copy of the first adds nothing new.
TEST(LibAnalysisProcessFile, FiltersWhatTheProcessorHoldsWithTheNewFile) {
    processing_test::TempDir dir;
    const std::string first = dir.write("first.bin", processing_test::sample_with("earlier_sample_word"));
    const std::string second = dir.write("second.bin", processing_test::sample_with("second_sample_word"));
    const std::string tiny = dir.write("tiny.bin", "0123456789");

    ScoringEngine e = engine_keeping_all(5);
    FileProcessor fp = fresh_processor();

    // Ten bytes of digits: the call succeeds and all four outputs come back empty.
    auto small = process_file_core(fp, e, tiny);
    ASSERT_TRUE(small.ok());
    EXPECT_TRUE(std::get<0>(small.value()).empty());
    EXPECT_TRUE(std::get<1>(small.value()).empty());
    EXPECT_TRUE(std::get<2>(small.value()).empty());
    EXPECT_TRUE(std::get<3>(small.value()).empty());

    // first goes in through the processor alone, so its word can only show up below because
    // process_file_core filters all held maps, not just the new file's.
    ASSERT_TRUE(fp.process_file_with_checks(first).ok());
    auto r = process_file_core(fp, e, second);
    ASSERT_TRUE(r.ok());
    // The tuple holds strings, opcodes, UTF-16 strings and file infos, in that order.
    auto& [strings, opcodes, utf16, infos] = r.value();
    EXPECT_EQ(texts(strings), (std::set<std::string>{"earlier_sample_word", "second_sample_word"}));
    EXPECT_TRUE(opcodes.empty());
    EXPECT_TRUE(utf16.empty());
    EXPECT_EQ(keys(infos), (std::set<std::string>{first, second}));
    for (const auto& t : strings) EXPECT_EQ(t.notes.size(), 2u);  // filtered

    // A skipped file (same content as one held) still reports the held maps.
    const std::string copy = dir.write("copy.bin", processing_test::sample_with("earlier_sample_word"));
    // The reported infos hold first only: neither the copy nor second is among them after this
    // call.
    auto dup = process_file_core(fp, e, copy);
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(keys(std::get<3>(dup.value())), (std::set<std::string>{first}));
}

// A path that does not exist fails with an OS error whose message ends with the path.
TEST(LibAnalysisProcessFile, MissingPathIsAnOsError) {
    processing_test::TempDir dir;
    const std::string missing = dir.path("nowhere.bin");
    auto r = process_file_core(fresh_processor(), engine_keeping_all(5), missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::OS);
    EXPECT_EQ(r.error().message(), "Failed to get metadata for: " + missing);
}

}  // namespace

namespace {

// A run's outcome in comparable form: per-file lists, super rules and the
// engine's record, all in their own order.
std::vector<std::string> outcome(size_t workers) {
    // ScopedWorkers sets the pool's worker count for this call; the test below takes one worker as
    // the serial reference.
    talvorin::pool::ScopedWorkers scoped(workers);
    ProcessingResults pr;
    const char* names[] = {"a.exe", "b.exe", "c.dll", "d.sys"};
    for (const char* n : names) pr.file_infos.emplace(n, FileInfo{});
    // 400 own strings with counts cycling 1, 2, 3 and owners cycling through the four names, 100
    // each; every fifth i adds a string shared by a.exe and b.exe (80 in all), every seventh a
    // UTF-16 string (58, from i = 0 to 399).
    for (int i = 0; i < 400; ++i) {
        const std::string own = "cmd.exe /c copy C:\\tmp\\x" + std::to_string(i) + ".bat";
        add(pr.strings, own, 1 + i % 3, {names[i % 4]});
        // a.exe and b.exe share enough for a super rule; c.dll and d.sys keep their lists.
        if (i % 5 == 0) add(pr.strings, "shared GetProcAddress " + std::to_string(i), 2, {names[0], names[1]});
        if (i % 7 == 0) add(pr.utf16strings, "wide text " + std::to_string(i), 1, {names[i % 4]}, TokenType::UTF16LE);
    }
    ScoringEngine e;
    e.min_score = 0;
    e.superrule_overlap = 5;
    // One own string gets a good-strings entry, so at least one score depends on that lookup.
    e.good_strings_db.emplace("cmd.exe /c copy C:\\tmp\\x7.bat", 2);
    AnalysisResults r = run(std::move(pr), e);
    // Each line carries name, text and score in the order the maps and lists give them, so equal
    // vectors mean equal content in equal order.
    std::vector<std::string> out;
    for (const auto* per_file : {&r.file_strings, &r.file_utf16strings})
        for (const auto& [name, list] : *per_file)
            for (const TokenInfo& t : list) out.push_back(name + " " + t.reprz + " " + std::to_string(t.score));
    for (const auto& c : r.string_superrules)
        for (const TokenInfo& t : c.strings) out.push_back("super " + t.reprz + " " + std::to_string(t.score));
    for (const auto& [text, t] : e.string_scores) out.push_back("scores " + text + " " + std::to_string(t.score));
    for (const auto& [text, note] : e.reversed_strings) out.push_back("reversed " + text + " " + note);
    return out;
}

}  // namespace

// Heuristics answers are worked out in the background and the file lists are
// scored side by side on the pool; the outcome must be the serial one.
TEST(LibAnalysisProcessResults, PoolGivesTheSerialOutcome) {
    const auto serial = outcome(1);
    // Most of d.sys's 100 own strings must survive min_score 0 and a.exe with b.exe must form a
    // super rule, so the comparison covers both file lists and super rules.
    EXPECT_GT(std::count_if(serial.begin(), serial.end(), [](const std::string& s) { return s.starts_with("d.sys "); }), 64);
    EXPECT_GT(std::count_if(serial.begin(), serial.end(), [](const std::string& s) { return s.starts_with("super "); }), 0);
    // Zero workers must reproduce the one-worker outcome line for line.
    EXPECT_EQ(outcome(0), serial);
}
