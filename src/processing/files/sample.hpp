// The per-sample steps every road shares: scan one buffer, and read and scan
// one file naming its tokens after the file.
#pragma once

#include "config/config.hpp"
#include "core/error.hpp"
#include "processing/files/count_table.hpp"
#include "processing/files/descriptor.hpp"
#include "types/file_info/file_info.hpp"
#include "types/tokens/token_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace talvorin::processing::files {

// The per-sample tuple: file facts, ASCII, UTF-16LE and opcode tokens.
struct SampleResult {
    types::FileInfo file_info;
    types::TokenMap strings;
    types::TokenMap utf16strings;
    types::TokenMap opcodes;
};

// File facts, both scanners and, when enabled, opcodes of `data`. Tokens name
// no file. Fails only for data under 4 bytes (the file-facts refusal).
Result<SampleResult> process_buffer_u8(std::span<const uint8_t> data, const config::Config& config);

// Opens `path` (blocking, as any reader would), reads at most
// config.read_limit() bytes, scans them and adds `path` to every token's
// files. Errors: "Failed to open file: {}", "Failed to read file: {}" ("...:
// Cannot allocate memory" when the read or the scan could not get memory),
// "Failed to process file: {}" (OS kind); Interrupted when a signal handler
// ended a wait to open or read (core/signals.hpp).
Result<SampleResult> process_file_inner(std::string_view path, const config::Config& config);

// The per-sample tuple as flat counts, for the roads that merge many samples
// (tokens are built once, after the merge).
struct SampleCounts {
    types::FileInfo file_info;
    CountTable strings;
    CountTable utf16strings;
    CountTable opcodes;
};

// process_buffer_u8 as flat counts, with the same failure.
Result<SampleCounts> count_buffer(std::span<const uint8_t> data, const config::Config& config);

// Adds the one shared `name` to the files of every token of the sample.
void name_tokens(SampleResult& sample, const types::Name& name);

// Where a file road finds a sample. `name` is the path text that messages and
// results use. Without a folder it is opened as given, links followed; with
// one, `rel` is opened below it, by a link only where `follow_links` allows.
struct SampleSource {
    std::string_view name;
    int folder = AT_FDCWD;
    std::string_view rel;
    bool follow_links = true;

    static SampleSource path(std::string_view p) { return {p, AT_FDCWD, p, true}; }
};

// Errors of the file steps that come from the process running short of its
// own resources (descriptors, memory) rather than from the file.
bool is_resource_errno(int err);

// A sample opened for the roads that check its size before reading: opened
// without blocking, so that a FIFO or device put in a file's place cannot hang
// the caller, and measured on the open file itself. A sample below the minimum
// size is skipped unread. A regular file on which another process holds a
// lease is waited for as a plain reader would wait: until the holder gives the
// lease up or the kernel takes it back (/proc/sys/fs/lease-break-time), or a
// signal handler of the caller's fails (core/signals.hpp).
struct CheckedSample {
    Fd fd;           // closed when skipped
    struct stat st;  // the open file's status (the entry's, when it is skipped unopened)
    bool too_small;
};

// `regular_only` fails anything but a regular file of the minimum size as a
// file that cannot be opened ("not a regular file"). Errors: "Failed to get
// metadata for: {}" when the entry is gone (or, below a folder that follows
// no link, is a link) or a folder on its way denies access; "Failed to open
// file: {}" otherwise. A file that cannot be opened is still answered as
// skipped when its entry is below the minimum. `short_of_resources`, when
// given, is set when the failure is the process's own. Interrupted when a
// signal handler ended the wait for a leased file.
Result<CheckedSample> open_checked(const SampleSource& src, uint64_t min_size, bool regular_only,
                                   bool* short_of_resources = nullptr);

// Reads the checked sample (at most config.read_limit() bytes) and scans it,
// as process_buffer_u8 and count_buffer do; "Failed to read file: {}" (with
// ": Cannot allocate memory" when memory ran short, the process's own
// failure) and "Failed to process file: {}" with `name`; Interrupted as
// above. Tokens name no file.
Result<SampleResult> scan_checked(const CheckedSample& sample, std::string_view name, const config::Config& config,
                                  bool* short_of_resources = nullptr);
Result<SampleCounts> count_checked(const CheckedSample& sample, std::string_view name, const config::Config& config,
                                   bool* short_of_resources = nullptr);

namespace detail {
// Where /proc is mounted, a leased file is opened again, blocking, through its
// pinned descriptor; elsewhere the non-blocking open is tried again until the
// lease is gone. Tests take the second road, and may bound its wait below the
// kernel's break time (zero: the kernel's).
void reopen_through_proc(bool on);
void bound_lease_wait(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace talvorin::processing::files
