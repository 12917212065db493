// Wire layouts of the metadata tracks (X-META-FD, X-META-OD, X-META-TA) and of the e-zoom RTP
// header extension (profile 0xABCD) on the video track. Every multi-byte field is written
// little-endian, field by field; detector and zoom values pass through unread.
//
// Threads: called by the sender threads, each with its own records and buffers. No state.
#pragma once

#include <cstdint>

#include "jt_enc.h"
#include "rtp.h"

#define JT_META_FD_HEADER 12
#define JT_META_FD_FACE 28
#define JT_META_FD_DATA_MAX 896     // 32 faces
#define JT_META_OD_HEADER 16
#define JT_META_OD_OBJECT 40
#define JT_META_OD_OBJECTS_MAX 144
#define JT_META_OD_LISTS_MAX 4
#define JT_META_OD_DATA_MAX 6944    // 144 objects and four lists of 72 ids
#define JT_META_OD_MASK_HEADER 20
#define JT_META_OD_MASK_DATA_MAX 6940
#define JT_META_OD_MASK_KIND 19     // OD result word 5 that selects the mask layout
#define JT_META_TA_SIZE 12
#define JT_META_PAYLOAD_MAX (JT_META_OD_HEADER + JT_META_OD_DATA_MAX)   // largest payload
#define JT_EZOOM_PROFILE 0xABCD
#define JT_EZOOM_WORDS 8

// FD result as the payload carries it (from the FD result words 5, 3, 4 and the data).
struct IntelliFdFrame {
    uint32_t ulType;         // word 5; viewers accept only 5
    uint32_t ulMask;         // word 3
    uint32_t ulCount;        // word 4: faces, 0..32
    const uint8_t *pucData;  // ulCount face records of 28 bytes, copied unchanged
    uint32_t ulDataLen;
};

// OD object list (OD result word 5 other than 19).
struct IntelliOdFrame {
    uint32_t ulKind;         // word 5
    uint32_t ulMask;         // word 3
    uint32_t ulCount;        // word 4: objects, 0..144
    uint32_t ulListCount;    // word 7: membership lists, 0..4
    const uint8_t *pucData;  // object records, then the lists
    uint32_t ulDataLen;
};

// OD mask (OD result word 5 = 19).
struct IntelliOdMaskFrame {
    uint32_t ulKind;         // word 5 (19)
    uint32_t ulHeader1;      // word 8
    uint32_t ulHeader2;      // word 9
    uint16_t usWidth;        // cells
    uint16_t usHeight;
    const uint8_t *pucData;  // two bit planes
    uint32_t ulDataLen;      // word 1
};

// TA result: exactly 12 bytes on the wire.
struct IntelliTaFrame {
    uint32_t ulType;         // word 3; viewers accept only 4
    uint32_t ulAlarm1;       // word 1
    uint32_t ulAlarm2;       // word 2
};

// The e-zoom header extension: the words as they go on the wire, and the rtp_ext record that
// points at them (profile 0xABCD, 8 words) for rtp_send_rtpext.
struct EzoomExtension {
    uint32_t aulWord[JT_EZOOM_WORDS];
    rtp_ext stExt;
};

// Each writer: the payload's length in pucOut; -1 with an [ERR] line when the data is longer
// than the layout allows, disagrees with its counts, or the payload does not fit iSize. Nothing
// is copied unless every check passed.
int jt_iServerMetaFdWrite(const IntelliFdFrame *pstFrame, uint8_t *pucOut, int iSize);
int jt_iServerMetaOdWrite(const IntelliOdFrame *pstFrame, uint8_t *pucOut, int iSize);
int jt_iServerMetaOdMaskWrite(const IntelliOdMaskFrame *pstFrame, uint8_t *pucOut, int iSize);
int jt_iServerMetaTaWrite(const IntelliTaFrame *pstFrame, uint8_t *pucOut, int iSize);

// The OD payload from an OD result (data, its length, words 3..9 in aulWords[0..6], the two
// 16-bit mask sizes): the mask layout when word 5 is 19, else the object list. As the writers.
int jt_iServerMetaOdFromResult(const uint8_t *pucData, uint32_t ulLen, const uint32_t aulWords[7], uint16_t usWidth,
                               uint16_t usHeight, uint8_t *pucOut, int iSize);

// Fills the extension from a picture's frame information: position x, y (extra[4], extra[5]),
// ratio (info[4]), the four further values (extra[0..3]) and the orientation flags (extra[6]);
// stExt points at the words.
void jt_vServerEzoomExtensionSet(const venc_frame_info *pstInfo, EzoomExtension *pstExt);
