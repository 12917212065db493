// What the fan-out benches share: the median of repeated readings, and keeping loopback
// receivers off the senders' CPUs (the benches' --pin).
//
// On loopback the
// receivers' half of the network stack runs in the sender's context, and what it costs there
// depends on where the scheduler runs each receiver: woken on the sender's own CPU, it frees
// the datagrams it read there and finds their socket in that CPU's cache; on another CPU, every
// free goes back to the sender's CPU and every socket line moves between the two. Which of the
// two happens changes from run to run and from one sender to another, so a comparison of two
// senders is only like for like when the receivers' placement is fixed for both. A camera's
// viewers are never on its CPUs: --pin puts the senders on the first half of this process's
// CPUs and the receivers on the other half.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// Median of the readings (the mean of the middle two for an even count); 0 for none.
inline double bench_median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// " (median of a b c)", each reading times dScale in pcFormat (" %.1f"); "" for one reading.
inline std::string bench_readings(const std::vector<double> &v, double dScale, const char *pcFormat)
{
    if (v.size() < 2) {
        return "";
    }
    std::string str = " (median of";
    for (double d : v) {
        char ac[32];
        snprintf(ac, sizeof(ac), pcFormat, d * dScale);
        str += ac;
    }
    return str + ")";
}

// This process's CPUs in two halves: the senders' (the first, rounded down) and the receivers'.
// False with fewer than two CPUs.
inline bool bench_split_cpus(cpu_set_t *pstSend, cpu_set_t *pstRecv)
{
    cpu_set_t stAll;
    CPU_ZERO(&stAll);
    if (sched_getaffinity(0, sizeof(stAll), &stAll) != 0 || CPU_COUNT(&stAll) < 2) {
        return false;
    }
    CPU_ZERO(pstSend);
    CPU_ZERO(pstRecv);
    const int iHalf = CPU_COUNT(&stAll) / 2;
    for (int c = 0, n = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &stAll)) {
            CPU_SET(c, n++ < iHalf ? pstSend : pstRecv);
        }
    }
    return true;
}
