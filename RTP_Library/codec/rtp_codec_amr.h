// AMR narrow-band payload format of RFC 4867, octet-aligned mode (with optional frame CRCs and
// interleaving byte): the frame list that callers pass to send and get_frame (CMR, ILL, ILP and
// one table-of-contents entry per speech frame), and the parsed header of a received packet.
// Threads and locks: see rtp_codec.h.
#pragma once
#include <cstdint>
#include "queue.h"
#include "rtp_codec.h"

#define AMR_MODE_OCTET 1       // octet-aligned
#define AMR_MODE_OCTET_CRC 2   // octet-aligned with one CRC byte per frame

// Session property (copied from the default at open).
struct rtp_amr_prop {
    uint8_t ucMode;            // AMR_MODE_OCTET or AMR_MODE_OCTET_CRC
    uint8_t ucInterleave;      // non-zero: an ILL/ILP byte follows the CMR byte
};
extern const rtp_amr_prop amr_property;   // {1, 0}
extern _codec_tbl amr_codec_tbl;
extern _codec_tbl amr_ex_codec_tbl;   // storage-format variant (frames with their header byte)

// One table-of-contents entry: F 0x80, FT in bits 3..6, Q 0x04; the CRC byte in mode 2.
struct rtp_amr_toc {
    uint8_t ucToc;
    uint8_t ucCrc;
};
struct rtp_amr_toc_entry {
    queue_node stLink;
    rtp_amr_toc stToc;
};
// A frame list. A parsed header keeps its entries in the same allocation (ucInline).
struct rtp_amr_priv {
    uint8_t ucCmr;             // 0..15, 15 = no mode request
    uint8_t ucIll, ucIlp;
    uint8_t ucInline;
    queue stEntries;           // rtp_amr_toc_entry
};

// Speech bytes per frame type (FT 0..7 the modes, 8 SID, 9..15 none).
extern const uint8_t payload_len_tbl[16];

rtp_amr_priv *rtp_amr_create_priv(void);   // CMR, ILL, ILP 0; NULL when out of memory
// Appends a copy of the entry: 0, -105 missing argument, -2 no memory.
int rtp_amr_set_priv_detail(rtp_session *pstSession, rtp_amr_priv *pstList, const rtp_amr_toc *pstToc);
// The first entry (pstPrev NULL) or the one after pstPrev; NULL at the end or for a NULL list.
rtp_amr_toc *rtp_amr_get_priv_detail(rtp_session *pstSession, rtp_amr_priv *pstList, const rtp_amr_toc *pstPrev);
void rtp_amr_destroy_priv(rtp_session *pstSession, rtp_amr_priv *pstList);   // NULL ignored

// Sends the concatenated speech bytes of the listed frames in one packet. pvArg: the frame list.
// Result: iLen; -10 no property; -105 bad arguments or a payload larger than one packet.
int rtp_amr_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_amr_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt);
int rtp_amr_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// pvArg: the frame list to fill (required).
int rtp_amr_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg);
int rtp_amr_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
int rtp_amr_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
int rtp_amr_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
void rtp_amr_free_codec_header(void *pvProperty, void *pvHeader);
int rtp_amr_create_codec_property(const void *pvDefault, void **ppvProperty);
void rtp_amr_destroy_codec_property(void *pvProperty);

// --- storage-format variant ------------------------------------------------------------------
// Packs into one packet (CMR 15) as many whole storage-format frames (header byte with FT and Q,
// then the speech bytes) as the input and the room allow, stopping at a frame type above 8.
// Result: the input bytes consumed; -105 fewer than 2 bytes or no frame fits; a send failure.
int rtp_amr_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                          void *pvArg);
int rtp_amr_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                 void *pvArg, const rtp_ext *pstExt);
// Writes the frame's speech frames back in storage form: -8 for a frame type above 8 (or speech
// bytes that do not match the table of contents), -3 when the buffer cannot hold them all.
int rtp_amr_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                         uint32_t *pulTs, void *pvArg);
int rtp_amr_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
