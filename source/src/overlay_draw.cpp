// Overlay drawing order over a canvas (see overlay_draw.h).
#include "overlay_draw.h"

namespace {

// cos 45 degrees / 2: the half diagonal of an arrow of length 1.
constexpr double kHalfDiagonal = 0.3535533905932740;
constexpr int kStatisticsMargin = 10;

void draw_box(const OverlayCanvas &c, const OverlayBox &b)
{
    // At least 1, which also keeps the dash step below above 0 so that the loops end.
    const int w = b.iLineWidth > 0 ? b.iLineWidth : 1;
    const uint32_t ul = b.stColor.ulColor;
    // Box edges are inclusive while the canvas calls take an exclusive far edge, hence the + 1.
    const int r = b.sRight + 1, bo = b.sBottom + 1;
    if (b.iStyle != OVERLAY_STYLE_DASHED) {
        c.pfFrame(c.pvUser, b.sLeft, b.sTop, r, bo, w, ul);
        return;
    }
    // Dashes of 5 x w separated by gaps of 5 x w, each cut at the box's far edge.
    const int iRun = 5 * w;
    // Top and bottom are dashed in step, with the line width growing inwards. With w 2 and x from
    // 0 to 24, the dashes cover 0..9 and 20..24.
    for (int x = b.sLeft; x < r; x += 2 * iRun) {
        const int xe = x + iRun < r ? x + iRun : r;
        c.pfFill(c.pvUser, x, b.sTop, xe, b.sTop + w, ul);
        c.pfFill(c.pvUser, x, bo - w, xe, bo, ul);
    }
    for (int y = b.sTop; y < bo; y += 2 * iRun) {
        const int ye = y + iRun < bo ? y + iRun : bo;
        c.pfFill(c.pvUser, b.sLeft, y, b.sLeft + w, ye, ul);
        c.pfFill(c.pvUser, r - w, y, r, ye, ul);
    }
}

void draw_arrow(const OverlayCanvas &c, const OverlayArrow &a)
{
    int p[8];
    // The points are only filled in on success, so p must not be read after a false.
    if (!bOverlayArrowPoints(a.iDirection, a.sLength, a.sX, a.sY, p)) {
        return;
    }
    const int w = a.iLineWidth > 0 ? a.iLineWidth : 1;
    // The shaft from start to tip, then the two head strokes, both beginning at the tip p[2],
    // p[3].
    c.pfLine(c.pvUser, p[0], p[1], p[2], p[3], w, a.stColor.ulColor);
    c.pfLine(c.pvUser, p[2], p[3], p[4], p[5], w, a.stColor.ulColor);
    c.pfLine(c.pvUser, p[2], p[3], p[6], p[7], w, a.stColor.ulColor);
}

void draw_indicator(const OverlayCanvas &c, const OverlayIndicator &i)
{
    // The position is the centre: a diameter of 14 reaches 7 pixels to each side.
    const int h = i.sDiameter / 2;
    c.pfEllipse(c.pvUser, i.sX - h, i.sY - h, i.sX + h, i.sY + h, i.stColor.ulColor);
}

// Moves a label inside the layer: ending one pixel before the right or bottom edge when it
// would reach it, at 0 when it is larger than the layer.
int fit(int iAt, int iSize, int iLimit)
{
    // With a limit of 1920, a 50-pixel text at 1900 moves to 1869 and ends at 1919.
    if (iAt + iSize >= iLimit) {
        iAt = iLimit - iSize - 1;
    }
    return iAt < 0 ? 0 : iAt;
}

// Measures with the font in force, so the caller must have selected one through pfFont. The size
// is needed first because both the shift and the text rectangle depend on it.
void draw_label(const OverlayCanvas &c, const OverlayLabel &l, int iMode, int iWidth, int iHeight)
{
    int w = 0, h = 0;
    c.pfMeasure(c.pvUser, l.acText, &w, &h);
    const int x = fit(l.sX, w, iWidth), y = fit(l.sY, h, iHeight);
    c.pfText(c.pvUser, x, y, x + w, y + h, l.acText, iMode, l.stColor.ulColor);
}

}   // namespace

bool bOverlayArrowPoints(int iDirection, int iLength, int x, int y, int aiOut[8])
{
    // Integer steps for the whole table: length 16 gives h 8, q 4 and m 5. Using m on the
    // diagonals keeps a slanted arrow about as long as a straight one.
    const int h = iLength / 2, q = iLength / 4, m = static_cast<int>(kHalfDiagonal * iLength);
    // start x, y, tip x, y, head 1 x, y, head 2 x, y, by direction.
    const int aTable[9][8] = {
        {x + m, y + m, x - m, y - m, x, y - m, x - m, y},
        {x, y + h, x, y - h, x + q, y - q, x - q, y - q},
        {x - m, y + m, x + m, y - m, x, y - m, x + m, y},
        {x + h, y, x - h, y, x - q, y - q, x - q, y + q},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {x - h, y, x + h, y, x + q, y - q, x + q, y + q},
        {x + m, y - m, x - m, y + m, x, y + m, x - m, y},
        {x, y - h, x, y + h, x + q, y + q, x - q, y + q},
        {x - m, y - m, x + m, y + m, x, y + m, x + m, y},
    };
    // Tested before the table is indexed; aiOut stays untouched for a direction without an arrow.
    if (iDirection < 0 || iDirection > 8 || iDirection == OVERLAY_ARROW_NONE) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        aiOut[i] = aTable[iDirection][i];
    }
    return true;
}

// Paints in call order, later items over earlier ones, and reports through *pfAlpha the opacity
// that goes with what was drawn.
int iDrawOverlayOn(const OverlayCanvas *pstCanvas, const OverlayInfo *pstInfo, int iWidth, int iHeight, float *pfAlpha)
{
    if (pstCanvas == nullptr || pstInfo == nullptr || pfAlpha == nullptr) {
        return -1;
    }
    const OverlayCanvas &c = *pstCanvas;
    const OverlayOdPart &od = pstInfo->stOd;
    const OverlayFdPart &fd = pstInfo->stFd;
    const OverlayTaPart &ta = pstInfo->stTa;
    // Covers the whole layer first, so nothing of the previous drawing remains.
    c.pfFill(c.pvUser, 0, 0, iWidth, iHeight, OVERLAY_COLOR_KEY);
    *pfAlpha = 1.0f;
    // Mask cells replace everything in the other branch: while there is even one, no boxes,
    // arrows, indicators or labels are drawn, those of FD and TA included.
    if (od.iCellCount >= 1) {
        // The array size bounds the loop along with the count, here and in the loops below, so a
        // count that is too large can't read past the array.
        for (int i = 0; i < od.iCellCount && i < OVERLAY_OD_CELLS_MAX; ++i) {
            const OverlayCell &k = od.astCell[i];
            c.pfFill(c.pvUser, k.sLeft, k.sTop, k.sRight + 1, k.sBottom + 1, k.stColor.ulColor);
        }
        *pfAlpha = OVERLAY_ALPHA_CELLS;
    } else {
        for (int i = 0; i < od.iBoxCount && i < OVERLAY_OD_BOXES_MAX; ++i) {
            draw_box(c, od.astBox[i]);
        }
        for (int i = 0; i < fd.iBoxCount && i < OVERLAY_FD_BOXES_MAX; ++i) {
            draw_box(c, fd.astBox[i]);
        }
        for (int i = 0; i < od.iArrowCount && i < OVERLAY_OD_BOXES_MAX; ++i) {
            draw_arrow(c, od.astArrow[i]);
        }
        for (int i = 0; i < od.iIndicatorCount && i < OVERLAY_OD_INDICATORS_MAX; ++i) {
            draw_indicator(c, od.astIndicator[i]);
        }
        for (int i = 0; i < fd.iIndicatorCount && i < OVERLAY_FD_INDICATORS_MAX; ++i) {
            draw_indicator(c, fd.astIndicator[i]);
        }
        for (int i = 0; i < ta.iIndicatorCount && i < OVERLAY_TA_INDICATORS_MAX; ++i) {
            draw_indicator(c, ta.astIndicator[i]);
        }
        // One font serves all labels, its height taken from the first OD label or, without any,
        // the first FD label. Heights set in later labels have no effect.
        const OverlayLabel *pstFirst = od.iLabelCount > 0 ? &od.astLabel[0] : (fd.iLabelCount > 0 ? &fd.astLabel[0] : nullptr);
        if (pstFirst != nullptr && pstFirst->iFontHeight >= 1 && c.pfFont(c.pvUser, pstFirst->iFontHeight, 0) == 0) {
            for (int i = 0; i < od.iLabelCount && i < OVERLAY_OD_BOXES_MAX; ++i) {
                // OD labels can hold a line break, FD labels are a single number, hence the
                // different text modes.
                draw_label(c, od.astLabel[i], OVERLAY_TEXT_LINES, iWidth, iHeight);
            }
            for (int i = 0; i < fd.iLabelCount && i < OVERLAY_FD_BOXES_MAX; ++i) {
                draw_label(c, fd.astLabel[i], OVERLAY_TEXT_SINGLE, iWidth, iHeight);
            }
            // Called only after pfFont returned 0; each successful selection is paired with one
            // release.
            c.pfFontDone(c.pvUser);
        }
    }
    // Outside the branches above, so this text appears over mask cells as well as over boxes, and
    // last of all. On a 1920 x 1080 layer it gets the area from (10, 10) to (1910, 1070).
    if (pstInfo->pcPlayInfo != nullptr && pstInfo->iPlayInfoSize > 0 &&
        c.pfFont(c.pvUser, pstInfo->iPlayInfoSize, 1) == 0) {
        c.pfText(c.pvUser, kStatisticsMargin, kStatisticsMargin, iWidth - kStatisticsMargin, iHeight - kStatisticsMargin,
                 pstInfo->pcPlayInfo, OVERLAY_TEXT_WRAP, OVERLAY_TEXT_COLOR);
        c.pfFontDone(c.pvUser);
    }
    return 0;
}
