// RTCP of a session (RFC 3550 section 6): the report timer and interval, compound reports
// (SR or RR, a second RR for the remaining blocks, SDES), parsing of received compounds, member
// ageing and the BYE.
//
// Runs on rtp_thread, except the immediate report after the first RTP packet and, for a session
// whose RTCP is lent (rtp_ctrl_lend), the ageing and the reports (both on the sender's thread),
// and the BYE (the closer's thread, once rtp_thread has let go of the session).
// Members, report blocks, counts and the SDES counter are touched only under the receive lock;
// packets are sent after it is released and events fired without it.
#include "rtp_rtcp.h"
#include <cstring>
#include <vector>
#include "net_common.h"
#include "rtp_net.h"
#include "rtp_rbuf.h"
#include "timestamp.h"

#define RTCP_MIN_INTERVAL 5.0
#define RTCP_COMPENSATION 1.21828   // e - 3/2, RFC 3550 6.3.1
#define RTCP_FULL_RETRY_US 100000   // a report held back by a full connection is tried again after this
#define RTCP_BYE_SENDERS_MAX 50
#define RTCP_BYE_LINGER_US 2000000   // frames of a member that left stay takeable this long
#define RTCP_REPORTS_MAX (4 * RTP_MEMBER_MAX)   // stored report blocks per session

static void wr16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void wr32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void common_header(uint8_t *p, int iCount, int iType, int iBytes)
{
    p[0] = (uint8_t)(0x80 | (iCount & 0x1F));
    p[1] = (uint8_t)iType;
    wr16(p + 2, (uint32_t)(iBytes / 4 - 1));
}

// --- timer ---------------------------------------------------------------------------------
double rtp_ctrl_interval(rtp_session *pstSession)
{
    os_lock_proc(&pstSession->stRecvLock);
    double dMembers = pstSession->lMembers;
    double dSenders = pstSession->lSenders;
    double dAvg = pstSession->dAvgRtcpSize;
    bool bWeSent = pstSession->pstOwn->ucState.load() == 2;
    os_unlock_proc(&pstSession->stRecvLock);
    double dBw = pstSession->ulRtcpBw;
    double n = dMembers;
    // Senders get a quarter of the bandwidth when they are at most a quarter of the members.
    if (dSenders > 0 && dSenders <= dMembers * 0.25) {
        if (bWeSent) {
            dBw *= 0.25;
            n = dSenders;
        } else {
            dBw *= 0.75;
            n = dMembers - dSenders;
        }
    }
    double t = n * dAvg / dBw;
    if (t < RTCP_MIN_INTERVAL) {
        t = RTCP_MIN_INTERVAL;
    }
    pstSession->dRtcpInterval = t;
    return t * (os_drand() + 0.5) / RTCP_COMPENSATION;
}

int rtp_ctrl_passing(rtp_session *pstSession)
{
    int64_t llNow = rtp_now_us();
    int64_t llDue = pstSession->llNextRtcpUs.load();
    if (llNow <= llDue) {
        return 0;
    }
    int iConn = pstSession->pstNet->iConnSock.load();
    if (iConn >= 0 && !net_select_send(iConn)) {
        // The connection is full now: the report is tried again a moment later. The session
        // thread waits until this time, so it must lie ahead, or the thread would spin for as
        // long as the viewer does not read.
        pstSession->llNextRtcpUs.compare_exchange_strong(llDue, llNow + RTCP_FULL_RETRY_US);
        return 0;
    }
    // A lent session's report may be found due by its sender (rtp_ctrl_serve) and its thread at
    // once: the one that moves the time on makes it.
    return pstSession->llNextRtcpUs.compare_exchange_strong(llDue, llNow + (int64_t)(rtp_ctrl_interval(pstSession) * 1e6));
}

int rtp_ctrl_serve(rtp_session *pstSession, int64_t llNow)
{
    if (pstSession == nullptr || llNow <= pstSession->llNextRtcpUs.load(std::memory_order_relaxed)) {
        return 0;
    }
    rtp_member_check(pstSession);
    return rtp_ctrl_passing(pstSession) ? rtp_ctrl_send(pstSession) : 0;
}

// --- building ------------------------------------------------------------------------------
int rtp_ctrl_rotating_item(uint32_t ulCounter)
{
    static const int aiBy5[5] = {RTP_SDES_TOOL, RTP_SDES_EMAIL, RTP_SDES_PHONE, RTP_SDES_LOC, RTP_SDES_PRIV};
    return ulCounter % 3 != 0 ? RTP_SDES_NAME : aiBy5[ulCounter % 5];
}

int rtp_ctrl_setRRB(rtp_session *pstSession, uint8_t *pucOut, int iRoom)
{
    int iBlocks = 0;
    int64_t llNow = rtp_now_us();
    for (rtp_source *pst = pstSession->pstMembers; pst != nullptr; pst = pst->pstNextMember) {
        if (iRoom < 24 || iBlocks >= RTCP_MAX_BLOCKS) {
            break;
        }
        if (pst == pstSession->pstOwn || pst->ucState.load() != 2) {
            continue;
        }
        pst->ucState = 1;
        pstSession->lSenders--;
        uint32_t ulExtMax = pst->ulCycles + pst->usMaxSeq;
        uint32_t ulExpected = ulExtMax - pst->ulBaseSeq + 1;
        uint32_t ulExpInt = ulExpected - pst->ulExpectedPrior;
        uint32_t ulRecInt = pst->ulReceived - pst->ulReceivedPrior;
        int64_t llLostInt = (int64_t)(int32_t)ulExpInt - (int64_t)(int32_t)ulRecInt;
        uint32_t ulFraction = 0;
        if (ulExpInt != 0 && llLostInt > 0) {
            ulFraction = (uint32_t)((llLostInt << 8) / ulExpInt);
            if (ulFraction > 255) {
                ulFraction = 255;
            }
        }
        pst->ulExpectedPrior = ulExpected;
        pst->ulReceivedPrior = pst->ulReceived;
        uint32_t ulCumLost = (ulExpected - pst->ulReceived) & 0xFFFFFF;
        uint8_t *p = pucOut + 24 * iBlocks;
        wr32(p, pst->ulSsrc);
        wr32(p + 4, ulFraction << 24 | ulCumLost);
        wr32(p + 8, ulExtMax);
        wr32(p + 12, pst->ulJitter >> 4);
        uint32_t ulLsr = 0, ulDlsr = 0;
        if (pst->pstLastSr != nullptr) {
            ulLsr = (pst->pstLastSr->ulNtpSec & 0xFFFF) << 16 | pst->pstLastSr->ulNtpFrac >> 16;
            ulDlsr = os_cast32((double)(llNow - pst->llSrArrivalUs) / 1e6 * 65535.0);
        }
        wr32(p + 16, ulLsr);
        wr32(p + 20, ulDlsr);
        iBlocks++;
        iRoom -= 24;
    }
    return iBlocks;
}

static int sdes_build(rtp_session *pstSession, uint8_t *pucOut, int iRoom)
{
    if (iRoom < 12) {
        return 0;
    }
    rtp_source *pstOwn = pstSession->pstOwn;
    wr32(pucOut + 4, pstOwn->ulSsrc);
    int iOff = 8;
    // An item fits when the chunk with it, the closing zero and the padding stay in the room.
    auto add = [&](int iItem) {
        const char *pc = pstOwn->apcSdes[iItem - 1];
        if (pc == nullptr) {
            return;
        }
        int iLen = (int)strnlen(pc, RTP_SDES_TEXT_MAX);
        int iEnd = (iOff + 2 + iLen + 1 + 3) & ~3;
        if (iEnd > iRoom) {
            return;
        }
        pucOut[iOff] = (uint8_t)iItem;
        pucOut[iOff + 1] = (uint8_t)iLen;
        memcpy(pucOut + iOff + 2, pc, (size_t)iLen);
        iOff += 2 + iLen;
    };
    add(RTP_SDES_CNAME);
    add(RTP_SDES_NOTE);
    add(rtp_ctrl_rotating_item(pstSession->ulSdesCount));
    pstSession->ulSdesCount++;
    int iEnd = (iOff + 1 + 3) & ~3;
    memset(pucOut + iOff, 0, (size_t)(iEnd - iOff));
    common_header(pucOut, 1, RTCP_SDES, iEnd);
    return iEnd;
}

int rtp_ctrl_setPacket(rtp_session *pstSession, int iType, uint8_t *pucOut, int iRoom)
{
    switch (iType) {
    case RTCP_SR: {
        if (iRoom < 28) {
            return 0;
        }
        wr32(pucOut + 4, pstSession->pstOwn->ulSsrc);
        uint32_t ulSec = 0, ulFrac = 0;
        getNTP(&ulSec, &ulFrac);
        uint32_t ulRtpTime;
        if (OS_RTP_HW_CLOCK) {
            uint32_t ulHw = 0;
            if (iGetHwTimestamp(pstSession, &ulHw) < 0) {
                os_err_printf("[ERR][file:%s][func:%s][line:%d]\n", __FILE__, __func__, __LINE__);
                ulHw = 0;
            }
            ulRtpTime = pstSession->ulClockOffset + ulHw;
        } else {
            // Extrapolated from the first packet sent, on the wall clock.
            ulRtpTime = getTS(pstSession->ulClockRate, pstSession->ulFirstTs, pstSession->stFirstSentWall.tv_sec,
                              pstSession->stFirstSentWall.tv_usec);
        }
        wr32(pucOut + 8, ulSec);
        wr32(pucOut + 12, ulFrac);
        wr32(pucOut + 16, ulRtpTime);
        wr32(pucOut + 20, pstSession->ulPacketsSent.load());
        wr32(pucOut + 24, pstSession->ulOctetsSent.load());
        int iBlocks = rtp_ctrl_setRRB(pstSession, pucOut + 28, iRoom - 28);
        common_header(pucOut, iBlocks, RTCP_SR, 28 + 24 * iBlocks);
        return 28 + 24 * iBlocks;
    }
    case RTCP_RR: {
        if (iRoom < 8) {
            return 0;
        }
        wr32(pucOut + 4, pstSession->pstOwn->ulSsrc);
        int iBlocks = rtp_ctrl_setRRB(pstSession, pucOut + 8, iRoom - 8);
        common_header(pucOut, iBlocks, RTCP_RR, 8 + 24 * iBlocks);
        return 8 + 24 * iBlocks;
    }
    case RTCP_SDES:
        return sdes_build(pstSession, pucOut, iRoom);
    case RTCP_BYE:
        if (iRoom < 8) {
            return 0;
        }
        common_header(pucOut, 1, RTCP_BYE, 8);
        wr32(pucOut + 4, pstSession->pstOwn->ulSsrc);
        return 8;
    case RTCP_APP:
        if (iRoom < 8) {
            return 0;
        }
        common_header(pucOut, 0, RTCP_APP, 4);
        return 4;
    default:
        return RTPLIB_ERR;
    }
}

int rtp_ctrl_build(rtp_session *pstSession, uint8_t *pucOut, int iRoom)
{
    uint8_t aucSdes[RTCP_SDES_MAX];
    int iSdes = rtp_ctrl_setPacket(pstSession, RTCP_SDES, aucSdes, iRoom < RTCP_SDES_MAX ? iRoom : RTCP_SDES_MAX);
    bool bSender = pstSession->pstOwn->ucState.load() == 2;
    int iLen = rtp_ctrl_setPacket(pstSession, bSender ? RTCP_SR : RTCP_RR, pucOut, iRoom - iSdes);
    int iPending = pstSession->lSenders - (bSender ? 1 : 0);
    if (iRoom - iSdes - iLen >= 32 && iPending > 0) {
        iLen += rtp_ctrl_setPacket(pstSession, RTCP_RR, pucOut + iLen, iRoom - iSdes - iLen);
    }
    memcpy(pucOut + iLen, aucSdes, (size_t)iSdes);
    return iLen + iSdes;
}

static int transport_overhead(rtp_session *pstSession)
{
    return rtp_net_get_iph_len(pstSession->pstNet) + (rtp_net_interleaved(pstSession->pstNet) ? 24 : 8);
}

int rtp_ctrl_send(rtp_session *pstSession)
{
    uint8_t aucBuf[RTP_NET_FRAME_HDR + RTP_PACKET_MAX];
    int iOverhead = transport_overhead(pstSession);
    int iRoom = pstSession->lMaxPacket - iOverhead;
    if (iRoom < 8) {
        return RTPLIB_EINVAL;
    }
    os_lock_proc(&pstSession->stRecvLock);
    int iLen = rtp_ctrl_build(pstSession, aucBuf + RTP_NET_FRAME_HDR, iRoom);
    double dSize = iLen + iOverhead;
    pstSession->dAvgRtcpSize =
        pstSession->dAvgRtcpSize < 0 ? dSize : pstSession->dAvgRtcpSize * 15 / 16 + dSize / 16;
    os_unlock_proc(&pstSession->stRecvLock);
    return rtp_net_send(pstSession->pstNet, RTP_NET_RTCP, aucBuf, iLen);
}

int rtp_ctrl_bye(rtp_session *pstSession)
{
    uint8_t aucBuf[RTP_NET_FRAME_HDR + RTP_PACKET_MAX];
    uint8_t *pucOut = aucBuf + RTP_NET_FRAME_HDR;
    os_lock_proc(&pstSession->stRecvLock);
    pstSession->pstOwn->ucLeft = 1;
    if (pstSession->lSenders > RTCP_BYE_SENDERS_MAX) {
        os_unlock_proc(&pstSession->stRecvLock);
        return 0;
    }
    // RR, SDES and BYE: every compound carries the CNAME (RFC 3550 6.1), the last one too.
    int iRoom = pstSession->lMaxPacket;
    uint8_t aucSdes[RTCP_SDES_MAX];
    int iSdes = rtp_ctrl_setPacket(pstSession, RTCP_SDES, aucSdes, iRoom - 8 < RTCP_SDES_MAX ? iRoom - 8 : RTCP_SDES_MAX);
    int iLen = rtp_ctrl_setPacket(pstSession, RTCP_RR, pucOut, iRoom - 8 - iSdes);
    memcpy(pucOut + iLen, aucSdes, (size_t)iSdes);
    iLen += iSdes;
    iLen += rtp_ctrl_setPacket(pstSession, RTCP_BYE, pucOut + iLen, iRoom - iLen);
    os_unlock_proc(&pstSession->stRecvLock);
    return rtp_net_send(pstSession->pstNet, RTP_NET_RTCP, aucBuf, iLen);
}

// --- receiving -----------------------------------------------------------------------------
void rtp_ctrl_getRRB(rtp_session *pstSession, uint32_t ulReporter, const uint8_t *pucBlocks, int iCount)
{
    int64_t llNow = rtp_now_us();
    for (int i = 0; i < iCount; ++i) {
        const uint8_t *p = pucBlocks + 24 * i;
        uint32_t ulReported = rtp_net_get32(p);
        bool bNew = false;
        rtp_source *pstSrc = rtp_member_get(pstSession, ulReported, &bNew);
        if (pstSrc == nullptr) {
            continue;
        }
        if (bNew) {
            pstSession->lMembers++;
        }
        pstSrc->llLastHeardUs = llNow;
        rtcp_rr_block *pstRec = (rtcp_rr_block *)hash2_find(ulReporter, ulReported, &pstSession->stReports);
        if (pstRec == nullptr) {
            if (hash2_size(&pstSession->stReports) >= RTCP_REPORTS_MAX) {
                continue;
            }
            pstRec = (rtcp_rr_block *)os_malloc(sizeof(rtcp_rr_block));
            if (pstRec == nullptr) {
                continue;
            }
            if (hash2_insert(ulReporter, ulReported, pstRec, &pstSession->stReports) < 0) {
                os_free(pstRec);
                continue;
            }
        }
        pstRec->ulSsrc = ulReported;
        pstRec->ucFractionLost = p[4];
        pstRec->ulCumLost = rtp_net_get32(p + 4) & 0xFFFFFF;
        pstRec->ulExtHighSeq = rtp_net_get32(p + 8);
        pstRec->ulJitter = rtp_net_get32(p + 12);
        pstRec->ulLsr = rtp_net_get32(p + 16);
        pstRec->ulDlsr = rtp_net_get32(p + 20);
    }
}

// Finds or makes the member of an SSRC seen in RTCP; collects the events to fire afterwards.
static rtp_source *ctrl_member(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulEvents)
{
    bool bNew = false;
    rtp_source *pstSrc = rtp_member_get(pstSession, ulSsrc, &bNew);
    if (bNew) {
        pstSession->lMembers++;
        *pulEvents |= RTP_EVT_ADD_SRC;
    }
    return pstSrc;
}

// Walks one compound; the receive lock is held. Returns false when it was ignored at once.
static bool ctrl_walk(rtp_session *pstSession, const uint8_t *pucData, int iLen, uint32_t *pulEvents)
{
    int iType0 = pucData[1];
    if ((pucData[0] >> 6) != 2 || (pucData[0] & 0x20) || (iType0 != RTCP_SR && iType0 != RTCP_RR)) {
        return false;
    }
    uint32_t ulOwn = pstSession->pstOwn->ulSsrc;
    int64_t llNow = rtp_now_us();
    for (int iOff = 0; iLen - iOff >= 4;) {
        const uint8_t *p = pucData + iOff;
        if ((p[0] >> 6) != 2) {
            break;
        }
        int iSize = ((p[2] << 8 | p[3]) + 1) * 4;
        if (iSize > iLen - iOff) {
            break;
        }
        int iCount = p[0] & 0x1F;
        int iType = p[1];
        if (iType == RTCP_SR || iType == RTCP_RR) {
            if (iSize < 8) {
                break;
            }
            uint32_t ulSsrc = rtp_net_get32(p + 4);
            rtp_source *pstSrc = ctrl_member(pstSession, ulSsrc, pulEvents);
            if (ulSsrc == ulOwn) {
                *pulEvents |= RTP_EVT_COL_SRC;
            } else if (pstSrc != nullptr && iType == RTCP_SR) {
                if (iSize < 28 + 24 * iCount) {
                    break;
                }
                if (pstSrc->pstLastSr == nullptr) {
                    pstSrc->pstLastSr = (rtp_sr_info *)os_malloc(sizeof(rtp_sr_info));
                }
                if (pstSrc->pstLastSr != nullptr) {
                    *pstSrc->pstLastSr = {rtp_net_get32(p + 8), rtp_net_get32(p + 12), rtp_net_get32(p + 16), rtp_net_get32(p + 20), rtp_net_get32(p + 24)};
                    pstSrc->dSrArrival = rtp_session_time(pstSession);
                    pstSrc->llSrArrivalUs = llNow;
                }
                pstSrc->llLastHeardUs = llNow;
                pstSrc->ucState = 2;
                rtp_ctrl_getRRB(pstSession, ulSsrc, p + 28, iCount);
            } else if (pstSrc != nullptr) {
                if (pstSrc->ucState.load() == 0) {
                    pstSrc->llLastHeardUs = llNow;
                }
                if (iSize < 8 + 24 * iCount) {
                    break;
                }
                rtp_ctrl_getRRB(pstSession, ulSsrc, p + 8, iCount);
            }
        } else if (iType == RTCP_SDES) {
            const uint8_t *pucEnd = p + iSize;
            const uint8_t *q = p + 4;
            for (int c = 0; c < iCount; ++c) {
                if (pucEnd - q < 4) {
                    return true;
                }
                uint32_t ulSsrc = rtp_net_get32(q);
                q += 4;
                rtp_source *pstSrc = ulSsrc == ulOwn ? nullptr : ctrl_member(pstSession, ulSsrc, pulEvents);
                for (;;) {
                    if (q >= pucEnd) {
                        return true;
                    }
                    if (*q == 0) {   // end of the chunk, padded to 32 bits from the packet start
                        q = p + ((q - p + 1 + 3) & ~3);
                        break;
                    }
                    if (pucEnd - q < 2 || pucEnd - q < 2 + q[1]) {
                        return true;
                    }
                    // Only the eight known items are stored; others are skipped.
                    if (pstSrc != nullptr && q[0] >= RTP_SDES_CNAME && q[0] <= RTP_SDES_PRIV) {
                        setSDESitem(pstSrc, q[0], (const char *)q + 2, q[1]);
                    }
                    q += 2 + q[1];
                }
            }
        } else if (iType == RTCP_BYE) {
            int iMax = (iSize - 4) / 4;   // never more SSRCs than the packet holds
            for (int i = 0; i < iCount && i < iMax; ++i) {
                uint32_t ulSsrc = rtp_net_get32(p + 4 + 4 * i);
                rtp_source *pstSrc = ctrl_member(pstSession, ulSsrc, pulEvents);
                if (pstSrc != nullptr && ulSsrc != ulOwn && !pstSrc->ucLeft) {
                    pstSrc->ucLeft = 1;
                    pstSrc->llLeftUs = rtp_now_us();
                    pstSession->lLeaving++;
                }
            }
        }
        iOff += iSize;
    }
    return true;
}

int rtp_ctrl_input(rtp_session *pstSession, const uint8_t *pucData, int iLen)
{
    if (pstSession == nullptr || pucData == nullptr || iLen < 4) {
        return RTPLIB_ERR;
    }
    uint32_t ulEvents = 0;
    os_lock_proc(&pstSession->stRecvLock);
    bool bApplied = ctrl_walk(pstSession, pucData, iLen, &ulEvents);
    os_unlock_proc(&pstSession->stRecvLock);
    if (ulEvents & RTP_EVT_ADD_SRC) {
        rtp_event_fire(pstSession, RTP_EVT_ADD_SRC, nullptr);
    }
    if (ulEvents & RTP_EVT_COL_SRC) {
        rtp_event_fire(pstSession, RTP_EVT_COL_SRC, nullptr);
    }
    return bApplied ? RTPLIB_OK : RTPLIB_ERR;
}

int rtp_ctrl_recv(rtp_session *pstSession)
{
    uint8_t aucBuf[RTP_PACKET_MAX];
    int iLen = rtp_net_recv(pstSession->pstNet, RTP_NET_RTCP, aucBuf, sizeof(aucBuf));
    if (iLen <= 0) {
        return iLen;
    }
    rtp_ctrl_input(pstSession, aucBuf, iLen);
    return RTPLIB_OK;
}

// --- ageing --------------------------------------------------------------------------------
static void release_source(void *pv)
{
    del_src((rtp_source *)pv);
}

void rtp_member_check(rtp_session *pstSession)
{
    std::vector<rtp_source *> vecGone;
    int64_t llNow = rtp_now_us();
    int64_t llT = (int64_t)(pstSession->dRtcpInterval.load() * 1e6);
    os_lock_proc(&pstSession->stAgeLock);
    os_lock_proc(&pstSession->stRecvLock);
    for (rtp_source *pst = pstSession->pstMembers; pst != nullptr; pst = pst->pstNextMember) {
        int64_t llSilent = llNow - pst->llLastHeardUs.load();
        if (llSilent > 2 * llT) {
            pst->ucState = 0;
        }
        // A member that said BYE keeps its buffered frames takeable for a while: senders such
        // as FFmpeg send the BYE right behind their last packet, ahead of a slow reader.
        bool bGoneByBye = pst->ucLeft && (pst->stFrames.first == nullptr || llNow - pst->llLeftUs >= RTCP_BYE_LINGER_US);
        if (pst != pstSession->pstOwn && (llSilent > 5 * llT || bGoneByBye)) {
            vecGone.push_back(pst);
        }
    }
    os_unlock_proc(&pstSession->stRecvLock);
    // Members are removed only here, under the ageing lock, so the pointers stay valid while
    // DEL_SRC runs without the receive lock.
    for (rtp_source *pst : vecGone) {
        rtp_event_fire(pstSession, RTP_EVT_DEL_SRC, pst);
        os_lock_proc(&pstSession->stRecvLock);
        uint32_t ulSsrc = pst->ulSsrc;
        hash2_del_key(ulSsrc, nullptr, &pstSession->stReports);
        hash_delete(ulSsrc, release_source, &pstSession->stSources);
        os_unlock_proc(&pstSession->stRecvLock);
    }
    os_lock_proc(&pstSession->stRecvLock);
    int iMembers = 0, iSenders = 0, iLeaving = 0;
    for (rtp_source *pst = pstSession->pstMembers; pst != nullptr; pst = pst->pstNextMember) {
        iMembers++;
        iSenders += pst->ucState.load() == 2;
        iLeaving += pst->ucLeft && pst != pstSession->pstOwn;
    }
    pstSession->lMembers = iMembers;
    pstSession->lSenders = iSenders;
    pstSession->lLeaving = iLeaving;
    os_unlock_proc(&pstSession->stRecvLock);
    os_unlock_proc(&pstSession->stAgeLock);
}
