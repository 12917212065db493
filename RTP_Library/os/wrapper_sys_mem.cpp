// Memory of the OS layer, the same on every platform: zero-filled allocation, free, string copy,
// and a test seam that fails one allocation. Any thread.
#include "wrapper_sys.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

static std::atomic<int> s_iMallocFailAfter{-1};

void os_malloc_fail_after(int iCount)
{
    s_iMallocFailAfter.store(iCount < 0 ? -1 : iCount);
}

void *os_malloc(size_t ulSize)
{
    int iLeft = s_iMallocFailAfter.load(std::memory_order_relaxed);
    while (iLeft >= 0 && !s_iMallocFailAfter.compare_exchange_weak(iLeft, iLeft - 1)) {
    }
    if (iLeft == 0) {
        return nullptr;
    }
    return std::calloc(1, ulSize == 0 ? 1 : ulSize);
}

void os_free(void *pv)
{
    std::free(pv);
}

char *os_strdup(const char *pcText)
{
    if (pcText == nullptr)
        return nullptr;
    const size_t ulLen = std::strlen(pcText);
    char *pc = static_cast<char *>(os_malloc(ulLen + 1));
    if (pc != nullptr)
        std::memcpy(pc, pcText, ulLen);
    return pc;
}
