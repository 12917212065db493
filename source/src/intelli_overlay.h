// Overlay composition: turns the FD, OD and TA display states into the drawing lists of an
// OverlayInfo in picture coordinates, through the e-zoom position, ratio and orientation.
// Runs in the viewers' frame calls on the video pin's thread. No state, no allocation.
#pragma once

#include <cstdint>

#include "intelli_meta.h"
#include "overlay_info.h"

// What the viewer knows of the picture and of the OD grid for one composition.
struct IntelliGeometry {
    int16_t sWidth, sHeight;        // the video track's picture size
    const uint8_t *pucPicture;      // the picture buffer (not read here)
    int iColorMode;                 // 2: RGB32
    int16_t sRawWidth, sRawHeight;  // OD grid (the mask's size when the SDP gave 0)
    int16_t sCropLeft, sCropTop, sCropWidth, sCropHeight;
};

#define INTELLI_COMPOSE_OK 0
#define INTELLI_COMPOSE_EARG (-1)    // a null argument
#define INTELLI_COMPOSE_ENOZOOM (-2) // no usable e-zoom information: nothing composed

// Each fills its part of the overlay (its counts start at 0): 0, -1 or -2 as above.
int iComposeIntelliOd(const IntelliGeometry *pstGeo, const IntelliOdInfo *pstOd, OverlayOdPart *pstPart,
                      const IntelliDrawSettings *pstSet, const EzoomInfo *pstZoom);
int iComposeIntelliFd(const IntelliGeometry *pstGeo, const IntelliFdInfo *pstFd, OverlayFdPart *pstPart,
                      const IntelliDrawSettings *pstSet, const EzoomInfo *pstZoom);
int iComposeIntelliTa(const IntelliGeometry *pstGeo, const IntelliTaInfo *pstTa, OverlayTaPart *pstPart,
                      const IntelliDrawSettings *pstSet, const EzoomInfo *pstZoom);

// The arrow direction of a motion vector on a screen whose y points down: 0..8 as
// 3 x row + column of a 3 x 3 grid, 4 for no motion.
int iIntelliArrowDirection(int iMotionX, int iMotionY);
