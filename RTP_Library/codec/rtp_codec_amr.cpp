// AMR narrow-band payload format (RFC 4867 octet-aligned): CMR byte, optional interleaving byte,
// table of contents, optional CRC bytes, then the speech bytes, one packet per frame list. Send on
// the sender thread; check/get/get_codec_header with the session's receive lock held.
#include "rtp_codec_amr.h"
#include <cstdlib>
#include <cstring>
#include <vector>
#include "rtp.h"
#include "rtp_rbuf.h"

// Converts between lists of AMR speech frames and RTP payloads, and is reached through the two
// function tables at the end. On sending, the frame list travels as the argument of rtp_data_send
// and rtp_amr_set_codec_header turns such a list into header bytes. On receiving,
// rtp_amr_get_codec_header builds a parsed list from those bytes, and the check and get functions
// walk the list on each packet for frame types and speech lengths. The session property decides
// the header layout and is not carried in the payload, so both ends must use the same one.
const rtp_amr_prop amr_property = {.ucMode = AMR_MODE_OCTET, .ucInterleave = 0};
// Indexed by the four-bit frame type. A TOC byte of 0x3C gives (0x3C >> 3) & 0x0F = 7, so 31
// speech bytes. The zeros from index 9 on let a sum run over such entries without adding anything.
const uint8_t payload_len_tbl[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};

// --- frame list ------------------------------------------------------------------------------------
rtp_amr_priv *rtp_amr_create_priv(void)
{
    rtp_amr_priv *pstList = (rtp_amr_priv *)os_malloc(sizeof(rtp_amr_priv));
    if (pstList != nullptr) {
        queue_init(&pstList->stEntries);
    }
    return pstList;
}

// Refuses a parsed header, because its entries sit in one block with the list and a separately
// allocated entry must not be mixed in.
int rtp_amr_set_priv_detail(rtp_session *, rtp_amr_priv *pstList, const rtp_amr_toc *pstToc)
{
    if (pstList == nullptr || pstToc == nullptr || pstList->ucInline) {
        return RTPLIB_EINVAL;
    }
    return rtp_codec_list_add(&pstList->stEntries, pstToc, sizeof(rtp_amr_toc), sizeof(rtp_amr_toc_entry),
                              offsetof(rtp_amr_toc_entry, stToc));
}

rtp_amr_toc *rtp_amr_get_priv_detail(rtp_session *, rtp_amr_priv *pstList, const rtp_amr_toc *pstPrev)
{
    if (pstList == nullptr) {
        return nullptr;
    }
    // pstPrev must be a pointer obtained from an earlier call on this list, not the address of a
    // copy, because the offset relates it to the entry that contains it.
    return (rtp_amr_toc *)rtp_codec_list_next(&pstList->stEntries, pstPrev, offsetof(rtp_amr_toc_entry, stToc));
}

// Empties the list but keeps the list object, so a get call can refill it. The flag tells the
// helper that the entries belong to the list's own allocation.
static void amr_list_clear(rtp_amr_priv *pstList)
{
    rtp_codec_list_clear(&pstList->stEntries, pstList->ucInline != 0);
}

void rtp_amr_destroy_priv(rtp_session *, rtp_amr_priv *pstList)
{
    if (pstList == nullptr) {
        return;
    }
    // The entries go first, since the queue that leads to them lies inside the block freed next.
    amr_list_clear(pstList);
    os_free(pstList);
}

// --- property ----------------------------------------------------------------------------------------
int rtp_amr_create_codec_property(const void *pvDefault, void **ppvProperty)
{
    if (pvDefault == nullptr || ppvProperty == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    const rtp_amr_prop *pstDef = (const rtp_amr_prop *)pvDefault;
    // Only these two modes get into a session property, so the header code can treat anything that
    // is not the CRC mode as one byte per frame.
    if (pstDef->ucMode != AMR_MODE_OCTET && pstDef->ucMode != AMR_MODE_OCTET_CRC) {
        return RTPLIB_EINCOMPLETE;
    }
    // Each session owns its copy, which rtp_amr_destroy_codec_property releases with the matching
    // os_free.
    rtp_amr_prop *pstProp = (rtp_amr_prop *)os_malloc(sizeof(rtp_amr_prop));
    if (pstProp == nullptr) {
        return RTPLIB_ENOMEM;
    }
    *pstProp = *pstDef;
    *ppvProperty = pstProp;
    return RTPLIB_OK;
}

void rtp_amr_destroy_codec_property(void *pvProperty)
{
    os_free(pvProperty);
}

// --- send --------------------------------------------------------------------------------------------
static bool amr_mode_ok(const rtp_amr_prop *pstProp)
{
    return pstProp != nullptr && (pstProp->ucMode == AMR_MODE_OCTET || pstProp->ucMode == AMR_MODE_OCTET_CRC);
}

// One CMR byte, one more with interleaving, then one byte per frame, or two with CRCs. Three
// frames with interleaving and CRCs take 1 + 1 + 2 * 3 = 8 bytes. It must agree with what
// rtp_amr_set_codec_header writes, because the send functions use it to work out the room left for
// speech.
static int amr_header_len(const rtp_amr_prop *pstProp, int iCount)
{
    return 1 + (pstProp->ucInterleave ? 1 : 0) + (pstProp->ucMode == AMR_MODE_OCTET_CRC ? 2 : 1) * iCount;
}

// Writes the header for the list in pvArg and returns its length. TOC bytes go out exactly as
// stored, so the F bits must already be right: set on all entries but the last, because
// rtp_amr_get_codec_header finds the end of the table by them.
int rtp_amr_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg)
{
    const rtp_amr_prop *pstProp = (const rtp_amr_prop *)pvProperty;
    if (!amr_mode_ok(pstProp)) {
        return RTPLIB_EINCOMPLETE;
    }
    rtp_amr_priv *pstList = (rtp_amr_priv *)pvArg;
    if (pstList == nullptr || pstList->stEntries.count < 0) {
        return RTPLIB_EINVAL;
    }
    int iCount = queue_size(&pstList->stEntries);
    int iHeader = amr_header_len(pstProp, iCount);
    // The full length is checked once here, so the writes below need no checks of their own.
    if (pucOut == nullptr || iRoom < iHeader) {
        return RTPLIB_ESHORTBUF;
    }
    // The CMR goes into the high four bits, so 15 becomes 0xF0. In the same way ILL 3 with ILP 1
    // becomes 0x31.
    uint8_t *p = pucOut;
    *p++ = (uint8_t)(pstList->ucCmr << 4);
    if (pstProp->ucInterleave) {
        *p++ = (uint8_t)((pstList->ucIll << 4) | (pstList->ucIlp & 0x0F));
    }
    // The cast from node to entry works only while stLink is the first member of
    // rtp_amr_toc_entry.
    for (const queue_node *n = pstList->stEntries.first; n != nullptr; n = n->next) {
        *p++ = ((const rtp_amr_toc_entry *)n)->stToc.ucToc;
    }
    // The CRCs need a second walk because they follow the complete table, in the same frame order,
    // instead of sitting beside their TOC bytes.
    if (pstProp->ucMode == AMR_MODE_OCTET_CRC) {
        for (const queue_node *n = pstList->stEntries.first; n != nullptr; n = n->next) {
            *p++ = ((const rtp_amr_toc_entry *)n)->stToc.ucCrc;
        }
    }
    return iHeader;
}

// The speech is never split over packets: what does not fit beside the header is refused. iLen
// should equal the sum of the table lengths of the listed frames, or rtp_amr_check_frame at the
// receiver answers RTPLIB_EPAYLOAD.
int rtp_amr_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    const rtp_amr_prop *pstProp = (const rtp_amr_prop *)pstSession->pvProperty;
    if (pstProp == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    rtp_amr_priv *pstList = (rtp_amr_priv *)pvArg;
    if (pstList == nullptr || pstList->stEntries.count < 0 || rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    int iHeader = amr_header_len(pstProp, queue_size(&pstList->stEntries));
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, iHeader, nullptr, nullptr);
    if (iRoom < iLen) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_data_send(pstSession, pvData, iLen, iMarker, ulTs, pvArg, pstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_amr_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_amr_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// --- receive -----------------------------------------------------------------------------------------
int rtp_amr_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    const rtp_amr_prop *pstProp = (const rtp_amr_prop *)pvProperty;
    if (pstProp == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    if (iLen <= 0 || pucPayload == nullptr || ppvHeader == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iToc = 1;
    uint8_t ucIll = 0, ucIlp = 0;
    // The length test only guards the read of the second byte. A one-byte payload leaves iToc at 1
    // and is refused just below.
    if (pstProp->ucInterleave && iLen > 1) {
        ucIll = pucPayload[1] >> 4;
        ucIlp = pucPayload[1] & 0x0F;
        iToc = 2;
    }
    if (iToc >= iLen) {
        return RTPLIB_EINVAL;
    }
    // Count the TOC entries first (F set on every entry but the last) so that the parsed header
    // and its entries are one allocation.
    int iCount = 0;
    for (int i = iToc;; ++i) {
        if (i >= iLen) {
            return RTPLIB_EINVAL;   // the payload ends while F is still set
        }
        ++iCount;
        if (!(pucPayload[i] & 0x80)) {
            break;
        }
    }
    bool bCrc = pstProp->ucMode == AMR_MODE_OCTET_CRC;
    int iHeader = iToc + iCount * (bCrc ? 2 : 1);
    // Matters for the CRC mode, where the loop has checked the TOC bytes but not the CRCs behind
    // them. Equality is allowed: a header with no speech after it is valid here.
    if (iHeader > iLen) {
        return RTPLIB_EINVAL;
    }
    // Taken with malloc, so rtp_amr_free_codec_header must use free and not os_free. That single
    // free also releases the entries.
    rtp_amr_priv *pstHdr = (rtp_amr_priv *)malloc(sizeof(rtp_amr_priv) + (size_t)iCount * sizeof(rtp_amr_toc_entry));
    if (pstHdr == nullptr) {
        return RTPLIB_ENOMEM;
    }
    pstHdr->ucCmr = pucPayload[0] >> 4;
    pstHdr->ucIll = ucIll;
    pstHdr->ucIlp = ucIlp;
    // Marks the entries as part of this block, which makes rtp_amr_set_priv_detail refuse to
    // append to it.
    pstHdr->ucInline = 1;
    queue_init(&pstHdr->stEntries);
    rtp_amr_toc_entry *pstE = (rtp_amr_toc_entry *)(pstHdr + 1);
    for (int i = 0; i < iCount; ++i) {
        pstE[i].stToc.ucToc = pucPayload[iToc + i];
        // The CRC of frame i lies iCount bytes after its TOC byte. With iToc 1 and three frames,
        // the CRCs are at offsets 4, 5 and 6.
        pstE[i].stToc.ucCrc = bCrc ? pucPayload[iToc + iCount + i] : 0;
        queue_attach(&pstE[i], &pstHdr->stEntries);
    }
    *ppvHeader = pstHdr;
    return iHeader;
}

void rtp_amr_free_codec_header(void *, void *pvHeader)
{
    free(pvHeader);
}

// Reports whether the frame can be fetched: after the shared checks on order and gaps, the speech
// length promised by all TOC entries must equal the payload bytes that arrived. Two frames of type
// 7 and one of type 8 need 31 + 31 + 5 = 67 bytes.
int rtp_amr_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0 || (iRet = rtp_codec_check_gaps(pstFrame)) < 0) {
        return iRet;
    }
    long lSpeech = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_amr_priv *pstHdr = (const rtp_amr_priv *)pstPkt->pvCodecHeader;
        for (const queue_node *n = pstHdr ? pstHdr->stEntries.first : nullptr; n != nullptr; n = n->next) {
            // Types 9 to 15 add 0 and are accepted here, whereas rtp_amr_ex_get_frame_rtpext
            // refuses them.
            lSpeech += payload_len_tbl[(((const rtp_amr_toc_entry *)n)->stToc.ucToc >> 3) & 0x0F];
        }
    }
    return lSpeech == pstFrame->lPayloadBytes ? RTPLIB_OK : RTPLIB_EPAYLOAD;
}

int rtp_amr_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_get_begin(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, true, &pstSrc,
                                   &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // CMR, ILL and ILP are taken from the first packet alone; later packets contribute only their
    // TOC entries.
    const rtp_amr_priv *pstFirst = (const rtp_amr_priv *)((const rtp_pkt *)pstFrame->stPackets.first)->pvCodecHeader;
    if (pstFirst == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // usLength counts 32-bit words and holds the caller's room on entry, so 2 means 8 bytes.
    if (pstExt != nullptr && (int)pstExt->usLength * 4 < pstFrame->lExtBytes) {
        return RTPLIB_EEXTROOM;
    }
    rtp_amr_priv *pstOut = (rtp_amr_priv *)pvArg;
    // The caller may pass the list of an earlier call again, so old entries are dropped before the
    // new ones are appended.
    amr_list_clear(pstOut);
    pstOut->ucCmr = pstFirst->ucCmr;
    pstOut->ucIll = pstFirst->ucIll;
    pstOut->ucIlp = pstFirst->ucIlp;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_amr_priv *pstHdr = (const rtp_amr_priv *)pstPkt->pvCodecHeader;
        for (const queue_node *n = pstHdr ? pstHdr->stEntries.first : nullptr; n != nullptr; n = n->next) {
            // The entry is copied with its F bit. In a frame of several packets a cleared F
            // therefore ends one packet's table, not the caller's list.
            if ((iRet = rtp_amr_set_priv_detail(pstSession, pstOut, &((const rtp_amr_toc_entry *)n)->stToc)) < 0) {
                // No half-filled list is left behind, and as the frame has not been handed out
                // yet, the call can be repeated.
                amr_list_clear(pstOut);
                return iRet;
            }
        }
    }
    return rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pvBuf, piMarker, pulTs, pstExt, true);
}

int rtp_amr_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg)
{
    return rtp_amr_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// --- storage-format variant -------------------------------------------------------------------------
int rtp_amr_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                 void *, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvData == nullptr || iLen < 2 || rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    const rtp_amr_prop *pstProp = (const rtp_amr_prop *)pstSession->pvProperty;
    if (!amr_mode_ok(pstProp)) {
        return RTPLIB_EINCOMPLETE;
    }
    // Asked for with a header length of 0, because the header grows with each frame and the loop
    // counts it itself.
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, 0, nullptr, nullptr);
    const uint8_t *p = (const uint8_t *)pvData;
    // At most one frame per byte of room; the entries live on the stack for this one packet.
    std::vector<rtp_amr_toc_entry> vecToc;
    std::vector<uint8_t> vecSpeech;
    int iOff = 0;
    while (iOff < iLen) {
        int iFt = (p[iOff] >> 3) & 0x0F;
        int iBytes = payload_len_tbl[iFt];
        // The header is measured as if this frame were already added. With a room of 100, no
        // interleaving and no CRCs, three frames of type 7 need 4 + 93 = 97 bytes, and a fourth
        // would need 5 + 124 = 129, so the loop stops after 96 input bytes.
        if (iFt > 8 || iOff + 1 + iBytes > iLen ||
            amr_header_len(pstProp, (int)vecToc.size() + 1) + (int)vecSpeech.size() + iBytes > iRoom) {
            break;
        }
        rtp_amr_toc_entry stE{};
        // The mask keeps the frame type and Q and clears F, which can be set only once the last
        // frame is known.
        stE.stToc.ucToc = (uint8_t)(p[iOff] & 0x7C);
        vecToc.push_back(stE);
        vecSpeech.insert(vecSpeech.end(), p + iOff + 1, p + iOff + 1 + iBytes);
        iOff += 1 + iBytes;
    }
    if (vecToc.empty()) {
        return RTPLIB_EINVAL;
    }
    rtp_amr_priv stList{};
    stList.ucCmr = 15;
    queue_init(&stList.stEntries);
    // Entries are linked only now, because a growing vector may move its elements and leave the
    // queue pointing at old memory. Three frames with TOC 0x3C become 0xBC, 0xBC, 0x3C. vecToc
    // must stay unchanged until rtp_data_send returns.
    for (size_t i = 0; i < vecToc.size(); ++i) {
        vecToc[i].stToc.ucToc |= i + 1 < vecToc.size() ? 0x80 : 0;
        queue_attach(&vecToc[i], &stList.stEntries);
    }
    int iRet = rtp_data_send(pstSession, vecSpeech.data(), (int)vecSpeech.size(), iMarker, ulTs, &stList, pstExt);
    // Counts input bytes, header bytes included, so it is the offset at which the next call should
    // start.
    return iRet < 0 ? iRet : iOff;
}

int rtp_amr_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                          void *pvArg)
{
    return rtp_amr_ex_send_frame_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// Works in two passes: the first validates every packet and adds up the output size, the second
// writes. The caller's pvArg is not used, as the frame types go into the buffer.
int rtp_amr_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                uint32_t *pulTs, void *, rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTs == nullptr) {
        return RTPLIB_EINVAL;
    }
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    if (pstFrame->stPackets.first == nullptr ||
        ((const rtp_pkt *)pstFrame->stPackets.first)->pvCodecHeader == nullptr) {
        return RTPLIB_EINCOMPLETE;
    }
    // Frame types and room first, so that a refused frame stays in the buffer.
    long lNeed = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_amr_priv *pstHdr = (const rtp_amr_priv *)pstPkt->pvCodecHeader;
        long lSpeech = 0;
        for (const queue_node *n = pstHdr ? pstHdr->stEntries.first : nullptr; n != nullptr; n = n->next) {
            int iFt = (((const rtp_amr_toc_entry *)n)->stToc.ucToc >> 3) & 0x0F;
            if (iFt > 8) {
                return RTPLIB_EPAYLOAD;
            }
            lSpeech += payload_len_tbl[iFt];
            // Each frame takes one header byte plus its speech, so three frames of type 7 need 96
            // bytes.
            lNeed += 1 + payload_len_tbl[iFt];
        }
        // Compared per packet, not per frame as in rtp_amr_check_frame, because this is what keeps
        // the memcpy below inside each packet's payload.
        if (lSpeech != pstPkt->lPayloadLen) {
            return RTPLIB_EPAYLOAD;
        }
    }
    if (iSize < 0 || lNeed > iSize) {
        return RTPLIB_ESHORTBUF;
    }
    if (pstExt != nullptr && (int)pstExt->usLength * 4 < pstFrame->lExtBytes) {
        return RTPLIB_EEXTROOM;
    }
    uint8_t *pucOut = (uint8_t *)pvBuf;
    int iOff = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_amr_priv *pstHdr = (const rtp_amr_priv *)pstPkt->pvCodecHeader;
        // The read offset restarts with each packet, while iOff runs on through the whole output.
        int iAt = 0;
        for (const queue_node *n = pstHdr ? pstHdr->stEntries.first : nullptr; n != nullptr; n = n->next) {
            uint8_t ucToc = ((const rtp_amr_toc_entry *)n)->stToc.ucToc;
            int iBytes = payload_len_tbl[(ucToc >> 3) & 0x0F];
            // F belongs to the packet's table and is removed, so the output has the form that
            // rtp_amr_ex_send_frame accepts.
            pucOut[iOff++] = (uint8_t)(ucToc & 0x7C);
            if (iBytes > 0) {
                memcpy(pucOut + iOff, pstPkt->pucPayload + iAt, (size_t)iBytes);
            }
            iOff += iBytes;
            iAt += iBytes;
        }
    }
    // A null buffer is passed because the speech has already been written above, interleaved with
    // the header bytes.
    iRet = rtp_codec_hand_out(pstSession, pstSrc, pstFrame, nullptr, piMarker, pulTs, pstExt, true);
    return iRet < 0 ? iRet : iOff;
}

int rtp_amr_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                         uint32_t *pulTs, void *pvArg)
{
    return rtp_amr_ex_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

static const _func_tbl amr_func_tbl = {
    .send = rtp_amr_send,
    .send_rtpext = rtp_amr_send_rtpext,
    .check_frame = rtp_amr_check_frame,
    .get_frame = rtp_amr_get_frame,
    .get_frame_rtpext = rtp_amr_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_amr_get_codec_header,
    .set_codec_header = rtp_amr_set_codec_header,
    .free_codec_header = rtp_amr_free_codec_header,
    .create_codec_property = rtp_amr_create_codec_property,
    .destroy_codec_property = rtp_amr_destroy_codec_property,
};

_codec_tbl amr_codec_tbl = {
    .pstFunc = &amr_func_tbl, .iPayloadType = 97, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = &amr_property};

// Differs from amr_func_tbl only in the send and get entries. Both variants share the header
// functions and so the same layout in the packet, which means a change to those functions affects
// both.
static const _func_tbl amr_ex_func_tbl = {
    .send = rtp_amr_ex_send_frame,
    .send_rtpext = rtp_amr_ex_send_frame_rtpext,
    .check_frame = rtp_amr_check_frame,
    .get_frame = rtp_amr_ex_get_frame,
    .get_frame_rtpext = rtp_amr_ex_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_amr_get_codec_header,
    .set_codec_header = rtp_amr_set_codec_header,
    .free_codec_header = rtp_amr_free_codec_header,
    .create_codec_property = rtp_amr_create_codec_property,
    .destroy_codec_property = rtp_amr_destroy_codec_property,
};

// Uses the same payload type, clock rate and default property as amr_codec_tbl, so one variant can
// receive what the other sends; keep the two in step.
_codec_tbl amr_ex_codec_tbl = {
    .pstFunc = &amr_ex_func_tbl, .iPayloadType = 97, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = &amr_property};
