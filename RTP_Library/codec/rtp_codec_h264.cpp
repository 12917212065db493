// H.264 payload format (RFC 3984, packetization mode 1). Sending cuts one NAL unit per call into
// FU-A fragments when it does not fit one packet; receiving parses single NAL unit, STAP-A and
// FU-A packets and hands a frame out as NAL units without start codes. Send on the session's
// sender thread; check/get/get_codec_header with the session's receive lock held.
#include "rtp_codec_h264.h"
#include <cstring>
#include "rtp.h"
#include "rtp_rbuf.h"

// --- NAL list ----------------------------------------------------------------------------------
rtp_h264_priv *rtp_h264_create_priv(void)
{
    // The caller owns the result, which is null when the allocation fails, and gives it back
    // through rtp_h264_destroy_priv.
    rtp_h264_priv *pstList = (rtp_h264_priv *)os_malloc(sizeof(rtp_h264_priv));
    if (pstList != nullptr) {
        queue_init(&pstList->stSizes);
    }
    return pstList;
}

rtp_h264_nal *rtp_h264_get_priv_detail(rtp_session *, rtp_h264_priv *pstList, const rtp_h264_nal *pstPrev)
{
    if (pstList == nullptr) {
        return nullptr;
    }
    // Callers hold pointers to the stNal member, not to the queue entry around it, so the shared
    // helper needs the member's offset to step from one to the other.
    return (rtp_h264_nal *)rtp_codec_list_next(&pstList->stSizes, pstPrev, offsetof(rtp_h264_nal_entry, stNal));
}

int rtp_h264_set_priv_detail(rtp_session *, rtp_h264_priv *pstList, const rtp_h264_nal *pstNal)
{
    // Inline lists are refused: the entries of a parsed header share its block and go away with a
    // single free, so a separately allocated entry added there would never be released.
    if (pstList == nullptr || pstNal == nullptr || pstList->ucInline) {
        return RTPLIB_EINVAL;
    }
    return rtp_codec_list_add(&pstList->stSizes, pstNal, sizeof(rtp_h264_nal), sizeof(rtp_h264_nal_entry),
                              offsetof(rtp_h264_nal_entry, stNal));
}

static void h264_list_clear(rtp_h264_priv *pstList)
{
    // The flag tells the shared routine that the entries lie inside the header's own block and
    // must not be released one by one.
    rtp_codec_list_clear(&pstList->stSizes, pstList->ucInline != 0);
}

void rtp_h264_destroy_priv(rtp_session *, rtp_h264_priv *pstList)
{
    if (pstList == nullptr) {
        return;
    }
    // The entries go first because the queue head that leads to them lives inside pstList.
    h264_list_clear(pstList);
    os_free(pstList);
}

// --- send --------------------------------------------------------------------------------------
int rtp_h264_set_codec_header(void *, uint8_t *pucOut, int iRoom, void *pvArg)
{
    // A null pvArg means a single NAL unit packet: its first payload byte already is the NAL
    // header, so nothing is put in front.
    if (pvArg == nullptr) {
        return 0;
    }
    const rtp_h264_fu_arg *pstArg = (const rtp_h264_fu_arg *)pvArg;
    if (pstArg->pucIndicator == nullptr) {
        return RTPLIB_ERR;
    }
    // The low five bits hold the packet type. FU-A needs the indicator and the FU header, two
    // bytes; another type needs just the indicator.
    bool bFu = (*pstArg->pucIndicator & 0x1F) == H264_NAL_FU_A;
    if (bFu && pstArg->pucFuHeader == nullptr) {
        return RTPLIB_ERR;
    }
    int iNeed = bFu ? 2 : 1;
    // Room is tested before the first write, so a short buffer is left untouched.
    if (pucOut == nullptr || iRoom < iNeed) {
        return RTPLIB_ESHORTBUF;
    }
    pucOut[0] = *pstArg->pucIndicator;
    if (bFu) {
        pucOut[1] = *pstArg->pucFuHeader;
    }
    return iNeed;
}

int rtp_h264_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *,
                         const rtp_ext *pstExt)
{
    if (pstSession == nullptr || rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    // Room in a packet that carries the caller's extension, with no payload header deducted. A NAL
    // unit that fits is sent whole; otherwise the first fragment has to take its two header bytes
    // out of this figure.
    int iRoom0 = rtp_get_payload_length_max(pstSession, pstExt, 0, nullptr, nullptr);
    if (iRoom0 < 0) {
        return RTPLIB_EINVAL;
    }
    if (iLen <= iRoom0) {
        int iRet = rtp_data_send(pstSession, pvData, iLen, iMarker, ulTs, nullptr, pstExt);
        return iRet < 0 ? iRet : iLen;
    }
    const uint8_t *pucNal = (const uint8_t *)pvData;
    // RFC 6184 5.8: aggregation and fragmentation units are never themselves fragmented. A first
    // fragment must carry at least one byte behind its two header bytes.
    int iType = pucNal[0] & 0x1F;
    // Room for the later fragments, which carry no extension and have the two FU bytes deducted
    // already. It can therefore be larger than the room of the first fragment.
    int iRoom2 = rtp_get_payload_length_max(pstSession, nullptr, 2, nullptr, nullptr);
    if (iType >= H264_NAL_STAP_A || iRoom0 <= 2 || iRoom2 <= 0) {
        return RTPLIB_EINVAL;
    }
    // The indicator keeps the top three bits of the NAL header and replaces the type; the type
    // itself moves to the FU header. For a NAL byte of 0x65 the indicator is 0x7C, and the FU
    // header is 0x85 on the first fragment, 0x05 in the middle and 0x45 on the last.
    uint8_t ucIndicator = (uint8_t)((pucNal[0] & 0xE0) | H264_NAL_FU_A);
    uint8_t ucFu = (uint8_t)(0x80 | iType);
    // stArg points at the two local bytes, and rtp_h264_set_codec_header reads through the
    // pointers, so changing ucFu between packets is enough to change the next header.
    rtp_h264_fu_arg stArg = {&ucIndicator, &ucFu};
    const uint8_t *pucAt = pucNal + 1;   // the NAL header byte travels in the FU headers
    int iLeft = iLen - 1;
    int iChunk = iRoom0 - 2;
    const rtp_ext *pstFirstExt = pstExt;
    // Runs at least once, because iLen > iRoom0 leaves iLeft above iRoom0 - 2; start and end bits
    // thus never share a packet. The strict comparison leaves at least one byte for the last
    // fragment. With iLen 3000, iRoom0 1400 and iRoom2 1398, the loop sends 1398 and 1398 bytes
    // and leaves 203.
    while (iLeft > iChunk) {
        int iRet = rtp_data_send(pstSession, pucAt, iChunk, 0, ulTs, &stArg, pstFirstExt);
        // A failure part way does not take back the fragments already passed on, so the caller
        // must not assume that nothing was sent.
        if (iRet < 0) {
            return iRet;
        }
        pucAt += iChunk;
        iLeft -= iChunk;
        // From the second fragment on the larger room applies, the extension is dropped and the
        // start bit is cleared.
        iChunk = iRoom2;
        pstFirstExt = nullptr;
        ucFu = (uint8_t)iType;
    }
    // Only the last fragment gets the end bit and the caller's marker; the earlier ones went out
    // with marker 0.
    ucFu = (uint8_t)(0x40 | iType);
    int iRet = rtp_data_send(pstSession, pucAt, iLeft, iMarker, ulTs, &stArg, pstFirstExt);
    // Success reports the caller's length, including the NAL header byte that travelled only
    // inside the FU headers.
    return iRet < 0 ? iRet : iLen;
}

int rtp_h264_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_h264_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// --- receive -----------------------------------------------------------------------------------
// A parsed header with room for iEntries size entries in the same block.
static rtp_h264_priv *h264_header_new(int iEntries, uint8_t ucNal)
{
    // Header and entries form one block, the entries directly behind the header. It comes from
    // malloc, so it must be released with free and not through the list functions.
    size_t ulSize = sizeof(rtp_h264_priv) + (size_t)iEntries * sizeof(rtp_h264_nal_entry);
    rtp_h264_priv *pstHdr = (rtp_h264_priv *)malloc(ulSize);
    if (pstHdr == nullptr) {
        return nullptr;
    }
    // The header bytes are copied into the block and the pointers refer to these copies, so they
    // do not depend on how long the packet buffer lives.
    pstHdr->aucBytes[0] = ucNal;
    pstHdr->aucBytes[1] = 0;
    pstHdr->pucNalHeader = &pstHdr->aucBytes[0];
    // Stays null except for FU-A, where the parser sets it; later code tests it before treating a
    // packet as a fragment.
    pstHdr->pucFuHeader = nullptr;
    pstHdr->ucBroken = 0;
    pstHdr->ucInline = 1;
    queue_init(&pstHdr->stSizes);
    return pstHdr;
}

static void h264_header_add(rtp_h264_priv *pstHdr, int iIndex, int iSize)
{
    // pstHdr + 1 is the first byte behind the header, where the entry array begins. iIndex must
    // stay below the iEntries given to h264_header_new, and entries must be added in payload order
    // because the copy loops step through the payload by their sizes.
    rtp_h264_nal_entry *pstE = (rtp_h264_nal_entry *)(pstHdr + 1) + iIndex;
    pstE->stNal.iSize = iSize;
    queue_attach(pstE, &pstHdr->stSizes);
}

// Walks the STAP-A size fields from offset 1: the number of NAL units, or -1 when the walk does
// not end exactly at the payload's end (a size field needs both of its bytes).
static int h264_stap_count(const uint8_t *pucPayload, int iLen)
{
    // Offset 0 is the STAP-A indicator. With 8 bytes and sizes 2 and 1, the offset goes 1, 5, 8
    // and the result is 2.
    int iOff = 1;
    int iCount = 0;
    while (iOff < iLen) {
        if (iLen - iOff < 2) {
            return -1;
        }
        int iSize = pucPayload[iOff] << 8 | pucPayload[iOff + 1];
        // A zero size stops the walk short of the end, so the comparison below yields -1 and
        // padding of this kind counts as malformed.
        if (iSize == 0) {
            break;
        }
        iOff += 2 + iSize;
        ++iCount;
    }
    // A size that reaches beyond the payload pushes iOff past iLen, which also gives -1. A count
    // of 0 or more therefore proves that each unit lies inside the payload.
    return iOff == iLen ? iCount : -1;
}

int rtp_h264_get_codec_header(void *, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    // The result is the number of leading payload bytes that belong to the header: 0 for a single
    // NAL unit, 1 for STAP-A, 2 for FU-A, or a negative error.
    if (pucPayload == nullptr || iLen <= 0 || ppvHeader == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iType = pucPayload[0] & 0x1F;
    // Single NAL units need no parsed header and *ppvHeader is not written; the receive code takes
    // a null header as this case. Type 0 does not match and is refused further down.
    if (iType >= 1 && iType <= 23) {
        return 0;
    }
    if (iType == H264_NAL_FU_A) {
        if (iLen < 2) {
            return RTPLIB_EINVAL;
        }
        rtp_h264_priv *pstHdr = h264_header_new(1, pucPayload[0]);
        if (pstHdr == nullptr) {
            return RTPLIB_ENOMEM;
        }
        pstHdr->aucBytes[1] = pucPayload[1];
        pstHdr->pucFuHeader = &pstHdr->aucBytes[1];
        // The entry holds the bytes this packet adds to the frame. A start fragment adds one more
        // for the NAL header rebuilt from the two FU bytes: with iLen 1400, a start gives 1399 and
        // a later fragment 1398.
        h264_header_add(pstHdr, 0, iLen - 2 + ((pucPayload[1] & 0x80) ? 1 : 0));
        *ppvHeader = pstHdr;
        return 2;
    }
    // The other aggregation and fragmentation types are refused, as is a STAP-A too short for its
    // indicator and one size field.
    if (iType != H264_NAL_STAP_A || iLen < 3) {
        return RTPLIB_EINVAL;
    }
    int iCount = h264_stap_count(pucPayload, iLen);
    // A malformed packet gets a header without entries, so loops over its sizes find nothing to
    // copy.
    rtp_h264_priv *pstHdr = h264_header_new(iCount > 0 ? iCount : 0, pucPayload[0]);
    if (pstHdr == nullptr) {
        return RTPLIB_ENOMEM;
    }
    if (iCount < 0) {
        pstHdr->ucBroken = 1;   // kept so that check_frame reports it; hands out nothing
    } else {
        // This second walk needs no bounds tests because h264_stap_count has already proved that
        // the sizes end exactly at iLen.
        int iOff = 1;
        for (int i = 0; i < iCount; ++i) {
            int iSize = pucPayload[iOff] << 8 | pucPayload[iOff + 1];
            h264_header_add(pstHdr, i, iSize);
            iOff += 2 + iSize;
        }
    }
    *ppvHeader = pstHdr;
    // Only the indicator counts as header. The size fields remain in the stored payload, which is
    // why the copy loops skip two bytes before each unit.
    return 1;
}

void rtp_h264_free_codec_header(void *, void *pvHeader)
{
    free(pvHeader);   // one block with its entries (h264_header_new)
}

static bool h264_is_fu(const rtp_h264_priv *pstHdr)
{
    // Says nothing about pucFuHeader; code that reads the FU header has to test that pointer
    // itself or rely on an earlier test.
    return pstHdr->pucNalHeader != nullptr && (*pstHdr->pucNalHeader & 0x1F) == H264_NAL_FU_A;
}

static bool h264_is_stap(const rtp_h264_priv *pstHdr)
{
    return pstHdr->pucNalHeader != nullptr && (*pstHdr->pucNalHeader & 0x1F) == H264_NAL_STAP_A;
}

int rtp_h264_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // The first failing test decides the result, so the payload is examined only in a frame that
    // passed the sequence, marker and gap checks.
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0 || (iRet = rtp_codec_check_marker(pstFrame)) < 0 ||
        (iRet = rtp_codec_check_gaps(pstFrame)) < 0) {
        return iRet;
    }
    int iBroken = 0, iStarts = 0, iEnds = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
        // A packet without a parsed header is a complete NAL unit and has nothing to balance.
        if (pstHdr == nullptr) {
            continue;
        }
        if (h264_is_stap(pstHdr)) {
            iBroken += pstHdr->ucBroken;
        } else if (h264_is_fu(pstHdr) && pstHdr->pucFuHeader != nullptr) {
            iStarts += (*pstHdr->pucFuHeader & 0x80) ? 1 : 0;
            iEnds += (*pstHdr->pucFuHeader & 0x40) ? 1 : 0;
        } else {
            // A header that is neither STAP-A nor FU-A with its second byte cannot be interpreted,
            // so the frame is not reported as ready.
            return RTPLIB_EINCOMPLETE;
        }
    }
    // Each fragmented NAL unit brings one start and one end. A lost first or last fragment makes
    // the counts differ, while a lost middle one leaves them equal, so this comparison cannot
    // replace the gap check above.
    return (iBroken > 0 || iStarts != iEnds) ? RTPLIB_EPAYLOAD : RTPLIB_OK;
}

// Bytes a packet contributes to the frame handed out.
static long h264_packet_bytes(const rtp_pkt *pstPkt)
{
    // This sum must match what h264_write_frame writes, since the caller's buffer is checked
    // against it. A malformed STAP-A has no entries and counts 0; a start fragment includes its
    // rebuilt NAL header byte.
    const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
    if (pstHdr == nullptr) {
        return pstPkt->lPayloadLen;
    }
    long lSum = 0;
    for (const rtp_h264_nal_entry *pstE = (const rtp_h264_nal_entry *)pstHdr->stSizes.first; pstE != nullptr;
         pstE = (const rtp_h264_nal_entry *)pstE->stLink.next) {
        lSum += pstE->stNal.iSize;
    }
    return lSum;
}

// Appends a size entry; the new entry (the queue's tail) goes to *ppstOut when asked.
static int h264_list_add(rtp_h264_priv *pstList, int iSize, rtp_h264_nal_entry **ppstOut)
{
    const rtp_h264_nal stNal = {.iSize = iSize};
    int iRet = rtp_codec_list_add(&pstList->stSizes, &stNal, sizeof(rtp_h264_nal), sizeof(rtp_h264_nal_entry),
                                  offsetof(rtp_h264_nal_entry, stNal));
    // On success the new entry is the tail; on failure *ppstOut is left as it was.
    if (iRet == RTPLIB_OK && ppstOut != nullptr) {
        *ppstOut = (rtp_h264_nal_entry *)pstList->stSizes.last;
    }
    return iRet;
}

// Fills the caller's NAL list in packet order (the list is emptied first and on failure).
static int h264_fill_list(const rtp_frame *pstFrame, rtp_h264_priv *pstList)
{
    // The old content is dropped even when filling fails later, so a list reused from frame to
    // frame never mixes sizes of two frames.
    h264_list_clear(pstList);
    rtp_h264_nal_entry *pstOpen = nullptr;   // the FU-A NAL unit still being assembled
    int iRet = RTPLIB_OK;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr && iRet == RTPLIB_OK;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
        if (pstHdr == nullptr) {
            iRet = h264_list_add(pstList, pstPkt->lPayloadLen, nullptr);
            pstOpen = nullptr;
        } else if (h264_is_fu(pstHdr) && pstHdr->pucFuHeader != nullptr) {
            uint8_t ucFu = *pstHdr->pucFuHeader;
            int iSize = (int)h264_packet_bytes(pstPkt);
            // A start bit opens a new entry. So does a fragment that arrives while none is open,
            // so that its bytes are still counted. Fragments contributing 1399, 1398 and 203 bytes
            // end up as one entry of 3000.
            if ((ucFu & 0x80) || pstOpen == nullptr) {
                iRet = h264_list_add(pstList, 0, &pstOpen);
            }
            // pstOpen may be used only after a successful add; after a failed one it can still be
            // null.
            if (iRet == RTPLIB_OK) {
                pstOpen->stNal.iSize += iSize;
                // Once closed, a following fragment cannot be added to the finished NAL unit.
                if (ucFu & 0x40) {
                    pstOpen = nullptr;
                }
            }
        } else if (h264_is_stap(pstHdr)) {
            for (const rtp_h264_nal_entry *pstE = (const rtp_h264_nal_entry *)pstHdr->stSizes.first;
                 pstE != nullptr && iRet == RTPLIB_OK; pstE = (const rtp_h264_nal_entry *)pstE->stLink.next) {
                iRet = h264_list_add(pstList, pstE->stNal.iSize, nullptr);
            }
            // A complete unit or an aggregate ends the run of fragments, so later fragments do not
            // grow an entry from before it.
            pstOpen = nullptr;
        } else {
            iRet = RTPLIB_EINCOMPLETE;
        }
    }
    if (iRet < 0) {
        // The caller sees either the whole list or an empty one, never a part.
        h264_list_clear(pstList);
    }
    return iRet;
}

// Writes the frame's NAL units into pucOut (room checked by the caller); returns the bytes.
static int h264_write_frame(const rtp_frame *pstFrame, uint8_t *pucOut)
{
    int iOff = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
        const uint8_t *pucIn = pstPkt->pucPayload;
        int iLen = pstPkt->lPayloadLen;
        if (pstHdr == nullptr) {
            // The guard keeps memcpy away from an empty payload, whose pointer need not be valid.
            if (iLen > 0) {
                memcpy(pucOut + iOff, pucIn, (size_t)iLen);
            }
            iOff += iLen;
        } else if (h264_is_fu(pstHdr)) {
            // Rebuilds the NAL header that the sender split: indicator 0x7C and FU header 0x85
            // give 0x60 | 0x05 = 0x65. Later fragments are appended directly. pucFuHeader is read
            // without a test because rtp_h264_get_frame_rtpext has already refused frames where it
            // is null.
            if (*pstHdr->pucFuHeader & 0x80) {
                pucOut[iOff++] = (uint8_t)((*pstHdr->pucNalHeader & 0xE0) | (*pstHdr->pucFuHeader & 0x1F));
            }
            if (iLen > 0) {
                memcpy(pucOut + iOff, pucIn, (size_t)iLen);
            }
            iOff += iLen;
        } else if (!pstHdr->ucBroken) {
            // The stored payload still holds the size fields; the walk at parse time fixed them.
            int iAt = 0;
            for (const rtp_h264_nal_entry *pstE = (const rtp_h264_nal_entry *)pstHdr->stSizes.first; pstE != nullptr;
                 pstE = (const rtp_h264_nal_entry *)pstE->stLink.next) {
                // iAt stands on the unit's size field, hence the 2. With sizes 2 and 1 the copies
                // start at payload offsets 2 and 6, and three bytes are written.
                memcpy(pucOut + iOff, pucIn + iAt + 2, (size_t)pstE->stNal.iSize);
                iOff += pstE->stNal.iSize;
                iAt += 2 + pstE->stNal.iSize;
            }
        }
    }
    return iOff;
}

int rtp_h264_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                              uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    // Each test from here to the hand-out returns with the frame still queued, so after a short
    // buffer the caller can try again with a larger one.
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTs == nullptr) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // The size is added up before anything is written, because h264_write_frame has no limit of
    // its own.
    long lNeed = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        lNeed += h264_packet_bytes(pstPkt);
    }
    if (iSize < 0 || lNeed > iSize) {
        return RTPLIB_ESHORTBUF;
    }
    // usLength counts 32-bit words and lExtBytes counts bytes: a usLength of 2 offers room for 8
    // bytes.
    if (pstExt != nullptr && (int)pstExt->usLength * 4 < pstFrame->lExtBytes) {
        return RTPLIB_EEXTROOM;
    }
    if (pstFrame->stPackets.first == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // Establishes what h264_write_frame relies on: a packet has no header, is a STAP-A, or is an
    // FU-A with its FU header present.
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
        if (pstHdr != nullptr && !h264_is_stap(pstHdr) && !(h264_is_fu(pstHdr) && pstHdr->pucFuHeader != nullptr)) {
            return RTPLIB_EINCOMPLETE;
        }
    }
    // pvArg, when given, must be a list of rtp_h264_priv. It is filled before the copy and before
    // the frame is freed, since the sizes come from the frame's packets.
    if (pvArg != nullptr && (iRet = h264_fill_list(pstFrame, (rtp_h264_priv *)pvArg)) < 0) {
        return iRet;
    }
    int iBytes = h264_write_frame(pstFrame, (uint8_t *)pvBuf);
    // The payloads are already in place; the shared hand-out sets timestamp, marker and sequence
    // state, delivers the extension words and frees the frame.
    iRet = rtp_codec_hand_out(pstSession, pstSrc, pstFrame, nullptr, piMarker, pulTs, pstExt, false);
    // iBytes was taken before the hand-out because the packets no longer exist after it.
    return iRet < 0 ? iRet : iBytes;
}

int rtp_h264_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                       uint32_t *pulTs, void *pvArg)
{
    return rtp_h264_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// --- byte-stream variant ---------------------------------------------------------------------------
static const uint8_t startcode_prefix[3] = {0, 0, 1};

// Offset of the first byte after the next start code at or after iFrom (two or more zero bytes
// and a 1), and in *piCodeAt where that start code's zeros begin; -1 when there is none.
static int h264_next_start(const uint8_t *p, int iLen, int iFrom, int *piCodeAt)
{
    // The bound leaves room for two zeros and the closing 1, the shortest start code.
    for (int i = iFrom; i + 2 < iLen; ++i) {
        if (p[i] == 0 && p[i + 1] == 0) {
            int k = i + 2;
            // Takes in the whole run of zeros, so 00 00 00 01 65 gives code position 0 and result
            // 4. Extra zeros thus belong to the start code and not to the NAL unit before it.
            while (k < iLen && p[k] == 0) {
                ++k;
            }
            if (k < iLen && p[k] == 1) {
                *piCodeAt = i;
                return k + 1;
            }
            // The run ended in something other than 1, so no position inside it can begin a start
            // code; with the loop's increment the search resumes at k.
            i = k - 1;
        }
    }
    return -1;
}

int rtp_h264_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                  void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvData == nullptr || rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    const uint8_t *p = (const uint8_t *)pvData;
    int iCode = 0;
    // Bytes ahead of the first start code are not sent, and a buffer without a start code is
    // refused.
    int iStart = h264_next_start(p, iLen, 0, &iCode);
    if (iStart < 0) {
        return RTPLIB_EINVAL;
    }
    const rtp_ext *pstFirstExt = pstExt;
    while (iStart >= 0) {
        int iNextCode = iLen;
        // Looks ahead because the next start code gives both the end of this unit and whether it
        // is the last. In 00 00 00 01 67 AA 00 00 01 65 BB, bytes 4 to 5 go out with marker 0 and
        // bytes 9 to 10 with iMarker.
        int iNext = h264_next_start(p, iLen, iStart, &iNextCode);
        int iEnd = iNext < 0 ? iLen : iNextCode;
        // Two start codes in a row enclose nothing, and such an empty unit is skipped because the
        // send function needs data.
        if (iEnd > iStart) {
            int iRet = rtp_h264_send_rtpext(pstSession, p + iStart, iEnd - iStart, iNext < 0 ? iMarker : 0, ulTs,
                                            pvArg, pstFirstExt);
            // NAL units sent before the failing one are not taken back.
            if (iRet < 0) {
                return iRet;
            }
            // The extension travels with the first NAL unit actually sent, not with each one.
            pstFirstExt = nullptr;
        }
        iStart = iNext;
    }
    // Success reports the whole input length, start codes included, and not the number of bytes
    // sent.
    return iLen;
}

int rtp_h264_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                           void *pvArg)
{
    return rtp_h264_ex_send_frame_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

int rtp_h264_ex_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    int iRet = rtp_h264_get_codec_header(pvProperty, pucPayload, iLen, ppvHeader);
    // Result 2 occurs only for FU-A, which always has one entry, so first is not null. The byte
    // added for a start fragment is taken off again: here the entry holds payload bytes only, and
    // h264_ex_packet_bytes adds the rebuilt header itself.
    if (iRet == 2 && *ppvHeader != nullptr && (pucPayload[1] & 0x80)) {
        rtp_h264_priv *pstHdr = (rtp_h264_priv *)*ppvHeader;
        ((rtp_h264_nal_entry *)pstHdr->stSizes.first)->stNal.iSize -= 1;
    }
    return iRet;
}

// Bytes a packet contributes to the Annex B hand-out.
static long h264_ex_packet_bytes(const rtp_pkt *pstPkt)
{
    const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
    if (pstHdr == nullptr) {
        // The 3 is the length of startcode_prefix.
        return 3L + pstPkt->lPayloadLen;
    }
    if (h264_is_fu(pstHdr)) {
        // A start fragment adds a start code and the rebuilt NAL header, so 1398 payload bytes
        // need 1402. Later fragments add only their payload. The size entry is not used here.
        return pstPkt->lPayloadLen + ((pstHdr->pucFuHeader && (*pstHdr->pucFuHeader & 0x80)) ? 4 : 0);
    }
    long lSum = 0;
    for (const queue_node *n = pstHdr->ucBroken ? nullptr : pstHdr->stSizes.first; n != nullptr; n = n->next) {
        // The size fields in the stored payload are not counted; each unit gets a start code in
        // their place.
        lSum += 3 + ((const rtp_h264_nal_entry *)n)->stNal.iSize;
    }
    return lSum;
}

int rtp_h264_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                 uint32_t *pulTs, void *, rtp_ext *pstExt)
{
    // As in the plain variant, errors found before the hand-out keep the frame queued. The
    // argument for a NAL list is ignored, since the start codes already mark the borders.
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTs == nullptr) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    long lNeed = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
        // Tested in the same pass as the sizes, so the copy loop below can read pucFuHeader
        // without checking it.
        if (pstHdr != nullptr && !h264_is_stap(pstHdr) && !(h264_is_fu(pstHdr) && pstHdr->pucFuHeader != nullptr)) {
            return RTPLIB_EINCOMPLETE;
        }
        lNeed += h264_ex_packet_bytes(pstPkt);
    }
    // The copy loop does not check the buffer again, so h264_ex_packet_bytes must stay in step
    // with what that loop writes.
    if (iSize < 0 || lNeed > iSize) {
        return RTPLIB_ESHORTBUF;
    }
    if (pstExt != nullptr && (int)pstExt->usLength * 4 < pstFrame->lExtBytes) {
        return RTPLIB_EEXTROOM;
    }
    if (pstFrame->stPackets.first == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    uint8_t *pucOut = (uint8_t *)pvBuf;
    int iOff = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_h264_priv *pstHdr = (const rtp_h264_priv *)pstPkt->pvCodecHeader;
        const uint8_t *pucIn = pstPkt->pucPayload;
        int iLen = pstPkt->lPayloadLen;
        if (pstHdr == nullptr || h264_is_fu(pstHdr)) {
            // A start code goes before a single NAL unit and before a start fragment only; one in
            // front of a later fragment would cut the NAL unit in two.
            if (pstHdr == nullptr || (*pstHdr->pucFuHeader & 0x80)) {
                memcpy(pucOut + iOff, startcode_prefix, 3);
                iOff += 3;
            }
            if (pstHdr != nullptr && (*pstHdr->pucFuHeader & 0x80)) {
                pucOut[iOff++] = (uint8_t)((*pstHdr->pucNalHeader & 0xE0) | (*pstHdr->pucFuHeader & 0x1F));
            }
            if (iLen > 0) {
                memcpy(pucOut + iOff, pucIn, (size_t)iLen);
            }
            iOff += iLen;
        } else if (!pstHdr->ucBroken) {
            int iAt = 0;
            // Input and output advance differently: a unit occupies 2 + iNal bytes in the payload
            // and 3 + iNal in the buffer. Sizes 2 and 1 come from 7 payload bytes and fill 9.
            for (const queue_node *n = pstHdr->stSizes.first; n != nullptr; n = n->next) {
                int iNal = ((const rtp_h264_nal_entry *)n)->stNal.iSize;
                memcpy(pucOut + iOff, startcode_prefix, 3);
                memcpy(pucOut + iOff + 3, pucIn + iAt + 2, (size_t)iNal);
                iOff += 3 + iNal;
                iAt += 2 + iNal;
            }
        }
    }
    // The null buffer argument goes with payloads that are already copied. This call comes last
    // because it frees the frame the loop has been reading.
    iRet = rtp_codec_hand_out(pstSession, pstSrc, pstFrame, nullptr, piMarker, pulTs, pstExt, false);
    return iRet < 0 ? iRet : iOff;
}

int rtp_h264_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                          uint32_t *pulTs, void *pvArg)
{
    return rtp_h264_ex_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

static const _func_tbl h264_func_tbl = {
    .send = rtp_h264_send,
    .send_rtpext = rtp_h264_send_rtpext,
    .check_frame = rtp_h264_check_frame,
    .get_frame = rtp_h264_get_frame,
    .get_frame_rtpext = rtp_h264_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_h264_get_codec_header,
    .set_codec_header = rtp_h264_set_codec_header,
    .free_codec_header = rtp_h264_free_codec_header,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

// The payload type is from the dynamic range, so both ends have to agree on it; 90000 is the usual
// RTP clock for video.
_codec_tbl h264_codec_tbl = {
    .pstFunc = &h264_func_tbl, .iPayloadType = 96, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};

// Sending, parsing and hand-out differ from the plain table, while checking and header writing are
// shared. The parser and the get functions have to be exchanged together, because the two variants
// store different sizes for a start fragment.
static const _func_tbl h264_ex_func_tbl = {
    .send = rtp_h264_ex_send_frame,
    .send_rtpext = rtp_h264_ex_send_frame_rtpext,
    .check_frame = rtp_h264_check_frame,
    .get_frame = rtp_h264_ex_get_frame,
    .get_frame_rtpext = rtp_h264_ex_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_h264_ex_get_codec_header,
    .set_codec_header = rtp_h264_set_codec_header,
    .free_codec_header = rtp_h264_free_codec_header,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

_codec_tbl h264_ex_codec_tbl = {
    .pstFunc = &h264_ex_func_tbl, .iPayloadType = 96, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};
