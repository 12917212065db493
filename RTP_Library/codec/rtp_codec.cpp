// Payload-format framework: the empty descriptor, the encoding-name lookup, the receive
// checks and hand-out steps shared by every format, and the steps of the format-argument lists.
// Receive steps are called with the session's receive lock held (check/get/delete run on the
// reader's thread); see rtp_codec.h.
#include "rtp_codec.h"
#include <cstring>
#include "queue.h"
#include "rtp.h"
#include "rtp_rbuf.h"

// Used when an opener gives no descriptor: every slot empty, so sends and frame access get -103.
static const _func_tbl dummy_func_tbl = {};
// No slot 9 or 10 is set here, so a session on this descriptor has no property to make or free.
// Payload type 96 is the first of the dynamic range.
_codec_tbl dummy_codec_tbl = {
    .pstFunc = &dummy_func_tbl, .iPayloadType = 96, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};

_codec_tbl *rtp_codec_find(const char *pcName)
{
    // A null name counts as not found, which keeps strlen below from reading it.
    if (pcName == nullptr) {
        return nullptr;
    }
    for (const rtp_codec_entry *pstE = rtp_codec_registry; pstE->pcName != nullptr; ++pstE) {
        // The lengths must match as well, since os_strncasecmp compares just strlen(pcName)
        // characters and would otherwise accept a prefix: "PCM" would find "PCMU".
        if (strlen(pstE->pcName) == strlen(pcName) && os_strncasecmp(pstE->pcName, pcName, strlen(pcName)) == 0) {
            return pstE->pstCodec;
        }
    }
    return nullptr;
}

int rtp_codec_oldest(rtp_session *pstSession, uint32_t ulSsrc, rtp_source **ppstSrc, rtp_frame **ppstFrame)
{
    // The output pointers are written on success alone, so callers must test the result before
    // using them. They point into the receive buffer and hold just as long as the caller keeps the
    // receive lock.
    rtp_source *pstSrc = rtp_member_find(pstSession, ulSsrc);
    if (pstSrc == nullptr) {
        return RTPLIB_ENOSSRC;
    }
    rtp_frame *pstFrame = (rtp_frame *)pstSrc->stFrames.first;
    if (pstFrame == nullptr) {
        return RTPLIB_ENOFRAME;
    }
    *ppstSrc = pstSrc;
    *ppstFrame = pstFrame;
    return RTPLIB_OK;
}

int rtp_codec_check_begin(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTimestamp, rtp_source **ppstSrc,
                          rtp_frame **ppstFrame)
{
    if (pstSession == nullptr || pulTimestamp == nullptr) {
        return RTPLIB_EINVAL;
    }
    // ppstSrc and ppstFrame must be valid here; they come from the format's own code, so they are
    // not tested like the caller's arguments.
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, ppstSrc, ppstFrame);
    if (iRet < 0) {
        return iRet;
    }
    *pulTimestamp = (*ppstFrame)->ulTimestamp;
    return (*ppstFrame)->stPackets.first == nullptr ? RTPLIB_EINCOMPLETE : RTPLIB_OK;
}

int rtp_codec_check_follows(const rtp_source *pstSrc, const rtp_frame *pstFrame)
{
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    // After a resync there is no predecessor to compare with, so whichever frame is oldest is
    // accepted; rtp_codec_hand_out clears the flag and the comparison applies from then on.
    if (pstSrc->ucDiscont || pstFirst == nullptr) {
        return RTPLIB_OK;
    }
    // The cast brings the sum back to 16 bits: after 65535 the next expected number is 0, where
    // plain int arithmetic would give 65536 and never match.
    return pstFirst->usSeq == (uint16_t)(pstSrc->usLastSeq + 1) ? RTPLIB_OK : RTPLIB_ENOTNEXT;
}

int rtp_codec_check_marker(const rtp_frame *pstFrame)
{
    const rtp_pkt *pstLast = (const rtp_pkt *)pstFrame->stPackets.last;
    // An empty frame is caught first, so pstLast is not read when there is no packet.
    if (pstFrame->stPackets.first == nullptr || !rtp_pkt_marker(pstLast)) {
        return RTPLIB_ENOMARKER;
    }
    return RTPLIB_OK;
}

int rtp_codec_check_gaps(const rtp_frame *pstFrame)
{
    const rtp_pkt *pstPrev = (const rtp_pkt *)pstFrame->stPackets.first;
    // Walks neighbouring pairs, so a frame of one packet or none passes without a comparison.
    for (const rtp_pkt *pstPkt = pstPrev ? (const rtp_pkt *)pstPrev->stLink.next : nullptr; pstPkt != nullptr;
         pstPrev = pstPkt, pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        if (pstPkt->usSeq != (uint16_t)(pstPrev->usSeq + 1)) {
            return RTPLIB_ESEQGAP;
        }
    }
    return RTPLIB_OK;
}

int rtp_codec_get_begin(rtp_session *pstSession, uint32_t ulSsrc, const void *pvBuf, int iSize, const int *piMarker,
                        const uint32_t *pulTimestamp, const void *pvArg, bool bNeedArg, rtp_source **ppstSrc,
                        rtp_frame **ppstFrame)
{
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTimestamp == nullptr ||
        (bNeedArg && pvArg == nullptr)) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, ppstSrc, ppstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // Tested before anything is consumed: the frame stays queued and the caller can retry with a
    // larger buffer.
    if (iSize < (*ppstFrame)->lPayloadBytes) {
        return RTPLIB_ESHORTBUF;
    }
    return (*ppstFrame)->stPackets.first == nullptr ? RTPLIB_EINCOMPLETE : RTPLIB_OK;
}

int rtp_codec_hand_out(rtp_session *pstSession, rtp_source *pstSrc, rtp_frame *pstFrame, void *pvBuf, int *piMarker,
                       uint32_t *pulTimestamp, rtp_ext *pstExt, bool bMarkerOfFirst)
{
    // usLength counts 32-bit words: room for 2 words is 8 bytes, so a frame with 12 extension
    // bytes is refused. Nothing has been changed yet at this point.
    if (pstExt != nullptr && (int)pstExt->usLength * 4 < pstFrame->lExtBytes) {
        return RTPLIB_EEXTROOM;
    }
    // The frame must hold at least one packet; rtp_codec_get_begin has made sure of that.
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    const rtp_pkt *pstLast = (const rtp_pkt *)pstFrame->stPackets.last;
    *pulTimestamp = rtp_pkt_timestamp(pstFirst);
    *piMarker = rtp_pkt_marker(bMarkerOfFirst ? pstFirst : pstLast) ? 1 : 0;
    // The sequence state is taken from the last packet before rtp_lower_get_frame, because that
    // call removes the frame and pstLast must not be used afterwards.
    pstSrc->usLastSeq = pstLast->usSeq;
    pstSrc->ucDiscont = 0;
    return rtp_lower_get_frame(pstSession, pstSrc, pvBuf, pstExt);
}

int rtp_codec_get_plain(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                        uint32_t *pulTimestamp, const void *pvArg, rtp_ext *pstExt, bool bMarkerOfFirst)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    // pvArg is passed with bNeedArg false, so a null format argument is accepted here.
    int iRet = rtp_codec_get_begin(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTimestamp, pvArg, false, &pstSrc,
                                   &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    return rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pvBuf, piMarker, pulTimestamp, pstExt, bMarkerOfFirst);
}

int rtp_codec_send_args(const void *pvData, int iLen, const rtp_ext *pstExt)
{
    // A null pointer with length 0 is a valid empty send.
    if (iLen < 0 || (pvData == nullptr && iLen > 0)) {
        return RTPLIB_EINVAL;
    }
    if (pstExt != nullptr && pstExt->usLength != 0 && pstExt->pulData == nullptr) {
        return RTPLIB_EINVAL;
    }
    return RTPLIB_OK;
}

int rtp_codec_list_add(queue *pstQueue, const void *pvItem, size_t nItemSize, size_t nEntrySize, size_t nItemOffset)
{
    char *pcEntry = (char *)os_malloc(nEntrySize);
    if (pcEntry == nullptr) {
        return RTPLIB_ENOMEM;
    }
    // The entry starts with its queue link, so nItemOffset must lie behind the link and
    // nItemOffset + nItemSize must fit in nEntrySize.
    memcpy(pcEntry + nItemOffset, pvItem, nItemSize);
    queue_attach(pcEntry, pstQueue);
    return RTPLIB_OK;
}

void *rtp_codec_list_next(const queue *pstQueue, const void *pvPrev, size_t nItemOffset)
{
    const queue_node *pstNode = pstQueue->first;
    if (pvPrev != nullptr) {
        // Steps back from the item to the link at the start of its entry. pvPrev must therefore be
        // a pointer into an entry still in the list, not a copy of the item.
        pstNode = ((const queue_node *)((const char *)pvPrev - nItemOffset))->next;
    }
    return pstNode ? (char *)pstNode + nItemOffset : nullptr;
}

void rtp_codec_list_clear(queue *pstQueue, bool bInline)
{
    if (bInline) {
        queue_init(pstQueue);
        return;
    }
    void *pv;
    // Each entry is detached before it is freed, so no link is read from released memory.
    while ((pv = queue_detach(pstQueue)) != nullptr) {
        os_free(pv);
    }
}
