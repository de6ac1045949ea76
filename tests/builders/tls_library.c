/* A library that holds thread-local data and does nothing else: what a
 * program that imports the module may load beside it (a plugin, a driver).
 *
 * TLS_BYTES sets how much each thread's copy takes. glibc makes a thread's
 * copy of a loaded library's block on the thread's first use of it and fills
 * it in, so every thread that makes a copy of a large block pays its size in
 * memory; a thread that never uses the library pays nothing. */

#ifndef TLS_BYTES
#define TLS_BYTES 64
#endif

__thread char tls_block[TLS_BYTES];

/* The block's size, for a test to see which build it loaded. */
unsigned long tls_bytes(void) { return sizeof tls_block; }
