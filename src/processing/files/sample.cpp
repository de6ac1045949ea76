#include "processing/files/sample.hpp"

#include "core/signals.hpp"
#include "parsing/opcodes/opcodes.hpp"
#include "processing/files/beneath.hpp"
#include "processing/files/scanners.hpp"
#include "processing/files/sys_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace talvorin::processing::files {
namespace {

Error system_error(int err, std::string outer) {
    return os_error(std::strerror(err)).context(ErrorKind::OS, std::move(outer));
}

void mark(bool* flag, bool value) {
    if (flag && value) *flag = true;
}

// The first `limit` bytes (or fewer, at end of file) of an open file.
struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// `st` is the open file's own status: its size is only a first guess, as the
// file may grow or shrink while it is read. A read that waits (a FIFO) lets
// the caller's signal handlers run, and ends when one of them fails.
Result<Bytes> read_prefix(int fd, const struct stat& st, uint64_t limit, std::string_view path,
                          bool* short_of_resources) {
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
            if (errno == EINTR) {
                if (signals::resume_after_signal()) continue;
                return signals::interrupted();
            }
            mark(short_of_resources, is_resource_errno(errno));
            return system_error(errno, fmt::format("Failed to read file: {}", path));
        }
        if (n == 0) break;
        b.size += static_cast<size_t>(n);
    }
    return b;
}

// Reads the open file and hands its bytes to scan(bytes) -> Result<T>, naming
// the failing step and the path. Memory the read or the scan (a digest, say)
// cannot get is the process's shortage, told as a read of the file that
// failed for it, on every road alike. An interruption passes through as it
// is, with nothing formatted for it (core/signals.hpp).
template <class Scan>
auto read_and_scan(int fd, const struct stat& st, std::string_view path, const config::Config& config,
                   bool* short_of_resources, Scan scan) -> std::invoke_result_t<Scan, std::span<const uint8_t>> {
    try {
        auto bytes = read_prefix(fd, st, config.read_limit(), path, short_of_resources);
        if (!bytes) return std::move(bytes).error();
        auto out = scan(std::span<const uint8_t>(bytes->data.get(), bytes->size));
        if (!out && out.error().kind() != ErrorKind::Interrupted)
            return std::move(out).error().context(ErrorKind::OS, fmt::format("Failed to process file: {}", path));
        return out;
    } catch (const std::bad_alloc&) {
        // One message with its reason, as the directory road gives it.
        mark(short_of_resources, true);
        return os_error(fmt::format("Failed to read file: {}: {}", path, std::strerror(ENOMEM)));
    }
}

int open_source(const SampleSource& src, int flags) {
    if (!src.follow_links) return open_beneath(src.folder, src.rel, flags);
    return open_path(src.rel, flags, src.folder);
}

int stat_source(const SampleSource& src, struct stat& st) {
    if (!src.follow_links) return stat_beneath(src.folder, src.rel, st);
    return stat_path(src.rel, st, src.folder);
}

Error metadata_error(int err, std::string_view name) {
    return system_error(err, fmt::format("Failed to get metadata for: {}", name));
}

// ---- files under a lease ----
//
// Another process may hold a lease on a sample (Samba's kernel oplocks, an
// NFS server's delegations on a shared folder). A non-blocking open then asks
// the kernel to break the lease and fails with EWOULDBLOCK, where a plain
// reader waits until the holder gives the lease up, or until the kernel takes
// it back after /proc/sys/fs/lease-break-time.

std::atomic<bool> g_proc_reopen{true};
std::atomic<int64_t> g_lease_wait_ms{0};

// How long a holder may keep a lease the kernel is breaking: the kernel's
// break time (its default where it cannot be read), and a margin for the
// kernel's own timer to have taken the lease back.
std::chrono::milliseconds lease_wait() {
    using std::chrono::milliseconds;
    if (const int64_t ms = g_lease_wait_ms.load(std::memory_order_relaxed); ms > 0) return milliseconds(ms);
    int64_t seconds = 45;
    if (Fd f{::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC)}; f.valid()) {
        char text[32] = {};
        if (const ssize_t n = ::read(f.fd, text, sizeof text - 1); n > 0) {
            long long v = 0;
            if (std::sscanf(text, "%lld", &v) == 1 && v >= 0) seconds = v;
        }
    }
    return milliseconds(seconds * 1000 + 1000);
}

// Where /proc is not there to open a pinned file again, the non-blocking open
// is tried again, with a growing pause, until the lease is gone or the wait is
// over. Each try is non-blocking, so whatever is put in the entry's place
// meanwhile is met as the first try would have met it. The pause hides any
// signal (it sleeps again after one), so the caller's handlers are given
// their turn after each.
int retry_without_blocking(const SampleSource& src, int flags, bool& stopped) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + lease_wait();
    auto pause = 1ms;
    for (;;) {
        std::this_thread::sleep_for(pause);
        if (!signals::resume_after_signal()) {
            stopped = true;
            return -1;
        }
        const int fd = open_source(src, flags);
        if (fd >= 0 || errno != EWOULDBLOCK) return fd;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// After a non-blocking open with `flags` failed with EWOULDBLOCK: the entry is
// pinned with O_PATH (which neither breaks a lease nor blocks) by the same
// link rule, and only a regular file is opened again, blocking, through its
// own descriptor, so that nothing put in its place (a FIFO, a device, a link
// out of the folder) can be reached by the blocking open. Anything else fails
// with EWOULDBLOCK again. -1 with errno set on failure, or with `stopped`
// set when a signal handler of the caller's ended the wait.
int open_leased(const SampleSource& src, int flags, bool& stopped) {
    Fd pinned{open_source(src, O_PATH | O_CLOEXEC)};
    if (!pinned.valid()) return -1;
    struct stat st {};
    if (::fstat(pinned.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EWOULDBLOCK;
        return -1;
    }
    if (g_proc_reopen.load(std::memory_order_relaxed)) {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", pinned.fd);
        Fd fd;
        // A signal handled while the kernel waits on the holder ends the
        // wait early; the lease is still being broken, so the wait goes on
        // unless a handler failed.
        while (!(fd = Fd{::open(proc, (flags & ~O_NONBLOCK) | O_CLOEXEC)}).valid() && errno == EINTR) {
            if (!signals::resume_after_signal()) {
                stopped = true;
                return -1;
            }
        }
        if (fd.valid()) {
            struct stat now {};
            if (::fstat(fd.fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
                return std::exchange(fd.fd, -1);
        } else if (is_resource_errno(errno)) {
            return -1;
        }
        // No /proc (or not this process's): the entry's own name it is.
    }
    pinned.reset();
    return retry_without_blocking(src, flags, stopped);
}

}  // namespace

bool is_resource_errno(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

Result<SampleResult> process_buffer_u8(std::span<const uint8_t> data, const config::Config& config) {
    auto c = count_buffer(data, config);
    if (!c) return std::move(c).error();
    return SampleResult{std::move(c->file_info), c->strings.to_tokens(types::TokenType::ASCII),
                        c->utf16strings.to_tokens(types::TokenType::UTF16LE),
                        c->opcodes.to_tokens(types::TokenType::BINARY)};
}

// A caller that names one file without checks reads it as any reader would,
// a FIFO included, and waits as a reader does: the handlers of signals that
// come meanwhile run, and the wait ends only when one of them fails.
Result<SampleResult> process_file_inner(std::string_view path, const config::Config& config) {
    Fd fd;
    while (!(fd = Fd{open_path(path, O_RDONLY | O_CLOEXEC)}).valid() && errno == EINTR)
        if (!signals::resume_after_signal()) return signals::interrupted();
    if (!fd.valid()) return system_error(errno, fmt::format("Failed to open file: {}", path));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) st = {};  // only a size guess is lost
    auto sample = read_and_scan(fd.fd, st, path, config, nullptr,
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

void name_tokens(SampleResult& sample, const types::Name& name) {
    for (auto* map : {&sample.strings, &sample.utf16strings, &sample.opcodes})
        for (auto& [key, tok] : *map) tok.files.insert(name);
}

Result<CheckedSample> open_checked(const SampleSource& src, uint64_t min_size, bool regular_only,
                                   bool* short_of_resources) {
    auto too_small = [&](const struct stat& st) { return st.st_size < 0 || static_cast<uint64_t>(st.st_size) < min_size; };
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = open_source(src, kFlags);
    bool stopped = false;
    if (fd < 0 && errno == EWOULDBLOCK) fd = open_leased(src, kFlags, stopped);
    if (stopped) return signals::interrupted();
    CheckedSample out{Fd{fd}, {}, false};
    if (!out.fd.valid()) {
        const int open_err = errno;
        if (is_resource_errno(open_err)) {
            mark(short_of_resources, true);
            return system_error(open_err, fmt::format("Failed to open file: {}", src.name));
        }
        // What the entry is tells which step failed: one that is gone (or is
        // a link where none may be followed) has no metadata; one that is
        // there but below the minimum is skipped, as it would be unread.
        if (stat_source(src, out.st) != 0) {
            mark(short_of_resources, is_resource_errno(errno));
            return metadata_error(errno, src.name);
        }
        if (!src.follow_links && S_ISLNK(out.st.st_mode)) return metadata_error(ELOOP, src.name);
        if (too_small(out.st)) {
            out.too_small = true;
            return out;
        }
        return system_error(open_err, fmt::format("Failed to open file: {}", src.name));
    }
    if (::fstat(out.fd.fd, &out.st) != 0) {
        mark(short_of_resources, is_resource_errno(errno));
        return metadata_error(errno, src.name);
    }
    if (too_small(out.st)) {
        out.fd.reset();
        out.too_small = true;
        return out;
    }
    if (regular_only && !S_ISREG(out.st.st_mode))
        return os_error("not a regular file").context(fmt::format("Failed to open file: {}", src.name));
    return out;
}

Result<SampleResult> scan_checked(const CheckedSample& sample, std::string_view name, const config::Config& config,
                                  bool* short_of_resources) {
    return read_and_scan(sample.fd.fd, sample.st, name, config, short_of_resources,
                         [&](std::span<const uint8_t> b) { return process_buffer_u8(b, config); });
}

Result<SampleCounts> count_checked(const CheckedSample& sample, std::string_view name, const config::Config& config,
                                   bool* short_of_resources) {
    return read_and_scan(sample.fd.fd, sample.st, name, config, short_of_resources,
                         [&](std::span<const uint8_t> b) { return count_buffer(b, config); });
}

namespace detail {
void reopen_through_proc(bool on) { g_proc_reopen.store(on, std::memory_order_relaxed); }
void bound_lease_wait(std::chrono::milliseconds limit) {
    g_lease_wait_ms.store(limit.count(), std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace talvorin::processing::files
