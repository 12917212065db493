// G.726 payload format: the encoder's packed bytes in one packet per frame, no payload header.
// At 24 and 40 kbit/s eight code words fill 3 or 5 bytes, so a frame must be a whole number of
// such groups on both sides. Send on the sender thread; check/get under the receive lock.
#include "rtp_codec_g726.h"
#include "rtp.h"
#include "rtp_codec_audio.h"
#include "rtp_rbuf.h"

const uint8_t g726_property = 32;

// Bytes of one group of eight code words (1 where any length is whole).
static int g726_group(const rtp_session *pstSession)
{
    int iRate = pstSession->pvProperty ? *(const uint8_t *)pstSession->pvProperty : 32;
    return iRate == 40 ? 5 : iRate == 24 ? 3 : 1;
}

int rtp_g726_create_codec_property(const void *pvDefault, void **ppvProperty)
{
    if (pvDefault == nullptr || ppvProperty == nullptr) {
        return RTPLIB_ERR;
    }
    uint8_t ucRate = *(const uint8_t *)pvDefault;
    if (ucRate != 16 && ucRate != 24 && ucRate != 32 && ucRate != 40) {
        return RTPLIB_ERR;
    }
    uint8_t *pucProp = (uint8_t *)os_malloc(1);
    if (pucProp == nullptr) {
        return RTPLIB_ENOMEM;
    }
    *pucProp = ucRate;
    *ppvProperty = pucProp;
    return RTPLIB_OK;
}

void rtp_g726_destroy_codec_property(void *pvProperty)
{
    os_free(pvProperty);
}

int rtp_g726_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                         void *pvArg, const rtp_ext *pstExt)
{
    if (pstSession == nullptr || rtp_codec_send_args(pvData, iLen, pstExt) < 0) {
        return RTPLIB_EINVAL;
    }
    int iRoom = rtp_get_payload_length_max(pstSession, pstExt, 0, nullptr, nullptr);
    if (iRoom < 0 || iLen > iRoom || iLen % g726_group(pstSession) != 0) {
        return RTPLIB_EINVAL;
    }
    int iRet = rtp_data_send(pstSession, pvData, iLen, iMarker, ulTs, pvArg, pstExt);
    return iRet < 0 ? iRet : iLen;
}

int rtp_g726_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg)
{
    return rtp_g726_send_rtpext(pstSession, pvData, iLen, iMarker, ulTs, pvArg, nullptr);
}

// -8 when the oldest frame is not a whole number of code-word groups, else 0 (or -101, -102).
static int g726_check_groups(rtp_session *pstSession, uint32_t ulSsrc)
{
    rtp_source *pstSrc = nullptr;
    rtp_frame *pstFrame = nullptr;
    int iRet = rtp_codec_oldest(pstSession, ulSsrc, &pstSrc, &pstFrame);
    if (iRet < 0) {
        return iRet;
    }
    return pstFrame->lPayloadBytes % g726_group(pstSession) != 0 ? RTPLIB_EPAYLOAD : RTPLIB_OK;
}

int rtp_g726_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs)
{
    int iRet = rtp_audio_check_frame(pstSession, ulSsrc, pulTs);
    return iRet < 0 ? iRet : g726_check_groups(pstSession, ulSsrc);
}

int rtp_g726_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                              uint32_t *pulTs, void *pvArg, rtp_ext *pstExt)
{
    if (pstSession == nullptr || pvBuf == nullptr || piMarker == nullptr || pulTs == nullptr) {
        return RTPLIB_EINVAL;
    }
    // A torn code-word group would be cut silently by a decoder; report it and keep the frame.
    int iRet = g726_check_groups(pstSession, ulSsrc);
    if (iRet < 0) {
        return iRet;
    }
    return rtp_audio_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, pstExt);
}

int rtp_g726_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                       uint32_t *pulTs, void *pvArg)
{
    return rtp_g726_get_frame_rtpext(pstSession, ulSsrc, pvBuf, iSize, piMarker, pulTs, pvArg, nullptr);
}

// --- repacking -----------------------------------------------------------------------------------
// Repacks groups of eight code words of iBits bits (iBits bytes per group). bToLsb: from
// most-significant-first to least-significant-first, else the reverse.
static int g726_repack(int iRate, uint8_t *pucData, int iCount, bool bToLsb)
{
    if (pucData == nullptr || iCount <= 0 || (iRate != 16 && iRate != 24 && iRate != 32 && iRate != 40)) {
        return RTPLIB_ERR;
    }
    int iBits = iRate / 8;
    int iGroup = iBits;   // eight code words of iBits bits fill iBits bytes
    int iDone = iCount - iCount % iGroup;
    for (int g = 0; g < iDone; g += iGroup) {
        uint8_t *p = pucData + g;
        uint64_t ullIn = 0, ullOut = 0;
        for (int b = 0; b < iGroup; ++b) {
            ullIn |= bToLsb ? (uint64_t)p[b] << (8 * (iGroup - 1 - b)) : (uint64_t)p[b] << (8 * b);
        }
        uint32_t ulMask = (1u << iBits) - 1;
        for (int k = 0; k < 8; ++k) {
            // Word k: from the top of a big-endian group, or from the bottom of a little-endian one.
            uint32_t ulWord = bToLsb ? (uint32_t)(ullIn >> (iBits * (7 - k))) & ulMask
                                     : (uint32_t)(ullIn >> (iBits * k)) & ulMask;
            ullOut |= bToLsb ? (uint64_t)ulWord << (iBits * k) : (uint64_t)ulWord << (iBits * (7 - k));
        }
        for (int b = 0; b < iGroup; ++b) {
            p[b] = bToLsb ? (uint8_t)(ullOut >> (8 * b)) : (uint8_t)(ullOut >> (8 * (iGroup - 1 - b)));
        }
    }
    return iDone;
}

int rtp_g726_aal2_to_x420(int iRate, uint8_t *pucData, int iCount)
{
    return g726_repack(iRate, pucData, iCount, true);
}

int rtp_g726_x420_to_aal2(int iRate, uint8_t *pucData, int iCount)
{
    return g726_repack(iRate, pucData, iCount, false);
}

static const _func_tbl g726_func_tbl = {
    .send = rtp_g726_send,
    .send_rtpext = rtp_g726_send_rtpext,
    .check_frame = rtp_g726_check_frame,
    .get_frame = rtp_g726_get_frame,
    .get_frame_rtpext = rtp_g726_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = nullptr,
    .set_codec_header = nullptr,
    .free_codec_header = nullptr,
    .create_codec_property = rtp_g726_create_codec_property,
    .destroy_codec_property = rtp_g726_destroy_codec_property,
};

_codec_tbl g726_codec_tbl = {
    .pstFunc = &g726_func_tbl, .iPayloadType = 97, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = &g726_property};
