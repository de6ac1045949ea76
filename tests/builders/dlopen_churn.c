/* Loads and unloads one library over and over on a thread of its own, as a
 * program's plugin loader may while other threads call the module.
 *
 * start_churn(path, ms) starts the thread, which stops after `ms`
 * milliseconds; finish_churn() waits for it and gives the number of
 * load-unload rounds, or -1 when a load failed or no thread could be made. */

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static pthread_t churner;
static int started;
static char library[4096];
static long duration_ms;
static long rounds;
static int failed;

static long elapsed_ms(const struct timespec *since) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000 + (now.tv_nsec - since->tv_nsec) / 1000000;
}

static void *churn(void *unused) {
    (void)unused;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (elapsed_ms(&start) < duration_ms) {
        void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) {
            failed = 1;
            break;
        }
        dlclose(handle);
        ++rounds;
    }
    return NULL;
}

int start_churn(const char *path, long ms) {
    if (started || strlen(path) >= sizeof library) return -1;
    strcpy(library, path);
    duration_ms = ms;
    rounds = 0;
    failed = 0;
    if (pthread_create(&churner, NULL, churn, NULL) != 0) return -1;
    started = 1;
    return 0;
}

long finish_churn(void) {
    if (!started) return -1;
    pthread_join(churner, NULL);
    started = 0;
    return failed ? -1 : rounds;
}
