/*
 * Exercises the object-format layer: the bounds-checked Reader, the format sniffer parse(), and
 * the ELF and PE image parsers. Images come from the builder helpers, which also report where each
 * header and table landed, so a test can patch one field and watch the effect. Table-driven tests
 * copy a pristine image for each row, corrupt it, and then check whether parsing fails. If it does
 * not fail, they check how many sections, imports or named exports survive; if it does, they check
 * which phrase the error names. Structural damage rejects the whole file, while an unreadable name
 * or export entry only drops that piece.
 */
#include "builders/elf.hpp"
#include "builders/other_formats.hpp"
#include "builders/pe.hpp"
#include "parsing/object/object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

using namespace talvorin::parsing::object;
using namespace talvorin::builders;

namespace {

// Gives the offset of the first occurrence of text in v, or v.size() when text does not occur;
// tests use it to find a string the builder wrote so they can overwrite one of its bytes.
size_t find(const std::vector<uint8_t>& v, std::string_view text) {
    auto it = std::search(v.begin(), v.end(), text.begin(), text.end());
    return static_cast<size_t>(it - v.begin());
}

// The shared PE sample has one .text section of 64 0x90 bytes and three imports across two
// libraries: ExitProcess by name, whose 283 comes back as the import's ordinal, then ordinals 7
// and 17, written with an empty name and the ordinal in the third field. It has three exports:
// Alpha at RVA 0x1000, Beta forwarded to NTDLL.RtlBeta, and one without a name at 0x1010. Tests
// below count on three imports and two named exports.
PeSpec sample_pe(bool pe32plus) {
    PeSpec s;
    s.pe32plus = pe32plus;
    s.sections = {{".text", std::vector<uint8_t>(64, 0x90), std::nullopt}};
    s.imports = {{"KERNEL32.dll", {{"ExitProcess", 283, std::nullopt}, {"", 0, 7}}},
                 {"WS2_32.dll", {{"", 0, 17}}}};
    s.exports = {{"Alpha", 0x1000, ""}, {"Beta", 0, "NTDLL.RtlBeta"}, {"", 0x1010, ""}};
    return s;
}

}  // namespace

// Bounds are checked by subtraction: a read fits when its length is at most size minus offset, so
// requests near 2^64 fail instead of wrapping to a small sum that looks in range.
TEST(ParsingReader, ChecksBySubtractionAndNamesTheStructure) {
    const std::vector<uint8_t> data(16, 0xAB);
    Reader r(data);
    // Four bytes at 12 end exactly at the 16-byte end; at 13 the last byte would be index 16.
    EXPECT_TRUE(r.u32(12, {"x"}));
    EXPECT_FALSE(r.u32(13, {"x"}));
    // An offset past the end fails before any length is considered.
    EXPECT_FALSE(r.u8(~uint64_t{0}, {"x"}));
    EXPECT_FALSE(r.bytes(8, ~uint64_t{0} - 4, {"x"}));  // off + n would wrap
    // An empty read at the very end is allowed: offset 16 equals the size and 0 bytes remain.
    EXPECT_TRUE(r.bytes(16, 0, {"x"}));
    EXPECT_FALSE(r.array(0, uint64_t{1} << 62, 8, {"x"}));  // count * width would wrap
    // The second part of the context is an index, so a message names which entry of a table could
    // not be read.
    auto err = r.u64(12, {"import descriptor", 3});
    ASSERT_FALSE(err);
    // Width, offset and size are printed in hex: 8 bytes at 12 would need 20, and the data holds
    // 16.
    EXPECT_EQ(err.error().message(), "import descriptor 3: needs 0x8 bytes at 0xc, data holds 0x10");
    const std::string text("ab\0cd", 5);
    // cstring stops at the first NUL and leaves it out of the result.
    EXPECT_EQ(Reader(text).cstring(0, {"t"}).value(), "ab");
    EXPECT_FALSE(Reader(text).cstring(3, {"t"}));  // no NUL before the end
    // Offset 5 is the end itself, so there is no byte left that could be a terminator.
    EXPECT_FALSE(Reader(text).cstring(5, {"t"}));
}

// parse() sniffs the magic and parses the matching format; input it does not recognise is not an
// error but comes back as Kind::Unknown.
TEST(ParsingObject, RecognisesEachKind) {
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
        Kind kind;
    };
    // Pads short samples to 64 bytes so they reach the magic check rather than being refused for
    // length, as the 15-byte row of the next test is.
    auto pad = [](std::vector<uint8_t> v) {
        v.resize(std::max<size_t>(v.size(), 64));
        return v;
    };
    // ElfSpec's first two fields are the 64-bit and big-endian flags, so {false, true} is a 32-bit
    // big-endian image. DEX stays Unknown at this layer; opcode extraction tries it later.
    const Case cases[] = {
        {"elf64le", build_elf({}).bytes, Kind::Elf},
        {"elf32be", build_elf({false, true}).bytes, Kind::Elf},
        {"pe32", build_pe(sample_pe(false)).bytes, Kind::Pe},
        {"pe32+", build_pe(sample_pe(true)).bytes, Kind::Pe},
        {"macho64le", build_macho(true, false), Kind::MachO},
        {"macho32be", build_macho(false, true), Kind::MachO},
        {"fat", build_fat_macho({build_macho(), build_macho(false)}), Kind::MachOFat},
        {"fat64", build_fat_macho({build_macho()}, true), Kind::MachOFat},
        {"archive", build_archive({{"a.o", "abc"}, {"b.o", "de"}}), Kind::Archive},
        {"te", build_te(2), Kind::Te},
        {"coff", build_coff(), Kind::Coff},
        {"dex", pad(to_bytes(std::string_view("dex\n035\0", 8))), Kind::Unknown},
        {"text", to_bytes("just some text, nothing more"), Kind::Unknown},
        // A Java class file shares the fat magic; its version word is large.
        {"java class", pad({0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34}), Kind::Unknown},
    };
    for (const auto& c : cases) {
        auto o = parse(c.data);
        // A failed parse here means a well-formed image was refused; the message is printed to say
        // why.
        ASSERT_TRUE(o) << c.label << ": " << o.error().message();
        EXPECT_EQ(o->kind, c.kind) << c.label;
    }
}

// Each row carries a recognised magic with broken structure, and parse() must return an error
// rather than Unknown or a partial object.
TEST(ParsingObject, RefusesShortAndMalformedImages) {
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
    };
    auto macho_huge_ncmds = build_macho();
    // Offset 16 of the Mach-O header is the load-command count; 2^32-1 commands cannot fit in the
    // file.
    patch32(macho_huge_ncmds, 16, 0xFFFFFFFF);
    auto fat_slice_out = build_fat_macho({build_macho()});
    {
        // The fat header is big-endian. Offset 8 + 12 falls in the first slice entry, which
        // follows the 8-byte header, and 0xFFFFFFF0 there puts the slice's end beyond the data.
        Bytes b{fat_slice_out, true};
        b.u32(8 + 12, 0xFFFFFFF0);
        fat_slice_out = b.v;
    }
    auto archive_bad_size = build_archive({{"a.o", "abc"}});
    // The 8-byte archive magic is followed by the first member header, whose decimal size field
    // starts 48 bytes in; a letter there makes it no number.
    archive_bad_size[8 + 48] = 'x';
    auto archive_long = build_archive({{"a.o", "abc"}});
    // Dropping two bytes means the member's recorded 3 bytes are no longer all present.
    archive_long.resize(archive_long.size() - 2);
    auto te_sections = build_te(3);
    // 40 header bytes plus 80 leave room for two 40-byte section headers, while the TE header
    // announces three.
    te_sections.resize(40 + 80);
    auto coff_symbols = build_coff();
    // In the COFF file header, offset 8 is the symbol table pointer and 12 the symbol count;
    // 0x10000000 symbols starting at 0x40 run far past the end.
    patch32(coff_symbols, 8, 0x40);
    patch32(coff_symbols, 12, 0x10000000);
    const Case cases[] = {
        {"15 bytes", std::vector<uint8_t>(15, 0x41)},
        {"MZ without PE", [] { auto v = std::vector<uint8_t>(128, 0); v[0] = 'M'; v[1] = 'Z'; return v; }()},
        {"ELF bad class", [] { auto v = build_elf({}).bytes; v[4] = 3; return v; }()},
        {"Mach-O ncmds 2^32-1", macho_huge_ncmds},
        {"fat slice past the end", fat_slice_out},
        {"archive size not a number", archive_bad_size},
        {"archive member cut short", archive_long},
        {"TE section table cut short", te_sections},
        {"COFF symbol table past the end", coff_symbols},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.data)) << c.label;
}

// ---- ELF ------------------------------------------------------------------

TEST(ParsingElf, ReadsEntryAndSectionsInEveryClassAndByteOrder) {
    // All four combinations of 32/64-bit class and byte order go through the same expectations.
    for (bool is64 : {false, true})
        for (bool big : {false, true}) {
            ElfSpec s{is64, big, 0x401010, {{".text", 0x401000, std::vector<uint8_t>(32, 0xCC)},
                                            {".data", 0x402000, std::vector<uint8_t>(8, 1)}}};
            const auto bytes = build_elf(s).bytes;  // the image's names point into it
            auto img = parse_elf(bytes);
            ASSERT_TRUE(img) << img.error().message();
            EXPECT_EQ(img->entry, 0x401010u);
            ASSERT_EQ(img->sections.size(), 4u);  // null, .text, .data, .shstrtab
            // Section 0 is the null header. Its name offset 0 reads the table's leading NUL,
            // giving an empty name rather than none.
            EXPECT_EQ(img->sections[0].name, "");
            EXPECT_EQ(img->sections[1].name, ".text");
            EXPECT_EQ(img->sections[1].addr, 0x401000u);
            EXPECT_EQ(img->sections[1].size, 32u);
            EXPECT_EQ(img->sections[2].name, ".data");
            EXPECT_EQ(img->sections[3].name, ".shstrtab");
        }
}

// Each row patches the 64-bit little-endian header: 40 is the section table offset, 58 the entry
// size, 60 the entry count and 62 the name-table index. header(i) + 24 and + 32 are a section's
// file offset and size. Rows that still parse expect three sections: null, .text and .shstrtab.
TEST(ParsingElf, SectionTableFaults) {
    ElfSpec spec{true, false, 0x1000, {{".text", 0x1000, std::vector<uint8_t>(16, 0xCC)}}};
    const auto base = build_elf(spec);
    // ok says whether parsing succeeds, sections is the expected count, and names says whether
    // section 1's name resolves.
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        bool ok;
        size_t sections;
        bool names;
    };
    // A bad name table never rejects the file: the sections stay and only their names go absent.
    // With the entry count at 0, the real count is read from section 0's size field; 3 is
    // accepted, and 2^64-1 is refused because that many 64-byte headers cannot fit.
    const Case cases[] = {
        {"no section headers", [](auto& v) { patch64(v, 40, 0); }, true, 0, false},
        {"table past the end", [&](auto& v) { patch64(v, 40, v.size() - 8); }, false, 0, false},
        {"shoff near 2^64", [](auto& v) { patch64(v, 40, ~uint64_t{0} - 16); }, false, 0, false},
        {"wrong shentsize", [](auto& v) { patch16(v, 58, 40); }, false, 0, false},
        {"shstrndx out of range", [](auto& v) { patch16(v, 62, 200); }, true, 3, false},
        {"shstrndx null", [](auto& v) { patch16(v, 62, 0); }, true, 3, false},
        {"string table past the end",
         [&](auto& v) { patch64(v, base.header(base.shstrtab_index) + 24, v.size()); }, true, 3, false},
        {"extended count 2^64-1 in section 0",
         [&](auto& v) { patch16(v, 60, 0); patch64(v, base.header(0) + 32, ~uint64_t{0}); }, false, 0, false},
        {"extended count in section 0",
         [&](auto& v) { patch16(v, 60, 0); patch64(v, base.header(0) + 32, 3); }, true, 3, true},
    };
    for (const auto& c : cases) {
        // Each row corrupts a fresh copy so that earlier rows' changes do not pile up.
        auto v = base.bytes;
        c.corrupt(v);
        auto img = parse_elf(v);
        ASSERT_EQ(img.ok(), c.ok) << c.label;
        if (!c.ok) continue;
        EXPECT_EQ(img->sections.size(), c.sections) << c.label;
        // Names are checked only when there is a section 1 to look at.
        if (c.sections > 1) {
            EXPECT_EQ(img->sections[1].name.has_value(), c.names) << c.label;
        }
    }
}

TEST(ParsingElf, NameWithoutTerminatorInsideItsTableIsAbsent) {
    ElfSpec spec{false, false, 0, {{".text", 0, {1, 2, 3}}}};
    auto L = build_elf(spec);
    // Point .text's name at the last byte of .shstrtab minus one and cut the
    // table's size so the terminator falls outside it.
    const size_t strtab = L.header(L.shstrtab_index);
    patch32(L.bytes, strtab + 20, 3);  // sh_size = 3: "\0.t"
    // In the 32-bit header, sh_name sits at offset 0 and sh_size at 20. Name offset 1 starts at
    // '.', and only ".t" lies within the 3 bytes, so the NUL after ".text" later in the file does
    // not count.
    patch32(L.bytes, L.header(1), 1);
    auto img = parse_elf(L.bytes);
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->sections[1].name.has_value());
}

// ---- PE -------------------------------------------------------------------

TEST(ParsingPe, ReadsHeadersSectionsImportsAndExports) {
    // PE32 and PE32+ share every expectation except the format flag.
    for (bool plus : {false, true}) {
        auto L = build_pe(sample_pe(plus));
        auto img = parse_pe(L.bytes);
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_EQ(img->pe32plus, plus);
        EXPECT_TRUE(img->has_optional_header);
        EXPECT_EQ(img->image_base, 0x400000u);
        EXPECT_EQ(img->entry_point, 0x1000u);
        // The spec gave one section; the builder's output holds three, and all three are read.
        ASSERT_EQ(img->sections.size(), 3u);
        // Section names come back as the raw 8-byte field with its NUL padding, not trimmed to a
        // string.
        EXPECT_EQ(std::string(img->sections[0].name.begin(), img->sections[0].name.end()),
                  std::string(".text\0\0\0", 8));
        EXPECT_EQ(img->sections[0].virtual_address, 0x1000u);
        // VirtualSize keeps the 64 bytes given, while the raw size and file pointer are 0x200.
        EXPECT_EQ(img->sections[0].virtual_size, 64u);
        EXPECT_EQ(img->sections[0].size_of_raw_data, 0x200u);
        EXPECT_EQ(img->sections[0].pointer_to_raw_data, 0x200u);

        // Imports are flattened to one entry per function, each carrying its library: two from
        // KERNEL32.dll and one from WS2_32.dll.
        ASSERT_EQ(img->imports.size(), 3u);
        EXPECT_EQ(img->imports[0].library, "KERNEL32.dll");
        EXPECT_EQ(import_name(img->imports[0]), "ExitProcess");
        EXPECT_EQ(img->imports[0].ordinal, 283);
        // import_name falls back to "ORDINAL n" for an import that has no name.
        EXPECT_EQ(import_name(img->imports[1]), "ORDINAL 7");
        EXPECT_EQ(img->imports[1].ordinal, 7);
        EXPECT_EQ(img->imports[2].library, "WS2_32.dll");
        EXPECT_EQ(import_name(img->imports[2]), "ORDINAL 17");

        ASSERT_EQ(img->exports.size(), 2u);  // the ordinal-only export has no name entry
        EXPECT_EQ(img->exports[0].name, "Alpha");
        EXPECT_EQ(img->exports[0].ordinal, 1u);
        EXPECT_FALSE(img->exports[0].forwarder);
        EXPECT_EQ(img->exports[1].name, "Beta");
        EXPECT_EQ(img->exports[1].forwarder, "NTDLL.RtlBeta");
    }
}

// Without an optional header there is no data directory table, so imports and exports are empty;
// the section table is still read and the parse succeeds.
TEST(ParsingPe, NoOptionalHeaderMeansNoEntryAndNoDirectories) {
    PeSpec s = sample_pe(false);
    s.optional_header = false;
    const auto bytes = build_pe(s).bytes;
    auto img = parse_pe(bytes);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_FALSE(img->has_optional_header);
    EXPECT_TRUE(img->imports.empty());
    EXPECT_TRUE(img->exports.empty());
    EXPECT_EQ(img->sections.size(), 3u);
}

TEST(ParsingPe, ImportsFromTheAddressTableWhenTheLookupTableIsMissing) {
    PeSpec s = sample_pe(true);
    // iat_only leaves the descriptors without a lookup table, so names must come from the address
    // table.
    s.iat_only = true;
    const auto bytes = build_pe(s).bytes;
    auto img = parse_pe(bytes);
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->imports.size(), 3u);
    EXPECT_EQ(img->imports[0].name, "ExitProcess");

    // A lookup RVA that maps nowhere also falls back to the address table.
    auto L = build_pe(sample_pe(false));
    // The first word of descriptor 0 is its lookup table RVA, and 0x7FFF0000 lies in no section.
    patch32(L.bytes, L.import_descriptors, 0x7FFF0000);
    img = parse_pe(L.bytes);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->imports.size(), 3u);
}

// One corruption per row; strict faults reject the file, export faults drop.
TEST(ParsingPe, StrictnessTable) {
    const auto base = build_pe(sample_pe(false));
    const auto& L = base;
    // error_part is a phrase the message must contain when ok is false; imports and named_exports
    // are checked when ok is true.
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        bool ok;
        size_t imports;
        long named_exports;
        const char* error_part;
    };
    // Import damage rejects the file, while export damage only lowers the named-export count. An
    // export directory outside the sections drops every export. A name that is not UTF-8, or an
    // ordinal index of 3 (past the three functions), drops one name. NumberOfFunctions 0 leaves
    // none. Counts of 2^32-1 in NumberOfRvaAndSizes or NumberOfNames leave the result as intact.
    const Case cases[] = {
        {"intact", [](auto&) {}, true, 3, 2, ""},
        {"section table past the end", [&](auto& v) { patch16(v, L.coff + 2, 0xFFFF); }, false, 0, 0, "section table"},
        {"optional header past the end", [&](auto& v) { patch16(v, L.coff + 16, 0xFFFF); }, false, 0, 0,
         "optional header"},
        {"optional header magic", [&](auto& v) { patch16(v, L.optional, 0x107); }, false, 0, 0, "magic 0x107"},
        {"optional header too short", [&](auto& v) { patch16(v, L.coff + 16, 90); }, false, 0, 0, "fixed fields"},
        {"optional header of one byte", [&](auto& v) { patch16(v, L.coff + 16, 1); }, false, 0, 0, "magic"},
        {"NumberOfRvaAndSizes 2^32-1", [&](auto& v) { patch32(v, L.directories - 4, 0xFFFFFFFF); }, true, 3, 2, ""},
        {"NumberOfRvaAndSizes 1: no import directory", [&](auto& v) { patch32(v, L.directories - 4, 1); }, true, 0,
         2, ""},
        {"import directory outside sections", [&](auto& v) { patch32(v, L.directories + 8, 0x00900000); }, false, 0,
         0, "import directory: RVA 0x900000"},
        {"library name outside sections", [&](auto& v) { patch32(v, L.import_descriptors + 12, 0x00900000); }, false,
         0, 0, "import descriptor 0: library name RVA 0x900000"},
        {"both thunk arrays outside sections",
         [&](auto& v) {
             // Descriptor 1 starts 20 bytes in; both its lookup and address table RVAs are moved
             // out, leaving no table to fall back on.
             patch32(v, L.import_descriptors + 20, 0x00900000);
             patch32(v, L.import_descriptors + 20 + 16, 0x00900000);
         },
         false, 0, 0, "import descriptor 1: neither lookup table"},
        {"hint/name outside sections", [&](auto& v) { patch32(v, L.lookup_tables[0], 0x00900000); }, false, 0, 0,
         "thunk 0: hint/name RVA 0x900000"},
        {"hint/name unterminated",
         [&](auto& v) {
             // The descriptors open a 0x200-byte import section. Filling from just past the 2-byte
             // hint to that end leaves the name with no NUL inside the section.
             const size_t section_end = L.import_descriptors + 0x200;
             std::fill(v.begin() + L.hint_names[0] + 2, v.begin() + section_end, 'A');
         },
         false, 0, 0, "unterminated"},
        {"export directory outside sections", [&](auto& v) { patch32(v, L.directories, 0x00900000); }, true, 3, 0, ""},
        {"export name not UTF-8: nameless", [&](auto& v) { v[find(v, "Alpha")] = 0xFF; }, true, 3, 1, ""},
        {"export ordinal index beyond NumberOfFunctions", [&](auto& v) { patch16(v, L.export_ordinals, 3); }, true, 3,
         1, ""},
        {"NumberOfNames 2^32-1", [&](auto& v) { patch32(v, L.export_directory + 24, 0xFFFFFFFF); }, true, 3, 2, ""},
        {"NumberOfFunctions 0", [&](auto& v) { patch32(v, L.export_directory + 20, 0); }, true, 3, 0, ""},
        {"forwarder outside sections",
         [&](auto& v) {
             patch32(v, L.directories + 4, 0xFFFFFFFF);  // the whole space is "inside the directory"
             // Every function RVA now reads as a forwarder; the second is moved outside every
             // section, and one named export remains.
             patch32(v, L.export_functions + 4, 0x00900000);
         },
         true, 3, 1, ""},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so each row sees exactly one corruption.
        auto v = base.bytes;
        c.corrupt(v);
        auto img = parse_pe(v);
        ASSERT_EQ(img.ok(), c.ok) << c.label << (img ? "" : ": " + img.error().message());
        if (!c.ok) {
            EXPECT_NE(img.error().message().find(c.error_part), std::string::npos)
                << c.label << ": " << img.error().message();
            continue;
        }
        EXPECT_EQ(img->imports.size(), c.imports) << c.label;
        // Exports whose name could not be read stay in the list with no name, so only those with a
        // name are counted.
        EXPECT_EQ(std::count_if(img->exports.begin(), img->exports.end(), [](auto& e) { return e.name.has_value(); }),
                  c.named_exports)
            << c.label;
    }
}

// Failed export names drop the name but keep the export and its other fields.
TEST(ParsingPe, ExportNamesOutsideSectionsOrNotUtf8AreAbsent) {
    auto L = build_pe(sample_pe(false));
    // The first name pointer now lies outside every section, so Alpha loses its name.
    patch32(L.bytes, L.export_names, 0x00900000);
    // The leading NUL makes the search hit the export name "Beta" rather than the "RtlBeta" tail
    // of the forwarder. 0xC0 is never valid UTF-8.
    L.bytes[find(L.bytes, std::string_view("\0Beta\0", 6)) + 1] = 0xC0;
    auto img = parse_pe(L.bytes);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->exports.size(), 2u);
    EXPECT_FALSE(img->exports[0].name.has_value());
    EXPECT_FALSE(img->exports[1].name.has_value());
    EXPECT_EQ(img->exports[1].forwarder, "NTDLL.RtlBeta");
}

// A lookup table with no zero entry before its section's end must fail with a named error rather
// than read beyond the section.
TEST(ParsingPe, ThunkArrayWithoutTerminatorFailsWithoutReadingPastTheSection) {
    PeSpec s = sample_pe(false);
    auto L = build_pe(s);
    // Fill the rest of the import section from the first lookup table on with
    // non-zero by-ordinal entries: no terminator before the section's end.
    const size_t section_end = L.import_descriptors + 0x200;
    // 0x80000001 has the PE32 ordinal flag set with ordinal 1, so every entry is non-zero and
    // needs no hint/name lookup.
    for (size_t at = L.lookup_tables[0]; at + 4 <= section_end; at += 4) patch32(L.bytes, at, 0x80000001);
    auto img = parse_pe(L.bytes);
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().message().find("has no terminator"), std::string::npos) << img.error().message();
}

// Thousands of descriptors sharing one thunk array and one long name: the
// budgets refuse the table long before the quadratic work would be done.
TEST(ParsingPe, SharedImportDataCannotMultiplyTheWork) {
    PeSpec s;
    s.sections = {{".text", std::vector<uint8_t>(16, 0x90), std::nullopt}};
    s.imports = {{"A.dll", {{"", 0, 1}}}};
    auto L = build_pe(s);
    // Grow the import section to 64 KiB and fill it with descriptors that all
    // point at descriptor 0's name and lookup table.
    const size_t section_header = L.section_table + 40;
    std::vector<uint8_t>& v = L.bytes;
    // rva is taken as the import section's RVA and raw as its file offset, with the descriptors at
    // the section's start.
    const uint32_t rva = 0x2000;
    const size_t raw = L.import_descriptors;
    v.resize(raw + 0x10000, 0);
    patch32(v, section_header + 8, 0x10000);
    patch32(v, section_header + 16, 0x10000);
    // A lookup table of 4000 by-ordinal entries at the end of the section.
    const size_t table = 0xC000;
    // 4000 by-ordinal entries fill 0xC000 to 0xFE80 and are followed by the zero terminator, all
    // inside the section.
    for (size_t j = 0; j < 4000; ++j) patch32(v, raw + table + 4 * j, 0x80000001);
    patch32(v, raw + table + 4 * 4000, 0);
    // Every descriptor reuses descriptor 0's library name.
    const uint32_t name_rva = Reader(v).load<uint32_t>(raw + 12);
    // (i + 2) * 20 <= table stops one descriptor short of the table, leaving those 20 bytes for
    // the terminating descriptor. That gives 2456 descriptors, each pointing both thunk arrays at
    // the same 4000 entries: close to ten million thunks if walked in full.
    for (size_t i = 0; (i + 2) * 20 <= table; ++i) {
        patch32(v, raw + 20 * i, rva + table);
        patch32(v, raw + 20 * i + 12, name_rva);
        patch32(v, raw + 20 * i + 16, rva + table);
    }
    auto img = parse_pe(v);
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().message().find("more import thunks"), std::string::npos) << img.error().message();
}

TEST(ParsingPe, OverlappingSectionsMapToTheFirstInTableOrder) {
    auto L = build_pe(sample_pe(false));
    // .text, first in the table, now also covers the import section's RVAs;
    // it holds only 0x200 raw bytes, so the import directory maps nowhere
    // even though .idata, later in the table, covers it as well.
    patch32(L.bytes, L.section_table + 8, 0x100000);
    auto img = parse_pe(L.bytes);
    ASSERT_FALSE(img);
    EXPECT_NE(img.error().message().find("import directory"), std::string::npos) << img.error().message();
}

// Thousands of headers naming offsets in one long section-name table: every
// name resolves to the same terminator, or, without one, none resolves.
TEST(ParsingElf, ManyNamesInOneLongTable) {
    constexpr size_t kHeaders = 4000, kTable = 64 * 1024;
    ElfSpec spec{true, false, 0, {{".big", 0, std::vector<uint8_t>(kTable, 'a')}}};
    // Adds 3999 empty sections named "x" after .big, so headers 1 to 4000 all exist.
    spec.sections.resize(kHeaders, ElfSectionSpec{"x", 0, {}});
    auto L = build_elf(spec);
    // Offset 62 of the 64-bit header is the name-table index.
    patch16(L.bytes, 62, 1);  // .big is the name table
    for (size_t i = 1; i <= kHeaders; ++i) patch32(L.bytes, L.header(i), (i * 7) % 1000);
    // Section 1's file offset, at +24 of its 64-bit header, locates .big's bytes in the file.
    const size_t big = Reader(L.bytes).load<uint64_t>(L.header(1) + 24);
    for (bool terminated : {false, true}) {
        auto v = L.bytes;
        if (terminated) v[big + kTable - 1] = 0;
        auto img = parse_elf(v);
        ASSERT_TRUE(img);
        for (size_t i = 1; i <= kHeaders; ++i) {
            const auto& name = img->sections[i].name;
            ASSERT_EQ(name.has_value(), terminated) << i;
            if (terminated) {
                EXPECT_EQ(name->size(), kTable - 1 - (i * 7) % 1000) << i;
            }
        }
    }
}
