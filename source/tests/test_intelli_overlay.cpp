// Overlay composition (mapping through the e-zoom words, orientation, clipping, arrows,
// colours, labels, indicators, mask cells) and the RGB32 software layer checked pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "intelli_fixtures.h"
#include "intelli_overlay.h"
#include "overlay_soft.h"
#include "viewer_intelli.h"

namespace {

using namespace intellitest;

// Checks the overlay in two stages that meet in OverlayInfo, a set of fixed arrays with their
// counts. The compose tests feed OD, FD and TA metadata with a zoom description to the
// iComposeIntelli functions and read back the boxes, arrows, labels, indicators and cells. The
// software tests mostly fill OverlayInfo by hand, draw it with iDrawSoftLayer and read the pixels,
// so a failure points to one stage. Composed and Layer hold the state of one case each. Both
// stages work on the same 640 x 360 area, which the expected numbers in the tests depend on.
constexpr int W = 640, H = 360;

// Builds a zoom description that the composer accepts by default: ratio 1.0 and a source as large
// as the layer. The tests vary the flags, source size or ratio, one thing at a time where they
// can.
EzoomInfo zoom(uint32_t ulFlags = 0, int iSrcW = W, int iSrcH = H, double dRatio = 1.0)
{
    return EzoomInfo{dRatio, 0, 0, 0, 0, static_cast<int16_t>(iSrcW), static_cast<int16_t>(iSrcH), ulFlags, 0};
}

// The line widths, colours and colour count here are behind the literals expected further down.
// With two OD colours, an id or mask value picks entry 0 or 1 by remainder, so changing
// iOdColorCount shifts the expected colours.
IntelliDrawSettings settings()
{
    IntelliDrawSettings s{};
    s.iLabelFontHeight = 16;
    s.iOdLineWidth = 1;
    s.iFdLineWidth = 3;
    s.iOdArrowLineWidth = 1;
    s.iOdColorCount = 2;
    s.astOdColor[0].ulColor = 0x0000FF;
    s.astOdColor[1].ulColor = 0x00FF00;
    s.stFdColor.ulColor = 0xFFFF00;
    s.stTaColor.ulColor = 0xFF0000;
    return s;
}

// The 40 x 3 in the middle is the mask grid that MaskCells relies on. A test that needs another
// grid copies this constant and changes the copy.
const IntelliGeometry kGeo{W, H, nullptr, 2, 40, 3, 0, 0, W, H};

// Holds the input and output of one composition. make_unique value-initialises the structures, so
// the counts start at zero and a test sets just the fields it needs. The output stays between
// calls, which lets a test check that a second composition replaces the first.
struct Composed {
    std::unique_ptr<OverlayInfo> p = std::make_unique<OverlayInfo>();
    std::unique_ptr<IntelliOdInfo> pOd = std::make_unique<IntelliOdInfo>();
    IntelliFdInfo stFd{};
    IntelliDrawSettings stSet = settings();
    int od(const EzoomInfo &z, const IntelliGeometry &g = kGeo) { return iComposeIntelliOd(&g, pOd.get(), &p->stOd, &stSet, &z); }
    int fd(const EzoomInfo &z) { return iComposeIntelliFd(&kGeo, &stFd, &p->stFd, &stSet, &z); }
    // Appends a face with the id i + 1, so the first one is labelled "1". There is no bounds
    // check: the caller must stay within the size of astFace.
    void face(int l, int t, int r, int b)
    {
        const int i = stFd.iCount++;
        stFd.astFace[i] = IntelliFdFace{0, static_cast<uint32_t>(i + 1), static_cast<int16_t>(l), static_cast<int16_t>(t),
                                        static_cast<int16_t>(r), static_cast<int16_t>(b), 0, 0, 0};
    }
};

struct MapCase {
    const char *pcName;
    int l, t, r, b;          // metadata box
    uint32_t ulFlags;
    int iSrcW, iSrcH;
    int iCount;              // boxes composed
    int el, et, er, eb;      // expected
};

TEST(OverlayCompose, BoxMapping)
{
    // The far edges come out one past the inclusive metadata corner: 199 becomes 200. Mirroring
    // then takes x to 639 - x and swaps the sides, so 100..200 becomes 439..539; flipping does the
    // same with 359 - y. EZOOM_ROTATE_A gives x = 639 - y and y = old x, so top 50 and bottom 150
    // become right 589 and left 489. EZOOM_ROTATE_B gives x = old y and y = 359 - old x, hence
    // 159..259. A box cut at the right ends at 639, not 640.
    const MapCase aCases[] = {
        {"plain", 100, 50, 199, 149, 0, W, H, 1, 100, 50, 200, 150},
        {"mirror", 100, 50, 199, 149, EZOOM_MIRROR, W, H, 1, 439, 50, 539, 150},
        {"flip", 100, 50, 199, 149, EZOOM_FLIP, W, H, 1, 100, 209, 200, 309},
        // Rotated: the picture's width and height swap (360 x 640).
        {"rotate_10", 100, 50, 199, 149, EZOOM_ROTATE_A, H, W, 1, 489, 100, 589, 200},
        {"rotate_20", 100, 50, 199, 149, EZOOM_ROTATE_B, H, W, 1, 50, 159, 150, 259},
        {"at_W_dropped", 640, 50, 700, 149, 0, W, H, 0, 0, 0, 0, 0},
        {"overhang_cut", 600, 50, 700, 149, 0, W, H, 1, 600, 50, 639, 150},
        {"half_scale", 200, 100, 399, 299, 0, 2 * W, 2 * H, 1, 100, 50, 200, 150},
        {"left_of_0_dropped", -50, 10, -2, 20, 0, W, H, 0, 0, 0, 0, 0},
    };
    for (const MapCase &c : aCases) {
        Composed k;
        k.face(c.l, c.t, c.r, c.b);
        std::unique_ptr<IntelliOdInfo> &od = k.pOd;
        od->iCount = 1;
        od->astObject[0] = IntelliOdObject{3, 0, 1, static_cast<int16_t>(c.l), static_cast<int16_t>(c.t),
                                           static_cast<int16_t>(c.r), static_cast<int16_t>(c.b), 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(k.od(zoom(c.ulFlags, c.iSrcW, c.iSrcH)), 0) << c.pcName;
        // Fatal on purpose: when no box was composed, astBox[0] holds nothing worth comparing.
        ASSERT_EQ(k.p->stOd.iBoxCount, c.iCount) << c.pcName;
        if (c.iCount == 1) {
            const OverlayBox &b = k.p->stOd.astBox[0];
            // Comparing the four edges as one vector prints them together on failure, which shows
            // at once whether a box was shifted, swapped or cut.
            EXPECT_EQ((std::vector<int>{b.sLeft, b.sTop, b.sRight, b.sBottom}), (std::vector<int>{c.el, c.et, c.er, c.eb}))
                << c.pcName;
        }
    }
}

TEST(OverlayCompose, NoZoomComposesNothing)
{
    Composed k;
    k.face(1, 1, 10, 10);
    k.stFd.ulMask = 1;
    k.pOd->iCount = 1;
    k.pOd->ulMask = 1;
    IntelliTaInfo stTa{0, 0, 1, 1};
    // Four ways to have no usable zoom: ratio zero, a ratio below 1, a source width of zero and a
    // negative source height. Each must be refused before any division by the source size.
    const EzoomInfo aZooms[] = {EzoomInfo{}, zoom(0, W, H, 0.5), zoom(0, 0, H), zoom(0, W, -1)};
    for (const EzoomInfo &z : aZooms) {
        EXPECT_EQ(k.od(z), INTELLI_COMPOSE_ENOZOOM);
        EXPECT_EQ(k.fd(z), INTELLI_COMPOSE_ENOZOOM);
        EXPECT_EQ(iComposeIntelliTa(&kGeo, &stTa, &k.p->stTa, &k.stSet, &z), INTELLI_COMPOSE_ENOZOOM);
        // The inputs hold a face, an object and set mask bits, so a composer that went on despite
        // the error would leave a count above zero here.
        EXPECT_EQ(k.p->stOd.iBoxCount + k.p->stOd.iIndicatorCount + k.p->stFd.iBoxCount + k.p->stFd.iIndicatorCount +
                      k.p->stTa.iIndicatorCount,
                  0);
    }
    // The zoom passed here is unusable as well, so this also fixes the order of the checks: a null
    // destination is reported before the missing zoom.
    EXPECT_EQ(iComposeIntelliFd(&kGeo, &k.stFd, nullptr, &k.stSet, &aZooms[0]), INTELLI_COMPOSE_EARG);
}

TEST(OverlayCompose, ArrowDirections)
{
    // Each row is x, y and the expected direction. The directions number a 3 x 3 grid row by row
    // with y pointing down: 0 is up-left, 1 up, 2 up-right, 3 left, 4 no motion, 5 right, 6
    // down-left, 7 down and 8 down-right. A 3:1 slope already counts as straight, so (3, 1) gives
    // 5 while (1, 1) gives 8.
    const int aCases[][3] = {{3, 1, 5}, {1, 1, 8}, {-1, 1, 6}, {1, 3, 7}, {-1, 3, 7}, {0, 0, 4},
                             {0, 5, 7}, {0, -5, 1}, {-3, -1, 3}, {1, -1, 2}, {-1, -1, 0}, {1, -3, 1}};
    for (const auto &c : aCases) {
        EXPECT_EQ(iIntelliArrowDirection(c[0], c[1]), c[2]) << c[0] << "," << c[1];
    }
    // Mirror negates x before the direction is taken; no motion gives no arrow.
    Composed k;
    k.pOd->iCount = 2;
    // The motion (3072, 1024) has a 3:1 slope and would point right, direction 5. Mirrored it
    // becomes (-3072, 1024), which gives 3, left.
    k.pOd->astObject[0] = IntelliOdObject{3, 0, 7, 10, 10, 29, 19, 3072, 1024, 0, 0, 0, 0, 0};
    k.pOd->astObject[1] = IntelliOdObject{3, 0, 8, 10, 10, 29, 19, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(k.od(zoom(EZOOM_MIRROR)), 0);
    ASSERT_EQ(k.p->stOd.iArrowCount, 1);
    const OverlayArrow &a = k.p->stOd.astArrow[0];
    EXPECT_EQ(a.iDirection, 3);
    EXPECT_EQ(a.sLength, 16);
    EXPECT_EQ(a.sX, 609 + 10);   // left + ceil((right - left) / 2) of the mirrored 609..629
    EXPECT_EQ(a.sY, 10 + 5);
}

TEST(OverlayCompose, ColoursLabelsAndIndicators)
{
    Composed k;
    k.pOd->iCount = 2;
    k.pOd->ulMask = 0x9;
    // The last field, 0x5, has bits 0 and 2 set. The label shows four places, "0", "1", "2" and
    // "C", with an underscore for a clear bit, hence "0_2_". The motion is printed divided by
    // 1024: 512 gives 0.500 and -256 gives -0.250.
    k.pOd->astObject[0] = IntelliOdObject{3, 0, 7, 100, 50, 199, 149, 512, -256, 0, 0, 0, 0, 0x5};
    // Flags 0xA set bits 1 and 3, which gives "_1_C", and the 5 follows the colon. The values 0x11
    // and 0x22 are printed as the high and low halves of one 64-bit hexadecimal number on a second
    // line.
    k.pOd->astObject[1] = IntelliOdObject{1, 5, 8, 10, 10, 20, 20, 0, 0, 0, 0x11, 0x22, 0, 0xA};
    ASSERT_EQ(k.od(zoom()), 0);
    const OverlayOdPart &od = k.p->stOd;
    EXPECT_EQ(od.astBox[0].stColor.ulColor, 0x00FF00u);   // id 7 of two colours
    EXPECT_EQ(od.astBox[0].iStyle, OVERLAY_STYLE_SOLID);
    EXPECT_EQ(od.astBox[1].stColor.ulColor, 0x0000FFu);
    EXPECT_EQ(od.astBox[1].iStyle, OVERLAY_STYLE_DASHED);
    ASSERT_EQ(od.iLabelCount, 2);
    EXPECT_STREQ(od.astLabel[0].acText, "7:0_2_:(0.500,-0.250)");
    EXPECT_EQ(od.astLabel[0].sX, 103);
    EXPECT_EQ(od.astLabel[0].sY, 53);
    EXPECT_STREQ(od.astLabel[1].acText, "8:_1_C:5\r\n0x0000001100000022");
    EXPECT_EQ(od.iArrowCount, 1);   // only kind 3 has an arrow
    ASSERT_EQ(od.iIndicatorCount, 2);
    // Indicators stand 22 pixels apart, one row for each mask bit. Mask 0x9 has bits 0 and 3, so
    // the rows are 15 and 15 + 3 * 22 = 81; the clear bits in between leave gaps.
    EXPECT_EQ((std::vector<int>{od.astIndicator[0].sX, od.astIndicator[0].sY, od.astIndicator[1].sY, od.astIndicator[0].sDiameter}),
              (std::vector<int>{W - 15, 15, 81, 14}));
    EXPECT_EQ(od.astIndicator[0].stColor.ulColor, 0x0000FFu);

    k.face(100, 50, 199, 149);
    k.stFd.ulMask = 0x201;
    ASSERT_EQ(k.fd(zoom()), 0);
    const OverlayFdPart &fd = k.p->stFd;
    EXPECT_STREQ(fd.astLabel[0].acText, "1");
    // The distance from the box edge fits the line width plus 2: 100 + 3 + 2 here, against 100 + 1
    // + 2 = 103 for the thinner OD line above.
    EXPECT_EQ(fd.astLabel[0].sX, 105);
    EXPECT_EQ(fd.astBox[0].iLineWidth, 3);
    ASSERT_EQ(fd.iIndicatorCount, 2);
    // FD has its own column 22 pixels left of the OD one, and TA another 22 further left at W -
    // 59, so the three kinds never cover each other.
    EXPECT_EQ((std::vector<int>{fd.astIndicator[0].sX, fd.astIndicator[0].sY, fd.astIndicator[1].sY}),
              (std::vector<int>{W - 37, 15, 15 + 22 * 9}));

    const IntelliTaInfo stTa{0, 0, 1, 2};
    const EzoomInfo z = zoom();
    ASSERT_EQ(iComposeIntelliTa(&kGeo, &stTa, &k.p->stTa, &k.stSet, &z), 0);
    ASSERT_EQ(k.p->stTa.iIndicatorCount, 2);
    EXPECT_EQ((std::vector<int>{k.p->stTa.astIndicator[0].sX, k.p->stTa.astIndicator[0].sY, k.p->stTa.astIndicator[1].sY}),
              (std::vector<int>{W - 59, 15, 37}));
    EXPECT_EQ(k.p->stTa.astIndicator[0].stColor.ulColor, 0xFF0000u);
}

TEST(OverlayCompose, MaskCells)
{
    Composed k;
    std::vector<uint8_t> vec;
    // The cell at column 9, row 2 is set before the one at 0, 0, yet the composer lists cells in
    // grid order, so the cell at the origin comes out first.
    mask_set(vec, 40, 3, 9, 2, 3);
    mask_set(vec, 40, 3, 0, 0, 1);
    k.pOd->ulMaskLen = static_cast<uint32_t>(vec.size());
    memcpy(k.pOd->aucMask, vec.data(), vec.size());
    // 40 x 3 cells over the whole 640 x 360 picture: 16 x 120 pixels each.
    ASSERT_EQ(k.od(zoom()), 0);
    ASSERT_EQ(k.p->stOd.iCellCount, 2);
    const OverlayCell &c0 = k.p->stOd.astCell[0], &c1 = k.p->stOd.astCell[1];
    EXPECT_EQ((std::vector<int>{c0.sLeft, c0.sTop, c0.sRight, c0.sBottom}), (std::vector<int>{0, 0, 15, 119}));
    // Column 9 starts at 9 * 16 = 144 and row 2 at 2 * 120 = 240. Cell corners are inclusive,
    // unlike the far edges of composed boxes, which lie one past the metadata corner.
    EXPECT_EQ((std::vector<int>{c1.sLeft, c1.sTop, c1.sRight, c1.sBottom}), (std::vector<int>{144, 240, 159, 359}));
    // A mask value v takes colour (v - 1) modulo the colour count, since 0 means no cell: value 3
    // gives 2 % 2 = 0, the same colour as value 1.
    EXPECT_EQ(c0.stColor.ulColor, 0x0000FFu);   // value 1: colour 0
    EXPECT_EQ(c1.stColor.ulColor, 0x0000FFu);   // value 3: colour 2 of 2 colours
    // A grid announced far larger than its data reads no cell, and costs no walk over it.
    IntelliGeometry stHuge = kGeo;
    // This grid has over a billion cells, so the 50 ms limit below fails if the composer visits
    // them instead of stopping at the data it was given. The output still holds two cells from the
    // first call, so a count of 0 also shows that it is reset.
    stHuge.sRawWidth = stHuge.sRawHeight = 32767;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(k.od(zoom(), stHuge), 0);
    EXPECT_EQ(k.p->stOd.iCellCount, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

// The viewer's cycle: OD cleared before the first payload of a refresh, a state older than the
// threshold cleared, an empty mask drawn once, and a description marked changed only when it is.
TEST(OverlayCompose, ViewerRefreshCycle)
{
    ViewerIntelli v;
    v.vSetGeometry(ViewerIntelliGeometry{W, H, 0, 0, 0, 0, W, H});
    const std::vector<uint32_t> vecZoom = ezoom_words(0, 0, 4096, W, H, 0);
    // The zoom words must arrive before the first compose, because the composers refuse to work
    // without a usable zoom.
    v.vTakeExtension(0xABCD, vecZoom.data(), 8);
    const IntelliDrawSettings s = settings();
    auto p = std::make_unique<OverlayInfo>();
    const Bytes a = od_list({1}), b = od_list({2}), f = fd_payload(1);
    v.vTakeMetadata(VIEWER_INTELLI_OD, a.data(), a.len(), 1000, 1);
    // The last argument tells whether the payload opens a refresh. With 0 the object joins the one
    // taken before it; the later call at 4000 passes 1 and therefore starts again from an empty
    // list.
    v.vTakeMetadata(VIEWER_INTELLI_OD, b.data(), b.len(), 1000, 0);
    v.vTakeMetadata(VIEWER_INTELLI_FD, f.data(), f.len(), 1000, 1);
    EXPECT_EQ(v.stOd().iCount, 2);   // the union of one refresh
    EXPECT_EQ(v.iCompose(p.get(), s), 1);
    EXPECT_EQ(p->stOd.iBoxCount, 2);
    EXPECT_EQ(v.iCompose(p.get(), s), 0);   // nothing new: the layer is not drawn again
    v.vTakeMetadata(VIEWER_INTELLI_OD, b.data(), b.len(), 4000, 1);
    EXPECT_EQ(v.stOd().iCount, 1);
    EXPECT_EQ(v.iCompose(p.get(), s), 1);
    // 90 kHz: 1.0 s after the FD payload it stays, beyond it the state is cleared.
    v.vAge(VIEWER_INTELLI_FD, 1000 + 90000, 90000, 1.0);
    EXPECT_EQ(v.stFd().iCount, 1);
    v.vAge(VIEWER_INTELLI_FD, 1000 + 90001, 90000, 1.0);
    EXPECT_EQ(v.stFd().iCount, 0);
    std::vector<uint8_t> vecMask;
    mask_set(vecMask, 40, 3, 9, 2, 1);
    const Bytes m = od_mask(40, 3, vecMask, 0, 0);
    v.vTakeMetadata(VIEWER_INTELLI_OD, m.data(), m.len(), 5000, 1);
    EXPECT_EQ(v.iCompose(p.get(), s), 1);
    EXPECT_EQ(p->stOd.iCellCount, 1);   // drawn once, grid from the payload
    // Returns 1 although no new payload came: taking the cells away is itself a change, and the
    // caller must redraw or the old cells would stay on screen.
    EXPECT_EQ(v.iCompose(p.get(), s), 1);
    EXPECT_EQ(p->stOd.iCellCount, 0);   // then cleared
}

// ---- software layer ------------------------------------------------------------------------

struct Layer {
    OverlaySoftLayer *p = pCreateSoftLayer(W, H, nullptr);
    std::unique_ptr<OverlayInfo> pInfo = std::make_unique<OverlayInfo>();
    ~Layer() { vDestroySoftLayer(p); }
    // Rows follow each other without padding, W pixels each. The coordinates are not checked, so
    // callers must stay inside the layer.
    uint32_t at(int x, int y) const { return pulSoftLayerPixels(p)[static_cast<size_t>(y) * W + x]; }
    // A failed ASSERT returns from draw() alone, not from the test that called it, so the pixel
    // checks after it still run.
    void draw() { ASSERT_EQ(iDrawSoftLayer(p, pInfo.get()), 0); }
    // Counts the pixels that are not the key, and checks each lies in [l, r) x [t, b) with ulColor.
    int count_inside(int l, int t, int r, int b, uint32_t ulColor) const
    {
        int n = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const uint32_t ul = at(x, y);
                if (ul == OVERLAY_COLOR_KEY) {
                    continue;
                }
                ++n;
                EXPECT_TRUE(x >= l && x < r && y >= t && y < b && ul == ulColor) << x << "," << y << " " << std::hex << ul;
                if (::testing::Test::HasFailure()) {
                    return -1;
                }
            }
        }
        return n;
    }
};

// Takes the corners as the drawing code does, with right and bottom still part of the outline.
OverlayBox box(int l, int t, int r, int b, int w, int iStyle, uint32_t ulColor = 0x00FF00)
{
    return OverlayBox{{0, ulColor}, static_cast<int16_t>(l), static_cast<int16_t>(t), static_cast<int16_t>(r),
                      static_cast<int16_t>(b), w, iStyle};
}

TEST(OverlaySoft, SolidOutlineLiesInsideTheBox)
{
    Layer k;
    ASSERT_NE(k.p, nullptr);
    k.pInfo->stFd.iBoxCount = 1;
    k.pInfo->stFd.astBox[0] = box(100, 50, 199, 149, 3, OVERLAY_STYLE_SOLID, 0xFFFF00);
    k.draw();
    // Exactly the 3-pixel frame of [100, 199] x [50, 149], everything else the key.
    EXPECT_EQ(k.count_inside(100, 50, 200, 150, 0xFFFF00), 100 * 100 - 94 * 94);
    EXPECT_EQ(k.at(102, 52), 0xFFFF00u);
    EXPECT_EQ(k.at(103, 53), OVERLAY_COLOR_KEY);
    EXPECT_EQ(k.at(197, 147), 0xFFFF00u);
    EXPECT_EQ(k.at(196, 146), OVERLAY_COLOR_KEY);
    EXPECT_FLOAT_EQ(fSoftLayerAlpha(k.p), 1.0f);
}

TEST(OverlaySoft, DashesOfFiveWidthsCutAtTheEdge)
{
    Layer k;
    k.pInfo->stOd.iBoxCount = 1;
    // With a line width of 2, a dash is 5 * 2 = 10 pixels long and the gap is as long, so runs
    // start every 20 pixels from the corner.
    k.pInfo->stOd.astBox[0] = box(10, 10, 54, 40, 2, OVERLAY_STYLE_DASHED);
    k.draw();
    // Top edge, rows 10 and 11: runs 10..19, 30..39, 50..54 (cut at right + 1).
    for (int x = 8; x < 58; ++x) {
        const bool bOn = (x >= 10 && x < 20) || (x >= 30 && x < 40) || (x >= 50 && x <= 54);
        EXPECT_EQ(k.at(x, 10) != OVERLAY_COLOR_KEY, bOn) << x;
        EXPECT_EQ(k.at(x, 11) != OVERLAY_COLOR_KEY, bOn) << x;
        EXPECT_EQ(k.at(x, 39) != OVERLAY_COLOR_KEY, bOn) << x;   // bottom run ends at bottom + 1
        // Row 12 lies just below the two-pixel top edge, so only the left edge at x 10 and 11 and
        // the right edge at 53 and 54 may show.
        EXPECT_EQ(k.at(x, 12) != OVERLAY_COLOR_KEY, bOn && (x <= 11 || x >= 53)) << x;
    }
    // Left and right edges: runs 10..19, 30..39; row 40 is past the last run's start + 10.
    for (int y = 12; y < 39; ++y) {
        const bool bOn = (y < 20) || (y >= 30 && y < 40);
        EXPECT_EQ(k.at(10, y) != OVERLAY_COLOR_KEY, bOn) << y;
        EXPECT_EQ(k.at(54, y) != OVERLAY_COLOR_KEY, bOn) << y;
        EXPECT_EQ(k.at(9, y), OVERLAY_COLOR_KEY);
        EXPECT_EQ(k.at(55, y), OVERLAY_COLOR_KEY);
    }
    EXPECT_EQ(k.at(10, 40), 0x00FF00u);   // bottom run itself
    EXPECT_EQ(k.at(10, 41), OVERLAY_COLOR_KEY);
}

TEST(OverlaySoft, ArrowEndPoints)
{
    for (int iDir = 0; iDir <= 8; ++iDir) {
        if (iDir == OVERLAY_ARROW_NONE) {
            continue;
        }
        // A fresh layer for each direction, so that pixels of the previous arrow cannot satisfy or
        // break the checks.
        Layer k;
        k.pInfo->stOd.iArrowCount = 1;
        k.pInfo->stOd.astArrow[0] = OverlayArrow{{0, 0xFF00FF}, 300, 200, iDir, 16, 1};
        k.draw();
        // Four points as x, y pairs: the start, the tip, then the free ends of the two head
        // strokes.
        int p[8];
        ASSERT_TRUE(bOverlayArrowPoints(iDir, 16, 300, 200, p));
        // Start and tip drawn; a cosmetic line leaves out its last pixel, so each head's end
        // point stays the key while its neighbour toward the tip is drawn.
        EXPECT_EQ(k.at(p[0], p[1]), 0xFF00FFu) << iDir;
        EXPECT_EQ(k.at(p[2], p[3]), 0xFF00FFu) << iDir;
        for (int i = 4; i < 8; i += 2) {
            EXPECT_EQ(k.at(p[i], p[i + 1]), OVERLAY_COLOR_KEY) << iDir;
            // The difference of two comparisons is the sign, -1, 0 or 1, and so makes one step
            // toward the tip. For direction 0 the head end (300, 195) with its tip at (295, 195)
            // gives the step (-1, 0).
            const int sx = (p[2] > p[i]) - (p[2] < p[i]), sy = (p[3] > p[i + 1]) - (p[3] < p[i + 1]);
            EXPECT_EQ(k.at(p[i] + sx, p[i + 1] + sy), 0xFF00FFu) << iDir;
        }
        // Nothing beyond the arrow's bounding square.
        EXPECT_GT(k.count_inside(300 - 8, 200 - 8, 300 + 9, 200 + 9, 0xFF00FF), 0) << iDir;
    }
    int p[8];
    ASSERT_TRUE(bOverlayArrowPoints(0, 16, 300, 200, p));
    // Direction 0 points up-left. A length of 16 along the diagonal is about 5.66 per axis on
    // either side of the centre, and 5 is expected: from (305, 205) to (295, 195).
    EXPECT_EQ((std::vector<int>(p, p + 8)), (std::vector<int>{305, 205, 295, 195, 300, 195, 295, 200}));
    EXPECT_FALSE(bOverlayArrowPoints(4, 16, 300, 200, p));
}

TEST(OverlaySoft, IndicatorsAreFourteenPixels)
{
    Layer k;
    k.pInfo->stTa.iIndicatorCount = 1;
    k.pInfo->stTa.astIndicator[0] = OverlayIndicator{{0, 0xFF0000}, 500, 100, 14};
    k.draw();
    // An even diameter has no centre pixel: 14 pixels around 500 run from 493 to 506, and the two
    // middle rows are 99 and 100.
    EXPECT_GT(k.count_inside(493, 93, 507, 107, 0xFF0000), 0);
    for (int x = 493; x < 507; ++x) {
        EXPECT_EQ(k.at(x, 100), 0xFF0000u) << x;   // the full diameter on the middle rows
        EXPECT_EQ(k.at(x, 99), 0xFF0000u) << x;
    }
    EXPECT_EQ(k.at(500, 93), 0xFF0000u);
    EXPECT_EQ(k.at(500, 106), 0xFF0000u);
    EXPECT_EQ(k.at(493, 93), OVERLAY_COLOR_KEY);   // round, not square
}

TEST(OverlaySoft, CellsAloneAtThirtyPercentThenBackToFull)
{
    Layer k;
    k.pInfo->stOd.iCellCount = 1;
    k.pInfo->stOd.astCell[0] = OverlayCell{{0, 0x0000FF}, 144, 240, 159, 359};
    k.pInfo->stOd.iBoxCount = 1;   // not drawn on a picture with cells
    k.pInfo->stOd.astBox[0] = box(10, 10, 50, 50, 1, OVERLAY_STYLE_SOLID);
    k.draw();
    // The box would add pixels outside this area and in another colour, so count_inside also
    // proves that it was left out.
    EXPECT_EQ(k.count_inside(144, 240, 160, 360, 0x0000FF), 16 * 120);
    EXPECT_FLOAT_EQ(fSoftLayerAlpha(k.p), 0.3f);
    // The same layer is drawn again, to show that neither the lower alpha nor the suppressed boxes
    // carry over once the cells are gone.
    k.pInfo->stOd.iCellCount = 0;
    k.draw();
    EXPECT_EQ(k.at(10, 10), 0x00FF00u);
    EXPECT_FLOAT_EQ(fSoftLayerAlpha(k.p), 1.0f);
}

TEST(OverlaySoft, LabelPassingTheRightEdgeEndsOnePixelBefore)
{
    Layer k;
    OverlayLabel &l = k.pInfo->stOd.astLabel[0];
    k.pInfo->stOd.iLabelCount = 1;
    l = OverlayLabel{{0, 0x00FF00}, "12345", 630, 100, 16};
    k.draw();
    // Starting values for an empty range: if no label pixel is drawn, the width check at the end
    // compares -1 - 640 with 25 and fails.
    int iMinX = W, iMaxX = -1;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (k.at(x, y) != OVERLAY_COLOR_KEY) {
                iMinX = std::min(iMinX, x);
                iMaxX = std::max(iMaxX, x);
                ASSERT_GE(y, 100);
                ASSERT_LT(y, 116);
            }
        }
    }
    // Five cells of the fixed pitch, the last ending at W - 2: glyph ink lies inside them.
    EXPECT_LT(iMaxX, W - 1);
    // Five cells of 10 pixels that end at 638 start at 589, so ink may begin at 589 but no
    // earlier. The next check makes sure the text was moved left as a whole instead of being cut
    // at the edge.
    EXPECT_GT(iMinX, W - 1 - 5 * 10 - 1);
    EXPECT_GT(iMaxX - iMinX, 25);
}

TEST(OverlaySoft, StatisticsTextInsideItsMarginsInRed)
{
    Layer k;
    const std::string strText = "[fr] 15fps ( 15fps) [bps]400.00kbps (400.00kbps) [err]recv=   0 dec=   0 "
                                "[fr] 15fps ( 15fps) [bps]400.00kbps (400.00kbps) [err]recv=   0 dec=   0";
    // Only the pointer is stored, so strText must outlive the draw call below.
    k.pInfo->pcPlayInfo = strText.c_str();
    k.pInfo->iPlayInfoSize = 16;
    // Without e-zoom nothing else is composed, and the text is still drawn.
    Composed c;
    c.face(1, 1, 50, 50);
    ASSERT_EQ(c.fd(EzoomInfo{}), INTELLI_COMPOSE_ENOZOOM);
    k.pInfo->stFd = c.p->stFd;
    k.draw();
    const int n = k.count_inside(10, 10, W - 10, H - 10, OVERLAY_TEXT_COLOR);
    EXPECT_GT(n, 500);
    // Wrapped: ink on a second line.
    bool bSecond = false;
    for (int x = 10; x < W - 10 && !bSecond; ++x) {
        // Text of height 16 starting at the margin of 10 fills rows 10 to 25, so ink in rows 27 to
        // 41 can only come from a second line.
        for (int y = 27; y < 42; ++y) {
            bSecond = bSecond || k.at(x, y) == OVERLAY_TEXT_COLOR;
        }
    }
    EXPECT_TRUE(bSecond);
}

TEST(OverlaySoft, BlendKeepsThePictureUnderTheKey)
{
    Layer k;
    k.pInfo->stOd.iCellCount = 1;
    // Inclusive corners of 0, 0, 0, 0 cover exactly one pixel, which leaves pixel 1 as the key for
    // the last check.
    k.pInfo->stOd.astCell[0] = OverlayCell{{0, 0xFF0000}, 0, 0, 0, 0};
    k.draw();
    std::vector<uint8_t> vec(static_cast<size_t>(W) * H * 4, 100);
    vBlendSoftLayer(k.p, vec.data(), W * 4);
    // The picture has four bytes a pixel with blue first and red third. Red becomes 76.5 + 70 =
    // 146.5, rounded up to 147; blue is 0 in the cell, so 0.7 * 100 = 70 remains of the picture.
    EXPECT_EQ(vec[2], static_cast<uint8_t>(std::lround(0.3 * 255 + 0.7 * 100)));   // red of pixel 0
    EXPECT_EQ(vec[0], 70);                                                        // its blue
    EXPECT_EQ(vec[4], 100);                                                       // pixel 1: key
}

}   // namespace
