// Hooks of the Windows OS layer, for tests: the platform calls whose results a test must choose
// (the tick count across its wrap, a calendar step, the version record, rand()'s top, the thread
// start). Each hook is NULL in normal use; set it before the calls under test and back to NULL.
// Not for production code.
#pragma once
#include <cstdint>

#include "wrapper_sys.h"

struct os_win_calendar {
    int64_t llSec;      // seconds since 1970
    uint16_t usMilli;   // milliseconds of that second
};

struct os_win_version {
    int iOk;            // 0: the version could not be read
    uint32_t ulPlatform;   // 1 Windows 9x family, 2 NT family
    uint32_t ulMajor;
    uint32_t ulMinor;
};

typedef uintptr_t (*os_win_thread_start_func)(void *pvSecurity, unsigned uStack, unsigned(__stdcall *pfStart)(void *),
                                               void *pvArg, unsigned uFlags, unsigned *puId);

struct os_win_hooks {
    uint32_t (*pfTicks)(void);                      // timeGetTime
    void (*pfCalendar)(os_win_calendar *pstOut);    // _ftime64
    int (*pfRand)(void);                            // rand
    void (*pfVersion)(os_win_version *pstOut);      // GetVersionExA
    os_win_thread_start_func pfThreadStart;         // _beginthreadex
};

// The hooks in use; tests write the members.
extern os_win_hooks g_stOsWinHooks;

// Forgets the clock state, so that the next reading re-syncs (as at load).
void os_win_clock_reset(void);

// The system name of a version record: "95", "98", "Me", "NT 4.0", "2000", "XP",
// "Server 2003", "Vista", else "Unknown".
const char *os_win_system_name(uint32_t ulPlatform, uint32_t ulMajor, uint32_t ulMinor);
