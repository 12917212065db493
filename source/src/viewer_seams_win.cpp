// The viewer's platform seams on Windows: the RTP library's clock, os_delay and the local
// time; the session thread starts Winsock 2.2 and raises the timer resolution to the finest the
// machine offers for its life (the RTP receive threads and the playout sleeps are timed in
// milliseconds), and its end undoes both.
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include "timestamp.h"
#include "viewer.h"
#include "wrapper_sys.h"

namespace {

UINT g_uPeriod = 0;   // the raised resolution of the one session that raised it last

double now_seconds(void *)
{
    return getTIME();
}

void sleep_ms(void *, int iMs)
{
    os_delay(iMs);
}

int local_second(void *)
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return st.wSecond;
}

int platform_start(void *)
{
    WSADATA stData{};
    if (WSAStartup(MAKEWORD(2, 2), &stData) != 0) {
        return -1;
    }
    TIMECAPS stCaps{};
    if (timeGetDevCaps(&stCaps, sizeof(stCaps)) == TIMERR_NOERROR && timeBeginPeriod(stCaps.wPeriodMin) == TIMERR_NOERROR) {
        g_uPeriod = stCaps.wPeriodMin;
    }
    return 0;
}

void platform_stop(void *)
{
    if (g_uPeriod != 0) {
        timeEndPeriod(g_uPeriod);
    }
    WSACleanup();
}

}   // namespace

ViewerSeams stViewerDefaultSeams()
{
    ViewerSeams st{};
    st.pfNow = now_seconds;
    st.pfSleepMs = sleep_ms;
    st.pfLocalSecond = local_second;
    st.pfPlatformStart = platform_start;
    st.pfPlatformStop = platform_stop;
    st.stSink = stViewerPrintSink();
    return st;
}
