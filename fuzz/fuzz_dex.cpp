// The DEX reader over arbitrary bytes, with the stored checksum made to match
// so that the map, class data and code items are reached.
#include "parsing/dex/dex.hpp"

#include <vector>

namespace dex = talvorin::parsing::dex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)dex::open(std::span<const uint8_t>(data, size));
    if (size < 12) return 0;
    std::vector<uint8_t> fixed(data, data + size);
    const uint32_t sum = dex::adler32(std::span<const uint8_t>(fixed).subspan(12));
    for (int i = 0; i < 4; ++i) fixed[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    auto file = dex::open(fixed);
    if (!file) return 0;
    uint64_t units = 0;
    for (const auto& def : file->class_defs) {
        auto cd = dex::read_class_data(*file, def);
        if (!cd) continue;
        for (const auto* methods : {&cd->direct_methods, &cd->virtual_methods})
            for (const auto& m : *methods) {
                if (!m.code) continue;
                if (m.code->insns.data() < fixed.data() ||
                    m.code->insns.data() + m.code->insns.size() > fixed.data() + fixed.size())
                    __builtin_trap();
                for (uint32_t i = 0; i < m.code->insns_size(); ++i) units += m.code->unit(i);
            }
    }
    static volatile uint64_t sink;
    sink = units;  // keeps the reads from being optimised away
    return 0;
}
