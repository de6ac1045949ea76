/*
 * Checks opcode extraction. process_section_data cuts a section's bytes into hex tokens.
 * extract_opcodes picks the section holding an ELF or PE entry point, logs and gives nothing for
 * other recognised kinds, and otherwise tries to read the file as DEX bytecode. counts flattens a
 * TokenMap to text and count while checking each token's fixed fields. LogCapture records the
 * opcode logger's debug lines while it lives, so each test can compare the exact log.
 */
#include "builders/dex.hpp"
#include "builders/elf.hpp"
#include "builders/other_formats.hpp"
#include "builders/pe.hpp"
#include "core/log.hpp"
#include "parsing/opcodes/opcodes.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>
#include <string>

using namespace talvorin;
using namespace talvorin::builders;
using parsing::opcodes::extract_opcodes;
using parsing::opcodes::process_section_data;

namespace {

// Token text -> count, for whole-map comparisons.
std::map<std::string, uint64_t> counts(const types::TokenMap& m) {
    // Every token must be keyed by its own text, typed BINARY and carry no file list; any other
    // entry fails the enclosing test through EXPECT.
    std::map<std::string, uint64_t> out;
    for (const auto& [k, t] : m) {
        EXPECT_EQ(k, t.reprz);
        EXPECT_EQ(t.typ, types::TokenType::BINARY);
        EXPECT_TRUE(t.files.empty());
        out[k] = t.count;
    }
    return out;
}

std::map<std::string, uint64_t> split(const std::vector<uint8_t>& section) {
    types::TokenMap m;
    process_section_data(section, m);
    return counts(m);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<uint8_t> rep(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
// Repeats a two-character string n times, so hex_rep("90", 16) is the 32-character text of sixteen
// 0x90 bytes.
std::string hex_rep(const char* two, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += two;
    return s;
}

// Captures the opcode area's debug records while alive.
class LogCapture {
public:
    // The ring buffer keeps the last 64 records. The logger's level is saved and then lowered to
    // debug so debug records reach the sink, and the "%v" pattern keeps only the message text.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        auto& l = log::logger(log::Target::ParsingOpcodes);
        old_level_ = l.level();
        l.sinks().push_back(sink_);
        l.set_level(spdlog::level::debug);
        sink_->set_pattern("%v");
    }
    ~LogCapture() {
        auto& l = log::logger(log::Target::ParsingOpcodes);
        // pop_back removes the most recent sink. That is this capture's sink only while captures
        // end in reverse order of creation and nothing else adds a sink in between.
        l.sinks().pop_back();
        l.set_level(old_level_);
    }
    // The sink's formatted lines keep their line ending; it is stripped so lines compare equal to
    // bare message text.
    std::vector<std::string> lines() {
        auto out = sink_->last_formatted();
        for (auto& l : out)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

// Code that is not text: 0x90 bytes.
const std::vector<uint8_t> kCode = rep(0x90, 20);
// kCode is 20 bytes, but its token holds only the first 16, because a token covers at most the
// first 16 bytes of a piece.
const std::string kCodeToken = hex_rep("90", 16);

}  // namespace

TEST(ParsingSectionSplit, Rules) {
    struct Case {
        const char* label;
        std::vector<uint8_t> section;
        std::map<std::string, uint64_t> expected;
    };
    // The rows fix the splitting rules. A run of three or more zero bytes separates pieces, while
    // two zeros stay inside one. A piece under 8 bytes is dropped. A token is the hex of at most a
    // piece's first 16 bytes, and equal tokens add to one count. Pieces read as text are dropped:
    // printable ASCII 0x20 to 0x7E, or UTF-16LE. This holds even when 16 text bytes are followed
    // by 24 bytes of code.
    const Case cases[] = {
        {"code, 3 zeros, text", cat({kCode, rep(0, 3), to_bytes("ABCDEFGHIJ")}), {{kCodeToken, 1}}},
        {"8-byte piece", cat({rep(0x41, 7), {0x01}}), {{hex_rep("41", 7) + "01", 1}}},
        {"7-byte piece", cat({rep(0x41, 6), {0x01}}), {}},
        {"text head, code tail", cat({to_bytes("abcdefghijklmnop"), rep(0x90, 24)}), {}},
        {"UTF-16LE text", to_bytes(std::string("h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0", 22)), {}},
        {"two zeros do not split", cat({rep(0x90, 4), rep(0, 2), rep(0x90, 10)}), {{"90909090000090909090909090909090", 1}}},
        {"ten zeros are one separator", cat({kCode, rep(0, 10), rep(0x91, 9)}), {{kCodeToken, 1}, {hex_rep("91", 9), 1}}},
        {"same head twice", cat({kCode, rep(0, 3), kCode}), {{kCodeToken, 2}}},
        {"leading and trailing runs", cat({rep(0, 5), kCode, rep(0, 5)}), {{kCodeToken, 1}}},
        {"all zeros", rep(0, 64), {}},
        {"empty", {}, {}},
        {"0x7F is not text", rep(0x7F, 8), {{hex_rep("7f", 8), 1}}},
        {"0x1F is not text", cat({rep(0x20, 7), {0x1F}}), {{hex_rep("20", 7) + "1f", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.section), c.expected) << c.label;
}

// Only the section whose range holds the entry is split: 0x1010 lies in .text (0x1000 up to
// 0x1024), so .init and .data add nothing. .text's four zeros split it into kCode's head and
// twelve 0x93 bytes.
TEST(ParsingOpcodes, ElfEntrySectionOnly) {
    for (bool is64 : {false, true})
        for (bool big : {false, true}) {
            ElfSpec s{is64, big, 0x1010,
                      {{".init", 0x0F00, rep(0x92, 16)},
                       {".text", 0x1000, cat({kCode, rep(0, 4), rep(0x93, 12)})},
                       {".data", 0x2000, rep(0x94, 16)}}};
            const auto bytes = build_elf(s).bytes;
            LogCapture log;
            EXPECT_EQ(counts(extract_opcodes(bytes)), (std::map<std::string, uint64_t>{{kCodeToken, 1}, {hex_rep("93", 12), 1}}));
            EXPECT_EQ(log.lines(), std::vector<std::string>{"EP is located at .text section"});
        }
}

// tokens is the number of distinct token texts; log is the exact list of debug lines, empty when
// no section holds the entry.
TEST(ParsingOpcodes, ElfCases) {
    const std::vector<uint8_t> text = kCode;
    struct Case {
        const char* label;
        ElfSpec spec;
        std::vector<std::string> log;
        size_t tokens;
    };
    // A section matches when addr <= entry < addr + size, so 0x1014, the end of 20-byte .text,
    // misses. The first matching section is final: when its bytes cannot be read, nothing is
    // extracted and later sections are not tried, though the line naming it is already logged.
    const Case cases[] = {
        {"no section headers", {true, false, 0x1000, {{".text", 0x1000, text}}, false}, {}, 0},
        {"entry in no section", {true, false, 0x9000, {{".text", 0x1000, text}}}, {}, 0},
        {"entry at the end of the section", {true, false, 0x1000 + 20, {{".text", 0x1000, text}}}, {}, 0},
        // Entry 0 lies in the null header's empty range and in .zero's: size 0 never matches.
        {"size-0 section never matches", {true, false, 0x1000, {{".zero", 0x1000, {}}, {".text", 0x1000, text}}},
         {"EP is located at .text section"}, 1},
        {"first match wins, even when skipped",
         {true, false, 0x1000,
          {{".cut", 0x1000, text, std::nullopt, uint64_t{0xFFFFFFFFFFFFFFF0}}, {".text", 0x1000, text}}},
         {"EP is located at .cut section"}, 0},
        {"range passes the end of the data",
         {true, false, 0x1000, {{".text", 0x1000, text, uint64_t{1} << 20}}}, {"EP is located at .text section"}, 0},
    };
    for (const auto& c : cases) {
        const auto bytes = build_elf(c.spec).bytes;
        LogCapture log;
        EXPECT_EQ(extract_opcodes(bytes).size(), c.tokens) << c.label;
        EXPECT_EQ(log.lines(), c.log) << c.label;
    }
}

// Offset 50 of the 32-bit header is the name-table index. At 0 the section still matches and is
// split; only its name is logged as unknown.
TEST(ParsingOpcodes, ElfUnreadableNameIsUnknown) {
    ElfSpec s{false, false, 0x1000, {{".text", 0x1000, kCode}}};
    auto L = build_elf(s);
    patch16(L.bytes, 50, 0);  // no section-name table
    LogCapture log;
    EXPECT_EQ(extract_opcodes(L.bytes).size(), 1u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"EP is located at unknown section"});
}

// pe builds a PE32+ at image base 0x140000000 with the entry given as an RVA. In these rows the
// first section sits at RVA 0x1000 and the second at 0x2000.
TEST(ParsingOpcodes, PeCases) {
    auto pe = [](uint32_t entry, std::vector<PeSectionSpec> sections) {
        PeSpec s;
        s.pe32plus = true;
        s.image_base = 0x140000000;
        s.entry_rva = entry;
        s.sections = std::move(sections);
        return s;
    };
    PeSpec no_optional = pe(0x1000, {{".text", kCode, std::nullopt}});
    no_optional.optional_header = false;
    // One named import in a valid layout, so corrupting its lookup entry makes the strict parse
    // fail.
    PeSpec strict_fail = pe(0x1000, {{".text", kCode, std::nullopt}});
    strict_fail.imports = {{"A.dll", {{"f", 1, std::nullopt}}}};
    struct Case {
        const char* label;
        PeSpec spec;
        std::function<void(std::vector<uint8_t>&, const PeLayout&)> corrupt;
        std::vector<std::string> log;
        std::map<std::string, uint64_t> tokens;
    };
    const auto none = [](auto&, auto&) {};
    // A VirtualSize of 0 never matches. Names print from the raw 8-byte field: "/4" is not looked
    // up in a string table, and bytes that are not UTF-8 become U+FFFD (EF BF BD). Section header
    // +16 is SizeOfRawData; when it runs past the file the section is logged but yields nothing. A
    // refused strict parse goes on to the DEX attempt.
    const Case cases[] = {
        {"entry in the second section",
         pe(0x2004, {{".data", rep(0x95, 16), std::nullopt}, {".text", kCode, std::nullopt}}), none,
         {"EP is located at .text section"}, {{kCodeToken, 1}}},
        {"entry section with VirtualSize 0", pe(0x1000, {{".text", kCode, 0u}}), none, {}, {}},
        {"entry in no section", pe(0x8000, {{".text", kCode, std::nullopt}}), none, {}, {}},
        {"no optional header", no_optional, none, {}, {}},
        {"long name shown raw",
         pe(0x1000, {{"/4", kCode, std::nullopt}}), none, {"EP is located at /4 section"}, {{kCodeToken, 1}}},
        {"eight-byte name, invalid UTF-8",
         pe(0x1000, {{std::string("ab\xFF" "cdefg"), kCode, std::nullopt}}), none,
         {"EP is located at ab\xEF\xBF\xBD" "cdefg section"}, {{kCodeToken, 1}}},
        {"raw data past the end",
         pe(0x1000, {{".text", kCode, std::nullopt}}),
         [](auto& v, auto& L) { patch32(v, L.section_table + 16, 0x10000); },
         {"EP is located at .text section"}, {}},
        {"first match wins, even when skipped",
         pe(0x2004, {{".first", rep(0x95, 16), std::nullopt}, {".text", kCode, std::nullopt}}),
         [](auto& v, auto& L) {
             patch32(v, L.section_table + 8, 0x10000);     // .first's range covers .text's
             patch32(v, L.section_table + 16, 0x100000);  // and its raw data passes the end
         },
         {"EP is located at .first section"}, {}},
        {"strict parse refused",
         strict_fail, [](auto& v, auto& L) { patch32(v, L.lookup_tables[0], 0x7FFFFFF0); },
         {"Unknown binary format. lets try dex"}, {}},
    };
    for (const auto& c : cases) {
        auto L = build_pe(c.spec);
        // corrupt receives the layout so rows can patch at the builder's offsets.
        c.corrupt(L.bytes, L);
        LogCapture log;
        EXPECT_EQ(counts(extract_opcodes(L.bytes)), c.tokens) << c.label;
        EXPECT_EQ(log.lines(), c.log) << c.label;
    }
}

// Mach-O and archives stop with a not-implemented line. TE, COFF and data too short to recognise
// go on to the DEX attempt, which gives nothing for them.
TEST(ParsingOpcodes, OtherKindsLogAndGiveNothing) {
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
        const char* line;
    };
    const Case cases[] = {
        {"Mach-O", build_macho(), "Mach-O parsing not yet implemented"},
        {"fat Mach-O", build_fat_macho({build_macho()}), "Mach-O parsing not yet implemented"},
        {"archive", build_archive({{"a.o", std::string(40, '\x90')}}), "Archive parsing not yet implemented"},
        {"TE", build_te(), "Unknown binary format. lets try dex"},
        {"COFF", build_coff(), "Unknown binary format. lets try dex"},
        {"15 bytes", rep(0x90, 15), "Unknown binary format. lets try dex"},
        {"4 bytes", rep(0x90, 4), "Unknown binary format. lets try dex"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_TRUE(extract_opcodes(c.data).empty()) << c.label;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.label;
    }
}

// Each 16-bit code unit becomes a four-digit token, low byte first: 0x0012 gives "1200" and 0x1234
// gives "3412". The two 0x0012 units add up to one count of 2.
TEST(ParsingOpcodes, DexCodeUnitsLowByteFirst) {
    auto L = build_dex({{{{{0x0012, 0x0012}}, {{}, false}}, {{{0x000E, 0x1234}}}}, {{}, {}, false}});
    LogCapture log;
    EXPECT_EQ(counts(extract_opcodes(L.bytes)),
              (std::map<std::string, uint64_t>{{"1200", 2}, {"0e00", 1}, {"3412", 1}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Unknown binary format. lets try dex"});

    auto changed = L.bytes;
    // Offset 16 of a code item is where its units start, so this flips the first unit. The stored
    // checksum then disagrees, and the whole file gives nothing.
    changed[L.code_items[0] + 16] ^= 0x01;  // checksum no longer matches
    EXPECT_TRUE(extract_opcodes(changed).empty());
}

// Offset 12 of a code item is its unit count. 2^32-1 units cannot be present, so class 0 is
// skipped while class 1's single 0x0002 unit still counts. The checksum is refreshed so the file
// is not refused outright.
TEST(ParsingOpcodes, DexUnreadableClassIsSkipped) {
    auto L = build_dex({{{{{0x0001}}}, {}}, {{{{0x0002}}}, {}}});
    patch32(L.bytes, L.code_items[0] + 12, 0xFFFFFFFF);  // class 0's code runs past the end
    fix_dex_checksum(L.bytes);
    EXPECT_EQ(counts(extract_opcodes(L.bytes)), (std::map<std::string, uint64_t>{{"0200", 1}}));
}

// Every class definition points at the same class data: its code is counted
// once per reference, though read only once.
TEST(ParsingOpcodes, DexSharedClassDataAndCodeAreCountedPerReference) {
    std::vector<DexClassSpec> classes(2000);
    classes[0].direct.assign(3, DexMethodSpec{{0x0F00, 0x0F00}});
    for (size_t i = 1; i < classes.size(); ++i) classes[i].has_class_data = false;
    auto L = build_dex(classes);
    for (size_t i = 1; i < classes.size(); ++i) patch32(L.bytes, 0x70 + 32 * i + 24, L.class_data[0]);
    fix_dex_checksum(L.bytes);
    EXPECT_EQ(counts(extract_opcodes(L.bytes)), (std::map<std::string, uint64_t>{{"000f", 2000 * 3 * 2}}));
}

// Code items that overlap can't be counted beyond the units the file holds:
// the first item is stretched over the second, so the second's units are
// already counted once through the first, and the second is not walked again.
TEST(ParsingOpcodes, DexOverlappingCodeIsCountedWithinTheFileSize) {
    auto L = build_dex({{{{{0x0001}}, {std::vector<uint16_t>(200, 0x7777)}}, {}}});
    const size_t first = L.code_items[0];
    // The unit count becomes every 16-bit unit from the first item's units to the file end, so the
    // stretched item covers the second item's 200 units.
    patch32(L.bytes, first + 12, (L.bytes.size() - first - 16) / 2);
    fix_dex_checksum(L.bytes);
    const auto tokens = counts(extract_opcodes(L.bytes));
    EXPECT_EQ(tokens.at("7777"), 200u);  // 400 if the second item were walked too
}
