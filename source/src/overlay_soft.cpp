// RGB32 software overlay layer (see overlay_soft.h). The glyphs come from the platform's font
// source (overlay_soft_font.h): FreeType on Linux, GDI's glyph bitmaps on Windows.
#include "overlay_soft.h"

#include "overlay_soft_font.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

// At the limit a layer holds 8192 x 8192 = 67,108,864 pixels, so index sums fit easily in size_t
// and pitch sums in int.
constexpr int kSizeMax = 8192;
constexpr int kFontSlots = 4;
constexpr int kSingleLineMax = 128;

}   // namespace

// State shared by all canvas functions, which receive it as their pv argument. cv_font points
// pstFont at an entry of astFont, and the measuring and text functions do nothing while it is
// null. vecPixels gets its size once, at creation, and holds rows of iWidth pixels without
// padding.
struct OverlaySoftLayer {
    int iWidth = 0, iHeight = 0;
    std::vector<uint32_t> vecPixels;
    float fAlpha = 1.0f;
    SoftFontSource *pstSource = nullptr;
    SoftFont astFont[kFontSlots];
    int iNextSlot = 0;
    const SoftFont *pstFont = nullptr;   // selected
};

namespace {

// Clips the rectangle to the layer before touching memory, so callers may pass coordinates outside
// it. On a layer 100 wide, l = -5 and r = 120 become 0 and 100; a rectangle that is empty,
// reversed or wholly outside draws nothing.
void fill(OverlaySoftLayer *p, int l, int t, int r, int b, uint32_t ulColor)
{
    l = l < 0 ? 0 : l;
    t = t < 0 ? 0 : t;
    r = r > p->iWidth ? p->iWidth : r;
    b = b > p->iHeight ? p->iHeight : b;
    if (l >= r || t >= b) {
        return;
    }
    uint32_t *pul = p->vecPixels.data() + static_cast<size_t>(t) * p->iWidth;
    if (l == 0 && r == p->iWidth) {
        std::fill_n(pul, static_cast<size_t>(b - t) * p->iWidth, ulColor);   // whole rows: one run
        return;
    }
    for (int y = t; y < b; ++y, pul += p->iWidth) {
        std::fill(pul + l, pul + r, ulColor);
    }
}

void put(OverlaySoftLayer *p, int x, int y, uint32_t ulColor)
{
    if (x >= 0 && y >= 0 && x < p->iWidth && y < p->iHeight) {
        p->vecPixels[static_cast<size_t>(y) * p->iWidth + x] = ulColor;
    }
}

void cv_fill(void *pv, int l, int t, int r, int b, uint32_t ulColor)
{
    fill(static_cast<OverlaySoftLayer *>(pv), l, t, r, b, ulColor);
}

void cv_frame(void *pv, int l, int t, int r, int b, int w, uint32_t ulColor)
{
    auto *p = static_cast<OverlaySoftLayer *>(pv);
    // When the two opposite edges meet or overlap there is no interior left: a rectangle 10 wide
    // with w = 5 is filled whole. This also keeps the strips below from reaching outside the
    // rectangle.
    if (2 * w >= r - l || 2 * w >= b - t) {
        fill(p, l, t, r, b, ulColor);
        return;
    }
    fill(p, l, t, r, t + w, ulColor);
    fill(p, l, b - w, r, b, ulColor);
    // The side strips stop short of the top and bottom ones, so the corners are painted once.
    fill(p, l, t + w, l + w, b - w, ulColor);
    fill(p, r - w, t + w, r, b - w, ulColor);
}

// A disc of diameter w centred on the pixel (x, y): the round pen's footprint.
void disc(OverlaySoftLayer *p, int x, int y, int w, uint32_t ulColor)
{
    const double dR = w / 2.0;
    // One pixel more than the half width, so the square searched covers the whole disc. For w = 3
    // the squared radius is 2.25, which admits the diagonal neighbours (1 + 1 = 2) and gives a 3 x
    // 3 block.
    const int iSpan = w / 2 + 1;
    for (int dy = -iSpan; dy <= iSpan; ++dy) {
        for (int dx = -iSpan; dx <= iSpan; ++dx) {
            if (dx * dx + dy * dy <= dR * dR) {
                put(p, x + dx, y + dy, ulColor);
            }
        }
    }
}

// A wide line is a disc stamped on every step of the path, which gives the round ends. A line of
// zero length draws nothing at width 1 and a single disc when wider.
void cv_line(void *pv, int x0, int y0, int x1, int y1, int w, uint32_t ulColor)
{
    auto *p = static_cast<OverlaySoftLayer *>(pv);
    // Bresenham; the cosmetic pen leaves the last pixel out, a wide one ends round on it.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int e = dx + dy;
    int x = x0, y = y0;
    // Every pass moves at least one axis, so |dx| + |dy| + 1 passes are enough to reach the end.
    // From (0, 0) to (3, 1) at width 1 the pixels are (0, 0), (1, 0) and (2, 1).
    for (int i = 0; i <= dx - dy; ++i) {
        const bool bLast = x == x1 && y == y1;
        if (w <= 1) {
            if (bLast) {
                break;
            }
            put(p, x, y, ulColor);
        } else {
            disc(p, x, y, w, ulColor);
        }
        if (bLast) {
            break;
        }
        // The doubled error is taken once, before either axis changes it, so both tests judge the
        // same position and a diagonal step is possible.
        const int e2 = 2 * e;
        if (e2 >= dy) {
            e += dy;
            x += sx;
        }
        if (e2 <= dx) {
            e += dx;
            y += sy;
        }
    }
}

void cv_ellipse(void *pv, int l, int t, int r, int b, uint32_t ulColor)
{
    auto *p = static_cast<OverlaySoftLayer *>(pv);
    const double cx = (l + r) / 2.0, cy = (t + b) / 2.0, rx = (r - l) / 2.0, ry = (b - t) / 2.0;
    if (rx <= 0 || ry <= 0) {
        return;
    }
    for (int y = t; y < b; ++y) {
        for (int x = l; x < r; ++x) {
            // Tests the centre of each pixel, hence the 0.5. In a 4 x 4 rectangle a corner gives
            // 0.5625 + 0.5625 = 1.125 and stays out, while its neighbour gives 0.0625 + 0.5625 and
            // is filled: 12 pixels in all.
            const double ex = (x + 0.5 - cx) / rx, ey = (y + 0.5 - cy) / ry;
            if (ex * ex + ey * ey <= 1.0) {
                put(p, x, y, ulColor);
            }
        }
    }
}

// Looks for the height and style among the rendered fonts and renders only on a miss. Slots are
// replaced in turn, so a fifth distinct pair overwrites the first, which is rendered again when
// next asked for. On failure no font is selected.
int cv_font(void *pv, int iHeight, int iStyle)
{
    auto *p = static_cast<OverlaySoftLayer *>(pv);
    p->pstFont = nullptr;
    if (iHeight < 1 || iHeight > 1024 || iStyle < 0 || iStyle > 1) {
        return -1;
    }
    for (const SoftFont &f : p->astFont) {
        if (f.iHeight == iHeight && f.iStyle == iStyle) {
            p->pstFont = &f;
            return 0;
        }
    }
    SoftFont &f = p->astFont[p->iNextSlot];
    p->iNextSlot = (p->iNextSlot + 1) % kFontSlots;
    // Marks the slot unused while it is being rewritten. If rendering fails, its partly changed
    // glyphs can't be found by a later search, as heights below 1 are refused above.
    f.iHeight = 0;
    // A zero advance is refused because cv_text divides by it.
    if (!bRenderSoftFont(p->pstSource, iHeight, iStyle, &f) || f.iAdvance <= 0) {
        f.iHeight = 0;
        return -1;
    }
    f.iHeight = iHeight;
    f.iStyle = iStyle;
    p->pstFont = &f;
    return 0;
}

void cv_font_done(void *pv)
{
    static_cast<OverlaySoftLayer *>(pv)->pstFont = nullptr;
}

// Length of the line starting at pc (up to CR, LF or the end) and where the next one starts.
const char *line_end(const char *pc, int *piLen)
{
    const char *pcEnd = pc;
    while (*pcEnd != '\0' && *pcEnd != '\r' && *pcEnd != '\n') {
        ++pcEnd;
    }
    *piLen = static_cast<int>(pcEnd - pc);
    // CR LF counts as one break, a lone CR or LF also as one. Null means the text is finished,
    // whereas a break at the very end still yields a pointer to one more, empty line.
    if (*pcEnd == '\r' && pcEnd[1] == '\n') {
        return pcEnd + 2;
    }
    return *pcEnd == '\0' ? nullptr : pcEnd + 1;
}

// The width is that of the longest line and the height counts every line. With a pitch of 8 and a
// height of 16, "AB" CR LF "ABCD" measures 32 x 32; an empty text is one line high and 0 wide.
void cv_measure(void *pv, const char *pcText, int *piW, int *piH)
{
    auto *p = static_cast<OverlaySoftLayer *>(pv);
    *piW = *piH = 0;
    if (p->pstFont == nullptr || pcText == nullptr) {
        return;
    }
    for (const char *pc = pcText; pc != nullptr;) {
        int iLen = 0;
        pc = line_end(pc, &iLen);
        *piW = iLen * p->pstFont->iAdvance > *piW ? iLen * p->pstFont->iAdvance : *piW;
        *piH += p->pstFont->iHeight;
    }
}

// Draws iLen characters at the cell whose top-left is (x, y), clipped to [0, r) x [0, b).
void draw_run(OverlaySoftLayer *p, int x, int y, const char *pc, int iLen, int r, int b, uint32_t ulColor)
{
    const SoftFont &f = *p->pstFont;
    // The limits are cut to the layer here, because the pixel writes below go straight to the row
    // without put.
    r = r > p->iWidth ? p->iWidth : r;
    b = b > p->iHeight ? p->iHeight : b;
    for (int i = 0; i < iLen; ++i, x += f.iAdvance) {
        // Through unsigned char, bytes above 127 stay positive and fall outside the range. Such
        // characters draw nothing but still advance the pen, so the columns after them keep their
        // place.
        const int c = static_cast<unsigned char>(pc[i]);
        if (c < SOFT_FONT_FIRST || c > SOFT_FONT_LAST) {
            continue;
        }
        const SoftGlyph &g = f.astGlyph[c - SOFT_FONT_FIRST];
        // iTop counts upwards from the baseline. With the cell at y = 100, an ascent of 12 and an
        // iTop of 9, the bitmap starts at row 103.
        const int x0 = x + g.iLeft, y0 = y + f.iAscent - g.iTop;
        for (int gy = 0; gy < g.iHeight; ++gy) {
            const int py = y0 + gy;
            if (py < 0 || py >= b) {
                continue;
            }
            const uint8_t *puc = f.vecPool.data() + g.ulAt + static_cast<size_t>(gy) * g.iWidth;
            uint32_t *pulRow = p->vecPixels.data() + static_cast<size_t>(py) * p->iWidth;
            for (int gx = 0; gx < g.iWidth; ++gx) {
                const int px = x0 + gx;
                if (puc[gx] != 0 && px >= 0 && px < r) {
                    pulRow[px] = ulColor;
                }
            }
        }
    }
}

void cv_text(void *pv, int x, int y, int r, int b, const char *pcText, int iMode, uint32_t ulColor)
{
    auto *p = static_cast<OverlaySoftLayer *>(pv);
    if (p->pstFont == nullptr || pcText == nullptr) {
        return;
    }
    const SoftFont &f = *p->pstFont;
    if (iMode == OVERLAY_TEXT_SINGLE) {
        const int iLen = static_cast<int>(strnlen(pcText, kSingleLineMax));
        draw_run(p, x, y, pcText, iLen, p->iWidth, p->iHeight, ulColor);
        return;
    }
    if (iMode == OVERLAY_TEXT_LINES) {
        int iY = y;
        for (const char *pc = pcText; pc != nullptr; iY += f.iHeight) {
            int iLen = 0;
            const char *pcNext = line_end(pc, &iLen);
            draw_run(p, x, iY, pc, iLen, p->iWidth, p->iHeight, ulColor);
            pc = pcNext;
        }
        return;
    }
    // Word break: as many whole words as fit the width on each line; a word wider than the
    // rectangle stands alone and is cut at its edge.
    const int iPerLine = r > x ? (r - x) / f.iAdvance : 0;
    if (iPerLine < 1) {
        return;
    }
    int iY = y;
    const char *pc = pcText;
    while (*pc != '\0' && iY < b) {
        // Spaces at the start of a line are dropped, including the one where the previous line
        // broke. As a result iBreak == 0 below can only mean that no space was found.
        while (*pc == ' ') {
            ++pc;
        }
        // Scans up to the line's capacity and remembers the last space. With room for 10
        // characters, "HELLO WORLD AB" stops at the D with iBreak = 5, so "HELLO" is drawn, then
        // "WORLD AB" on the next line.
        int iLen = 0, iBreak = 0;
        while (pc[iLen] != '\0' && pc[iLen] != '\n' && pc[iLen] != '\r') {
            if (pc[iLen] == ' ') {
                iBreak = iLen;
            }
            if (iLen >= iPerLine) {
                break;
            }
            ++iLen;
        }
        // True only if the limit falls inside a word. A space, line break or end exactly at the
        // limit means the line fits as it is.
        const bool bCut = iLen >= iPerLine && pc[iLen] != '\0' && pc[iLen] != ' ' && pc[iLen] != '\n' && pc[iLen] != '\r';
        int iDraw = bCut && iBreak > 0 ? iBreak : iLen;
        if (bCut && iBreak == 0) {
            // Takes in the rest of the word so that pc moves past all of it; draw_run cuts the
            // excess at r and nothing spills onto the next line.
            while (pc[iDraw] != '\0' && pc[iDraw] != ' ' && pc[iDraw] != '\n' && pc[iDraw] != '\r') {
                ++iDraw;   // one word longer than the line
            }
        }
        draw_run(p, x, iY, pc, iDraw, r, b, ulColor);
        pc += iDraw;
        // Consumes at most one CR, LF or CR LF, so an empty line in the text still takes up one
        // line height.
        if (*pc == '\r') {
            ++pc;
        }
        if (*pc == '\n') {
            ++pc;
        }
        iY += f.iHeight;
    }
}

}   // namespace

OverlaySoftLayer *pCreateSoftLayer(int iWidth, int iHeight, const char *pcFontDir)
{
    if (iWidth < 1 || iHeight < 1 || iWidth > kSizeMax || iHeight > kSizeMax) {
        return nullptr;
    }
    auto *p = new (std::nothrow) OverlaySoftLayer();
    if (p == nullptr) {
        return nullptr;
    }
    p->iWidth = iWidth;
    p->iHeight = iHeight;
    // Filled with the key, so a layer not yet drawn leaves the picture unchanged when blended.
    p->vecPixels.assign(static_cast<size_t>(iWidth) * iHeight, OVERLAY_COLOR_KEY);
    p->pstSource = pOpenSoftFonts(pcFontDir);
    if (p->pstSource == nullptr) {
        // Also right without a font source, as vCloseSoftFonts accepts null.
        vDestroySoftLayer(p);
        return nullptr;
    }
    return p;
}

int iDrawSoftLayer(OverlaySoftLayer *pstLayer, const OverlayInfo *pstInfo)
{
    if (pstLayer == nullptr || pstInfo == nullptr) {
        return -1;
    }
    const OverlayCanvas stCanvas = stSoftLayerCanvas(pstLayer);
    // The alpha goes directly into the layer, where vBlendSoftLayer and fSoftLayerAlpha pick it up
    // until the next drawing.
    return iDrawOverlayOn(&stCanvas, pstInfo, pstLayer->iWidth, pstLayer->iHeight, &pstLayer->fAlpha);
}

// The pointer belongs to the layer and stays valid until it is destroyed; each drawing changes the
// pixels behind it.
const uint32_t *pulSoftLayerPixels(const OverlaySoftLayer *pstLayer)
{
    return pstLayer != nullptr ? pstLayer->vecPixels.data() : nullptr;
}

float fSoftLayerAlpha(const OverlaySoftLayer *pstLayer)
{
    return pstLayer != nullptr ? pstLayer->fAlpha : 1.0f;
}

void vBlendSoftLayer(const OverlaySoftLayer *pstLayer, uint8_t *pucPicture, int iPitch)
{
    // The picture must have at least the layer's width and height; only the pitch can be checked
    // here. Negative pitches are refused by the same test.
    if (pstLayer == nullptr || pucPicture == nullptr || iPitch < 4 * pstLayer->iWidth) {
        return;
    }
    const float a = pstLayer->fAlpha;
    for (int y = 0; y < pstLayer->iHeight; ++y) {
        const uint32_t *pulRow = pstLayer->vecPixels.data() + static_cast<size_t>(y) * pstLayer->iWidth;
        uint8_t *puc = pucPicture + static_cast<size_t>(y) * iPitch;
        for (int x = 0; x < pstLayer->iWidth; ++x, puc += 4) {
            const uint32_t ul = pulRow[x];
            // The match is exact, so anything drawn in the key colour itself is transparent as
            // well.
            if (ul == OVERLAY_COLOR_KEY) {
                continue;
            }
            const uint8_t auc[3] = {static_cast<uint8_t>(ul), static_cast<uint8_t>(ul >> 8), static_cast<uint8_t>(ul >> 16)};
            for (int i = 0; i < 3; ++i) {
                // Rounded to nearest per channel: at alpha 0.3 a layer value of 200 over 100 gives
                // 60 + 70 = 130. The fourth byte of the picture is left as it was.
                puc[i] = static_cast<uint8_t>(std::lround(a * auc[i] + (1.0f - a) * puc[i]));
            }
        }
    }
}

OverlayCanvas stSoftLayerCanvas(OverlaySoftLayer *pstLayer)
{
    // The order must follow the members of OverlayCanvas. Fill and ellipse share one signature,
    // frame and line another, so swapping them would compile unnoticed. The canvas borrows the
    // layer and must not outlive it.
    return OverlayCanvas{cv_fill, cv_frame, cv_line, cv_ellipse, cv_font, cv_measure, cv_text, cv_font_done, pstLayer};
}

void vDestroySoftLayer(OverlaySoftLayer *pstLayer)
{
    if (pstLayer == nullptr) {
        return;
    }
    vCloseSoftFonts(pstLayer->pstSource);
    delete pstLayer;
}
