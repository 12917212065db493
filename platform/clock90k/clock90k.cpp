// 90 kHz counter from CLOCK_MONOTONIC, for machines without the register window.
#include "clock90k.h"

#include <ctime>

uint32_t platform_clock90k(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 64-bit arithmetic, then keep the low 32 bits: the hardware counter wraps the same way.
    const uint64_t ullTicks = static_cast<uint64_t>(ts.tv_sec) * 90000u +
                              static_cast<uint64_t>(ts.tv_nsec) * 9u / 100000u;
    return static_cast<uint32_t>(ullTicks);
}
