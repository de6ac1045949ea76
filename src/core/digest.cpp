#include "core/digest.hpp"

#include "core/hex.hpp"

#include <openssl/evp.h>

#include <new>

namespace talvorin::digest {
namespace {

// EVP_Digest reads the input in place in one call; nothing is copied.
std::string digest_hex(const EVP_MD* md, const void* data, size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest fails only when OpenSSL cannot allocate its context: the
    // process is short of memory, which the roads retry or report, never a
    // fault of the sample.
    if (EVP_Digest(data, size, out, &len, md, nullptr) != 1) throw std::bad_alloc();
    return hex::lower({out, len});
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> data) { return digest_hex(EVP_sha256(), data.data(), data.size()); }

std::string md5_hex(std::string_view text) { return digest_hex(EVP_md5(), text.data(), text.size()); }

}  // namespace talvorin::digest
