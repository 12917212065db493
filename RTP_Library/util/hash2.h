// Chained hash with two unsigned 32-bit keys: row key1 % rows, bucket key2 % buckets per row.
#pragma once
#include <cstdint>
#include "hash.h"

struct hash2_tbl {
    queue **ppstRows;
    int iRowCount;
    int iBucketCount;
    int iEntryCount;
};

int hash2_init(int iRows, int iBuckets, hash2_tbl *pstTbl);                             // 1, -1
int hash2_insert(uint32_t ulKey1, uint32_t ulKey2, void *pvValue, hash2_tbl *pstTbl);   // 1, -1
void *hash2_find(uint32_t ulKey1, uint32_t ulKey2, const hash2_tbl *pstTbl);
int hash2_del_key(uint32_t ulKey, hash_release_func pfRelease, hash2_tbl *pstTbl);      // 0
int hash2_delete(uint32_t ulKey1, uint32_t ulKey2, hash_release_func pfRelease, hash2_tbl *pstTbl);  // 1, 0
void hash2_destroy(hash_release_func pfRelease, hash2_tbl *pstTbl);
int hash2_size(const hash2_tbl *pstTbl);
