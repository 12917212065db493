// Zero-filling allocation wrappers and the [ERR] line format of the application modules
// (server, client). No state; callable from any thread.
#pragma once

#include <cstddef>

#include "wrapper_sys.h"

// Zero-filled memory; NULL when ulSize is 0 or memory is exhausted. Free with jt_vFree.
void *jt_pvMalloc(size_t ulSize);
// Frees memory from jt_pvMalloc; NULL is ignored.
void jt_vFree(void *pv);

// The file name part of a path, so that error lines name the source module only.
constexpr const char *jt_pcBaseName(const char *pcPath)
{
    const char *pcBase = pcPath;
    for (const char *pc = pcPath; *pc != '\0'; ++pc) {
        if (*pc == '/') {
            pcBase = pc + 1;
        }
    }
    return pcBase;
}

// One error line on standard output: "[ERR][file:%s][func:%s][line:%d]" followed by the
// bracketed detail given by the caller, e.g. JT_ERR("[port:%d]", iPort).
#define JT_ERR(fmt, ...)                                                                   \
    os_err_printf("[ERR][file:%s][func:%s][line:%d]" fmt "\n", jt_pcBaseName(__FILE__), __func__, \
              __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The same line naming pcFunc explicitly, for lines that must name a caller (e.g. "main").
#define JT_ERR_FN(pcFunc, fmt, ...)                                                           \
    os_err_printf("[ERR][file:%s][func:%s][line:%d]" fmt "\n", jt_pcBaseName(__FILE__), pcFunc, __LINE__ \
                  __VA_OPT__(, ) __VA_ARGS__)
