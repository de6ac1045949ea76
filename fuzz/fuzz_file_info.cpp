// get_file_info and get_pe_info over arbitrary bytes.
#include "parsing/executables/pe_info.hpp"
#include "types/file_info/file_info.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto fi = talvorin::types::get_file_info(bytes);
    if (!fi) {
        // get_file_info may fail only on inputs shorter than 4 bytes; any failure on a longer
        // input traps.
        if (size >= 4) __builtin_trap();
        return 0;
    }
    // The digest must be 64 characters, and the recorded size must equal the input length.
    if (fi->sha256.size() != 64 || fi->size != size) __builtin_trap();
    if (!fi->imphash.empty() && fi->imphash.size() != 32) __builtin_trap();
    // get_pe_info works on a copy, so whatever it changes can be compared with the first record.
    talvorin::types::FileInfo again = *fi;
    auto pe = talvorin::parsing::executables::get_pe_info(bytes, again);
    // An error must leave the record as it was.
    if (!pe && (again.imphash != fi->imphash || again.exports != fi->exports)) __builtin_trap();
    (void)talvorin::types::file_info_str(again);
    return 0;
}
