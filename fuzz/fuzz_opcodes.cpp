// extract_opcodes and process_section_data over arbitrary bytes. Inputs that
// start like a DEX file are also tried with their checksum made to match, so
// the fuzzer reaches the class and code walk instead of stopping at Adler-32.
#include "parsing/dex/dex.hpp"
#include "parsing/opcodes/opcodes.hpp"

#include <cstring>
#include <vector>

namespace {

void check(const talvorin::types::TokenMap& map) {
    for (const auto& [text, token] : map) {
        const size_t n = text.size();
        if (n != 4 && (n < 16 || n > 32 || n % 2 != 0)) __builtin_trap();
        for (char c : text)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
        if (token.reprz != text || token.count == 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    check(talvorin::parsing::opcodes::extract_opcodes(bytes));
    talvorin::types::TokenMap map;
    talvorin::parsing::opcodes::process_section_data(bytes, map);
    check(map);
    if (size >= 12 && std::memcmp(data, "dex\n", 4) == 0) {
        std::vector<uint8_t> fixed(data, data + size);
        const uint32_t sum = talvorin::parsing::dex::adler32(std::span<const uint8_t>(fixed).subspan(12));
        for (int i = 0; i < 4; ++i) fixed[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
        check(talvorin::parsing::opcodes::extract_opcodes(fixed));
    }
    return 0;
}
