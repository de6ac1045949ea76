/* Takes all the memory the process can still get from malloc and keeps it
 * until given back: the state of a program that has run out of memory, with
 * not even a small block left over for a library that needs one.
 *
 * Large blocks first, halving down to 2 KiB; then every small size in turn,
 * as the allocator keeps freed small blocks in lists of one size each, which
 * serve no other size. The blocks are chained through their own first bytes,
 * so that keeping them allocates nothing more. */

#include <stddef.h>
#include <stdlib.h>

static void *kept;

static size_t take(size_t size) {
    size_t total = 0;
    void **block;
    while ((block = malloc(size)) != NULL) {
        *block = kept;
        kept = block;
        total += size;
    }
    return total;
}

size_t use_up_memory(void) {
    size_t total = 0;
    for (size_t size = (size_t)1 << 20; size > 2048; size /= 2) total += take(size);
    for (size_t size = 2048; size >= sizeof(void *); size -= sizeof(void *)) total += take(size);
    return total;
}

void give_back_memory(void) {
    while (kept != NULL) {
        void **block = kept;
        kept = *block;
        free(block);
    }
}
