// jt_session_db: the table of open library instances (resources, by rid and pname) and their
// users (sids), each resource's parameter information and frame records, and the shared-frame
// protocol that serves one fetched frame to every started sid in lock-step.
//
// Threads: the RTSP thread (add/remove, start, close, parameter queries) and one sender thread
// per stream (get, release).
// Locks, in order: a family's open mutex (the caller's), an entry's release mutex, the entry's
// encoder mutex, then mutex_entry. mutex_entry guards the list, every sid list, every record
// and counter of an entry; it is held only inside one call and never while calling a family.
// mutex_sid guards cur_sid. The encoder mutex serialises fetches with the decision to fetch;
// the release mutex serialises marking, completing, handing back and publishing a frame.
//
// Hand-off cost: with tens of senders on one encoder every frame wakes all of them at once.
// A release that does not complete the frame marks it with one pass through mutex_entry and
// no other lock, and sleeps on a futex word of the entry instead of the release condition:
// the condition would make every woken waiter re-take the release mutex one after the other,
// a chain of tens of futex hand-overs per frame. Waking is spread: the completing release
// wakes a few waiters and each woken one wakes a few more before going on, so that no one
// thread pays for tens of wake-ups. Woken waiters leave on an atomic read of the published
// generation, and a get of a frame already in progress takes it with one pass through
// mutex_entry, without the encoder mutex. Gets that arrive while another get fetches wait on
// a futex word too and are all let go when the fetch ends, instead of queueing on the
// encoder mutex, which lets its waiters through one unlock at a time. Sids are found through
// an index and "does a started sid still hold the frame" is a count, so that no call walks a
// list of tens of sids under mutex_entry.
#include "jt_session_db.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

struct session_db_entry;

struct session_db_sid {
    uint32_t ulSid;
    int iStatus;               // changed only through set_status (keeps iHolding right)
    session_db_sid *pstNext;
    session_db_entry *pstEntry;
};

struct session_db_entry {
    uint32_t ulRid;                          // immutable
    char acPname[JT_SESSION_DB_PNAME_MAX + 1];   // immutable
    session_db_entry *pstNext;               // mutex_entry
    session_db_sid *pstSidHead;              // mutex_entry
    pthread_mutex_t stEncMutex;
    pthread_mutex_t stRelMutex;
    pthread_cond_t stRelCond;
    // All below: mutex_entry.
    session_db_para_info stParaInfo;         // pucSps/pucPps/pucConfig: owned buffers
    session_db_para_info_mjpeg stParaMjpeg;
    session_db_es_info stEsInfo;             // current frame record
    session_db_es_info stEsInfoMjpeg;
    uint8_t aucEzoom[JT_SESSION_DB_EZOOM_SIZE];
    int iStartFlag;
    // Sids whose status is neither 0 nor 3: the frame completes when this reaches 0. Kept
    // as a count because every release asks, and walking tens of sids each time under the
    // one database mutex serialised the senders of a frame.
    int iHolding;
    uint64_t ullGeneration;    // completed frames
    bool bFrameOutstanding;    // a fetched frame not yet handed back to the library
    bool bInProgress;          // started sids are on the current frame: no new fetch
    // Protocol calls running on this entry (del_rid waits for 0): taken under mutex_entry
    // while the entry is listed, given back without it (a leaving release takes no lock).
    std::atomic<int> iUsers;
    // Written under the release mutex only, read without a lock by waiting releases.
    std::atomic<uint64_t> aPublished;   // ullGeneration once its completion (hand-back
                                        // included) is over; a waiting release ends when
                                        // it passes the generation it marked in
    // Where the releases that marked generation g sleep: astWake[g & 1]. Two words, so that
    // the wake-ups passed on among the waiters of one frame never land on a waiter of the
    // next one (which cannot exist before all of them have woken: it needs their marks).
    struct WakeWord {
        std::atomic<uint32_t> aSeq;      // moves on every publish and close: re-check
        std::atomic<int> aSleepers;      // waiters between announcing and leaving a sleep
    } astWake[2];
    // Gets that find a fetch running wait here rather than on the encoder mutex, whose
    // waiters would be let through one unlock at a time; moves when the fetch ends.
    WakeWord stFetchWake;
    bool bFetching;   // mutex_entry: a get has claimed the fetch
};

constexpr int kWakeFanOut = 2;   // wake-ups a waker hands out itself

// Adaptive: its sections are a few list steps long, so a short spin is cheaper than sleeping
// when the woken senders of a frame arrive together.
pthread_mutex_t mutex_entry = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t users_cond = PTHREAD_COND_INITIALIZER;   // with mutex_entry: iUsers fell
pthread_mutex_t mutex_sid = PTHREAD_MUTEX_INITIALIZER;
session_db_entry *entry_start = nullptr;   // mutex_entry
uint32_t cur_sid = 0;                      // mutex_sid
// Every sid of a listed entry, for lookups without walking the lists (each sender looks its
// sid up several times per frame, and the sender of a shared frame every member's twice, all
// under mutex_entry). Open addressing with linear probing: a lookup reads the slot's line and
// then the node, where a node-based map reads a bucket, the node before and the node itself.
// mutex_entry. Plain data that nothing destroys, so that a sender still running while the
// process exits finds it intact.
class SidIndex {
public:
    session_db_sid *find(uint32_t sid) const
    {
        if (slots_ == nullptr)
            return nullptr;
        for (uint32_t i = home(sid);; i = (i + 1) & mask_) {
            if (slots_[i].node == nullptr)
                return nullptr;
            if (slots_[i].sid == sid)
                return slots_[i].node;
        }
    }

    // False when the table cannot grow (nothing changed then); the sid must not be in it.
    bool insert(uint32_t sid, session_db_sid *node)
    {
        if (2 * (count_ + 1) > (slots_ == nullptr ? 0 : mask_ + 1) && !grow())
            return false;
        put(sid, node);
        ++count_;
        return true;
    }

    void erase(uint32_t sid)
    {
        if (slots_ == nullptr)
            return;
        uint32_t i = home(sid);
        while (slots_[i].node != nullptr && slots_[i].sid != sid)
            i = (i + 1) & mask_;
        if (slots_[i].node == nullptr)
            return;
        // Backward shift: each later slot of the run moves into the hole unless its home lies
        // cyclically after the hole, so that no lookup meets an empty slot before its sid.
        for (uint32_t j = (i + 1) & mask_; slots_[j].node != nullptr; j = (j + 1) & mask_) {
            const uint32_t k = home(slots_[j].sid);
            if (((j - k) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --count_;
    }

    void clear()
    {
        for (uint32_t i = 0; slots_ != nullptr && i <= mask_; ++i)
            slots_[i] = Slot{};
        count_ = 0;
    }

private:
    struct Slot {
        uint32_t sid;
        session_db_sid *node;   // nullptr: free
    };

    uint32_t home(uint32_t sid) const { return (sid * 0x9E3779B1u) >> shift_; }

    void put(uint32_t sid, session_db_sid *node)
    {
        uint32_t i = home(sid);
        while (slots_[i].node != nullptr)
            i = (i + 1) & mask_;
        slots_[i] = Slot{sid, node};
    }

    bool grow()
    {
        const uint32_t old = slots_ == nullptr ? 0 : mask_ + 1;
        const uint32_t size = old == 0 ? 64 : 2 * old;
        Slot *fresh = new (std::nothrow) Slot[size]();
        if (fresh == nullptr)
            return false;
        Slot *previous = slots_;
        slots_ = fresh;
        mask_ = size - 1;
        shift_ = static_cast<uint32_t>(32 - __builtin_ctz(size));
        for (uint32_t i = 0; i < old; ++i)
            if (previous[i].node != nullptr)
                put(previous[i].sid, previous[i].node);
        delete[] previous;
        return true;
    }

    Slot *slots_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t shift_ = 0;
    uint32_t count_ = 0;
};
static_assert(std::is_trivially_destructible_v<SidIndex>);
SidIndex sid_index;

struct EntryLock {
    EntryLock() { pthread_mutex_lock(&mutex_entry); }
    ~EntryLock() { pthread_mutex_unlock(&mutex_entry); }
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;
};

// --- lookups (mutex_entry held) -----------------------------------------------------------
session_db_entry *find_rid(uint32_t rid)
{
    for (session_db_entry *e = entry_start; e != nullptr; e = e->pstNext)
        if (e->ulRid == rid)
            return e;
    return nullptr;
}

session_db_entry *find_pname(const char *pname)
{
    for (session_db_entry *e = entry_start; e != nullptr; e = e->pstNext)
        if (std::strcmp(e->acPname, pname) == 0)
            return e;
    return nullptr;
}

session_db_sid *find_sid_node(uint32_t sid)
{
    return sid_index.find(sid);
}

// The sid's node if it still belongs to e.
session_db_sid *find_sid_in(session_db_entry *e, uint32_t sid)
{
    session_db_sid *s = find_sid_node(sid);
    return s != nullptr && s->pstEntry == e ? s : nullptr;
}

session_db_entry *find_sid(uint32_t sid, session_db_sid **ppSid)
{
    session_db_sid *s = find_sid_node(sid);
    if (s == nullptr)
        return nullptr;
    if (ppSid != nullptr)
        *ppSid = s;
    return s->pstEntry;
}

// Calls fn(i, node of pulSids[i] or nullptr) for each sid in order. A group's pass looks a few
// sids up ahead of its work and asks for their nodes then, so that the index slots and nodes,
// which the group's sends push out of the cache between its passes, load side by side rather
// than one miss after another.
template <class Fn>
void for_each_sid_node(const uint32_t *pulSids, int iCount, Fn fn)
{
    constexpr int kAhead = 8;
    session_db_sid *nodes[kAhead];
    for (int base = 0; base < iCount; base += kAhead) {
        const int n = iCount - base < kAhead ? iCount - base : kAhead;
        for (int k = 0; k < n; ++k) {
            nodes[k] = find_sid_node(pulSids[base + k]);
            if (nodes[k] != nullptr)
                __builtin_prefetch(nodes[k], 1);
        }
        for (int k = 0; k < n; ++k)
            fn(base + k, nodes[k]);
    }
}

bool is_holding(int status)
{
    return status != JT_SESSION_DB_OPENED && status != JT_SESSION_DB_RELEASED;
}

void set_status(session_db_entry *e, session_db_sid *s, int status)
{
    e->iHolding += (is_holding(status) ? 1 : 0) - (is_holding(s->iStatus) ? 1 : 0);
    s->iStatus = status;
}

// Unlinks s from e's list and the index, and frees it.
void remove_sid(session_db_entry *e, session_db_sid **pp)
{
    session_db_sid *s = *pp;
    set_status(e, s, JT_SESSION_DB_OPENED);
    *pp = s->pstNext;
    sid_index.erase(s->ulSid);
    delete s;
}

// 1 when a sid of e has a status that is neither 0 nor status.
int check_status(const session_db_entry *e, int status)
{
    if (status == JT_SESSION_DB_RELEASED)
        return e->iHolding > 0 ? 1 : 0;
    for (const session_db_sid *s = e->pstSidHead; s != nullptr; s = s->pstNext)
        if (s->iStatus != JT_SESSION_DB_OPENED && s->iStatus != status)
            return 1;
    return 0;
}

void reset_status(session_db_entry *e)
{
    for (session_db_sid *s = e->pstSidHead; s != nullptr; s = s->pstNext)
        if (s->iStatus == JT_SESSION_DB_RELEASED)
            set_status(e, s, JT_SESSION_DB_STARTED);
}

void free_owned(session_db_para_info &info)
{
    std::free(info.pucSps);
    std::free(info.pucPps);
    std::free(info.pucConfig);
    info.pucSps = info.pucPps = info.pucConfig = nullptr;
}

void free_entry(session_db_entry *e)
{
    session_db_sid *s = e->pstSidHead;
    while (s != nullptr) {
        session_db_sid *next = s->pstNext;
        delete s;
        s = next;
    }
    free_owned(e->stParaInfo);
    pthread_cond_destroy(&e->stRelCond);
    pthread_mutex_destroy(&e->stRelMutex);
    pthread_mutex_destroy(&e->stEncMutex);
    delete e;
}

// Takes a use of the entry that holds sid (mutex_entry taken here); null when unknown.
session_db_entry *acquire_by_sid(uint32_t sid)
{
    EntryLock lk;
    session_db_entry *e = find_sid(sid, nullptr);
    if (e != nullptr)
        ++e->iUsers;
    return e;
}

// The entry may be freed as soon as the count drops: only globals are touched after it.
void release_use(session_db_entry *e)
{
    if (e->iUsers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under mutex_entry, so that a del_rid between its check and its wait is not missed.
        EntryLock lk;
        pthread_cond_broadcast(&users_cond);
    }
}

// Completes the current frame when no started sid of e still holds it (mutex_entry held):
// statuses 3 become 1 and the generation moves. *pbHandBack is set when the frame is to be
// handed back (want_hand_back and not handed back before); *pstFrame then holds it.
bool complete_if_done(session_db_entry *e, bool want_hand_back, bool *pbHandBack, session_db_es_info *pstFrame)
{
    *pbHandBack = false;
    if (check_status(e, JT_SESSION_DB_RELEASED) != 0)
        return false;
    reset_status(e);
    ++e->ullGeneration;
    e->bInProgress = false;
    if (want_hand_back && e->bFrameOutstanding) {
        *pstFrame = e->stEsInfo;
        e->bFrameOutstanding = false;
        *pbHandBack = true;
    }
    return true;
}

void futex_wake(std::atomic<uint32_t> *word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Sleeps while the word still holds seen (returns at once if it moved; may return early).
void futex_wait(std::atomic<uint32_t> *word, uint32_t seen)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Moves the word and wakes count of its sleepers (the seq_cst pair with wait_change: either
// the waker sees the sleeper announced, or the sleeper sees the word moved).
void bump(session_db_entry::WakeWord &w, int count)
{
    w.aSeq.fetch_add(1, std::memory_order_seq_cst);
    if (w.aSleepers.load(std::memory_order_seq_cst) > 0)
        futex_wake(&w.aSeq, count);
}

// Returns once the word has moved past seen, then passes the wake-up on.
void wait_change(session_db_entry::WakeWord &w, uint32_t seen)
{
    while (w.aSeq.load(std::memory_order_acquire) == seen) {
        w.aSleepers.fetch_add(1, std::memory_order_seq_cst);
        if (w.aSeq.load(std::memory_order_seq_cst) == seen)
            futex_wait(&w.aSeq, seen);
        w.aSleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
    // Every waiter that leaves wakes a few more while some still sleep, so the wake-ups run
    // on many cores at once and all sleepers are reached.
    if (w.aSleepers.load(std::memory_order_seq_cst) > 0)
        futex_wake(&w.aSeq, kWakeFanOut);
}

// Ends the waits of a completion that made the generation new_generation (release mutex
// held, after any hand-back, so that no waiter leaves before the frame went back). The
// release condition is broadcast too for anybody waiting on it from outside.
void publish_completion(session_db_entry *e, uint64_t new_generation)
{
    e->aPublished.store(new_generation, std::memory_order_release);
    bump(e->astWake[(new_generation - 1) & 1], kWakeFanOut);
    pthread_cond_broadcast(&e->stRelCond);
}

// After a close: every waiter re-checks (its sid may be gone, or the close completed).
void publish_close(session_db_entry *e, bool completed, uint64_t generation)
{
    if (completed)
        e->aPublished.store(generation, std::memory_order_release);
    bump(e->astWake[0], INT_MAX);
    bump(e->astWake[1], INT_MAX);
    pthread_cond_broadcast(&e->stRelCond);
}

// The get's step once the frame to serve is the current one (mutex_entry held).
void take_current(session_db_entry *e, session_db_sid *s, session_db_es_info *pstFrame)
{
    // An unstarted sid stays out of the lock-step: it neither holds nor releases frames.
    if (s->iStatus != JT_SESSION_DB_OPENED) {
        set_status(e, s, JT_SESSION_DB_TAKEN);
        // The frame stays current until every started sid has released it, even if the sids
        // holding it now close first: the others have not seen it yet.
        e->bInProgress = true;
    }
    *pstFrame = e->stEsInfo;
}

}  // namespace

extern "C" {

int jt_session_db_init(void)
{
    jt_session_db_exit();
    pthread_mutex_lock(&mutex_sid);
    cur_sid = 0;
    pthread_mutex_unlock(&mutex_sid);
    return 0;
}

int jt_session_db_exit(void)
{
    session_db_entry *list;
    {
        EntryLock lk;
        list = entry_start;
        entry_start = nullptr;
        sid_index.clear();
    }
    while (list != nullptr) {
        session_db_entry *next = list->pstNext;
        free_entry(list);
        list = next;
    }
    return 0;
}

int jt_session_db_add_rid(uint32_t ulRid, const char *pcPname)
{
    if (pcPname == nullptr || std::strlen(pcPname) > JT_SESSION_DB_PNAME_MAX)
        return -1;
    session_db_entry *e = new (std::nothrow) session_db_entry();
    if (e == nullptr)
        return -3;
    e->ulRid = ulRid;
    std::strcpy(e->acPname, pcPname);
    if (pthread_mutex_init(&e->stEncMutex, nullptr) != 0) {
        delete e;
        return -3;
    }
    if (pthread_mutex_init(&e->stRelMutex, nullptr) != 0) {
        pthread_mutex_destroy(&e->stEncMutex);
        delete e;
        return -3;
    }
    if (pthread_cond_init(&e->stRelCond, nullptr) != 0) {
        pthread_mutex_destroy(&e->stRelMutex);
        pthread_mutex_destroy(&e->stEncMutex);
        delete e;
        return -3;
    }
    int rc = 0;
    {
        EntryLock lk;
        if (find_pname(pcPname) != nullptr) {
            rc = -1;
        } else if (find_rid(ulRid) != nullptr) {
            rc = -2;
        } else {
            session_db_entry **tail = &entry_start;
            while (*tail != nullptr)
                tail = &(*tail)->pstNext;
            *tail = e;
        }
    }
    if (rc != 0)
        free_entry(e);
    return rc;
}

int jt_session_db_del_rid(uint32_t ulRid)
{
    session_db_entry *e = nullptr;
    {
        EntryLock lk;
        for (session_db_entry **pp = &entry_start; *pp != nullptr; pp = &(*pp)->pstNext)
            if ((*pp)->ulRid == ulRid) {
                e = *pp;
                *pp = e->pstNext;
                break;
            }
        if (e == nullptr)
            return 0;
        for (session_db_sid *s = e->pstSidHead; s != nullptr; s = s->pstNext)
            sid_index.erase(s->ulSid);
        // A release woken by the last close, or a get whose fetch the library close ended,
        // may still be on its way out through this entry's mutexes.
        while (e->iUsers.load(std::memory_order_acquire) > 0)
            pthread_cond_wait(&users_cond, &mutex_entry);
    }
    free_entry(e);
    return 0;
}

int jt_session_db_search_rid_from_pname(uint32_t *pulRid, const char *pcPname)
{
    if (pulRid == nullptr || pcPname == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_pname(pcPname);
    if (e == nullptr)
        return -1;
    *pulRid = e->ulRid;
    return 0;
}

int jt_session_db_search_pname_from_rid(char *pcPname, uint32_t ulRid)
{
    if (pcPname == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    std::strcpy(pcPname, e->acPname);
    return 0;
}

int jt_session_db_search_rid_from_sid(uint32_t *pulRid, uint32_t ulSid)
{
    if (pulRid == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_sid(ulSid, nullptr);
    if (e == nullptr)
        return -1;
    *pulRid = e->ulRid;
    return 1;
}

int jt_session_db_search_codec_from_sid(uint32_t *pulRid, uint32_t *pulCodec, uint32_t ulSid)
{
    if (pulRid == nullptr || pulCodec == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_sid(ulSid, nullptr);
    if (e == nullptr)
        return -1;
    *pulRid = e->ulRid;
    *pulCodec = e->stParaInfo.aulWord[JT_SESSION_DB_WORD_CODEC];
    return 1;
}

int jt_session_db_getsid(void)
{
    pthread_mutex_lock(&mutex_sid);
    uint32_t sid = cur_sid;
    cur_sid = (cur_sid + 1) & 0x7FFFFFFFu;   // stays a non-negative int
    pthread_mutex_unlock(&mutex_sid);
    return (int)sid;
}

int jt_session_db_add_sid(uint32_t ulSid, uint32_t ulRid)
{
    session_db_sid *node = new (std::nothrow) session_db_sid{ulSid, JT_SESSION_DB_OPENED, nullptr, nullptr};
    if (node == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr || find_sid(ulSid, nullptr) != nullptr) {
        delete node;
        return -1;
    }
    node->pstEntry = e;
    if (!sid_index.insert(ulSid, node)) {
        delete node;
        return -1;
    }
    session_db_sid **tail = &e->pstSidHead;
    while (*tail != nullptr)
        tail = &(*tail)->pstNext;
    *tail = node;
    return 0;
}

int jt_session_db_del_sid(uint32_t ulSid)
{
    EntryLock lk;
    session_db_entry *e = find_sid(ulSid, nullptr);
    if (e == nullptr)
        return -1;
    for (session_db_sid **pp = &e->pstSidHead; *pp != nullptr; pp = &(*pp)->pstNext)
        if ((*pp)->ulSid == ulSid) {
            remove_sid(e, pp);
            break;
        }
    return e->pstSidHead == nullptr ? 1 : 0;
}

int jt_session_db_set_status_from_sid(uint32_t ulSid, int iStatus)
{
    EntryLock lk;
    session_db_sid *s = nullptr;
    session_db_entry *e = find_sid(ulSid, &s);
    if (e == nullptr)
        return -1;
    set_status(e, s, iStatus);
    return 0;
}

int jt_session_db_chk_status_from_rid(uint32_t ulRid, int iStatus)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    return e == nullptr ? -1 : check_status(e, iStatus);
}

int jt_session_db_reset_status_from_rid(uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    reset_status(e);
    return 0;
}

int jt_session_db_set_start_flag_from_rid(uint32_t ulRid, int iFlag)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    e->iStartFlag = iFlag;
    return 0;
}

int jt_session_db_get_start_flag_from_rid(uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    return e == nullptr ? -1 : e->iStartFlag;
}

int jt_session_db_set_para_info_from_rid(uint32_t ulRid, const session_db_para_info *pstInfo)
{
    if (pstInfo == nullptr)
        return -1;
    session_db_para_info info = *pstInfo;
    info.pucSps = info.pucPps = info.pucConfig = nullptr;
    uint32_t codec = pstInfo->aulWord[JT_SESSION_DB_WORD_CODEC];
    if (codec == 1) {
        uint32_t sps_len = pstInfo->aulWord[JT_SESSION_DB_WORD_SPS_LEN];
        uint32_t pps_len = pstInfo->aulWord[JT_SESSION_DB_WORD_PPS_LEN];
        if (sps_len > JT_SESSION_DB_SPSPPS_SIZE || pps_len > JT_SESSION_DB_SPSPPS_SIZE ||
            (sps_len > 0 && pstInfo->pucSps == nullptr) || (pps_len > 0 && pstInfo->pucPps == nullptr))
            return -1;
        info.pucSps = static_cast<uint8_t *>(std::calloc(1, JT_SESSION_DB_SPSPPS_SIZE));
        info.pucPps = static_cast<uint8_t *>(std::calloc(1, JT_SESSION_DB_SPSPPS_SIZE));
        if (info.pucSps == nullptr || info.pucPps == nullptr) {
            free_owned(info);
            return -1;
        }
        if (sps_len > 0)
            std::memcpy(info.pucSps, pstInfo->pucSps, sps_len);
        if (pps_len > 0)
            std::memcpy(info.pucPps, pstInfo->pucPps, pps_len);
        info.aulWord[JT_SESSION_DB_WORD_SPS] = 0;
        info.aulWord[JT_SESSION_DB_WORD_PPS] = 0;
    } else if (codec == 4) {
        uint32_t len = pstInfo->aulWord[JT_SESSION_DB_WORD_CONFIG_LEN];
        if (len > 0 && pstInfo->pucConfig == nullptr)
            return -1;
        info.pucConfig = static_cast<uint8_t *>(std::malloc(len > 0 ? len : 1));
        if (info.pucConfig == nullptr)
            return -1;
        if (len > 0)
            std::memcpy(info.pucConfig, pstInfo->pucConfig, len);
        info.aulWord[JT_SESSION_DB_WORD_CONFIG] = 0;
    }
    session_db_para_info old{};
    {
        EntryLock lk;
        session_db_entry *e = find_rid(ulRid);
        if (e == nullptr) {
            free_owned(info);
            return -1;
        }
        old = e->stParaInfo;
        e->stParaInfo = info;
    }
    free_owned(old);
    return 0;
}

int jt_session_db_get_para_info_from_rid(uint32_t ulRid, session_db_para_info *pstInfo)
{
    if (pstInfo == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    *pstInfo = e->stParaInfo;
    pstInfo->pucSps = pstInfo->pucPps = nullptr;
    return 0;
}

int jt_session_db_set_para_word_from_rid(uint32_t ulRid, int iWord, uint32_t ulValue)
{
    if (iWord < 1 || iWord > 10)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    uint32_t codec = e->stParaInfo.aulWord[JT_SESSION_DB_WORD_CODEC];
    // These words describe the owned buffers; they change only with their contents.
    if (codec == 1 && iWord >= JT_SESSION_DB_WORD_SPS && iWord <= JT_SESSION_DB_WORD_PPS_LEN)
        return -1;
    if (codec == 4 && (iWord == JT_SESSION_DB_WORD_CONFIG || iWord == JT_SESSION_DB_WORD_CONFIG_LEN))
        return -1;
    e->stParaInfo.aulWord[iWord] = ulValue;
    return 0;
}

// Whole-record copies into and out of one entry, under the database mutex, so a caller never
// reads a record while another thread writes it. A frame record's data pointer stays the
// library's. 0, or -1 for a NULL record or an unknown rid.
extern "C++" {
template <typename T>
static int copy_into_entry(uint32_t ulRid, T session_db_entry::*pMember, const T *pstIn)
{
    if (pstIn == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    e->*pMember = *pstIn;
    return 0;
}

template <typename T>
static int copy_from_entry(uint32_t ulRid, T session_db_entry::*pMember, T *pstOut)
{
    if (pstOut == nullptr)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    *pstOut = e->*pMember;
    return 0;
}
}

int jt_session_db_set_es_info_from_rid(uint32_t ulRid, const session_db_es_info *pstFrame)
{
    return copy_into_entry(ulRid, &session_db_entry::stEsInfo, pstFrame);
}

int jt_session_db_get_es_info_from_rid(uint32_t ulRid, session_db_es_info *pstFrame)
{
    return copy_from_entry(ulRid, &session_db_entry::stEsInfo, pstFrame);
}

int jt_session_db_set_es_info_mjpeg_from_rid(uint32_t ulRid, const session_db_es_info *pstFrame)
{
    return copy_into_entry(ulRid, &session_db_entry::stEsInfoMjpeg, pstFrame);
}

int jt_session_db_get_es_info_mjpeg_from_rid(uint32_t ulRid, session_db_es_info *pstFrame)
{
    return copy_from_entry(ulRid, &session_db_entry::stEsInfoMjpeg, pstFrame);
}

int jt_session_db_set_para_info_mjpeg_from_rid(uint32_t ulRid, const session_db_para_info_mjpeg *pstInfo)
{
    return copy_into_entry(ulRid, &session_db_entry::stParaMjpeg, pstInfo);
}

int jt_session_db_get_para_info_mjpeg_from_rid(uint32_t ulRid, session_db_para_info_mjpeg *pstInfo)
{
    return copy_from_entry(ulRid, &session_db_entry::stParaMjpeg, pstInfo);
}

int jt_session_db_set_para_ezoom_from_rid(uint32_t ulRid, const void *pvState, uint32_t ulSize)
{
    if (pvState == nullptr || ulSize > JT_SESSION_DB_EZOOM_SIZE)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    if (pvState != e->aucEzoom)
        std::memcpy(e->aucEzoom, pvState, ulSize);
    return 0;
}

int jt_session_db_get_para_ezoom_from_rid(uint32_t ulRid, void *pvState, uint32_t ulSize)
{
    if (pvState == nullptr || ulSize > JT_SESSION_DB_EZOOM_SIZE)
        return -1;
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    std::memcpy(pvState, e->aucEzoom, ulSize);
    return 0;
}

int jt_session_db_set_spspps_info_from_rid(const uint8_t *pucSps, uint32_t ulSpsLen, const uint8_t *pucPps,
                                           uint32_t ulPpsLen, uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    session_db_para_info &info = e->stParaInfo;
    if (info.pucSps == nullptr || info.pucPps == nullptr)
        return -2;
    // The owned buffers hold 256 bytes: a longer set is refused rather than cut or overrun.
    if (ulSpsLen > JT_SESSION_DB_SPSPPS_SIZE || ulPpsLen > JT_SESSION_DB_SPSPPS_SIZE ||
        (ulSpsLen > 0 && pucSps == nullptr) || (ulPpsLen > 0 && pucPps == nullptr))
        return -2;
    if (ulSpsLen > 0)
        std::memcpy(info.pucSps, pucSps, ulSpsLen);
    if (ulPpsLen > 0)
        std::memcpy(info.pucPps, pucPps, ulPpsLen);
    info.aulWord[JT_SESSION_DB_WORD_SPS_LEN] = ulSpsLen;
    info.aulWord[JT_SESSION_DB_WORD_PPS_LEN] = ulPpsLen;
    return 1;
}

int jt_session_db_get_spspps_info_from_rid(uint8_t *pucSps, uint32_t *pulSpsLen, uint8_t *pucPps,
                                           uint32_t *pulPpsLen, uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    if (e == nullptr)
        return -1;
    if (pucSps == nullptr || pulSpsLen == nullptr || pucPps == nullptr || pulPpsLen == nullptr)
        return -2;
    const session_db_para_info &info = e->stParaInfo;
    if (info.pucSps == nullptr || info.pucPps == nullptr)
        return -2;
    *pulSpsLen = info.aulWord[JT_SESSION_DB_WORD_SPS_LEN];
    *pulPpsLen = info.aulWord[JT_SESSION_DB_WORD_PPS_LEN];
    std::memcpy(pucSps, info.pucSps, *pulSpsLen);
    std::memcpy(pucPps, info.pucPps, *pulPpsLen);
    return 1;
}

pthread_mutex_t *jt_session_db_get_enc_mutex_from_rid(uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    return e == nullptr ? nullptr : &e->stEncMutex;
}

pthread_mutex_t *jt_session_db_get_rel_mutex_from_rid(uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    return e == nullptr ? nullptr : &e->stRelMutex;
}

pthread_cond_t *jt_session_db_get_rel_cond_from_rid(uint32_t ulRid)
{
    EntryLock lk;
    session_db_entry *e = find_rid(ulRid);
    return e == nullptr ? nullptr : &e->stRelCond;
}

int jt_session_db_get_frame(uint32_t ulSid, const session_db_frame_ops *pstOps, session_db_es_info *pstFrame)
{
    if (pstOps == nullptr || pstOps->pfFetch == nullptr || pstFrame == nullptr)
        return -1;
    session_db_entry *e;
    bool fetch = false;
    uint32_t seen = 0;
    {
        EntryLock lk;
        session_db_sid *s = nullptr;
        e = find_sid(ulSid, &s);
        if (e == nullptr)
            return -1;
        // A frame in progress stays current until this sid (if started) has released it, so
        // it is taken at once; only the decision to fetch needs the encoder mutex.
        if (e->bInProgress) {
            take_current(e, s, pstFrame);
            return 0;
        }
        ++e->iUsers;
        fetch = !e->bFetching;
        if (fetch)
            e->bFetching = true;
        else
            seen = e->stFetchWake.aSeq.load(std::memory_order_acquire);
    }
    int rc = 0;
    bool done = false;
    // Another get is fetching: wait for its end, then take its frame or fetch in turn (its
    // fetch failed, or it was an unstarted sid's frame outside the lock-step).
    while (!fetch) {
        wait_change(e->stFetchWake, seen);
        EntryLock lk;
        session_db_sid *s = find_sid_in(e, ulSid);
        if (s == nullptr) {
            rc = -1;   // closed meanwhile
            done = true;
            break;
        }
        if (e->bInProgress) {
            take_current(e, s, pstFrame);
            done = true;
            break;
        }
        if (e->bFetching) {
            seen = e->stFetchWake.aSeq.load(std::memory_order_acquire);
        } else {
            e->bFetching = true;
            fetch = true;
        }
    }
    if (done) {
        release_use(e);
        return rc;
    }
    // This get holds the fetch claim: no other get fetches or takes a new frame until it ends.
    pthread_mutex_lock(&e->stEncMutex);
    {
        EntryLock lk;
        if (find_sid_in(e, ulSid) == nullptr) {
            rc = -1;   // closed meanwhile
            fetch = false;
        }
    }
    session_db_es_info fresh{};
    if (fetch && pstOps->pfFetch(pstOps->pvUser, e->ulRid, &fresh) < 0)
        rc = -1;
    {
        EntryLock lk;
        if (fetch && rc == 0) {
            e->stEsInfo = fresh;
            e->bFrameOutstanding = true;
            session_db_sid *s = find_sid_in(e, ulSid);
            if (s != nullptr)
                take_current(e, s, pstFrame);
            else
                *pstFrame = e->stEsInfo;   // closed during the fetch: the frame is still its
        }
        e->bFetching = false;
    }
    pthread_mutex_unlock(&e->stEncMutex);
    bump(e->stFetchWake, kWakeFanOut);
    release_use(e);
    return rc;
}

namespace {

// The release of one sid; bWait: stay until the frame completes (the caller's next get must not
// find the frame it has just released still current).
int rel_frame(uint32_t ulSid, const session_db_frame_ops *pstOps, bool bWait)
{
    if (pstOps == nullptr)
        return -1;
    session_db_entry *e;
    bool wait = false;
    uint64_t generation = 0;
    uint32_t seen = 0;
    {
        EntryLock lk;
        session_db_sid *s = nullptr;
        e = find_sid(ulSid, &s);
        if (e == nullptr)
            return -1;
        if (s->iStatus == JT_SESSION_DB_OPENED)
            return 0;   // outside the lock-step: nothing to release
        ++e->iUsers;
        // While another started sid still holds the frame this mark cannot complete it, and
        // the completion or close that ends the wait comes later under this same lock: the
        // release mutex, which orders completions and their hand-backs, is not needed here.
        int previous = s->iStatus;
        set_status(e, s, JT_SESSION_DB_RELEASED);
        wait = check_status(e, JT_SESSION_DB_RELEASED) != 0;
        if (wait) {
            generation = e->ullGeneration;
            // Read under the lock that orders this mark before the completion or close that
            // ends the wait: that one moves the wake word past this value, so no wake-up is
            // lost.
            seen = e->astWake[generation & 1].aSeq.load(std::memory_order_acquire);
        } else {
            set_status(e, s, previous);   // marked again, and completed, below
        }
    }
    int rc = 0;
    if (!wait) {
        bool hand_back_wanted = pstOps->pfRelHandBack != nullptr;
        pthread_mutex_lock(&e->stRelMutex);
        // The encoder mutex keeps the next fetch from overtaking the hand-back of this frame.
        if (hand_back_wanted)
            pthread_mutex_lock(&e->stEncMutex);
        bool completed = false, hand_back = false;
        session_db_es_info frame{};
        {
            EntryLock lk;
            session_db_sid *s = find_sid_in(e, ulSid);
            if (s == nullptr) {
                rc = -1;   // closed meanwhile
            } else if (s->iStatus != JT_SESSION_DB_OPENED) {
                // Mark, check and complete in one step, so that no start or get slips in between.
                set_status(e, s, JT_SESSION_DB_RELEASED);
                generation = e->ullGeneration;
                completed = complete_if_done(e, hand_back_wanted, &hand_back, &frame);
                wait = !completed;   // a start slipped in since the first look
                seen = e->astWake[generation & 1].aSeq.load(std::memory_order_acquire);
            }
        }
        if (hand_back && pstOps->pfRelHandBack(pstOps->pvUser, e->ulRid, &frame) < 0)
            rc = -1;
        if (hand_back_wanted)
            pthread_mutex_unlock(&e->stEncMutex);
        if (completed)
            publish_completion(e, generation + 1);
        pthread_mutex_unlock(&e->stRelMutex);
    }
    while (wait && bWait) {
        session_db_entry::WakeWord &w = e->astWake[generation & 1];
        wait_change(w, seen);
        seen = w.aSeq.load(std::memory_order_acquire);
        // Ends when the frame completes or this sid was closed; any other wake waits on.
        if (e->aPublished.load(std::memory_order_acquire) > generation)
            break;
        EntryLock lk;
        wait = find_sid_in(e, ulSid) != nullptr;
    }
    release_use(e);
    return rc;
}

}  // namespace

int jt_session_db_rel_frame(uint32_t ulSid, const session_db_frame_ops *pstOps)
{
    return rel_frame(ulSid, pstOps, true);
}

int jt_session_db_rel_frame_nowait(uint32_t ulSid, const session_db_frame_ops *pstOps)
{
    return rel_frame(ulSid, pstOps, false);
}

int jt_session_db_take_frame_group(uint32_t ulLeadSid, const uint32_t *pulSids, int iCount, int *piTaken)
{
    if (iCount < 0 || (iCount > 0 && (pulSids == nullptr || piTaken == nullptr)))
        return -1;
    for (int i = 0; i < iCount; ++i)
        piTaken[i] = 0;
    EntryLock lk;
    session_db_entry *e = find_sid(ulLeadSid, nullptr);
    if (e == nullptr)
        return -1;
    if (!e->bInProgress)
        return 0;   // nothing current to share: each makes its own get
    for_each_sid_node(pulSids, iCount, [&](int i, session_db_sid *s) {
        if (s != nullptr && s->pstEntry == e) {
            session_db_es_info frame;
            take_current(e, s, &frame);
            piTaken[i] = 1;
        }
    });
    return 0;
}

int jt_session_db_rel_frame_group_nowait(const uint32_t *pulSids, int iCount, const session_db_frame_ops *pstOps)
{
    if (pstOps == nullptr || iCount < 0 || (iCount > 0 && pulSids == nullptr))
        return -1;
    int rc = 0;
    // At most one of them can be the release that completes the frame (the last holder); it
    // takes the single path after the pass, with the locks a completion needs (rel_frame
    // takes mutex_entry itself).
    bool completes = false;
    uint32_t completing = 0;
    {
        EntryLock lk;
        for_each_sid_node(pulSids, iCount, [&](int i, session_db_sid *s) {
            if (s == nullptr) {
                rc = -1;
                return;
            }
            if (s->iStatus == JT_SESSION_DB_OPENED)
                return;   // outside the lock-step
            session_db_entry *e = s->pstEntry;
            int previous = s->iStatus;
            set_status(e, s, JT_SESSION_DB_RELEASED);
            if (check_status(e, JT_SESSION_DB_RELEASED) == 0) {
                // Left holding, so no later sid of the pass can complete the frame either.
                set_status(e, s, previous);
                completes = true;
                completing = pulSids[i];
            }
        });
    }
    if (completes && rel_frame(completing, pstOps, false) != 0)
        rc = -1;
    return rc;
}

int jt_session_db_close_sid(uint32_t ulSid, const session_db_frame_ops *pstOps)
{
    if (pstOps == nullptr)
        return -1;
    session_db_entry *e = acquire_by_sid(ulSid);
    if (e == nullptr)
        return -1;
    bool last;
    {
        EntryLock lk;
        session_db_sid **pp = &e->pstSidHead;
        while (*pp != nullptr && (*pp)->ulSid != ulSid)
            pp = &(*pp)->pstNext;
        if (*pp == nullptr) {   // closed by another thread meanwhile
            if (e->iUsers.fetch_sub(1, std::memory_order_acq_rel) == 1)
                pthread_cond_broadcast(&users_cond);
            return -1;
        }
        remove_sid(e, pp);
        last = e->pstSidHead == nullptr;
    }
    bool hand_back_wanted = !last && pstOps->pfCloseHandBack != nullptr;
    int rc = last ? 1 : 0;
    pthread_mutex_lock(&e->stRelMutex);
    if (hand_back_wanted)
        pthread_mutex_lock(&e->stEncMutex);
    bool completed = false, hand_back = false;
    uint64_t generation = 0;
    session_db_es_info frame{};
    if (!last) {
        EntryLock lk;
        completed = complete_if_done(e, hand_back_wanted, &hand_back, &frame);
        generation = e->ullGeneration;
    }
    if (hand_back)
        (void)pstOps->pfCloseHandBack(pstOps->pvUser, e->ulRid, &frame);
    if (hand_back_wanted)
        pthread_mutex_unlock(&e->stEncMutex);
    // Wakes a release of the closed sid too, which then leaves.
    publish_close(e, completed, generation);
    pthread_mutex_unlock(&e->stRelMutex);
    release_use(e);
    return rc;
}

}  // extern "C"
