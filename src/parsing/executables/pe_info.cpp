/*
 * Derives the PE facts of a sample. get_pe_info first runs cheap checks on the raw DOS and PE
 * headers, so common non-PE input fails with a fixed text. It then parses the image strictly and
 * fills the import hash and export names from the result, with calculate_imphash turning the
 * parsed imports into the hash.
 */
#include "parsing/executables/pe_info.hpp"

#include "core/digest.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace talvorin::parsing::executables {

Result<> get_pe_info(std::span<const uint8_t> data, types::FileInfo& fi) {
    auto fail = [](std::string_view text) { return value_error(std::string(text)); };
    if (data.size() < 2 || data[0] != 'M' || data[1] != 'Z') return fail(kNotPe);
    if (data.size() < 64) return fail(kTooSmall);
    const uint64_t lfanew = object::load_le<uint32_t>(data, 0x3C);
    if (lfanew + 4 > data.size()) return fail(kBadPeOffset);  // 64-bit sum of a 32-bit value: no wrap
    if (!std::equal(data.begin() + lfanew, data.begin() + lfanew + 4, "PE\0\0")) return fail(kNoSignature);

    auto pe = object::parse_pe(data);
    if (!pe) return std::move(pe).error().context(ErrorKind::Value, std::string(kParseFailed));

    // A file with no imports gets an empty imphash, since calculate_imphash returns nothing for an
    // empty list.
    fi.imphash = calculate_imphash(pe->imports).value_or(std::string());
    for (const auto& e : pe->exports)
        if (e.name) fi.exports.emplace_back(*e.name);
    return Ok{};
}

std::optional<std::string> calculate_imphash(const std::vector<object::PeImport>& imports) {
    if (imports.empty()) return std::nullopt;
    std::vector<std::string> items;
    items.reserve(imports.size() * 3);
    for (const auto& imp : imports) {
        items.push_back(unicode::to_lower(imp.library));
        items.push_back(unicode::to_lower(object::import_name(imp)));
        // For a named import the ordinal field holds its hint, so kernel32.dll CreateFileW with
        // hint 5 gives kernel32.dll, createfilew and ordinal_5.
        items.push_back("ordinal_" + std::to_string(imp.ordinal));
    }
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp-based), and a prefix sorts first.
    std::sort(items.begin(), items.end());
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) joined += ',';
        joined += items[i];
    }
    return digest::md5_hex(joined);
}

}  // namespace talvorin::parsing::executables
