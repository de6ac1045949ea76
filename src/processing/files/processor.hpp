// The sample processor: settings plus the token maps and file facts of the
// samples it processed, with the directory road and the single-file road.
#pragma once

#include "config/config.hpp"
#include "core/error.hpp"
#include "processing/files/results.hpp"
#include "processing/files/sample.hpp"

#include <optional>
#include <string_view>

namespace talvorin::processing::files {

struct FileProcessor {
    config::Config config;
    types::TokenMap strings;
    types::TokenMap utf16strings;
    types::TokenMap opcodes;
    FileInfoMap file_infos;

    // A processor with the given settings (the defaults when absent) and empty
    // maps; the settings' validation error otherwise.
    static Result<FileProcessor> create(std::optional<config::Config> config);

    // Directory road: lists `dir`, scans the files on the worker pool, merges
    // them in listing order (SHA-256 duplicates dropped, the first wins),
    // replaces this processor's maps with the run's, folds UTF-16LE tokens and
    // returns a copy of the maps. Cannot fail.
    ProcessingResults parse_sample_dir(std::string_view dir);

    // Adds one file to the maps unless the extension filter, the 15-byte
    // minimum or the SHA-256 duplicate rule skips it (false). OS-kind errors
    // for a file that cannot be read or scanned; the processor is then unchanged.
    Result<bool> process_file_with_checks(std::string_view file_path);

    // What one file holds, with no filter, size check or duplicate rule; the
    // processor is not touched.
    Result<SampleResult> process_single_file(std::string_view file_path) const;

    // UTF-16 folding rule on the processor's maps.
    void deduplicate_strings();

    // Empties the four maps; the settings stay.
    void clear_context();
};

// Size of the file at `path`, following links; "Failed to get metadata for: {}".
Result<uint64_t> file_size_of(std::string_view path);

// What the file roads check before a sample is read: the extension filter,
// then the size (following links) against the 15-byte minimum. Skips are
// answers, not errors; the metadata failure is "Failed to get metadata for: {}".
struct Precheck {
    enum Outcome { Read, WrongExtension, TooSmall } outcome;
    std::string_view extension;  // WrongExtension: as the path writes it
    uint64_t size;               // Read and TooSmall: the whole file's size
};
Result<Precheck> precheck_sample_file(std::string_view path, const config::Config& config);

// The directory road's per-file job, run on a worker: the file's counts, or
// none for a file the checks skip. Its tokens name no file: the run merge
// names them once, after the duplicate rule.
Result<std::optional<SampleCounts>> process_sample_file(std::string_view path, const config::Config& config);

}  // namespace talvorin::processing::files
