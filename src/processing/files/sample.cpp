#include "processing/files/sample.hpp"

#include "parsing/opcodes/opcodes.hpp"
#include "processing/files/scanners.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace talvorin::processing::files {
namespace {

Error system_error(int err, std::string outer) {
    return os_error(std::strerror(err)).context(ErrorKind::OS, std::move(outer));
}

// Closes the descriptor on every path out of the read.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The first `limit` bytes (or fewer, at end of file) of an open file.
struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

Result<Bytes> read_prefix(int fd, uint64_t limit, std::string_view path) {
    struct stat st {};
    // The size is only a first guess: the file may grow or shrink while read.
    size_t cap = 64 * 1024;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) cap = static_cast<size_t>(st.st_size) + 1;
    if (cap > limit) cap = static_cast<size_t>(limit);
    Bytes b;
    b.data = std::make_unique_for_overwrite<uint8_t[]>(cap);
    size_t cap_now = cap;
    while (b.size < limit) {
        if (b.size == cap_now) {
            const size_t grown = static_cast<size_t>(std::min<uint64_t>(limit, uint64_t{cap_now} * 2));
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
            std::memcpy(bigger.get(), b.data.get(), b.size);
            b.data = std::move(bigger);
            cap_now = grown;
        }
        const ssize_t n = ::read(fd, b.data.get() + b.size, cap_now - b.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno, fmt::format("Failed to read file: {}", path));
        }
        if (n == 0) break;
        b.size += static_cast<size_t>(n);
    }
    return b;
}

}  // namespace

Result<SampleResult> process_buffer_u8(std::span<const uint8_t> data, const config::Config& config) {
    auto c = count_buffer(data, config);
    if (!c) return std::move(c).error();
    return SampleResult{std::move(c->file_info), c->strings.to_tokens(types::TokenType::ASCII),
                        c->utf16strings.to_tokens(types::TokenType::UTF16LE),
                        c->opcodes.to_tokens(types::TokenType::BINARY)};
}

namespace {

// Opens `path`, reads its first config.read_limit() bytes and hands them to
// scan(bytes) -> Result<T>, naming the failing step and the path.
template <class Scan>
auto scan_file(std::string_view path, const config::Config& config, Scan scan)
    -> std::invoke_result_t<Scan, std::span<const uint8_t>> {
    const std::string p(path);
    Fd fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return system_error(errno, fmt::format("Failed to open file: {}", path));
    auto bytes = read_prefix(fd.fd, config.read_limit(), path);
    if (!bytes) return std::move(bytes).error();
    auto out = scan(std::span<const uint8_t>(bytes->data.get(), bytes->size));
    if (!out) return std::move(out).error().context(ErrorKind::OS, fmt::format("Failed to process file: {}", path));
    return out;
}

}  // namespace

Result<SampleResult> process_file_inner(std::string_view path, const config::Config& config) {
    auto sample = scan_file(path, config, [&](std::span<const uint8_t> b) { return process_buffer_u8(b, config); });
    if (sample) name_tokens(*sample, types::make_name(std::string(path)));
    return sample;
}

Result<SampleCounts> count_buffer(std::span<const uint8_t> data, const config::Config& config) {
    auto info = types::get_file_info(data);
    if (!info) return std::move(info).error();
    SampleCounts s;
    s.file_info = std::move(info).value();
    s.strings = count_ascii_strings(data, config.min_string_len, config.max_string_len);
    s.utf16strings = count_utf16_strings(data, config.min_string_len, config.max_string_len);
    if (config.extract_opcodes)
        for (const auto& [key, tok] : parsing::opcodes::extract_opcodes(data)) s.opcodes.add(key, tok.count);
    return s;
}

Result<SampleCounts> count_file(std::string_view path, const config::Config& config) {
    return scan_file(path, config, [&](std::span<const uint8_t> b) { return count_buffer(b, config); });
}

void name_tokens(SampleResult& sample, const types::Name& name) {
    for (auto* map : {&sample.strings, &sample.utf16strings, &sample.opcodes})
        for (auto& [key, tok] : *map) tok.files.insert(name);
}

}  // namespace talvorin::processing::files
