#include "core/digest.hpp"

#include "core/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/types.h>

#include <new>
#include <stdexcept>
#include <string>

namespace talvorin::digest {
namespace {

// OpenSSL 3.0 sets its default library context up on the first fetch, and
// when that runs short of memory it goes on with a lock it never made: the
// next call into it crashes. So it is set up once, as the module is imported
// (where memory is there for the interpreter anyway), and the algorithms are
// fetched then and kept for the life of the process: no run is ever the
// first to touch the context. When the set-up fails, the module is not
// imported and OpenSSL is never called again.
struct Algorithms {
    const EVP_MD* sha256 = nullptr;
    const EVP_MD* md5 = nullptr;
    const char* failure = nullptr;  // why sha256 is missing: nothing here allocates
};

Algorithms fetch_all() {
    Algorithms a;
    // OpenSSL 3.0's initialisation may report success with its default
    // context never made (an allocation failed inside it); a fetch would then
    // use the context's unmade lock. Asking for the context tells.
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1 || !OSSL_LIB_CTX_get0_global_default()) {
        // Nothing more is asked of a library that could not set itself up,
        // not even its reason.
        a.failure = "initialisation failed";
        return a;
    }
    a.sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!a.sha256) {
        // OpenSSL's own reason for a fetch that ran short reads "unsupported".
        ERR_clear_error();
        a.failure = "SHA-256 could not be fetched";
        return a;
    }
    // MD5 serves the import hash, not security: asked for as Python's
    // hashlib asks for it with usedforsecurity=False, so that an OpenSSL set
    // up for FIPS gives it from its default provider where it has one.
    a.md5 = EVP_MD_fetch(nullptr, "MD5", "-fips");
    if (!a.md5) ERR_clear_error();
    return a;
}

const Algorithms& algorithms() {
    static const Algorithms a = fetch_all();
    return a;
}

// EVP_Digest reads the input in place in one call; nothing is copied.
std::string digest_hex(const EVP_MD* md, const void* data, size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // With the algorithm fetched, EVP_Digest fails only when OpenSSL cannot
    // allocate its context: the process is short of memory, which the roads
    // retry or report, never a fault of the sample.
    if (EVP_Digest(data, size, out, &len, md, nullptr) != 1) throw std::bad_alloc();
    return hex::lower({out, len});
}

}  // namespace

Result<> setup() {
    const Algorithms& a = algorithms();
    if (!a.sha256) return runtime_error(std::string("OpenSSL could not be set up: ") + a.failure);
    return Ok{};
}

bool md5_available() { return algorithms().md5 != nullptr; }

std::string sha256_hex(std::span<const uint8_t> data) {
    const Algorithms& a = algorithms();
    if (!a.sha256) throw std::runtime_error(std::string("OpenSSL could not be set up: ") + a.failure);
    return digest_hex(a.sha256, data.data(), data.size());
}

std::string md5_hex(std::string_view text) {
    const Algorithms& a = algorithms();
    if (!a.md5) throw std::runtime_error("MD5 is not available");
    return digest_hex(a.md5, text.data(), text.size());
}

}  // namespace talvorin::digest
