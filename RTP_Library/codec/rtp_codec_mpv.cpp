// MPEG video payload format of RFC 2250 (section 3.4). Sending on the session's sender thread;
// check/get and get_codec_header with the session's receive lock held.
#include "rtp_codec_mpv.h"
#include "rtp.h"
#include "rtp_rbuf.h"

// Carries MPEG video behind a 32-bit header, followed by a second 32-bit word when the T bit is
// set. Pack and unpack pairs translate between those words and records with one field per bit
// group, and mpv_header_len gives both directions the same length rule. Sending cuts the frame to
// the room and adjusts the slice flags B and E in a local copy of the headers. Reception parses
// each packet's headers into an allocated record; the frame check counts B and E across these
// records, and get_frame merges the first and last into the caller's.
static void mpv_put32(uint8_t *p, uint32_t ul)
{
    p[0] = (uint8_t)(ul >> 24);
    p[1] = (uint8_t)(ul >> 16);
    p[2] = (uint8_t)(ul >> 8);
    p[3] = (uint8_t)ul;
}

// Bit positions of RFC 2250 3.4: MBZ 31-27, T 26, TR 25-16, AN 15, N 14, S 13, B 12, E 11, P 10-8,
// FBV 7, BFC 6-4, FFV 3, FFC 2-0.
static uint32_t mpv_pack(const rtp_mpv_header &h)
{
    // Each field is masked to its width, so an oversized value cannot spill into its neighbour,
    // and widened first, so that the shift by 27 stays clear of a signed int's top bit. Temporal
    // reference 5 with B, E and P = 1 gives 0x00050000 + 0x1000 + 0x800 + 0x100 = 0x00051900.
    return (uint32_t)(h.ucMbz & 0x1F) << 27 | (uint32_t)(h.ucT & 1) << 26 | (uint32_t)(h.usTr & 0x3FF) << 16 |
           (uint32_t)(h.ucAn & 1) << 15 | (uint32_t)(h.ucN & 1) << 14 | (uint32_t)(h.ucS & 1) << 13 |
           (uint32_t)(h.ucB & 1) << 12 | (uint32_t)(h.ucE & 1) << 11 | (uint32_t)(h.ucP & 7) << 8 |
           (uint32_t)(h.ucFbv & 1) << 7 | (uint32_t)(h.ucBfc & 7) << 4 | (uint32_t)(h.ucFfv & 1) << 3 |
           (uint32_t)(h.ucFfc & 7);
}

// Inverse of mpv_pack. Flags come back as exactly 0 or 1, which lets rtp_mpv_check_frame add them
// up as counts.
static rtp_mpv_header mpv_unpack(uint32_t ul)
{
    rtp_mpv_header h;
    h.ucMbz = (uint8_t)(ul >> 27 & 0x1F);
    h.ucT = (uint8_t)(ul >> 26 & 1);
    h.usTr = (uint16_t)(ul >> 16 & 0x3FF);
    h.ucAn = (uint8_t)(ul >> 15 & 1);
    h.ucN = (uint8_t)(ul >> 14 & 1);
    h.ucS = (uint8_t)(ul >> 13 & 1);
    h.ucB = (uint8_t)(ul >> 12 & 1);
    h.ucE = (uint8_t)(ul >> 11 & 1);
    h.ucP = (uint8_t)(ul >> 8 & 7);
    h.ucFbv = (uint8_t)(ul >> 7 & 1);
    h.ucBfc = (uint8_t)(ul >> 4 & 7);
    h.ucFfv = (uint8_t)(ul >> 3 & 1);
    h.ucFfc = (uint8_t)(ul & 7);
    return h;
}

// RFC 2250 3.4.1: X 31, E 30, f_code[0][0] 29-26, [0][1] 25-22, [1][0] 21-18, [1][1] 17-14, DC 13-12,
// PS 11-10, T 9, P 8, C 7, Q 6, V 5, A 4, R 3, H 2, G 1, D 0.
static uint32_t mpv_pack_ext(const rtp_mpv_ext_header &x)
{
    // The four f_code values lie in aucFCode in wire order, the first index changing slowest. Any
    // change of position here has to be mirrored in mpv_unpack_ext.
    return (uint32_t)(x.ucX & 1) << 31 | (uint32_t)(x.ucE & 1) << 30 | (uint32_t)(x.aucFCode[0] & 0xF) << 26 |
           (uint32_t)(x.aucFCode[1] & 0xF) << 22 | (uint32_t)(x.aucFCode[2] & 0xF) << 18 |
           (uint32_t)(x.aucFCode[3] & 0xF) << 14 | (uint32_t)(x.ucDc & 3) << 12 | (uint32_t)(x.ucPs & 3) << 10 |
           (uint32_t)(x.ucT & 1) << 9 | (uint32_t)(x.ucP & 1) << 8 | (uint32_t)(x.ucC & 1) << 7 |
           (uint32_t)(x.ucQ & 1) << 6 | (uint32_t)(x.ucV & 1) << 5 | (uint32_t)(x.ucA & 1) << 4 |
           (uint32_t)(x.ucR & 1) << 3 | (uint32_t)(x.ucH & 1) << 2 | (uint32_t)(x.ucG & 1) << 1 | (uint32_t)(x.ucD & 1);
}

static rtp_mpv_ext_header mpv_unpack_ext(uint32_t ul)
{
    rtp_mpv_ext_header x;
    x.ucX = (uint8_t)(ul >> 31 & 1);
    x.ucE = (uint8_t)(ul >> 30 & 1);
    for (int i = 0; i < 4; ++i) {
        // The shift runs 26, 22, 18, 14 for i = 0 to 3, matching the four positions written by
        // mpv_pack_ext.
        x.aucFCode[i] = (uint8_t)(ul >> (26 - 4 * i) & 0xF);
    }
    x.ucDc = (uint8_t)(ul >> 12 & 3);
    x.ucPs = (uint8_t)(ul >> 10 & 3);
    x.ucT = (uint8_t)(ul >> 9 & 1);
    x.ucP = (uint8_t)(ul >> 8 & 1);
    x.ucC = (uint8_t)(ul >> 7 & 1);
    x.ucQ = (uint8_t)(ul >> 6 & 1);
    x.ucV = (uint8_t)(ul >> 5 & 1);
    x.ucA = (uint8_t)(ul >> 4 & 1);
    x.ucR = (uint8_t)(ul >> 3 & 1);
    x.ucH = (uint8_t)(ul >> 2 & 1);
    x.ucG = (uint8_t)(ul >> 1 & 1);
    x.ucD = (uint8_t)(ul & 1);
    return x;
}

// Only the low bit of ucT counts, as in mpv_pack, so the length and the T bit on the wire agree:
// ucT = 2 packs as T = 0 and yields 4 bytes, not 8.
static int mpv_header_len(const rtp_mpv_header &h)
{
    return RTP_MPV_HEADER_LEN + ((h.ucT & 1) ? RTP_MPV_EXT_LEN : 0);
}

int rtp_mpv_set_codec_header(void *, uint8_t *pucOut, int iRoom, void *pvArg)
{
    const rtp_mpv_headers *pstHdr = (const rtp_mpv_headers *)pvArg;
    if (pstHdr == nullptr || pucOut == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iLen = mpv_header_len(pstHdr->stMain);
    // Tested against the full length, so a room of 4 to 7 bytes with T set fails before the main
    // word is written.
    if (iRoom < iLen) {
        return RTPLIB_ESHORTBUF;
    }
    mpv_put32(pucOut, mpv_pack(pstHdr->stMain));
    // Without T the extension record is not read, so the caller need not fill it in.
    if (iLen > RTP_MPV_HEADER_LEN) {
        mpv_put32(pucOut + RTP_MPV_HEADER_LEN, mpv_pack_ext(pstHdr->stExt));
    }
    return iLen;
}

int rtp_mpv_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvArg == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_codec_send_args(pvData, iLen, pstExt);
    if (iRet < 0) {
        return iRet;
    }
    // A local copy, because the loop rewrites B and E while the caller's record stays as it was.
    rtp_mpv_headers stHdr = *(const rtp_mpv_headers *)pvArg;
    int iHdrLen = mpv_header_len(stHdr.stMain);
    // One header length serves all packets of the frame, since the loop leaves T alone. Only the
    // first packet has to make room for the extension pstExt.
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, iHdrLen, nullptr, nullptr);
    int iLaterRoom = rtp_get_payload_length_max(pstSession, nullptr, iHdrLen, nullptr, nullptr);
    // A first room of 0 only makes the first packet empty of data; a later room of 0 would keep
    // the loop from ever ending.
    if (iRoom < 0 || iLaterRoom <= 0) {
        return RTPLIB_EINVAL;
    }
    // The caller's B flag begins the frame's data and its E flag ends it; the cuts in between fall
    // inside a slice, so neither flag belongs there.
    const uint8_t ucEnd = stHdr.stMain.ucE;
    const uint8_t *pucData = (const uint8_t *)pvData;
    int iLeft = iLen;
    const rtp_ext *pstFirstExt = pstExt;
    while (iLeft > iRoom) {
        // With 3000 bytes and rooms 1200 and 1400 the packets carry 1200 bytes (caller's B, E 0),
        // 1400 (both 0) and 400 (B 0, caller's E).
        stHdr.stMain.ucE = 0;
        // Marker 0 on every packet but the last; rtp_mpv_check_frame tests the marker on
        // reception.
        iRet = rtp_data_send(pstSession, pucData, iRoom, 0, ulTs, &stHdr, pstFirstExt);
        if (iRet < 0) {
            return iRet;
        }
        pucData += iRoom;
        iLeft -= iRoom;
        iRoom = iLaterRoom;
        pstFirstExt = nullptr;
        // Cleared only after the send, so the first packet still carries the caller's B.
        stHdr.stMain.ucB = 0;
    }
    // For a frame that fits one packet the loop is skipped and both flags go out as the caller set
    // them.
    stHdr.stMain.ucE = ucEnd;
    iRet = rtp_data_send(pstSession, pucData, iLeft, iMarker, ulTs, &stHdr, pstFirstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_mpv_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_mpv_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

static uint32_t mpv_get32(const uint8_t *p)
{
    // The bytes are widened before shifting; a first byte of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int rtp_mpv_get_codec_header(void *, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    if (pucPayload == nullptr || ppvHeader == nullptr || iLen < RTP_MPV_HEADER_LEN) {
        return RTPLIB_EINVAL;
    }
    // The length is checked in two steps because the T bit, known only after the first word is
    // parsed, decides whether 4 or 8 bytes are needed. A 6-byte payload passes the first test and
    // fails the second if T is set.
    rtp_mpv_header stMain = mpv_unpack(mpv_get32(pucPayload));
    int iHdrLen = mpv_header_len(stMain);
    if (iLen < iHdrLen) {
        return RTPLIB_EINVAL;
    }
    // Allocated after the last length check, so no error return has a record to free.
    rtp_mpv_headers *pstHdr = (rtp_mpv_headers *)os_malloc(sizeof(rtp_mpv_headers));
    if (pstHdr == nullptr) {
        return RTPLIB_ENOMEM;
    }
    pstHdr->stMain = stMain;
    // stExt is written only with T set, so a reader has to look at stMain.ucT before using it.
    if (iHdrLen > RTP_MPV_HEADER_LEN) {
        pstHdr->stExt = mpv_unpack_ext(mpv_get32(pucPayload + RTP_MPV_HEADER_LEN));
    }
    *ppvHeader = pstHdr;
    return iHdrLen;
}

void rtp_mpv_free_codec_header(void *, void *pvHeader)
{
    os_free(pvHeader);
}

int rtp_mpv_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // The first failing check decides the code returned, and slices are counted only in a frame
    // that passed all three.
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0 || (iRet = rtp_codec_check_marker(pstFrame)) < 0 ||
        (iRet = rtp_codec_check_gaps(pstFrame)) < 0) {
        return iRet;
    }
    // Every slice that begins in the frame ends in it: a frame whose first packets were lost just
    // after a resync (when nothing else tells) starts inside a slice.
    int iBegin = 0, iEnd = 0;
    for (const rtp_pkt *pstPkt = (const rtp_pkt *)pstFrame->stPackets.first; pstPkt != nullptr;
         pstPkt = (const rtp_pkt *)pstPkt->stLink.next) {
        const rtp_mpv_headers *pstHdr = (const rtp_mpv_headers *)pstPkt->pvCodecHeader;
        // A packet without a parsed header adds to neither count.
        if (pstHdr != nullptr) {
            iBegin += pstHdr->stMain.ucB;
            iEnd += pstHdr->stMain.ucE;
        }
    }
    // A slice cut over three packets still counts one B and one E and passes. If its first packet
    // is missing, 0 against 1 fails. The test for iBegin > 0 also rejects a frame with no flags at
    // all, so a sender has to set both B and E for its frame to be accepted.
    return iBegin == iEnd && iBegin > 0 ? RTPLIB_OK : RTPLIB_EPAYLOAD;
}

int rtp_mpv_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_get_begin(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, false, &pstSrc,
                                   &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // For a frame of one packet, first and last are the same record and the merge below changes
    // nothing.
    const rtp_mpv_headers *pstFirst = (const rtp_mpv_headers *)((const rtp_pkt *)pstFrame->stPackets.first)->pvCodecHeader;
    const rtp_mpv_headers *pstLast = (const rtp_mpv_headers *)((const rtp_pkt *)pstFrame->stPackets.last)->pvCodecHeader;
    // Both records are required; otherwise pvArg is left untouched, though the data is still
    // handed out.
    if (pvArg != nullptr && pstFirst != nullptr && pstLast != nullptr) {
        rtp_mpv_headers *pstOut = (rtp_mpv_headers *)pvArg;
        *pstOut = *pstFirst;
        // Undoes the sender's split: the first packet of a cut frame went out with E = 0, and the
        // caller's E travelled on the last one.
        pstOut->stMain.ucE = pstLast->stMain.ucE;
    }
    return rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pvBuf, piMarker, pulTs, pstExt, false);
}

int rtp_mpv_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg)
{
    return rtp_mpv_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

static const _func_tbl mpv_func_tbl = {
    .send = rtp_mpv_send,
    .send_rtpext = rtp_mpv_send_rtpext,
    .check_frame = rtp_mpv_check_frame,
    .get_frame = rtp_mpv_get_frame,
    .get_frame_rtpext = rtp_mpv_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_mpv_get_codec_header,
    .set_codec_header = rtp_mpv_set_codec_header,
    .free_codec_header = rtp_mpv_free_codec_header,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

// At 90 kHz a picture lasts 3600 timestamp units at 25 pictures per second and 3000 at 30.
_codec_tbl mpv_codec_tbl = {
    .pstFunc = &mpv_func_tbl, .iPayloadType = 32, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};
