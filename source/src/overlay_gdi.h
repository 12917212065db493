// The Windows shell's overlay layer: a bitmap compatible with the display drawn with GDI from
// an OverlayInfo, and the Media Foundation alpha-bitmap record that hands it to the Enhanced
// Video Renderer's mixer through the control's callback (type 1). One layer per video pin,
// made in the pin's constructor and released in its destructor; drawn on the pin's streaming
// thread only. Windows-only header (the portable drawing order is overlay_draw.h).
#pragma once

#include <windows.h>
// evr9.h names Direct3D 9 surfaces and formats without including their header.
#include <d3d9.h>
#include <evr9.h>

#include "overlay_info.h"
#include "viewer_param.h"

struct OverlayGdiLayer {
    HDC hdcDisplay;          // CreateDCA("DISPLAY")
    HBITMAP hBitmap;         // output width x height, compatible with the display
    HDC hdcMemory;           // the bitmap selected; background 0x333333, TRANSPARENT
    HGDIOBJ hOldBitmap;
    int iWidth, iHeight;
    MFVideoAlphaBitmap stAlpha;   // reused for every picture
    HFONT hFont;             // the font selected while a text list is drawn
    HGDIOBJ hOldFont;
};

// Makes the layer of the pin's output size: S_OK, or E_FAIL with everything made released
// (the layer is then empty and drawing fails).
HRESULT iCreateBmpLayer(OverlayGdiLayer *pstLayer, int iWidth, int iHeight);

// Clears the layer to the colour key, draws the description and calls the control back with
// type 1 and the alpha-bitmap record: S_OK, or E_FAIL when the layer does not exist or the
// callback returns a negative value. Every pen, brush and font is deleted after use.
HRESULT iDrawOverlay(OverlayGdiLayer *pstLayer, const OverlayInfo *pstInfo, const ViewerCallback *pstCallback);

// Deletes the display context, the memory context and the bitmap; NULL and an empty layer are
// accepted.
void vReleaseBmpLayer(OverlayGdiLayer *pstLayer);
