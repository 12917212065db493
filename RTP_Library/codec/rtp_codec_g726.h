// G.726 payload format (RFC 3551 4.5.4: "G726-16/24/32/40", first code word in the least
// significant bits): the encoder's bytes without payload header, one packet per frame. The
// session property is the rate in kbit/s. Threads and locks: see rtp_codec.h.
#pragma once
#include <cstdint>
#include "rtp_codec.h"

extern const uint8_t g726_property;   // default rate, 32 kbit/s
extern _codec_tbl g726_codec_tbl;

// Sends one frame as it is. Result: iLen; -105 bad arguments, a frame larger than one packet,
// or (24 and 40 kbit/s) a length that is not a whole number of 8-code-word groups (3 or 5 bytes).
int rtp_g726_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_g726_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                         void *pvArg, const rtp_ext *pstExt);
// The generic audio checks, and -8 for a frame that is not a whole number of code-word groups.
int rtp_g726_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// The generic audio hand-out; -8 (frame kept) for a frame that is not a whole number of groups.
int rtp_g726_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                       uint32_t *pulTs, void *pvArg);
int rtp_g726_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                              uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
// Accepts a rate byte of 16, 24, 32 or 40 (else -1, which fails the open).
int rtp_g726_create_codec_property(const void *pvDefault, void **ppvProperty);
void rtp_g726_destroy_codec_property(void *pvProperty);

// Repacking between the AAL2 packing of ITU-T I.366.2 (first code word in the most significant
// bits) and that of RFC 3551 4.5.4 / X.420 (first code word in the least significant bits), in
// place. Result: bytes converted (all at 16 and 32 kbit/s, the largest multiple of 3 or 5 at 24
// and 40); -1 for a missing buffer, a count of 0 or less or another rate.
int rtp_g726_aal2_to_x420(int iRate, uint8_t *pucData, int iCount);
int rtp_g726_x420_to_aal2(int iRate, uint8_t *pucData, int iCount);
