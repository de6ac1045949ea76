// String scanners: counted printable ASCII and UTF-16LE runs of one buffer.
#pragma once

#include "processing/files/count_table.hpp"
#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <span>

namespace talvorin::processing::files {

// Runs of bytes 0x20..0x7E. A run that reaches `max_len` characters is counted
// and the printable byte that finds it full is dropped; a run shorter than
// `min_len` is not counted. `max_len` 2^64-1 means no bound.
types::TokenMap extract_and_count_ascii_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len);

// Runs of 16-bit little-endian units 0x0020..0x007E at even offsets (a final
// odd byte is ignored). Runs that end inside the data are counted whole, of
// any length; only the run still open at the end of the data is cut at
// `max_len`, into at most two pieces.
types::TokenMap extract_and_count_utf16_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len);

// The same scans as flat counts, for the roads that merge many samples.
CountTable count_ascii_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len);
CountTable count_utf16_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len);

}  // namespace talvorin::processing::files
