// One-pass message digests over borrowed bytes, as lowercase hexadecimal text.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::digest {

// Sets OpenSSL up and fetches SHA-256, once per process: see digest.cpp. The
// module does it as it is imported, before anything else touches OpenSSL. An
// error (naming what failed) means SHA-256 cannot be had: then sha256_hex
// may not be called.
Result<> setup();

// sha256_hex throws std::bad_alloc when OpenSSL cannot allocate. md5_hex
// needs no set-up: it throws only std::bad_alloc, for the text it returns.
std::string sha256_hex(std::span<const uint8_t> data);
std::string md5_hex(std::string_view text);

}  // namespace talvorin::digest
