/* tq7_codec.h - interface of the camera's codec library libtq7codec.so.2 (encoders, decoders,
 * post-processing, camera block). The library lies outside this system; platform/tq7codec
 * builds a stand-in with the same calls. This header is the contract both sides keep.
 *
 * Conventions of every call:
 * - the result is a signed status: 0 (or a non-negative value) on success, negative on
 *   failure; on failure errno tells more and callers print it;
 * - a library instance is named by a 32-bit handle (TQ7_CL_HANDLE) that the open writes
 *   through a pointer and later calls take by value;
 * - records are little-endian. Records whose words are all plain numbers keep the byte offsets
 *   of the camera's 32-bit layout (checked below with static asserts); records that hold
 *   pointers are plain C structs whose pointer words are real pointers (64-bit here).
 *
 * Threads: the library is called from any thread; the callers serialise the calls on one
 * handle (open/start/close under a family mutex, get/release under the encoder's mutexes).
 */
#ifndef TQ7_CODEC_H
#define TQ7_CODEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TQ7_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define TQ7_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define TQ7_CHECK_OFFSET(type, member, off) \
    TQ7_STATIC_ASSERT(offsetof(type, member) == (off), #type "." #member " must be at byte " #off)
#define TQ7_CHECK_SIZE(type, size) TQ7_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")

typedef uint32_t TQ7_CL_HANDLE;

/* Library status codes that callers tell apart (the electronic-zoom move ends with status -3
 * on these two and -5 on any other failure of tq7_cl_post_set_move_ezoom). */
#define TQ7_CL_ERR_EZOOM_PARAM ((int32_t)0x81E04507u)
#define TQ7_CL_ERR_EZOOM_STATE ((int32_t)0x81E0250Cu)

/* ======================================================================================
 * Parameter blocks (open and control records). Filled by the parameter sets of libtq7param
 * (jt_para_read_codec), handed to the opens below. Unlisted bytes are left as the caller
 * initialised them (callers zero the block).
 * ====================================================================================== */

/* --- H.264 encoder -------------------------------------------------------------------- */

/* Parameter-change record (bytes 24..51 of the H.264 block), for tq7_cl_venc_change_h264_param. */
typedef struct TQ7_CL_VENC_H264_CHANGE_PARAM {
    uint32_t ulTargetBitrate; /* 0 */
    uint16_t usFrameRate;     /* 4 */
    uint16_t usRefreshRate;   /* 6 */
    uint32_t ulInitialQp;     /* 8 */
    uint32_t ulMinQp;         /* 12 */
    uint32_t ulMaxQp;         /* 16 */
    int32_t lIntraDeltaQp;    /* 20 */
    int32_t lMbAdjustedQp;    /* 24 */
} TQ7_CL_VENC_H264_CHANGE_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_VENC_H264_CHANGE_PARAM, 28);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_CHANGE_PARAM, lMbAdjustedQp, 24);

/* ROI record (bytes 52..79 of the H.264 block), for tq7_cl_venc_set_h264_roi. */
typedef struct TQ7_CL_VENC_H264_ROI {
    uint32_t ulRoiControl;    /* 0 */
    uint16_t usRoiX1;         /* 4 */
    uint16_t usRoiY1;         /* 6 */
    uint16_t usRoiWidth1;     /* 8 */
    uint16_t usRoiHeight1;    /* 10 */
    int32_t lRoiDeltaQp1;     /* 12 */
    uint16_t usRoiX2;         /* 16 */
    uint16_t usRoiY2;         /* 18 */
    uint16_t usRoiWidth2;     /* 20 */
    uint16_t usRoiHeight2;    /* 22 */
    int32_t lRoiDeltaQp2;     /* 24 */
} TQ7_CL_VENC_H264_ROI;
TQ7_CHECK_SIZE(TQ7_CL_VENC_H264_ROI, 28);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_ROI, usRoiX2, 16);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_ROI, lRoiDeltaQp2, 24);

/* H.264 open block (80 bytes), for tq7_cl_venc_open_h264. */
typedef struct TQ7_CL_VENC_H264_PARAM {
    uint32_t ulThreadNum;         /* 0 */
    uint16_t usWidth;             /* 4 */
    uint16_t usHeight;            /* 6 */
    uint32_t ulTargetBitrate;     /* 8 */
    uint16_t usFrameRate;         /* 12 */
    uint16_t usProfileAndLevel;   /* 14 */
    uint16_t usRefreshRate;       /* 16 */
    uint16_t usOption;            /* 18 */
    uint32_t ulBufferFrameNum;    /* 20 */
    TQ7_CL_VENC_H264_CHANGE_PARAM stChange; /* 24..51 */
    TQ7_CL_VENC_H264_ROI stRoi;             /* 52..79 */
} TQ7_CL_VENC_H264_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_VENC_H264_PARAM, 80);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, usWidth, 4);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, usHeight, 6);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, ulTargetBitrate, 8);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, usFrameRate, 12);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, usProfileAndLevel, 14);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, usRefreshRate, 16);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, usOption, 18);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, ulBufferFrameNum, 20);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, stChange, 24);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_PARAM, stRoi, 52);

/* Record written by tq7_cl_venc_open_h264 and tq7_cl_venc_get_seq_header (108 bytes):
 * the sequence header is start-code NAL units, SPS then PPS. */
#define TQ7_CL_H264_SEQ_HEADER_MAX 96
typedef struct TQ7_CL_VENC_H264_OPEN_INFO {
    uint32_t ulHeaderSize;                              /* 0: bytes used in aucHeader */
    uint8_t aucHeader[TQ7_CL_H264_SEQ_HEADER_MAX];      /* 4 */
    uint32_t ulZoom;                                    /* 100: zoom ratio at open */
    uint32_t ulTimestamp;                               /* 104: start timestamp */
} TQ7_CL_VENC_H264_OPEN_INFO;
TQ7_CHECK_SIZE(TQ7_CL_VENC_H264_OPEN_INFO, 108);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_OPEN_INFO, aucHeader, 4);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_OPEN_INFO, ulZoom, 100);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_H264_OPEN_INFO, ulTimestamp, 104);

/* --- JPEG encoder --------------------------------------------------------------------- */

/* Q-change record (bytes 32..167 of the JPEG block), for tq7_cl_venc_change_jpeg_qp. */
typedef struct TQ7_CL_VENC_JPEG_QP {
    uint32_t ulChangeQTable;  /* 0 */
    uint32_t ulChangeQScale;  /* 4 */
    uint8_t aucYQTable[64];   /* 8 */
    uint8_t aucCQTable[64];   /* 72 */
} TQ7_CL_VENC_JPEG_QP;
TQ7_CHECK_SIZE(TQ7_CL_VENC_JPEG_QP, 136);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_QP, aucCQTable, 72);

/* JPEG open block (168 bytes), for tq7_cl_venc_open_jpeg (codec words mjpeg and xjpeg). */
typedef struct TQ7_CL_VENC_JPEG_PARAM {
    uint32_t ulThreadNum;          /* 0 */
    uint16_t usWidth;              /* 4 */
    uint16_t usHeight;             /* 6 */
    uint16_t usFrameRate;          /* 8 */
    uint16_t usOption;             /* 10 */
    uint32_t ulQScale;             /* 12 */
    uint32_t ulTrackingRate;       /* 16 */
    uint32_t ulTrackingUnderLimit; /* 20 */
    uint32_t ulDriNum;             /* 24 */
    uint32_t ulBufferFrameNum;     /* 28 */
    TQ7_CL_VENC_JPEG_QP stQp;      /* 32..167 */
} TQ7_CL_VENC_JPEG_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_VENC_JPEG_PARAM, 168);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, usFrameRate, 8);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, usOption, 10);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, ulQScale, 12);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, ulTrackingRate, 16);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, ulTrackingUnderLimit, 20);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, ulDriNum, 24);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, ulBufferFrameNum, 28);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, stQp, 32);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, stQp.aucYQTable, 40);
TQ7_CHECK_OFFSET(TQ7_CL_VENC_JPEG_PARAM, stQp.aucCQTable, 104);

/* Record written by tq7_cl_venc_open_jpeg. */
typedef struct TQ7_CL_VENC_JPEG_OPEN_INFO {
    uint32_t ulZoom;      /* 0 */
    uint32_t ulTimestamp; /* 4 */
} TQ7_CL_VENC_JPEG_OPEN_INFO;
TQ7_CHECK_SIZE(TQ7_CL_VENC_JPEG_OPEN_INFO, 8);

/* --- video: user data and stream record ----------------------------------------------- */

/* User data put into the stream (tq7_cl_venc_set_user_data); the library copies the bytes. */
typedef struct TQ7_CL_VENC_USER_DATA {
    uint32_t ulUserDataId;
    uint32_t ulUserDataSize;   /* bytes at pucUserData; 0: none (pucUserData null) */
    uint8_t *pucUserData;
} TQ7_CL_VENC_USER_DATA;

/* Stream record of one access unit or picture (tq7_cl_venc_get_stream_data). On the camera
 * these are 20 words; word 0 (the data pointer) is a real pointer here.
 * A NAL word holds the NAL unit type in its top byte and the byte offset of the unit's start
 * code from pucData in the low 24 bits; type 0 = no unit. */
#define TQ7_CL_VENC_INFO_NUM 5
#define TQ7_CL_VENC_NAL_NUM 5
#define TQ7_CL_VENC_EXTRA_NUM 7
#define TQ7_CL_NAL_TYPE(word) ((uint8_t)((word) >> 24))
#define TQ7_CL_NAL_OFFSET(word) ((word) & 0x00FFFFFFu)
#define TQ7_CL_NAL_WORD(type, offset) ((((uint32_t)(type)) << 24) | ((uint32_t)(offset) & 0x00FFFFFFu))
typedef struct TQ7_CL_VENC_STREAM {
    uint8_t *pucData;                              /* word 0: access unit / picture */
    uint32_t ulLength;                             /* word 1: bytes */
    uint32_t ulTimestamp;                          /* word 2 */
    uint32_t aulInfo[TQ7_CL_VENC_INFO_NUM];        /* words 3..7 */
    uint32_t aulNal[TQ7_CL_VENC_NAL_NUM];          /* words 8..12 */
    uint32_t aulExtra[TQ7_CL_VENC_EXTRA_NUM];      /* words 13..19 */
} TQ7_CL_VENC_STREAM;

/* --- audio encoders ------------------------------------------------------------------- */

/* AAC encoder block (36 bytes), for tq7_cl_aenc_open_aac. */
typedef struct TQ7_CL_AENC_AAC_PARAM {
    uint32_t ulSamplingRate;        /* 0 */
    uint32_t ulOutputChNum;         /* 4 */
    uint16_t usBitrate;             /* 8 */
    uint16_t usOutputFormat;        /* 10 */
    uint32_t ulBufferFrameNum;      /* 12 */
    uint32_t ulInputChNum;          /* 16 */
    uint32_t ulTns;                 /* 20 */
    uint32_t ulStereoPreprocessing; /* 24 */
    uint32_t ulDcCutFilter;         /* 28 */
    uint32_t ulBandWidthMode;       /* 32 */
} TQ7_CL_AENC_AAC_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_AENC_AAC_PARAM, 36);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, usBitrate, 8);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, usOutputFormat, 10);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, ulBufferFrameNum, 12);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, ulInputChNum, 16);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, ulTns, 20);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, ulStereoPreprocessing, 24);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, ulDcCutFilter, 28);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_PARAM, ulBandWidthMode, 32);

/* AudioSpecificConfig written by tq7_cl_aenc_open_aac: ulLength bytes in aucConfig
 * (the camera's work buffer is 97 bytes: the length word and 93 config bytes). */
#define TQ7_CL_AAC_CONFIG_MAX 93
typedef struct TQ7_CL_AENC_AAC_CONFIG {
    uint32_t ulLength;
    uint8_t aucConfig[TQ7_CL_AAC_CONFIG_MAX];
} TQ7_CL_AENC_AAC_CONFIG;
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AAC_CONFIG, aucConfig, 4);

/* AMR encoder block (16 bytes), for tq7_cl_aenc_open_amr. */
typedef struct TQ7_CL_AENC_AMR_PARAM {
    uint16_t usBitrate;        /* 0 */
    uint16_t usOutputFormat;   /* 2 */
    uint32_t ulDcCutFilter;    /* 4 */
    uint32_t ulComfortNoise;   /* 8 */
    uint32_t ulBufferFrameNum; /* 12 */
} TQ7_CL_AENC_AMR_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_AENC_AMR_PARAM, 16);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AMR_PARAM, ulComfortNoise, 8);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_AMR_PARAM, ulBufferFrameNum, 12);

/* G.711 encoder block (12 bytes), for tq7_cl_aenc_open_g711; usBitType selects the law. */
typedef struct TQ7_CL_AENC_G711_PARAM {
    uint16_t usBitType;        /* 0 */
    uint16_t usOutputFormat;   /* 2 */
    uint32_t ulDcCutFilter;    /* 4 */
    uint32_t ulBufferFrameNum; /* 8 */
} TQ7_CL_AENC_G711_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_AENC_G711_PARAM, 12);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_G711_PARAM, ulBufferFrameNum, 8);

/* G.726 encoder block (12 bytes), for tq7_cl_aenc_open_g726; usBitrate selects the rate. */
typedef struct TQ7_CL_AENC_G726_PARAM {
    uint16_t usBitrate;        /* 0 */
    uint16_t usOutputFormat;   /* 2 */
    uint32_t ulDcCutFilter;    /* 4 */
    uint32_t ulBufferFrameNum; /* 8 */
} TQ7_CL_AENC_G726_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_AENC_G726_PARAM, 12);
TQ7_CHECK_OFFSET(TQ7_CL_AENC_G726_PARAM, ulBufferFrameNum, 8);

/* Frame-copy record of tq7_cl_aenc_copy_frame (first 4 words of the camera's frame record;
 * word 0, the data pointer, is a real pointer here). */
typedef struct TQ7_CL_AENC_FRAME {
    uint8_t *pucData;     /* frames, valid until the next copy or the close */
    uint32_t ulLength;    /* bytes */
    uint32_t ulFrameNum;  /* frames delivered */
    uint32_t ulTimestamp;
} TQ7_CL_AENC_FRAME;

/* --- audio decoders ------------------------------------------------------------------- */

/* AAC decoder block (40 bytes), for tq7_cl_adec_open_aac; bytes 8..9 unused. */
typedef struct TQ7_CL_ADEC_AAC_PARAM {
    uint32_t ulSamplingRate;      /* 0 (the caller puts the stream's rate in kHz here) */
    uint32_t ulInputChNum;        /* 4 (the caller puts the channel configuration here) */
    uint16_t usReserved;          /* 8 */
    uint16_t usInputFormat;       /* 10 */
    uint32_t ulBufferFrameNum;    /* 12 */
    uint32_t ulStartFrameNum;     /* 16 */
    uint32_t ulHowlingSwitch;     /* 20 */
    uint32_t ulPriorityMode;      /* 24 */
    uint16_t usGainLimitSp;       /* 28 */
    uint16_t usThresholdSpToMic;  /* 30 */
    uint16_t usThresholdMicToSp;  /* 32 */
    uint16_t usThresholdIncline;  /* 34 */
    uint32_t ulOutputChNum;       /* 36 */
} TQ7_CL_ADEC_AAC_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_ADEC_AAC_PARAM, 40);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, usInputFormat, 10);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, ulBufferFrameNum, 12);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, ulStartFrameNum, 16);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, ulHowlingSwitch, 20);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, ulPriorityMode, 24);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, usGainLimitSp, 28);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, usThresholdSpToMic, 30);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, usThresholdMicToSp, 32);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, usThresholdIncline, 34);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_AAC_PARAM, ulOutputChNum, 36);

/* AMR, G.711 and G.726 decoder block (32 bytes); word 0 is bitrate (AMR, G.726) or bitType
 * (G.711). One record for the three: they differ only in the meaning of usBitrate. */
typedef struct TQ7_CL_ADEC_SPEECH_PARAM {
    uint16_t usBitrate;           /* 0: bitrate (AMR, G.726) / bitType (G.711) */
    uint16_t usInputFormat;       /* 2 */
    uint32_t ulBufferFrameNum;    /* 4 */
    uint32_t ulStartFrameNum;     /* 8 */
    uint32_t ulHowlingSwitch;     /* 12 */
    uint32_t ulPriorityMode;      /* 16 */
    uint16_t usGainLimitSp;       /* 20 */
    uint16_t usThresholdSpToMic;  /* 22 */
    uint16_t usThresholdMicToSp;  /* 24 */
    uint16_t usThresholdIncline;  /* 26 */
    uint32_t ulOutputChNum;       /* 28 */
} TQ7_CL_ADEC_SPEECH_PARAM;
TQ7_CHECK_SIZE(TQ7_CL_ADEC_SPEECH_PARAM, 32);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, usInputFormat, 2);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, ulBufferFrameNum, 4);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, ulStartFrameNum, 8);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, ulHowlingSwitch, 12);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, ulPriorityMode, 16);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, usGainLimitSp, 20);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, usThresholdSpToMic, 22);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, usThresholdMicToSp, 24);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, usThresholdIncline, 26);
TQ7_CHECK_OFFSET(TQ7_CL_ADEC_SPEECH_PARAM, ulOutputChNum, 28);
typedef TQ7_CL_ADEC_SPEECH_PARAM TQ7_CL_ADEC_AMR_PARAM;
typedef TQ7_CL_ADEC_SPEECH_PARAM TQ7_CL_ADEC_G711_PARAM;
typedef TQ7_CL_ADEC_SPEECH_PARAM TQ7_CL_ADEC_G726_PARAM;

/* Decoder type numbers passed to the speech decoder opens (the parameter-set codec numbers). */
#define TQ7_CL_ADEC_TYPE_AMR 9
#define TQ7_CL_ADEC_TYPE_G711 10
#define TQ7_CL_ADEC_TYPE_G726 11

/* One encoded unit handed to a decoder (tq7_cl_adec_put_stream_data). */
typedef struct TQ7_CL_ADEC_STREAM {
    uint8_t *pucBuffer;   /* the buffer tq7_cl_adec_get_buffer gave */
    uint32_t ulLength;    /* bytes filled */
    uint16_t usValue;     /* caller value: 1 when the unit before was dropped or cut */
} TQ7_CL_ADEC_STREAM;

/* --- post-processing and camera block ------------------------------------------------- */

/* Status of the picture path (tq7_cl_post_get_status): picture size first. */
typedef struct TQ7_CL_POST_STATUS {
    uint16_t usWidth;          /* 0 */
    uint16_t usHeight;         /* 2 */
    uint32_t aulReserved[15];  /* 4: the library's, not read */
} TQ7_CL_POST_STATUS;
TQ7_CHECK_SIZE(TQ7_CL_POST_STATUS, 64);
TQ7_CHECK_OFFSET(TQ7_CL_POST_STATUS, usHeight, 2);

/* Electronic-zoom position as applied (tq7_cl_post_set_move_ezoom). */
typedef struct TQ7_CL_EZOOM_POS {
    uint32_t ulX;
    uint32_t ulY;
    uint32_t ulRatio;
} TQ7_CL_EZOOM_POS;
TQ7_CHECK_SIZE(TQ7_CL_EZOOM_POS, 12);

/* Camera-command packet (tq7_cl_cam_ctrl), request and reply alike. */
#define TQ7_CL_CAM_CTRL_DATA_MAX 128
typedef struct TQ7_CL_CAM_CTRL_PKT {
    uint32_t ulLength;                          /* 0 */
    uint8_t aucData[TQ7_CL_CAM_CTRL_DATA_MAX];  /* 4 */
} TQ7_CL_CAM_CTRL_PKT;
TQ7_CHECK_SIZE(TQ7_CL_CAM_CTRL_PKT, 132);
TQ7_CHECK_OFFSET(TQ7_CL_CAM_CTRL_PKT, aucData, 4);

/* ======================================================================================
 * Calls, in lifecycle order.
 * ====================================================================================== */

/* Library start (once per process, first) and end (at exit). */
int tq7_cl_library_init(void);
int tq7_cl_sys_open_device(uint32_t ulFlags);   /* callers pass 0; non-zero result is failure */
int tq7_cl_sys_close_device(void);
int tq7_cl_library_exit(void);

/* Audio encoders. The opens write the handle and the start timestamp. */
int tq7_cl_aenc_open_aac(const TQ7_CL_AENC_AAC_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle,
                         TQ7_CL_AENC_AAC_CONFIG *pstConfig, uint32_t *pulTimestamp);
int tq7_cl_aenc_open_amr(const TQ7_CL_AENC_AMR_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle,
                         uint32_t *pulTimestamp);
int tq7_cl_aenc_open_g711(const TQ7_CL_AENC_G711_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle,
                          uint32_t *pulTimestamp);
int tq7_cl_aenc_open_g726(const TQ7_CL_AENC_G726_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle,
                          uint32_t *pulTimestamp);
int tq7_cl_aenc_start(TQ7_CL_HANDLE ulHandle);
/* Copies the next frames (ulFrameNum >= 1 wanted) into *pstFrame. */
int tq7_cl_aenc_copy_frame(TQ7_CL_HANDLE ulHandle, uint32_t ulFrameNum, TQ7_CL_AENC_FRAME *pstFrame);
int tq7_cl_aenc_close(TQ7_CL_HANDLE ulHandle);

/* Video encoders. */
int tq7_cl_venc_open_h264(const TQ7_CL_VENC_H264_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle,
                          TQ7_CL_VENC_H264_OPEN_INFO *pstInfo);
int tq7_cl_venc_open_jpeg(const TQ7_CL_VENC_JPEG_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle,
                          TQ7_CL_VENC_JPEG_OPEN_INFO *pstInfo);
int tq7_cl_venc_set_user_data(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_USER_DATA *pstUserData);
int tq7_cl_venc_change_h264_param(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_H264_CHANGE_PARAM *pstChange);
int tq7_cl_venc_set_h264_roi(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_H264_ROI *pstRoi);
int tq7_cl_venc_change_jpeg_qp(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_JPEG_QP *pstQp);
/* Writes the current sequence header (size and bytes) into *pstInfo; zoom and timestamp
 * words are left as they were. */
int tq7_cl_venc_get_seq_header(TQ7_CL_HANDLE ulHandle, TQ7_CL_VENC_H264_OPEN_INFO *pstInfo);
int tq7_cl_venc_start(TQ7_CL_HANDLE ulHandle);
/* The next picture is an I picture; ulSpsPpsHeader non-zero asks for SPS and PPS with it. */
int tq7_cl_venc_insert_ipicture(TQ7_CL_HANDLE ulHandle, uint32_t ulSpsPpsHeader);
/* Next access unit or picture; ulFlags is 0. The data stays valid at least until the next
 * get on the handle or its release. */
int tq7_cl_venc_get_stream_data(TQ7_CL_HANDLE ulHandle, uint32_t ulFlags, TQ7_CL_VENC_STREAM *pstStream);
int tq7_cl_venc_release_stream_data(TQ7_CL_HANDLE ulHandle, const TQ7_CL_VENC_STREAM *pstStream);
int tq7_cl_venc_close(TQ7_CL_HANDLE ulHandle);

/* Post-processing. */
int tq7_cl_post_get_status(TQ7_CL_POST_STATUS *pstStatus);
/* Moves the zoom of an encoder; *pstApplied gets the position applied. 0 = success. */
int tq7_cl_post_set_move_ezoom(TQ7_CL_HANDLE ulHandle, uint32_t ulX, uint32_t ulY, uint32_t ulRatio,
                               TQ7_CL_EZOOM_POS *pstApplied);

/* Audio decoders. pulWord receives a library word that callers do not read. */
int tq7_cl_adec_open_aac(const TQ7_CL_ADEC_AAC_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle, uint32_t *pulWord);
int tq7_cl_adec_open_amr(const TQ7_CL_ADEC_AMR_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle, uint32_t *pulWord,
                         uint32_t ulType /* TQ7_CL_ADEC_TYPE_AMR */);
int tq7_cl_adec_open_g711(const TQ7_CL_ADEC_G711_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle, uint32_t *pulWord,
                          uint32_t ulType /* TQ7_CL_ADEC_TYPE_G711 */);
int tq7_cl_adec_open_g726(const TQ7_CL_ADEC_G726_PARAM *pstParam, TQ7_CL_HANDLE *pulHandle, uint32_t *pulWord,
                          uint32_t ulType /* TQ7_CL_ADEC_TYPE_G726 */);
int tq7_cl_adec_start(TQ7_CL_HANDLE ulHandle);
/* Asks for an input buffer of *pulSize bytes (ulFlags 0); 0 = *ppucBuffer holds *pulSize
 * bytes to fill, handed back with tq7_cl_adec_put_stream_data. */
int tq7_cl_adec_get_buffer(TQ7_CL_HANDLE ulHandle, uint32_t *pulSize, uint32_t ulFlags, uint8_t **ppucBuffer);
int tq7_cl_adec_put_stream_data(TQ7_CL_HANDLE ulHandle, const TQ7_CL_ADEC_STREAM *pstStream);
int tq7_cl_adec_close(TQ7_CL_HANDLE ulHandle);

/* Camera block command: *pstReply is filled. */
int tq7_cl_cam_ctrl(const TQ7_CL_CAM_CTRL_PKT *pstRequest, TQ7_CL_CAM_CTRL_PKT *pstReply);

#ifdef __cplusplus
}
#endif

#endif /* TQ7_CODEC_H */
