/* Forced into PQClean's fips202.c at build time: its Keccak states hold
   seed-derived bytes, so they are wiped before they go back to the heap. */
#ifndef KESTRO_PQCLEAN_FREE_H
#define KESTRO_PQCLEAN_FREE_H
#include <stdlib.h>
void kestro_pqclean_free(void *block);
#define free kestro_pqclean_free
#endif
