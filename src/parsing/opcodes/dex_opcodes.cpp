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
    // Distinct but overlapping items could still multiply the work, so the
    // bytes of class data read and the code units counted may not exceed what
    // the file holds; a well-formed file, whose items are disjoint, never
    // reaches either limit. Visiting in file order keeps any cut repeatable.
    std::vector<std::pair<uint32_t, uint64_t>> classes;  // class data offset, references
    std::unordered_map<uint32_t, size_t> class_at;
    for (const auto& def : file->class_defs) {
        if (def.class_data_off == 0) continue;
        auto [it, fresh] = class_at.try_emplace(def.class_data_off, classes.size());
        if (fresh) classes.emplace_back(def.class_data_off, 0);
        ++classes[it->second].second;
    }

    struct Code {
        dex::CodeItem item;
        uint64_t weight = 0;
    };
    std::vector<Code> codes;
    std::unordered_map<uint32_t, size_t> code_at;
    uint64_t class_bytes_left = data.size();
    for (const auto& [offset, weight] : classes) {
        dex::ClassDef def{};
        def.class_data_off = offset;
        uint64_t bytes_read = 0;
        auto data_of_class = dex::read_class_data(*file, def, &bytes_read);
        if (bytes_read > class_bytes_left) break;
        class_bytes_left -= bytes_read;
        if (!data_of_class) continue;  // unreadable class: skip it, keep the others
        for (const auto* methods : {&data_of_class->direct_methods, &data_of_class->virtual_methods})
            for (const auto& m : *methods) {
                if (!m.code || m.code->insns.empty()) continue;
                auto [it, fresh] = code_at.try_emplace(m.code_off, codes.size());
                if (fresh) codes.push_back({*m.code, 0});
                codes[it->second].weight += weight;
            }
    }

    std::vector<uint64_t> counts(0x10000, 0);
    std::vector<bool> seen(0x10000, false);
    uint64_t units_left = data.size() / 2;
    for (const auto& code : codes) {
        if (code.item.insns_size() > units_left) break;
        units_left -= code.item.insns_size();
        for (uint32_t i = 0; i < code.item.insns_size(); ++i) {
            const uint16_t u = code.item.unit(i);
            counts[u] += code.weight;
            seen[u] = true;
        }
    }
    for (uint32_t u = 0; u < 0x10000; ++u) {
        if (!seen[u]) continue;
        const uint8_t bytes[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};  // low byte first
        add_token(map, hex::lower(bytes), counts[u]);
    }
}

}  // namespace talvorin::parsing::opcodes
