// Byte-by-byte image writing for the parser fixtures: a growable buffer with
// fixed-width stores in either byte order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace talvorin::builders {

struct Bytes {
    std::vector<uint8_t> v;
    bool big_endian = false;

    size_t size() const { return v.size(); }

    void grow(size_t n) {
        if (v.size() < n) v.resize(n, 0);
    }
    // Pads with zeros to a multiple of `a`; returns the new size.
    size_t align(size_t a) {
        grow((v.size() + a - 1) / a * a);
        return v.size();
    }

    void put(size_t off, uint64_t value, size_t width) {
        grow(off + width);
        for (size_t i = 0; i < width; ++i) {
            size_t shift = big_endian ? width - 1 - i : i;
            v[off + i] = static_cast<uint8_t>(value >> (8 * shift));
        }
    }
    void u8(size_t off, uint64_t x) { put(off, x, 1); }
    void u16(size_t off, uint64_t x) { put(off, x, 2); }
    void u32(size_t off, uint64_t x) { put(off, x, 4); }
    void u64(size_t off, uint64_t x) { put(off, x, 8); }

    void raw(size_t off, std::span<const uint8_t> b) {
        grow(off + b.size());
        for (size_t i = 0; i < b.size(); ++i) v[off + i] = b[i];
    }
    void raw(size_t off, std::string_view s) {
        raw(off, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    // Appends at the end and returns where it went.
    size_t append(std::string_view s) {
        size_t at = v.size();
        raw(at, s);
        return at;
    }
    size_t append(std::span<const uint8_t> b) {
        size_t at = v.size();
        raw(at, b);
        return at;
    }
    size_t append_cstring(std::string_view s) {
        size_t at = append(s);
        v.push_back(0);
        return at;
    }
};

// Overwrites one little-endian field of a finished image (tests corrupt
// single fields this way).
inline void patch(std::vector<uint8_t>& v, size_t off, uint64_t value, size_t width) {
    Bytes b{std::move(v)};
    b.put(off, value, width);
    v = std::move(b.v);
}
inline void patch16(std::vector<uint8_t>& v, size_t off, uint64_t x) { patch(v, off, x, 2); }
inline void patch32(std::vector<uint8_t>& v, size_t off, uint64_t x) { patch(v, off, x, 4); }
inline void patch64(std::vector<uint8_t>& v, size_t off, uint64_t x) { patch(v, off, x, 8); }

inline std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace talvorin::builders
