// The monotonic clock in microseconds, and a sleep until an instant on it, for the client
// benches' senders and probes.
#pragma once
#include <time.h>
#include <cstdint>

inline int64_t mono_us()
{
    timespec st{};
    clock_gettime(CLOCK_MONOTONIC, &st);
    return static_cast<int64_t>(st.tv_sec) * 1000000 + st.tv_nsec / 1000;
}

inline void sleep_until_us(int64_t llUs)
{
    timespec st{static_cast<time_t>(llUs / 1000000), static_cast<long>(llUs % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &st, nullptr);
}
