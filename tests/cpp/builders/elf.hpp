// ELF images (32/64-bit, either byte order) written field by field: the ELF
// header, each section's bytes, a ".shstrtab" and the section header table
// (null header first, the caller's sections, then .shstrtab).
#pragma once

#include "builders/bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace talvorin::builders {

// The size and offset overrides let sh_size and sh_offset disagree with the bytes actually
// written.
struct ElfSectionSpec {
    std::string name = ".text";
    uint64_t addr = 0;
    std::vector<uint8_t> data;
    std::optional<uint64_t> size;    // sh_size override (default: data size)
    std::optional<uint64_t> offset;  // sh_offset override (default: where the data went)
};

// Setting section_headers false leaves out the header table and keeps e_shoff, e_shnum and
// e_shstrndx at 0.
struct ElfSpec {
    bool is64 = true;
    bool big_endian = false;
    uint64_t entry = 0;
    std::vector<ElfSectionSpec> sections;
    bool section_headers = true;
};

// shoff and shstrtab_index stay 0 when no header table is written.
struct ElfLayout {
    std::vector<uint8_t> bytes;
    size_t shoff = 0;
    size_t shentsize = 0;
    size_t shstrtab_index = 0;
    // Offset of header `i` (0 = the null header).
    size_t header(size_t i) const { return shoff + i * shentsize; }
};

inline ElfLayout build_elf(const ElfSpec& s) {
    ElfLayout L;
    Bytes b;
    b.big_endian = s.big_endian;
    const size_t ehsize = s.is64 ? 64 : 52;
    const size_t w = s.is64 ? 8 : 4;
    L.shentsize = s.is64 ? 64 : 40;
    b.raw(0, "\x7f" "ELF");
    // e_ident holds the class (1 for 32-bit, 2 for 64-bit), the data encoding (1 for
    // little-endian, 2 for big-endian) and version 1.
    b.u8(4, s.is64 ? 2 : 1);
    b.u8(5, s.big_endian ? 2 : 1);
    b.u8(6, 1);
    b.u16(16, 2);  // ET_EXEC
    // e_machine is 62 for 64-bit images and 3 for 32-bit ones. e_version is 1, and e_entry has the
    // word width.
    b.u16(18, s.is64 ? 62 : 3);
    b.u32(20, 1);
    b.put(24, s.entry, w);
    b.u16(s.is64 ? 52 : 40, ehsize);
    b.grow(ehsize);

    std::vector<size_t> data_at;
    // The section data goes back to back after the ELF header, with no alignment.
    for (auto& sec : s.sections) data_at.push_back(b.append(sec.data));
    Bytes names;
    // The leading zero byte makes name offset 0 the empty name, which the null header uses.
    names.v.push_back(0);
    std::vector<size_t> name_at;
    for (auto& sec : s.sections) name_at.push_back(names.append_cstring(sec.name));
    const size_t shstrtab_name = names.append_cstring(".shstrtab");
    const size_t shstrtab_at = b.append(names.v);
    if (!s.section_headers) {
        L.bytes = std::move(b.v);
        return L;
    }

    L.shoff = b.align(8);
    // With n caller sections, the headers are null, 1..n and then .shstrtab at n+1, for n+2 in
    // all.
    L.shstrtab_index = s.sections.size() + 1;
    const size_t count = s.sections.size() + 2;
    b.grow(L.shoff + count * L.shentsize);
    // Only sh_name, sh_type, sh_addr, sh_offset and sh_size are written, at offsets that depend on
    // the class; the other fields and the null header stay zero.
    auto header = [&](size_t i, size_t name, uint32_t type, uint64_t addr, uint64_t off, uint64_t size) {
        const size_t h = L.header(i);
        b.u32(h, name);
        b.u32(h + 4, type);
        if (s.is64) {
            b.u64(h + 16, addr);
            b.u64(h + 24, off);
            b.u64(h + 32, size);
        } else {
            b.u32(h + 12, addr);
            b.u32(h + 16, off);
            b.u32(h + 20, size);
        }
    };
    for (size_t i = 0; i < s.sections.size(); ++i) {
        auto& sec = s.sections[i];
        header(i + 1, name_at[i], 1 /* PROGBITS */, sec.addr, sec.offset.value_or(data_at[i]),
               sec.size.value_or(sec.data.size()));
    }
    header(L.shstrtab_index, shstrtab_name, 3 /* STRTAB */, 0, shstrtab_at, names.size());
    // e_shoff, e_shentsize, e_shnum and e_shstrndx go at offsets that depend on the class.
    b.put(s.is64 ? 40 : 32, L.shoff, w);
    b.u16(s.is64 ? 58 : 46, L.shentsize);
    b.u16(s.is64 ? 60 : 48, count);
    b.u16(s.is64 ? 62 : 50, L.shstrtab_index);
    L.bytes = std::move(b.v);
    return L;
}

}  // namespace talvorin::builders
