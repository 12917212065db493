// Platform types, socket headers and settings of the OS layer for the Windows build.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#include <sys/types.h>

#include <climits>

typedef void *os_task_t;   // the thread's HANDLE

// A CRITICAL_SECTION, kept opaque so that the Windows headers' macros stay out of the callers'
// code; wrapper_sys_win.cpp checks that size and alignment match.
struct os_lock_t {
    alignas(8) unsigned char aucSection[40];
};

typedef unsigned short sa_family_t;

// One piece of a gathered datagram (the POSIX iovec's fields).
struct os_iovec {
    void *iov_base;
    size_t iov_len;
};

#define OS_PRINTF_FORMAT gnu_printf   // format checking of os_printf and its kin

// Settings in which the builds differ.
#define OS_RTP_SESSION_SLOTS 256
#define OS_RTP_WAIT_MAX_MS 50        // the thread also wakes this often to see a close
#define OS_RTP_THREAD_STACK 0        // the platform default
#define OS_RTP_HW_CLOCK 0            // sender reports extrapolate from the first packet's time
#define OS_WAITSET_DETACHES 0       // a waiter may hold a socket until its wait ends
#define OS_ERR_LINES 0
#define OS_LISTEN_V6ONLY 0
#define OS_CONF_BUCKETS_MAX INT_MAX
#define OS_HAS_SIGNALS 0
