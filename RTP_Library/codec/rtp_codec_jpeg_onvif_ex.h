// JPEG payload with header extension (payload type 26): RFC 2435 packets whose RTP header
// extension carries the picture's own header segments (SOI+2 up to the end of SOS), behind the
// sender's own words and a 0xFFD8 sub-header when it gives words, so that the receiver rebuilds
// the exact picture. Also receives plain RFC 2435 streams. Threads and locks: see rtp_codec.h;
// the property's stored sender headers are written only by the sender thread, its table cache
// and kept segments only under the session's receive lock.
#pragma once
#include <cstdint>
#include "queue.h"
#include "rtp_codec_jpeg.h"

// Default property handed to create_codec_property.
struct jpeg_onvif_ex_default {
    uint32_t ulFlags;           // analysis flags (default SOF0, SOS and DRI)
    uint8_t ucEvery;            // 1: analyse every picture; 0: only the first
};
extern const jpeg_onvif_ex_default jpeg_onvif_ex_property;
extern _codec_tbl jpeg_onvif_ex_codec_tbl;

// Session property.
struct jpeg_onvif_ex_prop {
    uint8_t ucReady;            // sender: stored headers hold an analysed picture's headers
    uint32_t ulFlags;
    jpeg_header_block *pstStored;   // sender: main, restart and quantization headers (one block)
    queue stCache;              // receiver: in-band tables for Q 128..254 (jpeg_qcache_entry)
    uint8_t ucEvery;
    uint8_t *pucDqt;            // receiver: segments of the last rebuilt picture
    int iDqtLen;
    uint8_t *pucDht;
    int iDhtLen;
    uint8_t *pucSof;
    int iSofLen;
};

// Sends one picture (SOI .. EOI). pvArg: jpeg_settings or NULL ({0, 0}). Result: the offset the
// analysis reached (just past EOI); -105 bad arguments, a picture that cannot travel as RFC 2435
// or a settings Q outside 1..99 when Q comes from the settings; -10 no property or no SOS; -2; or
// the packet writer's failure.
int rtp_jpeg_onvif_ex_send_frame(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                                 void *pvArg);
int rtp_jpeg_onvif_ex_send_frame_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker,
                                        uint32_t ulTs, void *pvArg, const rtp_ext *pstExt);
int rtp_jpeg_onvif_ex_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
// Hands out a complete JPEG file (rebuilt header, entropy data, COM and EOI); the sender's own
// extension words go to pstExt.
int rtp_jpeg_onvif_ex_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                                uint32_t *pulTs, void *pvArg);
int rtp_jpeg_onvif_ex_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize,
                                       int *piMarker, uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
int rtp_jpeg_onvif_ex_delete_frame(rtp_session *pstSession, uint32_t ulSsrc);
int rtp_jpeg_onvif_ex_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
int rtp_jpeg_onvif_ex_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
int rtp_jpeg_onvif_ex_create_codec_property(const void *pvDefault, void **ppvProperty);
void rtp_jpeg_onvif_ex_destroy_codec_property(void *pvProperty);

// Rebuilds a picture's JPEG header from header bytes as the extension carries them (pucH: the
// bytes after SOI up to the end of the SOS segment, possibly with 0xFF fill before SOS) and the
// frame's RFC 2435 records, with the property's kept segments and cache. Length, -3, -5, -105.
// Also the entry point of the rebuild fuzzer.
int make_jpeg_onvif_ex_header_from(jpeg_onvif_ex_prop *pstProp, const jpeg_headers *pstRec, const uint8_t *pucH,
                                   int iHLen, uint8_t *pucOut, int iOutSize);
// Keeps the DQT, DHT and SOF segments of a rebuilt header (SOI .. SOS). 0, -1, -2.
int save_jpeg_segment(const uint8_t *pucPic, int iLen, jpeg_onvif_ex_prop *pstProp);
