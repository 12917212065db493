// RTSP line and frame I/O over one TCP connection (rtsp_conn): request and reply lines,
// interleaved '$' frames, the Base64 request stream of the HTTP tunnel, and whole-message sends.
//
// Threads: a connection is read by the one thread that serves it (the engine's task or the
// client's thread). Sends come from that thread and from RTP sender threads writing interleaved
// frames; every send takes the connection's send lock (when it has one) for the whole message,
// so replies and '$' frames never interleave on the wire. A send that cannot complete marks the
// connection failed (iFailed, atomic) and no later send touches it: no torn frame is ever
// followed by more bytes. The socket needs a send time-out (SO_SNDTIMEO, as the engine and the
// client set) or non-blocking mode: a blocking send to a peer that stopped reading never returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_platform.h"

#define RTSP_SEND_TIMEOUT_MS 5000   // same bound as the SO_SNDTIMEO the engine sets
#define RTSP_SENDLINE_BUF 4096      // formatted on the stack up to this size, on the heap above it
#define RTSP_SENDLINE_MAX 65536     // longest message sendline accepts (it refuses longer ones)
#define RTSP_INTERLEAVED_HDR 4      // '$', channel, 16-bit length

struct rtsp_conn {
    int iSock;                    // -1 marks a free slot of the server's table
    int iFamily;                  // AF_INET or AF_INET6 (0 until known)
    uint32_t ulScopeId;           // IPv6 scope id of the local address, 0 for IPv4
    void *pvOwner;                // server: the rtsp_workarea using the connection; else NULL
    os_lock_t *pstSendLock;       // taken around every send; NULL when the connection has none
    std::atomic<int> iFailed;     // 1 once a send was cut short: the connection must be closed
};

// --- life ------------------------------------------------------------------------------
// A connection record for iSock with its own send lock (zero scope, no owner). NULL on no memory.
rtsp_conn *rtsp_conn_create(int iSock, int iFamily, uint32_t ulScopeId);
// Frees the send lock and the record; the socket is left open (its owner closes it). NULL ignored.
void rtsp_conn_destroy(rtsp_conn *pstConn);

// --- input -----------------------------------------------------------------------------
// Reads one byte at a time up to and including LF. Returns the line length (LF included,
// always below iSize; a NUL is written after it); -1 when the peer closed or the read failed;
// -2 when iSize is 0 or below, or iSize - 1 bytes arrived without LF (the rest stays unread).
int recvline(rtsp_conn *pstConn, char *pcBuf, int iSize);
// Reads until exactly iLen bytes arrived. Returns iLen, 0 when the peer closed first, or a
// negative value when a read failed.
int recvbuf(rtsp_conn *pstConn, void *pvBuf, int iLen);
// Reads one byte. A byte other than '$' is left in pucBuf[0], *piLen = 1, result 1. After '$'
// reads the channel, the 16-bit big-endian length and the payload, each whole: pucBuf then
// holds '$', channel, length (2 bytes), payload; *piLen is the payload length; result 0.
// pucBuf must hold RTSP_INTERLEAVED_HDR + iMaxPayload bytes. -1 when the length exceeds
// iMaxPayload, the peer closes or a read fails.
int recvinterleaved(rtsp_conn *pstConn, unsigned char *pucBuf, int iMaxPayload, int *piLen);
// Reads Base64 text 4 characters at a time, decoding each group, until a decoded group holds
// a LF. The bytes up to and including the LF go to pcLine (NUL-terminated), the 0 to 2 bytes
// after it to pcRest (NUL-terminated; *piRest in: pcRest's size, at least 3; out: bytes left).
// Returns the line length; -2 when the line would reach iSize or iSize groups came without a
// LF (groups that decode to nothing); -1 when the peer closed, a read failed or an argument is bad.
int recvbase64line(rtsp_conn *pstConn, char *pcLine, int iSize, char *pcRest, int *piRest);

// --- output ----------------------------------------------------------------------------
// Formats the message and sends it whole under the send lock. Returns the bytes sent; -1 when
// the text is longer than RTSP_SENDLINE_MAX, on no memory, when the connection already failed,
// or when the send could not complete (the connection is then marked failed). Never truncates.
int sendline(rtsp_conn *pstConn, const char *pcFormat, ...) __attribute__((format(OS_PRINTF_FORMAT, 2, 3)));
// Sends iLen bytes whole under the send lock (an interleaved frame, or a preformatted message).
// Returns iLen; -1 on bad arguments, a connection already failed, or a send cut short (the
// connection is then marked failed).
int sendbuf(rtsp_conn *pstConn, const void *pvData, int iLen);

// Writes "%<scope id>" for an IPv6 connection with a non-zero scope id, else the empty text;
// pcOut needs 12 bytes. Returns the length written (0 when empty); -1 on NULL arguments.
int getinterface(const rtsp_conn *pstConn, char *pcOut);
