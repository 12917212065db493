// The metadata a viewer shows over its pictures: the FD, OD and TA display states with their
// merge cycle (cleared before the first payload of a refresh, aged out after the display
// threshold, cleared after drawing when they ask to be), the e-zoom information of the video
// track, and the composition of the overlay description, marked changed only when it differs
// from the one composed before. The live viewer's refresh calls it; the recording player can
// drive it the same way.
//
// Threads: the video pin's thread alone (the states, the e-zoom information and the previous
// description are its own). Everything is allocated at construction; nothing per picture.
#pragma once

#include <cstdint>
#include <memory>

#include "intelli_meta.h"
#include "intelli_overlay.h"

#define VIEWER_INTELLI_FD 0
#define VIEWER_INTELLI_OD 1
#define VIEWER_INTELLI_TA 2

// The SDP's geometry of the metadata tracks and the picture, fixed for a session.
struct ViewerIntelliGeometry {
    int16_t sVideoWidth, sVideoHeight;
    int16_t sRawWidth, sRawHeight;   // OD grid; 0 x 0: each mask payload carries its size
    int16_t sCropLeft, sCropTop, sCropWidth, sCropHeight;
};

class ViewerIntelli {
public:
    ViewerIntelli();
    ~ViewerIntelli();
    ViewerIntelli(const ViewerIntelli &) = delete;
    ViewerIntelli &operator=(const ViewerIntelli &) = delete;

    void vSetGeometry(const ViewerIntelliGeometry &stGeo) { m_stGeo = stGeo; }

    // The video frame's header extension (profile and words as received): the 0xABCD words
    // replace the e-zoom information when they are acceptable; anything else is ignored.
    void vTakeExtension(uint16_t usProfile, const uint32_t *pulWords, int iWords);

    // One metadata payload of VIEWER_INTELLI_* taken for the shown picture; iFirst: the first
    // of its kind in this refresh (OD and TA are cleared before it is merged). A payload that
    // does not parse changes nothing.
    void vTakeMetadata(int iKind, const uint8_t *pucData, int iLen, uint32_t ulTimestamp, int iFirst);

    // Clears a state older than dThreshold seconds at the picture's timestamp (ulClock Hz).
    void vAge(int iKind, uint32_t ulVideoTimestamp, int iClock, double dThreshold);

    // Composes the lists of *pstOverlay (its other fields are left alone): 1 when they differ
    // from the last composition, else 0. Then clears the states that asked to be cleared once
    // drawn.
    int iCompose(OverlayInfo *pstOverlay, const IntelliDrawSettings &stSettings);

    const IntelliFdInfo &stFd() const { return *m_pFd; }
    const IntelliOdInfo &stOd() const { return *m_pOd; }
    const IntelliTaInfo &stTa() const { return m_stTa; }
    const EzoomInfo &stZoom() const { return m_stZoom; }

private:
    ViewerIntelliGeometry m_stGeo{};
    EzoomInfo m_stZoom{};
    std::unique_ptr<IntelliFdInfo> m_pFd, m_pFdScratch;
    std::unique_ptr<IntelliOdInfo> m_pOd, m_pOdScratch;
    IntelliTaInfo m_stTa{}, m_stTaScratch{};
    std::unique_ptr<OverlayInfo> m_pLast;   // the lists of the last composition
    bool m_bComposed = false;
};
