// Overlay cost per picture on a 1920 x 1080 RGB32 software layer: composition from the display
// states plus drawing, for the worst case (144 OD objects with labels and arrows, 32 faces,
// every indicator, the statistics line), a picture of 19,200 mask cells and a typical picture
// (8 labelled boxes and the statistics line), beside the floor measured in the same run: one
// clear of the layer to the colour key. "Unchanged" is a refresh whose description did not
// change: composed and compared, not drawn. The "allocs" counter is heap allocations per
// picture (operator new is counted).
//   bench_overlay [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "intelli_overlay.h"
#include "overlay_soft.h"
#include "viewer_intelli.h"

namespace {

std::atomic<long> g_lAllocs{0};

}   // namespace

// The replacement pair allocates with malloc and frees with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t ul)
{
    g_lAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(ul != 0 ? ul : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}

namespace {

constexpr int W = 1920, H = 1080;
const char *const kPlayInfo = "[fr] 30fps ( 30fps) [bps]  4.00Mbps (  4.00Mbps) [err]recv=   0 dec=   0";

IntelliDrawSettings settings()
{
    IntelliDrawSettings s{};
    s.iLabelFontHeight = 16;
    s.iOdLineWidth = 1;
    s.iFdLineWidth = 3;
    s.iOdArrowLineWidth = 1;
    s.iOdColorCount = 8;
    for (int i = 0; i < 8; ++i) {
        s.astOdColor[i].ulColor = 0x102030u * static_cast<uint32_t>(i + 1);
    }
    s.stFdColor.ulColor = 0xFFFF00;
    s.stTaColor.ulColor = 0xFF0000;
    return s;
}

const EzoomInfo kZoom{1.0, 0, 0, 0, 0, W, H, 0, 0};

struct Scene {
    std::unique_ptr<IntelliOdInfo> pOd = std::make_unique<IntelliOdInfo>();
    std::unique_ptr<IntelliFdInfo> pFd = std::make_unique<IntelliFdInfo>();
    IntelliTaInfo stTa{};
    IntelliGeometry stGeo{W, H, nullptr, 2, 0, 0, 0, 0, W, H};
};

// 144 objects of kind 3 and other kinds on a 12 x 12 grid, moving; 32 faces; every indicator.
void worst(Scene *p)
{
    p->pOd->iCount = 144;
    p->pOd->ulMask = 0xF;
    for (int i = 0; i < 144; ++i) {
        const int16_t l = static_cast<int16_t>((i % 12) * 160), t = static_cast<int16_t>((i / 12) * 90);
        p->pOd->astObject[i] = IntelliOdObject{static_cast<int16_t>(i % 4 == 0 ? 1 : 3), 5, static_cast<uint32_t>(i),
                                               l, t, static_cast<int16_t>(l + 150), static_cast<int16_t>(t + 80),
                                               static_cast<int16_t>(300 - 4 * i), static_cast<int16_t>(2 * i - 150),
                                               0, 0x1234, 0x5678, 0, 0x5};
    }
    p->pFd->iCount = 32;
    p->pFd->ulMask = 0x3FF;
    for (int i = 0; i < 32; ++i) {
        const int16_t l = static_cast<int16_t>(40 + (i % 8) * 230), t = static_cast<int16_t>(40 + (i / 8) * 250);
        p->pFd->astFace[i] = IntelliFdFace{1, static_cast<uint32_t>(i), l, t, static_cast<int16_t>(l + 120),
                                           static_cast<int16_t>(t + 140), 0, 0, 0};
    }
    p->stTa = IntelliTaInfo{0, 0, 1, 1};
}

// A 160 x 120 grid over the picture with every cell set: 19,200 cells of 12 x 9 pixels.
void mask(Scene *p)
{
    const int iRow = 4 * ((160 + 31) / 32);
    p->pOd->ulMaskLen = static_cast<uint32_t>(2 * iRow * 120);
    memset(p->pOd->aucMask, 0xFF, p->pOd->ulMaskLen / 2);
    p->stGeo.sRawWidth = 160;
    p->stGeo.sRawHeight = 120;
}

void typical(Scene *p)
{
    p->pOd->iCount = 8;
    for (int i = 0; i < 8; ++i) {
        const int16_t l = static_cast<int16_t>(100 + i * 220), t = static_cast<int16_t>(300 + (i % 2) * 200);
        p->pOd->astObject[i] = IntelliOdObject{3, 0, static_cast<uint32_t>(i), l, t, static_cast<int16_t>(l + 180),
                                               static_cast<int16_t>(t + 160), 0, 0, 0, 0, 0, 0, 0};
    }
}

void run(benchmark::State &state, void (*pfMake)(Scene *))
{
    Scene stScene;
    pfMake(&stScene);
    const IntelliDrawSettings stSet = settings();
    auto pInfo = std::make_unique<OverlayInfo>();
    OverlaySoftLayer *pLayer = pCreateSoftLayer(W, H, nullptr);
    if (pLayer == nullptr) {
        state.SkipWithError("no layer (fonts?)");
        return;
    }
    auto picture = [&] {
        memset(pInfo.get(), 0, sizeof(OverlayInfo));
        iComposeIntelliOd(&stScene.stGeo, stScene.pOd.get(), &pInfo->stOd, &stSet, &kZoom);
        iComposeIntelliFd(&stScene.stGeo, stScene.pFd.get(), &pInfo->stFd, &stSet, &kZoom);
        iComposeIntelliTa(&stScene.stGeo, &stScene.stTa, &pInfo->stTa, &stSet, &kZoom);
        pInfo->pcPlayInfo = kPlayInfo;
        pInfo->iPlayInfoSize = 16;
        iDrawSoftLayer(pLayer, pInfo.get());
    };
    picture();   // the fonts are made on the first picture, as in the viewer
    long lAllocs = 0;
    for (auto _ : state) {
        const long lBefore = g_lAllocs.load();
        picture();
        lAllocs += g_lAllocs.load() - lBefore;
        benchmark::DoNotOptimize(pulSoftLayerPixels(pLayer));
    }
    state.counters["boxes"] = pInfo->stOd.iBoxCount + pInfo->stFd.iBoxCount;
    state.counters["labels"] = pInfo->stOd.iLabelCount + pInfo->stFd.iLabelCount;
    state.counters["arrows"] = pInfo->stOd.iArrowCount;
    state.counters["cells"] = pInfo->stOd.iCellCount;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(lAllocs), benchmark::Counter::kAvgIterations);
    vDestroySoftLayer(pLayer);
}

void BM_ClearFloor(benchmark::State &state)
{
    OverlaySoftLayer *pLayer = pCreateSoftLayer(W, H, nullptr);
    if (pLayer == nullptr) {
        state.SkipWithError("no layer");
        return;
    }
    const OverlayCanvas c = stSoftLayerCanvas(pLayer);
    for (auto _ : state) {
        c.pfFill(c.pvUser, 0, 0, W, H, OVERLAY_COLOR_KEY);
        benchmark::DoNotOptimize(pulSoftLayerPixels(pLayer));
    }
    vDestroySoftLayer(pLayer);
}

void BM_WorstCase(benchmark::State &state)
{
    run(state, worst);
}

void BM_MaskPicture(benchmark::State &state)
{
    run(state, mask);
}

void BM_Typical(benchmark::State &state)
{
    run(state, typical);
}

// A refresh whose states did not change: composed and compared, the layer left as it is.
void BM_Unchanged(benchmark::State &state)
{
    ViewerIntelli v;
    v.vSetGeometry(ViewerIntelliGeometry{W, H, 0, 0, 0, 0, W, H});
    const uint32_t aulZoom[8] = {0, 0, 4096, 0, 0, W, H, 0};   // little-endian host
    v.vTakeExtension(0xABCD, aulZoom, 8);
    uint8_t aucFd[12 + 28 * 8] = {5, 0, 0, 0, 1, 0, 0, 0, 8};
    for (int i = 0; i < 8; ++i) {
        uint8_t *p = aucFd + 12 + 28 * i;
        p[4] = static_cast<uint8_t>(i);
        p[8] = static_cast<uint8_t>(20 * i);
        p[12] = static_cast<uint8_t>(20 * i + 15);
        p[14] = 40;
    }
    v.vTakeMetadata(VIEWER_INTELLI_FD, aucFd, sizeof(aucFd), 0, 1);
    const IntelliDrawSettings stSet = settings();
    auto pInfo = std::make_unique<OverlayInfo>();
    v.iCompose(pInfo.get(), stSet);
    long lChanged = 0, lAllocs = 0;
    for (auto _ : state) {
        const long lBefore = g_lAllocs.load();
        memset(pInfo.get(), 0, sizeof(OverlayInfo));
        lChanged += v.iCompose(pInfo.get(), stSet);
        lAllocs += g_lAllocs.load() - lBefore;
    }
    state.counters["drawn"] = benchmark::Counter(static_cast<double>(lChanged), benchmark::Counter::kAvgIterations);
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(lAllocs), benchmark::Counter::kAvgIterations);
}

}   // namespace

BENCHMARK(BM_ClearFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Typical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
