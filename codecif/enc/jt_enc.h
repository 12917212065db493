/* jt_enc.h - the codec interface's encoder side (libcodecif): library start and end, the
 * H.264 and JPEG video families, the AAC and common audio families with their per-codec
 * forwarders, and the electronic-zoom calls. Encoders are opened from parameter files and
 * shared between RTSP sessions through the session database (jt_session_db.h).
 *
 * Threads: opens, starts, closes and parameter queries from the RTSP thread (each family under
 * its own open mutex); gets and releases from the sender threads (under the resource's encoder
 * and release mutexes). Every call returns a signed int: a sid, 0 for success, -1 on failure,
 * with its "ERR:#libcodecif:[...]" line on standard error.
 */
#ifndef JT_ENC_H
#define JT_ENC_H

#include <stddef.h>
#include <stdint.h>

#include "tq7_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- records ------------------------------------------------------------------------- */

/* H.264 parameters for the SDP builder; the caller gives two buffers of at least
 * JT_ENC_SPSPPS_MAX bytes for the parameter sets (without start codes). */
#define JT_ENC_SPSPPS_MAX 256
typedef struct h264_codec_para {
    uint32_t ulBandwidth;   /* "targetBitrate", bit/s */
    uint16_t usWidth;
    uint16_t usHeight;
    uint32_t ulZoom;        /* the library's zoom ratio at open */
    uint8_t *pucSps;
    uint32_t ulSpsLen;
    uint8_t *pucPps;
    uint32_t ulPpsLen;
    uint32_t ulTimestamp;   /* newest frame's (at open: the library's start timestamp) */
} h264_codec_para;

typedef struct jpeg_codec_para {
    uint32_t ulBandwidth;
    uint16_t usWidth;
    uint16_t usHeight;
    uint32_t ulZoom;
    uint32_t ulTimestamp;
} jpeg_codec_para;

/* AAC parameters; pucConfig is a caller buffer of at least TQ7_CL_AAC_CONFIG_MAX bytes. */
typedef struct aac_codec_para {
    uint32_t ulBandwidth;
    uint8_t *pucConfig;
    uint32_t ulConfigLen;
    uint32_t ulTimestamp;
} aac_codec_para;

/* Per-frame information of a video get (76 bytes). */
typedef struct venc_frame_info {
    uint32_t aulInfo[5];      /* 0: library information words (stream record words 3..7) */
    uint8_t aucNalType[5];    /* 20: NAL unit types, 0 = no unit */
    uint8_t aucPad[3];        /* 25 */
    uint32_t aulNalOffset[5]; /* 28: offset of each unit's start code from the data start */
    uint32_t aulExtra[7];     /* 48: further library words (stream record words 13..19) */
} venc_frame_info;
TQ7_CHECK_SIZE(venc_frame_info, 76);
TQ7_CHECK_OFFSET(venc_frame_info, aucNalType, 20);
TQ7_CHECK_OFFSET(venc_frame_info, aulNalOffset, 28);
TQ7_CHECK_OFFSET(venc_frame_info, aulExtra, 48);

/* Electronic-zoom move request and the position reported to the completion callback. */
typedef struct jt_ezoom_move {
    uint32_t ulX, ulY, ulRatio;
    uint32_t ulSpeedX, ulSpeedY, ulSpeedRatio;   /* 1..5 */
} jt_ezoom_move;
typedef struct jt_ezoom_result {
    int32_t lSid;
    int32_t lStatus;   /* 0 target reached, -1 not reached, -3/-5 library error, -4 stopped */
    uint32_t ulX, ulY, ulRatio;
    uint32_t aulWord[3];
} jt_ezoom_result;
typedef void (*jt_ezoom_callback)(const jt_ezoom_result *pstResult);

/* ---- library start and end ------------------------------------------------------------ */
int jt_cif_init(void);
int jt_cif_exit(void);
int jt_enc_init(void);
int jt_enc_exit(void);
int jt_dec_init(void);
int jt_dec_exit(void);

/* ---- H.264 ----------------------------------------------------------------------------- */
int jt_enc_h264_open(const char *pcFile, h264_codec_para *pstPara);
int jt_enc_h264_get_codec_para(const char *pcFile, h264_codec_para *pstPara);
int jt_enc_h264_get_bandwidth(const char *pcFile, uint32_t *pulBandwidth);
int jt_enc_h264_start(int iSid);
int jt_enc_h264_insert_ipicture(int iSid, uint32_t ulSpsPpsHeader);
int jt_enc_h264_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp);
int jt_enc_h264_get_frame_and_info(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,
                                   venc_frame_info *pstInfo);
int jt_enc_h264_rel_frame(int iSid);
/* The release of another sender's frame, made on its behalf (see jt_session_db_rel_frame_nowait). */
int jt_enc_h264_rel_frame_nowait(int iSid);
int jt_enc_h264_close(int iSid);

/* ---- JPEG (X-JPEG names: codec 3 under the same mutex; MJPEG names: codec 2) ------------ */
int jt_enc_jpeg_open(const char *pcFile, jpeg_codec_para *pstPara);
int jt_enc_jpeg_get_codec_para(const char *pcFile, jpeg_codec_para *pstPara);
int jt_enc_jpeg_start(int iSid);
int jt_enc_jpeg_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp);
int jt_enc_jpeg_get_frame_and_info(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,
                                   venc_frame_info *pstInfo);
int jt_enc_jpeg_rel_frame(int iSid);
int jt_enc_jpeg_rel_frame_nowait(int iSid);
int jt_enc_jpeg_close(int iSid);
int jt_enc_xjpeg_open(const char *pcFile, jpeg_codec_para *pstPara);
int jt_enc_xjpeg_get_codec_para(const char *pcFile, jpeg_codec_para *pstPara);
int jt_enc_xjpeg_start(int iSid);
int jt_enc_xjpeg_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp);
int jt_enc_xjpeg_get_frame_and_info(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,
                                    venc_frame_info *pstInfo);
int jt_enc_xjpeg_rel_frame(int iSid);
int jt_enc_xjpeg_close(int iSid);
/* MJPEG names (codec 2, their own open mutex): the gets hand out the picture's scan data (the
 * bytes after its SOS segment) with the 8 header bytes {type (64 with restart markers, else 0),
 * Q, uint16 width, uint16 height, uint16 restart interval} in pucHeader. A picture without an
 * SOS segment fails the get ("jt_enc_mjpeg_remove_sos ret=-1"). */
int jt_enc_mjpeg_open(const char *pcFile, jpeg_codec_para *pstPara);
int jt_enc_mjpeg_get_codec_para(const char *pcFile, jpeg_codec_para *pstPara);
int jt_enc_mjpeg_start(int iSid);
int jt_enc_mjpeg_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,
                           uint8_t *pucHeader);
int jt_enc_mjpeg_get_frame_and_info(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,
                                    uint8_t *pucHeader, venc_frame_info *pstInfo);
int jt_enc_mjpeg_rel_frame(int iSid);
int jt_enc_mjpeg_close(int iSid);

/* ---- common video calls ---------------------------------------------------------------- */
int jt_venc_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,
                      venc_frame_info *pstInfo, int iCodec);
int jt_venc_rel_frame(int iSid);
int jt_venc_rel_frame_nowait(int iSid);
/* For a sender that serves other senders of its encoder, after its own get: the others' gets
 * of the same frame in one pass (piTaken[i] 1 when sid i took it, 0 when its own get is still
 * to be made), and their releases without the wait in one pass. 0; -1 (see
 * jt_session_db_take_frame_group, jt_session_db_rel_frame_group_nowait). */
int jt_venc_take_frame_group(int iLeadSid, const int *piSids, int iCount, int *piTaken);
int jt_venc_rel_frame_group_nowait(const int *piSids, int iCount);
int jt_venc_close(int iSid, int iCodec);
int jt_venc_start_h264(int iSid);
int jt_venc_start_jpeg(int iSid);
int jt_venc_get_bandwidth(const char *pcFile, uint32_t *pulBandwidth);

/* ---- electronic zoom --------------------------------------------------------------------- */
int codecif_post_ezoom_init(uint32_t ulRid, uint32_t ulX, uint32_t ulY, uint16_t usWidth, uint16_t usHeight,
                            uint32_t ulZoom, uint16_t usFrameRate);
int codecif_post_ezoom_exe(uint32_t ulRid);
int codecif_post_ezoom_fin(uint32_t ulRid);
int jt_post_ezoom_set_move(int iSid, const jt_ezoom_move *pstMove, jt_ezoom_callback pfCallback);
int jt_post_ezoom_stop(int iSid);
int jt_post_ezoom_get_position(int iSid, jt_ezoom_result *pstPosition);

/* ---- audio ----------------------------------------------------------------------------- */
int jt_enc_aac_open(const char *pcFile, aac_codec_para *pstPara, uint32_t *pulTimestamp);
int jt_enc_aac_get_codec_para(const char *pcFile, aac_codec_para *pstPara, uint32_t *pulTimestamp);
int jt_enc_aac_start(int iSid);
int jt_enc_aac_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp, uint32_t *pulFrameNum);
int jt_enc_aac_rel_frame(int iSid);
int jt_enc_aac_close(int iSid);

/* Common audio encoder: codec 5 AMR, 6 G.711, 7 G.726. */
int jt_aenc_open(const char *pcFile, uint32_t *pulBandwidth, uint32_t *pulTimestamp, int iCodec);
int jt_aenc_get_codec_para(const char *pcFile, uint32_t *pulBandwidth, uint32_t *pulTimestamp, int iCodec);
int jt_aenc_start(int iSid, int iCodec);
int jt_aenc_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp, uint32_t *pulFrameNum,
                      int iCodec);
int jt_aenc_rel_frame(int iSid);
int jt_aenc_close(int iSid, int iCodec);

#define JT_ENC_AUDIO_FORWARDERS(name)                                                                          \
    int jt_enc_##name##_open(const char *pcFile, uint32_t *pulBandwidth, uint32_t *pulTimestamp);             \
    int jt_enc_##name##_get_codec_para(const char *pcFile, uint32_t *pulBandwidth, uint32_t *pulTimestamp);   \
    int jt_enc_##name##_start(int iSid);                                                                       \
    int jt_enc_##name##_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp,   \
                                  uint32_t *pulFrameNum);                                                      \
    int jt_enc_##name##_rel_frame(int iSid);                                                                   \
    int jt_enc_##name##_close(int iSid);
JT_ENC_AUDIO_FORWARDERS(amr)
JT_ENC_AUDIO_FORWARDERS(alaw)
JT_ENC_AUDIO_FORWARDERS(ulaw)
JT_ENC_AUDIO_FORWARDERS(g726_40)
JT_ENC_AUDIO_FORWARDERS(g726_32)
JT_ENC_AUDIO_FORWARDERS(g726_24)
JT_ENC_AUDIO_FORWARDERS(g726_16)

#ifdef __cplusplus
}
#endif

#endif /* JT_ENC_H */
