// Our own reader for Dalvik executables (DEX), enough to walk every method's
// instruction array.
//
// `open` checks the header (magic "dex\n0NN\0", little-endian tag, header
// size), the Adler-32 checksum over bytes 12 to the end, the id tables' and
// class definition table's extents, and the map list. Class data and code
// items are read per class by `read_class_data`, so one broken class can be
// skipped while the others are still read. All reads are bounds-checked and
// every count from the file is weighed against the bytes that remain before
// anything is looped over or reserved.
#pragma once

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvorin::parsing::dex {

inline constexpr uint32_t kHeaderSize = 0x70;

struct Header {
    std::array<uint8_t, 8> magic;
    uint32_t checksum;
    uint32_t file_size;
    uint32_t header_size;
    uint32_t map_off;
    uint32_t string_ids_size, string_ids_off;
    uint32_t type_ids_size, type_ids_off;
    uint32_t proto_ids_size, proto_ids_off;
    uint32_t field_ids_size, field_ids_off;
    uint32_t method_ids_size, method_ids_off;
    uint32_t class_defs_size, class_defs_off;
    uint32_t data_size, data_off;
};

struct MapItem {
    uint16_t type;
    uint32_t size;
    uint32_t offset;
};

struct ClassDef {
    uint32_t class_idx;
    uint32_t access_flags;
    uint32_t superclass_idx;
    uint32_t interfaces_off;
    uint32_t source_file_idx;
    uint32_t annotations_off;
    uint32_t class_data_off;  // 0: no class data (a marker interface, for instance)
    uint32_t static_values_off;
};

struct File {
    std::span<const uint8_t> data;
    Header header;
    std::vector<MapItem> map;
    std::vector<ClassDef> class_defs;  // file order
};

struct CodeItem {
    uint16_t registers_size;
    uint16_t ins_size;
    uint16_t outs_size;
    uint16_t tries_size;
    uint32_t debug_info_off;
    // insns_size 16-bit code units as stored: little-endian, two bytes each.
    std::span<const uint8_t> insns;

    uint32_t insns_size() const { return static_cast<uint32_t>(insns.size() / 2); }
    uint16_t unit(uint32_t i) const { return static_cast<uint16_t>(insns[2 * i] | insns[2 * i + 1] << 8); }
};

struct Field {
    uint32_t field_idx;
    uint32_t access_flags;
};

struct Method {
    uint32_t method_idx;
    uint32_t access_flags;
    uint32_t code_off;              // 0: abstract or native
    std::optional<CodeItem> code;
};

struct ClassData {
    std::vector<Field> static_fields;
    std::vector<Field> instance_fields;
    std::vector<Method> direct_methods;
    std::vector<Method> virtual_methods;
};

uint32_t adler32(std::span<const uint8_t> data);

// Refuses data that is not a well-formed DEX file with a matching checksum.
Result<File> open(std::span<const uint8_t> data);

// The class data of one class with each method's code item. An error means
// this class can't be read; the caller may skip it and go on with the next.
// `bytes_read`, when given, receives how many bytes of encoded class data were
// read, whether or not the read succeeded.
Result<ClassData> read_class_data(const File& dex, const ClassDef& def, uint64_t* bytes_read = nullptr);

Result<CodeItem> read_code_item(const File& dex, uint32_t offset);

}  // namespace talvorin::parsing::dex
