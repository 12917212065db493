// RTP transport: a pair of UDP sockets on consecutive local ports (receive always, send in UDP
// unicast/multicast mode), or interleaved '$' frames (RFC 2326 10.12) on an RTSP connection's
// TCP socket, plain or Base64-encoded.
//
// The session's sender thread (RTP) and rtp_thread (RTCP) both send. In UDP mode they use
// different sockets. Interleaved: the RTSP side switches the record before media flows by
// setting iConnSock, pstConnMutex (its connection's send mutex, shared with its own message
// writer and every session on that connection), usRemotePort (the RTP channel) and ucFraming.
// Every frame is written whole under that mutex, or the connection is shut down.
//
// Batches (UDP only): the sender thread hands a run of RTP packets to the OS layer, which sends
// them in one call where the platform can (equal-size runs as UDP GSO datagrams) and one by one
// elsewhere (os_sock_send_batch).
#pragma once
#include <atomic>
#include <cstdint>
#include "os_socket.h"
#include "wrapper_sys.h"

#define RTP_NET_RTP 1
#define RTP_NET_RTCP 2
#define RTP_NET_FRAMING_BASE64 4
#define RTP_NET_FRAME_HDR 4           // room in front of every packet for the '$' header
#define RTP_NET_SEND_TIMEOUT_MS 2000  // an interleaved frame that cannot be written by then fails the connection
#define RTP_NET_GSO_SEGMENTS OS_SOCK_GSO_SEGMENTS
#define RTP_NET_GSO_BYTES OS_SOCK_GSO_BYTES

struct rtp_net {
    int iRtpSock;
    int iRtcpSock;
    std::atomic<int> iConnSock;       // -1 = UDP mode
    uint8_t ucFraming;                // 4 = Base64, anything else plain '$'
    uint16_t usRemotePort;            // UDP: destination RTP port (even, 0 = none); interleaved: RTP channel
    uint16_t usLocalPort;             // bound RTP port; 0 = receiving disabled
    uint16_t usLaidPort;              // sender thread: the RTP socket is connected to this destination port (0: not)
    sockaddr_storage stDest;
    uint32_t ulDestLen;
    os_lock_t *pstConnMutex;          // borrowed; NULL in UDP mode
    std::atomic<uint8_t> ucConnFailed;   // a frame could not be written whole
    // Message scratch of rtp_net_send_batch: sender thread only, grown on demand, freed at close.
    os_sock_batch *pstBatch;
    bool bWatchRead;                  // reading watched in the wait set (the session thread's)
    bool bWatchRtp;                   // the RTP socket is in that wait set
    std::atomic<bool> bBatched;       // rtp_net_send_batch has sent: the RTP socket only sends
    std::atomic<bool> bPeerPortsOnly; // UDP unicast: datagrams from the remote port pair only
};

// The 32-bit big-endian number at p (RTP and RTCP header fields).
inline uint32_t rtp_net_get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Opens the socket pair: wanted port rounded down to even (0: search from 1024 upward in
// steps of 2). NULL on failure, nothing left open; errno EADDRINUSE then says that the pair
// (or, searching, every pair) was taken.
rtp_net *rtp_net_open(const char *pcLocal, const char *pcDest, uint16_t usDestPort, uint16_t usLocalPort, int iTtl,
                      int iRcvBuf, const char *pcIfName);
// Sends one packet that starts at pucBuf + RTP_NET_FRAME_HDR (the 4 bytes before it are room
// for the frame header). Bytes written (Base64: text length), 0 with no destination port,
// negative on failure.
int rtp_net_send(rtp_net *pstNet, int iChannel, uint8_t *pucBuf, int iLen);
// Sends iCount RTP packets to the RTP destination, packet i gathered from iPieces (1 or 2)
// iovecs from pstIov[iPieces x i] on: the whole packet, or its header and its payload (which
// may be empty); no frame-header room. Through
// os_sock_send_batch: where the platform can, in one call, each run of equal-length packets
// (which may end with one shorter packet) as one GSO datagram of at most RTP_NET_GSO_SEGMENTS
// packets and RTP_NET_GSO_BYTES bytes. Result: packets handed to the kernel (iCount); 0 with no
// destination port; RTPLIB_ERR when a send failed (the packets not yet sent are dropped);
// RTPLIB_ENOMEM; RTPLIB_EINVAL for bad arguments or an interleaved transport. Sender thread
// only. The kernel has copied the packets when this returns: the iovecs' memory may then be
// reused. A unicast RTP socket is connected to its destination by its first batch (saving the
// route lookup of every send), so it then takes RTP datagrams from that address and port only:
// call it only for sessions that send and do not receive media. From its first batch on, the
// RTP socket also leaves the session thread's wait set where waits detach (rtp_net_watch_update):
// a socket in an epoll set has every datagram it sent wake that set's wait queue when freed.
int rtp_net_send_batch(rtp_net *pstNet, const os_iovec *pstIov, int iCount, int iPieces);
// As rtp_net_send_batch, for a batch that os_sock_batch_lay laid out from these iovecs once for
// many transports (a frame fanned out to many viewers; pstLaid NULL: none): once the RTP
// socket is connected to the destination (by an earlier batch), it sends the laid messages
// as they are, without laying anything out again; before that, or where the platform has no
// laid sends, as rtp_net_send_batch does. The lengths were checked when the batch was laid.
int rtp_net_send_laid(rtp_net *pstNet, os_sock_batch *pstLaid, const os_iovec *pstIov, int iCount, int iPieces);
// UDP mode with a destination port set (what rtp_net_send needs to send anything).
bool rtp_net_has_dest(rtp_net *pstNet);
// One datagram from the RTP (1) or RTCP (2) socket; 0 when the local port is 0. A datagram
// larger than the buffer is reported as -1 (truncated, dropped).
int rtp_net_recv(rtp_net *pstNet, int iChannel, void *pvBuf, int iSize);
// Puts both sockets into a wait set, RTP with tag 1 and RTCP with tag 2, watched for reading
// while receiving is enabled (local port non-zero). 0, -1 (nothing left in the set).
int rtp_net_watch(rtp_net *pstNet, os_waitset *pstSet);
// Follows a change of the local port: reading watched while it is non-zero; and takes the RTP
// socket out of the set once it sends batches. Cheap when unchanged.
void rtp_net_watch_update(rtp_net *pstNet, os_waitset *pstSet);
// Takes both sockets out of the set again.
void rtp_net_unwatch(rtp_net *pstNet, os_waitset *pstSet);
// Waits up to iTimeoutMs: bit 0 RTP readable, bit 1 RTCP readable; 0 on timeout, error or wake.
int rtp_net_select(rtp_net *pstNet, int iTimeoutMs);
// Wakes a thread waiting on the sockets (rtp_net_select or a wait set) for good (the session is closing).
void rtp_net_wake(rtp_net *pstNet);
int rtp_net_get_iph_len(const rtp_net *pstNet);   // 20 or 40
bool rtp_net_interleaved(const rtp_net *pstNet);
// A player's unicast session (a multicast destination is left as it is): while on, the UDP
// sockets take datagrams only from the remote port pair (its sender's RTP and RTCP ports),
// whatever the address, and nothing while the remote port is 0. A stream that another sender
// still aims at the local pair is dropped.
void rtp_net_peer_ports_only(rtp_net *pstNet, bool bOn);
void rtp_net_close(rtp_net *pstNet);             // NULL ignored
// Library default SO_RCVBUF for opens that pass -1 (0: system default).
void rtp_net_set_default_rcvbuf(int iSize);

// --- library-internal ----------------------------------------------------------------------
// The process-wide GSO switch: on at start, off for good once a send was refused. Tests turn
// it off to exercise the one-message-per-packet path, and back on.
void rtp_net_set_gso(bool bOn);
bool rtp_net_gso(void);
