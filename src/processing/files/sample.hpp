// The per-sample steps every road shares: scan one buffer, and read and scan
// one file naming its tokens after the file.
#pragma once

#include "config/config.hpp"
#include "processing/files/count_table.hpp"
#include "core/error.hpp"
#include "types/file_info/file_info.hpp"
#include "types/tokens/token_info.hpp"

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

// Opens `path`, reads at most config.read_limit() bytes, scans them and adds
// `path` to every token's files. Errors: "Failed to open file: {}",
// "Failed to read file: {}", "Failed to process file: {}" (OS kind).
Result<SampleResult> process_file_inner(std::string_view path, const config::Config& config);

// The per-sample tuple as flat counts, for the roads that merge many samples
// (tokens are built once, after the merge).
struct SampleCounts {
    types::FileInfo file_info;
    CountTable strings;
    CountTable utf16strings;
    CountTable opcodes;
};

// process_buffer_u8 and process_file_inner (without naming) as flat counts,
// with the same failures. count_file is the directory road's reader: it opens
// without blocking and fails a path that is not a regular file by then
// ("Failed to open file: {}"), where process_file_inner reads whatever the
// path names.
Result<SampleCounts> count_buffer(std::span<const uint8_t> data, const config::Config& config);
Result<SampleCounts> count_file(std::string_view path, const config::Config& config);

// Adds the one shared `name` to the files of every token of the sample.
void name_tokens(SampleResult& sample, const types::Name& name);

}  // namespace talvorin::processing::files
