// Time conversions at their wrap points: NTP fraction and epoch, the NTP-to-seconds divisor,
// normalisation and sign correction of time values, RTP timestamp wrap.
#include <gtest/gtest.h>

#include <cmath>

#include "timestamp.h"

namespace {

struct ntp_case {
    int64_t llSec;
    int32_t lUsec;
    uint32_t ulNtpSec;
    uint32_t ulFrac;
};

const ntp_case kTv2Ntp[] = {
    {0, 0, 2208988800u, 0},
    {0, 1, 2208988800u, 4295},               // 4352 - (3650 >> 6)
    {0, 500000, 2208988800u, 2147484375u},   // a few hundred above 2^31
    {0, 999999, 2208988800u, 4294964456u},   // us x 4352 wraps; the result stays below 2^32
    {2085978495, 0, 0xFFFFFFFFu, 0},
    {2085978496, 0, 0, 0},                   // NTP era 1 begins in 2036
    {-2208988800LL, 0, 0, 0},                // 1900-01-01
    {4000000000LL, 250000, 1914021504u, 1073742188u},   // 64-bit seconds past 2038 and 2106
};

TEST(Timestamp, MakeTV2NTPTable)
{
    for (const ntp_case &c : kTv2Ntp) {
        uint32_t ulSec = 1, ulFrac = 1;
        makeTV2NTP(c.llSec, c.lUsec, &ulSec, &ulFrac);
        EXPECT_EQ(ulSec, c.ulNtpSec) << c.llSec << "." << c.lUsec;
        EXPECT_EQ(ulFrac, c.ulFrac) << c.llSec << "." << c.lUsec;
    }
}

TEST(Timestamp, MakeNTP2TIMTable)
{
    EXPECT_EQ(makeNTP2TIM(2208988800u, 0), 0.0);
    EXPECT_EQ(makeNTP2TIM(2208988800u, 0xFFFFFFFFu), 1.0);   // the largest fraction is one whole second
    EXPECT_EQ(makeNTP2TIM(2208988801u, 0xFFFFFFFFu), 2.0);
    EXPECT_EQ(makeNTP2TIM(0, 0), 2085978496.0);               // before 1970: wraps as unsigned
    EXPECT_DOUBLE_EQ(makeNTP2TIM(2208988810u, 0x80000000u), 10.0 + 2147483648.0 / 4294967295.0);
    // Round trip within the approximation of the fraction.
    uint32_t ulSec, ulFrac;
    makeTV2NTP(1700000000, 123456, &ulSec, &ulFrac);
    EXPECT_NEAR(makeNTP2TIM(ulSec, ulFrac), 1700000000.123456, 2e-6);
}

struct tv_case {
    bool bAdd;
    int64_t s1;
    int32_t us1;
    int64_t s2;
    int32_t us2;
    int64_t sOut;
    int32_t usOut;
    int iRet;
};

const tv_case kTv[] = {
    {false, 5, 0, 3, 500000, 1, 500000, 1},          // sign correction
    {false, 3, 500000, 5, 0, -1, -500000, 1},
    {false, 1, 0, 1, 0, 0, 0, 0},
    {false, 0, 100, 0, 200, 0, -100, 0},             // zero seconds: no correction
    {false, 2, 999999, 0, -999999, 3, 999998, 0},    // carry out of the microseconds
    {false, -2, -999999, 0, 999999, -3, -999998, 0},
    {true, 1, 999999, 0, 1, 2, 0, 0},                // carry exactly one second
    {true, 1, 500000, 2, 600000, 4, 100000, 0},
    {true, -1, 0, 0, 300000, 0, -700000, 1},
    {true, 1, -200000, 0, 0, 0, 800000, 1},
    {true, 5000000000LL, 0, 1, 999999, 5000000001LL, 999999, 0},   // 64-bit seconds
};

TEST(Timestamp, TvAddSubTable)
{
    for (const tv_case &c : kTv) {
        os_timeval out{77, 77};
        const int iRet = c.bAdd ? tv_add(c.s1, c.us1, c.s2, c.us2, &out) : tv_sub(c.s1, c.us1, c.s2, c.us2, &out);
        EXPECT_EQ(out.tv_sec, c.sOut) << (c.bAdd ? "add " : "sub ") << c.s1 << "." << c.us1 << " " << c.s2 << "." << c.us2;
        EXPECT_EQ(out.tv_usec, c.usOut) << (c.bAdd ? "add " : "sub ") << c.s1 << "." << c.us1 << " " << c.s2 << "." << c.us2;
        EXPECT_EQ(iRet, c.iRet) << (c.bAdd ? "add " : "sub ") << c.s1 << "." << c.us1 << " " << c.s2 << "." << c.us2;
    }
}

TEST(Timestamp, TimeOffset)
{
    os_timeval out{};
    EXPECT_EQ(time_offset(&out, 1, 500000, 0.75), 0);
    EXPECT_EQ(out.tv_sec, 2);
    EXPECT_EQ(out.tv_usec, 250000);
    EXPECT_EQ(time_offset(&out, 10, 0, 3.0), 0);
    EXPECT_EQ(out.tv_sec, 13);
    EXPECT_EQ(out.tv_usec, 0);
    EXPECT_EQ(time_offset(&out, -1, 0, 0.5), 1);
    EXPECT_EQ(out.tv_sec, 0);
    EXPECT_EQ(out.tv_usec, -500000);
}

TEST(Timestamp, DoubleConversions)
{
    EXPECT_EQ(makeTV2TIM(3, 250000), 3.25);
    EXPECT_EQ(makeTV2TIM(5000000000LL, 500000), 5000000000.5);
    os_timeval tv{};
    makeTIM2TV(1.5, &tv);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    makeTIM2TV(4294967296.25, &tv);   // the seconds go through os_cast32
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 250000);
    makeTIM2TV(-2.5, &tv);
    EXPECT_EQ(tv.tv_sec, static_cast<int64_t>(os_cast32(-2.5)));   // 0 on the camera; Windows wraps
    EXPECT_EQ(time_passing(10, 0, 9, 500000), 0.5);
    EXPECT_EQ(time_passing(9, 500000, 10, 0), -0.5);
    EXPECT_EQ(time_passing(5000000001LL, 1, 5000000000LL, 0), 1.000001);
}

TEST(Timestamp, RtpTimestampsWrap)
{
    EXPECT_EQ(makeTV2TS(90000, 1, 500000), 135000u);
    EXPECT_EQ(makeTV2TS(90000, 47722, 0), 12704u);   // 4294980000 modulo 2^32
    EXPECT_EQ(makeTV2TS(8000, 0, 125), 1u);

    // One second after the base, at 90 kHz, from a base 256 ticks below the wrap.
    os_timeval now{};
    ASSERT_EQ(os_gettimeofday(&now), 0);
    const uint32_t ulTs = getTS(90000, 0xFFFFFF00u, now.tv_sec - 1, now.tv_usec);
    EXPECT_GE(ulTs, 90000u - 256u);
    EXPECT_LT(ulTs, 90000u - 256u + 45000u);   // well under half a second of slack
}

TEST(Timestamp, CurrentTimeFunctions)
{
    os_timeval now{};
    ASSERT_EQ(os_gettimeofday(&now), 0);
    const double dNow = makeTV2TIM(now.tv_sec, now.tv_usec);
    EXPECT_NEAR(getTIME(), dNow, 1.0);
    uint32_t ulSec = 0, ulFrac = 0;
    getNTP(&ulSec, &ulFrac);
    EXPECT_NEAR(makeNTP2TIM(ulSec, ulFrac), dNow, 1.0);
    const os_timeval start{now.tv_sec - 2, now.tv_usec};
    EXPECT_NEAR(getNPT(&start, 10.0), 12.0, 0.5);
}

}  // namespace
