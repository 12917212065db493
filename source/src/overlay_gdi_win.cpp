// GDI overlay layer (see overlay_gdi.h): the canvas of the drawing order in GDI calls.
#include "overlay_gdi.h"

#include <cstring>

#include "overlay_draw.h"

namespace {

// The flags tell the mixer which parameter fields to honour: the colour key, the destination
// rectangle and the global alpha. A field filled in without its flag, such as the filter mode, has
// no say.
constexpr DWORD kAlphaFlags = MFVideoAlphaBitmap_SrcColorKey | MFVideoAlphaBitmap_DestRect | MFVideoAlphaBitmap_Alpha;
constexpr int kSingleLineMax = 128;

// Swaps red and blue, because a COLORREF keeps red in its low byte: 0xCC0000 becomes 0x0000CC. The
// colour key must pass through here too, so that the pixels drawn and the key given to the mixer
// agree.
COLORREF rgb(uint32_t ulColor)
{
    return RGB((ulColor >> 16) & 0xFF, (ulColor >> 8) & 0xFF, ulColor & 0xFF);
}

HDC hdc_of(void *pv)
{
    return static_cast<OverlayGdiLayer *>(pv)->hdcMemory;
}

void cv_fill(void *pv, int l, int t, int r, int b, uint32_t ulColor)
{
    HBRUSH hBrush = CreateSolidBrush(rgb(ulColor));
    if (hBrush == nullptr) {
        return;
    }
    const RECT rc{l, t, r, b};
    FillRect(hdc_of(pv), &rc, hBrush);
    DeleteObject(hBrush);
}

// The stock null brush keeps Rectangle from painting over what the frame encloses. The old objects
// go back into the context before the pen is deleted, since GDI does not free an object that is
// still selected.
void cv_frame(void *pv, int l, int t, int r, int b, int iWidth, uint32_t ulColor)
{
    HDC hdc = hdc_of(pv);
    HPEN hPen = CreatePen(PS_INSIDEFRAME, iWidth, rgb(ulColor));
    if (hPen == nullptr) {
        return;
    }
    HGDIOBJ hOldPen = SelectObject(hdc, hPen);
    HGDIOBJ hOldBrush = SelectObject(hdc, GetStockObject(NULL_BRUSH));
    Rectangle(hdc, l, t, r, b);
    SelectObject(hdc, hOldBrush);
    SelectObject(hdc, hOldPen);
    DeleteObject(hPen);
}

void cv_line(void *pv, int x0, int y0, int x1, int y1, int iWidth, uint32_t ulColor)
{
    HDC hdc = hdc_of(pv);
    HPEN hPen = CreatePen(PS_SOLID, iWidth, rgb(ulColor));
    if (hPen == nullptr) {
        return;
    }
    HGDIOBJ hOldPen = SelectObject(hdc, hPen);
    MoveToEx(hdc, x0, y0, nullptr);
    LineTo(hdc, x1, y1);
    SelectObject(hdc, hOldPen);
    DeleteObject(hPen);
}

void cv_ellipse(void *pv, int l, int t, int r, int b, uint32_t ulColor)
{
    HDC hdc = hdc_of(pv);
    HBRUSH hBrush = CreateSolidBrush(rgb(ulColor));
    if (hBrush == nullptr) {
        return;
    }
    // Without the null pen, Ellipse would add an outline in whatever pen the context holds.
    HGDIOBJ hOldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
    HGDIOBJ hOldBrush = SelectObject(hdc, hBrush);
    Ellipse(hdc, l, t, r, b);
    SelectObject(hdc, hOldBrush);
    SelectObject(hdc, hOldPen);
    DeleteObject(hBrush);
}

// Puts the previous font back before deleting the current one, then clears both handles. A second
// call, or one with no font selected, therefore does nothing.
void cv_font_done(void *pv)
{
    auto *p = static_cast<OverlayGdiLayer *>(pv);
    if (p->hFont != nullptr) {
        SelectObject(p->hdcMemory, p->hOldFont);
        DeleteObject(p->hFont);
        p->hFont = nullptr;
        p->hOldFont = nullptr;
    }
}

// Drops any font still selected first, so two calls in a row leak nothing and hOldFont keeps the
// context's original font. A positive height asks CreateFontA for the cell height, a negative one
// would mean character height.
int cv_font(void *pv, int iHeight, int iStatistics)
{
    auto *p = static_cast<OverlayGdiLayer *>(pv);
    cv_font_done(pv);
    p->hFont = CreateFontA(iHeight, 0, 0, 0, iStatistics != 0 ? FW_BOLD : FW_NORMAL, iStatistics != 0 ? TRUE : FALSE,
                           FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                           FIXED_PITCH, nullptr);
    if (p->hFont == nullptr) {
        return -1;
    }
    p->hOldFont = SelectObject(p->hdcMemory, p->hFont);
    return 0;
}

void cv_measure(void *pv, const char *pcText, int *piWidth, int *piHeight)
{
    RECT rc{0, 0, 0, 0};
    // DT_CALCRECT only grows the rectangle to the text's extent and draws nothing. The other flags
    // match those of OVERLAY_TEXT_LINES in cv_text, so the measured size is the drawn one.
    DrawTextA(hdc_of(pv), pcText, -1, &rc, DT_CALCRECT | DT_NOPREFIX | DT_NOCLIP);
    *piWidth = rc.right - rc.left;
    *piHeight = rc.bottom - rc.top;
}

void cv_text(void *pv, int x, int y, int r, int b, const char *pcText, int iMode, uint32_t ulColor)
{
    HDC hdc = hdc_of(pv);
    SetTextColor(hdc, rgb(ulColor));
    if (iMode == OVERLAY_TEXT_SINGLE) {
        // The length is bounded by strnlen, so a label that fills all 128 bytes of its array
        // without a terminator is not read past its end. The right and bottom limits play no part
        // in this mode.
        ExtTextOutA(hdc, x, y, 0, nullptr, pcText, static_cast<UINT>(strnlen(pcText, kSingleLineMax)), nullptr);
        return;
    }
    RECT rc{x, y, r, b};
    DrawTextA(hdc, pcText, -1, &rc, iMode == OVERLAY_TEXT_WRAP ? (DT_NOPREFIX | DT_WORDBREAK) : (DT_NOPREFIX | DT_NOCLIP));
}

// Undoes the creation in reverse and copes with a layer that was only partly made. The bitmap is
// taken out of the memory context before either is deleted, and the final zeroing makes a repeated
// release harmless.
void release(OverlayGdiLayer *p)
{
    if (p->hdcMemory != nullptr) {
        if (p->hOldBitmap != nullptr) {
            SelectObject(p->hdcMemory, p->hOldBitmap);
        }
        DeleteDC(p->hdcMemory);
    }
    if (p->hBitmap != nullptr) {
        DeleteObject(p->hBitmap);
    }
    if (p->hdcDisplay != nullptr) {
        DeleteDC(p->hdcDisplay);
    }
    memset(p, 0, sizeof(*p));
}

}   // namespace

HRESULT iCreateBmpLayer(OverlayGdiLayer *pstLayer, int iWidth, int iHeight)
{
    if (pstLayer == nullptr) {
        return E_FAIL;
    }
    // Overwrites the handles without releasing them, so a layer already in use must go through
    // vReleaseBmpLayer first. The zeroes also let each step below test whether the one before it
    // succeeded.
    memset(pstLayer, 0, sizeof(*pstLayer));
    if (iWidth < 1 || iHeight < 1) {
        return E_FAIL;
    }
    pstLayer->hdcDisplay = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
    if (pstLayer->hdcDisplay != nullptr) {
        pstLayer->hBitmap = CreateCompatibleBitmap(pstLayer->hdcDisplay, iWidth, iHeight);
    }
    if (pstLayer->hBitmap != nullptr) {
        pstLayer->hdcMemory = CreateCompatibleDC(pstLayer->hdcDisplay);
    }
    if (pstLayer->hdcMemory != nullptr) {
        pstLayer->hOldBitmap = SelectObject(pstLayer->hdcMemory, pstLayer->hBitmap);
    }
    // One test covers every failed step, because a step that was skipped leaves hOldBitmap null.
    // HGDI_ERROR is turned into null so that release does not try to select it.
    if (pstLayer->hOldBitmap == nullptr || pstLayer->hOldBitmap == HGDI_ERROR) {
        pstLayer->hOldBitmap = nullptr;
        release(pstLayer);
        return E_FAIL;
    }
    pstLayer->iWidth = iWidth;
    pstLayer->iHeight = iHeight;
    SetBkColor(pstLayer->hdcMemory, rgb(OVERLAY_COLOR_KEY));
    SetBkMode(pstLayer->hdcMemory, TRANSPARENT);
    MFVideoAlphaBitmap &a = pstLayer->stAlpha;
    a.GetBitmapFromDC = TRUE;
    // The record refers to the memory context itself, so it stays valid for later pictures and
    // only fAlpha changes between them. The context must outlive the mixer's use of the record.
    a.bitmap.hdc = pstLayer->hdcMemory;
    a.params.dwFlags = kAlphaFlags;
    a.params.clrSrcKey = rgb(OVERLAY_COLOR_KEY);
    a.params.rcSrc = RECT{0, 0, iWidth, iHeight};
    a.params.nrcDest = MFVideoNormalizedRect{0.0f, 0.0f, 1.0f, 1.0f};
    a.params.fAlpha = 1.0f;
    a.params.dwFilterMode = 0;
    return S_OK;
}

HRESULT iDrawOverlay(OverlayGdiLayer *pstLayer, const OverlayInfo *pstInfo, const ViewerCallback *pstCallback)
{
    if (pstLayer == nullptr || pstLayer->hdcMemory == nullptr || pstInfo == nullptr) {
        return E_FAIL;
    }
    const OverlayCanvas stCanvas{cv_fill, cv_frame, cv_line, cv_ellipse, cv_font, cv_measure, cv_text, cv_font_done,
                                 pstLayer};
    float fAlpha = 1.0f;
    iDrawOverlayOn(&stCanvas, pstInfo, pstLayer->iWidth, pstLayer->iHeight, &fAlpha);
    // Makes sure no font stays selected after the drawing, whichever way it ended.
    cv_font_done(pstLayer);
    // GDI may batch calls per thread; the flush completes them before the callback hands the
    // bitmap on.
    GdiFlush();
    pstLayer->stAlpha.params.fAlpha = fAlpha;
    // Having no callback counts as success: the layer is drawn, but nobody is told.
    if (pstCallback == nullptr || pstCallback->pfnCallback == nullptr) {
        return S_OK;
    }
    return pstCallback->pfnCallback(VIEWER_CALLBACK_OVERLAY, pstCallback->pvUserData, &pstLayer->stAlpha) >= 0 ? S_OK
                                                                                                                : E_FAIL;
}

void vReleaseBmpLayer(OverlayGdiLayer *pstLayer)
{
    if (pstLayer != nullptr) {
        // The font goes first, while the memory context it is selected into still exists.
        cv_font_done(pstLayer);
        release(pstLayer);
    }
}
