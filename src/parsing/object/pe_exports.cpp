// Export directory walk. Exports only feed a list of names, so every fault
// drops the entry (or the rest of the list) instead of failing the parse;
// the rules are in pe.hpp.
#include "core/unicode.hpp"
#include "parsing/object/pe.hpp"

namespace talvorin::parsing::object::pe {
namespace {

constexpr uint64_t kExportDirectorySize = 40;

std::optional<std::string_view> export_name(const RvaMap& map, uint32_t rva, Budget& budget) {
    auto window = map.view(rva);
    if (!window) return std::nullopt;
    auto text = budgeted_text(*window, budget);
    if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

std::vector<PeExport> read_exports(const RvaMap& map, DataDirectory dir, uint64_t file_size) {
    std::vector<PeExport> out;
    if (dir.rva == 0) return out;
    auto header = map.view(dir.rva);
    if (!header || header->size() < kExportDirectorySize) return out;
    const uint32_t ordinal_base = load_le<uint32_t>(*header, 16);
    const uint32_t function_count = load_le<uint32_t>(*header, 20);
    const uint32_t name_count = load_le<uint32_t>(*header, 24);
    const uint32_t functions_rva = load_le<uint32_t>(*header, 28);
    const uint32_t names_rva = load_le<uint32_t>(*header, 32);
    const uint32_t ordinals_rva = load_le<uint32_t>(*header, 36);

    auto names = map.view(names_rva);
    if (!names || name_count == 0) return out;
    // Entries past the table's file data can't be read; the count is cut to
    // what is there, so a count of 2^32 - 1 costs nothing.
    const uint64_t readable_names = std::min<uint64_t>(name_count, names->size() / 4);
    const auto ordinals = map.view(ordinals_rva).value_or(std::span<const uint8_t>{});
    const auto functions = map.view(functions_rva).value_or(std::span<const uint8_t>{});
    const uint64_t readable_functions = std::min<uint64_t>(function_count, functions.size() / 4);

    Budget text_budget{file_size};
    out.reserve(std::min<uint64_t>(readable_names, ordinals.size() / 2));
    for (uint64_t i = 0; i < readable_names; ++i) {
        if (text_budget.left == 0) break;
        if (ordinals.size() / 2 <= i) break;  // every later ordinal is unreadable too
        const uint16_t index = load_le<uint16_t>(ordinals, i * 2);
        if (index >= readable_functions) continue;
        PeExport e;
        e.ordinal = ordinal_base + index;  // wraps like the loader's 32-bit arithmetic
        e.address = load_le<uint32_t>(functions, uint64_t{index} * 4);
        // An address inside the export directory itself is a forwarder text.
        if (e.address >= dir.rva && e.address - dir.rva < dir.size) {
            auto fwd = map.view(e.address);
            if (!fwd) continue;
            e.forwarder = budgeted_text(*fwd, text_budget);
            if (!e.forwarder) continue;
        }
        e.name = export_name(map, load_le<uint32_t>(*names, i * 4), text_budget);
        out.push_back(e);
    }
    return out;
}

}  // namespace talvorin::parsing::object::pe
