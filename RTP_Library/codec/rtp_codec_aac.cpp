// AAC in the mpeg4-generic format of RFC 3640: AU-header section (mode 3: one byte per AU,
// mode 4: two bytes), several AUs per packet or one AU in fragments, and the AU list that
// callers pass to send and get_frame. No AU-Index-delta handling: each header carries the
// entry's index bits as given. Sending on the sender thread; check/get/get_codec_header with
// the session's receive lock held.
#include "rtp_codec_aac.h"
#include <new>
#include "rtp.h"
#include "rtp_rbuf.h"

// Default mode byte; the descriptor hands its address to rtp_aac_create_codec_property, which
// copies it for each session.
const uint8_t aac_property = AAC_MODE_HBR;

// --- AU list -------------------------------------------------------------------------------
rtp_aac_priv *rtp_aac_create_priv(void)
{
    rtp_aac_priv *pstList = (rtp_aac_priv *)os_malloc(sizeof(rtp_aac_priv));
    // The queue must be initialised before the first append or walk; a failed allocation is
    // returned as null.
    if (pstList != nullptr) {
        queue_init(&pstList->stAus);
    }
    return pstList;
}

// The AU is copied into a new entry, so the caller may reuse its own structure at once. The
// session argument is not used, which lets the receive path pass null.
int rtp_aac_set_priv_detail(rtp_session *, rtp_aac_priv *pstList, const rtp_aac_au *pstAu)
{
    if (pstList == nullptr || pstAu == nullptr) {
        return RTPLIB_EINVAL;
    }
    return rtp_codec_list_add(&pstList->stAus, pstAu, sizeof(rtp_aac_au), sizeof(rtp_aac_au_entry),
                              offsetof(rtp_aac_au_entry, stAu));
}

// Pass null to get the first AU, then the returned pointer to get the next. The result points into
// the list and ends with the entry's life.
rtp_aac_au *rtp_aac_get_priv_detail(rtp_session *, rtp_aac_priv *pstList, const rtp_aac_au *pstPrev)
{
    if (pstList == nullptr) {
        return nullptr;
    }
    return (rtp_aac_au *)rtp_codec_list_next(&pstList->stAus, pstPrev, offsetof(rtp_aac_au_entry, stAu));
}

static void aac_list_clear(rtp_aac_priv *pstList)
{
    // Entries come from rtp_codec_list_add as separate heap blocks, so each must be freed rather
    // than just forgotten.
    rtp_codec_list_clear(&pstList->stAus, false);
}

void rtp_aac_destroy_priv(rtp_session *, rtp_aac_priv *pstList)
{
    if (pstList == nullptr) {
        return;
    }
    // Entries go first, because the queue head that leads to them lies inside pstList.
    aac_list_clear(pstList);
    os_free(pstList);
}

// --- property ------------------------------------------------------------------------------
int rtp_aac_create_codec_property(const void *pvDefault, void **ppvProperty)
{
    if (pvDefault == nullptr || ppvProperty == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // The mode is checked before allocating, so a refused mode fails the open with nothing to
    // free.
    uint8_t ucMode = *(const uint8_t *)pvDefault;
    if (ucMode != AAC_MODE_LBR && ucMode != AAC_MODE_HBR) {
        return RTPLIB_EINCOMPLETE;
    }
    // Each session owns a one-byte copy of the mode, released by rtp_aac_destroy_codec_property.
    uint8_t *pucProp = (uint8_t *)os_malloc(1);
    if (pucProp == nullptr) {
        return RTPLIB_ENOMEM;
    }
    *pucProp = ucMode;
    *ppvProperty = pucProp;
    return RTPLIB_OK;
}

void rtp_aac_destroy_codec_property(void *pvProperty)
{
    os_free(pvProperty);
}

// --- send ----------------------------------------------------------------------------------
static int aac_size_limit(int iMode)
{
    // Exclusive limit set by the size field's width: 6 bits in mode 3 allow up to 63 bytes, 13
    // bits in mode 4 up to 8191.
    return iMode == AAC_MODE_LBR ? 64 : 8192;
}

static int aac_header_len(int iMode, int iCount)
{
    // Two bytes of length field, then one or two bytes per AU: three AUs take 5 bytes in mode 3
    // and 8 in mode 4.
    return 2 + (iMode == AAC_MODE_LBR ? iCount : 2 * iCount);
}

int rtp_aac_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg)
{
    if (pvProperty == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    int iMode = *(uint8_t *)pvProperty;
    if (iMode != AAC_MODE_LBR && iMode != AAC_MODE_HBR) {
        return RTPLIB_EINCOMPLETE;
    }
    rtp_aac_priv *pstList = (rtp_aac_priv *)pvArg;
    // An empty list is refused, since the receiving side rejects a header section of zero bits.
    if (pstList == nullptr || pstList->stAus.first == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iCount = 0;
    // The first pass checks and counts all AUs before a byte is written, so an AU too large for
    // its field or a lack of room leaves pucOut untouched.
    for (rtp_aac_au_entry *pstE = (rtp_aac_au_entry *)pstList->stAus.first; pstE != nullptr;
         pstE = (rtp_aac_au_entry *)pstE->stLink.next) {
        if (pstE->stAu.iSize < 0 || pstE->stAu.iSize >= aac_size_limit(iMode)) {
            return RTPLIB_EINVAL;
        }
        ++iCount;
    }
    int iHeader = aac_header_len(iMode, iCount);
    if (iRoom < iHeader) {
        return RTPLIB_ESHORTBUF;
    }
    // The length field counts bits, not bytes, high byte first: three AUs in mode 4 give 48,
    // written as 0x00 0x30.
    int iBits = iCount * (iMode == AAC_MODE_LBR ? 8 : 16);
    uint8_t *p = pucOut;
    *p++ = (uint8_t)(iBits >> 8);
    *p++ = (uint8_t)iBits;
    for (rtp_aac_au_entry *pstE = (rtp_aac_au_entry *)pstList->stAus.first; pstE != nullptr;
         pstE = (rtp_aac_au_entry *)pstE->stLink.next) {
        int iSize = pstE->stAu.iSize;
        int iIndex = pstE->stAu.iIndex;
        // Mode 3 packs 6 size bits and 2 index bits: size 20, index 1 gives 0x51. Mode 4 packs 13
        // and 3: size 300, index 0 gives 0x09 0x60. The index is masked so that it cannot spill
        // into the size.
        if (iMode == AAC_MODE_LBR) {
            *p++ = (uint8_t)((iSize << 2) | (iIndex & 3));
        } else {
            *p++ = (uint8_t)(iSize >> 5);
            *p++ = (uint8_t)(((iSize & 0x1F) << 3) | (iIndex & 7));
        }
    }
    return iHeader;
}

int rtp_aac_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    if (pstSession->pvProperty == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    rtp_aac_priv *pstList = (rtp_aac_priv *)pvArg;
    // The AU list describes pvData, so unlike other formats an empty send is not allowed; the
    // shared check then adds the test of the extension.
    if (pvData == nullptr || iLen <= 0 || pstList == nullptr || pstList->stAus.first == nullptr ||
        rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    int iMode = *(uint8_t *)pstSession->pvProperty;
    if (iMode != AAC_MODE_LBR && iMode != AAC_MODE_HBR) {
        return RTPLIB_EINVAL;
    }
    int iCount = 0;
    long lSum = 0;
    for (rtp_aac_au_entry *pstE = (rtp_aac_au_entry *)pstList->stAus.first; pstE != nullptr;
         pstE = (rtp_aac_au_entry *)pstE->stLink.next) {
        if (pstE->stAu.iSize < 0 || pstE->stAu.iSize >= aac_size_limit(iMode)) {
            return RTPLIB_EINVAL;
        }
        lSum += pstE->stAu.iSize;
        ++iCount;
    }
    // The AU sizes must account for the data exactly, because the receiver's rtp_aac_check_frame
    // compares their sum with the payload it got.
    if (lSum != iLen) {
        return RTPLIB_EINVAL;
    }
    int iHeader = aac_header_len(iMode, iCount);
    // Room for frame data in the first packet, with both the AU header section and the extension
    // taken into account.
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, iHeader, nullptr, nullptr);
    if (iRoom < 0) {
        return RTPLIB_EINVAL;
    }
    if (iLen <= iRoom) {
        int iRet = rtp_data_send(pstSession, pvData, iLen, iMarker, ulTs, pvArg, pstExt);
        // Reports the frame's own bytes, not the result of rtp_data_send, so headers are not
        // counted.
        return iRet < 0 ? iRet : iLen;
    }
    // Only a single mode-4 AU may be fragmented; every fragment repeats the AU header with the
    // size of the whole AU (RFC 3640 3.2.3.1).
    if (iMode != AAC_MODE_HBR || iCount != 1) {
        return RTPLIB_EINVAL;
    }
    // Later fragments carry no extension, so their room is worked out again without it. It must be
    // positive, or the loop below would never shorten iLeft.
    int iLaterRoom = rtp_get_payload_length_max(pstSession, nullptr, iHeader, nullptr, nullptr);
    if (iLaterRoom <= 0) {
        return RTPLIB_EINVAL;
    }
    const uint8_t *pucData = (const uint8_t *)pvData;
    int iLeft = iLen;
    const rtp_ext *pstFirstExt = pstExt;
    // The strict comparison always leaves at least one byte for the final packet, which carries
    // the caller's marker; the others go out with marker 0. With 3000 bytes, first room 1400 and
    // later room 1440, the packets hold 1400, 1440 and 160. A failed send ends the frame there,
    // with the earlier fragments already sent.
    while (iLeft > iRoom) {
        int iRet = rtp_data_send(pstSession, pucData, iRoom, 0, ulTs, pvArg, pstFirstExt);
        if (iRet < 0) {
            return iRet;
        }
        pucData += iRoom;
        iLeft -= iRoom;
        iRoom = iLaterRoom;
        pstFirstExt = nullptr;
    }
    int iRet = rtp_data_send(pstSession, pucData, iLeft, iMarker, ulTs, pvArg, pstFirstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_aac_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_aac_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// --- receive -------------------------------------------------------------------------------
int rtp_aac_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    if (pvProperty == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    if (iLen <= 0 || pucPayload == nullptr || ppvHeader == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iMode = *(uint8_t *)pvProperty;
    if (iMode != AAC_MODE_LBR && iMode != AAC_MODE_HBR) {
        return RTPLIB_EINVAL;
    }
    // Both bytes of the length field must be present before they are read.
    if (iLen < 2) {
        return RTPLIB_EINCOMPLETE;
    }
    int iBits = pucPayload[0] << 8 | pucPayload[1];
    int iStep = iMode == AAC_MODE_LBR ? 8 : 16;
    // The bit count must be a whole number of AU headers and not zero; in mode 4, 24 bits is
    // refused. This also guarantees that p[1] in the loop below stays inside the header section.
    if (iBits == 0 || iBits % iStep != 0 || iLen < (iMode == AAC_MODE_LBR ? 3 : 4)) {
        return RTPLIB_EINCOMPLETE;
    }
    // 32 bits in mode 4 give 2 + 4 = 6 bytes, holding two AU headers. The section may fill the
    // packet but not pass its end.
    int iHeader = 2 + iBits / 8;
    if (iHeader > iLen) {
        return RTPLIB_EINCOMPLETE;
    }
    rtp_aac_priv *pstList = rtp_aac_create_priv();
    if (pstList == nullptr) {
        return RTPLIB_ENOMEM;
    }
    for (const uint8_t *p = pucPayload + 2; p < pucPayload + iHeader; p += iStep / 8) {
        rtp_aac_au stAu;
        if (iMode == AAC_MODE_LBR) {
            stAu = {p[0] >> 2, p[0] & 3};
        } else {
            // Reverses the packing of rtp_aac_set_codec_header: 0x09 0x60 gives 9 << 5 = 288, plus
            // 0x60 >> 3 = 12, so size 300 and index 0.
            stAu = {p[0] << 5 | p[1] >> 3, p[1] & 7};
        }
        // A half-built list is destroyed and *ppvHeader left unwritten, so on failure the caller
        // has nothing to free.
        if (rtp_aac_set_priv_detail(nullptr, pstList, &stAu) < 0) {
            rtp_aac_destroy_priv(nullptr, pstList);
            return RTPLIB_ENOMEM;
        }
    }
    *ppvHeader = pstList;
    return iHeader;
}

void rtp_aac_free_codec_header(void *, void *pvHeader)
{
    // Frees the list with the AUs still in it; after rtp_aac_get_frame_rtpext has moved them out,
    // just the empty list remains.
    rtp_aac_destroy_priv(nullptr, (rtp_aac_priv *)pvHeader);
}

int rtp_aac_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // The first failing test decides the code: a frame without its marker reports that, even if it
    // also has a gap or does not follow the last one.
    if ((iRet = rtp_codec_check_marker(pstFrame)) < 0 || (iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0 ||
        (iRet = rtp_codec_check_gaps(pstFrame)) < 0) {
        return iRet;
    }
    // Fragments repeat the whole AU's size, so only the marker packets' headers describe the frame.
    long lSum = 0;
    // For a 3000-byte AU in three fragments each header says 3000; counting the marker packet
    // alone gives 3000, where counting all would give 9000 and refuse the frame.
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        if (!rtp_pkt_marker(pstPkt) || pstPkt->pvCodecHeader == nullptr) {
            continue;
        }
        rtp_aac_priv *pstList = (rtp_aac_priv *)pstPkt->pvCodecHeader;
        for (rtp_aac_au_entry *pstE = (rtp_aac_au_entry *)pstList->stAus.first; pstE != nullptr;
             pstE = (rtp_aac_au_entry *)pstE->stLink.next) {
            lSum += pstE->stAu.iSize;
        }
    }
    return lSum == pstFrame->lPayloadBytes ? RTPLIB_OK : RTPLIB_EPAYLOAD;
}

int rtp_aac_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    // The format argument is required here, because it is the list that receives the frame's AUs.
    int iRet = rtp_codec_get_begin(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, true, &pstSrc,
                                   &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    // The first packet exists, as rtp_codec_get_begin has refused an empty frame.
    if (pstFirst->pvCodecHeader == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // rtp_codec_hand_out repeats this test, but by then the AUs would have left the packets.
    // Testing first keeps a refused frame intact for another try with more room.
    if (pstExt != nullptr && (int)pstExt->usLength * 4 < pstFrame->lExtBytes) {
        return RTPLIB_EEXTROOM;
    }
    rtp_aac_priv *pstOut = (rtp_aac_priv *)pvArg;
    // AUs left from an earlier call are freed, so the list describes this frame alone and pointers
    // to its old entries become invalid.
    aac_list_clear(pstOut);
    for (rtp_pkt *pstPkt = (rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (rtp_pkt *)pstPkt->stLink.next) {
        if (!rtp_pkt_marker(pstPkt) || pstPkt->pvCodecHeader == nullptr) {
            continue;
        }
        rtp_aac_priv *pstList = (rtp_aac_priv *)pstPkt->pvCodecHeader;
        void *pv;
        // Entries are moved, not copied: no allocation can fail here, their order is kept, and the
        // caller's list now owns them. The packet's list stays behind empty, so freeing its header
        // cannot free an AU twice.
        while ((pv = queue_detach(&pstList->stAus)) != nullptr) {
            queue_attach(pv, &pstOut->stAus);
        }
    }
    // The marker is reported from the last packet, the one that ends a fragmented AU.
    return rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pvBuf, piMarker, pulTs, pstExt, false);
}

int rtp_aac_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg)
{
    return rtp_aac_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

static const _func_tbl aac_func_tbl = {
    .send = rtp_aac_send,
    .send_rtpext = rtp_aac_send_rtpext,
    .check_frame = rtp_aac_check_frame,
    .get_frame = rtp_aac_get_frame,
    .get_frame_rtpext = rtp_aac_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_aac_get_codec_header,
    .set_codec_header = rtp_aac_set_codec_header,
    .free_codec_header = rtp_aac_free_codec_header,
    .create_codec_property = rtp_aac_create_codec_property,
    .destroy_codec_property = rtp_aac_destroy_codec_property,
};

// The payload type and clock rate are defaults that can be overwritten before an open. pvProperty
// must not be null for this format, since rtp_aac_create_codec_property refuses that.
_codec_tbl aac_codec_tbl = {
    .pstFunc = &aac_func_tbl, .iPayloadType = 96, .iClockRate = 44100, .iMinFrame = 0, .pvProperty = &aac_property};
