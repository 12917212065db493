// Stand-in for the camera's free-running 90 kHz hardware counter on machines without the
// register-window device.
#pragma once
#include <cstdint>

// 32-bit count of 90 kHz ticks on CLOCK_MONOTONIC; wraps like the hardware counter.
uint32_t platform_clock90k(void);
