// The import hash's MD5 uses libcrypto's low-level routine: it works on a
// context on the stack, allocates nothing and never goes through a provider,
// so neither a configuration that offers no MD5 (FIPS) nor a moment's memory
// shortage can take it away. OpenSSL 3.0 marks that interface deprecated in
// favour of EVP, whose fetch can fail for either reason. The mark is lifted
// for this file alone, before any OpenSSL header sets it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "core/digest.hpp"

#include "core/hex.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/types.h>

#include <new>
#include <stdexcept>
#include <string>

namespace talvorin::digest {
namespace {

// OpenSSL 3.0 sets its default library context up on the first fetch, and
// when that runs short of memory it goes on with a lock it never made: the
// next call into it crashes. So it is set up once, as the module is imported
// (where memory is there for the interpreter anyway), and SHA-256 is fetched
// then and kept for the life of the process: no run is ever the first to
// touch the context. When the set-up fails, the module is not imported and
// OpenSSL is never called again.
struct Sha256 {
    const EVP_MD* md = nullptr;
    const char* failure = nullptr;  // why `md` is missing: nothing here allocates
};

Sha256 set_up() {
    Sha256 a;
    // OpenSSL 3.0's initialisation may report success with its default
    // context never made (an allocation failed inside it); a fetch would then
    // use the context's unmade lock. Asking for the context tells.
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1 || !OSSL_LIB_CTX_get0_global_default()) {
        // Nothing more is asked of a library that could not set itself up,
        // not even its reason.
        a.failure = "initialisation failed";
        return a;
    }
    a.md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (!a.md) {
        // OpenSSL's own reason for a fetch that ran short reads "unsupported".
        ERR_clear_error();
        a.failure = "SHA-256 could not be fetched";
    }
    return a;
}

const Sha256& sha256() {
    static const Sha256 a = set_up();
    return a;
}

std::string setup_failure() { return std::string("OpenSSL could not be set up: ") + sha256().failure; }

}  // namespace

Result<> setup() {
    if (!sha256().md) return runtime_error(setup_failure());
    return Ok{};
}

std::string sha256_hex(std::span<const uint8_t> data) {
    const EVP_MD* md = sha256().md;
    if (!md) throw std::runtime_error(setup_failure());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest reads the input in place in one call; nothing is copied.
    // With the algorithm fetched, it fails only when OpenSSL cannot allocate
    // its context: the process is short of memory, which the roads retry or
    // report, never a fault of the sample.
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::bad_alloc();
    return hex::lower({out, len});
}

std::string md5_hex(std::string_view text) {
    unsigned char out[MD5_DIGEST_LENGTH];
    MD5_CTX ctx;
    // Each step only does arithmetic on `ctx` and always succeeds.
    MD5_Init(&ctx);
    MD5_Update(&ctx, text.data(), text.size());
    MD5_Final(out, &ctx);
    return hex::lower({out, sizeof out});
}

}  // namespace talvorin::digest
