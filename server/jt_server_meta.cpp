// Metadata payload writers and the e-zoom extension builder. Called by the sender threads on
// their own buffers; no state, no lock.
#include "jt_server_meta.h"

#include <cstring>

#include "jt_common_debug.h"

namespace {

// Shifting picks the bytes by value, so the low byte comes first whatever the host's byte order,
// and pucOut needs no alignment: 0x0000ABCD is stored as CD AB 00 00. There is no bounds check
// here; callers test the buffer size first.
void vPut32(uint8_t *pucOut, uint32_t ulValue)
{
    pucOut[0] = static_cast<uint8_t>(ulValue);
    pucOut[1] = static_cast<uint8_t>(ulValue >> 8);
    pucOut[2] = static_cast<uint8_t>(ulValue >> 16);
    pucOut[3] = static_cast<uint8_t>(ulValue >> 24);
}

void vPut16(uint8_t *pucOut, uint16_t usValue)
{
    pucOut[0] = static_cast<uint8_t>(usValue);
    pucOut[1] = static_cast<uint8_t>(usValue >> 8);
}

// The data may be absent only when it is empty.
bool bDataOk(const uint8_t *pucData, uint32_t ulLen)
{
    return ulLen == 0 || pucData != nullptr;
}

// The sum is taken in 64 bits so that a length near the 32-bit limit cannot wrap to a small
// number. A negative iSize is rejected before the cast, which would turn it into a huge size. An
// exact fit passes: 16 + 6944 needs iSize 6960.
bool bFits(uint32_t ulHeader, uint32_t ulLen, const uint8_t *pucOut, int iSize)
{
    return pucOut != nullptr && iSize >= 0 && static_cast<uint64_t>(ulHeader) + ulLen <= static_cast<uint64_t>(iSize);
}

// One little-endian word as it lies in memory, so that it goes on the wire unchanged.
uint32_t ulWireWord(uint32_t ulValue)
{
    // On a little-endian host the word comes back as it was; on a big-endian one its bytes are
    // swapped. memcpy moves them without breaking aliasing or alignment rules.
    uint8_t aucBytes[4];
    vPut32(aucBytes, ulValue);
    uint32_t ulWord = 0;
    std::memcpy(&ulWord, aucBytes, sizeof(ulWord));
    return ulWord;
}

}  // namespace

// The face count must match the data exactly: 2 faces need 56 bytes and give a 68-byte payload,
// while no faces give the 12-byte header alone. The product is 64-bit because a count of
// 0x40000000 times 28 would wrap to 0 in 32 bits and pass as empty data.
int jt_iServerMetaFdWrite(const IntelliFdFrame *pstFrame, uint8_t *pucOut, int iSize)
{
    if (pstFrame == nullptr || !bDataOk(pstFrame->pucData, pstFrame->ulDataLen)) {
        JT_ERR("[null argument]");
        return -1;
    }
    // The count tells viewers how many records to read: it must match the bytes sent.
    if (pstFrame->ulDataLen > JT_META_FD_DATA_MAX ||
        static_cast<uint64_t>(pstFrame->ulCount) * JT_META_FD_FACE != pstFrame->ulDataLen) {
        JT_ERR("[FD length:%u][count:%u]", pstFrame->ulDataLen, pstFrame->ulCount);
        return -1;
    }
    if (!bFits(JT_META_FD_HEADER, pstFrame->ulDataLen, pucOut, iSize)) {
        JT_ERR("[FD buffer:%d]", iSize);
        return -1;
    }
    vPut32(pucOut, pstFrame->ulType);
    vPut32(pucOut + 4, pstFrame->ulMask);
    vPut32(pucOut + 8, pstFrame->ulCount);
    // With no data the pointer may be null, and memcpy must not receive a null pointer even for
    // zero bytes.
    if (pstFrame->ulDataLen > 0) {
        std::memcpy(pucOut + JT_META_FD_HEADER, pstFrame->pucData, pstFrame->ulDataLen);
    }
    return static_cast<int>(JT_META_FD_HEADER + pstFrame->ulDataLen);
}

int jt_iServerMetaOdWrite(const IntelliOdFrame *pstFrame, uint8_t *pucOut, int iSize)
{
    if (pstFrame == nullptr || !bDataOk(pstFrame->pucData, pstFrame->ulDataLen)) {
        JT_ERR("[null argument]");
        return -1;
    }
    // The count limit is tested before the multiplication, so the 32-bit product stays at or below
    // 144 * 40 = 5760. The records may be shorter than the data, unlike FD, because the membership
    // lists follow them.
    if (pstFrame->ulDataLen > JT_META_OD_DATA_MAX || pstFrame->ulCount > JT_META_OD_OBJECTS_MAX ||
        pstFrame->ulListCount > JT_META_OD_LISTS_MAX || pstFrame->ulCount * JT_META_OD_OBJECT > pstFrame->ulDataLen) {
        JT_ERR("[OD length:%u][count:%u][lists:%u]", pstFrame->ulDataLen, pstFrame->ulCount, pstFrame->ulListCount);
        return -1;
    }
    if (!bFits(JT_META_OD_HEADER, pstFrame->ulDataLen, pucOut, iSize)) {
        JT_ERR("[OD buffer:%d]", iSize);
        return -1;
    }
    vPut32(pucOut, pstFrame->ulKind);
    vPut32(pucOut + 4, pstFrame->ulMask);
    vPut32(pucOut + 8, pstFrame->ulCount);
    vPut32(pucOut + 12, pstFrame->ulListCount);
    if (pstFrame->ulDataLen > 0) {
        std::memcpy(pucOut + JT_META_OD_HEADER, pstFrame->pucData, pstFrame->ulDataLen);
    }
    return static_cast<int>(JT_META_OD_HEADER + pstFrame->ulDataLen);
}

int jt_iServerMetaOdMaskWrite(const IntelliOdMaskFrame *pstFrame, uint8_t *pucOut, int iSize)
{
    if (pstFrame == nullptr || !bDataOk(pstFrame->pucData, pstFrame->ulDataLen)) {
        JT_ERR("[null argument]");
        return -1;
    }
    // Two bit planes of height rows of ceil(width / 32) words must lie inside the data.
    const uint64_t ullPlanes = 2ULL * pstFrame->usHeight * ((pstFrame->usWidth + 31U) / 32U) * 4U;
    // For 100 x 30 cells a row takes 4 words, so the planes need 2 * 30 * 4 * 4 = 960 bytes.
    // Longer data is accepted and copied whole.
    if (pstFrame->ulDataLen > JT_META_OD_MASK_DATA_MAX || ullPlanes > pstFrame->ulDataLen) {
        JT_ERR("[OD mask length:%u][%ux%u]", pstFrame->ulDataLen, pstFrame->usWidth, pstFrame->usHeight);
        return -1;
    }
    if (!bFits(JT_META_OD_MASK_HEADER, pstFrame->ulDataLen, pucOut, iSize)) {
        JT_ERR("[OD mask buffer:%d]", iSize);
        return -1;
    }
    vPut32(pucOut, pstFrame->ulKind);
    vPut32(pucOut + 4, pstFrame->ulHeader1);
    vPut32(pucOut + 8, pstFrame->ulHeader2);
    // Width and height share one 32-bit slot, which puts the data length at offset 16.
    vPut16(pucOut + 12, pstFrame->usWidth);
    vPut16(pucOut + 14, pstFrame->usHeight);
    vPut32(pucOut + 16, pstFrame->ulDataLen);
    if (pstFrame->ulDataLen > 0) {
        std::memcpy(pucOut + JT_META_OD_MASK_HEADER, pstFrame->pucData, pstFrame->ulDataLen);
    }
    return static_cast<int>(JT_META_OD_MASK_HEADER + pstFrame->ulDataLen);
}

int jt_iServerMetaTaWrite(const IntelliTaFrame *pstFrame, uint8_t *pucOut, int iSize)
{
    // The layout has no variable part, so one size comparison is enough; it also rejects a
    // negative iSize.
    if (pstFrame == nullptr || pucOut == nullptr || iSize < JT_META_TA_SIZE) {
        JT_ERR("[TA buffer:%d]", iSize);
        return -1;
    }
    vPut32(pucOut, pstFrame->ulType);
    vPut32(pucOut + 4, pstFrame->ulAlarm1);
    vPut32(pucOut + 8, pstFrame->ulAlarm2);
    return JT_META_TA_SIZE;
}

int jt_iServerMetaOdFromResult(const uint8_t *pucData, uint32_t ulLen, const uint32_t aulWords[7], uint16_t usWidth,
                               uint16_t usHeight, uint8_t *pucOut, int iSize)
{
    if (aulWords == nullptr) {
        JT_ERR("[null argument]");
        return -1;
    }
    // aulWords[i] is result word 3 + i; word 6 is not sent.
    if (aulWords[2] == JT_META_OD_MASK_KIND) {
        const IntelliOdMaskFrame stMask{aulWords[2], aulWords[5], aulWords[6], usWidth, usHeight, pucData, ulLen};
        return jt_iServerMetaOdMaskWrite(&stMask, pucOut, iSize);
    }
    // The initialisers follow the struct's field order, not the word order: words 5, 3, 4 and 7.
    // The mask sizes are not used for a list.
    const IntelliOdFrame stList{aulWords[2], aulWords[0], aulWords[1], aulWords[4], pucData, ulLen};
    return jt_iServerMetaOdWrite(&stList, pucOut, iSize);
}

// The record points into itself, so a plain copy would still refer to the original's words. It
// must stay in place until the packet has been sent.
void jt_vServerEzoomExtensionSet(const venc_frame_info *pstInfo, EzoomExtension *pstExt)
{
    if (pstInfo == nullptr || pstExt == nullptr) {
        return;
    }
    // This order is the order on the wire.
    const uint32_t aulValues[JT_EZOOM_WORDS] = {
        pstInfo->aulExtra[4], pstInfo->aulExtra[5], pstInfo->aulInfo[4], pstInfo->aulExtra[0],
        pstInfo->aulExtra[1], pstInfo->aulExtra[2], pstInfo->aulExtra[3], pstInfo->aulExtra[6],
    };
    for (int i = 0; i < JT_EZOOM_WORDS; ++i) {
        pstExt->aulWord[i] = ulWireWord(aulValues[i]);
    }
    pstExt->stExt.usProfile = JT_EZOOM_PROFILE;
    // The length counts 32-bit words, not bytes: 8 stands for 32 bytes.
    pstExt->stExt.usLength = JT_EZOOM_WORDS;
    pstExt->stExt.pulData = pstExt->aulWord;
}
