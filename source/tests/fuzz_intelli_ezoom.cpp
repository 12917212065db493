// Fuzz target: the e-zoom extension words, then an FD composition through them (the mapping
// must stay inside int for any accepted words).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "intelli_meta.h"
#include "intelli_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static auto *pstOverlay = new OverlayInfo();
    if (ulSize < 8 || ulSize > 8 + 64) {
        return 0;
    }
    // The first 8 bytes: one face's corners; the rest: the words, in a buffer of their size.
    uint32_t aulWords[16] = {};
    const size_t ulBytes = ulSize - 8;
    memcpy(aulWords, pucData + 8, ulBytes);
    EzoomInfo stZoom{};
    if (iParseEzoomInfo(aulWords, static_cast<int>(ulBytes), &stZoom) != 0) {
        return 0;
    }
    IntelliFdInfo stFd{};
    stFd.iCount = 1;
    stFd.ulMask = 0x3FF;
    memcpy(&stFd.astFace[0].sLeft, pucData, 2);
    memcpy(&stFd.astFace[0].sTop, pucData + 2, 2);
    memcpy(&stFd.astFace[0].sRight, pucData + 4, 2);
    memcpy(&stFd.astFace[0].sBottom, pucData + 6, 2);
    const IntelliGeometry stGeo{640, 360, nullptr, 2, 0, 0, 0, 0, 0, 0};
    IntelliDrawSettings stSet{};
    stSet.iLabelFontHeight = 12;
    stSet.iFdLineWidth = 2;
    stSet.iOdColorCount = 1;
    iComposeIntelliFd(&stGeo, &stFd, &pstOverlay->stFd, &stSet, &stZoom);
    return 0;
}
