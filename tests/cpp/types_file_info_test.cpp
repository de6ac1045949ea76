/*
 * Tests for gathering whole-file facts and PE-specific facts from raw bytes. get_file_info rejects
 * inputs under four bytes and otherwise records the size, the first four bytes and a SHA-256. It
 * fills imphash and exports only when get_pe_info succeeds, and a PE failure does not make
 * get_file_info fail. get_pe_info runs its header checks in a fixed order and leaves the FileInfo
 * untouched on any error. calculate_imphash is an MD5 over a sorted, comma-joined list of
 * lowercased import items. The PE images come from the builders' PeSpec description.
 */
#include "builders/dex.hpp"
#include "builders/elf.hpp"
#include "builders/pe.hpp"
#include "core/digest.hpp"
#include "parsing/executables/pe_info.hpp"
#include "types/file_info/file_info.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace talvorin;
using namespace talvorin::builders;
using parsing::executables::calculate_imphash;
using parsing::executables::get_pe_info;
using parsing::object::PeImport;
using types::FileInfo;
using types::get_file_info;

namespace {

// Produces an "MZ" image padded to size. e_lfanew at 0x3C is written only when the image reaches
// 64 bytes, so shorter images carry no offset at all.
std::vector<uint8_t> mz(size_t size, uint32_t lfanew) {
    Bytes b;
    b.raw(0, "MZ");
    b.grow(size);
    if (size >= 64) b.u32(0x3C, lfanew);
    return b.v;
}

PeSpec example_pe() {
    PeSpec s;
    s.sections = {{".text", std::vector<uint8_t>(32, 0x90), std::nullopt}};
    // One import by name with the number 283 and one by ordinal 17; kExampleImphash is the
    // expected hash for this pair.
    s.imports = {{"KERNEL32.dll", {{"ExitProcess", 283, std::nullopt}}}, {"WS2_32.dll", {{"", 0, 17}}}};
    return s;
}

// MD5 of "exitprocess,kernel32.dll,ordinal 17,ordinal_17,ordinal_283,ws2_32.dll",
// computed outside this code base.
constexpr const char* kExampleImphash = "e8d1af11b5a395411beb75769754efc3";

}  // namespace

TEST(ParsingFileInfo, ShortDataIsATypeError) {
    // Sizes 0 through 3 each fail with a Type error before any content is read.
    for (size_t n = 0; n < 4; ++n) {
        std::vector<uint8_t> v(n, 'M');
        auto r = get_file_info(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Type);
        EXPECT_EQ(r.error().message(), "file len is less than 4 bytes");
    }
}

// Four bytes starting "MZ" still succeed, with an empty imphash and no exports, because the PE
// step's failure is swallowed.
TEST(ParsingFileInfo, FourBytesOfMzGiveBareFacts) {
    const std::vector<uint8_t> v{'M', 'Z', 0, 0};
    auto r = get_file_info(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 4u);
    EXPECT_EQ(r->magic, (std::array<uint8_t, 4>{'M', 'Z', 0, 0}));
    EXPECT_EQ(r->sha256, "7506929a469ed8eae8f1b1543e8ce78441f24907141a5ca92d668665966bcb3b");
    EXPECT_EQ(r->imphash, "");
    EXPECT_TRUE(r->exports.empty());
}

TEST(ParsingFileInfo, PeSampleGetsImphashAndExports) {
    PeSpec s = example_pe();
    // The forwarded export is listed by name like an ordinary one.
    s.exports = {{"Alpha", 0x1000, ""}, {"Fwd", 0, "NTDLL.RtlFwd"}};
    const auto bytes = build_pe(s).bytes;
    auto r = get_file_info(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->imphash, kExampleImphash);
    EXPECT_EQ(r->exports, (std::vector<std::string>{"Alpha", "Fwd"}));
}

TEST(ParsingFileInfo, NonPeSamplesGetNoPeFields) {
    const auto elf = build_elf({}).bytes;
    const auto dex = build_dex({{{{{0x0E}}}, {}}}).bytes;
    for (const auto* v : {&elf, &dex}) {
        auto r = get_file_info(*v);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->imphash, "");
        EXPECT_TRUE(r->exports.empty());
        FileInfo fi;
        // Non-PE inputs fail the first check, which reports both possible reasons in one message.
        auto e = get_pe_info(*v, fi);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), "File too small for PE header/File is not PE");
    }
}

TEST(ParsingPeInfo, HeaderChecksInOrder) {
    auto signed_at = [](size_t size, uint32_t lfanew) {
        auto v = mz(size, lfanew);
        std::copy_n("PE\0\0", 4, v.begin() + lfanew);
        return v;
    };
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
        const char* text;
    };
    // The checks run in order: too short or no "MZ", then under 64 bytes, then e_lfanew + 4 past
    // the end, then a missing signature, then the strict parse. For mz(100, 97), 97 + 4 = 101
    // exceeds 100, and e_lfanew 0xFFFFFFFF must also be rejected by this offset check.
    const Case cases[] = {
        {"empty", {}, "File too small for PE header/File is not PE"},
        {"one byte", {'M'}, "File too small for PE header/File is not PE"},
        {"not MZ", std::vector<uint8_t>(200, 'A'), "File too small for PE header/File is not PE"},
        {"63 bytes", mz(63, 0), "File too small for PE header"},
        {"e_lfanew all ones in 100 bytes", mz(100, 0xFFFFFFFF), "Incorrect pehdr offset"},
        {"e_lfanew + 4 one past the end", mz(100, 97), "Incorrect pehdr offset"},
        {"no signature", mz(100, 64), "no PEhdr Signature"},
        // e_lfanew + 4 == length passes check 3; the strict parse then fails.
        {"signature at the very end", signed_at(100, 96), "PE parse failed"},
    };
    for (const auto& c : cases) {
        FileInfo fi;
        // The "keep" value checks that no failing path writes to the FileInfo.
        fi.imphash = "keep";
        auto r = get_pe_info(c.data, fi);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().kind(), ErrorKind::Value) << c.label;
        EXPECT_EQ(r.error().message(), c.text) << c.label;
        EXPECT_EQ(fi.imphash, "keep") << c.label;
    }
    // The parse failure keeps the parser's reason beneath the three words.
    FileInfo fi;
    auto r = get_pe_info(signed_at(100, 96), fi);
    // The error chain holds the short text first and the parser's own reason second.
    ASSERT_GE(r.error().chain().size(), 2u);
    EXPECT_NE(r.error().chain()[1].find("COFF file header"), std::string::npos) << r.error().chain()[1];
}

TEST(ParsingPeInfo, SecondCallReplacesImphashAndAppendsExportsAgain) {
    PeSpec s = example_pe();
    s.exports = {{"Alpha", 0x1000, ""}};
    const auto bytes = build_pe(s).bytes;
    FileInfo fi;
    fi.imphash = "old";
    // imphash is overwritten on each call while exports are appended, so a reused FileInfo
    // collects duplicates.
    ASSERT_TRUE(get_pe_info(bytes, fi));
    ASSERT_TRUE(get_pe_info(bytes, fi));
    EXPECT_EQ(fi.imphash, kExampleImphash);
    EXPECT_EQ(fi.exports, (std::vector<std::string>{"Alpha", "Alpha"}));
}

TEST(ParsingPeInfo, NoImportsGiveAnEmptyImphashAndOrdinalOnlyExportsNoNames) {
    PeSpec s;
    s.pe32plus = true;
    s.sections = {{".text", std::vector<uint8_t>(32, 0x90), std::nullopt}};
    s.exports = {{"", 0x1000, ""}, {"", 0x1004, ""}};
    const auto bytes = build_pe(s).bytes;
    FileInfo fi;
    fi.imphash = "old";
    // A successful parse with no imports sets imphash to empty, replacing the old value, and
    // exports that have no name are skipped.
    ASSERT_TRUE(get_pe_info(bytes, fi));
    EXPECT_EQ(fi.imphash, "");
    EXPECT_TRUE(fi.exports.empty());
}

TEST(ParsingImphash, RecipeOnKnownLists) {
    struct Case {
        const char* label;
        std::vector<PeImport> imports;
        const char* md5_of;  // the joined items
    };
    // Each import gives its lowercased name and DLL, "ordinal_N" with its number, and "ordinal N"
    // when imported by ordinal. Duplicates are kept and the items are sorted bytewise, so "a"
    // precedes "ab".
    const Case cases[] = {
        {"by name and by ordinal",
         {{"KERNEL32.dll", "ExitProcess", 283, false}, {"WS2_32.dll", "", 17, true}},
         "exitprocess,kernel32.dll,ordinal 17,ordinal_17,ordinal_283,ws2_32.dll"},
        {"ordinals only", {{"WS2_32.dll", "", 2, true}, {"WS2_32.dll", "", 1, true}},
         "ordinal 1,ordinal 2,ordinal_1,ordinal_2,ws2_32.dll,ws2_32.dll"},
        // Full lower-casing: U+0130 becomes "i" + U+0307, U+00C4 becomes U+00E4.
        {"non-ASCII names", {{"\xC3\x84.dll", "\xC4\xB0x", 0, false}},
         "i\xCC\x87x,ordinal_0,\xC3\xA4.dll"},
        {"prefix sorts first", {{"ab", "a", 1, false}}, "a,ab,ordinal_1"},
    };
    for (const auto& c : cases) {
        auto h = calculate_imphash(c.imports);
        ASSERT_TRUE(h) << c.label;
        EXPECT_EQ(*h, digest::md5_hex(c.md5_of)) << c.label;
    }
    EXPECT_EQ(calculate_imphash(std::vector<PeImport>{{"KERNEL32.dll", "ExitProcess", 283, false},
                                                      {"WS2_32.dll", "", 17, true}}),
              kExampleImphash);
    // An empty import list yields an error rather than the hash of an empty string.
    EXPECT_FALSE(calculate_imphash({}));
}

TEST(ParsingFileInfo, StrQuotesExportsAndDigestOnly) {
    FileInfo fi;
    fi.sha256 = "ab";
    EXPECT_EQ(types::file_info_str(fi), "FileInfo: imphash=, exports=[], sha256=\"ab\"");
    fi.imphash = "0123";
    fi.exports = {"A\"b", "t\tab", "x\xCC\x81"};
    fi.size = 99;
    EXPECT_EQ(types::file_info_str(fi),
              "FileInfo: imphash=0123, exports=[\"A\\\"b\", \"t\\tab\", \"x\\u{301}\"], sha256=\"ab\"");
}
