// dn_control.cpp - see dn_control.h.
#include "dn_control.h"

#include <cstdio>

#include "dn_camcmd.h"

namespace {

constexpr uint32_t kIdleMs = 1000;
constexpr uint32_t kConfirmMs = 100;
constexpr uint32_t kPulseMs = 400;
constexpr unsigned kSettleTries = 20;
// Polls a change must hold: about 10 s before the low mode is left, 5 s for the high mode.
constexpr unsigned kHoldLow = 100;
constexpr unsigned kHoldHigh = 50;

constexpr int kModeLow = 0;
constexpr int kModeHigh = -1;

int reg_write(const dn_io *pstIo, uint32_t ulAddr, uint32_t ulValue)
{
    return pstIo->pfWrite(pstIo->pvCtx, ulAddr, ulValue);
}

bool reg_read(const dn_io *pstIo, uint32_t ulAddr, uint32_t *pulValue)
{
    return pstIo->pfRead(pstIo->pvCtx, ulAddr, pulValue) == 0;
}

bool nap(const dn_io *pstIo, uint32_t ulMs)
{
    return pstIo->pfSleep(pstIo->pvCtx, ulMs) == 0;
}

// Read-modify-write: nothing is written when the read fails, since a failed read says nothing
// about the bits to keep.
void reg_update(const dn_io *pstIo, uint32_t ulAddr, uint32_t ulAnd, uint32_t ulOr)
{
    uint32_t ulValue = 0;
    if (reg_read(pstIo, ulAddr, &ulValue)) {
        reg_write(pstIo, ulAddr, (ulValue & ulAnd) | ulOr);
    }
}

// Reads a start value, once a second until the read succeeds. false when the sleep ends.
bool read_start(const dn_io *pstIo, uint32_t *pulValue)
{
    while (!reg_read(pstIo, DN_REG_IN_START, pulValue)) {
        if (!nap(pstIo, kIdleMs)) {
            return false;
        }
    }
    return true;
}

unsigned hold_polls(int iMode)
{
    return iMode == kModeLow ? kHoldLow : kHoldHigh;
}

}  // namespace

extern "C" int set_tdn_apply(const dn_io *pstIo, int t)
{
    bool bGoOn = true;
    if (t != 0) {
        cam_set_dn(3, 1);
        reg_write(pstIo, DN_REG_MODE_OUT, 0);
        reg_write(pstIo, DN_REG_IRCUT, 8);
        bGoOn = nap(pstIo, kPulseMs);
        reg_write(pstIo, DN_REG_IRCUT, 0);   // the pulse always ends, even on the way out
    } else {
        cam_set_dn(3, 3);
        reg_write(pstIo, DN_REG_IRCUT, 4);
        bGoOn = nap(pstIo, kPulseMs);
        reg_write(pstIo, DN_REG_IRCUT, 0);
        reg_write(pstIo, DN_REG_MODE_OUT, 0x20);
    }
    return bGoOn ? 0 : 1;
}

extern "C" void dn_detect_port(const dn_io *pstIo)
{
    reg_write(pstIo, DN_REG_PORT_OUT, 8);
    uint32_t ulPinmux = 0;
    const bool bPinmux = reg_read(pstIo, DN_REG_PINMUX, &ulPinmux);
    if (bPinmux) {
        reg_write(pstIo, DN_REG_PINMUX, ulPinmux & ~0xA0u);
    }
    reg_update(pstIo, DN_REG_PORT_DIR, ~0x8u, 0);
    uint32_t ulPort = 0;
    const bool bPort = reg_read(pstIo, DN_REG_PORT_OUT, &ulPort);
    if (bPinmux) {
        reg_write(pstIo, DN_REG_PINMUX, ulPinmux);
    }
    // Without a read-back there is nothing to report; the failed read has printed its line.
    if (bPort) {
        std::printf("%d = %s port\n", static_cast<int>(ulPort), (ulPort & 0x8u) ? "1" : "2");
        std::fflush(stdout);
    }
}

extern "C" void dn_two_input_loop(const dn_io *pstIo)
{
    reg_update(pstIo, DN_REG_GPIO_EN, ~0x1u, 0);
    reg_update(pstIo, DN_REG_PINMUX, 0xF0AAFFFFu, 0);
    reg_update(pstIo, DN_REG_PULL, ~0x50u, 0);
    reg_update(pstIo, DN_REG_DIR, ~0x50u, 0x2C);

    uint32_t ulStart = 0;
    if (!read_start(pstIo, &ulStart) || set_tdn_apply(pstIo, ulStart != 0) != 0) {
        return;
    }
    int iMode = ulStart != 0 ? kModeHigh : kModeLow;

    // The camera clears bit 0 of its mode byte once it is ready; then the mode is applied
    // again from a fresh start value.
    for (unsigned i = 0; i < kSettleTries; ++i) {
        uint8_t ucDn = 0;
        if (cam_get_dn(&ucDn) == 0 && (ucDn & 0x1) == 0) {
            if (!read_start(pstIo, &ulStart) || set_tdn_apply(pstIo, ulStart != 0) != 0) {
                return;
            }
            iMode = ulStart != 0 ? kModeHigh : kModeLow;
            break;
        }
        if (!nap(pstIo, kIdleMs)) {
            return;
        }
    }

    // The first poll is judged against the start value at once (no count yet); afterwards a
    // change must hold for the whole count. A failed poll keeps the last reading, so it
    // neither confirms nor cancels a change.
    uint32_t ulPrev = ulStart;
    uint32_t ulNow = ulStart;
    unsigned uCount = 0;
    reg_read(pstIo, DN_REG_IN, &ulNow);
    for (;;) {
        uint32_t ulSleep = 0;
        if (ulNow == ulPrev) {
            uCount = hold_polls(iMode);
            ulSleep = kIdleMs;
        } else if (uCount != 0) {
            --uCount;
            ulSleep = kConfirmMs;
        } else {
            ulSleep = kConfirmMs;
            if (iMode == kModeLow && (ulNow & DN_INPUT_MASK) == DN_INPUT_MASK) {
                if (set_tdn_apply(pstIo, kModeHigh) != 0) {
                    return;
                }
                iMode = kModeHigh;
                ulSleep = kIdleMs;
            } else if (iMode == kModeHigh && (ulNow & DN_INPUT_MASK) == 0) {
                if (set_tdn_apply(pstIo, kModeLow) != 0) {
                    return;
                }
                iMode = kModeLow;
                ulSleep = kIdleMs;
            }
            uCount = hold_polls(iMode);
            ulPrev = ulNow;
        }
        if (!nap(pstIo, ulSleep)) {
            return;
        }
        reg_read(pstIo, DN_REG_IN, &ulNow);
    }
}

extern "C" int dn_run(const dn_io *pstIo, int (*pfOpen)(void *pvCtx), void (*pfClose)(void *pvCtx))
{
    if (cam_init() != 0) {
        std::fprintf(stderr, "Open cam failed!\n");
        return 255;
    }
    // A daemon that cannot reach its camera or its registers has failed, not finished.
    if (cam_set_dn(1, 1) != 0) {
        std::fprintf(stderr, "Init cam failed!\n");
        cam_clean();
        return 255;
    }
    if (pfOpen(pstIo->pvCtx) != 0) {
        std::fprintf(stderr, "Open device failed!\n");
        cam_clean();
        return 255;
    }
    dn_detect_port(pstIo);
    dn_two_input_loop(pstIo);
    pfClose(pstIo->pvCtx);
    cam_clean();
    return 0;
}
