/* tq7_param_set.h - the codec and analytics parameter sets: reading a whole parameter file
 * (key "codec" and the set's keys in order) into the open block of the codec library or the
 * analytics library under the set lock, the video user-data record, and the analytics
 * reader's forwarders to libtq7param.
 *
 * Stateless; callable from any thread. Callers hold the file's marker lock around a set read
 * (marker lock first, the set lock is taken inside). Messages go to standard output, one line
 * each, "ERR:#libtq7param:[read]=..." or "ERR:#libtq7vuzaParam:[read]=...".
 */
#ifndef TQ7_PARAM_SET_H
#define TQ7_PARAM_SET_H

#include <stdint.h>

#include "tq7_codec.h"
#include "tq7_param.h"
#include "tq7_vuza.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codec numbers of the key "codec" (no set has 12). */
enum jt_para_codec {
    JT_PARA_CODEC_NONE = 0,
    JT_PARA_CODEC_H264 = 1,    /* "h264" */
    JT_PARA_CODEC_MJPEG = 2,   /* "mjpeg" */
    JT_PARA_CODEC_XJPEG = 3,   /* "xjpeg" */
    JT_PARA_CODEC_AAC = 4,     /* "aac" */
    JT_PARA_CODEC_AMR = 5,     /* "amr" */
    JT_PARA_CODEC_G711 = 6,    /* "g711" */
    JT_PARA_CODEC_G726 = 7,    /* "g726" */
    JT_PARA_CODEC_AACD = 8,    /* "aacd" */
    JT_PARA_CODEC_AMRD = 9,    /* "amrd" */
    JT_PARA_CODEC_G711D = 10,  /* "g711d" */
    JT_PARA_CODEC_G726D = 11,  /* "g726d" */
    JT_PARA_CODEC_OD = 13,     /* "od" */
    JT_PARA_CODEC_TA = 14,     /* "ta" */
    JT_PARA_CODEC_FD = 15,     /* "fd" */
};

/* Room for any codec set's block; the member used is the one of the codec number read. */
typedef union jt_para_codec_block {
    TQ7_CL_VENC_H264_PARAM stH264;     /* 1 */
    TQ7_CL_VENC_JPEG_PARAM stJpeg;     /* 2, 3 */
    TQ7_CL_AENC_AAC_PARAM stAacEnc;    /* 4 */
    TQ7_CL_AENC_AMR_PARAM stAmrEnc;    /* 5 */
    TQ7_CL_AENC_G711_PARAM stG711Enc;  /* 6 */
    TQ7_CL_AENC_G726_PARAM stG726Enc;  /* 7 */
    TQ7_CL_ADEC_AAC_PARAM stAacDec;    /* 8 */
    TQ7_CL_ADEC_AMR_PARAM stAmrDec;    /* 9 */
    TQ7_CL_ADEC_G711_PARAM stG711Dec;  /* 10 */
    TQ7_CL_ADEC_G726_PARAM stG726Dec;  /* 11 */
} jt_para_codec_block;

/* Analytics blocks: the member is the one of the expected kind. */
typedef union jt_para_vuza_block {
    TQ7_VAL_OD_PARAM stOd;   /* 13 */
    TQ7_VAL_TA_PARAM stTa;   /* 14 */
    TQ7_VAL_FD_PARAM stFd;   /* 15 */
} jt_para_vuza_block;

/* Parts of an analytics set read by jt_para_read_vuza. */
#define JT_PARA_VUZA_INI 0
#define JT_PARA_VUZA_CTRL 1
#define JT_PARA_VUZA_ALL 2

/* Reads the file's codec set into punBlock under the set lock. *piCodec is set to 0 first and
 * to the set's number as soon as the codec word is recognised, so a failure later in the set
 * still tells which codec the file names. 0 success, -1 failure (its line printed; the block
 * holds what was read before the failure). Unread bytes of the block are left as they were. */
int jt_para_read_codec(int *piCodec, jt_para_codec_block *punBlock, const char *pcName);

/* Reads an analytics set: iKind JT_PARA_VUZA_INI, _CTRL or _ALL (with _ALL a failing ini part
 * prints its line and the result is the control part's). *piExpected (13, 15 or 14) must be
 * the file's codec; it is never written. For OD the control part writes through the
 * sub-record pointers of punBlock->stOd.stCtrl, which the caller sets first. 0, -1. */
int jt_para_read_vuza(const int *piExpected, jt_para_vuza_block *punBlock, const char *pcName, int iKind);

/* Reads userDataId, userDataSize and (size non-zero) the userData bytes into a buffer of its
 * own (at most JT_PARA_BIN_MAX bytes, the most a line can hold); ulUserDataSize becomes the
 * count converted. userDataSize 0: no bytes, null pointer. 0, -1 (nothing left allocated). */
int jt_para_get_userdata(TQ7_CL_VENC_USER_DATA *pstUserData, const char *pcName);
/* Frees the bytes of a record filled by jt_para_get_userdata; accepts null and empty records. */
void jt_para_free_userdata(TQ7_CL_VENC_USER_DATA *pstUserData);

/* The analytics reader's forwarders (codec directory, except the data path). */
int jt_para_vuza_lock(const char *pcName);
int jt_para_vuza_unlock(const char *pcName);
int jt_para_read_vuza_ascii(char *pcValue, const char *pcKey, const char *pcName);
int jt_para_read_vuza_ulong(uint32_t *pulValue, const char *pcKey, const char *pcName);
int jt_para_vuza_get_path(const char *pcName, char *pcPath, const char *pcSubdir);

#ifdef __cplusplus
}
#endif

#endif /* TQ7_PARAM_SET_H */
