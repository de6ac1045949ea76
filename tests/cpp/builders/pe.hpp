// PE32 / PE32+ images written field by field: DOS header, PE signature, COFF
// header, optional header with 16 data directories, section table, the
// caller's sections, then an import section (".idata") and an export section
// (".edata") when imports or exports are asked for. The layout record gives
// the offsets tests need to corrupt single fields.
#pragma once

#include "builders/bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace talvorin::builders {

// Each function becomes one lookup entry: with `ordinal` set, the ordinal with the top bit of the
// entry set; otherwise the RVA of a hint/name entry made from `hint` and `name`.
struct PeImportFunc {
    std::string name;                 // by name when `ordinal` is empty
    uint16_t hint = 0;
    std::optional<uint16_t> ordinal;  // by ordinal
};

struct PeImportLib {
    std::string dll;
    std::vector<PeImportFunc> funcs;
};

// A non-empty `forwarder` is written into the export section and its RVA goes in the function
// table instead of `rva`; an empty `name` leaves the function out of the name and ordinal tables.
struct PeExportFunc {
    std::string name;       // empty: exported by ordinal only
    uint32_t rva = 0x1000;  // ignored for forwarders
    std::string forwarder;  // "DLL.Function": a forwarded export
};

// `virtual_size` sets both the header's VirtualSize and how far the next section's RVA moves; the
// raw size is always the data size rounded up to 0x200.
struct PeSectionSpec {
    std::string name = ".text";
    std::vector<uint8_t> data;
    std::optional<uint32_t> virtual_size;  // default: data size
};

// With `optional_header` false, SizeOfOptionalHeader is 0, no optional header or directories are
// written, and the section table starts right after the COFF header.
struct PeSpec {
    bool pe32plus = false;
    bool optional_header = true;
    uint64_t image_base = 0x400000;
    uint32_t entry_rva = 0x1000;
    std::vector<PeSectionSpec> sections;  // at RVA 0x1000, 0x2000, ...
    std::vector<PeImportLib> imports;
    bool iat_only = false;  // leave OriginalFirstThunk 0
    std::vector<PeExportFunc> exports;
    std::string export_dll = "sample.dll";
    uint32_t ordinal_base = 1;
};

// All offsets index into `bytes`; the import and export fields stay 0 (or empty) when the spec
// asks for none.
struct PeLayout {
    std::vector<uint8_t> bytes;
    size_t lfanew = 0x40;
    size_t coff = 0;           // COFF header offset
    size_t optional = 0;       // optional header offset
    size_t directories = 0;    // data directory 0 offset
    size_t section_table = 0;
    size_t import_descriptors = 0;  // file offset of descriptor 0
    std::vector<size_t> lookup_tables;  // file offset of each library's lookup table
    std::vector<size_t> hint_names;     // file offset of each by-name hint/name entry, in order
    size_t export_directory = 0;
    size_t export_names = 0;     // file offset of the name pointer table
    size_t export_ordinals = 0;
    size_t export_functions = 0;
};

namespace pe_detail {
constexpr uint32_t kFileAlign = 0x200, kSectionAlign = 0x1000;

// Rounds up to a multiple of `a`, e.g. round_up(0x201, 0x200) = 0x400, then narrows to 32 bits.
inline uint32_t round_up(uint64_t x, uint32_t a) { return static_cast<uint32_t>((x + a - 1) / a * a); }

// Import section contents for a section placed at `rva`.
inline Bytes idata(const PeSpec& s, uint32_t rva, std::vector<uint32_t>& lookup_at, std::vector<uint32_t>& hint_at) {
    // Layout: the descriptors, then each library's lookup table and address table, then the
    // hint/name entries and DLL names appended after. For one library with two functions in PE32:
    // descriptors 0..40, lookup table at 40, address table at 52, strings from 64.
    Bytes b;
    const size_t w = s.pe32plus ? 8 : 4;
    // One more descriptor than there are libraries: the last stays zero and ends the list.
    size_t at = (s.imports.size() + 1) * 20;
    std::vector<size_t> ilt, iat;
    for (auto& lib : s.imports) {
        ilt.push_back(at);
        // Each table has one zeroed entry past the functions as its terminator.
        at += (lib.funcs.size() + 1) * w;
        iat.push_back(at);
        at += (lib.funcs.size() + 1) * w;
    }
    b.grow(at);
    for (size_t i = 0; i < s.imports.size(); ++i) {
        auto& lib = s.imports[i];
        const size_t d = i * 20;
        if (!s.iat_only) b.u32(d, rva + ilt[i]);
        b.u32(d + 16, rva + iat[i]);
        // Section-relative; build_pe adds the section's file offset. With `iat_only` the lookup
        // table is never filled, so the address table is the one reported.
        lookup_at.push_back(static_cast<uint32_t>(s.iat_only ? iat[i] : ilt[i]));
        for (size_t j = 0; j < lib.funcs.size(); ++j) {
            auto& f = lib.funcs[j];
            uint64_t entry;
            if (f.ordinal) {
                entry = (s.pe32plus ? (uint64_t{1} << 63) : (uint64_t{1} << 31)) | *f.ordinal;
            } else {
                // Pads the end to an even offset before each hint/name entry.
                b.align(2);
                size_t hn = b.size();
                hint_at.push_back(static_cast<uint32_t>(hn));
                b.u16(hn, f.hint);
                b.append_cstring(f.name);
                entry = rva + hn;
            }
            // Both tables get the same entry; callers corrupt one through the reported offsets.
            if (!s.iat_only) b.put(ilt[i] + j * w, entry, w);
            b.put(iat[i] + j * w, entry, w);
        }
        // The DLL name follows that library's hint/name entries; the descriptor's Name field at
        // +12 gets its RVA.
        size_t name = b.append_cstring(lib.dll);
        b.u32(d + 12, rva + name);
    }
    return b;
}

// Export section contents for a section placed at `rva`.
inline Bytes edata(const PeSpec& s, uint32_t rva) {
    // Layout: the 40-byte directory, the function table, the name pointer table, the ordinal
    // table, then strings. With three exports, two named: functions at 40, names at 52, ordinals
    // at 60, strings from 64.
    Bytes b;
    const size_t n = s.exports.size();
    size_t named = 0;
    for (auto& e : s.exports) named += !e.name.empty();
    const size_t functions = 40, names = functions + 4 * n, ordinals = names + 4 * named;
    b.grow(ordinals + 2 * named);
    b.u32(16, s.ordinal_base);
    b.u32(20, n);
    b.u32(24, named);
    b.u32(28, rva + functions);
    b.u32(32, rva + names);
    b.u32(36, rva + ordinals);
    b.u32(12, rva + b.append_cstring(s.export_dll));
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        auto& e = s.exports[i];
        b.u32(functions + 4 * i, e.forwarder.empty() ? e.rva : rva + b.append_cstring(e.forwarder));
        if (e.name.empty()) continue;
        b.u32(names + 4 * k, rva + b.append_cstring(e.name));
        // The ordinal table holds the index into the function table, not the biased ordinal; names
        // keep the order of `exports`, unsorted.
        b.u16(ordinals + 2 * k, i);
        ++k;
    }
    return b;
}
}  // namespace pe_detail

inline PeLayout build_pe(const PeSpec& s) {
    using namespace pe_detail;
    PeLayout L;
    Bytes b;
    std::vector<PeSectionSpec> sections = s.sections;
    // Index of the first generated section: .idata when there are imports, otherwise .edata.
    const size_t first_extra = sections.size();
    const bool with_imports = !s.imports.empty(), with_exports = !s.exports.empty();
    const size_t count = sections.size() + with_imports + with_exports;

    const size_t opt_size = s.optional_header ? (s.pe32plus ? 240 : 224) : 0;
    L.coff = L.lfanew + 4;
    L.optional = L.coff + 20;
    // The data directories end the optional header, 16 entries of 8 bytes.
    L.directories = L.optional + (s.pe32plus ? 112 : 96);
    L.section_table = L.optional + opt_size;
    // E.g. PE32 with one section: the table starts at 0x138, ends at 0x160, so headers take 0x200.
    const uint32_t headers = round_up(L.section_table + 40 * count, kFileAlign);

    // Virtual addresses of every section, the generated ones included.
    std::vector<uint32_t> va;
    uint32_t next_va = kSectionAlign;
    auto place = [&](size_t vsize) {
        va.push_back(next_va);
        // A 0x1800-byte section moves the next RVA by 0x2000; an empty one still takes a page.
        next_va += round_up(std::max<size_t>(vsize, 1), kSectionAlign);
    };
    for (auto& sec : sections) place(sec.virtual_size.value_or(sec.data.size()));
    std::vector<uint32_t> lookup_at, hint_at;
    uint32_t idata_rva = 0, edata_rva = 0;
    if (with_imports) {
        // Generated sections are placed after the caller's so their RVA is known before their
        // contents, which embed absolute RVAs, are built.
        idata_rva = next_va;
        auto d = idata(s, idata_rva, lookup_at, hint_at);
        sections.push_back({".idata", d.v, std::nullopt});
        place(d.size());
    }
    if (with_exports) {
        edata_rva = next_va;
        auto d = edata(s, edata_rva);
        sections.push_back({".edata", d.v, std::nullopt});
        place(d.size());
    }

    b.raw(0, "MZ");
    b.u32(0x3C, L.lfanew);
    b.raw(L.lfanew, std::string_view("PE\0\0", 4));
    b.u16(L.coff, s.pe32plus ? 0x8664 : 0x14C);
    b.u16(L.coff + 2, count);
    b.u16(L.coff + 16, opt_size);
    b.u16(L.coff + 18, 0x0102);
    if (s.optional_header) {
        const size_t o = L.optional;
        b.u16(o, s.pe32plus ? 0x20B : 0x10B);
        b.u32(o + 16, s.entry_rva);
        if (s.pe32plus) b.u64(o + 24, s.image_base);
        else b.u32(o + 28, s.image_base);
        b.u32(o + 32, kSectionAlign);
        b.u32(o + 36, kFileAlign);
        // After every placement `next_va` is the end of the last section, hence SizeOfImage.
        b.u32(o + 56, next_va);  // SizeOfImage
        b.u32(o + 60, headers);
        // NumberOfRvaAndSizes sits just before directory 0.
        b.u32(L.directories - 4, 16);
        if (with_exports) {
            b.u32(L.directories, edata_rva);
            // .edata was pushed last, so back() is it.
            b.u32(L.directories + 4, sections.back().data.size());
        }
        if (with_imports) {
            b.u32(L.directories + 8, idata_rva);
            // The import directory covers only the descriptors, terminator included.
            b.u32(L.directories + 12, (s.imports.size() + 1) * 20);
        }
    }
    // The first section's raw data then starts at `headers`, already a multiple of 0x200.
    b.grow(headers);
    for (size_t i = 0; i < sections.size(); ++i) {
        auto& sec = sections[i];
        const size_t h = L.section_table + 40 * i;
        const size_t raw = b.align(kFileAlign);
        b.raw(h, std::string_view(sec.name).substr(0, 8));
        b.u32(h + 8, sec.virtual_size.value_or(sec.data.size()));
        b.u32(h + 12, va[i]);
        b.u32(h + 16, round_up(sec.data.size(), kFileAlign));
        // Empty sections get PointerToRawData 0 although `raw` still advances by nothing.
        b.u32(h + 20, sec.data.empty() ? 0 : raw);
        b.raw(raw, sec.data);
        b.grow(raw + round_up(sec.data.size(), kFileAlign));
        if (with_imports && i == first_extra) {
            L.import_descriptors = raw;
            for (auto x : lookup_at) L.lookup_tables.push_back(raw + x);
            for (auto x : hint_at) L.hint_names.push_back(raw + x);
        }
        if (with_exports && i == first_extra + with_imports) {
            L.export_directory = raw;
            L.export_functions = raw + 40;
            // These offsets repeat the layout edata computes; both must change together.
            L.export_names = L.export_functions + 4 * s.exports.size();
            size_t named = 0;
            for (auto& e : s.exports) named += !e.name.empty();
            L.export_ordinals = L.export_names + 4 * named;
        }
    }
    L.bytes = std::move(b.v);
    return L;
}

}  // namespace talvorin::builders
