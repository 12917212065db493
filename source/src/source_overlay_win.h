// The video pin's overlay layer on Windows: a display device context, a bitmap of the pin's
// output size, a memory device context with the bitmap selected, and the MFVideoAlphaBitmap
// record that the control hands to the Enhanced Video Renderer's mixer (callback type 1).
// Used on the video pin's streaming thread only.
#pragma once

#include <memory>

#include "source_filter.h"

// The drawing of the composed lists into the layer (the overlay module's), called after the
// layer was cleared to its colour key. NULL: the layer shows only what the key leaves.
typedef void (*SourceOverlayDrawHook)(void *pvHdc, int iWidth, int iHeight, const OverlayInfo &stOverlay);
void vSetSourceOverlayDrawHook(SourceOverlayDrawHook pfDraw);

std::unique_ptr<SourceOverlayLayer> pMakeSourceOverlayLayer();
