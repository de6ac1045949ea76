// Our own object-file parser: recognises the image kinds that samples come in
// and reads the few values the file facts and the opcode extraction need.
//
// Everything read here comes from hostile files. All reads go through Reader
// (reader.hpp); malformed images give an error value, never a crash, a wrap or
// an allocation sized by the file. Names and texts are views into the
// caller's buffer, which must outlive the result.
//
// Recognised kinds, by leading bytes:
//   "\x7fELF"                       ELF, 32/64-bit, either byte order
//   "MZ"                            PE (parsed strictly, see pe.hpp); an "MZ"
//                                   file without a valid PE image fails
//   "VZ"                            TE image
//   FEEDFACE/FEEDFACF (either order) Mach-O
//   CAFEBABE/CAFEBABF + a small arch count  multi-architecture Mach-O (a larger
//                                   count is a Java class file: unknown)
//   "!<arch>\n"                     Unix archive
//   a known COFF machine number     COFF object
// Anything else is Kind::Unknown. Data under 16 bytes is a failed parse.
#pragma once

#include "core/error.hpp"
#include "parsing/object/reader.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvorin::parsing::object {

enum class Kind : uint8_t { Elf, Pe, MachO, MachOFat, Archive, Coff, Te, Unknown };

std::string_view kind_name(Kind k);

inline constexpr size_t kMinObjectSize = 16;

struct ElfSection {
    std::optional<std::string_view> name;  // absent when the name table can't be read
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct ElfImage {
    bool is64 = false;
    Endian endian = Endian::Little;
    uint64_t entry = 0;
    std::vector<ElfSection> sections;  // table order, the null header included
};

struct PeSection {
    std::array<uint8_t, 8> name{};  // raw, NUL-padded, not resolved through the string table
    uint32_t virtual_size = 0;
    uint32_t virtual_address = 0;
    uint32_t size_of_raw_data = 0;
    uint32_t pointer_to_raw_data = 0;
};

struct PeImport {
    std::string_view library;  // as stored in the image
    std::string_view name;     // hint/name text; empty for an import by ordinal
    uint16_t ordinal = 0;      // the hint, or the ordinal number
    bool by_ordinal = false;
};

// The function name as the import list shows it: the hint/name text, or
// "ORDINAL " and the ordinal in decimal.
std::string import_name(const PeImport& imp);

struct PeExport {
    std::optional<std::string_view> name;       // absent: outside every section, or not UTF-8
    uint32_t ordinal = 0;                       // biased by the directory's ordinal base
    uint32_t address = 0;                       // RVA from the address table
    std::optional<std::string_view> forwarder;  // "DLL.Function" for forwarded exports
};

struct PeImage {
    bool pe32plus = false;
    bool has_optional_header = false;
    uint64_t image_base = 0;
    uint32_t entry_point = 0;  // AddressOfEntryPoint (an RVA)
    std::vector<PeSection> sections;
    std::vector<PeImport> imports;
    std::vector<PeExport> exports;
};

struct Object {
    Kind kind = Kind::Unknown;
    std::variant<std::monostate, ElfImage, PeImage> image;  // ELF and PE carry their values

    const ElfImage* elf() const { return std::get_if<ElfImage>(&image); }
    const PeImage* pe() const { return std::get_if<PeImage>(&image); }
};

// Recognises and parses `data`. Unknown data is a success with Kind::Unknown;
// a recognised but malformed image, or data under 16 bytes, is an error.
Result<Object> parse(std::span<const uint8_t> data);

// The format parsers on their own, for callers that already know the kind.
Result<ElfImage> parse_elf(std::span<const uint8_t> data);
Result<PeImage> parse_pe(std::span<const uint8_t> data);
Result<Ok> check_macho(std::span<const uint8_t> data);
Result<Ok> check_fat_macho(std::span<const uint8_t> data);
Result<Ok> check_archive(std::span<const uint8_t> data);
Result<Ok> check_te(std::span<const uint8_t> data);
Result<Ok> check_coff(std::span<const uint8_t> data);

}  // namespace talvorin::parsing::object
