// Zero-filling allocation wrappers of the application modules. No state, no lock: the
// OS layer's allocator is thread-safe.
#include "jt_common_debug.h"

void *jt_pvMalloc(size_t ulSize)
{
    if (ulSize == 0) {
        return nullptr;
    }
    return os_malloc(ulSize);   // zero-filled by the OS layer
}

void jt_vFree(void *pv)
{
    os_free(pv);   // NULL ignored
}
