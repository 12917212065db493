// The per-picture overlay description that the viewers fill and the video pin draws: drawing
// lists of boxes, labels, arrows, indicators and mask cells in picture coordinates, and the
// statistics text. A fixed-size record filled in place on the video pin's thread (no
// allocation per picture); the layer back ends read it on the same thread.
#pragma once

#include <cstdint>

#include "viewer_common.h"   // IntelliColorEntry, IntelliDrawSettings

#define OVERLAY_OD_BOXES_MAX 144
#define OVERLAY_OD_INDICATORS_MAX 4
#define OVERLAY_OD_CELLS_MAX 19200
#define OVERLAY_FD_BOXES_MAX 32
#define OVERLAY_FD_INDICATORS_MAX 10
#define OVERLAY_TA_INDICATORS_MAX 2
#define OVERLAY_LABEL_TEXT 128

#define OVERLAY_STYLE_SOLID 1
#define OVERLAY_STYLE_DASHED 2
#define OVERLAY_ARROW_NONE 4

struct OverlayBox {
    IntelliColorEntry stColor;
    int16_t sLeft, sTop, sRight, sBottom;   // inclusive
    int iLineWidth;
    int iStyle;   // OVERLAY_STYLE_*
};

struct OverlayLabel {
    IntelliColorEntry stColor;
    char acText[OVERLAY_LABEL_TEXT];
    int16_t sX, sY;
    int iFontHeight;
};

struct OverlayArrow {
    IntelliColorEntry stColor;
    int16_t sX, sY;        // centre
    int iDirection;        // 3 x row + column of a 3 x 3 grid (row 0 up); 4 none
    int16_t sLength;
    int iLineWidth;
};

struct OverlayIndicator {
    IntelliColorEntry stColor;
    int16_t sX, sY, sDiameter;
};

struct OverlayCell {
    IntelliColorEntry stColor;
    int16_t sLeft, sTop, sRight, sBottom;   // inclusive
};

struct OverlayOdPart {
    int iBoxCount;
    OverlayBox astBox[OVERLAY_OD_BOXES_MAX];
    int iLabelCount;
    OverlayLabel astLabel[OVERLAY_OD_BOXES_MAX];
    int iArrowCount;
    OverlayArrow astArrow[OVERLAY_OD_BOXES_MAX];
    int iIndicatorCount;
    OverlayIndicator astIndicator[OVERLAY_OD_INDICATORS_MAX];
    int iCellCount;
    OverlayCell astCell[OVERLAY_OD_CELLS_MAX];
};

struct OverlayFdPart {
    int iBoxCount;
    OverlayBox astBox[OVERLAY_FD_BOXES_MAX];
    int iLabelCount;
    OverlayLabel astLabel[OVERLAY_FD_BOXES_MAX];
    int iIndicatorCount;
    OverlayIndicator astIndicator[OVERLAY_FD_INDICATORS_MAX];
};

struct OverlayTaPart {
    int iIndicatorCount;
    OverlayIndicator astIndicator[OVERLAY_TA_INDICATORS_MAX];
};

// One per video pin; zeroed by the viewer before each composition.
struct OverlayInfo {
    int iChanged;              // 1: the layer is to be drawn again
    OverlayOdPart stOd;
    OverlayFdPart stFd;
    OverlayTaPart stTa;
    const char *pcPlayInfo;    // statistics line, NULL when none is to be shown
    int iPlayInfoSize;         // its character height
};
