// Generic audio: no payload header, one packet per frame (G.711, "GENERAL-ACODEC", G.729, MP2T).
// Threads and locks: see rtp_codec.h.
#pragma once
#include <cstdint>
#include "rtp_codec.h"

// The operation table of the generic audio descriptors, also used by the G.711 ones.
extern const _func_tbl audio_func_tbl;

int rtp_audio_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_audio_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                          void *pvArg, const rtp_ext *pstExt);
int rtp_audio_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
int rtp_audio_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                        uint32_t *pulTs, void *pvArg);
int rtp_audio_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                               uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
