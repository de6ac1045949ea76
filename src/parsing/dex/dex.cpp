/*
 * Opens a DEX image held in memory and checks it in order before anything relies on it. The checks
 * are the header's presence and magic, the endian tag, the header size, the Adler-32 checksum, the
 * bounds of every non-empty id table, and the map list. The class definitions are then decoded
 * into the File. The File keeps only a span of `data`, so the bytes must outlive it. The first
 * failing check is returned as a read error, and no partial File is returned.
 */
#include "parsing/dex/dex.hpp"

#include "parsing/object/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace talvorin::parsing::dex {
namespace {

using object::read_error;
using object::Reader;

constexpr uint32_t kEndianTag = 0x12345678;
constexpr uint64_t kMapItemSize = 12;
constexpr uint64_t kClassDefSize = 32;

// The magic must be "dex\n0", two decimal digits and a NUL, as in "dex\n035\0". `m` must hold at
// least eight bytes.
bool valid_magic(std::span<const uint8_t> m) {
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    return std::memcmp(m.data(), "dex\n0", 5) == 0 && digit(m[5]) && digit(m[6]) && m[7] == 0;
}

// The plain loads here are unchecked, so this is only called after open has fetched kHeaderSize
// bytes.
Header read_header(const Reader& r) {
    Header h;
    std::copy_n(r.data.begin(), 8, h.magic.begin());
    h.checksum = r.load<uint32_t>(8);
    h.file_size = r.load<uint32_t>(32);
    h.header_size = r.load<uint32_t>(36);
    h.map_off = r.load<uint32_t>(52);
    uint32_t* pairs[][2] = {{&h.string_ids_size, &h.string_ids_off}, {&h.type_ids_size, &h.type_ids_off},
                            {&h.proto_ids_size, &h.proto_ids_off},   {&h.field_ids_size, &h.field_ids_off},
                            {&h.method_ids_size, &h.method_ids_off}, {&h.class_defs_size, &h.class_defs_off},
                            {&h.data_size, &h.data_off}};
    // Seven size/offset pairs start at byte 56, eight bytes each, and end at byte 112.
    uint64_t at = 56;
    for (auto& p : pairs) {
        *p[0] = r.load<uint32_t>(at);
        *p[1] = r.load<uint32_t>(at + 4);
        at += 8;
    }
    return h;
}

// Each id table must lie inside the file; nothing reads them yet, but a
// header that points them elsewhere is not a DEX file we trust.
Result<Ok> check_tables(const Reader& r, const Header& h) {
    struct Table {
        const char* what;
        uint32_t size, off;
        uint64_t width;
    };
    const Table tables[] = {{"string_ids", h.string_ids_size, h.string_ids_off, 4},
                            {"type_ids", h.type_ids_size, h.type_ids_off, 4},
                            {"proto_ids", h.proto_ids_size, h.proto_ids_off, 12},
                            {"field_ids", h.field_ids_size, h.field_ids_off, 8},
                            {"method_ids", h.method_ids_size, h.method_ids_off, 8},
                            {"class_defs", h.class_defs_size, h.class_defs_off, kClassDefSize},
                            {"data", h.data_size, h.data_off, 1}};
    for (const auto& t : tables) {
        // An empty table's offset is not checked at all, so it may hold any value.
        if (t.size == 0) continue;
        auto span = r.array(t.off, t.size, t.width, {t.what});
        if (!span) return std::move(span).error();
    }
    return Ok{};
}

Result<std::vector<MapItem>> read_map(const Reader& r, uint32_t map_off) {
    if (map_off == 0 || map_off % 4 != 0)
        return read_error({"map list"}, fmt::format("offset {:#x} is zero or not 4-aligned", map_off));
    TLV_TRY(count, r.u32(map_off, {"map list"}));
    TLV_TRY(items, r.array(uint64_t{map_off} + 4, count, kMapItemSize, {"map list"}));
    const Reader m(items);
    std::vector<MapItem> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        // Each map item is 12 bytes: the type at 0, the size at 4 and the offset at 8. For
        // example, item 2 starts at byte 24.
        const uint64_t base = i * kMapItemSize;
        MapItem item{m.load<uint16_t>(base), m.load<uint32_t>(base + 4), m.load<uint32_t>(base + 8)};
        // An offset equal to the file size is still accepted.
        if (item.offset > r.size())
            return read_error({"map item", i}, fmt::format("type {:#06x} at {:#x} lies past the end at {:#x}", item.type,
                                                           item.offset, r.size()));
        // Offsets must not decrease, but two equal offsets pass.
        if (!out.empty() && item.offset < out.back().offset)
            return read_error({"map item", i}, fmt::format("type {:#06x} at {:#x} comes before its predecessor at {:#x}",
                                                           item.type, item.offset, out.back().offset));
        out.push_back(item);
    }
    return out;
}

}  // namespace

Result<File> open(std::span<const uint8_t> data) {
    const Reader r(data);
    // Fetching the whole header first is what makes the unchecked loads in read_header and at
    // offset 40 possible.
    TLV_TRY(header_bytes, r.bytes(0, kHeaderSize, {"DEX header"}));
    if (!valid_magic(header_bytes)) return read_error({"DEX header"}, "magic is not dex\\n0NN\\0");
    File f;
    f.data = data;
    f.header = read_header(r);
    const uint32_t tag = r.load<uint32_t>(40);
    if (tag != kEndianTag) return read_error({"DEX header"}, fmt::format("endian tag {:#010x} unsupported", tag));
    if (f.header.header_size != kHeaderSize)
        return read_error({"DEX header"}, fmt::format("header_size {:#x} is not {:#x}", f.header.header_size, kHeaderSize));
    // The checksum covers everything after the magic and the checksum field itself, that is, from
    // byte 12 on.
    const uint32_t actual = adler32(data.subspan(12));
    if (actual != f.header.checksum)
        return read_error({"DEX header"},
                          fmt::format("checksum {:#010x} does not match the data's {:#010x}", f.header.checksum, actual));
    auto tables = check_tables(r, f.header);
    if (!tables) return std::move(tables).error();
    TLV_TRY(map, read_map(r, f.header.map_off));
    f.map = std::move(map);

    auto defs = r.array(f.header.class_defs_off, f.header.class_defs_size, kClassDefSize, {"class_defs"});
    // With no class defs the failed span is never dereferenced, because the loop below does not
    // run.
    if (f.header.class_defs_size != 0 && !defs) return std::move(defs).error();
    f.class_defs.reserve(f.header.class_defs_size);
    for (uint64_t i = 0; i < f.header.class_defs_size; ++i) {
        const Reader d(defs->subspan(i * kClassDefSize, kClassDefSize));
        f.class_defs.push_back({d.load<uint32_t>(0), d.load<uint32_t>(4), d.load<uint32_t>(8), d.load<uint32_t>(12),
                                d.load<uint32_t>(16), d.load<uint32_t>(20), d.load<uint32_t>(24),
                                d.load<uint32_t>(28)});
    }
    return f;
}

}  // namespace talvorin::parsing::dex
