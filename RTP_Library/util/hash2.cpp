// Chained hash with two unsigned 32-bit keys: row key1 % rows, bucket key2 % buckets per row.
// The RTCP receiver keeps its report blocks here. Not thread-safe: the owner guards the table.
#include "hash2.h"

#include "wrapper_sys.h"

namespace {

// Maps a pair of keys to a value pointer through a grid of queues, where entries that collide wait
// in insertion order. Insert, find and delete compute one bucket from both keys, while removal by
// a single key has to sweep a row and a column. Entries are allocated on insert and freed together
// with their value, and the entry count follows each change. hash2_init must come first; after
// hash2_destroy the table has no rows, which the other calls check for.
struct hash2_entry {
    queue_node link;   // first member: the entry is a queue node
    uint32_t ulKey1;
    uint32_t ulKey2;
    void *pvValue;
};

// Needs existing rows and counts above zero, which hash2_init ensures and the callers check
// through ppstRows. With 4 rows and 8 buckets, keys 10 and 21 give row 10 % 4 = 2 and bucket 21 %
// 8 = 5.
queue *bucket_of(uint32_t ulKey1, uint32_t ulKey2, const hash2_tbl *pstTbl)
{
    queue *pstRow = pstTbl->ppstRows[ulKey1 % static_cast<uint32_t>(pstTbl->iRowCount)];
    return &pstRow[ulKey2 % static_cast<uint32_t>(pstTbl->iBucketCount)];
}

// The entry must already be unlinked from its bucket, because its link is freed with it. The value
// is released first, as its pointer is held in the entry.
void free_entry(hash2_entry *pstEntry, hash_release_func pfRelease, hash2_tbl *pstTbl)
{
    hash_release_value(pfRelease, pstEntry->pvValue);
    os_free(pstEntry);
    pstTbl->iEntryCount--;
}

// Removes every entry of the bucket whose key1 or key2 is ulKey.
void del_key_in_bucket(queue *pstBucket, uint32_t ulKey, hash_release_func pfRelease, hash2_tbl *pstTbl)
{
    queue_node *pst = pstBucket->first;
    while (pst != nullptr) {
        hash2_entry *pstEntry = reinterpret_cast<hash2_entry *>(pst);
        // Step on before the entry can be freed; its link must not be read afterwards.
        pst = pst->next;
        if (pstEntry->ulKey1 == ulKey || pstEntry->ulKey2 == ulKey) {
            queue_delete(pstEntry, pstBucket);
            free_entry(pstEntry, pfRelease, pstTbl);
        }
    }
}

}  // namespace

int hash2_init(int iRows, int iBuckets, hash2_tbl *pstTbl)
{
    if (pstTbl == nullptr || iRows <= 0 || iBuckets <= 0)
        return -1;
    queue **ppstRows = static_cast<queue **>(os_malloc(sizeof(queue *) * static_cast<size_t>(iRows)));
    if (ppstRows == nullptr)
        return -1;
    for (int r = 0; r < iRows; ++r) {
        ppstRows[r] = static_cast<queue *>(os_malloc(sizeof(queue) * static_cast<size_t>(iBuckets)));
        if (ppstRows[r] == nullptr) {   // undo the rows already made
            for (int k = 0; k < r; ++k)
                os_free(ppstRows[k]);
            os_free(ppstRows);
            return -1;
        }
        for (int b = 0; b < iBuckets; ++b)
            queue_init(&ppstRows[r][b]);
    }
    // The table is written only after all rows exist, so a failed init leaves it unchanged. Rows
    // the table already held are not released here.
    pstTbl->ppstRows = ppstRows;
    pstTbl->iRowCount = iRows;
    pstTbl->iBucketCount = iBuckets;
    pstTbl->iEntryCount = 0;
    return 1;
}

// Does not look for an existing pair, so duplicates can coexist and hash2_find returns the oldest.
// On -1 the table has not taken the value, which stays with the caller.
int hash2_insert(uint32_t ulKey1, uint32_t ulKey2, void *pvValue, hash2_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->ppstRows == nullptr)
        return -1;
    hash2_entry *pstEntry = static_cast<hash2_entry *>(os_malloc(sizeof(hash2_entry)));
    if (pstEntry == nullptr)
        return -1;
    pstEntry->ulKey1 = ulKey1;
    pstEntry->ulKey2 = ulKey2;
    pstEntry->pvValue = pvValue;
    queue_attach(pstEntry, bucket_of(ulKey1, ulKey2, pstTbl));
    pstTbl->iEntryCount++;
    return 1;
}

void *hash2_find(uint32_t ulKey1, uint32_t ulKey2, const hash2_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->ppstRows == nullptr)
        return nullptr;
    for (queue_node *pst = bucket_of(ulKey1, ulKey2, pstTbl)->first; pst != nullptr; pst = pst->next) {
        hash2_entry *pstEntry = reinterpret_cast<hash2_entry *>(pst);
        // Both full keys are compared because different pairs share a bucket: with 4 rows and 8
        // buckets, (2, 5) and (10, 21) both land in row 2, bucket 5.
        if (pstEntry->ulKey1 == ulKey1 && pstEntry->ulKey2 == ulKey2)
            return pstEntry->pvValue;
    }
    return nullptr;
}

int hash2_del_key(uint32_t ulKey, hash_release_func pfRelease, hash2_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->ppstRows == nullptr)
        return 0;
    // Entries with key1 == ulKey all live in one row; those with key2 == ulKey in one bucket
    // column across the rows.
    queue *pstRow = pstTbl->ppstRows[ulKey % static_cast<uint32_t>(pstTbl->iRowCount)];
    for (int b = 0; b < pstTbl->iBucketCount; ++b)
        del_key_in_bucket(&pstRow[b], ulKey, pfRelease, pstTbl);
    // With 4 rows and 8 buckets, key 10 sweeps row 2 and then column 2. Bucket 2 of row 2 is
    // visited twice, but the first pass has already unlinked its matches, so nothing is freed
    // twice.
    const uint32_t ulCol = ulKey % static_cast<uint32_t>(pstTbl->iBucketCount);
    for (int r = 0; r < pstTbl->iRowCount; ++r)
        del_key_in_bucket(&pstTbl->ppstRows[r][ulCol], ulKey, pfRelease, pstTbl);
    return 0;
}

// Removes one entry per call, the oldest match; a duplicate pair stays until it is deleted in
// turn.
int hash2_delete(uint32_t ulKey1, uint32_t ulKey2, hash_release_func pfRelease, hash2_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->ppstRows == nullptr)
        return 0;
    queue *pstBucket = bucket_of(ulKey1, ulKey2, pstTbl);
    for (queue_node *pst = pstBucket->first; pst != nullptr; pst = pst->next) {
        hash2_entry *pstEntry = reinterpret_cast<hash2_entry *>(pst);
        if (pstEntry->ulKey1 == ulKey1 && pstEntry->ulKey2 == ulKey2) {
            queue_delete(pstEntry, pstBucket);
            free_entry(pstEntry, pfRelease, pstTbl);
            return 1;
        }
    }
    return 0;
}

void hash2_destroy(hash_release_func pfRelease, hash2_tbl *pstTbl)
{
    if (pstTbl == nullptr)
        return;
    if (pstTbl->ppstRows != nullptr) {
        for (int r = 0; r < pstTbl->iRowCount; ++r) {
            for (int b = 0; b < pstTbl->iBucketCount; ++b) {
                // The detached node can be cast back to an entry because the link is its first
                // member.
                while (void *pv = queue_detach(&pstTbl->ppstRows[r][b]))
                    free_entry(static_cast<hash2_entry *>(pv), pfRelease, pstTbl);
            }
            os_free(pstTbl->ppstRows[r]);
        }
        os_free(pstTbl->ppstRows);
    }
    // Clearing the fields makes a second destroy do nothing.
    pstTbl->ppstRows = nullptr;
    pstTbl->iRowCount = 0;
    pstTbl->iBucketCount = 0;
    pstTbl->iEntryCount = 0;
}

int hash2_size(const hash2_tbl *pstTbl)
{
    return pstTbl == nullptr ? 0 : pstTbl->iEntryCount;
}
