// RTP receive buffer: packet validation, member statistics (RFC 3550 A.1 without probation,
// A.8 jitter), reorder and reassembly into frames, play times, and frame hand-out/deletion.
//
// rtp_data_recv runs on the session thread and takes the receive lock around every change to
// members and frames; events are fired after the lock is released. The frame functions are
// called by readers (and by the payload formats) with the receive lock held.
#include "rtp_rbuf.h"
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "rtp_net.h"

// Distances are taken modulo 2^16. A packet less than 3000 ahead counts as progress with some
// loss, one less than 100 behind counts as late, and what lies between is treated as a jump in the
// numbering.
#define SEQ_MAX_DROPOUT 3000
#define SEQ_MAX_MISORDER 100
#define SEQ_MOD 65536u
#define RTP_SSRC_LIST_MAX 62

// --- members -------------------------------------------------------------------------------
rtp_source *rtp_member_find(rtp_session *pstSession, uint32_t ulSsrc)
{
    return (rtp_source *)hash_find(ulSsrc, &pstSession->stSources);
}

// Finds the member or creates it. A new one goes into both the hash table, for lookup by SSRC, and
// the linked list, for walking. Returns null when the member limit is reached or memory runs out.
// The caller must act on *pbNew, because lMembers and the ADD_SRC event are not handled here.
rtp_source *rtp_member_get(rtp_session *pstSession, uint32_t ulSsrc, bool *pbNew)
{
    *pbNew = false;
    rtp_source *pstSrc = rtp_member_find(pstSession, ulSsrc);
    if (pstSrc != nullptr) {
        return pstSrc;
    }
    // A flood of invented SSRCs must not grow the table without bound.
    if (pstSession->iMemberCount >= RTP_MEMBER_MAX) {
        pstSession->ulMembersRefused++;
        return nullptr;
    }
    pstSrc = new (std::nothrow) rtp_source{};
    if (pstSrc == nullptr) {
        return nullptr;
    }
    pstSrc->ulSsrc = ulSsrc;
    // 65537 is outside the 16-bit range, so no sequence number can match it until update_seq has
    // stored a real candidate.
    pstSrc->ulBadSeq = SEQ_MOD + 1;
    pstSrc->ucDiscont = 1;
    pstSrc->llLastHeardUs = rtp_now_us();
    pstSrc->pstSession = pstSession;
    queue_init(&pstSrc->stFrames);
    // Done before the list is touched: if it fails, nothing refers to the record yet and a plain
    // delete undoes everything.
    if (hash_insert(ulSsrc, pstSrc, &pstSession->stSources) < 0) {
        delete pstSrc;
        return nullptr;
    }
    // New members go to the head, so rtp_get_ssrc reports the latest arrivals first.
    pstSrc->pstNextMember = pstSession->pstMembers;
    if (pstSession->pstMembers != nullptr) {
        pstSession->pstMembers->pstPrevMember = pstSrc;
    }
    pstSession->pstMembers = pstSrc;
    pstSession->iMemberCount++;
    *pbNew = true;
    return pstSrc;
}

void rtp_pkt_free(rtp_session *pstSession, rtp_pkt *pstPkt)
{
    if (pstPkt == nullptr) {
        return;
    }
    if (pstPkt->pvCodecHeader != nullptr && pstSession->pstOps->free_codec_header != nullptr) {
        pstSession->pstOps->free_codec_header(pstSession->pvProperty, pstPkt->pvCodecHeader);
    }
    os_free(pstPkt);   // header, payload and extension live in the same block
}

// Frees the frame with its packets but leaves the byte totals alone. Callers run frame_account
// first, since that reads the counts stored in the frame.
static void frame_free(rtp_session *pstSession, rtp_frame *pstFrame)
{
    void *pv;
    while ((pv = queue_detach(&pstFrame->stPackets)) != nullptr) {
        rtp_pkt_free(pstSession, (rtp_pkt *)pv);
    }
    os_free(pstFrame);
}

// Undoes the accounting of a whole frame in the source's and the session's totals. It must run
// exactly once for each frame taken off the queue, while the frame is still allocated, or the
// budget check in rtp_rbuf_add_packet drifts.
static void frame_account(rtp_source *pstSrc, const rtp_frame *pstFrame)
{
    int32_t lBytes = pstFrame->lPayloadBytes + pstFrame->lExtBytes;
    pstSrc->lBuffered -= lBytes;
    pstSrc->pstSession->lBuffered -= lBytes;
}

// Releases the buffered frames, the SDES strings and the stored sender report, then unlinks the
// record from the member list. The hash entry in stSources and the lMembers count are not changed
// here.
void del_src(rtp_source *pstSrc)
{
    if (pstSrc == nullptr) {
        return;
    }
    rtp_session *pstSession = pstSrc->pstSession;
    rtp_frame *pstFrame;
    while ((pstFrame = (rtp_frame *)queue_detach(&pstSrc->stFrames)) != nullptr) {
        frame_account(pstSrc, pstFrame);
        frame_free(pstSession, pstFrame);
    }
    for (char *pc : pstSrc->apcSdes) {
        os_free(pc);
    }
    os_free(pstSrc->pstLastSr);
    if (pstSrc->pstPrevMember != nullptr) {
        // A source without a predecessor moves the list head only if it is the head, so deleting
        // one that was never linked leaves the list intact.
        pstSrc->pstPrevMember->pstNextMember = pstSrc->pstNextMember;
    } else if (pstSession->pstMembers == pstSrc) {
        pstSession->pstMembers = pstSrc->pstNextMember;
    }
    if (pstSrc->pstNextMember != nullptr) {
        pstSrc->pstNextMember->pstPrevMember = pstSrc->pstPrevMember;
    }
    pstSession->iMemberCount--;
    delete pstSrc;
}

// --- window and order ----------------------------------------------------------------------
// x lies in (a, b] modulo 2^16.
static bool seq_in(uint16_t x, uint16_t a, uint16_t b)
{
    // Unsigned subtraction makes the test hold across the wrap. With a = 65534, b = 2 and x = 1, d
    // is 3 and the window is 4 wide, so x is inside; x equal to a gives 0 and is outside.
    uint16_t d = (uint16_t)(x - a);
    return d >= 1 && d <= (uint16_t)(b - a);
}

// Files the packet under the frame with its timestamp, creating the frame if there is none, and
// keeps packets in sequence order. The packet belongs to the queue only on RTPLIB_OK; after any
// error the caller still owns it. *ppstNew is set only when a frame was created. Only the source's
// byte total is raised here, the session's is the caller's job.
int rtp_lower_add_packet(rtp_source *pstSrc, rtp_pkt *pstPkt, rtp_frame **ppstNew)
{
    if (ppstNew != nullptr) {
        *ppstNew = nullptr;
    }
    uint32_t ulTs = rtp_pkt_timestamp(pstPkt);
    uint16_t a = pstPkt->usSeq;
    // The newest frame is tried first because packets arriving in order belong to it; the full
    // scan serves late ones.
    rtp_frame *pstFrame = (rtp_frame *)pstSrc->stFrames.last;
    if (pstSrc->stFrames.first == nullptr || pstFrame->ulTimestamp != ulTs) {
        pstFrame = nullptr;
        for (rtp_frame *pst = (rtp_frame *)pstSrc->stFrames.first; pst != nullptr; pst = (rtp_frame *)pst->stLink.next) {
            if (pst->ulTimestamp == ulTs) {
                pstFrame = pst;
                break;
            }
        }
    }
    if (pstFrame == nullptr) {
        rtp_frame *pstPrevFrame = nullptr;   // insert after this one; nullptr: see bAtEnd
        bool bAtEnd = true;
        rtp_frame *pstNewest = (rtp_frame *)pstSrc->stFrames.last;
        if (pstSrc->stFrames.first != nullptr && pstNewest->stPackets.first != nullptr) {
            uint16_t b = ((rtp_pkt *)pstNewest->stPackets.last)->usSeq;
            uint16_t usAhead = (uint16_t)(a - b);
            uint16_t usBehind = (uint16_t)(b - a);
            // The new frame is placed relative to the newest packet held. With b = 65530 and a = 4
            // the packet is 10 ahead and its frame goes to the end. Less than 100 behind looks for
            // an earlier place, and any other distance is refused. With an empty queue no distance
            // is checked.
            if (usAhead >= 1 && usAhead < SEQ_MAX_DROPOUT) {
                bAtEnd = true;
            } else if (usBehind < SEQ_MAX_MISORDER) {
                // Stops at the first frame that starts after this packet. With frames starting at
                // 10, 20 and 30, the newest ending at 35, packet 18 stops at 20 and its frame goes
                // in after the one at 10. If the very first frame is already later, pstPrevFrame
                // is still null; if none is, bAtEnd stays true.
                for (rtp_frame *pst = (rtp_frame *)pstSrc->stFrames.first; pst != nullptr;
                     pstPrevFrame = pst, pst = (rtp_frame *)pst->stLink.next) {
                    const rtp_pkt *pstFirst = (const rtp_pkt *)pst->stPackets.first;
                    if (pstFirst != nullptr && seq_in(pstFirst->usSeq, a, b)) {
                        bAtEnd = false;
                        break;
                    }
                }
            } else {
                return RTPLIB_ERR;
            }
        }
        pstFrame = (rtp_frame *)os_malloc(sizeof(rtp_frame));
        if (pstFrame == nullptr) {
            return RTPLIB_ENOMEM;
        }
        pstFrame->ulTimestamp = ulTs;
        queue_init(&pstFrame->stPackets);
        if (bAtEnd) {
            queue_attach(pstFrame, &pstSrc->stFrames);
        } else {
            queue_insert(pstPrevFrame, pstFrame, &pstSrc->stFrames);
        }
        queue_attach(pstPkt, &pstFrame->stPackets);
        if (ppstNew != nullptr) {
            *ppstNew = pstFrame;
        }
    } else {
        uint16_t b = ((rtp_pkt *)pstFrame->stPackets.last)->usSeq;
        // Within a frame the same distances decide, but lateness is allowed up to SEQ_MAX_DROPOUT,
        // since the matching timestamp already ties the packet to the frame. A repeat of the last
        // packet has usAhead 0 and so reaches the duplicate check below.
        uint16_t usAhead = (uint16_t)(a - b);
        uint16_t usBehind = (uint16_t)(b - a);
        if (usAhead >= 1 && usAhead < SEQ_MAX_DROPOUT) {
            queue_attach(pstPkt, &pstFrame->stPackets);
        } else if (usBehind < SEQ_MAX_DROPOUT) {
            rtp_pkt *pstPrev = nullptr;
            rtp_pkt *pst = (rtp_pkt *)pstFrame->stPackets.first;
            for (; pst != nullptr; pstPrev = pst, pst = (rtp_pkt *)pst->stLink.next) {
                if (pst->usSeq == a) {
                    return RTPLIB_ERR;   // an exact duplicate would make the frame look broken
                }
                // The first packet newer than this one marks the place. With 7, 8 and 10 held,
                // packet 9 stops at 10 and is inserted after 8.
                if (seq_in(pst->usSeq, a, b)) {
                    break;
                }
            }
            queue_insert(pstPrev, pstPkt, &pstFrame->stPackets);
        } else {
            return RTPLIB_ERR;
        }
    }
    // Extension length is in 32-bit words, hence the factor 4. Every byte added here is what
    // frame_account later subtracts, so both must count the same things.
    int32_t lExt = pstPkt->pstExt != nullptr ? 4 * pstPkt->pstExt->usLength : 0;
    pstFrame->lPayloadBytes += pstPkt->lPayloadLen;
    pstFrame->lExtBytes += lExt;
    pstSrc->lBuffered += pstPkt->lPayloadLen + lExt;
    return RTPLIB_OK;
}

// --- filing --------------------------------------------------------------------------------
static void set_play_time(rtp_session *pstSession, rtp_source *pstSrc, rtp_frame *pstFrame, int32_t lTransit,
                          double dNow)
{
    // A session without a clock rate would divide by zero below.
    double dRate = (double)pstSession->ulClockRate;
    if (dRate <= 0) {
        dRate = 90000;
    }
    // With a sender report the frame is placed relative to the report's arrival. If the report's
    // RTP time is 90000 and the frame's 99000 at 90 kHz, it plays 0.1 s after dSrArrival. The
    // signed difference lets a frame be older than the report and survives a timestamp wrap.
    if (pstSrc->pstLastSr != nullptr) {
        pstFrame->dPlayTime =
            pstSrc->dSrArrival + (double)(int32_t)(pstFrame->ulTimestamp - pstSrc->pstLastSr->ulRtpTs) / dRate;
        pstFrame->ucMapped = 1;
    } else {
        // Without a report, the smallest recent transit stands for the least delayed packet, so
        // queuing delay in the network disturbs the estimate less. Values are compared by signed
        // difference because transits wrap modulo 2^32.
        uint32_t ulN = pstSrc->ulTransitCount < RTP_TRANSIT_RING ? pstSrc->ulTransitCount : RTP_TRANSIT_RING;
        int32_t lMin = lTransit;
        for (uint32_t i = 0; i < ulN; ++i) {
            int32_t lT = pstSrc->alTransit[(pstSrc->ulTransitCount - 1 - i) % RTP_TRANSIT_RING];
            if ((int32_t)((uint32_t)lT - (uint32_t)lMin) < 0) {
                lMin = lT;
            }
        }
        // Transit is arrival minus timestamp, so adding the timestamp back gives the arrival this
        // frame would have had at the least delay. For example, a transit of 3900 and a timestamp
        // of 1000 give 4900 clock units. lArrivalWrap restores the multiples of 2^32 that the
        // 32-bit sum lost.
        uint32_t ulLow = (uint32_t)lMin + pstFrame->ulTimestamp;
        double dUnits = (double)ulLow + (double)pstSession->lArrivalWrap * 4294967296.0;
        pstFrame->dPlayTime = dUnits / dRate + pstSession->dStartTime;
        pstFrame->ucMapped = 0;
    }
    double dOffset = std::fabs(dNow - pstFrame->dPlayTime);
    // The statistics start with the first frame, and again with the first frame mapped through a
    // sender report (the arrival-time estimate before it has no offset of its own). The mean
    // offset starts at that frame's offset: started at zero it would need some sixteen frames to
    // learn the sender's capture-to-send delay, and a sender whose reports name its capture
    // clock truly (RFC 3550 6.4.1) would see its first frames judged late and dropped.
    uint8_t ucStage = pstFrame->ucMapped ? 2 : 1;
    if (pstSrc->ucStatStarted < ucStage) {
        pstSrc->ucStatStarted = ucStage;
        pstSrc->dOffset = pstSrc->dMeanOffset = dOffset;
        pstSrc->dOffsetJitter = 0;
        pstSrc->dSpread = pstSrc->dMeanSpread = pstSrc->dSpreadJitter = 0;
        pstSrc->lFirstTransit = pstSrc->lLatestTransit = lTransit;
    }
    // Running means with a gain of 1/16: a mean of 0.10 s and a new offset of 0.26 s give 0.11 s.
    // The jitter line needs the previous dOffset, so that is overwritten last.
    pstSrc->dMeanOffset += (dOffset - pstSrc->dMeanOffset) / 16;
    pstSrc->dOffsetJitter += (std::fabs(dOffset - pstSrc->dOffset) - pstSrc->dOffsetJitter) / 16;
    pstSrc->dOffset = dOffset;
    // The spread is that of the previous frame, from its first to its latest packet, because the
    // new frame has only one packet so far. It must be computed before lFirstTransit is replaced
    // below.
    double dSpread = std::fabs((double)(int32_t)((uint32_t)pstSrc->lLatestTransit - (uint32_t)pstSrc->lFirstTransit)) /
                     dRate;
    pstSrc->dMeanSpread += (dSpread - pstSrc->dMeanSpread) / 16;
    pstSrc->dSpreadJitter += (std::fabs(dSpread - pstSrc->dSpread) - pstSrc->dSpreadJitter) / 16;
    pstSrc->dSpread = dSpread;
    pstSrc->lFirstTransit = lTransit;
    // Tells rtp_rbuf_add_packet which frame's packets may move lLatestTransit.
    pstSrc->ulNewestTs = pstFrame->ulTimestamp;
    // The allowance for late packets: both means, twice both jitters and 10 ms. Means of 0.02 and
    // 0.01 s with jitters of 0.003 and 0.002 s give 0.05 s.
    pstFrame->dMargin =
        pstSrc->dMeanOffset + pstSrc->dMeanSpread + 2 * (pstSrc->dOffsetJitter + pstSrc->dSpreadJitter) + 0.01;
}

// Copies one parsed packet into the buffer; the caller holds the receive lock. Nothing keeps a
// pointer into pstIn, so the datagram may live on the caller's stack. The codec header from the
// payload format has to be released on each early exit until the packet record takes it over.
int rtp_rbuf_add_packet(rtp_session *pstSession, rtp_source *pstSrc, const rtp_packet *pstIn)
{
    // A budget below 1 means that nothing is buffered; rtp_data_input does not report this case as
    // an error.
    if (pstSession->lBudget < 1) {
        return RTPLIB_ENOMEM;
    }
    void *pvCodecHeader = nullptr;
    int iCodecHdr = 0;
    if (pstSession->pstOps->get_codec_header != nullptr) {
        iCodecHdr = pstSession->pstOps->get_codec_header(pstSession->pvProperty, pstIn->pucPayload, pstIn->iPayloadLen,
                                                         &pvCodecHeader);
        // The result is the number of payload bytes the codec header takes. A negative one rejects
        // the packet and pvCodecHeader is not touched; one longer than the payload also rejects
        // it, but a header already handed out is freed.
        if (iCodecHdr < 0 || iCodecHdr > pstIn->iPayloadLen) {
            if (iCodecHdr >= 0 && pvCodecHeader != nullptr && pstSession->pstOps->free_codec_header != nullptr) {
                pstSession->pstOps->free_codec_header(pstSession->pvProperty, pvCodecHeader);
            }
            return RTPLIB_ERR;
        }
    }
    int iData = pstIn->iPayloadLen - iCodecHdr;
    int iExtWords = pstIn->pstExt != nullptr ? pstIn->pstExt->usLength : 0;
    int32_t lNeed = iData + 4 * iExtWords;
    // Makes room by deleting frames. With a budget of 1000, 900 buffered and 200 needed, frames go
    // until at most 800 remain. The total is the session's, but the hook is asked for this
    // packet's source, so the packet is refused once the hook reports failure, even if other
    // sources hold data.
    if (pstSession->lBuffered + lNeed > pstSession->lBudget) {
        pstSession->ulPendingEvents |= RTP_EVT_OVR_DAT;
        while (pstSession->lBuffered + lNeed > pstSession->lBudget) {
            if (pstSession->pstOps->delete_frame == nullptr ||
                pstSession->pstOps->delete_frame(pstSession, pstSrc->ulSsrc) < 0) {
                if (pvCodecHeader != nullptr && pstSession->pstOps->free_codec_header != nullptr) {
                    pstSession->pstOps->free_codec_header(pstSession->pvProperty, pvCodecHeader);
                }
                return RTPLIB_ENOMEM;
            }
        }
    }
    // One block per packet: record, extension record, extension words, header copy, payload.
    size_t ulSize = sizeof(rtp_pkt) + (pstIn->pstExt ? sizeof(rtp_ext) + 4u * iExtWords : 0) +
                    (size_t)pstIn->iHeaderLen + (size_t)iData;
    rtp_pkt *pstPkt = (rtp_pkt *)malloc(ulSize);
    if (pstPkt == nullptr) {
        if (pvCodecHeader != nullptr && pstSession->pstOps->free_codec_header != nullptr) {
            pstSession->pstOps->free_codec_header(pstSession->pvProperty, pvCodecHeader);
        }
        return RTPLIB_ENOMEM;
    }
    // The extension words come directly after the structs and before the byte data, which keeps
    // pulData aligned for 32-bit access.
    uint8_t *pucAt = (uint8_t *)(pstPkt + 1);
    pstPkt->stLink.next = nullptr;
    pstPkt->pstExt = nullptr;
    if (pstIn->pstExt != nullptr) {
        pstPkt->pstExt = (rtp_ext *)pucAt;
        pucAt += sizeof(rtp_ext);
        pstPkt->pstExt->usProfile = pstIn->pstExt->usProfile;
        pstPkt->pstExt->usLength = (uint16_t)iExtWords;
        pstPkt->pstExt->pulData = (uint32_t *)pucAt;
        memcpy(pucAt, pstIn->pstExt->pulData, 4u * iExtWords);
        pucAt += 4u * iExtWords;
    }
    pstPkt->pucHeader = pucAt;
    pstPkt->lHeaderLen = pstIn->iHeaderLen;
    memcpy(pucAt, pstIn->pucHeader, (size_t)pstIn->iHeaderLen);
    pucAt += pstIn->iHeaderLen;
    // A packet may consist of a codec header alone; it then has a null payload of length 0, which
    // readers must check before copying.
    pstPkt->pucPayload = iData > 0 ? pucAt : nullptr;
    if (iData > 0) {
        memcpy(pucAt, pstIn->pucPayload + iCodecHdr, (size_t)iData);
    }
    pstPkt->lPayloadLen = iData;
    pstPkt->usSeq = (uint16_t)(pstIn->pucHeader[2] << 8 | pstIn->pucHeader[3]);
    // From here the record owns the codec header, and rtp_pkt_free releases both.
    pstPkt->pvCodecHeader = pvCodecHeader;

    rtp_frame *pstNew = nullptr;
    int iRet = rtp_lower_add_packet(pstSrc, pstPkt, &pstNew);
    if (iRet < 0) {
        rtp_pkt_free(pstSession, pstPkt);
        return iRet;
    }
    // Added only after filing succeeded, so a refused packet leaves the session total as it was.
    pstSession->lBuffered += lNeed;
    int32_t lTransit = pstSrc->lTransit;
    // Recorded before set_play_time so that this packet's own transit is in the ring. Once a
    // report has arrived, the ring is no longer used and no longer filled.
    if (pstSrc->pstLastSr == nullptr) {
        pstSrc->alTransit[pstSrc->ulTransitCount % RTP_TRANSIT_RING] = lTransit;
        pstSrc->ulTransitCount++;
    }
    if (pstNew != nullptr) {
        set_play_time(pstSession, pstSrc, pstNew, lTransit, rtp_session_time(pstSession));
    }
    // Must follow set_play_time, which sets ulNewestTs. The first packet of a frame thus gives
    // equal first and latest transits, and later ones widen the spread.
    if (rtp_pkt_timestamp(pstPkt) == pstSrc->ulNewestTs) {
        pstSrc->lLatestTransit = lTransit;
    }
    return RTPLIB_OK;
}

// --- receive -------------------------------------------------------------------------------
// RFC 3550 A.1 without probation. true when the packet is accepted.
static bool update_seq(rtp_source *pstSrc, uint16_t usSeq)
{
    // State 0 means no packet yet. This call sets 1, and rtp_data_input sets 2 once a first
    // transit is stored for the jitter.
    if (pstSrc->ucSeqState == 0) {
        pstSrc->ucSeqState = 1;
        pstSrc->ulBaseSeq = pstSrc->usMaxSeq = usSeq;
        pstSrc->ulBadSeq = SEQ_MOD + 1;
        pstSrc->ulCycles = pstSrc->ulExpectedPrior = pstSrc->ulReceivedPrior = 0;
        pstSrc->ulReceived = 1;
        return true;
    }
    // With a maximum of 65534, packet 3 is 5 ahead but numerically smaller, so a cycle of 65536 is
    // added. A repeat of the maximum has distance 0 and is accepted and counted too.
    uint16_t usDelta = (uint16_t)(usSeq - pstSrc->usMaxSeq);
    if (usDelta < SEQ_MAX_DROPOUT) {
        if (usSeq < pstSrc->usMaxSeq) {
            pstSrc->ulCycles += SEQ_MOD;
        }
        pstSrc->usMaxSeq = usSeq;
    } else if (usDelta <= SEQ_MOD - SEQ_MAX_MISORDER) {
        // A jump is believed only when two consecutive packets confirm it. After 100, packet 5000
        // is rejected and 5001 remembered; if 5001 comes next, the counts restart from it. This
        // lets a restarted sender recover while a single stray packet changes nothing.
        if (usSeq == pstSrc->ulBadSeq) {
            pstSrc->ulBaseSeq = pstSrc->usMaxSeq = usSeq;
            pstSrc->ulCycles = pstSrc->ulExpectedPrior = pstSrc->ulReceivedPrior = 0;
            pstSrc->ulReceived = 1;
            pstSrc->ulBadSeq = SEQ_MOD + 1;
            return true;
        }
        pstSrc->ulBadSeq = (uint16_t)(usSeq + 1);
        return false;
    }
    // Late packets, 1 to 99 behind, arrive here directly: they count as received without moving
    // the maximum.
    pstSrc->ulReceived++;
    return true;
}

// Parses one datagram, updates the member and files the packet. Malformed packets and those of
// another payload type are ignored with RTPLIB_OK. RTPLIB_ERR means our own SSRC came back or no
// member record could be had.
int rtp_data_input(rtp_session *pstSession, const uint8_t *pucData, int iLen)
{
    if (pstSession == nullptr || pucData == nullptr || iLen < 12 || (pucData[0] >> 6) != 2) {
        return RTPLIB_OK;
    }
    int iCc = pucData[0] & 0x0F;
    int iHdr = 12 + 4 * iCc;
    if (iHdr > iLen) {
        return RTPLIB_OK;
    }
    rtp_ext stExt{};
    bool bExt = (pucData[0] & 0x10) != 0;
    if (bExt) {
        if (iHdr + 4 > iLen) {
            return RTPLIB_OK;
        }
        stExt.usProfile = (uint16_t)(pucData[iHdr] << 8 | pucData[iHdr + 1]);
        stExt.usLength = (uint16_t)(pucData[iHdr + 2] << 8 | pucData[iHdr + 3]);
        stExt.pulData = (uint32_t *)(pucData + iHdr + 4);   // words as received; copied by the buffer
        // Lengths are checked after each step that extends the header, so later reads stay inside
        // the datagram.
        iHdr += 4 + 4 * stExt.usLength;
        if (iHdr > iLen) {
            return RTPLIB_OK;
        }
    }
    int iPayload = iLen - iHdr;
    if (pucData[0] & 0x20) {   // padding: the last byte counts the padding bytes, itself included
        int iPad = pucData[iLen - 1];
        // The count includes its own byte, so 0 is invalid. For 40 bytes with a 12-byte header and
        // a count of 4, 24 payload bytes remain.
        if (iPad == 0 || iPad > iPayload) {
            return RTPLIB_OK;
        }
        iPayload -= iPad;
    }
    if ((pucData[1] & 0x7F) != pstSession->ucPayloadType) {
        return RTPLIB_OK;
    }
    uint16_t usSeq = (uint16_t)(pucData[2] << 8 | pucData[3]);
    uint32_t ulTs = rtp_net_get32(pucData + 4);
    uint32_t ulSsrc = rtp_net_get32(pucData + 8);
    if (ulSsrc == pstSession->pstOwn->ulSsrc) {
        rtp_event_fire(pstSession, RTP_EVT_COL_SRC, nullptr);
        return RTPLIB_ERR;
    }

    int64_t llNowUs = rtp_now_us();
    os_lock_proc(&pstSession->stRecvLock);
    bool bNew = false;
    rtp_source *pstSrc = rtp_member_get(pstSession, ulSsrc, &bNew);
    if (pstSrc == nullptr) {
        os_unlock_proc(&pstSession->stRecvLock);
        return RTPLIB_ERR;
    }
    uint32_t ulEvents = bNew ? RTP_EVT_ADD_SRC : 0;
    if (bNew) {
        pstSession->lMembers++;
    }
    pstSrc->llLastHeardUs = llNowUs;
    // Marks a source heard directly, which makes rtp_get_ssrc list it. Contributing sources
    // created below keep their initial state 0.
    pstSrc->ucState = 2;
    // Arrival in RTP clock units since the session began, split into a wrap count and the low 32
    // bits. At 90 kHz, 50000 s is 4500000000 units: wrap 1, remainder 205032704. The remainder is
    // taken before the cast because converting a larger double to uint32_t is undefined.
    double dArrival = (double)(llNowUs - pstSession->llStartUs) / 1e6 * (double)pstSession->ulClockRate;
    if (dArrival < 0) {
        dArrival = 0;
    }
    pstSession->lArrivalWrap = (int32_t)(dArrival / 4294967296.0);
    uint32_t ulArrival = (uint32_t)fmod(dArrival, 4294967296.0);
    int iRet = RTPLIB_OK;
    if (update_seq(pstSrc, usSeq)) {
        for (int i = 0; i < iCc; ++i) {
            uint32_t ulCsrc = rtp_net_get32(pucData + 12 + 4 * i);
            if (ulCsrc == pstSession->pstOwn->ulSsrc) {
                continue;
            }
            bool bNewCsrc = false;
            rtp_source *pstCsrc = rtp_member_get(pstSession, ulCsrc, &bNewCsrc);
            if (pstCsrc != nullptr) {
                pstCsrc->llLastHeardUs = llNowUs;
                if (bNewCsrc) {
                    pstSession->lMembers++;
                    ulEvents |= RTP_EVT_ADD_SRC;
                }
            }
        }
        int32_t lTransit = (int32_t)(ulArrival - ulTs);
        // The first packet has no earlier transit to compare with, so jitter starts with the
        // second.
        if (pstSrc->ucSeqState < 2) {
            pstSrc->ucSeqState = 2;
        } else {
            int32_t lD = (int32_t)((uint32_t)lTransit - (uint32_t)pstSrc->lTransit);
            uint32_t ulD = lD < 0 ? (uint32_t)-(int64_t)lD : (uint32_t)lD;
            // The jitter is kept at 16 times its value, with rounding. At 160 (10 units), a
            // difference of 26 gives 160 + 26 - 10 = 176, or 11 units.
            pstSrc->ulJitter += ulD - ((pstSrc->ulJitter + 8) >> 4);
        }
        pstSrc->lTransit = lTransit;
        rtp_packet stPkt{pucData, iHdr, pucData + iHdr, iPayload, bExt ? &stExt : nullptr};
        pstSession->ulPendingEvents = 0;
        iRet = rtp_rbuf_add_packet(pstSession, pstSrc, &stPkt);
        // Copied while the lock is held, since the events are fired after it is released.
        ulEvents |= pstSession->ulPendingEvents;
        pstSession->ulPendingEvents = 0;
        os_unlock_proc(&pstSession->stRecvLock);
        if (ulEvents & RTP_EVT_ADD_SRC) {
            rtp_event_fire(pstSession, RTP_EVT_ADD_SRC, nullptr);
        }
        if (ulEvents & RTP_EVT_OVR_DAT) {
            rtp_event_fire(pstSession, RTP_EVT_OVR_DAT, nullptr);
        }
        // Fired even if the buffer refused the packet. stPkt points into pucData, so it is valid
        // only during the call.
        rtp_event_fire(pstSession, RTP_EVT_REC_DAT, &stPkt);
        return iRet == RTPLIB_ENOMEM && pstSession->lBudget >= 1 ? RTPLIB_ENOMEM : RTPLIB_OK;
    }
    os_unlock_proc(&pstSession->stRecvLock);
    if (ulEvents & RTP_EVT_ADD_SRC) {
        rtp_event_fire(pstSession, RTP_EVT_ADD_SRC, nullptr);
    }
    return RTPLIB_OK;
}

int rtp_data_recv(rtp_session *pstSession)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    uint8_t aucBuf[RTP_PACKET_MAX];
    int iLen = rtp_net_recv(pstSession->pstNet, RTP_NET_RTP, aucBuf, sizeof(aucBuf));
    if (iLen <= 0) {
        // An empty result becomes an error so that a caller looping on RTPLIB_OK stops.
        return iLen == 0 ? RTPLIB_ERR : iLen;   // nothing more to read now
    }
    int iRet = rtp_data_input(pstSession, aucBuf, iLen);
    return iRet == RTPLIB_ERR ? RTPLIB_OK : iRet;   // keep reading after a dropped collision
}

// --- hand-out ------------------------------------------------------------------------------
int rtp_lower_get_frame(rtp_session *pstSession, rtp_source *pstSrc, void *pvBuf, rtp_ext *pstExt)
{
    // Removes the oldest frame whether or not it is complete, joins its payloads in sequence order
    // and returns the byte count. pvBuf must have room for the whole frame; null discards the
    // data.
    rtp_frame *pstFrame = (rtp_frame *)queue_detach(&pstSrc->stFrames);
    if (pstFrame == nullptr) {
        return 0;
    }
    uint8_t *pucOut = (uint8_t *)pvBuf;
    int iOff = 0;
    // On entry usLength is the room in words; on return it is what the frame held, possibly more.
    // With room for 4 and two packets of 3 words, 3 and then 1 are copied and 6 is reported.
    int iExtRoom = pstExt != nullptr ? pstExt->usLength : 0;
    int iExtWords = 0;
    bool bProfile = false;
    rtp_pkt *pstPkt;
    while ((pstPkt = (rtp_pkt *)queue_detach(&pstFrame->stPackets)) != nullptr) {
        if (pucOut != nullptr && pstPkt->lPayloadLen > 0) {
            memcpy(pucOut + iOff, pstPkt->pucPayload, (size_t)pstPkt->lPayloadLen);
        }
        iOff += pstPkt->lPayloadLen;
        if (pstExt != nullptr && pstPkt->pstExt != nullptr) {
            if (!bProfile) {
                pstExt->usProfile = pstPkt->pstExt->usProfile;
                bProfile = true;
            }
            int iCopy = pstPkt->pstExt->usLength;
            if (iExtWords + iCopy > iExtRoom) {
                iCopy = iExtRoom > iExtWords ? iExtRoom - iExtWords : 0;
            }
            if (iCopy > 0 && pstExt->pulData != nullptr) {
                memcpy(pstExt->pulData + iExtWords, pstPkt->pstExt->pulData, 4u * iCopy);
            }
            // Advances by the full length even after a cut, so packets behind it find no room and
            // copy nothing.
            iExtWords += pstPkt->pstExt->usLength;
        }
        rtp_pkt_free(pstSession, pstPkt);
    }
    if (pstExt != nullptr) {
        pstExt->usLength = (uint16_t)(pstFrame->lExtBytes / 4);
    }
    // The frame's own counts are unchanged by detaching its packets, so the totals can still be
    // corrected here.
    frame_account(pstSrc, pstFrame);
    os_free(pstFrame);
    return iOff;
}

// Drops the oldest frame of a source to make room and returns the bytes freed. That can be 0 for a
// frame without payload or extension, so only a negative result means failure.
int rtp_common_delete_frame(rtp_session *pstSession, uint32_t ulSsrc)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = rtp_member_find(pstSession, ulSsrc);
    if (pstSrc == nullptr) {
        return RTPLIB_ENOSSRC;
    }
    rtp_frame *pstFrame = (rtp_frame *)queue_detach(&pstSrc->stFrames);
    if (pstFrame == nullptr) {
        return RTPLIB_ENOFRAME;
    }
    int iBytes = pstFrame->lPayloadBytes + pstFrame->lExtBytes;
    frame_account(pstSrc, pstFrame);
    frame_free(pstSession, pstFrame);
    pstSrc->ucDiscont = 1;
    return iBytes;
}

// Looks at the oldest frame without removing it. Both times are also filled in with
// RTPLIB_ENOTREADY, which says that they rest on the arrival estimate and not on a sender report.
int rtp_ready_frame(rtp_session *pstSession, uint32_t ulSsrc, double *pdPlayTime, double *pdMargin)
{
    if (pstSession == nullptr || pdPlayTime == nullptr || pdMargin == nullptr) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = rtp_member_find(pstSession, ulSsrc);
    if (pstSrc == nullptr) {
        return RTPLIB_ENOSSRC;
    }
    const rtp_frame *pstFrame = (const rtp_frame *)pstSrc->stFrames.first;
    if (pstFrame == nullptr || pstFrame->dPlayTime == 0) {
        return RTPLIB_ENOFRAME;
    }
    *pdPlayTime = pstFrame->dPlayTime;
    *pdMargin = pstFrame->dMargin;
    return pstFrame->ucMapped ? RTPLIB_OK : RTPLIB_ENOTREADY;
}

int rtpi_ready_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t ulBaseTs, double dBaseNpt, double *pdPlayTime)
{
    if (pstSession == nullptr || pdPlayTime == nullptr || pstSession->ulClockRate == 0) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = rtp_member_find(pstSession, ulSsrc);
    if (pstSrc == nullptr) {
        return RTPLIB_ENOSSRC;
    }
    const rtp_frame *pstFrame = (const rtp_frame *)pstSrc->stFrames.first;
    if (pstFrame == nullptr) {
        return RTPLIB_ENOFRAME;
    }
    // Signed: a frame slightly older than the RTP-Info base plays just before it, not 13 h later.
    *pdPlayTime = (double)(int32_t)(pstFrame->ulTimestamp - ulBaseTs) / pstSession->ulClockRate + dBaseNpt;
    return RTPLIB_OK;
}

// Polls for heard sources until at least one exists. A null timeout waits without limit; a zero
// timeout still scans once, because the deadline is tested after the scan.
int rtp_get_ssrc(rtp_session *pstSession, uint32_t *pulSsrc, int iMax, const os_timeval *pstTimeout)
{
    if (pstSession == nullptr || pulSsrc == nullptr || iMax <= 0) {
        return RTPLIB_EINVAL;
    }
    if (iMax > RTP_SSRC_LIST_MAX) {
        iMax = RTP_SSRC_LIST_MAX;
    }
    int64_t llDeadline = 0;
    if (pstTimeout != nullptr) {
        llDeadline = rtp_now_us() + pstTimeout->tv_sec * 1000000 + pstTimeout->tv_usec;
    }
    for (;;) {
        int iCount = 0;
        os_lock_proc(&pstSession->stRecvLock);
        for (rtp_source *pst = pstSession->pstMembers; pst != nullptr && iCount < iMax; pst = pst->pstNextMember) {
            if (pst != pstSession->pstOwn && pst->ucState.load() != 0) {
                pulSsrc[iCount++] = pst->ulSsrc;
            }
        }
        os_unlock_proc(&pstSession->stRecvLock);
        if (iCount > 0) {
            return iCount;
        }
        if (pstTimeout != nullptr && rtp_now_us() >= llDeadline) {
            return RTPLIB_ERR;
        }
        // Sleeps with the lock released, so the session thread can add members meanwhile.
        os_delay(100);
    }
}
