// Connection layer of the RTSP client engine: opening and closing the TCP connection to a
// server, and the bounded reads the request layer waits in. Every wait is cut into 100 ms
// slices so that a caller's stop flag ends it promptly; the reads of one reply end together at
// a deadline the request layer fixes when it sends the request (the 60 s receive time-out), so
// a server that drips its reply byte by byte cannot stretch the wait.
//
// Threads: a connection is read by the one thread that issues the client's requests; sends
// go through rtsp_net's sendbuf under the connection's send lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtsp_net.h"

#define RTSP_CLIENT_RECV_TIMEOUT_MS 60000   // receive time-out of every client connection
#define RTSP_CLIENT_SEND_TIMEOUT_MS 5000    // send time-out of every client connection
#define RTSP_CLIENT_STOP_SLICE_MS 100       // a set stop flag is seen within this time
#define RTSP_CLIENT_HOST_MAX 65             // host text with its NUL

// Optional stop flag of a caller: pfStopped(pvArg) true ends a connect or a wait (-11).
typedef bool (*rtsp_client_stop_func)(void *pvArg);
struct rtsp_client_stop {
    rtsp_client_stop_func pfStopped;
    void *pvArg;
};

// Resolves pcHost (any family), connects to it with the receive and send time-outs set, and
// writes the numeric address text back into pcHost (RTSP_CLIENT_HOST_MAX bytes). The IPv6
// scope id is kept in the connection. NULL on any failure (nothing left open), also when the
// stop flag is set while connecting.
rtsp_conn *rtsp_client_open(char *pcHost, int iPort, const rtsp_client_stop *pstStop);
// Closes the socket and frees the record. NULL ignored.
void rtsp_client_close(rtsp_conn *pstConn);

// The deadline of a reply whose request is sent now, iTimeoutMs from now (os_monotonic_us).
int64_t rtsp_client_deadline(int iTimeoutMs);
// One line up to and including LF: its length; -1 closed, failed, stopped or not whole by
// llDeadlineUs (rtsp_client_deadline); -2 when iSize - 1 bytes came without LF.
int rtsp_client_recvline(rtsp_conn *pstConn, char *pcBuf, int iSize, const rtsp_client_stop *pstStop,
                         int64_t llDeadlineUs);
// Exactly iLen bytes (pvBuf NULL: read and drop them) by llDeadlineUs: iLen; -1 closed, failed,
// stopped or timed out.
int rtsp_client_recvbuf(rtsp_conn *pstConn, void *pvBuf, long lLen, const rtsp_client_stop *pstStop,
                        int64_t llDeadlineUs);
// True when the stop flag is given and set.
bool rtsp_client_stopped(const rtsp_client_stop *pstStop);
// True when pcAddr is a numeric address of iFamily that equals pcPeer (numeric) or one of
// the addresses pcHost resolves to in that family.
bool rtsp_client_addr_of_host(const char *pcAddr, int iFamily, const char *pcHost, const char *pcPeer);
