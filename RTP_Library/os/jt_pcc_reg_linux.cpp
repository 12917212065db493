// Read of one register of the register-window device and the 90 kHz counter built on it. The
// RTP session thread reads the counter once per sender report; the device is opened and closed
// on every read. The only shared state is the test hook, kept in an atomic.
#include "jt_pcc_reg.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "clock90k.h"
#include "regdrv_public.h"

namespace {
std::atomic<pcc_counter_func> g_pfCounterSource{nullptr};
}

int iReadPccReg(uint32_t ulOffset, uint32_t *pulValue)
{
    if (pulValue == nullptr)
        return -1;
    const int iFd = open(REGDRV_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    if (iFd < 0)
        return -1;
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

uint32_t pcc_counter_90k(void)
{
    const pcc_counter_func pfSource = g_pfCounterSource.load(std::memory_order_acquire);
    if (pfSource != nullptr)
        return pfSource();
    uint32_t ulValue = 0;
    if (iReadPccReg(PCC_REG_COUNTER90K, &ulValue) == 0)
        return ulValue;
    return platform_clock90k();   // no register window on this machine
}

void pcc_set_counter_source(pcc_counter_func pfSource)
{
    g_pfCounterSource.store(pfSource, std::memory_order_release);
}
