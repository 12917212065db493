// The viewer's platform seams on POSIX systems: the RTP library's clock, os_delay and the
// local time. Sockets need no start-up and the timer resolution needs no raise here.
#include <ctime>

#include "timestamp.h"
#include "viewer.h"
#include "wrapper_sys.h"

namespace {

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
    const time_t t = time(nullptr);
    tm stTm{};
    localtime_r(&t, &stTm);
    return stTm.tm_sec;
}

}   // namespace

ViewerSeams stViewerDefaultSeams()
{
    ViewerSeams st{};
    st.pfNow = now_seconds;
    st.pfSleepMs = sleep_ms;
    st.pfLocalSecond = local_second;
    st.stSink = stViewerPrintSink();
    return st;
}
