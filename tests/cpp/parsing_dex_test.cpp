/*
 * Tests the DEX reader against files from build_dex, which returns the bytes with the offsets of
 * the map list, class data and code items. open validates the header and map list and fails with a
 * message naming the bad part; read_class_data decodes one class's method lists and code
 * separately, so a broken class fails alone. Corruption rows patch fields at their DEX-format
 * offsets.
 */
#include "builders/dex.hpp"
#include "parsing/dex/dex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace talvorin::parsing;
using namespace talvorin::builders;

namespace {

// Two class specs; the reads below expect the first to hold two direct methods, one with two code
// units and one without code, plus one virtual method, and the second to have no class data.
std::vector<DexClassSpec> two_classes() {
    return {{{{{0x0012, 0x0012}}, {{}, false}}, {{{0x000E}}}},
            {{}, {}, false}};
}

}  // namespace

TEST(ParsingDex, Adler32KnownValues) {
    const std::string wiki = "Wikipedia";
    // The "Wikipedia" value is the well-known Adler-32 example; empty input gives 1 because the
    // low sum starts at 1.
    EXPECT_EQ(dex::adler32({reinterpret_cast<const uint8_t*>(wiki.data()), wiki.size()}), 0x11E60398u);
    EXPECT_EQ(dex::adler32({}), 1u);
    // Long runs of 0xFF exercise the deferred modulo.
    std::vector<uint8_t> ff(100000, 0xFF);
    // The builders' dex_adler32 over the same bytes supplies the expected value.
    EXPECT_EQ(dex::adler32(ff), dex_adler32(ff, 0));
}

TEST(ParsingDex, ReadsClassesMethodsAndCode) {
    const auto L = build_dex(two_classes());
    auto f = dex::open(L.bytes);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->class_defs.size(), 2u);
    EXPECT_EQ(f->class_defs[1].class_data_off, 0u);
    // 0x1000 is the DEX map list's own item type, expected last among the five entries.
    ASSERT_EQ(f->map.size(), 5u);
    EXPECT_EQ(f->map.back().type, 0x1000);

    auto cd = dex::read_class_data(*f, f->class_defs[0]);
    ASSERT_TRUE(cd) << cd.error().message();
    ASSERT_EQ(cd->direct_methods.size(), 2u);
    ASSERT_EQ(cd->virtual_methods.size(), 1u);
    EXPECT_EQ(cd->direct_methods[0].method_idx, 0u);
    EXPECT_EQ(cd->direct_methods[1].method_idx, 1u);
    EXPECT_EQ(cd->virtual_methods[0].method_idx, 2u);  // delta-decoded from its own list's start
    ASSERT_TRUE(cd->direct_methods[0].code);
    EXPECT_EQ(cd->direct_methods[0].code->insns_size(), 2u);
    EXPECT_EQ(cd->direct_methods[0].code->unit(1), 0x0012);
    EXPECT_FALSE(cd->direct_methods[1].code);  // abstract
    EXPECT_EQ(cd->virtual_methods[0].code->unit(0), 0x000E);

    auto none = dex::read_class_data(*f, f->class_defs[1]);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->direct_methods.empty());
}

// One corruption per row (the checksum recomputed unless the row is about it).
TEST(ParsingDex, OpenRefusesMalformedFiles) {
    const auto base = build_dex(two_classes());
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        bool fix_checksum;
        const char* error_part;
    };
    // Header offsets used: 36 header_size, 40 endian_tag (normally 0x12345678, so 0x78563412 is
    // byte-swapped), 52 map_off, 88 and 92 method_ids size and offset, 96 class_defs size. A
    // 4-byte count precedes the 12-byte map items, so map + 4 + 12 + 8 is the second item's
    // offset, here pointed back at the map itself.
    const Case cases[] = {
        {"body byte changed", [&](auto& v) { v[base.map - 1] ^= 1; }, false, "checksum"},
        {"magic", [](auto& v) { v[4] = '1'; }, true, "magic"},
        {"version not digits", [](auto& v) { v[6] = 'x'; }, true, "magic"},
        {"swapped endian tag", [](auto& v) { patch32(v, 40, 0x78563412); }, true, "endian tag"},
        {"header size", [](auto& v) { patch32(v, 36, 0x80); }, true, "header_size"},
        {"map offset past the end", [](auto& v) { patch32(v, 52, 0xFFFFFFF0); }, true, "map list"},
        {"map offset unaligned", [&](auto& v) { patch32(v, 52, base.map + 2); }, true, "map list"},
        {"map count 2^32-1", [&](auto& v) { patch32(v, base.map, 0xFFFFFFFF); }, true, "map list"},
        {"map items out of order", [&](auto& v) { patch32(v, base.map + 4 + 12 + 8, base.map); }, true, "map item 2"},
        {"class_defs count 2^32-1", [](auto& v) { patch32(v, 96, 0xFFFFFFFF); }, true, "class_defs"},
        {"method_ids past the end", [](auto& v) { patch32(v, 88, 5); patch32(v, 92, 0xFFFFFFF8); }, true, "method_ids"},
    };
    for (const auto& c : cases) {
        auto v = base.bytes;
        c.corrupt(v);
        if (c.fix_checksum) fix_dex_checksum(v);
        auto f = dex::open(v);
        ASSERT_FALSE(f) << c.label;
        EXPECT_NE(f.error().message().find(c.error_part), std::string::npos) << c.label << ": " << f.error().message();
    }
    // 0x6F bytes is one short of the 0x70-byte header, so the prefix must be refused.
    EXPECT_FALSE(dex::open(std::vector<uint8_t>(base.bytes.begin(), base.bytes.begin() + 0x6F)));
}

TEST(ParsingDex, UnreadableClassDataIsAnErrorForThatClassOnly) {
    const auto base = build_dex(two_classes());
    const size_t cd = base.class_data[0];
    const size_t code = base.code_items[0];
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        const char* error_part;
    };
    // FF FF FF 0F is one ULEB128 of 0x0FFFFFFF; six bytes with the high bit set never end within
    // the five a 32-bit value may use; insns_size sits 12 bytes into a code item. The first
    // class_def is taken to begin at 0x70, so +24 is its class_data_off.
    const Case cases[] = {
        {"class data offset past the end", [](auto& v) { patch32(v, 0x70 + 24, 0xFFFFFF00); }, "class data"},
        {"method count larger than the file",
         [&](auto& v) { v[cd + 2] = 0xFF; v[cd + 3] = 0xFF; v[cd + 4] = 0xFF; v[cd + 5] = 0x0F; }, "class data header"},
        {"ULEB128 longer than five bytes",
         [&](auto& v) { for (size_t i = 0; i < 6; ++i) v[cd + i] = 0x80; }, "ULEB128"},
        {"code item insns_size 2^32-1", [&](auto& v) { patch32(v, code + 12, 0xFFFFFFFF); }, "code item instructions"},
        {"code offset past the end",
         [&](auto& v) { v[cd + 6] = 0x80; v[cd + 7] = 0x80; v[cd + 8] = 0x80; v[cd + 9] = 0x80; v[cd + 10] = 0x0F; },
         "direct method"},
    };
    for (const auto& c : cases) {
        auto v = base.bytes;
        c.corrupt(v);
        fix_dex_checksum(v);
        auto f = dex::open(v);
        ASSERT_TRUE(f) << c.label << ": " << f.error().message();
        auto data = dex::read_class_data(*f, f->class_defs[0]);
        ASSERT_FALSE(data) << c.label;
        EXPECT_NE(data.error().message().find(c.error_part), std::string::npos)
            << c.label << ": " << data.error().message();
        // The second class, with no class data, must still read after the first one fails.
        EXPECT_TRUE(dex::read_class_data(*f, f->class_defs[1])) << c.label;
    }
}
