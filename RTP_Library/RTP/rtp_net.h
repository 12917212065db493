// RTP transport: a pair of UDP sockets on consecutive local ports (receive always, send in UDP
// unicast/multicast mode), or interleaved '$' frames (RFC 2326 10.12) on an RTSP connection's
// TCP socket, plain or Base64-encoded.
//
// The session's sender thread (RTP) and rtp_thread (RTCP) both send. In UDP mode they use
// different sockets. Interleaved: the RTSP side switches the record before media flows by
// setting iConnSock, pstConnMutex (its connection's send mutex, shared with its own message
// writer and every session on that connection), usRemotePort (the RTP channel) and ucFraming.
// Every frame is written whole under that mutex, or the connection is shut down.
#pragma once
#include <atomic>
#include <cstdint>
#include <sys/socket.h>
#include "wrapper_sys.h"

#define RTP_NET_RTP 1
#define RTP_NET_RTCP 2
#define RTP_NET_FRAMING_BASE64 4
#define RTP_NET_FRAME_HDR 4           // room in front of every packet for the '$' header
#define RTP_NET_SEND_TIMEOUT_MS 2000  // an interleaved frame that cannot be written by then fails the connection

struct rtp_net {
    int iRtpSock;
    int iRtcpSock;
    std::atomic<int> iConnSock;       // -1 = UDP mode
    uint8_t ucFraming;                // 4 = Base64, anything else plain '$'
    uint16_t usRemotePort;            // UDP: destination RTP port (even, 0 = none); interleaved: RTP channel
    uint16_t usLocalPort;             // bound RTP port; 0 = receiving disabled
    sockaddr_storage stDest;
    uint32_t ulDestLen;
    os_lock_t *pstConnMutex;          // borrowed; NULL in UDP mode
    std::atomic<uint8_t> ucConnFailed;   // a frame could not be written whole
};

// Opens the socket pair: wanted port rounded down to even (0: search from 1024 upward in
// steps of 2). NULL on failure, nothing left open.
rtp_net *rtp_net_open(const char *pcLocal, const char *pcDest, uint16_t usDestPort, uint16_t usLocalPort, int iTtl,
                      int iRcvBuf, const char *pcIfName);
// Sends one packet that starts at pucBuf + RTP_NET_FRAME_HDR (the 4 bytes before it are room
// for the frame header). Bytes written (Base64: text length), 0 with no destination port,
// negative on failure.
int rtp_net_send(rtp_net *pstNet, int iChannel, uint8_t *pucBuf, int iLen);
// One datagram from the RTP (1) or RTCP (2) socket; 0 when the local port is 0. A datagram
// larger than the buffer is reported as -1 (truncated, dropped).
int rtp_net_recv(rtp_net *pstNet, int iChannel, void *pvBuf, int iSize);
// Waits up to iTimeoutMs: bit 0 RTP readable, bit 1 RTCP readable; 0 on timeout, error or wake.
int rtp_net_select(rtp_net *pstNet, int iTimeoutMs);
// Wakes a thread blocked in rtp_net_select for good (the session is closing).
void rtp_net_wake(rtp_net *pstNet);
int rtp_net_get_iph_len(const rtp_net *pstNet);   // 20 or 40
bool rtp_net_interleaved(const rtp_net *pstNet);
void rtp_net_close(rtp_net *pstNet);             // NULL ignored
// Library default SO_RCVBUF for opens that pass -1 (0: system default).
void rtp_net_set_default_rcvbuf(int iSize);
