// RTP session engine: open/close, the session table, the session thread, the dispatch to the
// payload format's operations and the packet writer.
//
// Threads: the opener/closer (which also sends the BYE, once the session thread has let go),
// the caller's sender thread (rtp_send*, rtp_data_send), the session's rtp_thread (receive,
// ageing, RTCP; a pooled thread, see "session threads") and the caller's reader.
// Locks: the pool lock, then a session thread's own lock (held by that thread while it works on
// its session), then the locks below. The dispatch lock guards g_apstTbl (slot taken at open,
// cleared at close); it is never held while another lock is taken. The receive lock guards members, frames,
// report blocks and the RTCP build state; the sender thread takes it only for the hardware clock
// reading and the immediate report after its first packet. Send statistics and flags shared
// with rtp_thread are atomics.
// The send batch is the sender thread's alone (as rtp_send is), so it is used without a lock.
#include "rtp.h"
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include "jt_pcc_reg.h"
#include "rtp_net.h"
#include "rtp_rbuf.h"
#include "rtp_rtcp.h"
#include "timestamp.h"
#include "uuid.h"

static rtp_session *g_apstTbl[RTP_SESSION_MAX];
static_assert(offsetof(rtp_session, llNextRtcpUs) + sizeof(int64_t) <= 64,
              "a send, and a lent session's report check, touch one line of the session");
static std::atomic<rtp_clock_func> g_pfClock{nullptr};

#define RTP_THREAD_STACK OS_RTP_THREAD_STACK   // 0x10000 (Windows: the default)
#define RTP_WAIT_MAX_MS OS_RTP_WAIT_MAX_MS     // 1000 ms (Windows: 50 ms)
#define RTP_WAIT_IDLE_MAX_MS 60000             // longest wait for the next report (see wait_ms)
#define RTP_AGEING_STEP_US 50000   // member ageing at most every 50 ms; T is at least 5 s
#define RTP_RECV_BURST 64          // datagrams read per wake-up before RTCP is looked at

int64_t rtp_now_us(void)
{
    rtp_clock_func pf = g_pfClock.load(std::memory_order_acquire);
    return pf != nullptr ? pf() : os_monotonic_us();
}

void rtp_set_clock(rtp_clock_func pfClock)
{
    g_pfClock.store(pfClock, std::memory_order_release);
}

double rtp_session_time(const rtp_session *pstSession)
{
    return pstSession->dStartTime + (double)(rtp_now_us() - pstSession->llStartUs) / 1e6;
}

void rtp_event_fire(rtp_session *pstSession, uint32_t ulEvent, void *pvInfo)
{
    if (pstSession->pfCallback == nullptr || (pstSession->ulEventMask.load() & ulEvent) == 0) {
        return;
    }
    rtp_event stEvent{ulEvent, pvInfo};
    pstSession->pfCallback(pstSession, &stEvent, nullptr);
}

// --- session table (dispatch lock) ---------------------------------------------------------
int rtp_session_set(rtp_session *pstSession)
{
    int iSlot = -1;
    os_loc_disp();
    for (int i = 0; i < RTP_SESSION_MAX; ++i) {
        if (g_apstTbl[i] == nullptr) {
            g_apstTbl[i] = pstSession;
            iSlot = i;
            break;
        }
    }
    os_unl_disp();
    return iSlot;
}

rtp_session *rtp_session_get(int iSlot)
{
    if (iSlot < 0 || iSlot >= RTP_SESSION_MAX) {
        return nullptr;
    }
    os_loc_disp();
    rtp_session *pstSession = g_apstTbl[iSlot];
    os_unl_disp();
    return pstSession;
}

void rtp_session_free(int iSlot)
{
    if (iSlot < 0 || iSlot >= RTP_SESSION_MAX) {
        return;
    }
    os_loc_disp();
    g_apstTbl[iSlot] = nullptr;
    os_unl_disp();
}

void rtp_session_init(void)
{
    os_loc_disp();
    memset(g_apstTbl, 0, sizeof(g_apstTbl));
    os_unl_disp();
}

int rtp_session_count(void)
{
    int iCount = 0;
    os_loc_disp();
    for (rtp_session *pst : g_apstTbl) {
        iCount += pst != nullptr;
    }
    os_unl_disp();
    return iCount;
}

// --- session threads -----------------------------------------------------------------------
// A session thread (rtp_thread) serves one session at a time. Close takes the session back and
// parks the thread; the next open hands it a session again, so a session costs no thread start
// and no join. When the last open session closes, the parked threads are ended and joined, so
// a library with no session open holds no thread and no descriptor, as before any open.
//
// Lock order: g_stPool.mtx, then a worker's mtx (never the reverse). The worker's mtx guards
// its fields and is held by its thread whenever it works on its session; the thread lets go of
// it only while it waits (in its wait set, or parked). So whoever holds mtx knows that the
// thread is not inside the session, and close needs no reply from the thread: where a closed
// socket leaves the wait set at once (OS_WAITSET_DETACHES), close takes the session back
// without waiting for the thread to be scheduled at all. Elsewhere the thread acknowledges.
struct rtp_worker {
    std::mutex mtx;
    std::condition_variable cv;     // a parked thread waits here; close waits for an acknowledgement
    os_task_t task;                 // immutable after the start
    os_waitset *pstSet;             // immutable after the start; the session's sockets while served
    rtp_session *pstSession;        // the session served; NULL = parked
    uint32_t ulGen;                 // + 1 at every hand-over and take-back
    bool bStop;                     // close asks the thread to let go (platforms whose waits hold sockets)
    bool bStopped;                  // ... and the thread has
    bool bExit;                     // library end
    bool bWaiting;                  // the thread is in its wait set, not parked
    rtp_worker *pstNextIdle;        // g_stPool.mtx
    rtp_worker *pstNextAll;         // g_stPool.mtx
};

static struct {
    std::mutex mtx;
    rtp_worker *pstIdle;            // parked (or parking) threads, the latest parked first
    rtp_worker *pstAll;             // every thread started and not yet ended
    int iBusy;                      // threads serving a session
} g_stPool;

// How long the thread waits: until the session's next report. Packets wake it, and so do a
// hand-over and the library's end (worker_start, workers_end); members are aged on every pass,
// so at least once per report interval, which is what their time-outs need (RFC 3550 6.3.5).
// So where a closed socket leaves the wait set at once, an idle session (every UDP viewer of a
// camera stream) costs its thread one wake-up per report rather than one a second. A pass is
// needed sooner only to notice what nothing signals: a member that said BYE goes once its
// frames are taken or its linger ends, the set-up layer may enable receiving again (the wait
// then watches no reads), and where waits hold sockets a close; those waits stay at
// RTP_WAIT_MAX_MS. A session whose RTCP is lent to its sender (rtp_ctrl_lend) waits for none of
// its reports: the sender makes them, and ages the members before each.
static int wait_ms(rtp_session *pstSession)
{
    const bool bIdle = OS_WAITSET_DETACHES && pstSession->pstNet->bWatchRead && pstSession->lLeaving.load() == 0;
    const int64_t llMax = bIdle ? RTP_WAIT_IDLE_MAX_MS : RTP_WAIT_MAX_MS;
    if (pstSession->ucCtrlLent.load()) {
        return (int)llMax;
    }
    int64_t llLeft = pstSession->llNextRtcpUs - rtp_now_us();
    if (llLeft <= 0) {
        return 0;
    }
    return (int)std::min((llLeft + 999) / 1000, llMax);
}

// One pass over the session after a wait: receive, age members, send RTCP when due.
static void session_pass(rtp_session *pstSession, int iBits, int64_t *pllLastAgeing)
{
    if (iBits & 1) {
        for (int i = 0; i < RTP_RECV_BURST && rtp_data_recv(pstSession) != RTPLIB_ERR; ++i) {
        }
    }
    if (iBits & 2) {
        rtp_ctrl_recv(pstSession);
    }
    int64_t llNow = rtp_now_us();
    if (llNow - *pllLastAgeing >= RTP_AGEING_STEP_US) {
        rtp_member_check(pstSession);
        *pllLastAgeing = llNow;
    }
    if (rtp_ctrl_passing(pstSession)) {
        rtp_ctrl_send(pstSession);
    }
}

static void rtp_thread(void *pv)
{
    rtp_worker *pstWorker = (rtp_worker *)pv;
    std::unique_lock<std::mutex> lk(pstWorker->mtx);
    int64_t llLastAgeing = 0;
    uint32_t ulServed = pstWorker->ulGen - 1;
    while (!pstWorker->bExit) {
        rtp_session *pstSession = pstWorker->pstSession;
        if (pstWorker->bStop) {
            pstWorker->bStopped = true;
            pstWorker->cv.notify_all();
        }
        if (pstSession == nullptr || pstWorker->bStop) {
            pstWorker->cv.wait(lk);
            continue;
        }
        uint32_t ulGen = pstWorker->ulGen;
        if (ulGen != ulServed) {
            llLastAgeing = 0;
            ulServed = ulGen;
        }
        rtp_net_watch_update(pstSession->pstNet, pstWorker->pstSet);
        int iTimeout = wait_ms(pstSession);
        pstWorker->bWaiting = true;
        lk.unlock();
        int iBits = os_waitset_wait(pstWorker->pstSet, iTimeout);
        lk.lock();
        pstWorker->bWaiting = false;
        if (pstWorker->ulGen != ulGen || pstWorker->bStop || pstWorker->bExit) {
            continue;   // closed (perhaps handed another session) while waiting
        }
        session_pass(pstSession, iBits < 0 ? 0 : iBits, &llLastAgeing);
    }
}

// A parked thread, or a new one. NULL when none can be started.
static rtp_worker *worker_get(void)
{
    {
        std::lock_guard<std::mutex> lk(g_stPool.mtx);
        rtp_worker *pstWorker = g_stPool.pstIdle;
        if (pstWorker != nullptr) {
            g_stPool.pstIdle = pstWorker->pstNextIdle;
            g_stPool.iBusy++;
            return pstWorker;
        }
    }
    rtp_worker *pstWorker = new (std::nothrow) rtp_worker{};
    if (pstWorker == nullptr) {
        return nullptr;
    }
    pstWorker->pstSet = os_waitset_open();
    if (pstWorker->pstSet == nullptr) {
        delete pstWorker;
        return nullptr;
    }
    if (os_task_create_ptr_stack(rtp_thread, pstWorker, &pstWorker->task, RTP_THREAD_STACK) != 0) {
        os_waitset_close(pstWorker->pstSet);
        delete pstWorker;
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_stPool.mtx);
    pstWorker->pstNextAll = g_stPool.pstAll;
    g_stPool.pstAll = pstWorker;
    g_stPool.iBusy++;
    return pstWorker;
}

// Ends and joins the threads of a list taken out of the pool (all parked).
static void workers_end(rtp_worker *pstAll)
{
    while (pstAll != nullptr) {
        rtp_worker *pstWorker = pstAll;
        pstAll = pstWorker->pstNextAll;
        {
            std::lock_guard<std::mutex> lk(pstWorker->mtx);
            pstWorker->bExit = true;
            pstWorker->cv.notify_all();
            os_waitset_wake(pstWorker->pstSet);
        }
        os_task_wait(pstWorker->task);
        os_task_del(pstWorker->task);
        os_waitset_close(pstWorker->pstSet);
        delete pstWorker;
    }
}

// Parks a thread that serves no session any more; the last one out ends them all.
static void worker_put(rtp_worker *pstWorker)
{
    rtp_worker *pstEnd = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_stPool.mtx);
        pstWorker->pstNextIdle = g_stPool.pstIdle;
        g_stPool.pstIdle = pstWorker;
        if (--g_stPool.iBusy == 0) {
            pstEnd = g_stPool.pstAll;
            g_stPool.pstAll = nullptr;
            g_stPool.pstIdle = nullptr;
        }
    }
    workers_end(pstEnd);
}

// Hands the session to a thread, which starts serving it at once. RTPLIB_OK, RTPLIB_ERR.
static int worker_start(rtp_session *pstSession)
{
    rtp_worker *pstWorker = worker_get();
    if (pstWorker == nullptr) {
        return RTPLIB_ERR;
    }
    std::unique_lock<std::mutex> lk(pstWorker->mtx);
    if (rtp_net_watch(pstSession->pstNet, pstWorker->pstSet) != RTPLIB_OK) {
        lk.unlock();
        worker_put(pstWorker);
        return RTPLIB_ERR;
    }
    pstSession->pstWorker = pstWorker;
    pstWorker->pstSession = pstSession;
    pstWorker->ulGen++;
    if (pstWorker->bWaiting) {
        os_waitset_wake(pstWorker->pstSet);   // still in the wait it began for its last session
    } else {
        pstWorker->cv.notify_all();
    }
    return RTPLIB_OK;
}

// Takes the session back from its thread; on return nothing of the session runs there any
// more, and its sockets are out of the thread's wait set. The thread is parked for reuse.
static void worker_stop(rtp_session *pstSession)
{
    rtp_worker *pstWorker = pstSession->pstWorker;
    std::unique_lock<std::mutex> lk(pstWorker->mtx);
    if (!OS_WAITSET_DETACHES) {
        pstWorker->bStop = true;
        pstWorker->cv.notify_all();
        lk.unlock();
        rtp_net_wake(pstSession->pstNet);
        lk.lock();
        pstWorker->cv.wait(lk, [pstWorker] { return pstWorker->bStopped; });
    }
    rtp_net_unwatch(pstSession->pstNet, pstWorker->pstSet);
    pstWorker->pstSession = nullptr;
    pstWorker->ulGen++;
    pstWorker->bStop = false;
    pstWorker->bStopped = false;
    // A thread still in its wait parks when the wait ends, or serves the next session at once
    // when an open wakes it.
    lk.unlock();
    pstSession->pstWorker = nullptr;
    worker_put(pstWorker);
}

void rtp_ctrl_lend(rtp_session *pstSession, int iLent)
{
    const uint8_t ucLent = iLent ? 1 : 0;
    if (pstSession == nullptr || pstSession->ucCtrlLent.exchange(ucLent) == ucLent || ucLent) {
        return;
    }
    // Given back: a thread in its wait waits for no report, so it is woken to take up the next.
    rtp_worker *pstWorker = pstSession->pstWorker;
    if (pstWorker != nullptr) {
        std::lock_guard<std::mutex> lk(pstWorker->mtx);
        if (pstWorker->bWaiting && pstWorker->pstSession == pstSession) {
            os_waitset_wake(pstWorker->pstSet);
        }
    }
}

// --- open / close --------------------------------------------------------------------------
static void release_source(void *pv)
{
    del_src((rtp_source *)pv);
}

// Frees whatever the open made so far; used by a failing open and by close.
static void session_free(rtp_session *pstSession, bool bLockMade)
{
    rtp_net_close(pstSession->pstNet);
    os_free(pstSession->pucBatch);
    os_free(pstSession->pstBatchIov);
    os_free(pstSession->pulBatchOctets);
    os_free(pstSession->pucWire);
    os_free(pstSession->pstWireIov);
    os_sock_batch_free(pstSession->pstWireLaid);
    if (pstSession->stSources.pstBuckets != nullptr) {
        hash_destroy(release_source, &pstSession->stSources);
    }
    if (pstSession->stReports.ppstRows != nullptr) {
        hash2_destroy(nullptr, &pstSession->stReports);
    }
    if (bLockMade) {
        os_del_lock(&pstSession->stRecvLock);
        os_del_lock(&pstSession->stAgeLock);
    }
    if (pstSession->pstOps != nullptr) {
        if (pstSession->pstOps->destroy_codec_property != nullptr && pstSession->pvProperty != nullptr) {
            pstSession->pstOps->destroy_codec_property(pstSession->pvProperty);
        }
        delete pstSession->pstOps;
    }
    delete pstSession;
}

rtp_session *rtp_session_open_opt(const char *pcLocal, uint16_t usLocalPort, const char *pcDest, uint16_t usDestPort,
                                  int iTtl, uint32_t ulBandwidth, int iBudget, rtp_event_func pfCallback,
                                  _codec_tbl *pstCodec, const rtp_session_opt *pstOpt)
{
    if (pcLocal == nullptr || pcDest == nullptr || iTtl < 0 || iTtl > 255) {
        return nullptr;
    }
    if (pstOpt != nullptr && pstOpt->ulMaxPacket > RTP_PACKET_MAX) {
        return nullptr;
    }
    if (pstCodec == nullptr) {
        pstCodec = &dummy_codec_tbl;
    }
    rtp_session *pstSession = new (std::nothrow) rtp_session{};
    if (pstSession == nullptr) {
        return nullptr;
    }
    pstSession->lMaxPacket = RTP_PACKET_MAX;
    pstSession->lRcvBuf = -1;
    if (pstOpt != nullptr) {
        pstSession->lMaxPacket = pstOpt->ulMaxPacket == 0 ? RTP_PACKET_MAX : (int32_t)pstOpt->ulMaxPacket;
        memcpy(pstSession->acIfName, pstOpt->acIfName, RTP_IFNAME_LEN);
        pstSession->acIfName[RTP_IFNAME_LEN - 1] = '\0';
        pstSession->lRcvBuf = (int32_t)pstOpt->ulRcvBuf;
    }
    pstSession->dStartTime = getTIME();
    pstSession->llStartUs = rtp_now_us();
    pstSession->ucActive = 1;
    pstSession->pstNet = rtp_net_open(pcLocal, pcDest, usDestPort, usLocalPort, iTtl, pstSession->lRcvBuf,
                                      pstSession->acIfName[0] ? pstSession->acIfName : nullptr);
    if (pstSession->pstNet == nullptr) {
        const int iErr = errno;   // the transport's reason (EADDRINUSE: the port pair is taken)
        session_free(pstSession, false);
        errno = iErr;
        return nullptr;
    }
    uint32_t ulBw = os_cast32((double)(ulBandwidth >> 3) * 0.05);
    pstSession->ulRtcpBw = ulBw < 1 ? 1 : ulBw;
    pstSession->dAvgRtcpSize = -1;

    pstSession->pstOps = new (std::nothrow) _func_tbl(pstCodec->pstFunc ? *pstCodec->pstFunc : _func_tbl{});
    if (pstSession->pstOps == nullptr) {
        session_free(pstSession, false);
        return nullptr;
    }
    if (pstSession->pstOps->create_codec_property != nullptr &&
        pstSession->pstOps->create_codec_property(pstCodec->pvProperty, &pstSession->pvProperty) != 0) {
        session_free(pstSession, false);
        return nullptr;
    }
    if (hash_init(2, &pstSession->stSources) < 0 || hash2_init(2, 2, &pstSession->stReports) < 0) {
        session_free(pstSession, false);
        return nullptr;
    }
    pstSession->ulClockRate = (uint32_t)pstCodec->iClockRate;
    pstSession->ulExtra = (uint32_t)pstCodec->iMinFrame;
    pstSession->ucPayloadType = (uint8_t)(pstCodec->iPayloadType & 0x7F);
    pstSession->pfCallback = pfCallback;
    pstSession->lBudget = iBudget;
    bool bNew = false;
    pstSession->pstOwn = rtp_member_get(pstSession, create_rand32(), &bNew);
    if (pstSession->pstOwn == nullptr) {
        session_free(pstSession, false);
        return nullptr;
    }
    pstSession->lMembers = 1;
    pstSession->usSeq = (uint16_t)create_rand32();

    double dFirst = (os_drand() + 0.5) * 2.5 / 1.21828;
    pstSession->dRtcpInterval = dFirst;
    pstSession->llNextRtcpUs = rtp_now_us() + (int64_t)(dFirst * 1e6);

    if (os_cre_lock(&pstSession->stRecvLock) != 0) {
        session_free(pstSession, false);
        return nullptr;
    }
    if (os_cre_lock(&pstSession->stAgeLock) != 0) {
        os_del_lock(&pstSession->stRecvLock);
        session_free(pstSession, false);
        return nullptr;
    }
    pstSession->iSlot = rtp_session_set(pstSession);
    if (pstSession->iSlot < 0) {
        session_free(pstSession, true);
        return nullptr;
    }
    if (worker_start(pstSession) != RTPLIB_OK) {
        rtp_session_free(pstSession->iSlot);
        session_free(pstSession, true);
        return nullptr;
    }
    return pstSession;
}

rtp_session *rtp_session_open(const char *pcLocal, uint16_t usLocalPort, const char *pcDest, uint16_t usDestPort,
                              int iTtl, uint32_t ulBandwidth, int iBudget, rtp_event_func pfCallback,
                              _codec_tbl *pstCodec)
{
    return rtp_session_open_opt(pcLocal, usLocalPort, pcDest, usDestPort, iTtl, ulBandwidth, iBudget, pfCallback,
                                pstCodec, nullptr);
}

void rtp_session_close(rtp_session *pstSession)
{
    if (pstSession == nullptr) {
        return;
    }
    uint8_t ucWas = 1;
    if (!pstSession->ucActive.compare_exchange_strong(ucWas, 0)) {
        return;
    }
    // As the session thread did when it ended: the slot is freed and the BYE sent once the
    // thread has let go of the session, here on the closer's thread.
    worker_stop(pstSession);
    rtp_session_free(pstSession->iSlot);
    rtp_ctrl_bye(pstSession);
    session_free(pstSession, true);
}

// --- dispatch ------------------------------------------------------------------------------
int rtp_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTimestamp, void *pvArg)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pstOps->send == nullptr) {
        return RTPLIB_ENOFUNC;
    }
    return pstSession->pstOps->send(pstSession, pvData, iLen, iMarker, ulTimestamp, pvArg);
}

int rtp_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTimestamp,
                    void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pstOps->send_rtpext == nullptr) {
        return RTPLIB_ENOFUNC;
    }
    return pstSession->pstOps->send_rtpext(pstSession, pvData, iLen, iMarker, ulTimestamp, pvArg, pstExt);
}

int rtp_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTimestamp)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pstOps->check_frame == nullptr) {
        return RTPLIB_ENOFUNC;
    }
    return pstSession->pstOps->check_frame(pstSession, ulSsrc, pulTimestamp);
}

int rtp_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                  uint32_t *pulTimestamp, void *pvArg)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pstOps->get_frame == nullptr) {
        return RTPLIB_ENOFUNC;
    }
    return pstSession->pstOps->get_frame(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTimestamp, pvArg);
}

int rtp_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                         uint32_t *pulTimestamp, void *pvArg, rtp_ext *pstExt)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pstOps->get_frame_rtpext == nullptr) {
        return RTPLIB_ENOFUNC;
    }
    return pstSession->pstOps->get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTimestamp, pvArg,
                                                pstExt);
}

int rtp_delete_frame(rtp_session *pstSession, uint32_t ulSsrc)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pstOps->delete_frame == nullptr) {
        return RTPLIB_ENOFUNC;
    }
    return pstSession->pstOps->delete_frame(pstSession, ulSsrc);
}

int rtp_event_set(rtp_session *pstSession, uint32_t ulMask)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    pstSession->ulEventMask = ulMask;
    return RTPLIB_OK;
}

// --- SDES ----------------------------------------------------------------------------------
int setSDESitem(rtp_source *pstSrc, int iItem, const char *pcText, int iLen)
{
    if (pstSrc == nullptr || pcText == nullptr || iItem < RTP_SDES_CNAME || iItem > RTP_SDES_PRIV || iLen < 0) {
        return RTPLIB_EINVAL;
    }
    if (iLen > RTP_SDES_TEXT_MAX) {
        iLen = RTP_SDES_TEXT_MAX;
    }
    char *pcCopy = (char *)os_malloc((size_t)iLen + 1);
    if (pcCopy == nullptr) {
        return RTPLIB_ENOMEM;
    }
    memcpy(pcCopy, pcText, (size_t)iLen);
    pcCopy[iLen] = '\0';
    os_free(pstSrc->apcSdes[iItem - 1]);
    pstSrc->apcSdes[iItem - 1] = pcCopy;
    return RTPLIB_OK;
}

int rtp_sdes_set(rtp_session *pstSession, int iItem, const char *pcText)
{
    if (pstSession == nullptr || pcText == nullptr) {
        return RTPLIB_EINVAL;
    }
    size_t ulLen = strnlen(pcText, RTP_SDES_TEXT_MAX + 1);
    os_lock_proc(&pstSession->stRecvLock);
    int iRet = setSDESitem(pstSession->pstOwn, iItem, pcText, (int)ulLen);
    os_unlock_proc(&pstSession->stRecvLock);
    return iRet;
}

// --- sending -------------------------------------------------------------------------------
int rtp_get_payload_length_max(rtp_session *pstSession, const rtp_ext *pstExt, int iCodecHeaderLen,
                               int *piNetHeaderLen, int *piRtpOverhead)
{
    if (pstSession == nullptr || iCodecHeaderLen < 0) {
        return RTPLIB_EINVAL;
    }
    bool bTcp = rtp_net_interleaved(pstSession->pstNet);
    int iOverhead = (bTcp ? 16 : 12) + (pstExt != nullptr ? (pstExt->usLength + 1) * 4 : 0) + iCodecHeaderLen;
    int iNet = rtp_net_get_iph_len(pstSession->pstNet) + (bTcp ? 20 : 8);
    if (piNetHeaderLen != nullptr) {
        *piNetHeaderLen = iNet;
    }
    if (piRtpOverhead != nullptr) {
        *piRtpOverhead = iOverhead;
    }
    int iRoom = pstSession->lMaxPacket - iNet - iOverhead;
    return iRoom < 0 ? RTPLIB_EINCOMPLETE : iRoom;
}

// The wrap count of the scaled counter runs through 90000 / gcd(rate, 90000) values (45 for 8,
// 16 and 48 kHz, 100 for 44.1 kHz) so that the scaled value wraps exactly at 2^32 and stays
// continuous.
// The 90 kHz reading v (wraps in the high word) in a clock of ulRate, modulo 2^32. Split at
// 90000 so that no product needs more than 64 bits: the quotient's product may overflow, but
// only its low 32 bits are kept.
static uint32_t scale_90k(uint64_t v, uint32_t ulRate)
{
    return (uint32_t)(v / 90000 * ulRate + v % 90000 * ulRate / 90000);
}

static int32_t hw_wrap_period(uint32_t ulRate)
{
    uint32_t a = ulRate, b = 90000;
    while (b != 0) {
        uint32_t t = a % b;
        a = b;
        b = t;
    }
    return (int32_t)(90000 / a);
}

int iGetHwTimestamp(rtp_session *pstSession, uint32_t *pulTimestamp)
{
    if (pstSession == nullptr || pstSession->ulClockRate == 0 || pulTimestamp == nullptr) {
        os_err_printf("[ERR][file:%s][func:%s][line:%d]\n", __FILE__, __func__, __LINE__);
        return RTPLIB_ERR;
    }
    uint32_t ulCounter = pcc_counter_90k();
    uint32_t ulRate = pstSession->ulClockRate;
    if (ulRate == 90000) {
        *pulTimestamp = ulCounter;
        return RTPLIB_OK;
    }
    int32_t lPeriod = hw_wrap_period(ulRate);
    if (ulCounter < pstSession->ulHwLast) {
        pstSession->lHwWraps = (pstSession->lHwWraps + 1) % lPeriod;
    }
    pstSession->ulHwLast = ulCounter;
    *pulTimestamp = scale_90k(((uint64_t)(uint32_t)pstSession->lHwWraps << 32) | ulCounter, ulRate);
    return RTPLIB_OK;
}

// Sender-report clock offset (stream timestamp minus the counter in the session's clock) from
// the first packet. ulMeasured = its timestamp minus the counter read at hand-over, which lags
// the truth by the packet's capture-to-send delay: an AAC encoder's priming alone holds the
// first unit back by two frames (128 ms at 16 kHz), and an SR pair carrying that lag no longer
// names one instant (RFC 3550 6.4.1), so receivers play the stream that much late. The
// camera's encoders stamp frames from this same counter at their capture instant; seen in the
// session's clock the two then differ by a whole number of counter wraps only (none at 90 kHz,
// as the wrap count here starts at the session's open). So when the measured offset lies less
// than a second below such a value, that value is the offset; a stream stamped some other way
// keeps the measured one.
static uint32_t hw_clock_offset(uint32_t ulRate, uint32_t ulMeasured)
{
    if (ulRate == 0) {
        return ulMeasured;
    }
    int32_t lPeriod = ulRate == 90000 ? 1 : hw_wrap_period(ulRate);
    for (int32_t k = 0; k < lPeriod; ++k) {
        uint32_t ulWrap = scale_90k((uint64_t)(uint32_t)k << 32, ulRate);
        // Both sides round the scaled counter down: allow a unit above as well.
        int64_t llLag = (int64_t)(int32_t)(ulWrap - ulMeasured);
        if (llLag >= -1 && llLag < (int64_t)ulRate) {
            return ulWrap;
        }
    }
    return ulMeasured;
}

// Counts iPackets packets of ulOctets octets as sent (the sender report's counts); the first
// packet of the session anchors the sender-report clock at ulTimestamp and reports at once, so
// that receivers can map our timestamps to wall-clock time without waiting for the first
// interval. Called only once the packets are with the kernel, so a report never goes out
// ahead of the packet it describes. llNow: the time they were sent (the own source's last-heard time).
static void count_sent(rtp_session *pstSession, int iPackets, uint32_t ulOctets, uint32_t ulTimestamp, int64_t llNow)
{
    pstSession->ulPacketsSent.fetch_add((uint32_t)iPackets);
    pstSession->ulOctetsSent.fetch_add(ulOctets);
    pstSession->pstOwn->llLastHeardUs = llNow;
    if (pstSession->ucSent.load()) {
        pstSession->pstOwn->ucState = 2;
        return;
    }
    os_lock_proc(&pstSession->stRecvLock);
    uint32_t ulHw = 0;
    if (OS_RTP_HW_CLOCK) {
        if (iGetHwTimestamp(pstSession, &ulHw) < 0) {
            os_err_printf("[ERR][file:%s][func:%s][line:%d]\n", __FILE__, __func__, __LINE__);
            ulHw = 0;
        }
    } else {
        // No hardware clock: sender reports extrapolate from this packet's wall-clock time.
        os_gettimeofday(&pstSession->stFirstSentWall);
    }
    pstSession->ulFirstTs = ulTimestamp;
    pstSession->ulClockOffset = OS_RTP_HW_CLOCK ? hw_clock_offset(pstSession->ulClockRate, ulTimestamp - ulHw)
                                                : ulTimestamp - ulHw;
    pstSession->pstOwn->ucState = 2;
    pstSession->ucSent = 1;
    os_unlock_proc(&pstSession->stRecvLock);
    rtp_ctrl_send(pstSession);
}

// Sends iCount packets of iPieces iovecs each as pstSession's and counts those the kernel took,
// pulOctets holding what the sender report counts for each. Packets handed to the kernel, or
// RTPLIB_ERR whatever kept the transport from sending them all.
static int send_counted(rtp_session *pstSession, const os_iovec *pstIov, int iCount, int iPieces,
                        const uint32_t *pulOctets)
{
    int iRet = rtp_net_send_batch(pstSession->pstNet, pstIov, iCount, iPieces);
    // A failed send hands over nothing the caller can tell apart, so nothing is counted.
    int iSent = iRet < 0 ? 0 : iRet;
    if (iSent > 0) {
        uint32_t ulOctets = 0;
        for (int i = 0; i < iSent; ++i) {
            ulOctets += pulOctets[i];
        }
        count_sent(pstSession, iSent, ulOctets, rtp_net_get32((const uint8_t *)pstIov[0].iov_base + 4), rtp_now_us());
    }
    return iRet < 0 ? RTPLIB_ERR : iRet;
}

// Hands the kept packets to the transport, counts those the kernel took, and empties the batch
// (which stays begun). Packets handed to the kernel, or RTPLIB_ERR whatever kept the transport
// from sending them all (the rest is dropped, as a lost datagram would be, and not counted).
static int batch_send(rtp_session *pstSession)
{
    int iCount = pstSession->lBatchCount;
    pstSession->lBatchCount = 0;
    pstSession->lBatchUsed = 0;
    pstSession->lWireCount = 0;
    if (iCount == 0) {
        return 0;
    }
    os_iovec *pstIov = pstSession->pstBatchIov;
    for (int i = 0; i < iCount; ++i) {
        pstIov[2 * i].iov_base = pstSession->pucBatch + (uintptr_t)pstIov[2 * i].iov_base;
    }
    return send_counted(pstSession, pstIov, iCount, 2, pstSession->pulBatchOctets);
}

// Room for one more packet of any size at the batch's tail: grows the buffer, or sends what
// is kept when the batch is at its cap. RTPLIB_OK, RTPLIB_ENOMEM, or the early send's failure.
static int batch_make_room(rtp_session *pstSession)
{
    if (pstSession->pstBatchIov == nullptr) {
        pstSession->pstBatchIov = (os_iovec *)os_malloc(sizeof(os_iovec) * 2 * RTP_BATCH_PACKETS);
        pstSession->pulBatchOctets = (uint32_t *)os_malloc(sizeof(uint32_t) * RTP_BATCH_PACKETS);
        if (pstSession->pstBatchIov == nullptr || pstSession->pulBatchOctets == nullptr) {
            os_free(pstSession->pstBatchIov);
            os_free(pstSession->pulBatchOctets);
            pstSession->pstBatchIov = nullptr;
            pstSession->pulBatchOctets = nullptr;
            return RTPLIB_ENOMEM;
        }
    }
    if (pstSession->lBatchCount >= RTP_BATCH_PACKETS ||
        pstSession->lBatchUsed + RTP_PACKET_MAX > RTP_BATCH_BYTES) {
        if (batch_send(pstSession) < 0) {
            return RTPLIB_ERR;
        }
    }
    if (pstSession->lBatchUsed + RTP_PACKET_MAX <= pstSession->lBatchRoom) {
        return RTPLIB_OK;
    }
    int32_t lRoom = pstSession->lBatchRoom == 0 ? 8 * RTP_PACKET_MAX : 2 * pstSession->lBatchRoom;
    if (lRoom > RTP_BATCH_BYTES) {
        lRoom = RTP_BATCH_BYTES;
    }
    uint8_t *pucNew = (uint8_t *)os_malloc((size_t)lRoom);
    if (pucNew == nullptr) {
        return RTPLIB_ENOMEM;
    }
    if (pstSession->lBatchUsed > 0) {
        memcpy(pucNew, pstSession->pucBatch, (size_t)pstSession->lBatchUsed);
    }
    os_free(pstSession->pucBatch);
    pstSession->pucBatch = pucNew;
    pstSession->lBatchRoom = lRoom;
    return RTPLIB_OK;
}

static int batch_begin(rtp_session *pstSession, uint8_t ucRef)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->ucBatching && pstSession->ucBatchRef != ucRef) {
        batch_send(pstSession);   // what was kept the other way goes first
    }
    pstSession->ucBatching = 1;
    pstSession->ucBatchRef = ucRef;
    return RTPLIB_OK;
}

int rtp_batch_begin(rtp_session *pstSession)
{
    return batch_begin(pstSession, 0);
}

int rtp_batch_begin_ref(rtp_session *pstSession)
{
    return batch_begin(pstSession, 1);
}

// Lays the referencing batch out for rtp_batch_send_as: its packets copied whole (header, then
// the caller's payload) back to back into pucWire, an iovec per packet and the messages for the
// sessions' sockets. The copy is made once per batch; every session's send then gathers each
// run of segments from one piece. RTPLIB_OK or RTPLIB_ENOMEM (the layout then holds nothing).
static int wire_layout(rtp_session *pstSession)
{
    const os_iovec *pstIov = pstSession->pstBatchIov;
    const int iCount = pstSession->lBatchCount;
    pstSession->lWireCount = 0;
    int32_t lNeed = 0;
    for (int i = 0; i < iCount; ++i) {
        lNeed += (int32_t)os_sock_batch_len(pstIov, 2, i);
    }
    if (pstSession->pstWireIov == nullptr) {
        pstSession->pstWireIov = (os_iovec *)os_malloc(sizeof(os_iovec) * RTP_BATCH_PACKETS);
        if (pstSession->pstWireIov == nullptr) {
            return RTPLIB_ENOMEM;
        }
    }
    if (lNeed > pstSession->lWireRoom) {
        const int32_t lRoom = std::max(lNeed, 2 * pstSession->lWireRoom);
        os_free(pstSession->pucWire);
        pstSession->pucWire = (uint8_t *)os_malloc((size_t)lRoom);
        pstSession->lWireRoom = pstSession->pucWire != nullptr ? lRoom : 0;
        if (pstSession->pucWire == nullptr) {
            return RTPLIB_ENOMEM;
        }
    }
    uint8_t *pucPkt = pstSession->pucWire;
    uint32_t ulOctets = 0;
    for (int i = 0; i < iCount; ++i) {
        const size_t ulHdr = pstIov[2 * i].iov_len;
        const size_t ulPayload = pstIov[2 * i + 1].iov_len;
        memcpy(pucPkt, pstSession->pucBatch + (uintptr_t)pstIov[2 * i].iov_base, ulHdr);
        if (ulPayload > 0) {
            memcpy(pucPkt + ulHdr, pstIov[2 * i + 1].iov_base, ulPayload);
        }
        pstSession->pstWireIov[i] = {pucPkt, ulHdr + ulPayload};
        ulOctets += pstSession->pulBatchOctets[i];
        pucPkt += ulHdr + ulPayload;
    }
    if (os_sock_batch_lay(&pstSession->pstWireLaid, pstSession->pstWireIov, iCount, 1) == -2) {
        return RTPLIB_ENOMEM;
    }
    pstSession->ulWireOctets = ulOctets;
    pstSession->ulWireLastTs = rtp_net_get32((const uint8_t *)pstSession->pstWireIov[iCount - 1].iov_base + 4);
    pstSession->llWireUs = rtp_now_us();
    pstSession->lWireCount = iCount;
    return RTPLIB_OK;
}

// Sends pstFrom's one-piece copy, its headers as they stand, from pstSession's socket and counts
// the packets the kernel took as pstSession's. Packets handed to the kernel, or RTPLIB_ERR.
static int wire_send(rtp_session *pstSession, rtp_session *pstFrom)
{
    const int iCount = pstFrom->lWireCount;
    const os_iovec *pstIov = pstFrom->pstWireIov;
    const int iRet = rtp_net_send_laid(pstSession->pstNet, pstFrom->pstWireLaid, pstIov, iCount, 1);
    // A failed send hands over nothing the caller can tell apart, so nothing is counted.
    if (iRet > 0) {
        uint32_t ulOctets = pstFrom->ulWireOctets;
        if (iRet < iCount) {
            ulOctets = 0;
            for (int i = 0; i < iRet; ++i) {
                ulOctets += pstFrom->pulBatchOctets[i];
            }
        }
        count_sent(pstSession, iRet, ulOctets, rtp_net_get32((const uint8_t *)pstIov[0].iov_base + 4), pstFrom->llWireUs);
    }
    return iRet < 0 ? RTPLIB_ERR : iRet;
}

int rtp_batch_send_as(rtp_session *pstSession, rtp_session *pstFrom)
{
    if (pstSession == nullptr || pstFrom == nullptr || pstSession == pstFrom || !pstFrom->ucBatching ||
        !pstFrom->ucBatchRef || rtp_net_interleaved(pstSession->pstNet) || rtp_net_interleaved(pstFrom->pstNet) ||
        pstSession->lMaxPacket != pstFrom->lMaxPacket ||
        rtp_net_get_iph_len(pstSession->pstNet) != rtp_net_get_iph_len(pstFrom->pstNet)) {
        return RTPLIB_EINVAL;
    }
    if (!rtp_net_has_dest(pstSession->pstNet)) {
        return RTPLIB_ENOSEND;
    }
    if (pstSession->lBatchCount > 0 && batch_send(pstSession) < 0) {
        return RTPLIB_ERR;
    }
    const int iCount = pstFrom->lBatchCount;
    if (iCount == 0) {
        return 0;
    }
    if (pstFrom->lWireCount != iCount) {
        int iRet = wire_layout(pstFrom);
        if (iRet < 0) {
            return iRet;
        }
    }
    const uint32_t ulSsrc = pstSession->pstOwn->ulSsrc;
    const uint8_t aucSsrc[4] = {(uint8_t)(ulSsrc >> 24), (uint8_t)(ulSsrc >> 16), (uint8_t)(ulSsrc >> 8), (uint8_t)ulSsrc};
    const uint8_t ucPt = pstSession->ucPayloadType;
    const uint16_t usSeq = pstSession->usSeq.load();
    const os_iovec *pstIov = pstFrom->pstWireIov;
    for (int i = 0; i < iCount; ++i) {
        uint8_t *pucHdr = (uint8_t *)pstIov[i].iov_base;
        const uint16_t usThis = (uint16_t)(usSeq + i);
        pucHdr[1] = (uint8_t)((pucHdr[1] & 0x80) | ucPt);
        pucHdr[2] = (uint8_t)(usThis >> 8);
        pucHdr[3] = (uint8_t)usThis;
        memcpy(pucHdr + 8, aucSsrc, 4);
    }
    pstSession->ulLastTs = pstFrom->ulWireLastTs;
    // Every packet takes its number whether the kernel takes it or not, as a kept packet does.
    pstSession->usSeq.store((uint16_t)(usSeq + iCount));
    return wire_send(pstSession, pstFrom);
}

void rtp_batch_send_as_prefetch(const rtp_session *pstNext, const rtp_session *pstAfter)
{
    if (pstAfter != nullptr) {
        __builtin_prefetch(pstAfter);
    }
    if (pstNext != nullptr) {
        __builtin_prefetch(pstNext->pstNet);
        __builtin_prefetch(pstNext->pstOwn);
    }
}

int rtp_batch_flush(rtp_session *pstSession)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iRet;
    const int iCount = pstSession->lBatchCount;
    if (iCount > 0 && pstSession->lWireCount == iCount && rtp_net_has_dest(pstSession->pstNet)) {
        // Other sessions were sent the batch's one-piece copy: the session sends it as well,
        // with its own headers put back, rather than gathering header and payload apart.
        const os_iovec *pstIov = pstSession->pstBatchIov;
        for (int i = 0; i < iCount; ++i) {
            memcpy(pstSession->pstWireIov[i].iov_base, pstSession->pucBatch + (uintptr_t)pstIov[2 * i].iov_base,
                   pstIov[2 * i].iov_len);
        }
        iRet = wire_send(pstSession, pstSession);
        pstSession->lBatchCount = 0;
        pstSession->lBatchUsed = 0;
        pstSession->lWireCount = 0;
    } else {
        iRet = batch_send(pstSession);
    }
    pstSession->ucBatching = 0;
    return iRet;
}

int rtp_data_send(rtp_session *pstSession, const void *pvPayload, int iLen, int iMarker, uint32_t ulTimestamp,
                  void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || iLen < 0 || (pvPayload == nullptr && iLen > 0) ||
        (pstExt != nullptr && pstExt->usLength != 0 && pstExt->pulData == nullptr)) {
        return RTPLIB_EINVAL;
    }
    uint8_t aucBuf[RTP_NET_FRAME_HDR + RTP_PACKET_MAX];
    uint8_t *pucPkt = aucBuf + RTP_NET_FRAME_HDR;
    // A batched packet is built in place at the batch's tail, which always has RTP_PACKET_MAX
    // bytes free, so the limits below hold there as they do for the stack buffer.
    bool bBatch = pstSession->ucBatching && !rtp_net_interleaved(pstSession->pstNet);
    if (bBatch) {
        int iRet = batch_make_room(pstSession);
        if (iRet < 0) {
            return iRet;
        }
        pucPkt = pstSession->pucBatch + pstSession->lBatchUsed;
    }
    int iNet = 0;
    int iFraming = 0;
    rtp_get_payload_length_max(pstSession, nullptr, 0, &iNet, &iFraming);
    iFraming -= 12;   // the '$' header counted in the overhead when interleaved
    // Largest RTP packet that keeps the datagram (or frame) within the maximum packet size.
    int iLimit = pstSession->lMaxPacket - iNet - iFraming;
    int iHdr = 12 + (pstExt != nullptr ? 4 + 4 * pstExt->usLength : 0);
    if (iHdr > iLimit || iHdr > RTP_PACKET_MAX) {
        return RTPLIB_EINVAL;
    }
    uint16_t usSeq = pstSession->usSeq.load();
    pucPkt[0] = (uint8_t)(0x80 | (pstExt != nullptr ? 0x10 : 0));
    pucPkt[1] = (uint8_t)(((iMarker & 1) << 7) | pstSession->ucPayloadType);
    pucPkt[2] = (uint8_t)(usSeq >> 8);
    pucPkt[3] = (uint8_t)usSeq;
    for (int i = 0; i < 4; ++i) {
        pucPkt[4 + i] = (uint8_t)(ulTimestamp >> (24 - 8 * i));
        pucPkt[8 + i] = (uint8_t)(pstSession->pstOwn->ulSsrc >> (24 - 8 * i));
    }
    if (pstExt != nullptr) {
        pucPkt[12] = (uint8_t)(pstExt->usProfile >> 8);
        pucPkt[13] = (uint8_t)pstExt->usProfile;
        pucPkt[14] = (uint8_t)(pstExt->usLength >> 8);
        pucPkt[15] = (uint8_t)pstExt->usLength;
        if (pstExt->usLength != 0) {
            memcpy(pucPkt + 16, pstExt->pulData, 4u * pstExt->usLength);
        }
    }
    pstSession->ulLastTs = ulTimestamp;
    int iCodecHdr = 0;
    if (pstSession->pstOps->set_codec_header != nullptr) {
        iCodecHdr = pstSession->pstOps->set_codec_header(pstSession->pvProperty, pucPkt + iHdr, RTP_PACKET_MAX - iHdr,
                                                         pvArg);
        if (iCodecHdr < 0) {
            return iCodecHdr;
        }
    }
    int iTotal = iHdr + iCodecHdr + iLen;
    if (iTotal > iLimit || iTotal > RTP_PACKET_MAX) {
        return RTPLIB_EINVAL;   // never past the buffer or the maximum packet
    }
    bool bRef = bBatch && pstSession->ucBatchRef;
    if (iLen > 0 && !bRef) {
        memcpy(pucPkt + iHdr + iCodecHdr, pvPayload, (size_t)iLen);
    }
    if (bBatch) {
        if (!rtp_net_has_dest(pstSession->pstNet)) {
            return RTPLIB_ENOSEND;
        }
        // Kept: counted when the flush hands it to the kernel. The header's place is stored as
        // an offset, since the buffer may still grow before the send.
        int iKept = bRef ? iHdr + iCodecHdr : iTotal;
        os_iovec *pstIov = &pstSession->pstBatchIov[2 * pstSession->lBatchCount];
        pstIov[0] = {(void *)(uintptr_t)pstSession->lBatchUsed, (size_t)iKept};
        pstIov[1] = {bRef ? const_cast<void *>(pvPayload) : nullptr, bRef ? (size_t)iLen : 0};
        pstSession->pulBatchOctets[pstSession->lBatchCount++] = (uint32_t)(iLen + iCodecHdr);
        pstSession->lBatchUsed += iKept;
        pstSession->usSeq.store((uint16_t)(usSeq + 1));
        return iTotal;
    }
    int iSent = rtp_net_send(pstSession->pstNet, RTP_NET_RTP, aucBuf, iTotal);
    if (iSent == 0) {
        return RTPLIB_ENOSEND;
    }
    if (iSent < 0) {
        return RTPLIB_ERR;
    }
    pstSession->usSeq.store((uint16_t)(usSeq + 1));
    count_sent(pstSession, 1, (uint32_t)(iLen + iCodecHdr), ulTimestamp, rtp_now_us());
    return iSent;
}

int rtp_get_session_participants(rtp_session *pstSession)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    os_lock_proc(&pstSession->stRecvLock);
    int iCount = pstSession->lMembers - 1;
    os_unlock_proc(&pstSession->stRecvLock);
    return iCount;
}

void rtp_session_lock(rtp_session *pstSession)
{
    if (pstSession != nullptr) {
        os_lock_proc(&pstSession->stRecvLock);
    }
}

void rtp_session_unlock(rtp_session *pstSession)
{
    if (pstSession != nullptr) {
        os_unlock_proc(&pstSession->stRecvLock);
    }
}
