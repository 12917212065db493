// Parsing and merge of the analytics metadata and the e-zoom words (see intelli_meta.h).
#include "intelli_meta.h"

#include <cstring>

namespace {

// Byte sizes of the fixed payload parts. They are also the strides of the parse loops, so a
// record's full size counts even where fewer bytes are read: a face uses bytes up to 19 of its 28,
// an object the first 32 of its 40.
constexpr int kFdHeader = 12;
constexpr int kFdFace = 28;
constexpr int kOdHeader = 16;
constexpr int kOdObject = 40;
constexpr int kTaSize = 12;
// Seven 32-bit words; the eighth, the flags, is optional.
constexpr int kEzoomMin = 28;
constexpr uint32_t kRatioMin = 4096;    // 1.0 in Q12
constexpr uint32_t kRatioMax = 65536;   // 16.0
constexpr uint32_t kFlagsAllowed = EZOOM_MIRROR | EZOOM_FLIP | EZOOM_ROTATE_A | EZOOM_ROTATE_B;

// Little-endian read, byte by byte, so neither alignment nor the host's byte order matters. The
// casts come before the shifts because a top byte of 0x80 or more shifted by 24 as an int would
// run into the sign bit.
uint32_t get32(const uint8_t *puc)
{
    return static_cast<uint32_t>(puc[0]) | static_cast<uint32_t>(puc[1]) << 8 | static_cast<uint32_t>(puc[2]) << 16 |
           static_cast<uint32_t>(puc[3]) << 24;
}

// Little-endian and signed: the bytes FF FF give -1.
int16_t get16(const uint8_t *puc)
{
    return static_cast<int16_t>(static_cast<uint16_t>(puc[0] | puc[1] << 8));
}

// The object list of an OD payload behind its 16-byte header (the length is at least that).
int parse_od_list(const uint8_t *puc, int iLen, uint32_t ulTimestamp, IntelliOdInfo *pst)
{
    const uint32_t ulMask = get32(puc + 4);
    const uint32_t ulCount = get32(puc + 8);
    const uint32_t ulLists = get32(puc + 12);
    // The count is bounded before it is multiplied, so the size sum cannot wrap, and the object
    // loop then needs no length checks of its own.
    if (ulCount > INTELLI_OD_OBJECTS_MAX || ulLists > INTELLI_OD_LISTS_MAX ||
        static_cast<uint32_t>(iLen) < kOdHeader + kOdObject * ulCount) {
        return -1;
    }
    const int iCount = static_cast<int>(ulCount);
    int iAt = kOdHeader;
    for (int i = 0; i < iCount; ++i, iAt += kOdObject) {
        const uint8_t *p = puc + iAt;
        IntelliOdObject &o = pst->astObject[i];
        o.sKind = get16(p);
        o.sValue = get16(p + 2);
        o.ulId = get32(p + 4);
        o.sLeft = get16(p + 8);
        o.sTop = get16(p + 10);
        o.sRight = get16(p + 12);
        o.sBottom = get16(p + 14);
        o.sMotionX = get16(p + 16);
        o.sMotionY = get16(p + 18);
        o.ulCopied = get32(p + 20);
        o.ulWordA = get32(p + 24);
        o.ulWordB = get32(p + 28);
        o.ulTimestamp = ulTimestamp;
    }
    for (uint32_t l = 0; l < ulLists; ++l) {
        if (iLen - iAt < 8) {
            return -1;
        }
        const uint32_t ulKind = get32(puc + iAt);
        const uint32_t ulIds = get32(puc + iAt + 4);
        iAt += 8;
        // The id count is bounded first here too, which keeps 4 * ulIds from wrapping.
        if (ulIds > INTELLI_OD_LIST_IDS_MAX || static_cast<uint32_t>(iLen - iAt) < 4 * ulIds) {
            return -1;
        }
        // Kinds 0 to 3 become the bits 1, 2, 4 and 8. A higher kind sets no bit, but its ids are
        // still walked so that iAt reaches the next list.
        const uint8_t ucBit = ulKind <= 3 ? static_cast<uint8_t>(1u << ulKind) : 0;
        for (uint32_t k = 0; k < ulIds; ++k, iAt += 4) {
            const uint32_t ulId = get32(puc + iAt);
            // Only the first object with the id is tagged; an id without an object is ignored.
            for (int i = 0; i < iCount; ++i) {
                if (pst->astObject[i].ulId == ulId) {
                    pst->astObject[i].ucLists |= ucBit;
                    break;
                }
            }
        }
    }
    // The lists must end exactly at the payload's end; leftover bytes refuse the whole payload.
    if (iAt != iLen) {
        return -1;
    }
    // Set last: after a refusal iCount is still the 0 from clearing, even though object entries
    // may already be filled.
    pst->ulMask = ulMask;
    pst->iCount = iCount;
    pst->iClear = iCount == 0 && ulMask == 0 ? 1 : 0;
    return 0;
}

// The mask follows a 12-byte header, or a 16-byte one when the payload carries the mask's width
// and height, and is preceded by its own length word. With the sizes present, 100 mask bytes need
// iLen = 16 + 4 + 100 = 120. Without them the width and height stay 0.
int parse_od_mask(const uint8_t *puc, int iLen, int iRawSizeInPayload, IntelliOdInfo *pst)
{
    const uint32_t ulHeader1 = get32(puc + 4);
    const uint32_t ulHeader2 = get32(puc + 8);
    int iHeader = 12;
    if (iRawSizeInPayload != 0) {
        pst->sMaskWidth = get16(puc + 12);
        pst->sMaskHeight = get16(puc + 14);
        iHeader = 16;
    }
    if (iLen < iHeader + 4) {
        return -1;
    }
    const uint32_t ulData = get32(puc + iHeader);
    if (ulData > INTELLI_OD_MASK_MAX || static_cast<uint32_t>(iLen) != iHeader + 4 + ulData) {
        return -1;
    }
    memcpy(pst->aucMask, puc + iHeader + 4, ulData);
    pst->ulMaskLen = ulData;
    pst->iMaskEmpty = ulHeader1 == 0 && ulHeader2 == 0 ? 1 : 0;
    return 0;
}

}   // namespace

int iParseIntelliFd(const uint8_t *pucData, int iLen, uint32_t ulTimestamp, IntelliFdInfo *pstOut)
{
    if (pucData == nullptr || pstOut == nullptr || iLen < kFdHeader || get32(pucData) != INTELLI_FD_TYPE) {
        return -1;
    }
    // Unlike the other parsers this one does not clear the output: a refusal leaves it untouched,
    // and entries past iCount keep their old contents.
    const uint32_t ulCount = get32(pucData + 8);
    // The count must describe the bytes exactly: a record cut short or trailing bytes mean the
    // payload was not written as a face list.
    if (ulCount > INTELLI_FD_FACES_MAX || static_cast<uint32_t>(iLen) != kFdHeader + kFdFace * ulCount) {
        return -1;
    }
    pstOut->ulMask = get32(pucData + 4);
    const int iCount = static_cast<int>(ulCount);
    for (int i = 0; i < iCount; ++i) {
        const uint8_t *p = pucData + kFdHeader + kFdFace * i;
        IntelliFdFace &f = pstOut->astFace[i];
        f.sFirst = get16(p);
        f.ulId = get32(p + 4);
        f.sLeft = get16(p + 8);
        f.sTop = get16(p + 10);
        f.sRight = get16(p + 12);
        f.sBottom = get16(p + 14);
        f.ucValue1 = p[16];
        f.ucValue2 = p[17];
        f.sValue3 = get16(p + 18);
    }
    pstOut->iCount = iCount;
    pstOut->ulTimestamp = ulTimestamp;
    return iCount;
}

int iParseIntelliOd(const uint8_t *pucData, int iLen, int iRawSizeInPayload, uint32_t ulTimestamp,
                    IntelliOdInfo *pstOut)
{
    // Sixteen bytes is also the least a mask payload can have (12 of header and the length word),
    // so both parsers may read that far unchecked.
    if (pucData == nullptr || pstOut == nullptr || iLen < kOdHeader) {
        return -1;
    }
    vClearIntelliOd(pstOut);
    pstOut->ulTimestamp = ulTimestamp;
    switch (get32(pucData)) {
    case INTELLI_OD_TYPE_LIST:
        return parse_od_list(pucData, iLen, ulTimestamp, pstOut);
    case INTELLI_OD_TYPE_MASK:
        return parse_od_mask(pucData, iLen, iRawSizeInPayload, pstOut);
    default:
        return -1;
    }
}

// Folds a newly parsed payload into the accumulated state. An object with a known id replaces its
// entry, a new one is appended, and once the array is full it takes the place of the oldest entry.
// Masks accumulate, while the timestamp and the clear flags are those of the latest payload.
int iMergeIntelliOd(IntelliOdInfo *pstShown, const IntelliOdInfo *pstParsed)
{
    if (pstShown == nullptr || pstParsed == nullptr) {
        return -1;
    }
    pstShown->ulTimestamp = pstParsed->ulTimestamp;
    const int iShown = pstShown->iCount < 0 ? 0 : pstShown->iCount;
    int iAppended = 0;
    for (int j = 0; j < pstParsed->iCount && j < INTELLI_OD_OBJECTS_MAX; ++j) {
        const IntelliOdObject &stNew = pstParsed->astObject[j];
        const bool bFull = iShown + iAppended > INTELLI_OD_OBJECTS_MAX - 1;
        int iFound = -1, iOldest = -1;
        int32_t lOldestAge = 0;
        // Only entries present before this merge are searched or evicted, as iShown stays fixed.
        for (int i = 0; i < iShown; ++i) {
            IntelliOdObject &stOld = pstShown->astObject[i];
            if (stOld.ulId == stNew.ulId) {
                iFound = i;
                break;
            }
            // The unsigned difference read as signed survives a timestamp wrap: 5 - 0xFFFFFFFB
            // gives an age of 10. An entry must be older than 0 to be evicted, so one already
            // refreshed by this payload is kept; if none qualifies, the new object is dropped.
            const int32_t lAge = static_cast<int32_t>(pstParsed->ulTimestamp - stOld.ulTimestamp);
            if (bFull && lAge > lOldestAge) {
                lOldestAge = lAge;
                iOldest = i;
            }
        }
        if (iFound >= 0) {
            // The old list bits are saved before the overwrite, so an object keeps the lists it
            // was in earlier.
            const uint8_t ucLists = pstShown->astObject[iFound].ucLists;
            pstShown->astObject[iFound] = stNew;
            pstShown->astObject[iFound].ucLists |= ucLists;
        } else if (iShown + iAppended < INTELLI_OD_OBJECTS_MAX) {
            pstShown->astObject[iShown + iAppended++] = stNew;
        } else if (iOldest >= 0) {
            pstShown->astObject[iOldest] = stNew;
        }
    }
    pstShown->iCount = iShown + iAppended;
    pstShown->ulMask |= pstParsed->ulMask;
    pstShown->ulMaskLen = pstParsed->ulMaskLen > INTELLI_OD_MASK_MAX ? INTELLI_OD_MASK_MAX : pstParsed->ulMaskLen;
    // Bits can be ORed only while both masks have the same dimensions; otherwise the same offset
    // would mean another cell, and the new mask replaces the old one.
    if (pstShown->sMaskWidth == pstParsed->sMaskWidth && pstShown->sMaskHeight == pstParsed->sMaskHeight) {
        // Word by word over the last word's bytes too: the buffer is whole words long.
        const uint32_t ulBytes = (pstShown->ulMaskLen + 3) / 4 * 4;
        for (uint32_t i = 0; i < ulBytes && i < INTELLI_OD_MASK_MAX; ++i) {
            pstShown->aucMask[i] |= pstParsed->aucMask[i];
        }
    } else {
        pstShown->sMaskWidth = pstParsed->sMaskWidth;
        pstShown->sMaskHeight = pstParsed->sMaskHeight;
        memcpy(pstShown->aucMask, pstParsed->aucMask, sizeof(pstShown->aucMask));
    }
    pstShown->iClear = pstParsed->iClear;
    pstShown->iMaskEmpty = pstParsed->iMaskEmpty;
    return 0;
}

int iParseIntelliTa(const uint8_t *pucData, int iLen, uint32_t ulTimestamp, IntelliTaInfo *pstOut)
{
    if (pucData == nullptr || pstOut == nullptr) {
        return -1;
    }
    // Cleared before the type and length checks, so a refused payload leaves zeroed alarms with
    // the new timestamp.
    vClearIntelliTa(pstOut);
    pstOut->ulTimestamp = ulTimestamp;
    if (iLen < kTaSize || get32(pucData) != INTELLI_TA_TYPE) {
        return -1;
    }
    pstOut->ulAlarm1 = get32(pucData + 4);
    pstOut->ulAlarm2 = get32(pucData + 8);
    pstOut->iClear = pstOut->ulAlarm1 == 0 && pstOut->ulAlarm2 == 0 ? 1 : 0;
    return 0;
}

int iMergeIntelliTa(IntelliTaInfo *pstShown, const IntelliTaInfo *pstParsed)
{
    if (pstShown == nullptr || pstParsed == nullptr) {
        return -1;
    }
    pstShown->ulTimestamp = pstParsed->ulTimestamp;
    pstShown->iClear = pstParsed->iClear;
    // Alarm bits only accumulate here; iClear, by contrast, follows the latest payload.
    pstShown->ulAlarm1 |= pstParsed->ulAlarm1;
    pstShown->ulAlarm2 |= pstParsed->ulAlarm2;
    return 0;
}

// Checks every word before writing, so the output is unchanged on failure: -1 for missing or too
// short input, -2 for a value out of range.
int iParseEzoomInfo(const uint32_t *pulWords, int iBytes, EzoomInfo *pstOut)
{
    if (pulWords == nullptr || pstOut == nullptr || iBytes < kEzoomMin) {
        return -1;
    }
    const auto *puc = reinterpret_cast<const uint8_t *>(pulWords);
    // With only 28 bytes the flags word keeps its 0, which passes the flag check.
    uint32_t aul[8] = {};
    for (int i = 0; i < 8 && 4 * i + 4 <= iBytes; ++i) {
        aul[i] = get32(puc + 4 * i);
    }
    if (aul[2] < kRatioMin || aul[2] > kRatioMax) {
        return -2;
    }
    // Below 0x8000 these words fit the int16_t fields without turning negative.
    for (int i = 3; i <= 6; ++i) {
        if (aul[i] >= 0x8000u) {
            return -2;
        }
    }
    if ((aul[7] & ~kFlagsAllowed) != 0) {
        return -2;
    }
    // Q12 fixed point: 6144 gives 1.5. The position words are signed, so 0xFFFFF800 is -2048 and
    // gives -0.5.
    pstOut->dRatio = aul[2] / 4096.0;
    pstOut->dX = static_cast<int32_t>(aul[0]) / 4096.0;
    pstOut->dY = static_cast<int32_t>(aul[1]) / 4096.0;
    pstOut->sValue1 = static_cast<int16_t>(aul[3]);
    pstOut->sValue2 = static_cast<int16_t>(aul[4]);
    pstOut->sSourceWidth = static_cast<int16_t>(aul[5]);
    pstOut->sSourceHeight = static_cast<int16_t>(aul[6]);
    pstOut->ulFlags = aul[7];
    pstOut->ulZero = 0;
    return 0;
}

// Reads one cell's value, 0 to 3, from two bit planes stored one after the other: the first gives
// the low bit, the second the high bit. Returns -1 for a cell outside the mask or a buffer too
// short for both planes.
int iIntelliOdMaskCell(const uint8_t *pucMask, uint32_t ulLen, int iWidth, int iHeight, int iColumn, int iRow)
{
    if (pucMask == nullptr || iWidth < 1 || iHeight < 1 || iColumn < 0 || iRow < 0 || iColumn >= iWidth ||
        iRow >= iHeight) {
        return -1;
    }
    // Rows are padded to whole 32-bit words, and 64-bit arithmetic keeps large sizes from
    // wrapping. Width 40 gives 8 bytes a row; with height 30 a plane is 240 bytes and ulLen must
    // be at least 480.
    const uint64_t ullRow = 4ull * ((static_cast<uint64_t>(iWidth) + 31) / 32);
    const uint64_t ullPlane = ullRow * static_cast<uint64_t>(iHeight);
    if (2 * ullPlane > ulLen) {
        return -1;
    }
    // Columns run from the lowest bit of each byte: in that mask, column 10 of row 1 is bit 2 of
    // byte 8 + 1 = 9, and of byte 249 for the second plane.
    const uint64_t ullAt = static_cast<uint64_t>(iRow) * ullRow + static_cast<uint64_t>(iColumn) / 8;
    const int iBit = iColumn % 8;
    return ((pucMask[ullAt] >> iBit) & 1) + 2 * ((pucMask[ullPlane + ullAt] >> iBit) & 1);
}

void vClearIntelliFd(IntelliFdInfo *pst)
{
    if (pst != nullptr) {
        memset(pst, 0, sizeof(*pst));
    }
}

void vClearIntelliOd(IntelliOdInfo *pst)
{
    if (pst != nullptr) {
        memset(pst, 0, sizeof(*pst));
    }
}

void vClearIntelliTa(IntelliTaInfo *pst)
{
    if (pst != nullptr) {
        memset(pst, 0, sizeof(*pst));
    }
}
