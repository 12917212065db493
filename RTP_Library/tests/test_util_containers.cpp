// Intrusive queue and the two chained hash tables, over their edge cases.
#include <gtest/gtest.h>

#include <vector>

#include "hash.h"
#include "hash2.h"
#include "queue.h"
#include "wrapper_sys.h"

namespace {

// Exercises an intrusive queue and two hash tables, one with a single key and one with a key pair.
// The queue tests link items that live in the fixture, so nothing is allocated or freed there. The
// hash tests insert heap integers that the table releases on delete or destroy, through a callback
// or with os_free. A global counter, zeroed shortly before the call being measured, shows how many
// values the callback received.
struct item {
    // Must stay the first member: ids casts a queue_node pointer straight to item, and the tests
    // compare node addresses with item addresses.
    queue_node link;
    int iId;
};

// Walks from first along next and does not look at last, so a wrong tail pointer goes unnoticed
// here; tests check q.last directly or attach once more and list again.
std::vector<int> ids(const queue &q)
{
    std::vector<int> v;
    for (queue_node *p = q.first; p != nullptr; p = p->next)
        v.push_back(reinterpret_cast<item *>(p)->iId);
    return v;
}

// SetUp runs before each test, so each starts with an empty queue and items numbered 0 to 4 by
// their index. The link fields are left unset, because a node gets its next pointer when it is
// attached or inserted.
class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        queue_init(&q);
        for (int i = 0; i < 5; ++i)
            aItems[i].iId = i;
    }
    queue q;
    item aItems[5];
};

TEST_F(Queue, AttachDetachIsFifo)
{
    EXPECT_EQ(queue_detach(&q), nullptr);
    for (int i = 0; i < 3; ++i)
        queue_attach(&aItems[i], &q);
    EXPECT_EQ(queue_size(&q), 3);
    EXPECT_EQ(ids(q), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(queue_detach(&q), &aItems[0]);
    EXPECT_EQ(queue_detach(&q), &aItems[1]);
    EXPECT_EQ(queue_detach(&q), &aItems[2]);
    EXPECT_EQ(queue_detach(&q), nullptr);
    EXPECT_EQ(queue_size(&q), 0);
    EXPECT_EQ(q.first, nullptr);
    queue_attach(&aItems[3], &q);   // a stale last pointer is not trusted
    EXPECT_EQ(ids(q), (std::vector<int>{3}));
}

TEST_F(Queue, AttachClearsTheNodesNext)
{
    // Plants a leftover link to item 4; if attach kept it, a walk from the head would run on into
    // a node that was not queued.
    aItems[0].link.next = &aItems[4].link;
    queue_attach(&aItems[0], &q);
    EXPECT_EQ(aItems[0].link.next, nullptr);
}

TEST_F(Queue, InsertPositions)
{
    // Item 4 is not in the queue, yet the call succeeds: with an empty queue the position argument
    // does not matter.
    EXPECT_EQ(queue_insert(&aItems[4], &aItems[1], &q), &aItems[1]);   // empty: the only node
    EXPECT_EQ(ids(q), (std::vector<int>{1}));
    queue_insert(nullptr, &aItems[0], &q);                            // at the head
    EXPECT_EQ(ids(q), (std::vector<int>{0, 1}));
    queue_insert(&aItems[1], &aItems[3], &q);                         // after the last: tail
    EXPECT_EQ(q.last, &aItems[3].link);
    // An insert in the middle must leave last at item 3; the attach of item 4 further down would
    // otherwise land in the wrong place.
    queue_insert(&aItems[1], &aItems[2], &q);                         // in the middle
    EXPECT_EQ(ids(q), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue_size(&q), 4);
    queue_attach(&aItems[4], &q);
    EXPECT_EQ(ids(q), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Queue, DeleteTailFixesLast)
{
    for (int i = 0; i < 3; ++i)
        queue_attach(&aItems[i], &q);
    EXPECT_EQ(queue_delete(&aItems[2], &q), &aItems[2]);
    // With the tail gone, last has to step back to item 1, or the next attach would link item 3
    // behind a removed node and the list would end at 1.
    EXPECT_EQ(q.last, &aItems[1].link);
    queue_attach(&aItems[3], &q);
    EXPECT_EQ(ids(q), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(queue_size(&q), 3);
}

TEST_F(Queue, DeleteHeadMiddleAndOnly)
{
    for (int i = 0; i < 3; ++i)
        queue_attach(&aItems[i], &q);
    // The order matters: first a node with neighbours on both sides, then the head, then the only
    // node left, which must empty the queue.
    EXPECT_EQ(queue_delete(&aItems[1], &q), &aItems[1]);
    EXPECT_EQ(ids(q), (std::vector<int>{0, 2}));
    EXPECT_EQ(queue_delete(&aItems[0], &q), &aItems[0]);
    EXPECT_EQ(ids(q), (std::vector<int>{2}));
    EXPECT_EQ(queue_delete(&aItems[2], &q), &aItems[2]);
    EXPECT_EQ(q.first, nullptr);
    EXPECT_EQ(queue_size(&q), 0);
    queue_attach(&aItems[4], &q);
    EXPECT_EQ(ids(q), (std::vector<int>{4}));
}

TEST_F(Queue, DeleteOfAbsentNodeChangesNothing)
{
    // Tried on an empty queue first, then on a filled one; both give a null result, and the second
    // also leaves size and tail alone.
    EXPECT_EQ(queue_delete(&aItems[0], &q), nullptr);
    queue_attach(&aItems[0], &q);
    queue_attach(&aItems[1], &q);
    EXPECT_EQ(queue_delete(&aItems[3], &q), nullptr);
    EXPECT_EQ(ids(q), (std::vector<int>{0, 1}));
    EXPECT_EQ(queue_size(&q), 2);
    EXPECT_EQ(q.last, &aItems[1].link);
}

// Shared by the hash tests, so each test sets it to 0 before the call whose releases it counts.
int g_iReleased = 0;
// Release callback for the tables: it must free the value as well as count it, since the table
// gives up its pointer.
void count_release(void *pv)
{
    ++g_iReleased;
    os_free(pv);
}

// Allocates with os_malloc because the value is later released with os_free, by count_release or
// by the table itself when no callback is given.
int *new_int(int v)
{
    int *p = static_cast<int *>(os_malloc(sizeof(int)));
    *p = v;
    return p;
}

TEST(Hash, InitRejectsNoBuckets)
{
    hash_tbl t{};
    // Results are 1 for success and -1 for a refused count or a null table; a single bucket is the
    // smallest accepted size.
    EXPECT_EQ(hash_init(0, &t), -1);
    EXPECT_EQ(hash_init(-4, &t), -1);
    EXPECT_EQ(hash_init(1, nullptr), -1);
    ASSERT_EQ(hash_init(1, &t), 1);
    EXPECT_EQ(hash_size(&t), 0);
    hash_destroy(nullptr, &t);
}

TEST(Hash, DuplicateKeysFirstInsertedWins)
{
    hash_tbl t{};
    ASSERT_EQ(hash_init(7, &t), 1);
    int *pA = new_int(1), *pB = new_int(2);
    ASSERT_EQ(hash_insert(10, pA, &t), 1);
    // A repeated key is neither refused nor replaced: both entries stay, and the size becomes 2.
    ASSERT_EQ(hash_insert(10, pB, &t), 1);
    EXPECT_EQ(hash_size(&t), 2);
    EXPECT_EQ(hash_find(10, &t), pA);
    g_iReleased = 0;
    EXPECT_EQ(hash_delete(10, count_release, &t), 1);   // only the first entry goes
    EXPECT_EQ(g_iReleased, 1);
    EXPECT_EQ(hash_find(10, &t), pB);
    EXPECT_EQ(hash_size(&t), 1);
    EXPECT_EQ(hash_delete(10, nullptr, &t), 1);          // released with os_free
    EXPECT_EQ(hash_delete(10, nullptr, &t), 0);
    EXPECT_EQ(hash_find(10, &t), nullptr);
    hash_destroy(nullptr, &t);
}

TEST(Hash, KeysSharingABucketStayApart)
{
    hash_tbl t{};
    ASSERT_EQ(hash_init(7, &t), 1);
    // 1, 8 and 15 all leave remainder 1 when divided by 7, as does the absent key 22 used below.
    // The two keys with the top bit set would turn negative if handled as signed.
    const uint32_t aulKeys[] = {1, 8, 15, 0xFFFFFFFFu, 0x80000000u, 0};
    for (uint32_t k : aulKeys)
        ASSERT_EQ(hash_insert(k, new_int(static_cast<int>(k & 0xFFFF)), &t), 1);
    for (uint32_t k : aulKeys) {
        int *p = static_cast<int *>(hash_find(k, &t));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, static_cast<int>(k & 0xFFFF));
    }
    EXPECT_EQ(hash_find(22, &t), nullptr);
    EXPECT_EQ(hash_delete(22, nullptr, &t), 0);
    // Takes out the key inserted between 1 and 15, so the two lookups that follow show the others
    // are still reachable.
    EXPECT_EQ(hash_delete(8, nullptr, &t), 1);
    EXPECT_NE(hash_find(1, &t), nullptr);
    EXPECT_NE(hash_find(15, &t), nullptr);
    g_iReleased = 0;
    hash_destroy(count_release, &t);
    // Six values went in and one was deleted above, so five are left to release.
    EXPECT_EQ(g_iReleased, 5);
    EXPECT_EQ(t.iEntryCount, 0);
    EXPECT_EQ(t.iBucketCount, 0);
    EXPECT_EQ(t.pstBuckets, nullptr);
    hash_destroy(nullptr, &t);   // destroying twice is harmless
    hash_destroy(nullptr, nullptr);
}

TEST(Hash2, InitRejectsNoRowsOrBuckets)
{
    hash2_tbl t{};
    EXPECT_EQ(hash2_init(0, 4, &t), -1);
    EXPECT_EQ(hash2_init(4, 0, &t), -1);
    EXPECT_EQ(hash2_init(-1, 4, &t), -1);
    ASSERT_EQ(hash2_init(3, 4, &t), 1);
    EXPECT_EQ(hash2_size(&t), 0);
    hash2_destroy(nullptr, &t);
}

TEST(Hash2, FindNeedsBothKeys)
{
    hash2_tbl t{};
    ASSERT_EQ(hash2_init(3, 4, &t), 1);
    int *pA = new_int(1);
    ASSERT_EQ(hash2_insert(5, 9, pA, &t), 1);
    EXPECT_EQ(hash2_find(5, 9, &t), pA);
    EXPECT_EQ(hash2_find(9, 5, &t), nullptr);
    // 13 and 9 both leave 1 modulo 4, and 8 and 5 both leave 2 modulo 3, so only a comparison of
    // the full keys can tell these entries apart.
    EXPECT_EQ(hash2_find(5, 13, &t), nullptr);   // same bucket, other key2
    EXPECT_EQ(hash2_find(8, 9, &t), nullptr);    // same row, other key1
    hash2_destroy(nullptr, &t);
}

TEST(Hash2, DelKeyMatchesEitherKey)
{
    hash2_tbl t{};
    ASSERT_EQ(hash2_init(3, 4, &t), 1);
    ASSERT_EQ(hash2_insert(7, 100, new_int(1), &t), 1);   // key1 matches
    ASSERT_EQ(hash2_insert(200, 7, new_int(2), &t), 1);   // key2 matches
    ASSERT_EQ(hash2_insert(7, 7, new_int(3), &t), 1);     // both match
    ASSERT_EQ(hash2_insert(1, 2, new_int(4), &t), 1);     // neither
    // 10 and 7 both leave 1 modulo 3, 11 and 7 both leave 3 modulo 4; a deletion that went by
    // position instead of key would take this entry too.
    ASSERT_EQ(hash2_insert(10, 11, new_int(5), &t), 1);   // shares row and column, neither key
    g_iReleased = 0;
    // The result is 0 although three entries go, and also 0 further down when nothing matches, so
    // the removals are measured by the callback counter and the size.
    EXPECT_EQ(hash2_del_key(7, count_release, &t), 0);
    EXPECT_EQ(g_iReleased, 3);
    EXPECT_EQ(hash2_size(&t), 2);
    EXPECT_EQ(hash2_find(7, 100, &t), nullptr);
    EXPECT_EQ(hash2_find(200, 7, &t), nullptr);
    EXPECT_EQ(hash2_find(7, 7, &t), nullptr);
    EXPECT_NE(hash2_find(1, 2, &t), nullptr);
    EXPECT_NE(hash2_find(10, 11, &t), nullptr);
    EXPECT_EQ(hash2_del_key(12345, nullptr, &t), 0);
    EXPECT_EQ(hash2_size(&t), 2);
    hash2_destroy(nullptr, &t);
}

TEST(Hash2, DeleteOneAndDestroyReleasesAll)
{
    hash2_tbl t{};
    ASSERT_EQ(hash2_init(2, 2, &t), 1);
    int *pFirst = new_int(1);
    ASSERT_EQ(hash2_insert(0xFFFFFFFFu, 3, pFirst, &t), 1);
    ASSERT_EQ(hash2_insert(0xFFFFFFFFu, 3, new_int(2), &t), 1);
    ASSERT_EQ(hash2_insert(4, 4, new_int(3), &t), 1);
    EXPECT_EQ(hash2_find(0xFFFFFFFFu, 3, &t), pFirst);
    // Of the two entries with equal keys the older one goes, so the lookup below finds the value
    // 2.
    EXPECT_EQ(hash2_delete(0xFFFFFFFFu, 3, nullptr, &t), 1);
    EXPECT_EQ(*static_cast<int *>(hash2_find(0xFFFFFFFFu, 3, &t)), 2);
    EXPECT_EQ(hash2_delete(9, 9, nullptr, &t), 0);
    g_iReleased = 0;
    hash2_destroy(count_release, &t);
    // Three entries were inserted and one deleted, which leaves two for destroy to release.
    EXPECT_EQ(g_iReleased, 2);
    EXPECT_EQ(t.iEntryCount, 0);
    EXPECT_EQ(t.iRowCount, 0);
    EXPECT_EQ(t.ppstRows, nullptr);
    hash2_destroy(nullptr, nullptr);
}

}  // namespace
