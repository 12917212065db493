// AAC in the mpeg4-generic format of RFC 3640 (AU-header modes 3 and 4) and its AU list, the
// format argument of send and get_frame. Threads and locks: see rtp_codec.h.
#pragma once
#include <cstdint>
#include "queue.h"
#include "rtp_codec.h"

#define AAC_MODE_LBR 3   // AU-size 6 bits, AU-Index 2 bits
#define AAC_MODE_HBR 4   // AU-size 13 bits, AU-Index 3 bits

// One AU of an AU list.
struct rtp_aac_au {
    int iSize;
    int iIndex;
};
struct rtp_aac_au_entry {
    queue_node stLink;
    rtp_aac_au stAu;
};
// An AU list (also the parsed payload header of a received packet).
struct rtp_aac_priv {
    queue stAus;
};

extern const uint8_t aac_property;   // default AU-header mode (4)

rtp_aac_priv *rtp_aac_create_priv(void);
int rtp_aac_set_priv_detail(rtp_session *pstSession, rtp_aac_priv *pstList, const rtp_aac_au *pstAu);
rtp_aac_au *rtp_aac_get_priv_detail(rtp_session *pstSession, rtp_aac_priv *pstList, const rtp_aac_au *pstPrev);
void rtp_aac_destroy_priv(rtp_session *pstSession, rtp_aac_priv *pstList);

int rtp_aac_send(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs, void *pvArg);
int rtp_aac_send_rtpext(rtp_session *pstSession, const void *pvData, int iLen, int iMarker, uint32_t ulTs,
                        void *pvArg, const rtp_ext *pstExt);
int rtp_aac_check_frame(rtp_session *pstSession, uint32_t ulSsrc, uint32_t *pulTs);
int rtp_aac_get_frame(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                      uint32_t *pulTs, void *pvArg);
int rtp_aac_get_frame_rtpext(rtp_session *pstSession, uint32_t ulSsrc, void *pvBuf, int iSize, int *piMarker,
                             uint32_t *pulTs, void *pvArg, rtp_ext *pstExt);
int rtp_aac_get_codec_header(void *pvProperty, const uint8_t *pucPayload, int iLen, void **ppvHeader);
int rtp_aac_set_codec_header(void *pvProperty, uint8_t *pucOut, int iRoom, void *pvArg);
void rtp_aac_free_codec_header(void *pvProperty, void *pvHeader);
int rtp_aac_create_codec_property(const void *pvDefault, void **ppvProperty);
void rtp_aac_destroy_codec_property(void *pvProperty);
