// H.264 payload format of RFC 3984 (packetization mode 1): single NAL unit packets, STAP-A
// packets that the caller built, and FU-A fragmentation on sending; reassembly of all three into
// a frame of NAL units (without start codes) with an optional list of their sizes on receiving.
// Threads and locks: see rtp_codec.h (send on the sender thread, the rest under the receive lock).
#pragma once
#include <cstdint>
#include "queue.h"
#include "rtp_codec.h"

#define H264_NAL_STAP_A 24
#define H264_NAL_FU_A 28

// One NAL size entry.
struct rtp_h264_nal {
    int iSize;
};
struct rtp_h264_nal_entry {
    queue_node stLink;
    rtp_h264_nal stNal;
};

// The parsed payload header of a received packet, and the NAL list that get_frame fills.
// A parsed header keeps its size entries in the same allocation (ucInline); a caller's list
// (rtp_h264_create_priv) allocates one entry per NAL unit.
struct rtp_h264_priv {
    const uint8_t *pucNalHeader;   // copy of the payload's first byte, or NULL
    const uint8_t *pucFuHeader;    // FU-A: copy of the FU header, or NULL
    uint8_t ucBroken;              // STAP-A: the size fields do not add up to the payload
    uint8_t ucInline;              // entries live inside this record's block
    uint8_t aucBytes[2];           // storage of the two header copies
    queue stSizes;                 // rtp_h264_nal_entry
};

// Send argument of rtp_h264_set_codec_header: the FU indicator and FU header bytes.
struct rtp_h264_fu_arg {
    const uint8_t *pucIndicator;
    const uint8_t *pucFuHeader;
};

extern _codec_tbl h264_codec_tbl;
extern _codec_tbl h264_ex_codec_tbl;   // byte-stream variant (Annex B access units in and out)

// --- NAL list (format argument of get_frame) -------------------------------------------------
rtp_h264_priv *rtp_h264_create_priv(void);                       // NULL when out of memory
// The first entry (pstPrev NULL) or the one after pstPrev; NULL at the end or for a NULL list.
rtp_h264_nal *rtp_h264_get_priv_detail(rtp_session *pstSession, rtp_h264_priv *pstList, const rtp_h264_nal *pstPrev);
// Appends a copy of the entry: 0, -105 missing argument, -2 no memory.
int rtp_h264_set_priv_detail(rtp_session *pstSession, rtp_h264_priv *pstList, const rtp_h264_nal *pstNal);
void rtp_h264_destroy_priv(rtp_session *pstSession, rtp_h264_priv *pstList);   // NULL ignored

// --- operations -------------------------------------------------------------------------------
// Sends one NAL unit (or a caller-built STAP-A) whole or as FU-A fragments. Result: the NAL
// unit's length; -105 bad arguments, a NAL type 24..31 too large for one packet, or a room of
// 2 bytes or less for the fragments; a packet-writer failure as it is (fragments sent stay sent).
int rtp_h264_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_h264_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                         void *pvArg, const rtp_ext *pstExt);
int rtp_h264_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// pvArg: an rtp_h264_priv NAL list or NULL. Writes NAL units back to back without start codes.
int rtp_h264_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                       uint32_t *pulTs, void *pvArg);
int rtp_h264_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                              uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
int rtp_h264_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
int rtp_h264_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
void rtp_h264_free_codec_header(void *pvProperty, void *pvHeader);

// --- byte-stream variant ---------------------------------------------------------------------
// Sends an Annex B access unit: each NAL unit found between start codes (two or more zero bytes
// and a 1) through rtp_h264_send_rtpext, the marker on the last, the extension on the first.
// Result: iLen; -105 when no NAL unit is found or a NAL unit cannot be sent; a send failure.
int rtp_h264_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                           void *pvArg);
int rtp_h264_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                  void *pvArg, const rtp_ext *pstExt);
// Hands the frame out as an Annex B byte stream (00 00 01 before every NAL unit).
int rtp_h264_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                          uint32_t *pulTs, void *pvArg);
int rtp_h264_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                 uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
// rtp_h264_get_codec_header without the rebuilt header byte in a starting fragment's size.
int rtp_h264_ex_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
