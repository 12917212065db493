// MPEG-1/MPEG-2 video in RTP (RFC 2250 section 3.4, payload type 32): the video-specific header,
// and the MPEG-2 extension header when its T bit is set, in front of each packet's data; a frame
// is cut at the room like generic video, its B (begin of slice) flag kept on the first packet
// only and its E (end of slice) flag on the last only. Threads and locks: see rtp_codec.h.
#pragma once
#include <cstdint>
#include "rtp_codec.h"

#define RTP_MPV_HEADER_LEN 4
#define RTP_MPV_EXT_LEN 4

// Video-specific header (RFC 2250 3.4), one field per bit group.
struct rtp_mpv_header {
    uint8_t ucMbz;              // 5 bits
    uint8_t ucT;                // 1: the MPEG-2 extension header follows
    uint16_t usTr;              // temporal reference, 10 bits
    uint8_t ucAn, ucN, ucS;     // active N, new picture header, sequence header present
    uint8_t ucB, ucE;           // beginning of slice, end of slice
    uint8_t ucP;                // picture type, 3 bits (1 I, 2 P, 3 B, 4 D)
    uint8_t ucFbv, ucBfc, ucFfv, ucFfc;   // full_pel_backward_vector, backward_f_code, forward ones (3 bits)
};
// MPEG-2 video-specific header extension (RFC 2250 3.4.1).
struct rtp_mpv_ext_header {
    uint8_t ucX, ucE;           // extensions present, extension data present
    uint8_t aucFCode[4];        // f_code[0][0], [0][1], [1][0], [1][1], 4 bits each
    uint8_t ucDc, ucPs;         // intra_dc_precision, picture_structure, 2 bits each
    uint8_t ucT, ucP, ucC, ucQ, ucV, ucA, ucR, ucH, ucG, ucD;   // the picture coding extension's flags
};
// The format argument of send (the caller's headers; stExt used when stMain.ucT is 1) and of
// get_frame (the first packet's headers with the E flag of the last).
struct rtp_mpv_headers {
    rtp_mpv_header stMain;
    rtp_mpv_ext_header stExt;
};

extern _codec_tbl mpv_codec_tbl;

// Sends one frame with the caller's headers (required, else -105). Data bytes sent, -105 for bad
// arguments or a room too small, or the packet writer's code.
int rtp_mpv_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_mpv_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt);
// -10, -6, -4 (marker on the last packet), -7, then -8 unless the packets carry as many B flags
// as E flags and at least one.
int rtp_mpv_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// The frame's data without headers; pvArg, when given, receives the headers (rtp_mpv_headers).
int rtp_mpv_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg);
int rtp_mpv_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
// 4 or 8 and the parsed headers (freed by rtp_mpv_free_codec_header); -105 when the payload is
// shorter than its headers, -2.
int rtp_mpv_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
// Writes the rtp_mpv_headers in pvArg: 4 or 8, -105 without them, -3 when the room is short.
int rtp_mpv_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
void rtp_mpv_free_codec_header(void *pvProperty, void *pvHeader);
