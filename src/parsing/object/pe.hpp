// The PE part of the object-file parser (internal to src/parsing/object).
//
// PE images are parsed strictly: the import hash of a sample must come from a
// complete, unambiguous import table or not at all, so a malformed import
// table fails the whole parse. Exports only feed a list of names and are read
// leniently. What happens to each malformation:
//
// Reject the file (parse_pe returns an error):
//   - e_lfanew (+4) past the end, or no "PE\0\0" signature there;
//   - the 20-byte COFF header, the optional header (SizeOfOptionalHeader
//     bytes) or the section table (NumberOfSections * 40 bytes) past the end;
//   - an optional header whose magic is neither 0x10b (PE32) nor 0x20b (PE32+),
//     or one too short to hold its fixed fields (96 / 112 bytes);
//   - an import directory whose RVA lies in no section's file data;
//   - an import descriptor array that reaches the end of its section's file
//     data before the all-zero terminator;
//   - a descriptor whose library name, or both of whose thunk arrays (lookup
//     table and import address table), can't be located, or whose name has no
//     NUL before the end of its section's file data;
//   - a thunk array without its zero terminator, or a by-name thunk whose
//     hint/name entry can't be located or is unterminated;
//   - more thunks in total than the file has 4-byte slots, or more import
//     name bytes in total than the file has bytes (a crafted table that
//     points many entries at the same data would otherwise cost time and
//     memory quadratic in the file size).
//
// Drop a part (the parse succeeds without it):
//   - the whole export list when the export directory or its name pointer
//     table can't be located;
//   - name pointer entries past the end of their section's file data;
//   - an export whose name ordinal or address can't be read, whose ordinal
//     index is not below NumberOfFunctions, or whose forwarder text can't be
//     read; and every export after the point where the export texts read so
//     far add up to the file size;
//   - an export's name (the entry stays, nameless) when its RVA lies in no
//     section, it is unterminated, or it is not valid UTF-8.
//
// Go on (tolerated as found):
//   - data directories past SizeOfOptionalHeader or past the 16th: ignored;
//   - an import directory size that disagrees with the descriptors: the
//     terminator decides, as for the loader;
//   - the reserved bits 16..30 (62) of a by-ordinal thunk: only the low 16 bits
//     are the ordinal;
//   - library and function names that are not UTF-8: kept as bytes;
//   - sections whose raw data reaches past the end of the file: RVAs in them
//     map only to the bytes that are present;
//   - Machine, Characteristics, alignments, checksums, the symbol table and
//     "/nnn" long section names: not looked at.
//
// RVAs map through the section table: the first section in table order with
// VirtualAddress <= rva < VirtualAddress + max(VirtualSize, SizeOfRawData)
// holds it; its file bytes run from PointerToRawData + (rva - VirtualAddress)
// to the end of the section's raw data, clipped to the file. RVAs in the
// headers or in zero-filled tails are not in the file.
#pragma once

#include "parsing/object/object.hpp"

#include <optional>
#include <vector>
#include <span>

namespace talvorin::parsing::object::pe {

class RvaMap {
public:
    RvaMap(std::span<const uint8_t> data, const std::vector<PeSection>& sections);

    // The file bytes from `rva` to the end of its section's raw data.
    std::optional<std::span<const uint8_t>> view(uint32_t rva) const;

private:
    // The virtual address space cut into disjoint pieces, each owned by the
    // first section in table order that covers it, so that a lookup is a binary
    // search even when a crafted table holds thousands of overlapping sections.
    struct Segment {
        uint64_t start;
        uint64_t end;
        const PeSection* section;
    };
    const Segment* find(uint32_t rva) const;

    std::span<const uint8_t> data_;
    std::vector<Segment> segments_;  // sorted by start, disjoint
};
struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

// A running allowance of bytes or entries that a table walk may consume.
struct Budget {
    uint64_t left;
    bool take(uint64_t n) {
        if (n > left) return false;
        left -= n;
        return true;
    }
};

// The NUL-terminated text at the start of `window`, charged to `budget`
// (terminator included). nullopt when no NUL lies within the window or within
// what is left of the budget.
std::optional<std::string_view> budgeted_text(std::span<const uint8_t> window, Budget& budget);

Result<std::vector<PeImport>> read_imports(const RvaMap& map, DataDirectory dir, bool pe32plus, uint64_t file_size);
std::vector<PeExport> read_exports(const RvaMap& map, DataDirectory dir, uint64_t file_size);

}  // namespace talvorin::parsing::object::pe
