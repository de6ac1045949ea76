// Bounds-checked reads over bytes that come from a sample.
//
// Every check is a subtraction against the remaining length (`size - off < n`),
// so no offset or length taken from the file can wrap an addition. A failed
// read is an error value whose message names the structure being read, its
// index when it has one, and the offending offset and length, e.g.
// "import descriptor 3: needs 20 bytes at 0x1f4, data holds 0x200".
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::parsing::object {

// What a read is for: only formatted when the read fails.
struct Where {
    static constexpr uint64_t kNoIndex = ~uint64_t{0};
    const char* what;
    uint64_t index = kNoIndex;

    std::string describe() const;
};

Error read_error(Where where, std::string detail);

enum class Endian : uint8_t { Little, Big };

struct Reader {
    std::span<const uint8_t> data;
    Endian endian = Endian::Little;

    Reader() = default;
    explicit Reader(std::span<const uint8_t> d, Endian e = Endian::Little) : data(d), endian(e) {}
    explicit Reader(std::string_view s, Endian e = Endian::Little)
        : data(reinterpret_cast<const uint8_t*>(s.data()), s.size()), endian(e) {}

    uint64_t size() const { return data.size(); }
    bool fits(uint64_t off, uint64_t n) const { return off <= data.size() && data.size() - off >= n; }

    // `n` bytes at `off`.
    Result<std::span<const uint8_t>> bytes(uint64_t off, uint64_t n, Where where) const;
    // `count` records of `width` bytes each at `off`; the product cannot wrap
    // because it is compared by division.
    Result<std::span<const uint8_t>> array(uint64_t off, uint64_t count, uint64_t width, Where where) const;
    // The NUL-terminated text at `off`, without its terminator; the NUL must lie
    // inside the data.
    Result<std::string_view> cstring(uint64_t off, Where where) const;

    Result<uint8_t> u8(uint64_t off, Where where) const { return read<uint8_t>(off, where); }
    Result<uint16_t> u16(uint64_t off, Where where) const { return read<uint16_t>(off, where); }
    Result<uint32_t> u32(uint64_t off, Where where) const { return read<uint32_t>(off, where); }
    Result<uint64_t> u64(uint64_t off, Where where) const { return read<uint64_t>(off, where); }

    // Unchecked loads for callers that already validated the range.
    template <class T>
    T load(uint64_t off) const {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            size_t shift = endian == Endian::Little ? i : sizeof(T) - 1 - i;
            v |= static_cast<T>(static_cast<T>(data[off + i]) << (8 * shift));
        }
        return v;
    }

private:
    template <class T>
    Result<T> read(uint64_t off, Where where) const {
        if (!fits(off, sizeof(T))) return short_read(off, sizeof(T), where);
        return load<T>(off);
    }
    Error short_read(uint64_t off, uint64_t n, Where where) const;
};

// Little-endian load from a span the caller has already checked.
template <class T>
inline T load_le(std::span<const uint8_t> s, size_t off) {
    return Reader(s).load<T>(off);
}

}  // namespace talvorin::parsing::object

// Unwraps a Result into `var`, returning its error from the enclosing function.
#define TLV_TRY(var, expr)                                   \
    auto var##_result_ = (expr);                             \
    if (!var##_result_) return std::move(var##_result_).error(); \
    auto var = std::move(var##_result_).value()
