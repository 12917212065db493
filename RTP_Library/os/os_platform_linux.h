// Platform types, socket headers and settings of the OS layer for the camera (POSIX) build.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

typedef pthread_t os_task_t;
typedef pthread_mutex_t os_lock_t;
// One piece of a gathered datagram; the platform's own iovec, so batches reach sendmmsg as they are.
typedef struct iovec os_iovec;

#define OS_PRINTF_FORMAT printf   // format checking of os_printf and its kin

// Settings in which the builds differ.
#define OS_RTP_SESSION_SLOTS 1280    // process-wide RTP session table
#define OS_RTP_WAIT_MAX_MS 1000      // longest wait of an RTP session thread for packets
#define OS_RTP_THREAD_STACK 0x10000  // stack of an RTP session thread
#define OS_RTP_HW_CLOCK 1            // sender reports read the 90 kHz hardware counter
#define OS_WAITSET_DETACHES 1       // a closed socket leaves every wait set at once (epoll)
#define OS_ERR_LINES 1               // the [ERR] lines of the library and the common modules
#define OS_LISTEN_V6ONLY 1           // IPv6 listeners take IPv6 only
#define OS_CONF_BUCKETS_MAX 128      // most buckets of a configuration table
#define OS_HAS_SIGNALS 1             // the signal module exists
