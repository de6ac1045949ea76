// One-pass message digests over borrowed bytes, as lowercase hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::digest {

// Sets OpenSSL up for both algorithms, if not done yet. For the calling
// thread, before jobs that take digests start: see digest.cpp. Throws
// std::bad_alloc when OpenSSL cannot allocate, as the digests do.
void prepare();

std::string sha256_hex(std::span<const uint8_t> data);
std::string md5_hex(std::string_view text);

}  // namespace talvorin::digest
