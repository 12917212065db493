// Overlay drawing: clears a layer to the colour key and draws an OverlayInfo's lists into it in
// the order the mixer shows them (mask cells alone, or boxes, face boxes, arrows, indicators
// and labels; then the statistics text), over a small canvas interface. Two canvases exist: the
// RGB32 software layer (overlay_soft.h) and the Windows shell's GDI layer. Runs on the video
// pin's thread; no state of its own.
#pragma once

#include <cstdint>

#include "overlay_info.h"

#define OVERLAY_COLOR_KEY 0x333333u     // transparent in the mixer
#define OVERLAY_TEXT_COLOR 0xCC0000u    // the statistics text
#define OVERLAY_ALPHA_CELLS 0.3f        // global alpha of a picture with mask cells

// Text placements, as the Windows text calls place them.
#define OVERLAY_TEXT_LINES 0     // DrawText: lines split at CR LF, top-left at (x, y), no clip
#define OVERLAY_TEXT_SINGLE 1    // ExtTextOut: one line at (x, y), at most 128 characters
#define OVERLAY_TEXT_WRAP 2      // DrawText word break inside [x, r) x [y, b), clipped to it

// Drawing primitives of one layer; colours are 0xRRGGBB, rectangles [l, r) x [t, b).
struct OverlayCanvas {
    void (*pfFill)(void *pv, int l, int t, int r, int b, uint32_t ulColor);
    // An outline of iWidth pixels lying inside the rectangle (an inside-frame pen, no brush).
    void (*pfFrame)(void *pv, int l, int t, int r, int b, int iWidth, uint32_t ulColor);
    // A solid line from (x0, y0) to (x1, y1) of iWidth pixels (a width-1 line leaves out its
    // last pixel; a wider one has round ends).
    void (*pfLine)(void *pv, int x0, int y0, int x1, int y1, int iWidth, uint32_t ulColor);
    // The ellipse inscribed in the rectangle, filled, without outline.
    void (*pfEllipse)(void *pv, int l, int t, int r, int b, uint32_t ulColor);
    // Selects the label font (iStatistics 0: fixed pitch, normal) or the statistics font (1:
    // fixed pitch, bold italic) of cell height iHeight: 0, or -1 (no text is then drawn).
    int (*pfFont)(void *pv, int iHeight, int iStatistics);
    // Extent of a text in the selected font (lines split at CR LF).
    void (*pfMeasure)(void *pv, const char *pcText, int *piWidth, int *piHeight);
    void (*pfText)(void *pv, int x, int y, int r, int b, const char *pcText, int iMode, uint32_t ulColor);
    // Releases the selected font.
    void (*pfFontDone)(void *pv);
    void *pvUser;
};

// Draws the description into a layer of iWidth x iHeight: 0, or -1 for a null argument. The
// layer's global alpha is put in *pfAlpha: 0.3 for a picture of mask cells, 1.0 otherwise (a
// later picture of boxes returns to full opacity).
int iDrawOverlayOn(const OverlayCanvas *pstCanvas, const OverlayInfo *pstInfo, int iWidth, int iHeight, float *pfAlpha);

// The arrow's three strokes for direction 0..8 (4: none) and length iLength around (x, y):
// start, tip, head 1, head 2 as x, y pairs in aiOut[8]. false for direction 4 or out of range.
bool bOverlayArrowPoints(int iDirection, int iLength, int x, int y, int aiOut[8]);
