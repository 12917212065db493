// OS layer: the only way the protocol library and the camera programs reach threads, locks,
// the process-wide dispatch lock, loopback mailboxes, sleeping, time of day, zero-filled
// memory, random numbers and the version text. One implementation file per platform
// (wrapper_sys_linux.cpp on the camera, wrapper_sys_win.cpp on Windows); callers never touch
// the platform for these.
//
// Thread safety: the layer keeps no lock of its own except the dispatch lock, which it only
// creates and takes on behalf of callers. The dispatch lock is not recursive: never take it
// twice in one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_platform.h"   // os_task_t, os_lock_t for this platform

#define OS_PRODUCT_TOKEN "Vy-ORB"
#define OS_VERSION_MAX 256   // room callers give os_get_version

// Time of day. Seconds are 64-bit so that nothing wraps in 2038.
struct os_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
};

// --- tasks -------------------------------------------------------------------------------
// A task ends by returning from its function; it is joined with os_task_wait, then its
// handle is given to os_task_del. A non-zero stack size gets 16 KiB added on the camera;
// Windows gives the thread exactly the size asked for.
typedef void (*os_task_int_func)(int *piArg);      // the thread owns *piArg and frees it with os_free
typedef void (*os_task_ptr_func)(void *pvArg);

int os_task_create(os_task_int_func pfFunc, int iValue, os_task_t *pTask);
int os_task_create_stack(os_task_int_func pfFunc, int iValue, os_task_t *pTask, size_t ulStackSize);
int os_task_create_ptr_stack(os_task_ptr_func pfFunc, void *pvArg, os_task_t *pTask, size_t ulStackSize);
int os_task_create_ptr(os_task_ptr_func pfFunc, void *pvArg, os_task_t *pTask);
int os_task_wait(os_task_t task);        // 0 or the join error
void os_task_exit(void);                 // nothing on the camera; Windows ends the calling thread
os_task_t os_task_del(os_task_t task);   // releases the handle (nothing on the camera); returns it

// --- locks -------------------------------------------------------------------------------
int os_cre_lock(os_lock_t *pLock);
int os_del_lock(os_lock_t *pLock);
int os_lock_proc(os_lock_t *pLock);
int os_unlock_proc(os_lock_t *pLock);

// The process-wide dispatch lock: created once by main before any session or server starts.
int os_cre_disp(void);
int os_del_disp(void);
int os_loc_disp(void);
int os_unl_disp(void);

// --- time, memory, misc ------------------------------------------------------------------
int os_delay(int iMilliSeconds);
int os_gettimeofday(os_timeval *pstTv);   // wall clock; 0, -1
int64_t os_monotonic_us(void);            // monotonic clock in microseconds (intervals, time-outs)
void *os_malloc(size_t ulSize);           // zero-filled; NULL when out of memory
void os_free(void *pv);                   // NULL ignored
// Test seam: after iCount more allocations, the next os_malloc returns NULL once; a negative
// count switches it off (the default). Any thread.
void os_malloc_fail_after(int iCount);
char *os_strdup(const char *pcText);      // NULL for NULL
void os_secure_zero(void *pv, size_t ulLen);   // clears secrets; never optimised away
double os_drand(void);                    // [0, 1)
uint32_t os_cast32(double dX);            // x modulo 2^32 toward zero; negative remainder 0 (Windows: wraps)
int os_printf(const char *pcFormat, ...) __attribute__((format(OS_PRINTF_FORMAT, 1, 2)));
// An "[ERR]..." diagnostic line through os_printf, on the platforms that print them (0 elsewhere).
#define os_err_printf(...) ((OS_ERR_LINES) ? os_printf(__VA_ARGS__) : 0)
int os_strncasecmp(const char *pcA, const char *pcB, size_t ulLen);
void os_get_version(char *pcOut);         // "%s/%s %s" sysname, release, product token; OS_VERSION_MAX room
int os_get_entropy(void *pvOut, size_t ulLen);   // fills from the OS entropy source; 0, -1

// --- mailboxes (a UDP socket bound to 127.0.0.1; made by jt_iCommonMbxCreate) -------------
int os_snd_mbx(int iMbx, const void *pvData, int iLen);   // to the socket's own address
int os_rcv_mbx(int iMbx, void *pvBuf, int iSize);         // datagrams from any other source are dropped
int os_acre_mbx(void);                                    // mailbox on a free loopback port
int os_del_mbx(int iMbx);
