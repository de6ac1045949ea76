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
    // returns a copy of the maps. A file or folder that cannot be read for a
    // reason of its own is left out; one that cannot be read or digested
    // because the process ran short of descriptors or memory is tried again
    // once the other jobs have let go of theirs, and if it still fails the run
    // fails (OS kind, naming the path and the reason) and the processor is
    // unchanged. A job's internal failure fails the run too (Runtime kind), and
    // so does a signal handler of the caller's that fails while the calling
    // thread waits for a file (Interrupted), the processor unchanged as well.
    Result<ProcessingResults> parse_sample_dir(std::string_view dir);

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

// The directory road's per-file job, run on a worker: the file's counts, or
// none for a file the checks skip (the extension filter, then the 15-byte
// minimum measured on the file it opened). Its tokens name no file: the run
// merge names them once, after the duplicate rule. `short_of_resources`, when
// given, is set when a failure is the process's own (descriptors, memory).
Result<std::optional<SampleCounts>> process_sample_file(const SampleSource& source, const config::Config& config,
                                                        bool* short_of_resources = nullptr);

}  // namespace talvorin::processing::files
