// DEX files written field by field: header, class definitions, code items,
// class data and the map list, with a correct Adler-32 checksum.
#pragma once

#include "builders/bytes.hpp"

#include <vector>

namespace talvorin::builders {

// A method with has_code false gets code_off 0 and no code item.
struct DexMethodSpec {
    std::vector<uint16_t> code;  // the instruction array
    bool has_code = true;        // false: abstract (code_off 0)
};

struct DexClassSpec {
    std::vector<DexMethodSpec> direct;
    std::vector<DexMethodSpec> virtual_methods;
    bool has_class_data = true;
};

// Offsets into bytes, so tests can locate fields to corrupt. class_data and code_items are filled
// in the order that build_dex writes them.
struct DexLayout {
    std::vector<uint8_t> bytes;
    size_t class_defs = 0x70;
    std::vector<size_t> class_data;  // offset of each class's data (0 if none)
    std::vector<size_t> code_items;  // offset of each code item, in class and method order
    size_t map = 0;
};

// Adler-32 over v[from..]: a starts at 1 and b sums each new a, both mod 65521. For example, the
// single byte 0x01 gives a=2 and b=2, so the result is 0x00020002.
inline uint32_t dex_adler32(const std::vector<uint8_t>& v, size_t from) {
    uint32_t a = 1, b = 0;
    for (size_t i = from; i < v.size(); ++i) {
        a = (a + v[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// Recomputes the stored checksum after a test changed the bytes.
inline void fix_dex_checksum(std::vector<uint8_t>& v) {
    // The checksum field sits at 8 and covers everything after it, so the sum starts at 12.
    Bytes b{std::move(v)};
    b.u32(8, dex_adler32(b.v, 12));
    v = std::move(b.v);
}

// ULEB128 takes 7 bits per byte, low bits first, with the high bit set while more bytes follow.
// For example, 300 becomes 0xAC 0x02, and 0 becomes one 0x00 byte.
inline void append_uleb(Bytes& b, uint32_t x) {
    do {
        uint8_t byte = x & 0x7F;
        x >>= 7;
        b.v.push_back(byte | (x ? 0x80 : 0));
    } while (x);
}

// The layout is the 0x70-byte header, 32-byte class_defs, 4-aligned code items, class data and
// then the map list. Header sizes and offsets are written once the whole image is known, and the
// checksum is written last.
inline DexLayout build_dex(const std::vector<DexClassSpec>& classes) {
    DexLayout L;
    Bytes b;
    b.raw(0, std::string_view("dex\n035\0", 8));
    // header_size goes at 36 and the endian tag at 40, stored in little-endian order because Bytes
    // defaults to it.
    b.u32(36, 0x70);
    b.u32(40, 0x12345678);
    b.u32(96, classes.size());
    // The class_defs offset is left 0 when there are no classes.
    b.u32(100, classes.empty() ? 0 : 0x70);
    b.grow(0x70 + 32 * classes.size());

    // The data section starts after the class_defs; data_off and data_size are computed from this
    // point.
    const size_t data_start = b.align(4);
    std::vector<std::vector<uint32_t>> code_off(classes.size());
    // Direct methods come before virtual ones, as in the class data below. Abstract methods push
    // 0, so code_off[c][k] matches the k-th method written there.
    for (size_t c = 0; c < classes.size(); ++c)
        for (const auto* list : {&classes[c].direct, &classes[c].virtual_methods})
            for (auto& m : *list) {
                if (!m.has_code) {
                    code_off[c].push_back(0);
                    continue;
                }
                const size_t at = b.align(4);
                L.code_items.push_back(at);
                code_off[c].push_back(static_cast<uint32_t>(at));
                // registers_size goes at +0 and insns_size, in 16-bit units, at +12, with the
                // instructions from +16. The fields in between stay zero.
                b.u16(at, 1);  // registers_size
                b.u32(at + 12, m.code.size());
                for (size_t i = 0; i < m.code.size(); ++i) b.u16(at + 16 + 2 * i, m.code[i]);
                // The grow keeps the 16-byte item header even when the code is empty.
                b.grow(at + 16 + 2 * m.code.size());
            }
    const size_t class_data_start = b.size();
    uint32_t with_data = 0;
    for (size_t c = 0; c < classes.size(); ++c) {
        // class_idx goes at +0, superclass at +8, source file at +16 and class_data_off at +24; a
        // class without data keeps 0 there.
        const size_t def = 0x70 + 32 * c;
        b.u32(def, c);
        b.u32(def + 8, 0xFFFFFFFF);   // no superclass
        b.u32(def + 16, 0xFFFFFFFF);  // no source file
        if (!classes[c].has_class_data) {
            L.class_data.push_back(0);
            continue;
        }
        ++with_data;
        const size_t at = b.size();
        L.class_data.push_back(at);
        b.u32(def + 24, at);
        // The static and instance field counts are 0, followed by the direct and virtual method
        // counts.
        append_uleb(b, 0);
        append_uleb(b, 0);
        append_uleb(b, classes[c].direct.size());
        append_uleb(b, classes[c].virtual_methods.size());
        size_t k = 0;
        for (const auto* list : {&classes[c].direct, &classes[c].virtual_methods}) {
            for (size_t i = 0; i < list->size(); ++i) {
                // The first entry of each list carries the absolute index k and later entries add
                // 1. For example, two direct methods and one virtual method give diffs 0,1 then 2,
                // which decodes to indices 0, 1 and 2.
                append_uleb(b, i == 0 ? static_cast<uint32_t>(k) : 1);  // method_idx_diff
                append_uleb(b, 0x1);                                   // ACC_PUBLIC
                append_uleb(b, code_off[c][k]);
                ++k;
            }
        }
    }
    L.map = b.align(4);
    struct Item {
        uint16_t type;
        uint32_t size, off;
    };
    // The header item is always listed, as is the map itself last; sections that are empty are
    // left out. Code items are listed from the first one, and class data from class_data_start.
    std::vector<Item> items{{0x0000, 1, 0}};
    if (!classes.empty()) items.push_back({0x0006, static_cast<uint32_t>(classes.size()), 0x70});
    if (!L.code_items.empty()) items.push_back({0x2001, static_cast<uint32_t>(L.code_items.size()), static_cast<uint32_t>(L.code_items[0])});
    if (with_data) items.push_back({0x2000, with_data, static_cast<uint32_t>(class_data_start)});
    items.push_back({0x1000, 1, static_cast<uint32_t>(L.map)});
    // The count comes first, then 12-byte entries: type, 2 unused bytes, size and offset.
    b.u32(L.map, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const size_t at = L.map + 4 + 12 * i;
        b.u16(at, items[i].type);
        b.u32(at + 4, items[i].size);
        b.u32(at + 8, items[i].off);
    }
    b.u32(52, L.map);
    b.u32(32, b.size());
    // The data section runs from data_start to the end of the file, map list included.
    b.u32(104, b.size() - data_start);
    b.u32(108, data_start);
    L.bytes = std::move(b.v);
    fix_dex_checksum(L.bytes);
    return L;
}

}  // namespace talvorin::builders
