// Import directory walk; the rules for what fails the parse are in pe.hpp.
#include "parsing/object/pe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace talvorin::parsing::object::pe {
namespace {

// An import descriptor is 20 bytes. Only three fields are read from it: the lookup table RVA at
// offset 0, the library name RVA at 12 and the address table RVA at 16.
constexpr uint64_t kDescriptorSize = 20;

// Prefixes the descriptor index, so an error reads like "import descriptor 3: library name at RVA
// 0x2040 is unterminated".
Error import_error(uint64_t descriptor, std::string detail) {
    return value_error(fmt::format("import descriptor {}: {}", descriptor, detail));
}

bool all_zero(std::span<const uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// The search for the NUL stops at the smaller of the window and the remaining budget. With a
// budget of 100 and the text "abc\0", it returns "abc" and leaves 96. With a budget of 4 and the
// text "abcdef\0", it returns nullopt and leaves 0.
std::optional<std::string_view> budgeted_text(std::span<const uint8_t> window, Budget& budget) {
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(window.size(), budget.left));
    const void* nul = std::memchr(window.data(), 0, limit);
    if (!nul) {
        // Bytes already scanned are charged even when no NUL is found, so later texts get a
        // smaller allowance.
        budget.left -= limit;
        return std::nullopt;
    }
    const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - window.data());
    // The NUL lies within `limit`, which is at most `budget.left`, so `len + 1` cannot exceed what
    // is left.
    budget.left -= len + 1;
    return std::string_view(reinterpret_cast<const char*>(window.data()), len);
}

Result<std::vector<PeImport>> read_imports(const RvaMap& map, DataDirectory dir, bool pe32plus, uint64_t file_size) {
    std::vector<PeImport> out;
    // An RVA of 0 means the image has no import directory, which is a successful, empty result.
    if (dir.rva == 0) return out;
    auto table = map.view(dir.rva);
    if (!table)
        return value_error(fmt::format("import directory: RVA {:#x} lies in no section's file data", dir.rva));

    const Reader descriptors(*table);
    // Thunk entries are 8 bytes in PE32+ and 4 bytes in PE32, and both share the same terminator
    // and flag-bit logic.
    const uint64_t width = pe32plus ? 8 : 4;
    // Both budgets are shared by all descriptors. For example, a 4096-byte file allows 1024 thunks
    // and 4096 name bytes in total.
    Budget thunk_budget{file_size / 4};
    Budget text_budget{file_size};

    // The loop has no count of its own. It ends only at an all-zero descriptor or when the next
    // descriptor no longer fits in the section's file data.
    for (uint64_t i = 0;; ++i) {
        if (!descriptors.fits(i * kDescriptorSize, kDescriptorSize))
            return import_error(i, fmt::format("descriptor array at RVA {:#x} runs past its section's file data "
                                               "before the zero terminator",
                                               dir.rva));
        auto d = table->subspan(i * kDescriptorSize, kDescriptorSize);
        if (all_zero(d)) break;
        const uint32_t lookup_rva = load_le<uint32_t>(d, 0);
        const uint32_t name_rva = load_le<uint32_t>(d, 12);
        const uint32_t iat_rva = load_le<uint32_t>(d, 16);

        auto name_window = map.view(name_rva);
        if (!name_window) return import_error(i, fmt::format("library name RVA {:#x} lies in no section's file data", name_rva));
        // The library name draws on the same text budget as the function names.
        auto library = budgeted_text(*name_window, text_budget);
        if (!library) return import_error(i, fmt::format("library name at RVA {:#x} is unterminated", name_rva));

        // The lookup table is the unbound copy; the address table serves when
        // the lookup table is missing (as some linkers and packers leave it).
        std::optional<std::span<const uint8_t>> thunks;
        uint32_t thunks_rva = lookup_rva;
        // The lookup table is tried first. If its RVA is zero or unmapped, the address table is
        // used instead. If that is also zero or unmapped, the descriptor fails.
        if (lookup_rva != 0) thunks = map.view(lookup_rva);
        if (!thunks && iat_rva != 0) {
            thunks_rva = iat_rva;
            thunks = map.view(iat_rva);
        }
        if (!thunks)
            return import_error(i, fmt::format("neither lookup table RVA {:#x} nor address table RVA {:#x} lies in a "
                                               "section's file data",
                                               lookup_rva, iat_rva));
        const Reader entries(*thunks);
        for (uint64_t j = 0;; ++j) {
            if (!entries.fits(j * width, width))
                return import_error(i, fmt::format("thunk array at RVA {:#x} has no terminator within its section's "
                                                   "file data ({} entries read)",
                                                   thunks_rva, j));
            // The `fits` check above makes this unchecked load stay inside the thunk span.
            const uint64_t entry = pe32plus ? entries.load<uint64_t>(j * width) : entries.load<uint32_t>(j * width);
            if (entry == 0) break;
            // The zero terminator is checked first and is never charged, so only real entries
            // count toward the budget.
            if (!thunk_budget.take(1))
                return import_error(i, fmt::format("more import thunks than the {} bytes of the file can hold",
                                                   file_size));
            // The top bit of the entry (bit 31 for PE32, bit 63 for PE32+) marks an ordinal
            // import. For example, the PE32 entry 0x80000010 imports ordinal 0x10.
            const bool by_ordinal = (entry >> (width * 8 - 1)) != 0;
            if (by_ordinal) {
                // Ordinal imports get an empty name. The low 16 bits of the entry go into the same
                // slot that by-name imports fill with their hint.
                out.push_back({*library, {}, static_cast<uint16_t>(entry & 0xFFFF), true});
                continue;
            }
            // Bits 0..30 form the hint/name RVA, and in PE32+ bits 31..62 are dropped. For
            // example, the entry 0x2010 points at RVA 0x2010.
            const uint32_t hint_rva = static_cast<uint32_t>(entry & 0x7FFFFFFF);
            auto hint_name = map.view(hint_rva);
            // The two-byte hint must be readable before the name that follows it.
            if (!hint_name || hint_name->size() < 2)
                return import_error(i, fmt::format("thunk {}: hint/name RVA {:#x} lies in no section's file data", j,
                                                   hint_rva));
            // The name starts right after the two-byte hint.
            auto name = budgeted_text(hint_name->subspan(2), text_budget);
            if (!name)
                return import_error(i, fmt::format("thunk {}: name at RVA {:#x} is unterminated or the import names "
                                                   "exceed the file size",
                                                   j, hint_rva));
            out.push_back({*library, *name, load_le<uint16_t>(*hint_name, 0), false});
        }
    }
    return out;
}

}  // namespace talvorin::parsing::object::pe
