// Synthetic scene, tone and pacing clock of the camera stand-ins (see scene.h).
#include "scene.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace tq7 {
namespace {

// 5x7 digit glyphs, one byte per row, bit 4 leftmost.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// Triangle wave 0..65536 over the given period of 90 kHz ticks.
uint32_t triangle(uint32_t ulTs, uint32_t ulPeriod)
{
    const uint64_t ullPhase = ulTs % ulPeriod;
    const uint64_t ullHalf = ulPeriod / 2;
    const uint64_t ullUp = ullPhase < ullHalf ? ullPhase : ulPeriod - ullPhase;
    return static_cast<uint32_t>(ullUp * 65536 / ullHalf);
}

// floor(ullA * ullB / ullC) without a wider integer (32-bit targets have none): exact while
// (ullC - 1) * ullB fits in 64 bits, as it does for clock rates and frame-rate fractions.
uint64_t mul_div(uint64_t ullA, uint64_t ullB, uint64_t ullC)
{
    return ullA / ullC * ullB + ullA % ullC * ullB / ullC;
}

}  // namespace

Box scene_object(uint32_t ulTs90k, int iWidth, int iHeight)
{
    Box stBox{};
    stBox.iWidth = iWidth / 8;
    stBox.iHeight = iHeight / 6;
    // Different periods on the two axes so the path covers the picture (8 s and 6 s).
    const uint64_t ullX = triangle(ulTs90k, 8 * 90000);
    const uint64_t ullY = triangle(ulTs90k, 6 * 90000);
    stBox.iLeft = static_cast<int>(ullX * static_cast<uint64_t>(iWidth - stBox.iWidth) / 65536);
    stBox.iTop = static_cast<int>(ullY * static_cast<uint64_t>(iHeight - stBox.iHeight) / 65536);
    return stBox;
}

void scene_draw_i420(uint8_t* pY, uint8_t* pU, uint8_t* pV, int iWidth, int iHeight,
                     uint32_t ulTs90k, uint32_t ulFrameNo)
{
    // Static gradient background: cheap to encode, yet not flat.
    for (int y = 0; y < iHeight; ++y) {
        uint8_t* pRow = pY + static_cast<size_t>(y) * iWidth;
        for (int x = 0; x < iWidth; ++x) {
            pRow[x] = static_cast<uint8_t>(40 + (x * 96) / (iWidth ? iWidth : 1) + (y * 48) / (iHeight ? iHeight : 1));
        }
    }
    const int iCw = iWidth / 2, iCh = iHeight / 2;
    memset(pU, 128, static_cast<size_t>(iCw) * iCh);
    memset(pV, 128, static_cast<size_t>(iCw) * iCh);

    const Box stBox = scene_object(ulTs90k, iWidth, iHeight);
    for (int y = stBox.iTop; y < stBox.iTop + stBox.iHeight && y < iHeight; ++y) {
        memset(pY + static_cast<size_t>(y) * iWidth + stBox.iLeft, 225, static_cast<size_t>(stBox.iWidth));
    }
    for (int y = stBox.iTop / 2; y < (stBox.iTop + stBox.iHeight) / 2 && y < iCh; ++y) {
        memset(pU + static_cast<size_t>(y) * iCw + stBox.iLeft / 2, 90, static_cast<size_t>(stBox.iWidth / 2));
        memset(pV + static_cast<size_t>(y) * iCw + stBox.iLeft / 2, 200, static_cast<size_t>(stBox.iWidth / 2));
    }

    // Frame counter: 8 decimal digits, black on white, scaled with the picture height.
    const int iScale = iHeight >= 120 ? iHeight / 120 : 1;
    const int iGlyphW = 6 * iScale, iGlyphH = 9 * iScale;
    if (8 * iGlyphW + 2 > iWidth || iGlyphH + 2 > iHeight) {
        return;
    }
    uint32_t ulN = ulFrameNo;
    for (int d = 7; d >= 0; --d) {
        const int iDigit = static_cast<int>(ulN % 10);
        ulN /= 10;
        const int iX0 = 2 + d * iGlyphW, iY0 = 2;
        for (int gy = 0; gy < iGlyphH; ++gy) {
            for (int gx = 0; gx < iGlyphW; ++gx) {
                const int iRow = gy / iScale - 1, iCol = gx / iScale;
                const bool bInk = iRow >= 0 && iRow < 7 && iCol < 5 && ((kDigits[iDigit][iRow] >> (4 - iCol)) & 1);
                pY[static_cast<size_t>(iY0 + gy) * iWidth + iX0 + gx] = bInk ? 16 : 235;
            }
        }
    }
}

void scene_tone(int16_t* psOut, size_t n, int iRate, uint64_t ullFirst)
{
    const uint64_t ullPeriod = static_cast<uint64_t>(iRate);
    for (size_t i = 0; i < n; ++i) {
        // Phase from the sample index modulo one second keeps the tone exact over long runs.
        const double dPhase = static_cast<double>(((ullFirst + i) * kToneHz) % ullPeriod) / static_cast<double>(ullPeriod);
        psOut[i] = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * dPhase));
    }
}

uint64_t clock_ticks(uint32_t ulRate)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * ulRate + mul_div(static_cast<uint64_t>(ts.tv_nsec), ulRate, 1000000000u);
}

void pacer_init(Pacer* p, uint32_t ulRate, uint64_t ullNum, uint64_t ullDen)
{
    p->ulRate = ulRate;
    p->ullNum = ullNum ? ullNum : 1;
    p->ullDen = ullDen ? ullDen : 1;
    p->ullNext = 0;
    p->bStarted = false;
}

uint64_t pacer_wait(Pacer* p, bool bAtEnd, uint64_t ullMaxLag, uint64_t* pullIndex)
{
    auto tick = [p](uint64_t n) {
        return mul_div(n, p->ullNum, p->ullDen);
    };
    const uint64_t ullNow = clock_ticks(p->ulRate);
    uint64_t n = p->ullNext;
    // First use, or fallen behind by more than the allowed lag: restart at the period now due.
    if (!p->bStarted || tick(n) + ullMaxLag < ullNow) {
        n = mul_div(ullNow, p->ullDen, p->ullNum);
        if (!bAtEnd) {
            ++n;  // the next tick, never one already past
        } else if (n > 0) {
            --n;  // the period that ends next
        }
        p->bStarted = true;
    }
    const uint64_t ullDue = tick(bAtEnd ? n + 1 : n);
    // The due tick's instant, rounded up to the next nanosecond.
    timespec stAt{};
    stAt.tv_sec = static_cast<time_t>(ullDue / p->ulRate);
    stAt.tv_nsec = static_cast<long>((ullDue % p->ulRate * 1000000000u + p->ulRate - 1) / p->ulRate);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &stAt, nullptr) == EINTR) {
    }
    p->ullNext = n + 1;
    if (pullIndex) {
        *pullIndex = n;
    }
    return tick(n);
}

}  // namespace tq7
