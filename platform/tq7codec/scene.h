// Synthetic camera input shared by the codec and analytics stand-ins: a moving box over a
// gradient with the frame counter drawn in, a 1 kHz tone, and the 90 kHz pacing clock.
// Pure functions of the timestamp, so the detectors find the box where the encoder drew it;
// no state, callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tq7 {

// Source geometry the post-processing status reports; detector coordinates use it.
constexpr int kSourceWidth = 1280;
constexpr int kSourceHeight = 720;

struct Box {
    int iLeft, iTop, iWidth, iHeight;
};

// Where the moving object is at a 90 kHz timestamp, in a picture of the given size.
Box scene_object(uint32_t ulTs90k, int iWidth, int iHeight);

// Draws the scene for timestamp ulTs90k into I420 planes (pitch = width, chroma width / 2).
// The frame counter ulFrameNo is drawn as decimal digits in the top-left corner.
void scene_draw_i420(uint8_t* pY, uint8_t* pU, uint8_t* pV, int iWidth, int iHeight,
                     uint32_t ulTs90k, uint32_t ulFrameNo);

constexpr int kToneHz = 1000;
// Fills n samples of the tone starting at absolute sample index ullFirst (phase-continuous).
void scene_tone(int16_t* psOut, size_t n, int iRate, uint64_t ullFirst);

// Monotonic clock in ticks of iRate Hz (64-bit; the low 32 bits of the 90 kHz form equal the
// platform's 90 kHz counter).
uint64_t clock_ticks(uint32_t ulRate);

// Paces a stream of periods on clock_ticks(ulRate): period n begins at n * ulNum / ulDen ticks.
struct Pacer {
    uint32_t ulRate = 90000;
    uint64_t ullNum = 3000, ullDen = 1;
    uint64_t ullNext = 0;      // index of the next period to hand out
    bool bStarted = false;
};
void pacer_init(Pacer* p, uint32_t ulRate, uint64_t ullNum, uint64_t ullDen);
// Blocks until period n's tick (bAtEnd: until its end, for captured audio) and returns its start
// in clock ticks; n is the next index, or the current one when the caller fell more than
// ullMaxLag ticks behind (frames dropped as a camera would).
uint64_t pacer_wait(Pacer* p, bool bAtEnd, uint64_t ullMaxLag, uint64_t* pullIndex);

}  // namespace tq7
