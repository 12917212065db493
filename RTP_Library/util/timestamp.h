// Conversions between time values, double seconds, NTP, RTP timestamps and normal play time.
#pragma once
#include <cstdint>
#include "wrapper_sys.h"

// Declares stateless conversions in which NTP seconds count from 1900 and system time from 1970,
// so this offset of 2208988800 seconds is added on the way to NTP and subtracted on the way back,
// modulo 2^32.
#define NTP_EPOCH_OFFSET 2208988800u

void makeTV2NTP(int64_t llSec, int32_t lUsec, uint32_t *pulNtpSec, uint32_t *pulNtpFrac);
void getNTP(uint32_t *pulNtpSec, uint32_t *pulNtpFrac);
double makeNTP2TIM(uint32_t ulNtpSec, uint32_t ulNtpFrac);
double makeTV2TIM(int64_t llSec, int32_t lUsec);
void makeTIM2TV(double dTime, os_timeval *pstTv);
double getTIME(void);
double time_passing(int64_t llSec1, int32_t lUsec1, int64_t llSec0, int32_t lUsec0);
int tv_add(int64_t llSec1, int32_t lUsec1, int64_t llSec2, int32_t lUsec2, os_timeval *pstOut);
// The result reports a sign correction, not success: 5 s 100000 us minus 3 s 300000 us gives 2 s
// and -200000 us, stored as 1 s 800000 us with 1 returned.
int tv_sub(int64_t llSec1, int32_t lUsec1, int64_t llSec2, int32_t lUsec2, os_timeval *pstOut);
int time_offset(os_timeval *pstOut, int64_t llSec, int32_t lUsec, double dOffset);
double getNPT(const os_timeval *pstStart, double dStartNpt);
uint32_t getTS(uint32_t ulClockRate, uint32_t ulBaseTs, int64_t llBaseSec, int32_t lBaseUsec);
uint32_t makeTV2TS(uint32_t ulClockRate, int64_t llSec, int32_t lUsec);
