/*
 * Implements Reader's checked reads. Each read returns the requested bytes or text, or an error
 * value built from the Where label and the offsets involved. Where::describe supplies the label,
 * read_error adds the detail, and short_read covers every plain length failure.
 */
#include "parsing/object/reader.hpp"

#include <fmt/format.h>

namespace talvorin::parsing::object {

std::string Where::describe() const {
    // With no index only the label is shown. With index 3 the label "import descriptor" becomes
    // "import descriptor 3".
    if (index == kNoIndex) return what;
    return fmt::format("{} {}", what, index);
}

Error read_error(Where where, std::string detail) {
    return value_error(fmt::format("{}: {}", where.describe(), detail));
}

Error Reader::short_read(uint64_t off, uint64_t n, Where where) const {
    return read_error(where, fmt::format("needs {:#x} bytes at {:#x}, data holds {:#x}", n, off, data.size()));
}

Result<std::span<const uint8_t>> Reader::bytes(uint64_t off, uint64_t n, Where where) const {
    if (!fits(off, n)) return short_read(off, n, where);
    return data.subspan(off, n);
}

Result<std::span<const uint8_t>> Reader::array(uint64_t off, uint64_t count, uint64_t width, Where where) const {
    // The count is compared against the remaining length divided by the width, so `count * width`
    // cannot wrap. A width of 0 gives an empty span for any count.
    if (off > data.size() || (width != 0 && count > (data.size() - off) / width))
        return read_error(where, fmt::format("{} records of {:#x} bytes at {:#x} pass the end of data of {:#x} bytes",
                                             count, width, off, data.size()));
    return data.subspan(off, count * width);
}

Result<std::string_view> Reader::cstring(uint64_t off, Where where) const {
    // An offset equal to the size fails, since even an empty text needs its NUL.
    if (off >= data.size()) return short_read(off, 1, where);
    const auto* start = data.data() + off;
    const void* nul = std::memchr(start, 0, data.size() - off);
    if (!nul)
        return read_error(where, fmt::format("text at {:#x} has no terminating NUL before the end at {:#x}", off,
                                             data.size()));
    return std::string_view(reinterpret_cast<const char*>(start),
                            static_cast<size_t>(static_cast<const uint8_t*>(nul) - start));
}

}  // namespace talvorin::parsing::object
