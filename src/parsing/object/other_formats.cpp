// Structure checks for the kinds whose contents nothing reads yet (Mach-O,
// multi-architecture Mach-O, Unix archives, TE images, COFF objects): a file
// of one of these kinds is recognised only when its headers and tables fit
// the data.
#include "parsing/object/object.hpp"

#include <fmt/format.h>

namespace talvorin::parsing::object {
namespace {

// Needs at least four bytes, which check_macho checks before calling it.
uint32_t be32(std::span<const uint8_t> d) {
    return uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
}

}  // namespace

Result<Ok> check_macho(std::span<const uint8_t> data) {
    if (data.size() < 4) return read_error({"Mach-O header"}, "shorter than its magic");
    const uint32_t magic = be32(data);
    // A magic that reads FEEDFACE or FEEDFACF big-endian means a big-endian file; the
    // byte-reversed forms mean little-endian, so the Reader's byte order follows from the magic.
    const bool big = magic == 0xFEEDFACE || magic == 0xFEEDFACF;
    const bool is64 = magic == 0xFEEDFACF || magic == 0xCFFAEDFE;
    if (!big && magic != 0xCEFAEDFE && magic != 0xCFFAEDFE)
        return read_error({"Mach-O header"}, fmt::format("magic {:#010x} unknown", magic));
    Reader r(data, big ? Endian::Big : Endian::Little);
    const uint64_t header_size = is64 ? 32 : 28;
    TLV_TRY(header, r.bytes(0, header_size, {"Mach-O header"}));
    (void)header;
    const uint32_t ncmds = r.load<uint32_t>(16);
    const uint32_t sizeofcmds = r.load<uint32_t>(20);
    TLV_TRY(cmds, r.bytes(header_size, sizeofcmds, {"Mach-O load commands"}));
    // Every load command is at least 8 bytes, so this caps the count before the loop: 64 command
    // bytes allow at most 8 commands.
    if (ncmds > sizeofcmds / 8)
        return read_error({"Mach-O header"}, fmt::format("{} load commands cannot fit in {} bytes", ncmds, sizeofcmds));
    Reader c(cmds, r.endian);
    uint64_t at = 0;
    for (uint32_t i = 0; i < ncmds; ++i) {
        TLV_TRY(cmdsize, c.u32(at + 4, {"Mach-O load command", i}));
        // A cmdsize below 8 would let at stand still or overlap its own header; each command must
        // also end inside the command bytes.
        if (cmdsize < 8 || !c.fits(at, cmdsize))
            return read_error({"Mach-O load command", i},
                              fmt::format("cmdsize {} at {:#x} outside the {} command bytes", cmdsize, at, sizeofcmds));
        at += cmdsize;
    }
    return Ok{};
}

Result<Ok> check_fat_macho(std::span<const uint8_t> data) {
    Reader r(data, Endian::Big);
    TLV_TRY(magic, r.u32(0, {"fat header"}));
    TLV_TRY(count, r.u32(4, {"fat header"}));
    const bool is64 = magic == 0xCAFEBABF;
    const uint64_t width = is64 ? 32 : 20;
    // The whole arch table must fit after the 8-byte fat header before any entry is loaded, so the
    // unchecked loads below stay inside it.
    TLV_TRY(archs, r.array(8, count, width, {"fat arch table"}));
    Reader a(archs, Endian::Big);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t base = i * width;
        const uint64_t offset = is64 ? a.load<uint64_t>(base + 8) : a.load<uint32_t>(base + 8);
        // A 20-byte entry holds a 32-bit offset and size at 8 and 12; a 32-byte entry holds 64-bit
        // ones at 8 and 16.
        const uint64_t size = is64 ? a.load<uint64_t>(base + 16) : a.load<uint32_t>(base + 12);
        if (!r.fits(offset, size))
            return read_error({"fat arch", i},
                              fmt::format("slice of {:#x} bytes at {:#x} passes the end at {:#x}", size, offset,
                                          data.size()));
    }
    return Ok{};
}

Result<Ok> check_archive(std::span<const uint8_t> data) {
    constexpr uint64_t kMagicSize = 8, kHeaderSize = 60;
    uint64_t at = kMagicSize;
    Reader r(data);
    // Walks the members header by header until at reaches the end; i only numbers them for error
    // messages.
    for (uint64_t i = 0; at < data.size(); ++i) {
        // A lone newline may pad the last member.
        if (data.size() - at == 1 && data[at] == '\n') break;
        TLV_TRY(h, r.bytes(at, kHeaderSize, {"archive member header", i}));
        if (h[58] != '`' || h[59] != '\n')
            return read_error({"archive member header", i}, fmt::format("no header terminator at {:#x}", at + 58));
        uint64_t size = 0;
        size_t k = 48;
        // The size field is decimal digits followed by spaces: 1234 and six spaces give 1234, and
        // an all-space field gives 0.
        for (; k < 58 && h[k] >= '0' && h[k] <= '9'; ++k) size = size * 10 + (h[k] - '0');  // 10 digits fit
        for (; k < 58; ++k)
            if (h[k] != ' ')
                return read_error({"archive member header", i}, fmt::format("size field byte {:#04x} is not a digit", h[k]));
        at += kHeaderSize;
        if (!r.fits(at, size))
            return read_error({"archive member", i},
                              fmt::format("{} bytes at {:#x} pass the end at {:#x}", size, at, data.size()));
        at += size;
        // A member of size 5 ending at 73 moves at to 74; an odd last member without its pad byte
        // is still accepted.
        if (size % 2 == 1 && at < data.size()) ++at;  // members are padded to even offsets
    }
    return Ok{};
}

Result<Ok> check_te(std::span<const uint8_t> data) {
    Reader r(data);
    TLV_TRY(header, r.bytes(0, 40, {"TE header"}));
    // The byte at offset 4 of the header is taken as the section count; that many 40-byte entries
    // must fit after the 40-byte header.
    TLV_TRY(sections, r.array(40, header[4], 40, {"TE section table"}));
    (void)sections;
    return Ok{};
}

Result<Ok> check_coff(std::span<const uint8_t> data) {
    Reader r(data);
    TLV_TRY(header, r.bytes(0, 20, {"COFF header"}));
    const uint16_t sections = load_le<uint16_t>(header, 2);
    const uint32_t symbols_at = load_le<uint32_t>(header, 8);
    const uint32_t symbols = load_le<uint32_t>(header, 12);
    const uint16_t optional_size = load_le<uint16_t>(header, 16);
    // The section table follows the 20-byte header and the optional header of its declared size;
    // the 18-byte symbol entries are checked only when the symbol table offset is nonzero.
    TLV_TRY(table, r.array(20 + uint64_t{optional_size}, sections, 40, {"COFF section table"}));
    (void)table;
    if (symbols_at != 0) {
        TLV_TRY(symtab, r.array(symbols_at, symbols, 18, {"COFF symbol table"}));
        (void)symtab;
    }
    return Ok{};
}

}  // namespace talvorin::parsing::object
