// MPEG audio in RTP (RFC 2250 section 3.5, payload type 14): a 4-byte audio-specific header
// {MBZ, fragment offset} in front of each packet's data; a frame larger than the room goes out in
// fragments whose offsets count the frame's bytes before them. Checks and hand-out are those of
// the generic audio format. Threads and locks: see rtp_codec.h.
#pragma once
#include <cstdint>
#include "rtp_codec.h"

#define RTP_MPA_HEADER_LEN 4

// The audio-specific header: the format argument of send (the caller's values; the offset is the
// first packet's and grows by the bytes sent) and of get_frame (the first packet's header).
struct rtp_mpa_header {
    uint16_t usMbz;
    uint16_t usOffset;   // byte offset of the packet's data inside the frame
};

extern _codec_tbl mpa_codec_tbl;

// Sends one frame (or several whole frames) with the caller's header (required, else -105). The
// caller's marker goes on the first packet only. Data bytes sent, -105 for bad arguments, a
// room too small or a frame whose last offset would not fit 16 bits, or the packet writer's code.
int rtp_mpa_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_mpa_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt);
// The generic audio checks (no marker needed).
int rtp_mpa_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// The frame's data without headers; pvArg, when given, receives the first packet's header.
int rtp_mpa_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg);
int rtp_mpa_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
// 4 and the parsed header (freed by rtp_mpa_free_codec_header); -105 for fewer than 4 bytes, -2.
int rtp_mpa_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
// Writes the rtp_mpa_header in pvArg: 4, -105 without one, -3 when the room is short.
int rtp_mpa_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
void rtp_mpa_free_codec_header(void *pvProperty, void *pvHeader);
