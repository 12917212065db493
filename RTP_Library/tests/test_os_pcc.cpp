// Register read and the 90 kHz counter: the device is absent on this machine, so the read fails
// without touching the value and the counter comes from CLOCK_MONOTONIC; the substitution hook
// drives the counter through its wrap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "jt_pcc_reg.h"
#include "regdrv_public.h"
#include "wrapper_sys.h"

namespace {

uint32_t monotonic_90k()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 90000u + static_cast<uint64_t>(ts.tv_nsec) * 9u / 100000u);
}

std::atomic<uint32_t> g_ulFake{0};
uint32_t fake_counter()
{
    return g_ulFake.load();
}

TEST(PccReg, ReadFailsWithoutTheDevice)
{
    ASSERT_NE(access(REGDRV_DEVICE_PATH, F_OK), 0) << "this test expects a machine without the register window";
    uint32_t ulValue = 0xDEADBEEF;
    EXPECT_EQ(iReadPccReg(PCC_REG_COUNTER90K, &ulValue), -1);
    EXPECT_EQ(ulValue, 0xDEADBEEFu) << "not written on failure";
    EXPECT_EQ(iReadPccReg(PCC_REG_COUNTER90K, nullptr), -1);
}

TEST(PccReg, CounterFallsBackToTheMonotonicClock)
{
    ASSERT_NE(access(REGDRV_DEVICE_PATH, F_OK), 0);
    pcc_set_counter_source(nullptr);
    const uint32_t ulBefore = monotonic_90k();
    const uint32_t ulCounter = pcc_counter_90k();
    const uint32_t ulAfter = monotonic_90k();
    EXPECT_LE(ulCounter - ulBefore, ulAfter - ulBefore) << "read between two monotonic readings";

    const uint32_t ulStart = pcc_counter_90k();
    os_delay(100);
    const uint32_t ulTicks = pcc_counter_90k() - ulStart;
    EXPECT_GE(ulTicks, 9000u);
    EXPECT_LT(ulTicks, 90000u);
}

TEST(PccReg, SubstitutedCounterWraps)
{
    pcc_set_counter_source(fake_counter);
    g_ulFake = 0xFFFFFFF0u;
    const uint32_t ulA = pcc_counter_90k();
    g_ulFake = g_ulFake + 0x20u;   // wraps to 0x10
    const uint32_t ulB = pcc_counter_90k();
    EXPECT_EQ(ulA, 0xFFFFFFF0u);
    EXPECT_EQ(ulB, 0x10u);
    EXPECT_EQ(ulB - ulA, 0x20u);
    pcc_set_counter_source(nullptr);
    const uint32_t ulReal = pcc_counter_90k();
    EXPECT_LE(ulReal - monotonic_90k() + 90000u, 180000u) << "back on the monotonic source";
}

}  // namespace
