/* Preloaded into a test's child process: OpenSSL's allocations fail on
 * demand, as they do when the process runs short of memory.
 *
 * shim_fail_allocations(n): the next n allocations fail; n < 0: all of them
 * until told otherwise; 0: none. shim_fail_after(k, n): the next k
 * allocations succeed, then the next n fail as above; (0, 0) lifts both.
 * shim_installed() says whether OpenSSL took the allocator (it refuses one
 * once it has allocated anything). shim_allocations() counts the
 * allocations asked for so far, refused or not.
 *
 * SHIM_FAIL_FROM_START=n in the environment: shim_fail_allocations(n) from
 * the start (-1: every allocation fails), as in a process already short of
 * memory when OpenSSL first sets itself up. SHIM_FAIL_AFTER=k with it: the
 * first k allocations succeed before those failures begin, so that OpenSSL's
 * set-up runs short at a chosen point of its way. */
#include <openssl/crypto.h>

#include <stdatomic.h>
#include <stdlib.h>

static atomic_long failures;
static atomic_long granted_first;
static atomic_long asked;
static int installed;

void shim_fail_allocations(long n) { atomic_store(&failures, n); }
void shim_fail_after(long k, long n) {
    atomic_store(&failures, n);
    atomic_store(&granted_first, k);
}
int shim_installed(void) { return installed; }
long shim_allocations(void) { return atomic_load(&asked); }

static int refuse(void) {
    atomic_fetch_add(&asked, 1);
    long grace = atomic_load(&granted_first);
    while (grace > 0)
        if (atomic_compare_exchange_weak(&granted_first, &grace, grace - 1)) return 0;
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
    const char *from_start = getenv("SHIM_FAIL_FROM_START");
    const char *after = getenv("SHIM_FAIL_AFTER");
    if (from_start && *from_start) shim_fail_allocations(strtol(from_start, NULL, 10));
    if (after && *after) atomic_store(&granted_first, strtol(after, NULL, 10));
    installed = CRYPTO_set_mem_functions(shim_malloc, shim_realloc, shim_free);
}
