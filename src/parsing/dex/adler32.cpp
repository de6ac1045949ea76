#include "parsing/dex/dex.hpp"

namespace talvorin::parsing::dex {

uint32_t adler32(std::span<const uint8_t> data) {
    constexpr uint32_t kMod = 65521;
    // The largest run for which b cannot overflow 32 bits before reduction.
    constexpr size_t kRun = 5552;
    uint32_t a = 1, b = 0;
    size_t i = 0;
    while (i < data.size()) {
        const size_t end = i + std::min(kRun, data.size() - i);
        for (; i < end; ++i) {
            a += data[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
    }
    return b << 16 | a;
}

}  // namespace talvorin::parsing::dex
