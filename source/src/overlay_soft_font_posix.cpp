// FreeType glyph source of the software overlay layer (see overlay_soft_font.h): DejaVu Sans
// Mono, the face that the Windows font mapper gives a FIXED_PITCH request here too.
#include "overlay_soft_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <new>
#include <string>

namespace {

// Renders a fixed range of characters with FreeType into glyph records that share one pixel pool.
// A source opened from the font folder holds the library and both faces, and serves renders at
// differing heights until it is closed. Each render sizes one face and replaces the metrics,
// glyphs and pool in the caller's SoftFont.
constexpr const char *kFontDir = "/usr/share/fonts/truetype/dejavu";
constexpr const char *kFontFiles[2] = {"DejaVuSansMono.ttf", "DejaVuSansMono-BoldOblique.ttf"};

}   // namespace

struct SoftFontSource {
    FT_Library pLib = nullptr;
    FT_Face apFace[2] = {};
};

SoftFontSource *pOpenSoftFonts(const char *pcFontDir)
{
    auto *p = new (std::nothrow) SoftFontSource();
    if (p == nullptr) {
        return nullptr;
    }
    // bOk carries the first failure through the loop, so vCloseSoftFonts may receive a source
    // without a library or a face and has to test each handle.
    bool bOk = FT_Init_FreeType(&p->pLib) == 0;
    for (int i = 0; i < 2 && bOk; ++i) {
        const std::string strPath = std::string(pcFontDir != nullptr ? pcFontDir : kFontDir) + "/" + kFontFiles[i];
        bOk = FT_New_Face(p->pLib, strPath.c_str(), 0, &p->apFace[i]) == 0;
    }
    if (!bOk) {
        vCloseSoftFonts(p);
        return nullptr;
    }
    return p;
}

bool bRenderSoftFont(SoftFontSource *pstSource, int iHeight, int iStyle, SoftFont *pstOut)
{
    if (pstSource == nullptr || pstOut == nullptr || iStyle < 0 || iStyle > 1) {
        return false;
    }
    FT_Face pFace = pstSource->apFace[iStyle];
    // A positive GDI height is the cell height: ascender plus descender.
    FT_Size_RequestRec stReq{FT_SIZE_REQUEST_TYPE_REAL_DIM, 0, static_cast<FT_Long>(iHeight) * 64, 0, 0};
    if (FT_Request_Size(pFace, &stReq) != 0) {
        return false;
    }
    pstOut->vecPool.clear();
    // FreeType metrics count 1/64 pixels, and adding 32 before the shift rounds to the nearest:
    // 870 gives 902 >> 6 = 14.
    pstOut->iAscent = static_cast<int>((pFace->size->metrics.ascender + 32) >> 6);
    pstOut->iAdvance = 0;
    for (int c = SOFT_FONT_FIRST; c <= SOFT_FONT_LAST; ++c) {
        SoftGlyph &g = pstOut->astGlyph[c - SOFT_FONT_FIRST];
        g = SoftGlyph{};
        if (FT_Load_Char(pFace, static_cast<FT_ULong>(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) {
            continue;
        }
        const FT_GlyphSlot s = pFace->glyph;
        // The face is monospaced, so the advance of 'M' stands for all glyphs; if it cannot be
        // loaded, the advance stays 0 and the method returns false.
        if (c == 'M') {
            pstOut->iAdvance = static_cast<int>((s->advance.x + 32) >> 6);
        }
        const FT_Bitmap &bm = s->bitmap;
        g.iLeft = s->bitmap_left;
        g.iTop = s->bitmap_top;
        g.iWidth = static_cast<int>(bm.width);
        g.iHeight = static_cast<int>(bm.rows);
        g.ulAt = pstOut->vecPool.size();
        pstOut->vecPool.resize(g.ulAt + static_cast<size_t>(g.iWidth) * g.iHeight);
        for (int y = 0; y < g.iHeight; ++y) {
            const uint8_t *pucRow = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
            for (int x = 0; x < g.iWidth; ++x) {
                // Mono rows keep the leftmost pixel in the top bit: x = 10 reads byte 1, bit 5.
                const bool bOn = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((pucRow[x / 8] >> (7 - x % 8)) & 1) != 0
                                                                      : pucRow[x] >= 128;
                pstOut->vecPool[g.ulAt + static_cast<size_t>(y) * g.iWidth + x] = bOn ? 1 : 0;
            }
        }
    }
    return pstOut->iAdvance > 0;
}

void vCloseSoftFonts(SoftFontSource *pstSource)
{
    if (pstSource == nullptr) {
        return;
    }
    // Faces go before the library, because FT_Done_FreeType also destroys the faces it still owns.
    for (FT_Face pFace : pstSource->apFace) {
        if (pFace != nullptr) {
            FT_Done_Face(pFace);
        }
    }
    if (pstSource->pLib != nullptr) {
        FT_Done_FreeType(pstSource->pLib);
    }
    delete pstSource;
}
