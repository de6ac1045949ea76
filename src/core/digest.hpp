// One-pass message digests over borrowed bytes, as lowercase hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::digest {

std::string sha256_hex(std::span<const uint8_t> data);
std::string md5_hex(std::string_view text);

}  // namespace talvorin::digest
