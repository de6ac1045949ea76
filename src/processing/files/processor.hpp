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

// The directory road's per-file job: none for a file skipped by the extension
// filter or for being under 15 bytes, else the scanned file named after `path`.
Result<std::optional<SampleResult>> scan_sample_file(std::string_view path, const config::Config& config);

// The same job as a one-file result (empty for a skipped file).
Result<ProcessingResults> process_sample_file(std::string_view path, const config::Config& config);

}  // namespace talvorin::processing::files
