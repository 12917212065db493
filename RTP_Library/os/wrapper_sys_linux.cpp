// OS layer, camera (Linux/POSIX) build: tasks over POSIX threads, mutexes, the process-wide
// dispatch lock, loopback UDP mailboxes, time, zero-filled memory, random numbers and the
// version text. The Windows build supplies the same operations in its own file.
//
// Locks: the only lock kept here is the dispatch lock (g_lock_obj); it is created by main
// before any user exists and only taken on behalf of callers. Nothing else here is shared.
#include "wrapper_sys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

pthread_mutex_t g_lock_obj;   // the dispatch lock; created by os_cre_disp

constexpr size_t kStackExtra = 0x4000;   // the camera adds 16 KiB to every requested stack

// What the new thread needs: the caller's function and its argument. Allocated by the creator,
// freed by the thread before it calls the function (or by the creator when creation fails).
struct task_start {
    os_task_int_func pfInt;
    os_task_ptr_func pfPtr;
    void *pvArg;
};

void *task_trampoline(void *pv)
{
    task_start stStart = *static_cast<task_start *>(pv);
    os_free(pv);
    if (stStart.pfInt != nullptr)
        stStart.pfInt(static_cast<int *>(stStart.pvArg));
    else
        stStart.pfPtr(stStart.pvArg);
    return nullptr;
}

// Starts a thread over the record; ulStackSize 0 means the system default. 0, -1; on failure the
// record is freed (its argument is the caller's to free).
int task_start_thread(task_start *pstStart, os_task_t *pTask, size_t ulStackSize)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        os_free(pstStart);
        return -1;
    }
    int iRet = 0;
    if (ulStackSize > SIZE_MAX - kStackExtra)
        iRet = EINVAL;   // the extra 16 KiB would wrap to a small stack
    else if (ulStackSize != 0)
        iRet = pthread_attr_setstacksize(&stAttr, ulStackSize + kStackExtra);
    pthread_t tid{};
    if (iRet == 0)
        iRet = pthread_create(&tid, &stAttr, task_trampoline, pstStart);
    pthread_attr_destroy(&stAttr);
    if (iRet != 0) {
        os_free(pstStart);
        return -1;
    }
    if (pTask != nullptr)
        *pTask = tid;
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

// The mailbox socket's own bound address; 0, -1.
int mbx_own_address(int iMbx, sockaddr_in *pstOwn)
{
    socklen_t iLen = sizeof(*pstOwn);
    std::memset(pstOwn, 0, sizeof(*pstOwn));
    if (getsockname(iMbx, reinterpret_cast<sockaddr *>(pstOwn), &iLen) != 0 || pstOwn->sin_family != AF_INET)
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
    return pthread_join(task, nullptr);
}

void os_task_exit(void)
{
    // A task ends by returning from its function; nothing to do here.
}

os_task_t os_task_del(os_task_t task)
{
    return task;   // the join released everything
}

// --- locks -------------------------------------------------------------------------------

int os_cre_lock(os_lock_t *pLock)
{
    return pthread_mutex_init(pLock, nullptr);
}

int os_del_lock(os_lock_t *pLock)
{
    return pthread_mutex_destroy(pLock);
}

int os_lock_proc(os_lock_t *pLock)
{
    return pthread_mutex_lock(pLock);
}

int os_unlock_proc(os_lock_t *pLock)
{
    return pthread_mutex_unlock(pLock);
}

int os_cre_disp(void)
{
    return pthread_mutex_init(&g_lock_obj, nullptr);
}

int os_del_disp(void)
{
    return pthread_mutex_destroy(&g_lock_obj);
}

int os_loc_disp(void)
{
    return pthread_mutex_lock(&g_lock_obj);
}

int os_unl_disp(void)
{
    return pthread_mutex_unlock(&g_lock_obj);
}

// --- time, memory, misc ------------------------------------------------------------------

int os_delay(int iMilliSeconds)
{
    if (iMilliSeconds <= 0)
        return 0;
    timespec stReq{iMilliSeconds / 1000, static_cast<long>(iMilliSeconds % 1000) * 1000000L};
    timespec stRem{};
    while (nanosleep(&stReq, &stRem) != 0) {
        if (errno != EINTR)
            return -1;
        stReq = stRem;
    }
    return 0;
}

int os_gettimeofday(os_timeval *pstTv)
{
    if (pstTv == nullptr)
        return -1;
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return -1;
    pstTv->tv_sec = static_cast<int64_t>(ts.tv_sec);
    pstTv->tv_usec = static_cast<int32_t>(ts.tv_nsec / 1000);
    return 0;
}

int64_t os_monotonic_us(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void os_secure_zero(void *pv, size_t ulLen)
{
    if (pv != nullptr)
        explicit_bzero(pv, ulLen);
}

double os_drand(void)
{
    return static_cast<double>(rand()) * (1.0 / 2147483648.0);   // rand() x 2^-31
}

uint32_t os_cast32(double dX)
{
    constexpr double kTwo32 = 4294967296.0;
    // x - trunc(x / 2^32) x 2^32: dividing and multiplying by a power of two is exact, so this is
    // the exact remainder, truncated toward zero below.
    const double dRem = dX - std::trunc(dX / kTwo32) * kTwo32;
    if (!(dRem >= 0.0))   // negative remainder, or NaN
        return 0;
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
    return strncasecmp(pcA, pcB, ulLen);
}

void os_get_version(char *pcOut)
{
    if (pcOut == nullptr)
        return;
    utsname stName{};
    if (uname(&stName) != 0)
        return;   // text left untouched
    std::snprintf(pcOut, OS_VERSION_MAX, "%s/%s %s", stName.sysname, stName.release, OS_PRODUCT_TOKEN);
}

int os_get_entropy(void *pvOut, size_t ulLen)
{
    if (pvOut == nullptr && ulLen != 0)
        return -1;
    unsigned char *puc = static_cast<unsigned char *>(pvOut);
    while (ulLen > 0) {
        const ssize_t lGot = getrandom(puc, ulLen, 0);
        if (lGot < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        puc += lGot;
        ulLen -= static_cast<size_t>(lGot);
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
    const ssize_t lSent = sendto(iMbx, pvData, static_cast<size_t>(iLen), 0,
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
        const ssize_t lGot = recvfrom(iMbx, pvBuf, static_cast<size_t>(iSize), 0,
                                      reinterpret_cast<sockaddr *>(&stFrom), &iFromLen);
        if (lGot < 0)
            return -1;
        if (iFromLen >= sizeof(stFrom) && stFrom.sin_family == AF_INET &&
            stFrom.sin_port == stOwn.sin_port && stFrom.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return static_cast<int>(lGot);
    }
}

int os_acre_mbx(void)
{
    const int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iSock < 0)
        return -1;
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = 0;   // the system picks a free port
    if (bind(iSock, reinterpret_cast<const sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        close(iSock);
        return -1;
    }
    return iSock;
}

int os_del_mbx(int iMbx)
{
    return close(iMbx);
}
