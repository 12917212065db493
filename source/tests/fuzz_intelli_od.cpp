// Fuzz target: the OD payload parser (first byte: raw size in the payload or not), the merge
// into a shown state that lives across inputs, and composition of the result with the mask
// walk.
#include <cstddef>
#include <cstdint>

#include "intelli_meta.h"
#include "intelli_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static auto *pstShown = new IntelliOdInfo();
    static auto *pstParsed = new IntelliOdInfo();
    static auto *pstOverlay = new OverlayInfo();
    if (ulSize < 1 || ulSize > 50000) {
        return 0;
    }
    if (iParseIntelliOd(pucData + 1, static_cast<int>(ulSize - 1), pucData[0] & 1, 0, pstParsed) != 0) {
        return 0;
    }
    iMergeIntelliOd(pstShown, pstParsed);
    if (pstShown->iCount > 100) {
        vClearIntelliOd(pstShown);   // let later inputs reach the append path again
        iMergeIntelliOd(pstShown, pstParsed);
    }
    const IntelliGeometry stGeo{640, 360, nullptr, 2, pstShown->sMaskWidth, pstShown->sMaskHeight, 3, 5, 1200, 700};
    IntelliDrawSettings stSet{};
    stSet.iLabelFontHeight = 12;
    stSet.iOdLineWidth = 2;
    stSet.iOdArrowLineWidth = 1;
    stSet.iOdColorCount = 3;
    const EzoomInfo stZoom{2.0, 100, 50, 0, 0, 1280, 720, static_cast<uint32_t>(pucData[0] >> 1) & 0x33u, 0};
    iComposeIntelliOd(&stGeo, pstShown, &pstOverlay->stOd, &stSet, &stZoom);
    return 0;
}
