// OS layer, Windows build: tasks over the C runtime's _beginthreadex, critical sections, the
// process-wide dispatch lock, the millisecond clock built on timeGetTime and _ftime64, loopback
// UDP mailboxes over Winsock, zero-filled memory, rand() and the version text.
//
// Locks: the dispatch section is created and deleted by os_cre_disp/os_del_disp. The time lock
// guards the clock state (g_stClock); it is a slim lock initialised statically, so that a clock
// reading before os_cre_disp (or after os_del_disp) does not enter an uninitialised critical
// section and hang. Nothing else here is shared.
#include "wrapper_sys_win.h"

#include <windows.h>
#include <bcrypt.h>
#include <mmsystem.h>
#include <process.h>
#include <sys/timeb.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_socket.h"

static_assert(sizeof(os_lock_t) >= sizeof(CRITICAL_SECTION) && alignof(os_lock_t) >= alignof(CRITICAL_SECTION));

os_win_hooks g_stOsWinHooks;

namespace {

CRITICAL_SECTION g_stDisp;   // the dispatch lock
SRWLOCK g_stTime = SRWLOCK_INIT;   // guards g_stClock

// The clock's base: the tick count and the calendar time read at the last re-sync.
struct clock_state {
    bool bSynced;
    uint32_t ulBaseTick;
    int64_t llBaseSec;
    uint16_t usBaseMilli;
} g_stClock;

CRITICAL_SECTION *section(os_lock_t *pLock)
{
    return reinterpret_cast<CRITICAL_SECTION *>(pLock->aucSection);
}

uint32_t ticks(void)
{
    return g_stOsWinHooks.pfTicks != nullptr ? g_stOsWinHooks.pfTicks() : timeGetTime();
}

void calendar(os_win_calendar *pstOut)
{
    if (g_stOsWinHooks.pfCalendar != nullptr) {
        g_stOsWinHooks.pfCalendar(pstOut);
        return;
    }
    __timeb64 stNow{};
    _ftime64(&stNow);
    pstOut->llSec = stNow.time;
    pstOut->usMilli = stNow.millitm;
}

int platform_rand(void)
{
    return g_stOsWinHooks.pfRand != nullptr ? g_stOsWinHooks.pfRand() : rand();
}

void version(os_win_version *pstOut)
{
    if (g_stOsWinHooks.pfVersion != nullptr) {
        g_stOsWinHooks.pfVersion(pstOut);
        return;
    }
    OSVERSIONINFOA stInfo{};
    stInfo.dwOSVersionInfoSize = sizeof(stInfo);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    pstOut->iOk = GetVersionExA(&stInfo) ? 1 : 0;
#pragma GCC diagnostic pop
    pstOut->ulPlatform = stInfo.dwPlatformId;
    pstOut->ulMajor = stInfo.dwMajorVersion;
    pstOut->ulMinor = stInfo.dwMinorVersion;
}

// What the new thread needs: the caller's function and its argument. Allocated by the creator,
// freed by the thread before it calls the function (or by the creator when creation fails).
struct task_start {
    os_task_int_func pfInt;
    os_task_ptr_func pfPtr;
    void *pvArg;
};

unsigned __stdcall task_trampoline(void *pv)
{
    task_start stStart = *static_cast<task_start *>(pv);
    os_free(pv);
    if (stStart.pfInt != nullptr)
        stStart.pfInt(static_cast<int *>(stStart.pvArg));
    else
        stStart.pfPtr(stStart.pvArg);
    return 0;
}

// Starts a thread over the record with exactly ulStackSize bytes of stack (0: the default).
// 0, -1; on failure the record is freed (its argument is the caller's to free).
int task_start_thread(task_start *pstStart, os_task_t *pTask, size_t ulStackSize)
{
    if (ulStackSize > 0xFFFFFFFFu) {
        os_free(pstStart);
        return -1;
    }
    const os_win_thread_start_func pfStart =
        g_stOsWinHooks.pfThreadStart != nullptr ? g_stOsWinHooks.pfThreadStart : _beginthreadex;
    const uintptr_t uHandle =
        pfStart(nullptr, static_cast<unsigned>(ulStackSize), task_trampoline, pstStart, 0, nullptr);
    if (uHandle == 0) {
        os_free(pstStart);
        return -1;
    }
    if (pTask != nullptr)
        *pTask = reinterpret_cast<os_task_t>(uHandle);
    else
        CloseHandle(reinterpret_cast<HANDLE>(uHandle));
    return 0;
}

int task_create_int(os_task_int_func pfFunc, int iValue, os_task_t *pTask, size_t ulStackSize)
{
    if (pfFunc == nullptr)
        return -1;
    int *piArg = static_cast<int *>(os_malloc(sizeof(int)));
    task_start *pstStart = static_cast<task_start *>(os_malloc(sizeof(task_start)));
    if (piArg == nullptr || pstStart == nullptr) {
        os_free(piArg);
        os_free(pstStart);
        return -1;
    }
    *piArg = iValue;
    pstStart->pfInt = pfFunc;
    pstStart->pvArg = piArg;
    if (task_start_thread(pstStart, pTask, ulStackSize) != 0) {
        os_free(piArg);
        return -1;
    }
    return 0;
}

int mbx_own_address(int iMbx, sockaddr_in *pstOwn)
{
    socklen_t iLen = sizeof(*pstOwn);
    std::memset(pstOwn, 0, sizeof(*pstOwn));
    if (os_sock_name(iMbx, reinterpret_cast<sockaddr *>(pstOwn), &iLen) != 0 || pstOwn->sin_family != AF_INET)
        return -1;
    return 0;
}

}  // namespace

// --- tasks -------------------------------------------------------------------------------

int os_task_create(os_task_int_func pfFunc, int iValue, os_task_t *pTask)
{
    return task_create_int(pfFunc, iValue, pTask, 0);
}

int os_task_create_stack(os_task_int_func pfFunc, int iValue, os_task_t *pTask, size_t ulStackSize)
{
    return task_create_int(pfFunc, iValue, pTask, ulStackSize);
}

int os_task_create_ptr_stack(os_task_ptr_func pfFunc, void *pvArg, os_task_t *pTask, size_t ulStackSize)
{
    if (pfFunc == nullptr)
        return -1;
    task_start *pstStart = static_cast<task_start *>(os_malloc(sizeof(task_start)));
    if (pstStart == nullptr)
        return -1;
    pstStart->pfPtr = pfFunc;
    pstStart->pvArg = pvArg;
    return task_start_thread(pstStart, pTask, ulStackSize);
}

int os_task_create_ptr(os_task_ptr_func pfFunc, void *pvArg, os_task_t *pTask)
{
    return os_task_create_ptr_stack(pfFunc, pvArg, pTask, 0);
}

int os_task_wait(os_task_t task)
{
    // A window thread that stops a task may be sent messages by that very task (SendMessage
    // blocks the sender until the window thread answers): deliver them while waiting, or both
    // would wait for each other.
    HANDLE hTask = static_cast<HANDLE>(task);
    for (;;) {
        const DWORD ulRet = MsgWaitForMultipleObjects(1, &hTask, FALSE, INFINITE, QS_SENDMESSAGE);
        if (ulRet != WAIT_OBJECT_0 + 1)
            return 0;   // the thread ended, or the wait failed
        MSG stMsg;
        PeekMessageA(&stMsg, nullptr, 0, 0, PM_NOREMOVE);   // delivers the sent messages
    }
}

void os_task_exit(void)
{
    _endthreadex(0);
}

os_task_t os_task_del(os_task_t task)
{
    if (task != nullptr)
        CloseHandle(static_cast<HANDLE>(task));
    return task;
}

// --- locks -------------------------------------------------------------------------------

int os_cre_lock(os_lock_t *pLock)
{
    InitializeCriticalSection(section(pLock));
    return 0;
}

int os_del_lock(os_lock_t *pLock)
{
    DeleteCriticalSection(section(pLock));
    return 0;
}

int os_lock_proc(os_lock_t *pLock)
{
    EnterCriticalSection(section(pLock));
    return 0;
}

int os_unlock_proc(os_lock_t *pLock)
{
    LeaveCriticalSection(section(pLock));
    return 0;
}

int os_cre_disp(void)
{
    InitializeCriticalSection(&g_stDisp);
    return 0;
}

int os_del_disp(void)
{
    DeleteCriticalSection(&g_stDisp);
    return 0;
}

int os_loc_disp(void)
{
    EnterCriticalSection(&g_stDisp);
    return 0;
}

int os_unl_disp(void)
{
    LeaveCriticalSection(&g_stDisp);
    return 0;
}

// --- time, memory, misc ------------------------------------------------------------------

int os_delay(int iMilliSeconds)
{
    if (iMilliSeconds > 0)
        Sleep(static_cast<DWORD>(iMilliSeconds));
    return 0;
}

void os_win_clock_reset(void)
{
    AcquireSRWLockExclusive(&g_stTime);
    g_stClock = clock_state{};
    ReleaseSRWLockExclusive(&g_stTime);
}

int os_gettimeofday(os_timeval *pstTv)
{
    if (pstTv == nullptr)
        return -1;
    // Between re-syncs only the tick count advances, so readings stay monotonic when the
    // calendar clock is set. The tick count is read inside the lock: read before it, a reading
    // taken just before the wrap could meet a base that another thread has just re-synced after
    // the wrap, and t - base would come out as nearly 2^32 ms (49.7 days) ahead.
    AcquireSRWLockExclusive(&g_stTime);
    const uint32_t ulTick = ticks();
    os_win_calendar stNow{};
    calendar(&stNow);
    const int64_t llNowMs = stNow.llSec * 1000 + stNow.usMilli;
    const int64_t llBaseMs = g_stClock.llBaseSec * 1000 + g_stClock.usBaseMilli;
    if (!g_stClock.bSynced || ulTick < g_stClock.ulBaseTick || llNowMs - llBaseMs > 0xFFFFFFFFLL) {
        g_stClock.bSynced = true;
        g_stClock.ulBaseTick = ulTick;
        g_stClock.llBaseSec = stNow.llSec;
        g_stClock.usBaseMilli = stNow.usMilli;
    }
    const clock_state stBase = g_stClock;
    ReleaseSRWLockExclusive(&g_stTime);

    const uint32_t ulSince = ulTick - stBase.ulBaseTick;
    int64_t llSec = stBase.llBaseSec + ulSince / 1000;
    int64_t llUsec = (static_cast<int64_t>(ulSince % 1000) + stBase.usBaseMilli) * 1000;
    while (llUsec > 999999) {
        llSec++;
        llUsec -= 1000000;
    }
    pstTv->tv_sec = llSec;
    pstTv->tv_usec = static_cast<int32_t>(llUsec);
    return 0;
}

int64_t os_monotonic_us(void)
{
    static const int64_t s_llFreq = [] {
        LARGE_INTEGER stFreq{};
        QueryPerformanceFrequency(&stFreq);
        return stFreq.QuadPart > 0 ? stFreq.QuadPart : 1;
    }();
    LARGE_INTEGER stNow{};
    QueryPerformanceCounter(&stNow);
    // Split so that the multiplication cannot overflow for any uptime.
    return stNow.QuadPart / s_llFreq * 1000000 + stNow.QuadPart % s_llFreq * 1000000 / s_llFreq;
}

void os_secure_zero(void *pv, size_t ulLen)
{
    if (pv != nullptr)
        SecureZeroMemory(pv, ulLen);
}

double os_drand(void)
{
    return static_cast<double>(platform_rand()) * (1.0 / 32768.0);   // rand() gives 0..32767: x 2^-15
}

uint32_t os_cast32(double dX)
{
    constexpr double kTwo32 = 4294967296.0;
    double dRem = dX - std::trunc(dX / kTwo32) * kTwo32;
    if (!(dRem == dRem))
        return 0;   // NaN
    if (dRem < 0.0)
        dRem += kTwo32;   // a negative remainder wraps modulo 2^32
    return static_cast<uint32_t>(dRem);
}

int os_printf(const char *pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    const int iRet = std::vprintf(pcFormat, ap);
    va_end(ap);
    return iRet;
}

int os_strncasecmp(const char *pcA, const char *pcB, size_t ulLen)
{
    return _strnicmp(pcA, pcB, ulLen);
}

const char *os_win_system_name(uint32_t ulPlatform, uint32_t ulMajor, uint32_t ulMinor)
{
    if (ulPlatform == VER_PLATFORM_WIN32_WINDOWS && ulMajor == 4) {
        if (ulMinor == 0)
            return "95";
        if (ulMinor == 10)
            return "98";
        if (ulMinor == 90)
            return "Me";
    }
    if (ulPlatform == VER_PLATFORM_WIN32_NT) {
        if (ulMajor == 4)
            return "NT 4.0";
        if (ulMajor == 5 && ulMinor == 0)
            return "2000";
        if (ulMajor == 5 && ulMinor == 1)
            return "XP";
        if (ulMajor == 5 && ulMinor == 2)
            return "Server 2003";
        if (ulMajor == 6 && ulMinor == 0)
            return "Vista";
    }
    return "Unknown";
}

void os_get_version(char *pcOut)
{
    if (pcOut == nullptr)
        return;
    os_win_version stVer{};
    version(&stVer);
    if (!stVer.iOk)
        return;   // text left untouched
    std::snprintf(pcOut, OS_VERSION_MAX, "Windows/%s %s", os_win_system_name(stVer.ulPlatform, stVer.ulMajor, stVer.ulMinor),
                  OS_PRODUCT_TOKEN);
}

int os_get_entropy(void *pvOut, size_t ulLen)
{
    if (pvOut == nullptr && ulLen != 0)
        return -1;
    unsigned char *puc = static_cast<unsigned char *>(pvOut);
    while (ulLen > 0) {
        const ULONG ulPart = ulLen > 0x10000000u ? 0x10000000u : static_cast<ULONG>(ulLen);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, puc, ulPart, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return -1;
        puc += ulPart;
        ulLen -= ulPart;
    }
    return 0;
}

// --- mailboxes ---------------------------------------------------------------------------

int os_snd_mbx(int iMbx, const void *pvData, int iLen)
{
    sockaddr_in stOwn{};
    if (iLen < 0 || mbx_own_address(iMbx, &stOwn) != 0)
        return -1;
    sockaddr_in stTo{};
    stTo.sin_family = AF_INET;
    stTo.sin_port = stOwn.sin_port;
    stTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t lSent = os_sock_sendto(iMbx, pvData, static_cast<size_t>(iLen), 0,
                                         reinterpret_cast<const sockaddr *>(&stTo), sizeof(stTo));
    return lSent < 0 ? -1 : static_cast<int>(lSent);
}

int os_rcv_mbx(int iMbx, void *pvBuf, int iSize)
{
    sockaddr_in stOwn{};
    if (iSize < 0 || mbx_own_address(iMbx, &stOwn) != 0)
        return -1;
    // Only the owner posts to a mailbox, always from the mailbox socket itself; a datagram from
    // anywhere else (another local process aiming at the port) is dropped.
    for (;;) {
        sockaddr_in stFrom{};
        socklen_t iFromLen = sizeof(stFrom);
        const ssize_t lGot = os_sock_recvfrom(iMbx, pvBuf, static_cast<size_t>(iSize), 0,
                                              reinterpret_cast<sockaddr *>(&stFrom), &iFromLen);
        if (lGot < 0)
            return -1;
        if (iFromLen >= static_cast<socklen_t>(sizeof(stFrom)) && stFrom.sin_family == AF_INET &&
            stFrom.sin_port == stOwn.sin_port && stFrom.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return static_cast<int>(lGot);
    }
}

int os_acre_mbx(void)
{
    const int iSock = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    if (iSock < 0)
        return -1;
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = 0;   // the system picks a free port
    if (os_sock_bind(iSock, reinterpret_cast<const sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        os_sock_close(iSock);
        return -1;
    }
    return iSock;
}

int os_del_mbx(int iMbx)
{
    return os_sock_close(iMbx);
}
