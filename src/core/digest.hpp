// One-pass message digests over borrowed bytes, as lowercase hexadecimal text.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::digest {

// Sets OpenSSL up and fetches both algorithms, once per process: see
// digest.cpp. The module does it as it is imported, before anything else
// touches OpenSSL. An error (naming what failed) means SHA-256 cannot be had:
// then nothing here may be called. MD5 that cannot be fetched fails nothing
// here: md5_available() tells.
Result<> setup();

// Whether MD5 could be fetched (OpenSSL set up for FIPS alone has none).
bool md5_available();

// Throw std::bad_alloc when OpenSSL cannot allocate. md5_hex throws
// std::runtime_error when MD5 is not available: ask md5_available() first.
std::string sha256_hex(std::span<const uint8_t> data);
std::string md5_hex(std::string_view text);

}  // namespace talvorin::digest
