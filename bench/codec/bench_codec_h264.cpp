// Real H.264 back end at 1280x720, 30 pictures per second: does it keep pace on one core?
// Prints pictures fetched, dropped (timestamp steps above one period), CPU use of the process
// relative to one core, and the p50/p99 encode time after each tick.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "tq7_codec.h"

static double now(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    const int iFrames = argc > 1 ? atoi(argv[1]) : 300;
    setenv("TQ7_BACKEND", "real", 1);
    if (tq7_cl_library_init() != 0 || tq7_cl_sys_open_device(0) != 0) {
        return 1;
    }
    TQ7_CL_VENC_H264_PARAM stParam{};
    stParam.usWidth = 1280;
    stParam.usHeight = 720;
    stParam.ulTargetBitrate = 4000000;
    stParam.usFrameRate = 30;
    stParam.usRefreshRate = 30;
    TQ7_CL_HANDLE ulH = 0;
    TQ7_CL_VENC_H264_OPEN_INFO stInfo{};
    if (tq7_cl_venc_open_h264(&stParam, &ulH, &stInfo) != 0 || tq7_cl_venc_start(ulH) != 0) {
        return 1;
    }
    std::vector<double> vEncode;
    int iDropped = 0;
    uint32_t ulPrev = 0;
    const double dCpu0 = now(CLOCK_PROCESS_CPUTIME_ID), dWall0 = now(CLOCK_MONOTONIC);
    for (int i = 0; i < iFrames; ++i) {
        TQ7_CL_VENC_STREAM st{};
        if (tq7_cl_venc_get_stream_data(ulH, 0, &st) != 0) {
            return 1;
        }
        // Encode time: from the tick (the timestamp) to the moment the access unit is out.
        const double dTick = (static_cast<uint32_t>(static_cast<uint64_t>(now(CLOCK_MONOTONIC) * 90000) & 0xFFFFFFFFu) - st.ulTimestamp) / 90.0;
        vEncode.push_back(dTick);
        if (i > 0 && st.ulTimestamp - ulPrev > 3000) {
            iDropped += static_cast<int>((st.ulTimestamp - ulPrev) / 3000) - 1;
        }
        ulPrev = st.ulTimestamp;
    }
    const double dCpu = now(CLOCK_PROCESS_CPUTIME_ID) - dCpu0, dWall = now(CLOCK_MONOTONIC) - dWall0;
    std::sort(vEncode.begin(), vEncode.end());
    printf("h264 1280x720@30: %d pictures in %.2f s, dropped %d, cpu %.0f%% of one core, tick-to-AU p50 %.2f ms p99 %.2f ms\n",
           iFrames, dWall, iDropped, 100.0 * dCpu / dWall, vEncode[vEncode.size() / 2], vEncode[vEncode.size() * 99 / 100]);
    tq7_cl_venc_close(ulH);
    tq7_cl_sys_close_device();
    tq7_cl_library_exit();
    return 0;
}
