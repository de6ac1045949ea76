/*
 * Chooses which bytes of a sample become opcode tokens. The data is parsed as an object file. For
 * ELF and PE, the section holding the entry point is found and its file bytes are handed to
 * process_section_data. Mach-O, fat Mach-O and archives are only logged. Any other kind, including
 * data that fails to parse, goes to the DEX reader. Every path fills the one map that
 * extract_opcodes returns.
 */
#include "parsing/opcodes/opcodes.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "parsing/object/object.hpp"
#include "parsing/opcodes/dex_opcodes.hpp"

#include <algorithm>

namespace talvorin::parsing::opcodes {
namespace {

constexpr auto kTarget = log::Target::ParsingOpcodes;

void log_entry_section(std::string_view name) { TLV_DEBUG(kTarget, "EP is located at {} section", name); }

// Sections cut off by a read limit end past the data; they are skipped.
void process_file_range(std::span<const uint8_t> data, uint64_t offset, uint64_t size, types::TokenMap& map) {
    // The check uses subtraction so that `offset + size` cannot wrap. A range even partly past the
    // data adds nothing.
    if (offset > data.size() || data.size() - offset < size) return;
    process_section_data(data.subspan(offset, size), map);
}

void elf_step(std::span<const uint8_t> data, const object::ElfImage& elf, types::TokenMap& map) {
    auto it = std::find_if(elf.sections.begin(), elf.sections.end(), [&](const object::ElfSection& s) {
        // Takes the first section in table order whose [addr, addr + size) holds the entry. The
        // subtraction form avoids overflow near the top of the address space.
        return elf.entry >= s.addr && elf.entry - s.addr < s.size;
    });
    if (it == elf.sections.end()) return;
    log_entry_section(it->name.value_or("unknown"));
    process_file_range(data, it->offset, it->size, map);
}

// The raw 8-byte name, trailing NULs dropped, invalid UTF-8 shown as U+FFFD.
std::string pe_section_name(const std::array<uint8_t, 8>& raw) {
    std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t start = i;
        const char32_t c = unicode::next_code_point(bytes, i);
        // The bytes that next_code_point stepped over are copied unchanged when they decode.
        // Otherwise they are replaced by the UTF-8 encoding of U+FFFD.
        if (c != U'\uFFFD') out.append(bytes.substr(start, i - start));
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

void pe_step(std::span<const uint8_t> data, const object::PeImage& pe, types::TokenMap& map) {
    // Without an optional header there is no entry point to place.
    if (!pe.has_optional_header) return;
    // ImageBase + AddressOfEntryPoint against ImageBase + VirtualAddress: the
    // base cancels out, so compare the RVAs and no 64-bit sum can wrap.
    auto it = std::find_if(pe.sections.begin(), pe.sections.end(), [&](const object::PeSection& s) {
        // Only VirtualSize bounds the match, so a section whose VirtualSize is 0 never holds the
        // entry point.
        return pe.entry_point >= s.virtual_address && pe.entry_point - s.virtual_address < s.virtual_size;
    });
    if (it == pe.sections.end()) return;
    log_entry_section(pe_section_name(it->name));
    // The tokens come from the section's raw file bytes, not from its virtual extent.
    process_file_range(data, it->pointer_to_raw_data, it->size_of_raw_data, map);
}

}  // namespace

types::TokenMap extract_opcodes(std::span<const uint8_t> data) {
    types::TokenMap map;
    auto parsed = object::parse(data);
    // A failed parse counts as Unknown and so falls through to the DEX attempt below.
    const object::Kind kind = parsed ? parsed->kind : object::Kind::Unknown;
    if (parsed && parsed->elf()) {
        elf_step(data, *parsed->elf(), map);
    } else if (parsed && parsed->pe()) {
        pe_step(data, *parsed->pe(), map);
    } else if (kind == object::Kind::MachO || kind == object::Kind::MachOFat) {
        TLV_DEBUG(kTarget, "Mach-O parsing not yet implemented");
    } else if (kind == object::Kind::Archive) {
        TLV_DEBUG(kTarget, "Archive parsing not yet implemented");
    } else {
        TLV_DEBUG(kTarget, "Unknown binary format. lets try dex");
        add_dex_units(data, map);
    }
    return map;
}

}  // namespace talvorin::parsing::opcodes
