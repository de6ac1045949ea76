#include "processing/files/sample.hpp"

#include "parsing/opcodes/opcodes.hpp"
#include "processing/files/scanners.hpp"
#include "processing/files/sys_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace talvorin::processing::files {
namespace {

Error system_error(int err, std::string outer) {
    return os_error(std::strerror(err)).context(ErrorKind::OS, std::move(outer));
}

// Closes the descriptor on every path out of the read.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The first `limit` bytes (or fewer, at end of file) of an open file.
struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// `st` is the open file's own status: its size is only a first guess, as the
// file may grow or shrink while it is read.
Result<Bytes> read_prefix(int fd, const struct stat& st, uint64_t limit, std::string_view path) {
    size_t cap = 64 * 1024;
    if (st.st_size > 0) cap = static_cast<size_t>(st.st_size) + 1;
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

// How a sample file is opened. A caller that names one file reads it as any
// reader would, a FIFO included. The directory road must never block: a
// listed file may have been swapped for a FIFO or a device by the time its job
// opens it, so it opens without blocking and fails anything but a regular file
// like a file it cannot open.
enum class OpenAs { AnyFile, RegularOnly };

Result<Fd> open_sample(std::string_view path, OpenAs mode, struct stat& st) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (mode == OpenAs::RegularOnly) flags |= O_NONBLOCK | O_NOCTTY;
    auto failed = [&](Error inner) { return std::move(inner).context(fmt::format("Failed to open file: {}", path)); };
    Fd fd{open_path(path, flags)};
    if (fd.fd < 0) return failed(os_error(std::strerror(errno)));
    if (::fstat(fd.fd, &st) != 0) {
        if (mode == OpenAs::RegularOnly) return failed(os_error(std::strerror(errno)));
        st = {};  // only a size guess is lost
    }
    if (mode == OpenAs::RegularOnly && !S_ISREG(st.st_mode)) return failed(os_error("not a regular file"));
    return fd;
}

// Opens `path`, reads its first config.read_limit() bytes and hands them to
// scan(bytes) -> Result<T>, naming the failing step and the path.
template <class Scan>
auto scan_file(std::string_view path, OpenAs mode, const config::Config& config, Scan scan)
    -> std::invoke_result_t<Scan, std::span<const uint8_t>> {
    struct stat st {};
    auto fd = open_sample(path, mode, st);
    if (!fd) return std::move(fd).error();
    auto bytes = read_prefix(fd->fd, st, config.read_limit(), path);
    if (!bytes) return std::move(bytes).error();
    auto out = scan(std::span<const uint8_t>(bytes->data.get(), bytes->size));
    if (!out) return std::move(out).error().context(ErrorKind::OS, fmt::format("Failed to process file: {}", path));
    return out;
}

}  // namespace

Result<SampleResult> process_file_inner(std::string_view path, const config::Config& config) {
    auto sample = scan_file(path, OpenAs::AnyFile, config,
                            [&](std::span<const uint8_t> b) { return process_buffer_u8(b, config); });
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
    return scan_file(path, OpenAs::RegularOnly, config,
                     [&](std::span<const uint8_t> b) { return count_buffer(b, config); });
}

void name_tokens(SampleResult& sample, const types::Name& name) {
    for (auto* map : {&sample.strings, &sample.utf16strings, &sample.opcodes})
        for (auto& [key, tok] : *map) tok.files.insert(name);
}

}  // namespace talvorin::processing::files
