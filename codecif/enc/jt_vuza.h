/* jt_vuza.h - the codec interface's analytics side (libcodecif): face detection (FD), object
 * detection (OD) and the third detector (TA) of the analytics library (tq7_vuza.h), opened
 * from parameter files, their data files loaded, and their results shared between sessions
 * through the session database under the fixed rids JT_SESSION_DB_RID_FD/OD/TA (one instance
 * of each kind at a time).
 *
 * Threads: opens, starts, closes and parameter queries from the RTSP thread under the kind's
 * open mutex; gets and releases from the metadata sender threads (under the resource's encoder
 * and release mutexes). Every call returns a signed int: a sid, 0 for success, -1 on failure
 * with its "ERR:#libcodecif:[...]" line on standard error.
 */
#ifndef JT_VUZA_H
#define JT_VUZA_H

#include <stdint.h>

#include "tq7_codec.h"   /* TQ7_CHECK_OFFSET, TQ7_CHECK_SIZE */

#ifdef __cplusplus
extern "C" {
#endif

/* Largest result data the metadata payloads carry: FD faces, OD objects with their lists, and
 * an OD mask (kind 19). A result that claims more fails the get. */
#define JT_VUZA_FD_DATA_MAX 896
#define JT_VUZA_OD_DATA_MAX 6944
#define JT_VUZA_OD_MASK_DATA_MAX 6940

/* The 128-byte header of every analytics data file (little-endian); the payload follows. */
#define JT_VUZA_DAT_HEADER_SIZE 128
typedef struct SvanaDataFileHeader {
    uint8_t aucFourCC[4];     /* 0: "VMSK", "VDED", "VWND" or "VVMF" in file order */
    uint32_t aulReserve[3];   /* 4 */
    char acDate[32];          /* 16 */
    char acVersion[32];       /* 48 */
    uint32_t ulDataAddress;   /* 80 */
    uint32_t ulDataSize;      /* 84: payload bytes */
    char acInfo[40];          /* 88 */
} SvanaDataFileHeader;
TQ7_CHECK_SIZE(SvanaDataFileHeader, JT_VUZA_DAT_HEADER_SIZE);
TQ7_CHECK_OFFSET(SvanaDataFileHeader, ulDataSize, 84);
TQ7_CHECK_OFFSET(SvanaDataFileHeader, acInfo, 88);

/* Picture size for the SDP builder (FD and TA), from the post-processing status. */
typedef struct vuza_codec_para {
    uint32_t ulWidth;
    uint32_t ulHeight;
} vuza_codec_para;

/* OD geometry for the SDP builder: the picture size, the detector's two geometry words and
 * its crop rectangle. */
typedef struct od_codec_para {
    uint32_t ulWidth;
    uint32_t ulHeight;
    uint32_t ulGeometry0;
    uint32_t ulGeometry1;
    uint32_t ulCropLeft;
    uint32_t ulCropTop;
    uint32_t ulCropWidth;
    uint32_t ulCropHeight;
} od_codec_para;

/* ---- face detection -------------------------------------------------------------------- */
int jt_enc_fd_open(const char *pcFile, vuza_codec_para *pstPara);
int jt_enc_fd_get_codec_para(const char *pcFile, vuza_codec_para *pstPara);
int jt_enc_fd_get_bandwidth(const char *pcFile, uint32_t *pulBandwidth);
int jt_enc_fd_start(int iSid);
/* Result words 0..5: data, length, timestamp, words 3, 4, 5. */
int jt_enc_fd_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp, uint32_t *pulWord3,
                        uint32_t *pulWord4, uint32_t *pulWord5);
int jt_enc_fd_rel_frame(int iSid);
int jt_enc_fd_close(int iSid);

/* ---- object detection ------------------------------------------------------------------ */
int jt_enc_od_open(const char *pcFile, od_codec_para *pstPara);
int jt_enc_od_get_codec_para(const char *pcFile, od_codec_para *pstPara);
int jt_enc_od_get_bandwidth(const char *pcFile, uint32_t *pulBandwidth);
int jt_enc_od_start(int iSid);
/* Result words 0..9 and the two 16-bit values (word 5 = 19: a mask record). */
int jt_enc_od_get_frame(int iSid, uint8_t **ppucData, uint32_t *pulLength, uint32_t *pulTimestamp, uint32_t *pulWord3,
                        uint32_t *pulWord4, uint32_t *pulWord5, uint32_t *pulWord6, uint32_t *pulWord7, uint32_t *pulWord8,
                        uint32_t *pulWord9, uint16_t *pusValue0, uint16_t *pusValue1);
int jt_enc_od_rel_frame(int iSid);
int jt_enc_od_close(int iSid);

/* ---- the third detector ---------------------------------------------------------------- */
int jt_enc_ta_open(const char *pcFile, vuza_codec_para *pstPara);
int jt_enc_ta_get_codec_para(const char *pcFile, vuza_codec_para *pstPara);
int jt_enc_ta_get_bandwidth(const char *pcFile, uint32_t *pulBandwidth);
int jt_enc_ta_start(int iSid);
/* Result words 0..3: timestamp, alarm words 1 and 2, record type. */
int jt_enc_ta_get_frame(int iSid, uint32_t *pulWord0, uint32_t *pulWord1, uint32_t *pulWord2, uint32_t *pulWord3);
int jt_enc_ta_rel_frame(int iSid);
int jt_enc_ta_close(int iSid);

/* "targetBitrate" of an open analytics file, or read from the file (jt_venc_get_bandwidth). */
int jt_enc_vuza_get_bandwidth(const char *pcFile, uint32_t *pulBandwidth);

/* Loads the payload of the data file pcName (resolved in the analytics data directory) into
 * pvDest under the set lock. The header's fourCC must be pcFourCC (four characters). A payload
 * longer than ulCapacity is cut to it ("dat-file is too long" on standard output); pvDest is
 * written only when the whole load succeeds. 0, -1 (line printed). */
int jt_enc_vuza_set_dat(const char *pcFourCC, const char *pcName, void *pvDest, uint32_t ulCapacity);

#ifdef __cplusplus
}
#endif

#endif /* JT_VUZA_H */
