/* Preloaded into a test's child process together with openssl_alloc_shim.c:
 * OpenSSL will not give out MD5, in the way MD5_REFUSAL in the environment
 * names; every other algorithm is fetched as usual.
 *
 *   absent: every fetch of MD5 finds none, as in an OpenSSL set up to serve
 *           FIPS-approved algorithms only;
 *   short:  the first fetch of MD5 runs with every OpenSSL allocation refused
 *           (through the shim), as in a moment's memory shortage; later
 *           fetches go through.
 *
 * Link it with -Wl,--no-as-needed -lcrypto: it uses nothing of libcrypto, but
 * the real EVP_MD_fetch must be loaded with it, where RTLD_NEXT finds it. The
 * copy that the module brings is loaded later and out of this library's
 * sight (an extension module's libraries stay local to it). */
#define _GNU_SOURCE
#include <openssl/evp.h>

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

typedef EVP_MD *fetch_fn(OSSL_LIB_CTX *, const char *, const char *);

/* The shim's, found when the child runs. */
void shim_fail_allocations(long n);

static atomic_int fetched_md5;

static int refusal_is(const char *way) {
    const char *set = getenv("MD5_REFUSAL");
    return set != NULL && strcmp(set, way) == 0;
}

EVP_MD *EVP_MD_fetch(OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    /* Looked up at each call, so that no start-up order matters; fetches are few. */
    fetch_fn *real = (fetch_fn *)dlsym(RTLD_NEXT, "EVP_MD_fetch");
    if (real == NULL) return NULL;
    if (algorithm == NULL || strcasecmp(algorithm, "MD5") != 0) return real(ctx, algorithm, properties);
    if (refusal_is("absent")) return NULL;
    if (!refusal_is("short") || atomic_exchange(&fetched_md5, 1) != 0) return real(ctx, algorithm, properties);
    shim_fail_allocations(-1);
    EVP_MD *md = real(ctx, algorithm, properties);
    shim_fail_allocations(0);
    return md;
}
