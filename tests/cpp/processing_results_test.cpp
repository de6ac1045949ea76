/*
 * Tests for ProcessingResults::merge and ProcessingResults::deduplicate, built from small
 * hand-made results and checked through digests and map views. In merge, a file from the other
 * result is accepted only when its sha256 is not already held. An accepted file's tokens add their
 * counts and file names, and tokens held only by rejected files disappear. In deduplicate,
 * UTF-16LE tokens fold into their ASCII twins, and the call can be repeated without changing
 * anything.
 */
#include "processing/files/results.hpp"

#include "processing_fixtures.hpp"

using namespace talvorin;
using processing::ProcessingResults;
using processing_test::MapView;
using processing_test::view;
using types::TokenInfo;
using types::TokenType;

namespace {

// Gives each token the files listed; an empty list makes a token that no file holds, which merge
// drops.
TokenInfo tok(const std::string& text, uint64_t count, std::initializer_list<const char*> files,
              TokenType typ = TokenType::ASCII) {
    TokenInfo t = TokenInfo::make(text, count, typ);
    for (auto* f : files) t.files.insert(std::string(f));
    return t;
}

// Size is fixed at 4 because merge decides acceptance by sha256 alone.
types::FileInfo info(std::string sha) {
    types::FileInfo fi;
    fi.sha256 = std::move(sha);
    fi.size = 4;
    return fi;
}

// One file `name` with content digest `sha` holding the ASCII tokens given.
ProcessingResults one_file(const char* name, const char* sha, std::initializer_list<const char*> words) {
    ProcessingResults r;
    r.file_infos.emplace(name, info(sha));
    for (auto* w : words) r.strings.emplace(w, tok(w, 1, {name}));
    return r;
}

}  // namespace

// The repeat of "a"/s1 and the file "b" with the same s1 are both rejected, so alpha keeps count 1
// and beta never arrives.
TEST(ProcessingResultsMerge, DuplicateDigestChangesNothing) {
    ProcessingResults r;
    r.merge(one_file("a", "s1", {"alpha"}));
    r.merge(one_file("a", "s1", {"alpha"}));
    r.merge(one_file("b", "s1", {"alpha", "beta"}));
    EXPECT_EQ(processing_test::digests(r.file_infos), (std::map<std::string, std::string>{{"a", "s1"}}));
    EXPECT_EQ(view(r.strings), (MapView{{"alpha", {1, {"a"}, false}}}));
}

// The token's files set is empty, so no accepted file carries it in.
TEST(ProcessingResultsMerge, NoFilesMeansNoTokens) {
    ProcessingResults r, other;
    other.strings.emplace("x", tok("x", 1, {}));
    r.merge(std::move(other));
    EXPECT_TRUE(r.strings.empty());
}

// The held name gets a new digest, so its info is replaced and alpha counts 1+1=2.
TEST(ProcessingResultsMerge, SameKeyNewDigestReplacesInfoAndAddsTokens) {
    ProcessingResults r;
    r.merge(one_file("a", "s1", {"alpha"}));
    r.merge(one_file("a", "s2", {"alpha", "gamma"}));
    EXPECT_EQ(processing_test::digests(r.file_infos), (std::map<std::string, std::string>{{"a", "s2"}}));
    EXPECT_EQ(view(r.strings), (MapView{{"alpha", {2, {"a"}, false}}, {"gamma", {1, {"a"}, false}}}));
}

// Both digests are equal, so "b" is rejected along with its token.
TEST(ProcessingResultsMerge, EmptyDigestsAreEqual) {
    ProcessingResults r;
    r.merge(one_file("a", "", {"alpha"}));
    r.merge(one_file("b", "", {"beta"}));
    EXPECT_EQ(r.file_infos.size(), 1u);
    EXPECT_EQ(r.strings.count("beta"), 0u);
}

// The incoming token's score, b64 and also_wide do not carry over, and fullword comes out set.
TEST(ProcessingResultsMerge, NewTokenEntersThroughTheEmptyToken) {
    ProcessingResults r, other = one_file("a", "s1", {});
    TokenInfo t = tok("w", 1, {"a"});
    t.score = -4;
    t.b64 = true;
    t.also_wide = true;
    other.strings.emplace("w", t);
    r.merge(std::move(other));
    const TokenInfo& got = r.strings.at("w");
    EXPECT_EQ(got.score, 0);
    EXPECT_FALSE(got.b64);
    EXPECT_FALSE(got.also_wide);
    EXPECT_TRUE(got.fullword);
}

// Several files in one `other`: tokens merged once when any file is accepted,
// rejected files' names removed, tokens only they held dropped.
TEST(ProcessingResultsMerge, SeveralFilesInOther) {
    // "dup" repeats the held s1 and is rejected, while "new" is accepted; common becomes 1+2=3
    // with "dup" removed from its files, and heldonly gains nothing.
    ProcessingResults r = one_file("held", "s1", {"common", "heldonly"});
    ProcessingResults other;
    other.file_infos.emplace("dup", info("s1"));
    other.file_infos.emplace("new", info("s2"));
    other.strings.emplace("common", tok("common", 2, {"dup", "new"}));
    other.strings.emplace("heldonly", tok("heldonly", 1, {"dup"}));
    other.strings.emplace("fresh", tok("fresh", 1, {"new"}));
    r.merge(std::move(other));
    EXPECT_EQ(processing_test::digests(r.file_infos),
              (std::map<std::string, std::string>{{"held", "s1"}, {"new", "s2"}}));
    EXPECT_EQ(view(r.strings), (MapView{{"common", {3, {"held", "new"}, false}},
                                        {"heldonly", {1, {"held"}, false}},
                                        {"fresh", {1, {"new"}, false}}}));

    // Both digests are already held, so nothing is accepted and common keeps count 3.
    ProcessingResults all_dups;
    all_dups.file_infos.emplace("x", info("s1"));
    all_dups.file_infos.emplace("y", info("s2"));
    all_dups.strings.emplace("common", tok("common", 5, {"x", "y"}));
    r.merge(std::move(all_dups));
    EXPECT_EQ(r.strings.at("common").count, 3u);
    EXPECT_EQ(r.file_infos.size(), 2u);
}

// x and y share digest s within one result, so one of them plus z is accepted.
TEST(ProcessingResultsMerge, EqualDigestsInsideOtherAcceptOne) {
    ProcessingResults r, other;
    other.file_infos.emplace("x", info("s"));
    other.file_infos.emplace("y", info("s"));
    other.file_infos.emplace("z", info("t"));
    r.merge(std::move(other));
    EXPECT_EQ(r.file_infos.size(), 2u);
}

// The ASCII abc (2) absorbs the wide abc (3) into count 5 with the files joined, keeping the ASCII
// notes, type and score 0. "ABC" differs in case and stays wide, as does wideonly. The second
// deduplicate changes nothing.
TEST(ProcessingResultsFold, AsciiTwinTakesCountFilesAndWide) {
    ProcessingResults r;
    TokenInfo a = tok("abc", 2, {"a"});
    a.notes = {"kept"};
    r.strings.emplace("abc", a);
    TokenInfo w = tok("abc", 3, {"b"}, TokenType::UTF16LE);
    w.notes = {"dropped"};
    w.score = 40;
    r.utf16strings.emplace("abc", w);
    r.utf16strings.emplace("ABC", tok("ABC", 1, {"b"}, TokenType::UTF16LE));
    r.utf16strings.emplace("wideonly", tok("wideonly", 1, {"b"}, TokenType::UTF16LE));
    r.deduplicate();
    EXPECT_EQ(view(r.strings), (MapView{{"abc", {5, {"a", "b"}, true}}}));
    const TokenInfo& got = r.strings.at("abc");
    EXPECT_EQ(got.typ, TokenType::ASCII);
    EXPECT_EQ(got.notes, std::vector<std::string>{"kept"});
    EXPECT_EQ(got.score, 0);
    EXPECT_EQ(r.utf16strings.size(), 2u);
    EXPECT_EQ(r.utf16strings.count("abc"), 0u);

    const MapView before_s = view(r.strings), before_u = view(r.utf16strings);
    r.deduplicate();
    EXPECT_EQ(view(r.strings), before_s);
    EXPECT_EQ(view(r.utf16strings), before_u);
}

// Three keys are shared either way; k1 ends at 1+1=2, and the wide map keeps its 7 unshared keys
// or becomes empty.
TEST(ProcessingResultsFold, WalksWhicheverMapIsSmaller) {
    for (bool more_ascii : {false, true}) {
        ProcessingResults r;
        for (int i = 0; i < 10; ++i) {
            const std::string k = "k" + std::to_string(i);
            if (more_ascii || i < 3) r.strings.emplace(k, tok(k, 1, {"a"}));
            if (!more_ascii || i < 3) r.utf16strings.emplace(k, tok(k, 1, {"b"}, TokenType::UTF16LE));
        }
        r.deduplicate();
        EXPECT_EQ(r.utf16strings.size(), more_ascii ? 0u : 7u);
        EXPECT_EQ(r.strings.at("k1").count, 2u);
    }
}
