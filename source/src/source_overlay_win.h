// The video pin's overlay layer on Windows: the overlay module's GDI layer (overlay_gdi.h) made
// at the pin's output size, drawn when the composed description changed and handed to the
// control with callback type 1 by the pin. Used on the video pin's streaming thread only.
#pragma once

#include <memory>

#include "source_filter.h"

std::unique_ptr<SourceOverlayLayer> pMakeSourceOverlayLayer();
