// The GDI overlay layer under wine: the same OverlayInfo drawn through GDI and through the
// software layer, the GDI bitmap read back with GetDIBits. Fills, mask cells and straight
// edges must match pixel for pixel; wide-pen corners, ellipse rims and glyphs may differ
// within the tolerances below. Also the alpha-bitmap record, the callback, and no GDI object
// left behind after 1,000 drawings.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "overlay_gdi.h"
#include "overlay_soft.h"

namespace {

constexpr int W = 320, H = 240;
constexpr uint32_t kKey = OVERLAY_COLOR_KEY;

struct Drawn {
    std::vector<uint32_t> vecGdi, vecSoft;
    uint32_t gdi(int x, int y) const { return vecGdi[static_cast<size_t>(y) * W + x]; }
    uint32_t soft(int x, int y) const { return vecSoft[static_cast<size_t>(y) * W + x]; }
};

struct Layers {
    OverlayGdiLayer stGdi{};
    OverlaySoftLayer *pSoft = pCreateSoftLayer(W, H, nullptr);
    HRESULT hrCreate = iCreateBmpLayer(&stGdi, W, H);
    ~Layers()
    {
        vReleaseBmpLayer(&stGdi);
        vDestroySoftLayer(pSoft);
    }
    // Both drawings of one description; the GDI one read back top-down as 0x00RRGGBB.
    Drawn draw(const OverlayInfo &st)
    {
        Drawn d;
        EXPECT_EQ(iDrawOverlay(&stGdi, &st, nullptr), S_OK);
        EXPECT_EQ(iDrawSoftLayer(pSoft, &st), 0);
        d.vecSoft.assign(pulSoftLayerPixels(pSoft), pulSoftLayerPixels(pSoft) + W * H);
        d.vecGdi.assign(static_cast<size_t>(W) * H, 0);
        BITMAPINFO stInfo{};
        stInfo.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        stInfo.bmiHeader.biWidth = W;
        stInfo.bmiHeader.biHeight = -H;
        stInfo.bmiHeader.biPlanes = 1;
        stInfo.bmiHeader.biBitCount = 32;
        stInfo.bmiHeader.biCompression = BI_RGB;
        EXPECT_EQ(GetDIBits(stGdi.hdcMemory, stGdi.hBitmap, 0, H, d.vecGdi.data(), &stInfo, DIB_RGB_COLORS), H);
        for (uint32_t &ul : d.vecGdi) {
            ul &= 0xFFFFFFu;
        }
        return d;
    }
};

std::unique_ptr<OverlayInfo> info()
{
    return std::make_unique<OverlayInfo>();
}

OverlayBox box(int l, int t, int r, int b, int w, int iStyle, uint32_t ulColor)
{
    return OverlayBox{{0, ulColor}, static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r),
                      static_cast<int16_t>(b), w, iStyle};
}

// Pixels that differ outside the areas where a difference is allowed.
template <class Allowed>
int differences(const Drawn &d, Allowed allowed)
{
    int n = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (d.gdi(x, y) != d.soft(x, y) && !allowed(x, y)) {
                if (n++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " gdi " << std::hex << d.gdi(x, y) << " soft " << d.soft(x, y);
                }
            }
        }
    }
    return n;
}

TEST(WinOverlay, LayerAndAlphaRecord)
{
    Layers k;
    ASSERT_EQ(k.hrCreate, S_OK);
    ASSERT_NE(k.pSoft, nullptr);
    const MFVideoAlphaBitmap &a = k.stGdi.stAlpha;
    EXPECT_TRUE(a.GetBitmapFromDC);
    EXPECT_EQ(a.bitmap.hdc, k.stGdi.hdcMemory);
    EXPECT_EQ(a.params.dwFlags, 0x2Au);
    EXPECT_EQ(a.params.clrSrcKey, RGB(0x33, 0x33, 0x33));
    EXPECT_EQ(a.params.rcSrc.right, W);
    EXPECT_EQ(a.params.rcSrc.bottom, H);
    EXPECT_EQ(a.params.nrcDest.right, 1.0f);
    EXPECT_EQ(a.params.nrcDest.bottom, 1.0f);
    EXPECT_EQ(a.params.fAlpha, 1.0f);
    EXPECT_EQ(a.params.dwFilterMode, 0u);
    EXPECT_EQ(GetBkMode(k.stGdi.hdcMemory), TRANSPARENT);

    // The callback gets type 1 and the record; a negative answer fails the drawing.
    struct Seen {
        int iType = 0;
        void *pvData = nullptr;
        int iAnswer = 0;
    } stSeen;
    const ViewerCallback stCallback{&stSeen, [](int iType, void *pvUser, void *pvData) {
                                        auto *p = static_cast<Seen *>(pvUser);
                                        p->iType = iType;
                                        p->pvData = pvData;
                                        return p->iAnswer;
                                    }};
    auto p = info();
    p->stOd.iCellCount = 1;
    p->stOd.astCell[0] = OverlayCell{{0, 0x0000FF}, 0, 0, 9, 9};
    EXPECT_EQ(iDrawOverlay(&k.stGdi, p.get(), &stCallback), S_OK);
    EXPECT_EQ(stSeen.iType, VIEWER_CALLBACK_OVERLAY);
    EXPECT_EQ(stSeen.pvData, &k.stGdi.stAlpha);
    EXPECT_FLOAT_EQ(a.params.fAlpha, 0.3f);
    p->stOd.iCellCount = 0;
    stSeen.iAnswer = -1;
    EXPECT_EQ(iDrawOverlay(&k.stGdi, p.get(), &stCallback), E_FAIL);
    EXPECT_FLOAT_EQ(a.params.fAlpha, 1.0f);   // a picture without cells: full opacity again

    OverlayGdiLayer stNone{};
    EXPECT_EQ(iDrawOverlay(&stNone, p.get(), nullptr), E_FAIL);
    EXPECT_EQ(iCreateBmpLayer(&stNone, 0, 10), E_FAIL);
    vReleaseBmpLayer(&stNone);
}

TEST(WinOverlay, FillsCellsAndStraightEdgesMatchExactly)
{
    Layers k;
    ASSERT_EQ(k.hrCreate, S_OK);
    auto p = info();
    p->stOd.iBoxCount = 3;
    p->stOd.astBox[0] = box(10, 10, 109, 79, 1, OVERLAY_STYLE_SOLID, 0x00FF00);
    p->stOd.astBox[1] = box(130, 20, 230, 90, 2, OVERLAY_STYLE_DASHED, 0x0000FF);
    p->stOd.astBox[2] = box(250, 30, 300, 60, 1, OVERLAY_STYLE_DASHED, 0xFF00FF);
    p->stOd.iArrowCount = 2;
    p->stOd.astArrow[0] = OverlayArrow{{0, 0xFF8000}, 60, 160, 5, 16, 1};
    p->stOd.astArrow[1] = OverlayArrow{{0, 0xFF8000}, 120, 160, 8, 16, 1};
    EXPECT_EQ(differences(k.draw(*p), [](int, int) { return false; }), 0);

    auto c = info();
    c->stOd.iCellCount = 3;
    c->stOd.astCell[0] = OverlayCell{{0, 0x0000FF}, 0, 0, 15, 119};
    c->stOd.astCell[1] = OverlayCell{{0, 0x00FF00}, 144, 120, 159, 239};
    c->stOd.astCell[2] = OverlayCell{{0, 0xFF0000}, 300, 230, 319, 239};
    const Drawn d = k.draw(*c);
    EXPECT_EQ(differences(d, [](int, int) { return false; }), 0);
    EXPECT_EQ(d.gdi(159, 239), 0x00FF00u);
    EXPECT_EQ(d.gdi(160, 239), kKey);
}

TEST(WinOverlay, WideCornersAndRimsWithinTolerance)
{
    Layers k;
    ASSERT_EQ(k.hrCreate, S_OK);
    auto p = info();
    p->stFd.iBoxCount = 1;
    p->stFd.astBox[0] = box(40, 40, 139, 119, 3, OVERLAY_STYLE_SOLID, 0xFFFF00);
    p->stTa.iIndicatorCount = 2;
    p->stTa.astIndicator[0] = OverlayIndicator{{0, 0xFF0000}, W - 59, 15, 14};
    p->stTa.astIndicator[1] = OverlayIndicator{{0, 0xFF0000}, W - 59, 37, 14};
    p->stOd.iArrowCount = 1;
    p->stOd.astArrow[0] = OverlayArrow{{0, 0x00FFFF}, 200, 180, 7, 48, 3};
    const Drawn d = k.draw(*p);
    // Tolerance: the 3 x 3 corner squares of the wide frame, one pixel around each ellipse's
    // rim, and a pen's width around the wide arrow's strokes' ends.
    auto corner = [](int x, int y) {
        const bool bX = (x >= 40 && x < 43) || (x > 136 && x <= 139);
        const bool bY = (y >= 40 && y < 43) || (y > 116 && y <= 119);
        return bX && bY;
    };
    auto rim = [](int x, int y) {
        for (int cy : {15, 37}) {
            const double r = std::hypot(x + 0.5 - (W - 59), y + 0.5 - cy);
            if (std::fabs(r - 7.0) <= 1.5) {
                return true;
            }
        }
        return false;
    };
    int p8[8];
    ASSERT_TRUE(bOverlayArrowPoints(7, 48, 200, 180, p8));
    auto arrow = [&](int x, int y) {
        // The wide arrow is compared by its footprint: within 2 pixels of a stroke.
        for (int i = 0; i < 3; ++i) {
            const int ax = p8[2], ay = p8[3];
            const int bx = i == 0 ? p8[0] : p8[2 + 2 * i], by = i == 0 ? p8[1] : p8[3 + 2 * i];
            const double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
            double t = len2 > 0 ? ((x - ax) * vx + (y - ay) * vy) / len2 : 0;
            t = t < 0 ? 0 : (t > 1 ? 1 : t);
            if (std::hypot(x - (ax + t * vx), y - (ay + t * vy)) <= 2.5) {
                return true;
            }
        }
        return false;
    };
    EXPECT_EQ(differences(d, [&](int x, int y) { return corner(x, y) || rim(x, y) || arrow(x, y); }), 0);
    // Straight parts of the wide frame are exact: 3 pixels inside, then the key.
    for (int x = 50; x < 130; x += 7) {
        EXPECT_EQ(d.gdi(x, 42), 0xFFFF00u) << x;
        EXPECT_EQ(d.gdi(x, 43), kKey) << x;
    }
    // Ellipse centres filled in both.
    EXPECT_EQ(d.gdi(W - 59, 15), 0xFF0000u);
    EXPECT_EQ(d.gdi(W - 59, 37), 0xFF0000u);
}

// The ink of each text, as its bounding box and its colours.
struct Ink {
    int l = W, t = H, r = -1, b = -1, n = 0;
};
Ink ink(const std::vector<uint32_t> &vec, int l, int t, int r, int b)
{
    Ink k;
    for (int y = t; y < b; ++y) {
        for (int x = l; x < r; ++x) {
            if (vec[static_cast<size_t>(y) * W + x] != kKey) {
                k.l = std::min(k.l, x);
                k.t = std::min(k.t, y);
                k.r = std::max(k.r, x);
                k.b = std::max(k.b, y);
                ++k.n;
            }
        }
    }
    return k;
}

TEST(WinOverlay, GlyphsWithinTolerance)
{
    Layers k;
    ASSERT_EQ(k.hrCreate, S_OK);
    auto p = info();
    p->stOd.iLabelCount = 2;
    p->stOd.astLabel[0] = OverlayLabel{{0, 0x00FF00}, "7:0_2_:(0.500,-0.250)", 20, 120, 16};
    p->stOd.astLabel[1] = OverlayLabel{{0, 0x00FF00}, "12345", W - 10, 180, 16};   // passes the right edge
    p->stFd.iLabelCount = 1;
    p->stFd.astLabel[0] = OverlayLabel{{0, 0xFFFF00}, "42", 20, 200, 16};
    p->pcPlayInfo = "[fr] 15fps ( 15fps) [bps]400.00kbps (400.00kbps) [err]recv=   0 dec=   0";
    p->iPlayInfoSize = 16;
    const Drawn d = k.draw(*p);
    // Each text's ink box in GDI (anti-aliased by wine) lies within 2 pixels of the software
    // layer's monochrome one.
    const int aBands[][4] = {{0, 110, W, 150}, {0, 170, W, 200}, {0, 200, W, 230}, {0, 0, W, 100}};
    for (const auto &b : aBands) {
        const Ink g = ink(d.vecGdi, b[0], b[1], b[2], b[3]), s = ink(d.vecSoft, b[0], b[1], b[2], b[3]);
        ASSERT_GT(g.n, 0) << b[1];
        ASSERT_GT(s.n, 0) << b[1];
        EXPECT_NEAR(g.l, s.l, 2) << b[1];
        EXPECT_NEAR(g.t, s.t, 2) << b[1];
        EXPECT_NEAR(g.r, s.r, 2) << b[1];
        EXPECT_NEAR(g.b, s.b, 2) << b[1];
    }
    // The label passing the right edge ends before it in both; the statistics text stays inside
    // its margins.
    EXPECT_LT(ink(d.vecGdi, 0, 170, W, 200).r, W - 1);
    const Ink g = ink(d.vecGdi, 0, 0, W, 100);
    EXPECT_GE(g.l, 10);
    EXPECT_GE(g.t, 10);
    EXPECT_LT(g.r, W - 10);
}

// No GDI object is left after 1,000 drawings: the process's GDI object count is unchanged
// (wine's GetGuiResources reports 0 here), and a brush made afterwards takes the same handle
// slot as one made before (a leak of one object per drawing moves it by thousands).
TEST(WinOverlay, NoGdiObjectLeftAfterAThousandDrawings)
{
    Layers k;
    ASSERT_EQ(k.hrCreate, S_OK);
    auto p = info();
    p->stOd.iBoxCount = 2;
    p->stOd.astBox[0] = box(10, 10, 60, 60, 3, OVERLAY_STYLE_SOLID, 0x00FF00);
    p->stOd.astBox[1] = box(70, 10, 120, 60, 2, OVERLAY_STYLE_DASHED, 0x00FF00);
    p->stOd.iArrowCount = 1;
    p->stOd.astArrow[0] = OverlayArrow{{0, 0xFF8000}, 60, 160, 5, 16, 2};
    p->stOd.iIndicatorCount = 1;
    p->stOd.astIndicator[0] = OverlayIndicator{{0, 0xFF0000}, 300, 15, 14};
    p->stOd.iLabelCount = 1;
    p->stOd.astLabel[0] = OverlayLabel{{0, 0x00FF00}, "1:____:(0.000,0.000)", 12, 12, 16};
    p->pcPlayInfo = "statistics";
    p->iPlayInfoSize = 16;
    ASSERT_EQ(iDrawOverlay(&k.stGdi, p.get(), nullptr), S_OK);
    const DWORD ulBefore = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    HBRUSH h0 = CreateSolidBrush(0);
    DeleteObject(h0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(iDrawOverlay(&k.stGdi, p.get(), nullptr), S_OK);
    }
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), ulBefore);
    HBRUSH h1 = CreateSolidBrush(0);
    DeleteObject(h1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h0) & 0xFFFF, reinterpret_cast<uintptr_t>(h1) & 0xFFFF);
}

}   // namespace
