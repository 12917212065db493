// Glyph source of the software overlay layer: monochrome bitmaps of the printable ASCII
// characters of the fixed-pitch face (normal, or bold italic for the statistics text) at a
// cell height. One back end per platform: FreeType over DejaVu Sans Mono on Linux
// (overlay_soft_font_posix.cpp), GDI's glyph bitmaps of the FIXED_PITCH font on Windows
// (overlay_soft_font_win.cpp). Used by one layer on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#define SOFT_FONT_FIRST 32
#define SOFT_FONT_LAST 126

struct SoftGlyph {
    int iLeft, iTop;       // bitmap origin relative to the pen on the baseline (top: up)
    int iWidth, iHeight;
    size_t ulAt;           // first byte in the font's pool (one byte per pixel, 0 or 1)
};

struct SoftFont {
    int iHeight = 0;       // cell height; 0: slot unused
    int iStyle = 0;        // 0 normal, 1 bold italic
    int iAscent = 0;       // baseline below the cell's top
    int iAdvance = 0;      // the fixed pitch
    SoftGlyph astGlyph[SOFT_FONT_LAST - SOFT_FONT_FIRST + 1] = {};
    std::vector<uint8_t> vecPool;
};

struct SoftFontSource;

// The platform's faces (pcFontDir: a folder of the TrueType files where the back end reads
// files; NULL the system's). NULL when they cannot be opened.
SoftFontSource *pOpenSoftFonts(const char *pcFontDir);
// Fills iAscent, iAdvance, the glyphs and the pool of *pstOut: true, or false.
bool bRenderSoftFont(SoftFontSource *pstSource, int iHeight, int iStyle, SoftFont *pstOut);
// NULL is accepted.
void vCloseSoftFonts(SoftFontSource *pstSource);
