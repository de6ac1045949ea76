// Mach-O (thin and multi-architecture), Unix archives, TE images and COFF
// objects, written field by field.
#pragma once

#include "builders/bytes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace talvorin::builders {

// A thin Mach-O with one LC_UUID load command.
inline std::vector<uint8_t> build_macho(bool is64 = true, bool big_endian = false) {
    Bytes b;
    b.big_endian = big_endian;
    const size_t header = is64 ? 32 : 28;
    b.u32(0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
    b.u32(4, is64 ? 0x01000007 : 7);  // x86-64 / i386
    b.u32(8, 3);
    b.u32(12, 2);   // MH_EXECUTE
    b.u32(16, 1);   // ncmds
    b.u32(20, 24);  // sizeofcmds
    b.grow(header);
    b.u32(header, 0x1B);  // LC_UUID
    b.u32(header + 4, 24);
    b.grow(header + 24);
    return b.v;
}

// A multi-architecture Mach-O (always big-endian headers) holding `slices`.
inline std::vector<uint8_t> build_fat_macho(const std::vector<std::vector<uint8_t>>& slices, bool fat64 = false) {
    Bytes b;
    b.big_endian = true;
    const size_t w = fat64 ? 32 : 20;
    b.u32(0, fat64 ? 0xCAFEBABF : 0xCAFEBABE);
    b.u32(4, slices.size());
    b.grow(8 + w * slices.size());
    for (size_t i = 0; i < slices.size(); ++i) {
        const size_t at = b.align(0x1000);
        b.append(slices[i]);
        const size_t e = 8 + w * i;
        b.u32(e, 0x01000007);
        b.u32(e + 4, 3);
        if (fat64) {
            b.u64(e + 8, at);
            b.u64(e + 16, slices[i].size());
            b.u32(e + 24, 12);
        } else {
            b.u32(e + 8, at);
            b.u32(e + 12, slices[i].size());
            b.u32(e + 16, 12);
        }
    }
    return b.v;
}

// A Unix archive of (name, contents) members.
inline std::vector<uint8_t> build_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    Bytes b;
    b.append("!<arch>\n");
    for (auto& [name, data] : members) {
        std::string h = name + "/";
        h.resize(16, ' ');
        h += "0           0     0     644     ";
        std::string size = std::to_string(data.size());
        size.resize(10, ' ');
        h += size + "`\n";
        b.append(h);
        b.append(data);
        if (data.size() % 2) b.append("\n");
    }
    return b.v;
}

// A TE image with `sections` empty section headers.
inline std::vector<uint8_t> build_te(uint8_t sections = 1) {
    Bytes b;
    b.raw(0, "VZ");
    b.u16(2, 0x8664);
    b.u8(4, sections);
    b.u8(5, 10);  // EFI application
    b.u16(6, 0x1E0);
    b.u32(8, 0x1000);
    b.u32(12, 0x1000);
    b.u64(16, 0x10000);
    b.grow(40 + 40 * sections);
    for (uint8_t i = 0; i < sections; ++i) b.raw(40 + 40 * i, ".text");
    return b.v;
}

// A COFF object (x86-64) with one empty section and no symbols.
inline std::vector<uint8_t> build_coff() {
    Bytes b;
    b.u16(0, 0x8664);
    b.u16(2, 1);
    b.grow(20 + 40);
    b.raw(20, ".text");
    return b.v;
}

}  // namespace talvorin::builders
