/* Preloaded into a test's child process: OpenSSL's allocations fail on
 * demand, as they do when the process runs short of memory.
 *
 * shim_fail_allocations(n): the next n allocations fail; n < 0: all of them
 * until told otherwise; 0: none. shim_installed() says whether OpenSSL took
 * the allocator (it refuses one once it has allocated anything). */
#include <openssl/crypto.h>

#include <stdatomic.h>
#include <stdlib.h>

static atomic_long failures;
static int installed;

void shim_fail_allocations(long n) { atomic_store(&failures, n); }
int shim_installed(void) { return installed; }

static int refuse(void) {
    long left = atomic_load(&failures);
    while (left > 0)
        if (atomic_compare_exchange_weak(&failures, &left, left - 1)) return 1;
    return left < 0;
}

static void *shim_malloc(size_t n, const char *file, int line) {
    (void)file;
    (void)line;
    return refuse() ? NULL : malloc(n);
}

static void *shim_realloc(void *p, size_t n, const char *file, int line) {
    (void)file;
    (void)line;
    return refuse() ? NULL : realloc(p, n);
}

static void shim_free(void *p, const char *file, int line) {
    (void)file;
    (void)line;
    free(p);
}

__attribute__((constructor)) static void install(void) {
    installed = CRYPTO_set_mem_functions(shim_malloc, shim_realloc, shim_free);
}
