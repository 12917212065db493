// Conversions between time values {seconds, microseconds}, double seconds, NTP timestamps,
// RTP timestamps and normal play time. Pure functions apart from reading the clock.
#include "timestamp.h"

namespace {

constexpr int32_t kUsPerSec = 1000000;

// Carries whole seconds out of the microseconds, then makes the signs of the two parts equal.
// Returns 1 when the sign correction was needed.
int tv_normalise(int64_t llSec, int64_t llUsec, os_timeval *pstOut)
{
    if (llUsec > kUsPerSec - 1 || llUsec < -(kUsPerSec - 1)) {
        llSec += llUsec / kUsPerSec;   // truncating division
        llUsec %= kUsPerSec;
    }
    int iCorrected = 0;
    if (llUsec > 0 && llSec < 0) {
        llSec += 1;
        llUsec -= kUsPerSec;
        iCorrected = 1;
    } else if (llUsec < 0 && llSec > 0) {
        llSec -= 1;
        llUsec += kUsPerSec;
        iCorrected = 1;
    }
    if (pstOut != nullptr) {
        pstOut->tv_sec = llSec;
        pstOut->tv_usec = static_cast<int32_t>(llUsec);
    }
    return iCorrected;
}

}  // namespace

void makeTV2NTP(int64_t llSec, int32_t lUsec, uint32_t *pulNtpSec, uint32_t *pulNtpFrac)
{
    if (pulNtpSec != nullptr)
        *pulNtpSec = static_cast<uint32_t>(static_cast<uint64_t>(llSec) + NTP_EPOCH_OFFSET);
    if (pulNtpFrac != nullptr) {
        // us x 2^32 / 10^6 = us x 4294.967296, approximated as us x 4352 - us x 57.03125; the
        // arithmetic wraps modulo 2^32 as the 32-bit original did.
        const uint32_t ulUs = static_cast<uint32_t>(lUsec);
        *pulNtpFrac = ulUs * 4352u - ((ulUs * 3650u) >> 6);
    }
}

void getNTP(uint32_t *pulNtpSec, uint32_t *pulNtpFrac)
{
    os_timeval stNow{};
    os_gettimeofday(&stNow);
    makeTV2NTP(stNow.tv_sec, stNow.tv_usec, pulNtpSec, pulNtpFrac);
}

double makeNTP2TIM(uint32_t ulNtpSec, uint32_t ulNtpFrac)
{
    // The divisor is 2^32 - 1, so that the largest fraction is exactly one second.
    return static_cast<double>(static_cast<uint32_t>(ulNtpSec - NTP_EPOCH_OFFSET)) +
           static_cast<double>(ulNtpFrac) / 4294967295.0;
}

double makeTV2TIM(int64_t llSec, int32_t lUsec)
{
    return static_cast<double>(llSec) + static_cast<double>(lUsec) / 1e6;
}

void makeTIM2TV(double dTime, os_timeval *pstTv)
{
    if (pstTv == nullptr)
        return;
    const uint32_t ulSec = os_cast32(dTime);
    pstTv->tv_sec = ulSec;
    pstTv->tv_usec = static_cast<int32_t>(os_cast32((dTime - ulSec) * 1e6));
}

double getTIME(void)
{
    os_timeval stNow{};
    os_gettimeofday(&stNow);
    return makeTV2TIM(stNow.tv_sec, stNow.tv_usec);
}

double time_passing(int64_t llSec1, int32_t lUsec1, int64_t llSec0, int32_t lUsec0)
{
    // Whole seconds subtracted first: the same value, without losing the microseconds of large
    // second counts in the double.
    return static_cast<double>(llSec1 - llSec0) + static_cast<double>(lUsec1 - lUsec0) / 1e6;
}

int tv_add(int64_t llSec1, int32_t lUsec1, int64_t llSec2, int32_t lUsec2, os_timeval *pstOut)
{
    return tv_normalise(llSec1 + llSec2, static_cast<int64_t>(lUsec1) + lUsec2, pstOut);
}

int tv_sub(int64_t llSec1, int32_t lUsec1, int64_t llSec2, int32_t lUsec2, os_timeval *pstOut)
{
    return tv_normalise(llSec1 - llSec2, static_cast<int64_t>(lUsec1) - lUsec2, pstOut);
}

int time_offset(os_timeval *pstOut, int64_t llSec, int32_t lUsec, double dOffset)
{
    const uint32_t ulWhole = os_cast32(dOffset);
    const uint32_t ulUs = os_cast32((dOffset - ulWhole) * 1e6);
    return tv_normalise(llSec + ulWhole, static_cast<int64_t>(lUsec) + ulUs, pstOut);
}

double getNPT(const os_timeval *pstStart, double dStartNpt)
{
    if (pstStart == nullptr)
        return dStartNpt;
    os_timeval stNow{};
    os_gettimeofday(&stNow);
    return time_passing(stNow.tv_sec, stNow.tv_usec, pstStart->tv_sec, pstStart->tv_usec) + dStartNpt;
}

uint32_t getTS(uint32_t ulClockRate, uint32_t ulBaseTs, int64_t llBaseSec, int32_t lBaseUsec)
{
    os_timeval stNow{};
    os_gettimeofday(&stNow);
    const double dElapsed = time_passing(stNow.tv_sec, stNow.tv_usec, llBaseSec, lBaseUsec);
    return ulBaseTs + os_cast32(dElapsed * ulClockRate);   // wraps modulo 2^32
}

uint32_t makeTV2TS(uint32_t ulClockRate, int64_t llSec, int32_t lUsec)
{
    return os_cast32(ulClockRate * makeTV2TIM(llSec, lUsec));
}
