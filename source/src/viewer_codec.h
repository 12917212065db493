// Codec codes of the viewer's tracks from an SDP media description: the video and audio codes
// the decoders take with their configuration, and the geometry of a metadata track. Each
// function also prints what it found on standard output, as the camera's web tools do.
// Reentrant; no state.
#pragma once

#include <cstdint>

#include "sdp.h"

struct ViewerVideoParam {
    int iCode;                         // DEC_CODE_H264 or DEC_CODE_JPEG
    int iWidth;
    int iHeight;
    uint8_t aucConfig[SDP_PARAM_BYTES];   // H.264 parameter sets (Annex B)
    int iConfigLen;
};

struct ViewerAudioParam {
    int iCode;                         // DEC_CODE_G726 .. DEC_CODE_AAC
    int iBitrate;
    int iChannels;
    uint8_t aucConfig[SDP_PARAM_BYTES];   // AAC AudioSpecificConfig
    int iConfigLen;
};

struct ViewerIntelliParam {
    sdp_intelli_fmtp stGeometry;
    int iPayloadType;
};

// 0 with *pstOut filled; -1 for an unknown codec, missing parameter sets or a frame side that
// is 0, above 8192 or not a multiple of 8.
int jt_iCommonViewerSetVideoParam(const sdp_media *pstMedia, ViewerVideoParam *pstOut);
// 0 with *pstOut filled; -1 for an unknown codec or an AAC configuration shorter than 2 bytes.
int jt_iCommonViewerSetAudioParam(const sdp_media *pstMedia, ViewerAudioParam *pstOut);
// True when iClockRate (Hz) is one an audio track of the codec is sent with: 8000 for G.711,
// G.726 and AMR (RFC 3551, RFC 4867), one of the sampling frequencies of ISO/IEC 14496-3 for
// AAC. Any other rate is refused: a rate of 1 Hz would time a frame of 1024 samples 1024 s.
bool bViewerAudioClockOk(int iCode, int iClockRate);
// 0 with *pstOut filled; -1 for another encoding name than X-META-FD/OD/TA or no geometry.
int jt_iCommonViewerSetIntelliParam(const sdp_media *pstMedia, ViewerIntelliParam *pstOut);
