/* tq7_vuza.h - interface of the camera's analytics library libtq7vuza.so.2: face detection
 * (FD), object detection (OD) and the third detector (TA). The library lies outside this
 * system; platform/tq7vuza builds a stand-in with the same calls. This header is the
 * contract both sides keep.
 *
 * Conventions: each kind has one instance per process. Results are signed statuses,
 * negative on failure (errno tells more); the TA open, control, start, stop and close calls
 * are failures on any non-zero status. Records are little-endian; those without pointers keep
 * the camera's byte offsets (static asserts below), those with pointers are C structs whose
 * pointer words are real pointers.
 *
 * Threads: opens, control, start, stop and close come from one thread under the kind's open
 * mutex; get and release from the metadata sender threads under the resource's mutexes.
 */
#ifndef TQ7_VUZA_H
#define TQ7_VUZA_H

#include <stddef.h>
#include <stdint.h>

#include "tq7_codec.h"   /* TQ7_STATIC_ASSERT, TQ7_CHECK_OFFSET, TQ7_CHECK_SIZE */

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================
 * Data-file payloads and sub-records
 * ====================================================================================== */

typedef struct TQ7_VAL_OD_POINT {
    int32_t lX;   /* 0 */
    int32_t lY;   /* 4 */
} TQ7_VAL_OD_POINT;
TQ7_CHECK_SIZE(TQ7_VAL_OD_POINT, 8);

#define TQ7_VAL_OD_MASK_NODE_MAX 8
#define TQ7_VAL_OD_MASK_AREA_MAX 4
typedef struct TQ7_VAL_OD_CTRL_MASK_AREA {
    uint32_t ulMaskNodeNum;                                 /* 0: at most 8 */
    TQ7_VAL_OD_POINT astMaskNode[TQ7_VAL_OD_MASK_NODE_MAX]; /* 4 */
} TQ7_VAL_OD_CTRL_MASK_AREA;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_MASK_AREA, 68);

/* OD mask and OD detection area (the VMSK payload, 276 bytes). */
typedef struct TQ7_VAL_OD_CTRL_MASK {
    uint32_t ulMaskAreaNum;                                        /* 0: at most 4 */
    TQ7_VAL_OD_CTRL_MASK_AREA astMaskArea[TQ7_VAL_OD_MASK_AREA_MAX]; /* 4 + 68 i */
} TQ7_VAL_OD_CTRL_MASK;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_MASK, 276);
TQ7_CHECK_OFFSET(TQ7_VAL_OD_CTRL_MASK, astMaskArea[1], 72);

/* OD vmf table (the VVMF payload, 612 bytes, the library's format). */
#define TQ7_VAL_OD_VMF_SIZE 612
typedef struct TQ7_VAL_OD_CTRL_VMF {
    uint8_t aucData[TQ7_VAL_OD_VMF_SIZE];
} TQ7_VAL_OD_CTRL_VMF;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_VMF, 612);

/* OD detection-object record (3 words). */
typedef struct TQ7_VAL_OD_CTRL_DO {
    uint32_t ulMaxObjNum;       /* 0: doMaxObjNum */
    uint32_t aulReserved[2];
} TQ7_VAL_OD_CTRL_DO;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_DO, 12);

/* OD detection-threshold record (8 words). */
typedef struct TQ7_VAL_OD_CTRL_DO_TH {
    uint32_t ulSubTh;           /* 0: doSubTh */
    uint16_t usMaxSizeX;        /* 4 */
    uint16_t usMaxSizeY;        /* 6 */
    uint16_t usMinSizeX;        /* 8 */
    uint16_t usMinSizeY;        /* 10 */
    uint32_t aulReserved[5];    /* 12 */
} TQ7_VAL_OD_CTRL_DO_TH;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_DO_TH, 32);
TQ7_CHECK_OFFSET(TQ7_VAL_OD_CTRL_DO_TH, usMinSizeY, 10);

/* OD stay-object record (6 words). */
typedef struct TQ7_VAL_OD_CTRL_SO {
    uint32_t ulMaxObjNum;       /* 0: soMaxObjNum */
    uint32_t aulReserved[5];
} TQ7_VAL_OD_CTRL_SO;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_SO, 24);

/* OD stay-threshold record (14 words). */
typedef struct TQ7_VAL_OD_CTRL_SO_TH {
    uint32_t ulThTime;          /* 0: soThTime */
    uint16_t usMaxSizeX;        /* 4 */
    uint16_t usMaxSizeY;        /* 6 */
    uint16_t usMinSizeX;        /* 8 */
    uint16_t usMinSizeY;        /* 10 */
    uint32_t aulReserved[11];   /* 12 */
} TQ7_VAL_OD_CTRL_SO_TH;
TQ7_CHECK_SIZE(TQ7_VAL_OD_CTRL_SO_TH, 56);
TQ7_CHECK_OFFSET(TQ7_VAL_OD_CTRL_SO_TH, usMinSizeY, 10);

/* FD wind record (the VWND payload, 84 bytes): a value and an 80-byte area. */
#define TQ7_VAL_FD_WIND_AREA_SIZE 80
typedef struct TQ7_VAL_FD_WIND {
    uint32_t ulValue;                              /* 0 */
    uint8_t aucArea[TQ7_VAL_FD_WIND_AREA_SIZE];    /* 4 */
} TQ7_VAL_FD_WIND;
TQ7_CHECK_SIZE(TQ7_VAL_FD_WIND, 84);

/* ======================================================================================
 * Parameter blocks (filled by jt_para_read_vuza of libtq7param)
 * ====================================================================================== */

/* OD control record (camera block bytes 12 on). The seven pointers name the sub-records;
 * the caller points them at the library's area table before set_ctrl. */
typedef struct TQ7_VAL_OD_CTRL {
    uint32_t ulReserved;                   /* camera block 12 */
    uint16_t usFlags;                      /* 16: flags */
    uint8_t ucResolution;                  /* 18: resolution */
    uint8_t ucInterval;                    /* 19: interval */
    uint32_t ulDiffImgNum;                 /* 20: diffImgNum */
    TQ7_VAL_OD_CTRL_MASK *pstMask;         /* 24 */
    TQ7_VAL_OD_CTRL_DO *pstDo;             /* 28 */
    TQ7_VAL_OD_CTRL_DO_TH *pstDoTh;        /* 32 */
    TQ7_VAL_OD_CTRL_SO *pstSo;             /* 36 */
    TQ7_VAL_OD_CTRL_SO_TH *pstSoTh;        /* 40 */
    TQ7_VAL_OD_CTRL_VMF *pstVmf;           /* 44 */
    TQ7_VAL_OD_CTRL_MASK *pstDetArea;      /* 48 */
    uint16_t usCropLeft;                   /* record 40: crop of od_codec_para */
    uint16_t usCropTop;                    /* record 42 */
    uint16_t usCropWidth;                  /* record 44 */
    uint16_t usCropHeight;                 /* record 46 */
    uint16_t usGeometry0;                  /* record 48: first geometry word of od_codec_para */
    uint16_t usGeometry1;                  /* record 50: second geometry word */
} TQ7_VAL_OD_CTRL;

/* OD block: ini part (camera bytes 0..11) and the control record. */
typedef struct TQ7_VAL_OD_PARAM {
    uint32_t ulNotifyDetectNum;   /* 0 */
    uint32_t ulNotifyCtrl;        /* 4 */
    uint16_t usDataMode;          /* 8 */
    uint16_t usScalingMode;       /* 10 */
    TQ7_VAL_OD_CTRL stCtrl;       /* camera 12 */
} TQ7_VAL_OD_PARAM;
TQ7_CHECK_OFFSET(TQ7_VAL_OD_PARAM, usDataMode, 8);
TQ7_CHECK_OFFSET(TQ7_VAL_OD_PARAM, usScalingMode, 10);

/* FD control record (camera block bytes 4..31). */
typedef struct TQ7_VAL_FD_CTRL {
    uint32_t ulReserved;          /* camera block 4 */
    uint8_t ucVFlipOn;            /* 8 */
    uint8_t ucDeadBandOn;         /* 9 */
    uint8_t ucAlmMtd;             /* 10 */
    uint8_t ucSizeChkMtd;         /* 11 */
    uint8_t ucFaceTotal;          /* 12 */
    uint8_t ucThreshRatio;        /* 13 */
    uint8_t ucAngle;              /* 14 */
    uint8_t ucAngleMtd;           /* 15 */
    uint16_t usMinSize;           /* 16 */
    uint16_t usMaxSize;           /* 18 */
    void *pvDeadBand;             /* 20: dead-band area (VDED payload) */
    uint32_t ulWind;              /* 24: first word of the wind record */
    void *pvWindArea;             /* 28: the wind record's other 80 bytes */
} TQ7_VAL_FD_CTRL;

/* FD block: ini part (camera bytes 0..3) and the control record. */
typedef struct TQ7_VAL_FD_PARAM {
    uint16_t usNotifyDetectNum;   /* 0 */
    uint16_t usNotifyCtrl;        /* 2 */
    TQ7_VAL_FD_CTRL stCtrl;       /* camera 4 */
} TQ7_VAL_FD_PARAM;
TQ7_CHECK_OFFSET(TQ7_VAL_FD_PARAM, usNotifyCtrl, 2);

/* TA control record (block bytes 4..27; no pointers, offsets below are block offsets). */
typedef struct TQ7_VAL_TA_CTRL {
    uint32_t ulReserved;          /* 4 */
    uint16_t usDfAlarmMtd;        /* 8 */
    uint16_t usDfAlarmTime;       /* 10 */
    uint8_t ucGcRegionSens;       /* 12 */
    uint8_t ucGcAreaRate;         /* 13 */
    uint16_t usGcWaitTime;        /* 14 */
    uint16_t usGcAlarmShape;      /* 16 */
    uint16_t usReserved18;        /* 18: always 0 */
    uint16_t usDfThresh;          /* 20 */
    uint8_t ucDfPixelRate;        /* 22 */
    uint8_t ucDfAreaRate;         /* 23 */
    uint16_t usDfRepeatTh;        /* 24 */
    uint16_t usDfAlarmShape;      /* 26 */
} TQ7_VAL_TA_CTRL;
TQ7_CHECK_SIZE(TQ7_VAL_TA_CTRL, 24);

/* TA block (28 bytes). */
typedef struct TQ7_VAL_TA_PARAM {
    uint16_t usNotifyDetectNum;   /* 0 */
    uint16_t usNotifyCtrl;        /* 2 */
    TQ7_VAL_TA_CTRL stCtrl;       /* 4 */
} TQ7_VAL_TA_PARAM;
TQ7_CHECK_SIZE(TQ7_VAL_TA_PARAM, 28);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl, 4);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usDfAlarmMtd, 8);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usDfAlarmTime, 10);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.ucGcRegionSens, 12);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.ucGcAreaRate, 13);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usGcWaitTime, 14);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usGcAlarmShape, 16);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usReserved18, 18);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usDfThresh, 20);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.ucDfPixelRate, 22);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.ucDfAreaRate, 23);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usDfRepeatTh, 24);
TQ7_CHECK_OFFSET(TQ7_VAL_TA_PARAM, stCtrl.usDfAlarmShape, 26);

/* ======================================================================================
 * Area tables: where the library wants data files and sub-records written
 * ====================================================================================== */

typedef struct TQ7_VAL_AREA {
    void *pvAddr;        /* library memory */
    uint32_t ulSize;     /* bytes available there */
} TQ7_VAL_AREA;

/* OD pairs: 0 mask, 1 detection object, 2 detection threshold, 3 stay object,
 * 4 stay threshold, 5 vmf, 6 detection area. */
#define TQ7_VAL_OD_AREA_MASK 0
#define TQ7_VAL_OD_AREA_DO 1
#define TQ7_VAL_OD_AREA_DO_TH 2
#define TQ7_VAL_OD_AREA_SO 3
#define TQ7_VAL_OD_AREA_SO_TH 4
#define TQ7_VAL_OD_AREA_VMF 5
#define TQ7_VAL_OD_AREA_DET 6
#define TQ7_VAL_OD_AREA_NUM 7
typedef struct TQ7_VAL_OD_AREA_DATA {
    TQ7_VAL_AREA astArea[TQ7_VAL_OD_AREA_NUM];
} TQ7_VAL_OD_AREA_DATA;

/* FD: the dead-band area (its size bounds the VDED payload), then the 80-byte wind area. */
typedef struct TQ7_VAL_FD_AREA_DATA {
    TQ7_VAL_AREA stDeadBand;
    void *pvWindArea;
} TQ7_VAL_FD_AREA_DATA;

/* ======================================================================================
 * Result records (stored as the resource's current frame record)
 * ====================================================================================== */

/* FD result: payload = aulInfo[2], aulInfo[0], aulInfo[1] (words 5, 3, 4), then the data. */
typedef struct TQ7_VAL_FD_RESULT {
    uint8_t *pucData;        /* word 0 */
    uint32_t ulLength;       /* word 1 */
    uint32_t ulTimestamp;    /* word 2 */
    uint32_t aulInfo[3];     /* words 3, 4, 5 */
} TQ7_VAL_FD_RESULT;

/* OD result: aulInfo[2] (word 5) is the record kind, 19 = mask record. */
#define TQ7_VAL_OD_KIND_MASK 19
typedef struct TQ7_VAL_OD_RESULT {
    uint8_t *pucData;        /* word 0 */
    uint32_t ulLength;       /* word 1 */
    uint32_t ulTimestamp;    /* word 2 */
    uint32_t aulInfo[7];     /* words 3..9 */
    uint16_t ausInfo[2];     /* camera bytes 40 and 42 */
} TQ7_VAL_OD_RESULT;

/* TA result (no pointers): payload = words 3, 1, 2; RTP timestamp word 0. */
typedef struct TQ7_VAL_TA_RESULT {
    uint32_t ulTimestamp;    /* 0 */
    uint32_t aulInfo[3];     /* 4: words 1, 2, 3 */
} TQ7_VAL_TA_RESULT;
TQ7_CHECK_SIZE(TQ7_VAL_TA_RESULT, 16);

/* ======================================================================================
 * Calls, in lifecycle order per kind
 * ====================================================================================== */

/* Face detection. */
int tq7_val_fd_open(const TQ7_VAL_FD_PARAM *pstParam);
int tq7_val_fd_get_area_data_mem(uint32_t *pulWord /* not read afterwards */, TQ7_VAL_FD_AREA_DATA *pstArea);
int tq7_val_fd_set_ctrl(const TQ7_VAL_FD_CTRL *pstCtrl);
int tq7_val_fd_start(void);
/* Next result (ulFlags 0); the data stays valid until tq7_val_fd_release_data. */
int tq7_val_fd_get_data(uint32_t ulFlags, TQ7_VAL_FD_RESULT *pstResult);
int tq7_val_fd_release_data(TQ7_VAL_FD_RESULT *pstResult);
int tq7_val_fd_stop(void);
int tq7_val_fd_close(void);

/* Object detection. ulMode is 1 for the _ex calls. */
int tq7_val_od_open_ex(const TQ7_VAL_OD_PARAM *pstParam, uint32_t ulMode);
int tq7_val_od_get_area_data_mem(uint32_t *pulWord /* not read afterwards */, TQ7_VAL_OD_AREA_DATA *pstArea);
/* Fills the scalar fields and geometry of *pstCtrl and points its seven sub-record pointers at
 * the library's current sub-records (valid until the next set_ctrl or the close). */
int tq7_val_od_get_ctrl(TQ7_VAL_OD_CTRL *pstCtrl);
int tq7_val_od_set_ctrl_ex(const TQ7_VAL_OD_CTRL *pstCtrl, uint32_t ulMode);
int tq7_val_od_start(void);
int tq7_val_od_get_data(uint32_t ulFlags, TQ7_VAL_OD_RESULT *pstResult);
int tq7_val_od_release_data(TQ7_VAL_OD_RESULT *pstResult);
int tq7_val_od_stop(void);
int tq7_val_od_close(void);

/* The third detector. Any non-zero status is a failure. */
int tq7_val_ta_open(const TQ7_VAL_TA_PARAM *pstParam);
int tq7_val_ta_set_ctrl_ex(const TQ7_VAL_TA_CTRL *pstCtrl, uint32_t ulMode);
int tq7_val_ta_start(void);
int tq7_val_ta_get_data(uint32_t ulFlags, TQ7_VAL_TA_RESULT *pstResult);
/* Hands the current result back; the argument carries nothing (callers pass null). */
int tq7_val_ta_release_data(void *pvUnused);
int tq7_val_ta_stop(void);
int tq7_val_ta_close(void);

#ifdef __cplusplus
}
#endif

#endif /* TQ7_VUZA_H */
