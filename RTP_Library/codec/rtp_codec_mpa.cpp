// MPEG audio payload format of RFC 2250 (section 3.5). Sending on the session's sender thread;
// check/get and get_codec_header with the session's receive lock held.
#include "rtp_codec_mpa.h"
#include "rtp.h"
#include "rtp_codec_audio.h"
#include "rtp_rbuf.h"

// Carries MPEG audio frames behind a 4-byte header made of two 16-bit fields, MBZ and fragment
// offset. Sending cuts a frame into pieces of the available room and passes rtp_data_send a local
// copy of the caller's header with each, its offset advanced by the bytes already sent. The set
// and get functions in mpa_func_tbl translate between that record and its wire bytes. On reception
// the first packet's parsed record is copied to the caller before the frame is handed out. Nothing
// is kept here between calls.
int rtp_mpa_set_codec_header(void *, uint8_t *pucOut, int iRoom, void *pvArg)
{
    const rtp_mpa_header *pstHdr = (const rtp_mpa_header *)pvArg;
    if (pstHdr == nullptr || pucOut == nullptr) {
        return RTPLIB_EINVAL;
    }
    // The room is tested before the first byte is stored, so a short buffer is left untouched.
    if (iRoom < RTP_MPA_HEADER_LEN) {
        return RTPLIB_ESHORTBUF;
    }
    // Both fields go out high byte first whatever the host's byte order: offset 1400 (0x0578)
    // becomes 05 78.
    pucOut[0] = (uint8_t)(pstHdr->usMbz >> 8);
    pucOut[1] = (uint8_t)pstHdr->usMbz;
    pucOut[2] = (uint8_t)(pstHdr->usOffset >> 8);
    pucOut[3] = (uint8_t)pstHdr->usOffset;
    return RTP_MPA_HEADER_LEN;
}

int rtp_mpa_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvArg == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_codec_send_args(pvData, iLen, pstExt);
    if (iRet < 0) {
        return iRet;
    }
    // The extension travels with the first packet only, so its room is asked for separately from
    // that of the later packets.
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, RTP_MPA_HEADER_LEN, nullptr, nullptr);
    int iLaterRoom = rtp_get_payload_length_max(pstSession, nullptr, RTP_MPA_HEADER_LEN, nullptr, nullptr);
    // A first room of 0 is allowed: the first packet then carries no data and the loop goes on
    // with iLaterRoom. A later room of 0 is refused because it is a divisor below and would keep
    // the loop from advancing.
    if (iRoom < 0 || iLaterRoom <= 0) {
        return RTPLIB_EINVAL;
    }
    rtp_mpa_header stHdr = *(const rtp_mpa_header *)pvArg;
    // The offset field is 16 bits: refuse a frame whose last fragment could not say where it belongs.
    long lLastOffset = iLen > iRoom ? stHdr.usOffset + iRoom + (long)(iLen - iRoom - 1) / iLaterRoom * iLaterRoom
                                    : stHdr.usOffset;
    // Refused before anything is sent. With offset 0, rooms 1000 and 1400 and 3800 bytes, (3800 -
    // 1000 - 1) / 1400 = 1, so the last fragment starts at 1000 + 1400 = 2400. The - 1 keeps data
    // that exactly fills a packet from counting as one fragment more.
    if (lLastOffset > 0xFFFF) {
        return RTPLIB_EINVAL;
    }
    const uint8_t *pucData = (const uint8_t *)pvData;
    int iLeft = iLen;
    const rtp_ext *pstFirstExt = pstExt;
    // RFC 2250 3.2: for audio the marker belongs to the first packet (of a talk-spurt), never to later fragments.
    int iPktMarker = iMarker;
    // The comparison is strict, so data that exactly fills the room is left for the final send
    // below and no empty packet follows it.
    while (iLeft > iRoom) {
        iRet = rtp_data_send(pstSession, pucData, iRoom, iPktMarker, ulTs, &stHdr, pstFirstExt);
        // A failure ends the frame here; fragments sent before it are already out, and the caller
        // gets the error code, not a partial count.
        if (iRet < 0) {
            return iRet;
        }
        pucData += iRoom;
        iLeft -= iRoom;
        // The offset moves on by this packet's room before iRoom switches to the later size;
        // swapping these steps would give the second fragment a wrong offset.
        stHdr.usOffset = (uint16_t)(stHdr.usOffset + iRoom);
        iRoom = iLaterRoom;
        pstFirstExt = nullptr;
        iPktMarker = 0;
    }
    iRet = rtp_data_send(pstSession, pucData, iLeft, iPktMarker, ulTs, &stHdr, pstFirstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_mpa_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_mpa_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

int rtp_mpa_get_codec_header(void *, const uint8_t *pucPayload, int iLen, void **ppvHeader)
{
    if (pucPayload == nullptr || ppvHeader == nullptr || iLen < RTP_MPA_HEADER_LEN) {
        return RTPLIB_EINVAL;
    }
    // The record belongs to whoever receives *ppvHeader and goes back through
    // rtp_mpa_free_codec_header, which pairs os_free with this os_malloc.
    rtp_mpa_header *pstHdr = (rtp_mpa_header *)os_malloc(sizeof(rtp_mpa_header));
    if (pstHdr == nullptr) {
        return RTPLIB_ENOMEM;
    }
    pstHdr->usMbz = (uint16_t)(pucPayload[0] << 8 | pucPayload[1]);
    pstHdr->usOffset = (uint16_t)(pucPayload[2] << 8 | pucPayload[3]);
    *ppvHeader = pstHdr;
    return RTP_MPA_HEADER_LEN;
}

void rtp_mpa_free_codec_header(void *, void *pvHeader)
{
    os_free(pvHeader);
}

int rtp_mpa_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    return rtp_audio_check_frame(pstSession, ulSsrc, pulTs);
}

int rtp_mpa_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    // The buffer size is passed on here only; the hand-out at the end gets pvBuf without it.
    int iRet = rtp_codec_get_begin(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, false, &pstSrc,
                                   &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    const rtp_pkt *pstFirst = (const rtp_pkt *)pstFrame->stPackets.first;
    // pvArg is left as it was when the first packet has no parsed header.
    if (pvArg != nullptr && pstFirst->pvCodecHeader != nullptr) {
        *(rtp_mpa_header *)pvArg = *(const rtp_mpa_header *)pstFirst->pvCodecHeader;
    }
    return rtp_codec_hand_out(pstSession, pstSrc, pstFrame, pvBuf, piMarker, pulTs, pstExt, true);
}

int rtp_mpa_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg)
{
    return rtp_mpa_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

static const _func_tbl mpa_func_tbl = {
    .send = rtp_mpa_send,
    .send_rtpext = rtp_mpa_send_rtpext,
    .check_frame = rtp_mpa_check_frame,
    .get_frame = rtp_mpa_get_frame,
    .get_frame_rtpext = rtp_mpa_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = rtp_mpa_get_codec_header,
    .set_codec_header = rtp_mpa_set_codec_header,
    .free_codec_header = rtp_mpa_free_codec_header,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

// The clock runs at 90 kHz whatever the audio's sampling rate: 1152 samples at 48 kHz last 24 ms,
// so the timestamp grows by 2160.
_codec_tbl mpa_codec_tbl = {
    .pstFunc = &mpa_func_tbl, .iPayloadType = 14, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};
