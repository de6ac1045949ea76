#include "core/digest.hpp"

#include "core/hex.hpp"

#include <openssl/evp.h>

#include <new>

namespace talvorin::digest {
namespace {

// An algorithm fetched from OpenSSL's default provider once, and kept for the
// life of the process. Fetching is what sets OpenSSL's own tables up, and it
// is not safe to have that fail for want of memory: OpenSSL 3.0 may then go
// on with a lock it never made. So it is done once (the first caller makes
// the others wait), ideally on the calling thread before any job starts
// (prepare()), and never again per digest. Fails as a shortage: the roads
// retry or report it; a later call fetches again.
const EVP_MD* fetched(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) throw std::bad_alloc();
    return md;
}

const EVP_MD* sha256() {
    static const EVP_MD* const md = fetched("SHA2-256");
    return md;
}

const EVP_MD* md5() {
    static const EVP_MD* const md = fetched("MD5");
    return md;
}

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

void prepare() {
    (void)sha256();
    (void)md5();
}

std::string sha256_hex(std::span<const uint8_t> data) { return digest_hex(sha256(), data.data(), data.size()); }

std::string md5_hex(std::string_view text) { return digest_hex(md5(), text.data(), text.size()); }

}  // namespace talvorin::digest
