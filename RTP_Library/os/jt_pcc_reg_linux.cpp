// Read of one register of the register-window device and the 90 kHz counter built on it. The
// RTP session thread reads the counter once per sender report; the device is opened and closed
// on every read. The only shared state is the test hook and the time of the next look for a
// missing device, each kept in an atomic.
#include "jt_pcc_reg.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "clock90k.h"
#include "regdrv_public.h"

namespace {
std::atomic<pcc_counter_func> g_pfCounterSource{nullptr};

// Where the device is missing, the counter runs on the monotonic clock, and the device is
// looked for again one second on (in its ticks; 0: look now). A failed open costs tens of
// microseconds on a cold path, against one clock read, and a server makes several reports a
// second per viewer; a device loaded later is still found within a second.
constexpr uint32_t kMissingRetryTicks = 90000;
std::atomic<uint32_t> g_ulRetryAt{0};

// iReadPccReg; *pbMissing tells whether the device node is absent or has no driver behind it.
int read_reg(uint32_t ulOffset, uint32_t *pulValue, bool *pbMissing)
{
    *pbMissing = false;
    if (pulValue == nullptr)
        return -1;
    const int iFd = open(REGDRV_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (iFd < 0) {
        *pbMissing = errno == ENOENT || errno == ENXIO || errno == ENODEV;
        return -1;
    }
    uint32_t ulValue = 0;   // read into a local so that a failed read leaves *pulValue alone
    ST_REG_RW stReg{};
    stReg.ulAddress = ulOffset;
    stReg.ulLength = sizeof(ulValue);
    stReg.pvData = &ulValue;
    const int iRet = ioctl(iFd, REGDRV_IOCTL_READ, &stReg);
    close(iFd);
    if (iRet < 0)
        return -1;
    *pulValue = ulValue;
    return 0;
}
}  // namespace

int iReadPccReg(uint32_t ulOffset, uint32_t *pulValue)
{
    bool bMissing = false;
    return read_reg(ulOffset, pulValue, &bMissing);
}

uint32_t pcc_counter_90k(void)
{
    const pcc_counter_func pfSource = g_pfCounterSource.load(std::memory_order_acquire);
    if (pfSource != nullptr)
        return pfSource();
    const uint32_t ulRetryAt = g_ulRetryAt.load(std::memory_order_relaxed);
    if (ulRetryAt != 0) {
        const uint32_t ulNow = platform_clock90k();
        if (static_cast<int32_t>(ulNow - ulRetryAt) < 0)
            return ulNow;   // the device was missing a moment ago
    }
    uint32_t ulValue = 0;
    bool bMissing = false;
    if (read_reg(PCC_REG_COUNTER90K, &ulValue, &bMissing) == 0) {
        if (ulRetryAt != 0)
            g_ulRetryAt.store(0, std::memory_order_relaxed);
        return ulValue;
    }
    const uint32_t ulNow = platform_clock90k();   // no register window on this machine
    if (bMissing) {
        const uint32_t ulAt = ulNow + kMissingRetryTicks;
        g_ulRetryAt.store(ulAt != 0 ? ulAt : 1, std::memory_order_relaxed);
    }
    return ulNow;
}

void pcc_set_counter_source(pcc_counter_func pfSource)
{
    g_pfCounterSource.store(pfSource, std::memory_order_release);
}
