// ELF: the entry address and the section header table with resolved names.
//
// A header or section table that does not fit the data fails the parse; an
// unreadable section-name table only leaves the names absent.
#include "parsing/object/object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace talvorin::parsing::object {
namespace {

constexpr uint16_t kXIndex = 0xFFFF;  // e_shstrndx escape: the real index is in section 0's sh_link

struct Layout {
    bool wide;  // 64-bit words
    uint64_t header_size, section_size;
    uint64_t entry, shoff, shentsize, shnum, shstrndx;      // header field offsets
    uint64_t sh_addr, sh_offset, sh_size, sh_link;           // section header field offsets
};
constexpr Layout kElf32{false, 52, 40, 24, 32, 46, 48, 50, 12, 16, 20, 24};
constexpr Layout kElf64{true, 64, 64, 24, 40, 58, 60, 62, 16, 24, 32, 40};

uint64_t word(const Reader& r, const Layout& l, uint64_t off) {
    return l.wide ? r.load<uint64_t>(off) : r.load<uint32_t>(off);
}

// Resolves every header's name in one sweep over the offsets in ascending
// order: the first NUL at or after one offset serves every later offset up to
// it, so a table without terminators costs one scan, not one per header.
void resolve_names(std::span<const uint8_t> data, const std::optional<ElfSection>& strtab,
                   const std::vector<uint32_t>& offsets, std::vector<ElfSection>& sections) {
    if (!strtab || !Reader(data).fits(strtab->offset, strtab->size)) return;
    const auto table = data.subspan(strtab->offset, strtab->size);
    std::vector<uint32_t> order(offsets.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return offsets[a] < offsets[b]; });
    size_t nul = 0;
    bool searched = false;
    for (uint32_t i : order) {
        const size_t off = offsets[i];
        if (off >= table.size()) break;  // every later offset is outside too
        if (!searched || nul < off) {
            const void* p = std::memchr(table.data() + off, 0, table.size() - off);
            if (!p) break;  // no terminator from here to the end of the table
            nul = static_cast<size_t>(static_cast<const uint8_t*>(p) - table.data());
            searched = true;
        }
        sections[i].name = std::string_view(reinterpret_cast<const char*>(table.data()) + off, nul - off);
    }
}

}  // namespace

Result<ElfImage> parse_elf(std::span<const uint8_t> data) {
    Reader r(data);
    TLV_TRY(ident, r.bytes(0, 16, {"ELF identification"}));
    if (ident[0] != 0x7F || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
        return read_error({"ELF identification"}, "no \\x7fELF magic");
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
        return read_error({"ELF identification"},
                          fmt::format("class {} / data encoding {} unknown", ident[4], ident[5]));

    ElfImage img;
    img.is64 = ident[4] == 2;
    img.endian = ident[5] == 1 ? Endian::Little : Endian::Big;
    r.endian = img.endian;
    const Layout& l = img.is64 ? kElf64 : kElf32;
    if (!r.fits(0, l.header_size))
        return read_error({"ELF header"}, fmt::format("needs {} bytes, data holds {}", l.header_size, data.size()));
    img.entry = word(r, l, l.entry);
    const uint64_t shoff = word(r, l, l.shoff);
    const uint16_t shentsize = r.load<uint16_t>(l.shentsize);
    uint64_t shnum = r.load<uint16_t>(l.shnum);
    uint64_t shstrndx = r.load<uint16_t>(l.shstrndx);
    if (shoff == 0) return img;  // no section header table
    if (shentsize != l.section_size)
        return read_error({"ELF header"}, fmt::format("e_shentsize {} is not {}", shentsize, l.section_size));

    // Extended numbering: counts that don't fit 16 bits live in section 0.
    if (shnum == 0 || shstrndx == kXIndex) {
        TLV_TRY(first, r.bytes(shoff, l.section_size, {"ELF section header", 0}));
        Reader s(first, img.endian);
        if (shnum == 0) shnum = word(s, l, l.sh_size);
        if (shstrndx == kXIndex) shstrndx = s.load<uint32_t>(l.sh_link);
    }
    TLV_TRY(table, r.array(shoff, shnum, l.section_size, {"ELF section header table"}));
    Reader t(table, img.endian);

    img.sections.reserve(shnum);
    std::vector<uint32_t> name_offsets;
    name_offsets.reserve(shnum);
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint64_t base = i * l.section_size;
        name_offsets.push_back(t.load<uint32_t>(base));
        img.sections.push_back({std::nullopt, word(t, l, base + l.sh_addr), word(t, l, base + l.sh_offset),
                                word(t, l, base + l.sh_size)});
    }
    std::optional<ElfSection> strtab;
    if (shstrndx != 0 && shstrndx < shnum) strtab = img.sections[shstrndx];
    resolve_names(data, strtab, name_offsets, img.sections);
    return img;
}

}  // namespace talvorin::parsing::object
