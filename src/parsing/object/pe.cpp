/*
 * Parses a PE image strictly and maps relative virtual addresses to file bytes. parse_pe reads the
 * DOS header, PE signature, COFF header, optional header with its data directories, and the
 * section table, in that order, each through a bounds-checked read. It then builds one RvaMap over
 * the sections and passes it to the import and export readers. RvaMap splits the address space
 * into disjoint segments, each owned by one section, so a lookup is a binary search.
 */
#include "parsing/object/pe.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace talvorin::parsing::object {

namespace pe {
namespace {

constexpr uint64_t kCoffHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint16_t kMagicPe32 = 0x10b;
constexpr uint16_t kMagicPe32Plus = 0x20b;
constexpr uint32_t kMaxDataDirectories = 16;
constexpr uint32_t kExportDirectory = 0;
constexpr uint32_t kImportDirectory = 1;

}  // namespace

// A section covers the larger of its virtual and raw sizes, and its end is kept in 64 bits so an
// address near 4 GiB does not wrap; empty sections own nothing. Where sections overlap, the lowest
// table index wins: A at index 0 over [0x1000,0x3000) and B at index 1 over [0x2000,0x4000) give
// segments [0x1000,0x3000) for A and [0x3000,0x4000) for B.
RvaMap::RvaMap(std::span<const uint8_t> data, const std::vector<PeSection>& sections) : data_(data) {
    struct Span {
        uint64_t start, end;
        size_t index;
    };
    std::vector<Span> spans;
    std::vector<uint64_t> points;
    for (size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        uint64_t extent = std::max(s.virtual_size, s.size_of_raw_data);
        if (extent == 0) continue;
        spans.push_back({s.virtual_address, uint64_t{s.virtual_address} + extent, i});
        points.push_back(spans.back().start);
        points.push_back(spans.back().end);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    // Sweep the boundaries; the heap's top is the lowest table index among the
    // spans that have started (expired ones are dropped lazily when on top).
    auto later = [](const Span& a, const Span& b) { return a.index > b.index; };
    std::vector<Span> active;
    size_t next = 0;
    for (size_t k = 0; k + 1 < points.size(); ++k) {
        const uint64_t at = points[k];
        while (next < spans.size() && spans[next].start <= at) {
            active.push_back(spans[next++]);
            std::push_heap(active.begin(), active.end(), later);
        }
        while (!active.empty() && active.front().end <= at) {
            std::pop_heap(active.begin(), active.end(), later);
            active.pop_back();
        }
        // No started span still covers this interval, so the gap gets no segment and lookups in it
        // fail.
        if (active.empty()) continue;
        const PeSection* owner = &sections[active.front().index];
        // Consecutive intervals with the same owner merge, as A's two pieces do in the example
        // above.
        if (!segments_.empty() && segments_.back().section == owner && segments_.back().end == at)
            segments_.back().end = points[k + 1];
        else
            segments_.push_back({at, points[k + 1], owner});
    }
}

const RvaMap::Segment* RvaMap::find(uint32_t rva) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), uint64_t{rva},
                               [](uint64_t v, const Segment& s) { return v < s.start; });
    if (it == segments_.begin()) return nullptr;
    --it;
    return rva < it->end ? &*it : nullptr;
}

std::optional<std::span<const uint8_t>> RvaMap::view(uint32_t rva) const {
    const Segment* seg = find(rva);
    if (!seg) return std::nullopt;
    const PeSection& s = *seg->section;
    // A segment never starts before its owner's address, so this subtraction cannot wrap.
    const uint32_t delta = rva - s.virtual_address;
    // An address in the virtual tail past the raw data has no file bytes.
    if (delta >= s.size_of_raw_data) return std::nullopt;
    const uint64_t start = uint64_t{s.pointer_to_raw_data} + delta;
    // The view runs to the end of the section's raw data, clamped to the file: raw pointer 0x400,
    // raw size 0x200 and an offset of 0x10 give bytes 0x410 to 0x600.
    const uint64_t end = std::min<uint64_t>(uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data, data_.size());
    if (start >= end) return std::nullopt;
    return data_.subspan(start, end - start);
}

}  // namespace pe

std::string import_name(const PeImport& imp) {
    if (imp.by_ordinal) return fmt::format("ORDINAL {}", imp.ordinal);
    return std::string(imp.name);
}

Result<PeImage> parse_pe(std::span<const uint8_t> data) {
    Reader r(data);
    PeImage img;

    TLV_TRY(dos_magic, r.u16(0, {"DOS header"}));
    if (dos_magic != 0x5A4D) return read_error({"DOS header"}, fmt::format("magic {:#06x} is not MZ", dos_magic));
    TLV_TRY(lfanew, r.u32(0x3C, {"DOS header e_lfanew"}));
    TLV_TRY(signature, r.u32(lfanew, {"PE signature"}));
    if (signature != 0x00004550)
        return read_error({"PE signature"}, fmt::format("{:#010x} at {:#x} is not PE\\0\\0", signature, lfanew));

    const uint64_t coff = uint64_t{lfanew} + 4;
    TLV_TRY(coff_header, r.bytes(coff, pe::kCoffHeaderSize, {"COFF file header"}));
    const uint16_t section_count = load_le<uint16_t>(coff_header, 2);
    const uint16_t optional_size = load_le<uint16_t>(coff_header, 16);

    const uint64_t opt_off = coff + pe::kCoffHeaderSize;
    TLV_TRY(opt, r.bytes(opt_off, optional_size, {"optional header"}));

    std::vector<pe::DataDirectory> dirs;
    if (optional_size != 0) {
        img.has_optional_header = true;
        if (opt.size() < 2)
            return read_error({"optional header"}, fmt::format("SizeOfOptionalHeader {} cannot hold its magic", optional_size));
        const uint16_t magic = load_le<uint16_t>(opt, 0);
        if (magic != pe::kMagicPe32 && magic != pe::kMagicPe32Plus)
            return read_error({"optional header"}, fmt::format("magic {:#x} is neither PE32 nor PE32+", magic));
        img.pe32plus = magic == pe::kMagicPe32Plus;
        // The fixed fields end with the data directory count, which is read from their last four
        // bytes.
        const uint64_t fixed = img.pe32plus ? 112 : 96;
        if (opt.size() < fixed)
            return read_error({"optional header"},
                              fmt::format("SizeOfOptionalHeader {:#x} is below the {:#x} bytes of its fixed fields",
                                          optional_size, fixed));
        img.entry_point = load_le<uint32_t>(opt, 16);
        img.image_base = img.pe32plus ? load_le<uint64_t>(opt, 24) : load_le<uint32_t>(opt, 28);
        const uint32_t declared = load_le<uint32_t>(opt, fixed - 4);
        const uint64_t present = (opt.size() - fixed) / 8;
        // The directory count is the smallest of the declared count, 16, and the entries the
        // header has room for: 16 declared in a header with room for 2 gives 2.
        const uint64_t count = std::min<uint64_t>({declared, pe::kMaxDataDirectories, present});
        for (uint64_t i = 0; i < count; ++i)
            dirs.push_back({load_le<uint32_t>(opt, fixed + 8 * i), load_le<uint32_t>(opt, fixed + 8 * i + 4)});
    }

    // The section table starts right after the optional header of its declared size.
    TLV_TRY(table, r.array(opt_off + optional_size, section_count, pe::kSectionHeaderSize, {"section table"}));
    img.sections.reserve(section_count);
    for (uint16_t i = 0; i < section_count; ++i) {
        auto h = table.subspan(size_t{i} * pe::kSectionHeaderSize, pe::kSectionHeaderSize);
        PeSection s;
        std::copy_n(h.begin(), 8, s.name.begin());
        s.virtual_size = load_le<uint32_t>(h, 8);
        s.virtual_address = load_le<uint32_t>(h, 12);
        s.size_of_raw_data = load_le<uint32_t>(h, 16);
        s.pointer_to_raw_data = load_le<uint32_t>(h, 20);
        img.sections.push_back(s);
    }

    const pe::RvaMap map(data, img.sections);
    if (dirs.size() > pe::kImportDirectory) {
        auto imports = pe::read_imports(map, dirs[pe::kImportDirectory], img.pe32plus, data.size());
        // An import error fails the whole parse, while exports are assigned below without an error
        // check here.
        if (!imports) return std::move(imports).error();
        img.imports = std::move(imports).value();
    }
    if (dirs.size() > pe::kExportDirectory) img.exports = pe::read_exports(map, dirs[pe::kExportDirectory], data.size());
    return img;
}

}  // namespace talvorin::parsing::object
