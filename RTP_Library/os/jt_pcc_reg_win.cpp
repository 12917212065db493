// The register window and its 90 kHz counter do not exist on Windows: register reads fail and
// the counter runs on the performance counter, so that the library links and a test may still
// substitute a counter. Sender reports of this build do not use it.
#include "jt_pcc_reg.h"

#include <atomic>

#include "wrapper_sys.h"

namespace {
std::atomic<pcc_counter_func> g_pfCounterSource{nullptr};
}

int iReadPccReg(uint32_t, uint32_t *)
{
    return -1;
}

uint32_t pcc_counter_90k(void)
{
    const pcc_counter_func pfSource = g_pfCounterSource.load(std::memory_order_acquire);
    if (pfSource != nullptr)
        return pfSource();
    return static_cast<uint32_t>(os_monotonic_us() * 9 / 100);
}

void pcc_set_counter_source(pcc_counter_func pfSource)
{
    g_pfCounterSource.store(pfSource, std::memory_order_release);
}
