/*
 * Recognises an object file by its leading bytes and hands it to the matching format parser. parse
 * tests the magics in a fixed order and passes the parser's result through wrap. wrap stores ELF
 * and PE images in the Object, leaves check-only kinds with an empty image, and prefixes any error
 * with the kind's name. Data that matches no magic comes back as a successful Object of
 * Kind::Unknown.
 */
#include "parsing/object/object.hpp"

#include <fmt/format.h>

#include <cstring>

namespace talvorin::parsing::object {
namespace {

// Java class files share the fat magic; their version word is at least 45,
// far above any real architecture count.
constexpr uint32_t kMaxFatArchs = 44;

bool is_coff_machine(uint16_t m) {
    switch (m) {
        case 0x014C:  // i386
        case 0x8664:  // x86-64
        case 0x01C0:  // ARM
        case 0x01C2:  // Thumb
        case 0x01C4:  // ARMv7 Thumb-2
        case 0xAA64:  // ARM64
        case 0xA641:  // ARM64EC
        case 0x0200:  // IA-64
            return true;
        default:
            return false;
    }
}

template <class T>
Result<Object> wrap(Kind kind, Result<T> r) {
    if (!r) {
        auto detail = r.error().message();
        return std::move(r).error().context(fmt::format("{} image is malformed: {}", kind_name(kind), detail));
    }
    Object o;
    o.kind = kind;
    if constexpr (!std::is_same_v<T, Ok>) o.image = std::move(r).value();
    return o;
}

}  // namespace

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Elf: return "ELF";
        case Kind::Pe: return "PE";
        case Kind::MachO: return "Mach-O";
        case Kind::MachOFat: return "multi-architecture Mach-O";
        case Kind::Archive: return "archive";
        case Kind::Coff: return "COFF";
        case Kind::Te: return "TE";
        case Kind::Unknown: return "unknown";
    }
    return "unknown";
}

Result<Object> parse(std::span<const uint8_t> data) {
    // The 16-byte floor keeps the 8-byte magic compare and the two 4-byte words below inside the
    // data.
    if (data.size() < kMinObjectSize)
        return value_error(fmt::format("data of {} bytes is too short for any object format", data.size()));
    auto starts = [&](std::string_view magic) { return std::memcmp(data.data(), magic.data(), magic.size()) == 0; };
    // Both words are read big-endian, so a Mach-O header stored little-endian shows its magic
    // reversed: bytes CE FA ED FE give 0xCEFAEDFE, and both orders are accepted below.
    const uint32_t be = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    const uint32_t be_next = uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];

    if (starts("\x7f" "ELF")) return wrap(Kind::Elf, parse_elf(data));
    if (starts("MZ")) return wrap(Kind::Pe, parse_pe(data));
    if (starts("VZ")) return wrap(Kind::Te, check_te(data));
    if (be == 0xFEEDFACE || be == 0xFEEDFACF || be == 0xCEFAEDFE || be == 0xCFFAEDFE)
        return wrap(Kind::MachO, check_macho(data));
    if ((be == 0xCAFEBABE || be == 0xCAFEBABF) && be_next <= kMaxFatArchs)
        return wrap(Kind::MachOFat, check_fat_macho(data));
    if (starts("!<arch>\n")) return wrap(Kind::Archive, check_archive(data));
    // The COFF test comes last because it looks only at a two-byte machine number read
    // little-endian, the loosest match here.
    if (is_coff_machine(static_cast<uint16_t>(data[0] | data[1] << 8))) return wrap(Kind::Coff, check_coff(data));
    return Object{};
}

}  // namespace talvorin::parsing::object
