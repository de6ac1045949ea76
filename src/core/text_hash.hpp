// A fast 64-bit hash of byte strings for in-memory tables.
//
// Not a cryptographic hash and not stable across versions: it only has to
// spread token texts well over power-of-two tables, and to be cheap for the
// short texts that dominate (most tokens are under 32 bytes). Short inputs are
// read as two possibly overlapping words; longer ones 16 bytes per round. Every
// round folds a full 64x64->128-bit product, which mixes all input bits into
// the low bits that table indexing uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace talvorin::hash {

namespace detail {

inline constexpr uint64_t kP0 = 0x9e3779b97f4a7c15ULL;
inline constexpr uint64_t kP1 = 0xd6e8feb86659fd93ULL;
inline constexpr uint64_t kP2 = 0xc2b2ae3d27d4eb4fULL;
inline constexpr uint64_t kP3 = 0x94d049bb133111ebULL;

inline uint64_t fold_mul(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace detail

inline uint64_t bytes(const void* data, size_t n) {
    using namespace detail;
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t seed = kP0 ^ (n * kP3);
    uint64_t a, b;
    if (n <= 16) {
        if (n >= 8) {
            a = load64(p);
            b = load64(p + n - 8);
        } else if (n >= 4) {
            a = load32(p);
            b = load32(p + n - 4);
        } else if (n > 0) {
            a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        size_t i = n;
        while (i > 16) {
            seed = fold_mul(load64(p) ^ kP1, load64(p + 8) ^ seed);
            p += 16;
            i -= 16;
        }
        a = load64(p + i - 16);
        b = load64(p + i - 8);
    }
    return fold_mul(kP1 ^ n, fold_mul(a ^ kP1, b ^ seed ^ kP2) ^ kP3);
}

inline uint64_t text(std::string_view s) { return bytes(s.data(), s.size()); }

}  // namespace talvorin::hash
