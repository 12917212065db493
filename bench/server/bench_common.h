// What the fan-out benches share: the median of repeated readings, the kernel floor's modes
// and their report, and the senders' one CPU, with every receiver off it (the benches' --pin).
//
// On loopback the
// receivers' half of the network stack runs in the sender's context, and what it costs there
// depends on where the scheduler runs each receiver: woken on the sender's own CPU, it frees
// the datagrams it read there and finds their socket in that CPU's cache; on another CPU, every
// free goes back to the sender's CPU and every socket line moves between the two. Which of the
// two happens changes from run to run and from one sender to another, so a comparison of two
// senders is only like for like when the receivers' placement is fixed for both. A camera's
// viewers are never on its CPUs.
// Nor are a virtual machine's CPUs alike: the host runs each on whichever of its own cores it
// likes, beside whatever else it runs, and the same loop can take 40 % longer on one CPU than
// on another for seconds at a time. Two senders measured in turns on whichever CPUs the
// scheduler gave them differ by that much whatever their own work. So --pin runs every sender,
// in its turn, on one and the same CPU, the first of this process's, and the receivers on the
// others.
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

// The ways bench_udp_floor sends the same datagrams, in the order they take turns.
constexpr int kBenchFloorModes = 5;
inline const char *const kBenchFloorMode[kBenchFloorModes] = {
        "sendmmsg, datagram by datagram", "one GSO datagram per viewer", "GSO, one socket per viewer",
        "GSO, connected socket per viewer", "GSO, connected, header+payload iovecs"};

// The floor's report, a line per mode measured and, when all were, one of each GSO mode over
// sendmmsg: avPct holds each mode's readings (% of one core), dDatagrams the datagrams a second
// of every mode.
inline std::string bench_floor_report(const std::vector<double> avPct[kBenchFloorModes], int iViewers, double dDatagrams)
{
    std::string str;
    double adPct[kBenchFloorModes];
    char ac[256];
    bool bAll = true;
    for (int i = 0; i < kBenchFloorModes; i++) {
        adPct[i] = bench_median(avPct[i]);
        if (avPct[i].empty()) {
            bAll = false;
            continue;
        }
        snprintf(ac, sizeof(ac), "%-37s %4d viewers: CPU %.2f %%%s, %.3f us per datagram\n", kBenchFloorMode[i], iViewers,
                 adPct[i], bench_readings(avPct[i], 1, " %.2f").c_str(), adPct[i] * 1e4 / dDatagrams);
        str += ac;
    }
    if (!bAll) {
        return str;
    }
    snprintf(ac, sizeof(ac), "over sendmmsg: GSO %.2fx, GSO from one socket per viewer %.2fx, connected %.2fx, header+payload %.2fx\n",
             adPct[1] / adPct[0], adPct[2] / adPct[0], adPct[3] / adPct[0], adPct[4] / adPct[0]);
    return str + ac;
}

// This process's CPUs in two: the senders' (the first one) and the receivers' (the others).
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
    for (int c = 0, n = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &stAll)) {
            CPU_SET(c, n++ == 0 ? pstSend : pstRecv);
        }
    }
    return true;
}
