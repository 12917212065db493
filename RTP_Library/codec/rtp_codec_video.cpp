// Generic video payload format: no payload header; a frame is cut into packets of the room
// that rtp_get_payload_length_max reports, the caller's marker on the last one. Used by
// "GENERAL-VCODEC", "X-JPEG" and the metadata tracks. Sending on the session's sender thread;
// check/get with the receive lock held.
#include "rtp_codec_video.h"
#include "rtp.h"
#include "rtp_rbuf.h"

// Sends and receives frames as bare payload with no header of their own. Sending cuts the data
// into pieces of the available room, all with the same timestamp, and puts the caller's marker on
// the last. Because nothing in the payload tells where a piece belongs, the frame check relies on
// the shared tests for continuity, marker and gaps. Getting a frame is left entirely to
// rtp_codec_get_plain.
int rtp_video_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                          void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_codec_send_args(pvData, iLen, pstExt);
    if (iRet < 0) {
        return iRet;
    }
    // The header length passed is 0, so the whole room is data. The extension counts against the
    // first packet only.
    int iFirstRoom = rtp_get_payload_length_max(pstSession, pstExt, 0, nullptr, nullptr);
    int iLaterRoom = rtp_get_payload_length_max(pstSession, nullptr, 0, nullptr, nullptr);
    // A first room of 0 is accepted and gives a first packet without data; a later room of 0 would
    // leave iLeft unchanged for ever.
    if (iFirstRoom < 0 || iLaterRoom <= 0) {
        return RTPLIB_EINVAL;
    }
    const uint8_t *pucData = (const uint8_t *)pvData;
    int iLeft = iLen;
    int iRoom = iFirstRoom;
    const rtp_ext *pstFirstExt = pstExt;
    // With 3000 bytes and rooms 1000 and 1400, the loop sends 1000, then 1400, and leaves 600 for
    // the final send. An exact fit also goes to the final send, so the marker never needs an extra
    // empty packet.
    while (iLeft > iRoom) {
        iRet = rtp_data_send(pstSession, pucData, iRoom, 0, ulTs, pvArg, pstFirstExt);
        if (iRet < 0) {
            return iRet;
        }
        pucData += iRoom;
        iLeft -= iRoom;
        iRoom = iLaterRoom;
        // From the second packet on there is no extension, in step with iLaterRoom, which was
        // computed without one.
        pstFirstExt = nullptr;
    }
    iRet = rtp_data_send(pstSession, pucData, iLeft, iMarker, ulTs, pvArg, pstFirstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_video_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_video_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

int rtp_video_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_check_begin(pstSession, ulSsrc, pulTs, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    // Returns at the first failure, so a frame that fails here is reported with this code even if
    // its marker is missing too.
    if ((iRet = rtp_codec_check_follows(pstSrc, pstFrame)) < 0) {
        return iRet;
    }
    if ((iRet = rtp_codec_check_marker(pstFrame)) < 0) {
        return iRet;
    }
    return rtp_codec_check_gaps(pstFrame);
}

int rtp_video_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                               uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    return rtp_codec_get_plain(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, pstExt, false);
}

int rtp_video_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                        uint32_t *pulTs, void *pvArg)
{
    return rtp_video_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// The three header functions are null because this format has no payload header, and the property
// pair because it keeps no state.
static const _func_tbl video_func_tbl = {
    .send = rtp_video_send,
    .send_rtpext = rtp_video_send_rtpext,
    .check_frame = rtp_video_check_frame,
    .get_frame = rtp_video_get_frame,
    .get_frame_rtpext = rtp_video_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = nullptr,
    .set_codec_header = nullptr,
    .free_codec_header = nullptr,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

// 96 is the first of RTP's dynamic payload types, so the number alone does not tell a receiver the
// format; several encoding names in the registry share this descriptor.
_codec_tbl video_codec_tbl = {
    .pstFunc = &video_func_tbl, .iPayloadType = 96, .iClockRate = 90000, .iMinFrame = 0, .pvProperty = nullptr};
