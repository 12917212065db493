// Generic audio payload format: no payload header, one packet per frame. Used by
// "GENERAL-ACODEC", G.711 (rtp_codec_g711.cpp), G.729 and MP2T, and by G.726 for its checks.
// Sending runs on the session's sender thread; check/get with the receive lock held.
#include "rtp_codec_audio.h"
#include "rtp.h"
#include "rtp_rbuf.h"

// Carries audio payloads through unchanged in both directions. Sending validates the arguments,
// refuses a frame that exceeds the room of a single packet and passes the rest to rtp_data_send.
// On the receive side the check looks at the oldest frame without handing it out, and the get
// functions fetch it through rtp_codec_get_plain. The forms without an extension argument forward
// with a null one. One operation table serves the three descriptors at the end, which differ only
// in payload type, clock rate and minimum frame.
int rtp_audio_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                          void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_codec_send_args(pvData, iLen, pstExt);
    if (iRet < 0) {
        return iRet;
    }
    // Nothing in the payload could tell a receiver how to rejoin pieces, so an oversized frame is
    // refused here instead of being split.
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, 0, nullptr, nullptr);
    if (iRoom < 0 || iLen > iRoom) {
        return RTPLIB_EINVAL;
    }
    iRet = rtp_data_send(pstSession, pvData, iLen, iMarker, ulTs, pvArg, pstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_audio_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_audio_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

int rtp_audio_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0) {
        return iRet;
    }
    // ulExtra acts as the minimum payload size in bytes: with 188, a frame of 100 bytes gives
    // RTPLIB_ETOOSHORT. The cast keeps the comparison signed.
    if (pstFrame->lPayloadBytes < (int32_t)pstSession->ulExtra) {
        return RTPLIB_ETOOSHORT;
    }
    return rtp_codec_check_gaps(pstFrame);
}

int rtp_audio_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                               uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    return rtp_codec_get_plain(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, pstExt, true);
}

int rtp_audio_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                        uint32_t *pulTs, void *pvArg)
{
    return rtp_audio_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// The header and property entries are null because this format has neither; delete_frame is the
// shared routine.
const _func_tbl audio_func_tbl = {
    .send = rtp_audio_send,
    .send_rtpext = rtp_audio_send_rtpext,
    .check_frame = rtp_audio_check_frame,
    .get_frame = rtp_audio_get_frame,
    .get_frame_rtpext = rtp_audio_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = nullptr,
    .set_codec_header = nullptr,
    .free_codec_header = nullptr,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

_codec_tbl audio_codec_tbl = {
    .pstFunc = &audio_func_tbl, .iPayloadType = 97, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = nullptr};
// G.729 frames are at least 2 bytes (a SID frame); MP2T carries whole 188-byte TS packets.
_codec_tbl g729_codec_tbl = {
    .pstFunc = &audio_func_tbl, .iPayloadType = 18, .iClockRate = 8000, .iMinFrame = 2, .pvProperty = nullptr};
_codec_tbl mp2t_codec_tbl = {
    .pstFunc = &audio_func_tbl, .iPayloadType = 33, .iClockRate = 90000, .iMinFrame = 188, .pvProperty = nullptr};
