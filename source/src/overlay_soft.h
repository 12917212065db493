// The RGB32 software overlay layer: where GDI is absent (the Linux harness, the tests, the
// benchmarks) the overlay is drawn into a keyed RGB32 layer with a global alpha, text in the
// fixed-pitch face (DejaVu Sans Mono) with monochrome glyphs, and blended over the picture.
// The Windows build has it too, as the reference its GDI layer is tested against.
//
// Owns its pixels, the platform's glyph source (overlay_soft_font.h) and a glyph cache per
// font size (made on first use of a size, then reused: drawing a picture allocates nothing).
// One thread at a time.
#pragma once

#include <cstdint>

#include "overlay_draw.h"

struct OverlaySoftLayer;

// A layer of iWidth x iHeight pixels (1..8192 each) with the fonts of pcFontDir (NULL: the
// system's DejaVu folder). NULL when the size is bad or memory or a font is missing.
OverlaySoftLayer *pCreateSoftLayer(int iWidth, int iHeight, const char *pcFontDir);

// Clears the layer to the colour key and draws the description: 0, or -1 for a null argument.
int iDrawSoftLayer(OverlaySoftLayer *pstLayer, const OverlayInfo *pstInfo);

// The pixels (0x00RRGGBB, i.e. B, G, R, 0 in memory, rows of width pixels) and the global alpha
// of the last drawing.
const uint32_t *pulSoftLayerPixels(const OverlaySoftLayer *pstLayer);
float fSoftLayerAlpha(const OverlaySoftLayer *pstLayer);

// Blends the layer over an RGB32 picture of the layer's size (iPitch bytes per row) as the
// mixer does: key pixels leave the picture, others mix with the global alpha.
void vBlendSoftLayer(const OverlaySoftLayer *pstLayer, uint8_t *pucPicture, int iPitch);

// The canvas that draws into the layer (for the drawing order's own tests).
OverlayCanvas stSoftLayerCanvas(OverlaySoftLayer *pstLayer);

// Frees everything; NULL is accepted.
void vDestroySoftLayer(OverlaySoftLayer *pstLayer);
