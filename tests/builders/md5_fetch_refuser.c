/* Preloaded into a test's child process: OpenSSL will not give out MD5, as an
 * OpenSSL set up to serve FIPS-approved algorithms only behaves. Every other
 * algorithm is fetched as usual.
 *
 * md5_fetch_refusals(): how many MD5 fetches were refused so far, so that a
 * test can tell the refuser was in the way at all.
 *
 * Link it with -Wl,--no-as-needed -lcrypto: it uses nothing of libcrypto, but
 * the real EVP_MD_fetch must be loaded with it, where RTLD_NEXT finds it. The
 * copy that the module brings is loaded later and out of this library's
 * sight (an extension module's libraries stay local to it). */
#define _GNU_SOURCE
#include <openssl/evp.h>

#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <strings.h>

typedef EVP_MD *fetch_fn(OSSL_LIB_CTX *, const char *, const char *);

static atomic_long refusals;

long md5_fetch_refusals(void) { return atomic_load(&refusals); }

EVP_MD *EVP_MD_fetch(OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    if (algorithm != NULL && strcasecmp(algorithm, "MD5") == 0) {
        atomic_fetch_add(&refusals, 1);
        return NULL;
    }
    /* Looked up at each call, so that no start-up order matters; fetches are few. */
    fetch_fn *real = (fetch_fn *)dlsym(RTLD_NEXT, "EVP_MD_fetch");
    return real ? real(ctx, algorithm, properties) : NULL;
}
