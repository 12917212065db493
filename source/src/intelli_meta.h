// Analytics metadata of the camera's X-META tracks (face detection FD, object detection OD,
// the TA alarms) and the e-zoom words of the video track's 0xABCD header extension: the checks
// that make a payload acceptable, the display states the viewers keep, and the merge of new
// OD and TA data into what is shown. The overlay composition draws from these states.
//
// Every payload is read little-endian, byte by byte, and every length is checked against the
// bytes that are there before anything behind it is read. No state, no allocation; the records
// are fixed-size so that the video pin's thread fills them in place. Reentrant.
#pragma once

#include <cstdint>

#define INTELLI_FD_FACES_MAX 32
#define INTELLI_OD_OBJECTS_MAX 144
#define INTELLI_OD_LISTS_MAX 4
#define INTELLI_OD_LIST_IDS_MAX 72
#define INTELLI_OD_MASK_MAX 38400

#define INTELLI_FD_TYPE 5
#define INTELLI_OD_TYPE_LIST 3
#define INTELLI_OD_TYPE_MASK 19
#define INTELLI_TA_TYPE 4

#define EZOOM_MIRROR 0x01u
#define EZOOM_FLIP 0x02u
#define EZOOM_ROTATE_A 0x10u
#define EZOOM_ROTATE_B 0x20u

struct IntelliFdFace {
    int16_t sFirst;         // first field of the wire record (not used here)
    uint32_t ulId;
    int16_t sLeft, sTop, sRight, sBottom;   // metadata coordinates
    uint8_t ucValue1, ucValue2;             // copied, not used here
    int16_t sValue3;
};

// Replaced whole by each accepted FD payload.
struct IntelliFdInfo {
    uint32_t ulTimestamp;
    uint32_t ulMask;        // indicator bits 0..9
    int iCount;             // 0..32
    IntelliFdFace astFace[INTELLI_FD_FACES_MAX];
};

struct IntelliOdObject {
    int16_t sKind;
    int16_t sValue;         // second value
    uint32_t ulId;
    int16_t sLeft, sTop, sRight, sBottom;   // raw coordinates
    int16_t sMotionX, sMotionY;             // 1/1024 units
    uint32_t ulCopied;                      // copied, not used
    uint32_t ulWordA, ulWordB;
    uint32_t ulTimestamp;                   // of the payload that last brought it
    uint8_t ucLists;                        // list 0..3 give 0x1, 0x2, 0x4, 0x8
};

// Merged from the object lists and masks taken for one picture.
struct IntelliOdInfo {
    uint32_t ulTimestamp;
    int iClear;             // an empty list: cleared once drawn
    uint32_t ulMask;        // indicator bits 0x1, 0x2, 0x4, 0x8
    int iCount;             // 0..144
    IntelliOdObject astObject[INTELLI_OD_OBJECTS_MAX];
    int iMaskEmpty;         // a mask with both header words 0: cleared once drawn
    int16_t sMaskWidth, sMaskHeight;   // cells, when the payload carries them
    uint32_t ulMaskLen;     // 0..38400
    uint8_t aucMask[INTELLI_OD_MASK_MAX];
};

struct IntelliTaInfo {
    uint32_t ulTimestamp;
    int iClear;             // both alarm words 0
    uint32_t ulAlarm1, ulAlarm2;
};

// All zero until the first extension is accepted; a ratio below 1 draws nothing.
struct EzoomInfo {
    double dRatio;
    double dX, dY;
    int16_t sValue1, sValue2;   // kept, not used
    int16_t sSourceWidth, sSourceHeight;
    uint32_t ulFlags;           // EZOOM_*
    uint32_t ulZero;
};

// FD payload into *pstOut (overwritten whatever the result): the face count, or -1 for a null
// argument, another type than 5, a count above 32 or a length other than 12 + 28 x count.
// Callers parse into scratch and copy over the shown state only on success.
int iParseIntelliFd(const uint8_t *pucData, int iLen, uint32_t ulTimestamp, IntelliFdInfo *pstOut);

// OD payload (object list, type 3, or mask, type 19) into *pstOut, which is zeroed first: 0,
// or -1 for a null argument, another type, counts out of range or a length that disagrees
// with what the payload holds. iRawSizeInPayload: the mask carries its width and height (the
// SDP gave a raw size of 0).
int iParseIntelliOd(const uint8_t *pucData, int iLen, int iRawSizeInPayload, uint32_t ulTimestamp,
                    IntelliOdInfo *pstOut);

// Merges a parsed OD state into the shown one: objects by id (list bits kept from both), new
// ones appended up to 144 or put in place of the oldest, indicator masks OR-ed, mask bytes
// OR-ed (same size) or replaced. 0, or -1 for a null argument.
int iMergeIntelliOd(IntelliOdInfo *pstShown, const IntelliOdInfo *pstParsed);

// TA payload into *pstOut, which is zeroed first: 0, or -1 for a null argument, fewer than 12
// bytes or another type than 4.
int iParseIntelliTa(const uint8_t *pucData, int iLen, uint32_t ulTimestamp, IntelliTaInfo *pstOut);

// Timestamp and clear flag from the parsed state, alarm words OR-ed. 0, or -1.
int iMergeIntelliTa(IntelliTaInfo *pstShown, const IntelliTaInfo *pstParsed);

// The 0xABCD extension's words as received (little-endian bytes): 0; -1 for a null argument
// or fewer than 28 bytes; -2 when a word is out of range (*pstOut then unchanged).
int iParseEzoomInfo(const uint32_t *pulWords, int iBytes, EzoomInfo *pstOut);

// One cell of an OD mask of iWidth x iHeight cells held in iLen bytes: 0..3, or -1 for a cell
// outside the grid, a size below 1 or data shorter than the two bit planes.
int iIntelliOdMaskCell(const uint8_t *pucMask, uint32_t ulLen, int iWidth, int iHeight, int iColumn, int iRow);

// Clearing a state sets all of it to zero.
void vClearIntelliFd(IntelliFdInfo *pst);
void vClearIntelliOd(IntelliOdInfo *pst);
void vClearIntelliTa(IntelliTaInfo *pst);
