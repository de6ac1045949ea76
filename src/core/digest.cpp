#include "core/digest.hpp"

#include "core/hex.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace talvorin::digest {
namespace {

// EVP_Digest reads the input in place in one call; nothing is copied.
std::string digest_hex(const EVP_MD* md, const void* data, size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data, size, out, &len, md, nullptr) != 1)
        throw std::runtime_error("OpenSSL digest failed");  // only on allocation failure inside OpenSSL
    return hex::lower({out, len});
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> data) { return digest_hex(EVP_sha256(), data.data(), data.size()); }

std::string md5_hex(std::string_view text) { return digest_hex(EVP_md5(), text.data(), text.size()); }

}  // namespace talvorin::digest
