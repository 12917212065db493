// Chained hash tables keyed by unsigned 32-bit integers (hash) and by two of them (hash2, the
// RTCP report blocks). Values belong to the table from insertion on and are released with the
// caller's release function, or os_free when none is given. Not thread-safe.
#pragma once
#include <cstdint>
#include "queue.h"

typedef void (*hash_release_func)(void *pvValue);

struct hash_tbl {
    queue *pstBuckets;
    int iBucketCount;
    int iEntryCount;
};

int hash_init(int iBuckets, hash_tbl *pstTbl);                       // 1, -1 (0 buckets or no memory)
int hash_insert(uint32_t ulKey, void *pvValue, hash_tbl *pstTbl);    // 1, -1
void *hash_find(uint32_t ulKey, const hash_tbl *pstTbl);            // first inserted match
int hash_delete(uint32_t ulKey, hash_release_func pfRelease, hash_tbl *pstTbl);   // 1, 0 when none
void hash_destroy(hash_release_func pfRelease, hash_tbl *pstTbl);
int hash_size(const hash_tbl *pstTbl);
// Releases one value the way both tables do: with pfRelease when given, else os_free.
void hash_release_value(hash_release_func pfRelease, void *pvValue);
