// Class data: ULEB128 counts, then encoded fields and methods whose indices
// are deltas from the previous entry of the same list.
#include "parsing/dex/dex.hpp"

#include "parsing/object/reader.hpp"

#include <fmt/format.h>

namespace talvorin::parsing::dex {
namespace {

using object::read_error;
using object::Reader;
using object::Where;

constexpr uint64_t kCodeItemHeader = 16;

struct Cursor {
    std::span<const uint8_t> data;
    uint64_t at;

    uint64_t left() const { return data.size() - at; }

    // ULEB128 of at most five bytes. Bits past the 32nd in the fifth byte are
    // dropped, as the Android runtime drops them, so such files still load.
    Result<uint32_t> uleb(Where where) {
        uint32_t value = 0;
        for (int i = 0; i < 5; ++i) {
            if (at >= data.size())
                return read_error(where, fmt::format("ULEB128 at {:#x} runs past the end at {:#x}", at, data.size()));
            const uint8_t b = data[at++];
            value |= static_cast<uint32_t>(uint64_t{b & 0x7Fu} << (7 * i));
            if ((b & 0x80) == 0) return value;
        }
        return read_error(where, fmt::format("ULEB128 ending at {:#x} is longer than five bytes", at - 1));
    }
};

// Delta-decodes an index; a sum past 32 bits is malformed.
Result<uint32_t> next_index(uint64_t prev, uint32_t diff, Where where) {
    const uint64_t idx = prev + diff;
    if (idx > 0xFFFFFFFFu) return read_error(where, fmt::format("index {} + {} exceeds 32 bits", prev, diff));
    return static_cast<uint32_t>(idx);
}

Result<std::vector<Field>> read_fields(Cursor& c, uint32_t count, const char* what) {
    std::vector<Field> out;
    out.reserve(count);  // already weighed against the bytes left
    uint64_t prev = 0;
    for (uint32_t i = 0; i < count; ++i) {
        TLV_TRY(diff, c.uleb({what, i}));
        TLV_TRY(flags, c.uleb({what, i}));
        TLV_TRY(idx, next_index(prev, diff, {what, i}));
        out.push_back({idx, flags});
        prev = idx;
    }
    return out;
}

Result<std::vector<Method>> read_methods(const File& dex, Cursor& c, uint32_t count, const char* what) {
    std::vector<Method> out;
    out.reserve(count);
    uint64_t prev = 0;
    for (uint32_t i = 0; i < count; ++i) {
        TLV_TRY(diff, c.uleb({what, i}));
        TLV_TRY(flags, c.uleb({what, i}));
        TLV_TRY(code_off, c.uleb({what, i}));
        TLV_TRY(idx, next_index(prev, diff, {what, i}));
        Method m{idx, flags, code_off, std::nullopt};
        if (code_off != 0) {
            auto code = read_code_item(dex, code_off);
            if (!code) {
                auto detail = code.error().message();
                return std::move(code).error().context(fmt::format("{} {} (method {}): {}", what, i, idx, detail));
            }
            m.code = *code;
        }
        out.push_back(m);
        prev = idx;
    }
    return out;
}

}  // namespace

Result<CodeItem> read_code_item(const File& dex, uint32_t offset) {
    const Reader r(dex.data);
    TLV_TRY(head, r.bytes(offset, kCodeItemHeader, {"code item"}));
    const Reader h(head);
    CodeItem item{h.load<uint16_t>(0), h.load<uint16_t>(2), h.load<uint16_t>(4), h.load<uint16_t>(6),
                  h.load<uint32_t>(8), {}};
    const uint32_t units = h.load<uint32_t>(12);
    TLV_TRY(insns, r.array(uint64_t{offset} + kCodeItemHeader, units, 2, {"code item instructions"}));
    item.insns = insns;
    return item;
}

namespace {

Result<ClassData> parse_class_data(const File& dex, Cursor& c) {
    ClassData out;
    uint32_t sizes[4];
    for (auto& s : sizes) {
        TLV_TRY(v, c.uleb({"class data header"}));
        s = v;
    }
    // Each field takes at least two bytes and each method three, so counts
    // larger than the rest of the file allows are refused before any loop.
    const uint64_t least = (uint64_t{sizes[0]} + sizes[1]) * 2 + (uint64_t{sizes[2]} + sizes[3]) * 3;
    if (least > c.left())
        return read_error({"class data header"},
                          fmt::format("{} + {} fields and {} + {} methods need {} bytes, {} remain", sizes[0], sizes[1],
                                      sizes[2], sizes[3], least, c.left()));
    TLV_TRY(statics, read_fields(c, sizes[0], "static field"));
    TLV_TRY(instance, read_fields(c, sizes[1], "instance field"));
    TLV_TRY(direct, read_methods(dex, c, sizes[2], "direct method"));
    TLV_TRY(virtuals, read_methods(dex, c, sizes[3], "virtual method"));
    out.static_fields = std::move(statics);
    out.instance_fields = std::move(instance);
    out.direct_methods = std::move(direct);
    out.virtual_methods = std::move(virtuals);
    return out;
}

}  // namespace

Result<ClassData> read_class_data(const File& dex, const ClassDef& def, uint64_t* bytes_read) {
    if (bytes_read) *bytes_read = 0;
    if (def.class_data_off == 0) return ClassData{};
    if (def.class_data_off >= dex.data.size())
        return read_error({"class data"},
                          fmt::format("offset {:#x} lies past the end at {:#x}", def.class_data_off, dex.data.size()));
    Cursor c{dex.data, def.class_data_off};
    auto out = parse_class_data(dex, c);
    if (bytes_read) *bytes_read = c.at - def.class_data_off;
    return out;
}

}  // namespace talvorin::parsing::dex
