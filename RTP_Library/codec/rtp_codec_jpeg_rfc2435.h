// The two JPEG payload formats of RFC 2435 without header extension (payload type 26):
//   plain (jpeg_codec_tbl): the caller hands in the RFC 2435 header records with the entropy-coded
//     data and gets them back on reception;
//   from JFIF (jpeg_ex_codec_tbl): the caller hands in whole JFIF pictures; the session analyses the
//     first one, keeps its RFC 2435 headers and sends every picture's entropy-coded data with them;
//     the receiver rebuilds a JFIF picture from the headers (tables in-band or by Q).
// Threads and locks: see rtp_codec.h; the JFIF format's property keeps the sender's headers
// (sender thread) and the received in-band tables (receive lock).
#pragma once
#include <cstdint>
#include "rtp_codec_jpeg_onvif_ex.h"

extern _codec_tbl jpeg_codec_tbl;
extern _codec_tbl jpeg_ex_codec_tbl;
// Default property of the JFIF format: every segment analysed on the session's first picture,
// only marker positions on later ones (analyze_jpeg_data).
extern const jpeg_onvif_ex_default jpeg_property;

// --- plain ---------------------------------------------------------------------------------------
// Sends entropy-coded data under the caller's records (pvArg: jpeg_headers, required; the main
// header's fragment offset is the first packet's). The quantization table header goes only in the
// packet at offset 0; with a restart count other than 0x3FFF the caller's F flag goes on the
// first packet only and its L flag on the last only; the caller's marker on the last packet.
// Data bytes sent; -105 for bad arguments, missing records, a room too small or an offset past
// 24 bits; or the packet writer's code.
int rtp_jpeg_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_jpeg_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                         void *pvArg, const rtp_ext *pstExt);
// -10, -6, -4 (marker on the last packet), -7, -8 (no parsed headers on the first packet, or
// restart F and L flags that do not pair up).
int rtp_jpeg_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// The concatenated entropy-coded data; pvArg, when given, is a jpeg_header_block that receives
// the first packet's headers (the L flag of the last). Bytes, or a negative code.
int rtp_jpeg_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                       uint32_t *pulTs, void *pvArg);
int rtp_jpeg_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                              uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
// The header bytes (8, 12, + 4 + tables) and the parsed records; -105 when short, -2.
int rtp_jpeg_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
// Writes the records in pvArg: their length, -105 without records, -3 when the room is short.
int rtp_jpeg_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);

// --- from JFIF -----------------------------------------------------------------------------------
// Sends one JFIF picture (SOI .. EOI). pvArg: jpeg_settings or NULL ({0, 0}). Result: the offset
// the analysis reached (just past EOI); -105 for bad arguments, a picture that does not analyse,
// or one larger than RFC 2435's 2040 x 2040 pixels; -10 without property; -2; or the packet
// writer's code.
int rtp_jpeg_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                           void *pvArg);
int rtp_jpeg_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                  void *pvArg, const rtp_ext *pstExt);
// A complete JFIF picture: the rebuilt header, the entropy-coded data, a 2-byte comment segment
// and EOI. Bytes, -3 short buffer, -5 a cached table missing, -105 unsupported Q or type, or the
// shared codes.
int rtp_jpeg_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                          uint32_t *pulTs, void *pvArg);
int rtp_jpeg_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                 uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
// The plain parser plus the in-band table cache (Q 128 to 254).
int rtp_jpeg_ex_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
