// A viewer's metadata display states and overlay composition (see viewer_intelli.h).
#include "viewer_intelli.h"

#include <cstring>

namespace {

constexpr uint16_t kEzoomProfile = 0xABCD;

// Both fields count, so a color that differs only in iReserved is reported as a change.
bool same_color(const IntelliColorEntry &a, const IntelliColorEntry &b)
{
    return a.iReserved == b.iReserved && a.ulColor == b.ulColor;
}

// Compares field by field, so padding bytes cannot make equal boxes differ. A field added to the
// box must be added here too, or a change in that field alone would leave iCompose returning 0.
bool same(const OverlayBox &a, const OverlayBox &b)
{
    return same_color(a.stColor, b.stColor) && a.sLeft == b.sLeft && a.sTop == b.sTop && a.sRight == b.sRight &&
           a.sBottom == b.sBottom && a.iLineWidth == b.iLineWidth && a.iStyle == b.iStyle;
}

bool same(const OverlayLabel &a, const OverlayLabel &b)
{
    // strncmp stops at the terminator, so leftover bytes behind a shorter text are not taken for a
    // change, and the size bound holds for a text that fills its array.
    return same_color(a.stColor, b.stColor) && a.sX == b.sX && a.sY == b.sY && a.iFontHeight == b.iFontHeight &&
           strncmp(a.acText, b.acText, sizeof(a.acText)) == 0;
}

bool same(const OverlayArrow &a, const OverlayArrow &b)
{
    return same_color(a.stColor, b.stColor) && a.sX == b.sX && a.sY == b.sY && a.iDirection == b.iDirection &&
           a.sLength == b.sLength && a.iLineWidth == b.iLineWidth;
}

bool same(const OverlayIndicator &a, const OverlayIndicator &b)
{
    return same_color(a.stColor, b.stColor) && a.sX == b.sX && a.sY == b.sY && a.sDiameter == b.sDiameter;
}

bool same(const OverlayCell &a, const OverlayCell &b)
{
    return same_color(a.stColor, b.stColor) && a.sLeft == b.sLeft && a.sTop == b.sTop && a.sRight == b.sRight &&
           a.sBottom == b.sBottom;
}

// Compares entries by position: the same boxes in another order count as changed. Equal counts are
// checked first, so the loop stays within the used entries of both lists.
template <class T>
bool same_list(int iCountA, const T *pA, int iCountB, const T *pB)
{
    if (iCountA != iCountB) {
        return false;
    }
    for (int i = 0; i < iCountA; ++i) {
        if (!same(pA[i], pB[i])) {
            return false;
        }
    }
    return true;
}

// Must cover the same lists as copy_lists. A list compared here but not copied there would be held
// against stale entries and could be reported as changed on every picture.
bool same_lists(const OverlayInfo &a, const OverlayInfo &b)
{
    return same_list(a.stOd.iBoxCount, a.stOd.astBox, b.stOd.iBoxCount, b.stOd.astBox) &&
           same_list(a.stOd.iLabelCount, a.stOd.astLabel, b.stOd.iLabelCount, b.stOd.astLabel) &&
           same_list(a.stOd.iArrowCount, a.stOd.astArrow, b.stOd.iArrowCount, b.stOd.astArrow) &&
           same_list(a.stOd.iIndicatorCount, a.stOd.astIndicator, b.stOd.iIndicatorCount, b.stOd.astIndicator) &&
           same_list(a.stOd.iCellCount, a.stOd.astCell, b.stOd.iCellCount, b.stOd.astCell) &&
           same_list(a.stFd.iBoxCount, a.stFd.astBox, b.stFd.iBoxCount, b.stFd.astBox) &&
           same_list(a.stFd.iLabelCount, a.stFd.astLabel, b.stFd.iLabelCount, b.stFd.astLabel) &&
           same_list(a.stFd.iIndicatorCount, a.stFd.astIndicator, b.stFd.iIndicatorCount, b.stFd.astIndicator) &&
           same_list(a.stTa.iIndicatorCount, a.stTa.astIndicator, b.stTa.iIndicatorCount, b.stTa.astIndicator);
}

// Copies only the used entries: a full copy would cost as much as the largest picture.
template <class T>
void copy_list(int *piCountTo, T *pTo, int iCount, const T *pFrom)
{
    *piCountTo = iCount;
    // Also keeps a negative count away from memcpy, where the cast to size_t would turn -1 into a
    // huge length.
    if (iCount > 0) {
        memcpy(pTo, pFrom, sizeof(T) * static_cast<size_t>(iCount));
    }
}

// Entries beyond a copied count keep their old contents in the target, which does no harm because
// same_list reads only up to the count.
void copy_lists(OverlayInfo *pTo, const OverlayInfo &a)
{
    copy_list(&pTo->stOd.iBoxCount, pTo->stOd.astBox, a.stOd.iBoxCount, a.stOd.astBox);
    copy_list(&pTo->stOd.iLabelCount, pTo->stOd.astLabel, a.stOd.iLabelCount, a.stOd.astLabel);
    copy_list(&pTo->stOd.iArrowCount, pTo->stOd.astArrow, a.stOd.iArrowCount, a.stOd.astArrow);
    copy_list(&pTo->stOd.iIndicatorCount, pTo->stOd.astIndicator, a.stOd.iIndicatorCount, a.stOd.astIndicator);
    copy_list(&pTo->stOd.iCellCount, pTo->stOd.astCell, a.stOd.iCellCount, a.stOd.astCell);
    copy_list(&pTo->stFd.iBoxCount, pTo->stFd.astBox, a.stFd.iBoxCount, a.stFd.astBox);
    copy_list(&pTo->stFd.iLabelCount, pTo->stFd.astLabel, a.stFd.iLabelCount, a.stFd.astLabel);
    copy_list(&pTo->stFd.iIndicatorCount, pTo->stFd.astIndicator, a.stFd.iIndicatorCount, a.stFd.astIndicator);
    copy_list(&pTo->stTa.iIndicatorCount, pTo->stTa.astIndicator, a.stTa.iIndicatorCount, a.stTa.astIndicator);
}

}   // namespace

// The pointers are set here and never reset, so the other methods dereference them without a null
// check.
ViewerIntelli::ViewerIntelli()
    : m_pFd(std::make_unique<IntelliFdInfo>()), m_pFdScratch(std::make_unique<IntelliFdInfo>()),
      m_pOd(std::make_unique<IntelliOdInfo>()), m_pOdScratch(std::make_unique<IntelliOdInfo>()),
      m_pLast(std::make_unique<OverlayInfo>())
{
}

ViewerIntelli::~ViewerIntelli() = default;

void ViewerIntelli::vTakeExtension(uint16_t usProfile, const uint32_t *pulWords, int iWords)
{
    if (usProfile == kEzoomProfile && pulWords != nullptr && iWords > 0) {
        // The parser takes a length in bytes: 8 words are passed as 32. The result stays in force
        // for later pictures until another extension replaces it, and all three compositions in
        // iCompose use it.
        iParseEzoomInfo(pulWords, 4 * iWords, &m_stZoom);
    }
}

void ViewerIntelli::vTakeMetadata(int iKind, const uint8_t *pucData, int iLen, uint32_t ulTimestamp, int iFirst)
{
    switch (iKind) {
    case VIEWER_INTELLI_FD:
        // Parsing goes into the scratch record, so a payload that fails halfway leaves the
        // displayed state untouched. FD ignores iFirst: each accepted payload replaces the whole
        // state, and the last one of a refresh wins.
        vClearIntelliFd(m_pFdScratch.get());
        if (iParseIntelliFd(pucData, iLen, ulTimestamp, m_pFdScratch.get()) >= 0) {
            *m_pFd = *m_pFdScratch;
        }
        break;
    case VIEWER_INTELLI_OD: {
        // 1 tells the parser that the mask payload carries its own size. Only a 0 x 0 grid gives
        // 1; a 64 x 48 grid gives 0.
        const int iSized = m_stGeo.sRawWidth == 0 && m_stGeo.sRawHeight == 0 ? 1 : 0;
        // Three payloads in one refresh are one clear followed by three merges, so they add up
        // without keeping the previous refresh's content. A refresh without payloads never gets
        // here, and the old state stays until vAge removes it.
        if (iFirst != 0) {
            vClearIntelliOd(m_pOd.get());
        }
        if (iParseIntelliOd(pucData, iLen, iSized, ulTimestamp, m_pOdScratch.get()) == 0) {
            iMergeIntelliOd(m_pOd.get(), m_pOdScratch.get());
        }
        break;
    }
    case VIEWER_INTELLI_TA:
        if (iFirst != 0) {
            vClearIntelliTa(&m_stTa);
        }
        if (iParseIntelliTa(pucData, iLen, ulTimestamp, &m_stTaScratch) == 0) {
            iMergeIntelliTa(&m_stTa, &m_stTaScratch);
        }
        break;
    default:
        break;
    }
}

void ViewerIntelli::vAge(int iKind, uint32_t ulVideoTimestamp, int iClock, double dThreshold)
{
    // Without a clock rate no age can be computed (zero would be a divisor below), so the state is
    // kept.
    if (iClock <= 0) {
        return;
    }
    const uint32_t ulState = iKind == VIEWER_INTELLI_FD   ? m_pFd->ulTimestamp
                             : iKind == VIEWER_INTELLI_OD ? m_pOd->ulTimestamp
                                                          : m_stTa.ulTimestamp;
    // The unsigned difference read as signed survives the 32-bit wrap: state 4294967000 and
    // picture 89704 differ by 90000, which is 1.0 s at 90000 Hz. An age equal to the threshold is
    // still kept, and a state newer than the picture gives a negative age.
    if (static_cast<int32_t>(ulVideoTimestamp - ulState) / static_cast<double>(iClock) <= dThreshold) {
        return;
    }
    if (iKind == VIEWER_INTELLI_FD) {
        vClearIntelliFd(m_pFd.get());
    } else if (iKind == VIEWER_INTELLI_OD) {
        vClearIntelliOd(m_pOd.get());
    } else {
        vClearIntelliTa(&m_stTa);
    }
}

int ViewerIntelli::iCompose(OverlayInfo *pstOverlay, const IntelliDrawSettings &stSettings)
{
    // Returns before the clearing below, so a state that asked to be cleared after drawing still
    // waits for a call that can draw it.
    if (pstOverlay == nullptr) {
        return 0;
    }
    IntelliGeometry stGeo{m_stGeo.sVideoWidth, m_stGeo.sVideoHeight, nullptr, 2, m_stGeo.sRawWidth, m_stGeo.sRawHeight,
                          m_stGeo.sCropLeft, m_stGeo.sCropTop, m_stGeo.sCropWidth, m_stGeo.sCropHeight};
    // Only the local copy gets the mask's grid. m_stGeo stays 0 x 0, so vTakeMetadata goes on
    // asking the parser for a size in each mask payload.
    if (stGeo.sRawWidth == 0 && stGeo.sRawHeight == 0) {
        stGeo.sRawWidth = m_pOd->sMaskWidth;   // the grid of the last mask
        stGeo.sRawHeight = m_pOd->sMaskHeight;
    }
    iComposeIntelliOd(&stGeo, m_pOd.get(), &pstOverlay->stOd, &stSettings, &m_stZoom);
    iComposeIntelliFd(&stGeo, m_pFd.get(), &pstOverlay->stFd, &stSettings, &m_stZoom);
    iComposeIntelliTa(&stGeo, &m_stTa, &pstOverlay->stTa, &stSettings, &m_stZoom);
    // Must follow the compositions, which read these states: clearing earlier would drop the
    // content before it was drawn once. FD has no such request and goes only by replacement or
    // age.
    if (m_pOd->iClear != 0 || m_pOd->iMaskEmpty != 0) {
        vClearIntelliOd(m_pOd.get());
    }
    if (m_stTa.iClear != 0) {
        vClearIntelliTa(&m_stTa);
    }
    // The first composition returns 1 even when all lists are empty, because m_bComposed is still
    // false. On an equal result m_pLast already holds the same lists and needs no copy.
    if (m_bComposed && same_lists(*pstOverlay, *m_pLast)) {
        return 0;
    }
    copy_lists(m_pLast.get(), *pstOverlay);
    m_bComposed = true;
    return 1;
}
