// Fuzz target: the FD payload parser, then composition of what it accepted.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "intelli_meta.h"
#include "intelli_overlay.h"

// Hands the raw input to iParseIntelliFd and, when the result is not negative, composes the parsed
// faces at 640x360 through an e-zoom; the parsed info and the overlay are static, so both keep
// their state from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static auto *pstFd = new IntelliFdInfo();
    static auto *pstOverlay = new OverlayInfo();
    if (ulSize > 8192) {
        return 0;
    }
    // A result of 0 goes on to composition too.
    if (iParseIntelliFd(pucData, static_cast<int>(ulSize), 0, pstFd) < 0) {
        return 0;
    }
    const IntelliGeometry stGeo{640, 360, nullptr, 2, 0, 0, 0, 0, 0, 0};
    IntelliDrawSettings stSet{};
    stSet.iLabelFontHeight = 12;
    stSet.iFdLineWidth = 2;
    stSet.iOdColorCount = 1;
    const EzoomInfo stZoom{1.0, 0, 0, 0, 0, 1280, 720, 0, 0};
    iComposeIntelliFd(&stGeo, pstFd, &pstOverlay->stFd, &stSet, &stZoom);
    return 0;
}
