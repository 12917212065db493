// GDI glyph source of the software overlay layer (see overlay_soft_font.h): the glyph bitmaps
// (GGO_BITMAP, one bit per pixel) of the FIXED_PITCH font that the overlay's GDI layer selects,
// so that both layers of the Windows build draw the same face.
#include "overlay_soft_font.h"

#include <windows.h>

#include <new>

// Fetches a range of characters as one-bit GDI glyph bitmaps and unpacks them into a pool of one
// byte per pixel. The source keeps only a memory DC; each render creates its font, selects it for
// the metrics and the glyph calls, then puts the former font back. A glyph that yields no bitmap
// stays an empty record, and the others refer to the shared pool by offset.
struct SoftFontSource {
    HDC hdc = nullptr;
};

SoftFontSource *pOpenSoftFonts(const char *)
{
    auto *p = new (std::nothrow) SoftFontSource();
    if (p == nullptr) {
        return nullptr;
    }
    p->hdc = CreateCompatibleDC(nullptr);
    if (p->hdc == nullptr) {
        delete p;
        return nullptr;
    }
    return p;
}

bool bRenderSoftFont(SoftFontSource *pstSource, int iHeight, int iStyle, SoftFont *pstOut)
{
    if (pstSource == nullptr || pstOut == nullptr) {
        return false;
    }
    HFONT hFont = CreateFontA(iHeight, 0, 0, 0, iStyle != 0 ? FW_BOLD : FW_NORMAL, iStyle != 0 ? TRUE : FALSE, FALSE,
                              FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH,
                              nullptr);
    if (hFont == nullptr) {
        return false;
    }
    HGDIOBJ hOld = SelectObject(pstSource->hdc, hFont);
    // Starts zeroed, so the advance stays 0 and the method returns false if the metrics cannot be
    // read.
    TEXTMETRICA stTm{};
    GetTextMetricsA(pstSource->hdc, &stTm);
    pstOut->iAscent = stTm.tmAscent;
    pstOut->iAdvance = stTm.tmAveCharWidth;
    pstOut->vecPool.clear();
    // A FIXED lists its fraction before its whole part, so {0, 1} is 1.0 and the matrix leaves the
    // glyphs unscaled.
    const MAT2 stIdentity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    std::vector<uint8_t> vecBits;
    for (int c = SOFT_FONT_FIRST; c <= SOFT_FONT_LAST; ++c) {
        SoftGlyph &g = pstOut->astGlyph[c - SOFT_FONT_FIRST];
        g = SoftGlyph{};
        GLYPHMETRICS stGm{};
        const DWORD ulSize = GetGlyphOutlineA(pstSource->hdc, static_cast<UINT>(c), GGO_BITMAP, &stGm, 0, nullptr, &stIdentity);
        if (ulSize == GDI_ERROR || ulSize == 0) {
            continue;   // a blank glyph (the space)
        }
        vecBits.assign(ulSize, 0);
        if (GetGlyphOutlineA(pstSource->hdc, static_cast<UINT>(c), GGO_BITMAP, &stGm, ulSize, vecBits.data(), &stIdentity) ==
            GDI_ERROR) {
            continue;
        }
        g.iLeft = stGm.gmptGlyphOrigin.x;
        g.iTop = stGm.gmptGlyphOrigin.y;
        g.iWidth = static_cast<int>(stGm.gmBlackBoxX);
        g.iHeight = static_cast<int>(stGm.gmBlackBoxY);
        const size_t ulPitch = ((static_cast<size_t>(g.iWidth) + 31) / 32) * 4;   // DWORD-aligned rows
        // Rows are read at ulPitch, so a box that needs more than the returned bytes would be read
        // past vecBits; a glyph 33 pixels wide takes 8 bytes a row.
        if (ulPitch * g.iHeight > ulSize) {
            g = SoftGlyph{};
            continue;
        }
        g.ulAt = pstOut->vecPool.size();
        pstOut->vecPool.resize(g.ulAt + static_cast<size_t>(g.iWidth) * g.iHeight);
        for (int y = 0; y < g.iHeight; ++y) {
            for (int x = 0; x < g.iWidth; ++x) {
                const bool bOn = (vecBits[y * ulPitch + x / 8] >> (7 - x % 8)) & 1;
                pstOut->vecPool[g.ulAt + static_cast<size_t>(y) * g.iWidth + x] = bOn ? 1 : 0;
            }
        }
    }
    // GDI does not delete a font that is still selected into a DC, so the old one goes back first.
    SelectObject(pstSource->hdc, hOld);
    DeleteObject(hFont);
    return pstOut->iAdvance > 0;
}

void vCloseSoftFonts(SoftFontSource *pstSource)
{
    if (pstSource != nullptr) {
        DeleteDC(pstSource->hdc);
        delete pstSource;
    }
}
