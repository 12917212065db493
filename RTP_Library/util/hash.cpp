// Chained hash of unsigned 32-bit keys to owned values. Each bucket is a queue of entries the
// table allocates. Not thread-safe: the owner guards the table.
#include "hash.h"

#include "wrapper_sys.h"

namespace {

// Entries are cast to and from queue_node pointers, so link has to stay at offset 0.
struct hash_entry {
    queue_node link;   // first member: the entry is a queue node
    uint32_t ulKey;
    void *pvValue;
};

// The bucket count must be above zero here. hash_init refuses less, and callers test pstBuckets
// first because hash_destroy leaves a null array with a count of 0.
queue *bucket_of(uint32_t ulKey, const hash_tbl *pstTbl)
{
    return &pstTbl->pstBuckets[ulKey % static_cast<uint32_t>(pstTbl->iBucketCount)];
}

}  // namespace

// Returns 1 on success and -1 on bad arguments or failed allocation, in which case the table is
// left as it was. A table already in use must be destroyed first, or its old buckets leak.
int hash_init(int iBuckets, hash_tbl *pstTbl)
{
    if (pstTbl == nullptr || iBuckets <= 0)
        return -1;
    queue *pstBuckets = static_cast<queue *>(os_malloc(sizeof(queue) * static_cast<size_t>(iBuckets)));
    if (pstBuckets == nullptr)
        return -1;
    for (int i = 0; i < iBuckets; ++i)
        queue_init(&pstBuckets[i]);
    pstTbl->pstBuckets = pstBuckets;
    pstTbl->iBucketCount = iBuckets;
    pstTbl->iEntryCount = 0;
    return 1;
}

// Equal keys are not looked for: a second insert adds a second entry, and hash_delete removes one
// per call. On -1 the table has not taken the value, so the caller still owns it.
int hash_insert(uint32_t ulKey, void *pvValue, hash_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->pstBuckets == nullptr)
        return -1;
    hash_entry *pstEntry = static_cast<hash_entry *>(os_malloc(sizeof(hash_entry)));
    if (pstEntry == nullptr)
        return -1;
    pstEntry->ulKey = ulKey;
    pstEntry->pvValue = pvValue;
    queue_attach(pstEntry, bucket_of(ulKey, pstTbl));
    pstTbl->iEntryCount++;
    return 1;
}

// The value stays owned by the table, so the pointer is good only until its entry is deleted. A
// stored null looks the same as a missing key.
void *hash_find(uint32_t ulKey, const hash_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->pstBuckets == nullptr)
        return nullptr;
    for (queue_node *pst = bucket_of(ulKey, pstTbl)->first; pst != nullptr; pst = pst->next) {
        hash_entry *pstEntry = reinterpret_cast<hash_entry *>(pst);
        if (pstEntry->ulKey == ulKey)
            return pstEntry->pvValue;
    }
    return nullptr;
}

int hash_delete(uint32_t ulKey, hash_release_func pfRelease, hash_tbl *pstTbl)
{
    if (pstTbl == nullptr || pstTbl->pstBuckets == nullptr)
        return 0;
    queue *pstBucket = bucket_of(ulKey, pstTbl);
    for (queue_node *pst = pstBucket->first; pst != nullptr; pst = pst->next) {
        hash_entry *pstEntry = reinterpret_cast<hash_entry *>(pst);
        if (pstEntry->ulKey != ulKey)
            continue;
        // Unlink before freeing, since the link lives inside the entry. Returning straight after
        // also keeps the loop from reading pst->next in freed memory.
        queue_delete(pstEntry, pstBucket);
        hash_release_value(pfRelease, pstEntry->pvValue);
        os_free(pstEntry);
        pstTbl->iEntryCount--;
        return 1;
    }
    return 0;
}

void hash_destroy(hash_release_func pfRelease, hash_tbl *pstTbl)
{
    if (pstTbl == nullptr)
        return;
    if (pstTbl->pstBuckets != nullptr) {
        for (int i = 0; i < pstTbl->iBucketCount; ++i) {
            // Detaching empties the bucket from the front until null comes back, so no freed entry
            // is still linked.
            while (void *pv = queue_detach(&pstTbl->pstBuckets[i])) {
                hash_entry *pstEntry = static_cast<hash_entry *>(pv);
                hash_release_value(pfRelease, pstEntry->pvValue);
                os_free(pstEntry);
            }
        }
        os_free(pstTbl->pstBuckets);
    }
    // Clearing the fields makes a second destroy harmless and lets later finds and inserts fail
    // cleanly until hash_init runs again.
    pstTbl->pstBuckets = nullptr;
    pstTbl->iBucketCount = 0;
    pstTbl->iEntryCount = 0;
}

// With no release function the value goes to os_free, so it must come from the matching allocator.
void hash_release_value(hash_release_func pfRelease, void *pvValue)
{
    if (pfRelease != nullptr)
        pfRelease(pvValue);
    else
        os_free(pvValue);
}

int hash_size(const hash_tbl *pstTbl)
{
    return pstTbl == nullptr ? 0 : pstTbl->iEntryCount;
}
