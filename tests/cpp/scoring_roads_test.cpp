// The ASCII road (one RE2 set, patterns unchanged), the Unicode road (RE2 with
// Unicode classes plus PCRE2 for word boundaries) and the PCRE2 reference must
// give the same rows; a divergence means a pattern means something else on
// one engine.
#include "scoring/heuristics/filter_rg.hpp"
#include "scoring/heuristics/matcher.hpp"
#include "scoring/heuristics/pcre_pattern.hpp"
#include "scoring/regex_base/tables.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace talvorin;
using namespace talvorin::scoring;
using heuristics::Road;
using heuristics::RowSet;

namespace {

// Both tables, built once and shared by every test in the file.
const std::vector<const regex_base::Table*>& tables() {
    static const std::vector<const regex_base::Table*> t = {&regex_base::regex_insensitive(),
                                                            &regex_base::regex_sensitive()};
    return t;
}

// Names joined by spaces give a readable string diff when two roads disagree.
std::string names(const regex_base::Table& t, const RowSet& rows) {
    std::string out;
    for (size_t i = 0; i < t.rows.size(); ++i)
        if (rows.test(i)) out += std::string(t.rows[i].name) + " ";
    return out;
}

// Written to sit on the edges of \b, \w, \s, the anchors and the counted runs.
const std::vector<std::string> kHandPicked = {
    "GetProcAddress", "KERNEL.DLL", "abcdef", "00000000", "cmd.exe /c whoami", "SGVsbG8gV29ybGQh",
    "48656c6c6f21", "4100410041004100", "000000000041", "000000004142", "192.168.1.1", "300.1.1.1",
    "a1.2.3.4", "1.2.3.4a", "1.2.3.4_", "_1.2.3.4", "1.2.3.4.5", "C:\\Windows\\System32\\cmd.exe",
    "c:\\\\Users", "C:\\\\Program", "\\\\server\\share", "\\\\.\\PhysicalDrive0", "%APPDATA%\\x",
    "%s:%s:%d", " %s ", "a%sb", "1%d2", "RAT", "RAT_", "RATs", "xRAT x", "a RAT.", "cr3w", "cr3w_x",
    "cr3w!", "CVE-2021-1234", "xCVE-1", "_CVE-1", "CVE_1", "cmd", "_cmd_", "cmd.", "a cmd b", "cmd1",
    "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e0", "_d41d8cd98f00b204e9800998ecf8427e",
    "-d41d8cd98f00b204e9800998ecf8427e-", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "file.txt", "a.bcd_",
    "a.bcd1", ".abc", "x.abc.def", "shit", "shits", "bull shit", "fuck_", "fucked up", "a  b", "abc def",
    "abc_def", "abc def ghi", "abc\\def", " -x 1", " /abc def_1", " /a", " -ab", "hi!.", "wow!!!", "x....",
    "_....", " ....", "a :)", "b ;)", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "[+] done", "[*] Dumping",
    "] target x", "[-] failed", "[!] alert", "-> next", "=> next", "# comment", "** bold ", "[a] item",
    "isset($post[", "eval(Request", ".Run(\"cmd.exe", "(new ActiveXObject(\"WScript.Shell\").Run",
    "WinRAR\\SFX", "Hello World 1234abcd", "prefix 0123456789abcdef", "aaaa!", "abc?", "ab!", "ms08_067 ",
    "ms08-", "ms123", "Password: hunter2", "net start svc", "Rundll32.EXE", "KERNEL.dll ", "kernel.dll",
    "ABCDEFGH", "ABCDE", "Abcdefg", "Abcdefg1", "Abc123", "Windows", "http://example.com/a.php?x=1",
    "https://10.0.0.1:8080/", "user@host", "SeDebugPrivilege", "LSASS", "lsass.exe", "SAM", " SAM ",
    "sc.exe create", "at 12:30", "at \\\\host", "chmod 777", "; chmod +x", "sh -c ls", "/dev/tcp/1.2.3.4/80",
    "abcdefghijklmnopqsst", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789:;", "-->", " <<< ", " >>> ",
    "TVqQAAMAAAAEAAAA//8AALgAAAA", "a..b", "yyyy-mm-dd", "hh:mm:ss", "dd/mm/yy", "%USERPROFILE%",
    "a && b", "& del x", "Elevation", "pwnd", "\\Global\\x", "\\pipe\\x", "NamedPipe", "Mutex_1",
    "Invoke-Expression", "IEX (New-Object Net.WebClient)", "-w hidden -nop", "FromBase64String",
    "Management Support Team1", "DTOPTOOLZ Co.", "Foo Inc ", "Bar  Ltd.,", "Baz LLC", "x Limited",
    "sysprep", "secur32.dll", "administrator privelege", "root privelege", "Release", "Debug", "/usr/sbin",
    ".a/b.txt", ".a/bc/d.txt", "a%B_C%d", "%PATH%", "%path%", "1.2.3", "255.255.255.255", "256.1.1.1",
    "01.02.03.04", "a.exe", "a.exe.bak", "c:\\a.exe", "abc.com", "x.sys", "\\\\\\\\abc", "\\\\abc",
    "AAAA", std::string(120, 'A'), std::string(121, 'A'), std::string(118, 'A') + "==",
    std::string(119, 'A') + "=", "deadbeef deadbeef", " 12345678", "x 1234567", "aaaaaaaa", "aaaaaa",
    "AAAAAA", "aaa aaa", "aaaaa ", " aaaaa",
};

// Deterministic mixtures of pattern fragments and separators.
std::vector<std::string> generated(size_t n) {
    // Fragments taken from the table patterns, joined by separators, produce the edge cases the
    // hand-picked list might miss.
    static const std::vector<std::string> frags = {
        "cmd", ".exe", " /c ", "\\", "%s", "_", "RAT", "1.2.3.4", "00000000", "!", "?", "  ", "..", "[+] ",
        "C:", "Users", "abcd", "ABCDEF", "d41d8cd98f00b204e9800998ecf8427e", "CVE", "-", "=", "http",
        "kernel.dll", "ms12", "Shell", "0x41", "$", ")", "(", "exploit", "shit", "net user ", "%TEMP%", "a",
        "Z", "9", ".txt", "/", ":", "\\\\", "pipe", "  Ltd.,", "Mozilla", "dll", "Token ", "zzzz"};
    static const std::vector<std::string> seps = {"", " ", "_", "-", ".", "\\", "/", "1"};
    // xorshift64 with a fixed seed gives the same corpus on every run, so a failing text can be
    // reproduced.
    uint64_t x = 0x2545F4914F6CDD1DULL;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        std::string s;
        // Each text has one to five fragments, with a separator before every fragment except the
        // first.
        const size_t parts = 1 + next() % 5;
        for (size_t k = 0; k < parts; ++k) {
            if (k) s += seps[next() % seps.size()];
            s += frags[next() % frags.size()];
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> ascii_corpus() {
    std::vector<std::string> c = kHandPicked;
    for (auto& s : generated(300)) c.push_back(std::move(s));
    return c;
}

// The first road is the reference, and every other road must give the same row names on both
// tables.
void expect_roads_agree(std::string_view text, std::vector<Road> roads) {
    for (const auto* t : tables()) {
        auto first = heuristics::match_rows(*t, text, roads.front());
        ASSERT_TRUE(first.ok()) << text;
        for (size_t k = 1; k < roads.size(); ++k) {
            auto other = heuristics::match_rows(*t, text, roads[k]);
            ASSERT_TRUE(other.ok()) << text;
            EXPECT_EQ(names(*t, *first), names(*t, *other)) << t->name << " on \"" << text << "\" road " << k;
        }
    }
}

}  // namespace

// The Auto road's set covers every row. The Unicode road's set leaves out exactly the rows whose
// pattern contains "\b", which the Unicode road matches with PCRE2.
TEST(ScoringRoads, SetsCoverEveryRowTheyCan) {
    for (const auto* t : tables()) {
        RowSet all, boundary;
        for (size_t i = 0; i < t->rows.size(); ++i) {
            all.set(i);
            if (t->rows[i].pattern.find("\\b") != std::string_view::npos) boundary.set(i);
        }
        EXPECT_EQ(heuristics::set_rows(*t, Road::Auto), all) << t->name;
        EXPECT_EQ(heuristics::set_rows(*t, Road::Unicode), all & ~boundary) << t->name;
    }
}

TEST(ScoringRoads, PrintableAsciiGivesTheSameRowsOnEveryRoad) {
    const auto corpus = ascii_corpus();
    // The corpus has the hand-picked texts plus 300 generated ones; the lower bound guards against
    // losing either part.
    ASSERT_GT(corpus.size(), 400u);
    for (const auto& s : corpus) {
        // All three roads are compared only on printable ASCII, and the assertion keeps non-ASCII
        // text out of this corpus.
        ASSERT_TRUE(heuristics::is_printable_ascii(s)) << s;
        expect_roads_agree(s, {Road::Auto, Road::Unicode, Road::Pcre});
    }
}

TEST(ScoringRoads, OtherTextGivesTheSameRowsOnBothExactRoads) {
    // Letters, marks, digits, connectors and joiners that are \w only in
    // Unicode; blanks that are \s only in Unicode; controls; case-fold partners.
    const std::vector<std::string> specials = {"\u00e9", "\u0301", "\u00a0", "\u2003", "\u0663", "\u203f",
                                               "\u200d", "\t",     "\n",     "\x1f",   "\u212a", "\u017f",
                                               "\u00df", "\u216b", "\u00b2", "\u0345", "\u3000", "\x0b"};
    const auto corpus = ascii_corpus();
    for (size_t i = 0; i < corpus.size(); ++i) {
        const std::string& s = corpus[i];
        const std::string& sp = specials[i % specials.size()];
        // Inserts a special character at a position that varies with i. For example, at i = 1 in a
        // 10-byte text, 7 % 11 = 7, so it goes after the seventh byte. The second call also wraps
        // the text in it. Only the Unicode and Pcre roads are compared, and Auto is left out.
        const size_t at = s.empty() ? 0 : (i * 7) % (s.size() + 1);
        expect_roads_agree(s.substr(0, at) + sp + s.substr(at), {Road::Unicode, Road::Pcre});
        expect_roads_agree(sp + s + sp, {Road::Unicode, Road::Pcre});
    }
}

TEST(ScoringRoads, UnicodeMeaningsOfWordAndSpace) {
    struct Case {
        std::string text;
        const regex_base::Table* table;
        std::string_view row;
        bool expected;
    };
    const auto& ins = regex_base::regex_insensitive();
    const auto& sen = regex_base::regex_sensitive();
    const std::vector<Case> cases = {
        {"cmd\u0301", &ins, "suspicious_words", false},  // a combining mark is a word character
        {"\u00e9 cmd \u00e9", &ins, "suspicious_words", true},
        {"RAT\u00e9", &ins, "RATs", false},
        {"RAT\u00a0x", &ins, "RATs", true},
        {"x.abc\u0663", &ins, "extensions_generic", false},  // Arabic-Indic digit: \w
        {"x.abc\u00b2", &ins, "extensions_generic", true},   // superscript two: not \w
        {"abc\u00a0def", &sen, "all_lower_with_space", true},
        {"abc\u200bdef", &sen, "all_lower_with_space", false},  // zero-width space is not White_Space
        {"\u212aERNEL.DLL", &sen, "reduce", true},                // Kelvin sign folds to k
        {"abcdef\n", &sen, "all_lower", false},                   // "$" is the very end only
        {"x\x1f", &sen, "US_ASCII_char", true},
        {"C:\\Usu\u00e1rios\\", &ins, "missed_user_profiles", true},
        {"a\u203f....", &ins, "typo", true},
        {"\u00e9....", &ins, "typo", true},
        {"\u00e9 ....", &ins, "typo", false},
    };
    // Each case must hold on all three roads, Auto included, even on non-ASCII text.
    for (const Case& c : cases) {
        for (Road road : {Road::Auto, Road::Unicode, Road::Pcre}) {
            auto rows = heuristics::match_rows(*c.table, c.text, road);
            ASSERT_TRUE(rows.ok()) << c.text;
            size_t i = 0;
            while (c.table->rows[i].name != c.row) ++i;
            EXPECT_EQ(rows->test(i), c.expected) << c.row << " on \"" << c.text << "\"";
        }
    }
}

TEST(ScoringRoads, MebibyteOfOtherTextCompletes) {
    std::string mixed;
    // About a mebibyte of mixed ASCII and non-ASCII text, repeated, which hits many rows many
    // times.
    while (mixed.size() < (1u << 20))
        mixed += "The quick brown fox \u00e9 jumps over 192.168.0.1 C:\\Temp\\ cmd.exe aaaa! RAT ";
    // One long run of lower-case letters: quadratic for a backtracking search
    // of [a-z]{4,}[!?], linear on RE2.
    std::string run(1u << 20, 'a');
    // The final é makes the run non-ASCII. The test only requires that filter_both finishes and
    // appends one note per table.
    run += "\u00e9";
    for (const std::string* text : {&mixed, &run}) {
        types::TokenInfo t = types::TokenInfo::make(*text, 1, types::TokenType::UTF16LE);
        auto r = heuristics::filter_both(t);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(t.notes.size(), 2u);
    }
}

TEST(ScoringRoads, PcreLimitIsAnErrorNotNoMatch) {
    auto p = heuristics::PcrePattern::compile("^(a+)+[bc]$");
    ASSERT_TRUE(p.ok());
    // Nested quantifiers on 40 'a' characters and a final é make PCRE2 backtrack until it hits its
    // limit. That limit must come back as a Runtime error, not as a plain no-match.
    auto r = p->search(std::string(40, 'a') + "\u00e9");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Runtime);
}
