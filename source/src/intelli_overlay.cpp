// Overlay composition (see intelli_overlay.h).
#include "intelli_overlay.h"

#include <cmath>
#include <cstdio>

namespace {

// Tangents of 22.5 and 67.5 degrees, the borders between the eight 45-degree sectors of
// iIntelliArrowDirection.
constexpr double kTan22 = 0.41421356237309503;
constexpr double kTan67 = 2.414213562373095;
constexpr double kCoordLimit = 1e9;   // far outside any picture, well inside int
constexpr int kIndicatorDiameter = 14;

// Picture size and the metadata-to-picture scale of one composition.
struct Map {
    // The frame before rotation. Boxes are scaled and clipped against this size, and only orient()
    // turns them into the displayed picture: a 1080 x 1920 picture with a rotate flag gives iW
    // 1920 and iH 1080.
    int iW, iH;           // swapped when the picture is rotated
    double dSx, dSy;
    double dX, dY, dRatio;
    uint32_t ulFlags;
};

bool make_map(const IntelliGeometry &g, const EzoomInfo &z, Map *pm)
{
    // Written as a negated >= so that a NaN ratio is refused as well as the 0 of a state that
    // never got an extension. The source sizes are divisors below and must be above 0.
    if (!(z.dRatio >= 1.0) || z.sSourceWidth <= 0 || z.sSourceHeight <= 0) {
        return false;
    }
    const bool bRotated = (z.ulFlags & (EZOOM_ROTATE_A | EZOOM_ROTATE_B)) != 0;
    pm->iW = bRotated ? g.sHeight : g.sWidth;
    pm->iH = bRotated ? g.sWidth : g.sHeight;
    // Picture pixels per metadata unit before zooming: a picture 1920 wide over a source width of
    // 640 gives 3.
    pm->dSx = static_cast<double>(pm->iW) / z.sSourceWidth;
    pm->dSy = static_cast<double>(pm->iH) / z.sSourceHeight;
    pm->dX = z.dX;
    pm->dY = z.dY;
    pm->dRatio = z.dRatio;
    pm->ulFlags = z.ulFlags;
    return true;
}

// Truncates toward zero, bounded first so that no value outside int is converted.
int trunc_bounded(double d)
{
    // The negated comparison also catches NaN, which therefore ends at the lower limit and never
    // reaches the cast, where it would be undefined behaviour.
    if (!(d > -kCoordLimit)) {
        return static_cast<int>(-kCoordLimit);
    }
    if (d > kCoordLimit) {
        return static_cast<int>(kCoordLimit);
    }
    return static_cast<int>(d);
}

// Both corners are inclusive: r and b are the last pixels covered, which is why the mirrored edges
// in orient() use width - 1 and height - 1.
struct Rect {
    int l, t, r, b;
};

// Mirror, flip and rotation of a rectangle already clipped to the unrotated frame; false when
// nothing is left.
bool orient(const Map &m, Rect *p)
{
    // Left and right change places so that l stays the smaller one. In a frame 1920 wide, 100..200
    // becomes 1719..1819.
    if (m.ulFlags & EZOOM_MIRROR) {
        *p = Rect{m.iW - 1 - p->r, p->t, m.iW - 1 - p->l, p->b};
    }
    if (m.ulFlags & EZOOM_FLIP) {
        *p = Rect{p->l, m.iH - 1 - p->b, p->r, m.iH - 1 - p->t};
    }
    // Comes after mirror and flip, which work in the unrotated frame. A turns clockwise (the top
    // left corner goes to the top right), B counterclockwise; with both bits set A wins. The
    // motion vector in od_object goes through the same steps in the same order, so the two must be
    // changed together.
    if (m.ulFlags & EZOOM_ROTATE_A) {
        *p = Rect{m.iH - 1 - p->b, p->l, m.iH - 1 - p->t, p->r};
    } else if (m.ulFlags & EZOOM_ROTATE_B) {
        *p = Rect{p->t, m.iW - 1 - p->r, p->b, m.iW - 1 - p->l};
    }
    return p->r >= p->l && p->b >= p->t;
}

// A box [x0, x1] x [y0, y1] of metadata coordinates in picture coordinates; false: dropped.
bool map_box(const Map &m, double x0, double y0, double x1, double y1, Rect *p)
{
    // The offset is taken off in metadata units, then scale and zoom are applied. The + 1 takes
    // the far edge to the end of the last unit: at offset 0, scale 3 and ratio 1, x 10..19 becomes
    // 30..60.
    Rect r{trunc_bounded((x0 - m.dX) * m.dSx * m.dRatio), trunc_bounded((y0 - m.dY) * m.dSy * m.dRatio),
           trunc_bounded((x1 + 1 - m.dX) * m.dSx * m.dRatio), trunc_bounded((y1 + 1 - m.dY) * m.dSy * m.dRatio)};
    // A box wholly outside is dropped before clipping, because clipping would otherwise pull it
    // onto the picture's border as a thin line.
    if (r.l >= m.iW || r.t >= m.iH || r.r < 0 || r.b < 0) {
        return false;
    }
    r.l = r.l < 0 ? 0 : r.l;
    r.t = r.t < 0 ? 0 : r.t;
    r.r = r.r >= m.iW ? m.iW - 1 : r.r;
    r.b = r.b >= m.iH ? m.iH - 1 : r.b;
    *p = r;
    return orient(m, p);
}

// A mask cell's rectangle: its right and bottom edges are the next cell's start less one.
bool map_cell(const Map &m, const IntelliGeometry &g, int c, int r, Rect *p)
{
    // Metadata units per mask cell. The raw sizes must not be 0; iComposeIntelliOd checks them
    // before it gets here.
    const double dCw = static_cast<double>(g.sCropWidth) / g.sRawWidth;
    const double dCh = static_cast<double>(g.sCropHeight) / g.sRawHeight;
    const double dKx = m.dSx * m.dRatio, dKy = m.dSy * m.dRatio;
    // Edges are computed from the grid position, not by adding up a rounded cell width, so
    // neighbours meet without drift. With 8 units per cell, factor 3 and no offsets, cell 2 covers
    // 48..71 and cell 3 starts at 72.
    Rect q{trunc_bounded((c * dCw + g.sCropLeft - m.dX) * dKx), trunc_bounded((r * dCh + g.sCropTop - m.dY) * dKy),
           trunc_bounded(((c + 1) * dCw + g.sCropLeft - m.dX) * dKx - 1),
           trunc_bounded(((r + 1) * dCh + g.sCropTop - m.dY) * dKy - 1)};
    if (q.l >= m.iW || q.t >= m.iH || q.r < 0 || q.b < 0) {
        return false;
    }
    q.l = q.l < 0 ? 0 : q.l;
    q.t = q.t < 0 ? 0 : q.t;
    q.r = q.r > m.iW ? m.iW - 1 : q.r;
    q.b = q.b >= m.iH ? m.iH - 1 : q.b;
    *p = q;
    return orient(m, p);
}

// Saturates rather than wraps: 40000 becomes 32767, where a plain cast would turn it negative and
// move the item to the other side.
int16_t s16(int i)
{
    return static_cast<int16_t>(i < -32768 ? -32768 : (i > 32767 ? 32767 : i));
}

void set_box(OverlayBox *pst, IntelliColorEntry stColor, const Rect &r, int iWidth, int iStyle)
{
    pst->stColor = stColor;
    pst->sLeft = s16(r.l);
    pst->sTop = s16(r.t);
    pst->sRight = s16(r.r);
    pst->sBottom = s16(r.b);
    pst->iLineWidth = iWidth;
    pst->iStyle = iStyle;
}

void set_indicator(OverlayIndicator *pst, IntelliColorEntry stColor, int iX, int iY)
{
    pst->stColor = stColor;
    pst->sX = s16(iX);
    pst->sY = s16(iY);
    pst->sDiameter = kIndicatorDiameter;
}

IntelliColorEntry od_color(const IntelliDrawSettings &s, uint32_t ulIndex)
{
    // A count outside 1..INTELLI_OD_COLOR_MAX falls back to 1, so the modulo never divides by 0
    // and the index stays inside the table. With 3 colours, id 10 takes entry 1, and an object
    // keeps its colour as long as its id and the settings stay the same.
    const uint32_t ulCount = s.iOdColorCount >= 1 && s.iOdColorCount <= INTELLI_OD_COLOR_MAX
                                 ? static_cast<uint32_t>(s.iOdColorCount)
                                 : 1u;
    return s.astOdColor[ulIndex % ulCount];
}

// Appends one box and, depending on settings and kind, one label and one arrow. It doesn't check
// for room itself: the caller must make sure that each of the three lists has a free entry.
void od_object(const Map &m, const IntelliOdObject &o, const IntelliDrawSettings &s, OverlayOdPart *p)
{
    Rect r{};
    // Returning before any count moves means that an object outside the picture leaves no label or
    // arrow behind.
    if (!map_box(m, o.sLeft, o.sTop, o.sRight, o.sBottom, &r)) {
        return;
    }
    const IntelliColorEntry stColor = od_color(s, o.ulId);
    set_box(&p->astBox[p->iBoxCount++], stColor, r, s.iOdLineWidth, o.sKind == 3 ? OVERLAY_STYLE_SOLID : OVERLAY_STYLE_DASHED);
    // Held as int because negating an int16_t of -32768 would not fit back into 16 bits.
    int iMx = o.sMotionX, iMy = o.sMotionY;
    if (m.ulFlags & EZOOM_MIRROR) {
        iMx = -iMx;
    }
    if (m.ulFlags & EZOOM_FLIP) {
        iMy = -iMy;
    }
    // Turns the vector as orient() turns points, in a y-down system: under A a motion to the right
    // (1, 0) becomes (0, 1), downwards.
    if (m.ulFlags & EZOOM_ROTATE_A) {
        const int i = iMx;
        iMx = -iMy;
        iMy = i;
    } else if (m.ulFlags & EZOOM_ROTATE_B) {
        const int i = iMx;
        iMx = iMy;
        iMy = -i;
    }
    if (s.iLabelFontHeight != 0) {
        OverlayLabel &l = p->astLabel[p->iLabelCount++];
        l.stColor = stColor;
        // Starts the text 2 pixels inside the box's border line. The drawing side may still shift
        // it to keep it within the layer.
        l.sX = s16(r.l + s.iOdLineWidth + 2);
        l.sY = s16(r.t + s.iOdLineWidth + 2);
        l.iFontHeight = s.iLabelFontHeight;
        // One character per object list, '_' where the object is not in it: ucLists 0x9 gives
        // "0__C".
        const char acMarks[5] = {(o.ucLists & 0x1) ? '0' : '_', (o.ucLists & 0x2) ? '1' : '_',
                                 (o.ucLists & 0x4) ? '2' : '_', (o.ucLists & 0x8) ? 'C' : '_', '\0'};
        if (o.sKind == 3) {
            // Shows the motion as oriented above, in whole units: id 17 with lists 0x9 and motion
            // (512, -256) reads "17:0__C:(0.500,-0.250)".
            snprintf(l.acText, sizeof(l.acText), "%u:%s:(%.3lf,%.3lf)", o.ulId, acMarks, iMx / 1024.0, iMy / 1024.0);
        } else {
            // The cast through uint16_t keeps a negative sValue from being sign-extended: -1
            // prints as 65535. The line break makes this a two-line label.
            snprintf(l.acText, sizeof(l.acText), "%u:%s:%u\r\n0x%08X%08X", o.ulId, acMarks,
                     static_cast<unsigned>(static_cast<uint16_t>(o.sValue)), o.ulWordA, o.ulWordB);
        }
    }
    if (s.iOdArrowLineWidth != 0 && o.sKind == 3) {
        const int iDir = iIntelliArrowDirection(iMx, iMy);
        if (iDir != OVERLAY_ARROW_NONE) {
            OverlayArrow &a = p->astArrow[p->iArrowCount++];
            a.stColor = stColor;
            // Centre of the box, on which the arrow is laid: 30..60 gives 45.
            a.sX = s16(r.l + (r.r - r.l + 1) / 2);
            a.sY = s16(r.t + (r.b - r.t + 1) / 2);
            a.iLineWidth = s.iOdArrowLineWidth;
            a.iDirection = iDir;
            a.sLength = s16(16 * s.iOdArrowLineWidth);
        }
    }
}

}   // namespace

int iIntelliArrowDirection(int iMotionX, int iMotionY)
{
    // Vertical motion is handled apart because the slope below divides by iMotionX.
    if (iMotionX == 0) {
        return iMotionY > 0 ? 7 : (iMotionY < 0 ? 1 : OVERLAY_ARROW_NONE);
    }
    // The slope is the same for opposite directions, so the sign of iMotionX picks between the
    // two. As y points down, a positive slope to the right means down and right: (1000, 500) has
    // slope 0.5 and gives 8, while (-1000, -500) gives 0.
    const double dSlope = static_cast<double>(iMotionY) / iMotionX;
    const bool bRight = iMotionX > 0;
    if (dSlope > kTan67) {
        return bRight ? 7 : 1;
    }
    if (dSlope >= kTan22) {
        return bRight ? 8 : 0;
    }
    if (dSlope > -kTan22) {
        return bRight ? 5 : 3;
    }
    if (dSlope >= -kTan67) {
        return bRight ? 2 : 6;
    }
    return bRight ? 1 : 7;
}

int iComposeIntelliOd(const IntelliGeometry *pstGeo, const IntelliOdInfo *pstOd, OverlayOdPart *pstPart,
                      const IntelliDrawSettings *pstSet, const EzoomInfo *pstZoom)
{
    if (pstGeo == nullptr || pstOd == nullptr || pstPart == nullptr || pstSet == nullptr || pstZoom == nullptr) {
        return INTELLI_COMPOSE_EARG;
    }
    // Reset before the zoom check, so that a caller who gets INTELLI_COMPOSE_ENOZOOM holds an
    // empty part and not the previous picture's items.
    pstPart->iBoxCount = pstPart->iLabelCount = pstPart->iArrowCount = 0;
    pstPart->iIndicatorCount = pstPart->iCellCount = 0;
    Map m{};
    if (!make_map(*pstGeo, *pstZoom, &m)) {
        return INTELLI_COMPOSE_ENOZOOM;
    }
    const int iCount = pstOd->iCount < INTELLI_OD_OBJECTS_MAX ? pstOd->iCount : INTELLI_OD_OBJECTS_MAX;
    for (int i = 0; i < iCount; ++i) {
        // Keeps the precondition of od_object: one free entry in each list before each call.
        if (pstPart->iBoxCount >= OVERLAY_OD_BOXES_MAX || pstPart->iLabelCount >= OVERLAY_OD_BOXES_MAX ||
            pstPart->iArrowCount >= OVERLAY_OD_BOXES_MAX) {
            break;
        }
        od_object(m, pstOd->astObject[i], *pstSet, pstPart);
    }
    for (int iBit = 0; iBit < 4 && pstPart->iIndicatorCount < OVERLAY_OD_INDICATORS_MAX; ++iBit) {
        // Placed from the displayed picture size and not through the map, so zoom, mirror and
        // rotation don't move the dots. Rows lie 22 apart (15, 37, 59, 81); FD and TA use the
        // columns 22 and 44 pixels further left, so the 14-pixel dots stay apart.
        if (pstOd->ulMask & (1u << iBit)) {
            set_indicator(&pstPart->astIndicator[pstPart->iIndicatorCount++], pstSet->astOdColor[0], pstGeo->sWidth - 15,
                          15 + 22 * iBit);
        }
    }
    const int iRawW = pstGeo->sRawWidth, iRawH = pstGeo->sRawHeight;
    if (pstOd->ulMaskLen == 0 || iRawW < 1 || iRawH < 1) {
        return INTELLI_COMPOSE_OK;
    }
    // Only a grid whose two bit planes lie inside the data has cells; any other reads -1 in
    // every cell, so a huge announced size costs nothing.
    const uint64_t ullRow = 4ull * ((static_cast<uint64_t>(iRawW) + 31) / 32);
    if (2 * ullRow * static_cast<uint64_t>(iRawH) > pstOd->ulMaskLen) {
        return INTELLI_COMPOSE_OK;
    }
    // Goes column by column, so when the cell list fills up it is the later columns that are lost.
    for (int c = 0; c < iRawW && pstPart->iCellCount < OVERLAY_OD_CELLS_MAX; ++c) {
        for (int r = 0; r < iRawH && pstPart->iCellCount < OVERLAY_OD_CELLS_MAX; ++r) {
            const int v = iIntelliOdMaskCell(pstOd->aucMask, pstOd->ulMaskLen, iRawW, iRawH, c, r);
            Rect q{};
            // 0 is an empty cell and -1 an unreadable one; neither is mapped. Values 1..3 select
            // colour entries 0..2 below.
            if (v <= 0 || !map_cell(m, *pstGeo, c, r, &q)) {
                continue;
            }
            OverlayCell &cell = pstPart->astCell[pstPart->iCellCount++];
            cell.stColor = od_color(*pstSet, static_cast<uint32_t>(v - 1));
            cell.sLeft = s16(q.l);
            cell.sTop = s16(q.t);
            cell.sRight = s16(q.r);
            cell.sBottom = s16(q.b);
        }
    }
    return INTELLI_COMPOSE_OK;
}

int iComposeIntelliFd(const IntelliGeometry *pstGeo, const IntelliFdInfo *pstFd, OverlayFdPart *pstPart,
                      const IntelliDrawSettings *pstSet, const EzoomInfo *pstZoom)
{
    if (pstGeo == nullptr || pstFd == nullptr || pstPart == nullptr || pstSet == nullptr || pstZoom == nullptr) {
        return INTELLI_COMPOSE_EARG;
    }
    pstPart->iBoxCount = pstPart->iLabelCount = pstPart->iIndicatorCount = 0;
    Map m{};
    if (!make_map(*pstGeo, *pstZoom, &m)) {
        return INTELLI_COMPOSE_ENOZOOM;
    }
    const int iCount = pstFd->iCount < INTELLI_FD_FACES_MAX ? pstFd->iCount : INTELLI_FD_FACES_MAX;
    for (int i = 0; i < iCount && pstPart->iBoxCount < OVERLAY_FD_BOXES_MAX; ++i) {
        const IntelliFdFace &f = pstFd->astFace[i];
        Rect r{};
        // Face coordinates are read as unsigned, unlike those of OD objects: a stored -25536
        // stands for 40000.
        if (!map_box(m, static_cast<uint16_t>(f.sLeft), static_cast<uint16_t>(f.sTop), static_cast<uint16_t>(f.sRight),
                     static_cast<uint16_t>(f.sBottom), &r)) {
            continue;
        }
        set_box(&pstPart->astBox[pstPart->iBoxCount++], pstSet->stFdColor, r, pstSet->iFdLineWidth, OVERLAY_STYLE_SOLID);
        // At most one label follows each box, so the loop's limit on boxes bounds the labels too.
        if (pstSet->iLabelFontHeight != 0) {
            OverlayLabel &l = pstPart->astLabel[pstPart->iLabelCount++];
            l.stColor = pstSet->stFdColor;
            l.sX = s16(r.l + pstSet->iFdLineWidth + 2);
            l.sY = s16(r.t + pstSet->iFdLineWidth + 2);
            l.iFontHeight = pstSet->iLabelFontHeight;
            snprintf(l.acText, sizeof(l.acText), "%u", f.ulId);
        }
    }
    for (int iBit = 0; iBit < OVERLAY_FD_INDICATORS_MAX; ++iBit) {
        if (pstFd->ulMask & (1u << iBit)) {
            set_indicator(&pstPart->astIndicator[pstPart->iIndicatorCount++], pstSet->stFdColor, pstGeo->sWidth - 37,
                          15 + 22 * iBit);
        }
    }
    return INTELLI_COMPOSE_OK;
}

int iComposeIntelliTa(const IntelliGeometry *pstGeo, const IntelliTaInfo *pstTa, OverlayTaPart *pstPart,
                      const IntelliDrawSettings *pstSet, const EzoomInfo *pstZoom)
{
    if (pstGeo == nullptr || pstTa == nullptr || pstPart == nullptr || pstSet == nullptr || pstZoom == nullptr) {
        return INTELLI_COMPOSE_EARG;
    }
    pstPart->iIndicatorCount = 0;
    Map m{};
    // Only the verdict counts here: the alarm dots have fixed places and don't use the map, but
    // without usable zoom data they are withheld like the other parts.
    if (!make_map(*pstGeo, *pstZoom, &m)) {
        return INTELLI_COMPOSE_ENOZOOM;
    }
    if (pstTa->ulAlarm1 != 0) {
        set_indicator(&pstPart->astIndicator[pstPart->iIndicatorCount++], pstSet->stTaColor, pstGeo->sWidth - 59, 15);
    }
    if (pstTa->ulAlarm2 != 0) {
        set_indicator(&pstPart->astIndicator[pstPart->iIndicatorCount++], pstSet->stTaColor, pstGeo->sWidth - 59, 37);
    }
    return INTELLI_COMPOSE_OK;
}
