#include "parsing/opcodes/dex_opcodes.hpp"

#include "core/hex.hpp"
#include "parsing/dex/dex.hpp"
#include "parsing/opcodes/token_add.hpp"

#include <unordered_map>
#include <vector>

namespace talvorin::parsing::opcodes {

void add_dex_units(std::span<const uint8_t> data, types::TokenMap& map) {
    auto file = dex::open(data);
    if (!file) return;

    // Class data and code items may be shared by many referrers in a crafted
    // file. Each is read once and weighted by how often it is referenced,
    // which counts exactly what a walk per referrer would, in linear time.
    std::unordered_map<uint32_t, uint64_t> class_weight;
    for (const auto& def : file->class_defs)
        if (def.class_data_off != 0) ++class_weight[def.class_data_off];

    struct Code {
        dex::CodeItem item;
        uint64_t weight = 0;
    };
    std::unordered_map<uint32_t, Code> code_weight;
    for (const auto& [offset, weight] : class_weight) {
        dex::ClassDef def{};
        def.class_data_off = offset;
        auto data_of_class = dex::read_class_data(*file, def);
        if (!data_of_class) continue;  // unreadable class: skip it, keep the others
        for (const auto* methods : {&data_of_class->direct_methods, &data_of_class->virtual_methods})
            for (const auto& m : *methods) {
                if (!m.code || m.code->insns.empty()) continue;
                auto& c = code_weight[m.code_off];
                c.item = *m.code;
                c.weight += weight;
            }
    }

    std::vector<uint64_t> counts(0x10000, 0);
    std::vector<bool> seen(0x10000, false);
    for (const auto& [offset, code] : code_weight)
        for (uint32_t i = 0; i < code.item.insns_size(); ++i) {
            const uint16_t u = code.item.unit(i);
            counts[u] += code.weight;
            seen[u] = true;
        }
    for (uint32_t u = 0; u < 0x10000; ++u) {
        if (!seen[u]) continue;
        const uint8_t bytes[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};  // low byte first
        add_token(map, hex::lower(bytes), counts[u]);
    }
}

}  // namespace talvorin::parsing::opcodes
