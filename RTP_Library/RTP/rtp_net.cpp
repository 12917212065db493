// RTP transport of one session: the UDP socket pair (RTP on an even port, RTCP on the next),
// sending to the destination in UDP mode, or '$' frames (optionally Base64) on a borrowed RTSP
// connection in interleaved mode.
//
// Callers: the session's sender thread (RTP) and rtp_thread (RTCP, receive, wait). The UDP
// sockets need no lock: each channel has its own. Interleaved frames are written whole under
// the connection's send mutex (pstConnMutex, owned by the RTSP connection and shared with its
// message writer); a frame that cannot be written whole shuts the connection down so that no
// torn frame is ever followed by more bytes.
//
// Batches go out on the RTP socket from the sender thread only, so their message scratch in
// the record needs no lock.
#include "rtp_net.h"
#include <cerrno>
#include <cstring>
#include <atomic>
#include <new>
#include "base64.h"
#include "net_common.h"
#include "rtplib_result.h"

static std::atomic<int> g_iDefaultRcvBuf{0};

// The set-up layer may overwrite the local port while rtp_thread waits (0 disables receiving).
static uint16_t local_port(rtp_net *pstNet)
{
    return std::atomic_ref<uint16_t>(pstNet->usLocalPort).load(std::memory_order_relaxed);
}

// The engine and the set-up layer write the destination port or channel after SETUP, also
// while a shared multicast session is already sending.
static uint16_t remote_port(rtp_net *pstNet)
{
    return std::atomic_ref<uint16_t>(pstNet->usRemotePort).load(std::memory_order_relaxed);
}

void rtp_net_set_default_rcvbuf(int iSize)
{
    g_iDefaultRcvBuf = iSize < 0 ? 0 : iSize;
}

// bShared: the port is a multicast group's, which every member on this host binds, the sender
// and any viewer on the same machine alike; each of them must allow it (SO_REUSEADDR).
static int udp_socket(int iFamily, bool bShared)
{
    int iSock = os_sock_open(iFamily, SOCK_DGRAM, 0);
    if (iSock >= 0 && iFamily == AF_INET6) {
        int iOn = 1;   // our own family only, so the port pair search is per family
        os_sock_set_int(iSock, IPPROTO_IPV6, IPV6_V6ONLY, iOn);
    }
    if (iSock >= 0 && bShared) {
        os_sock_set_int(iSock, SOL_SOCKET, SO_REUSEADDR, 1);
    }
    return iSock;
}

static bool is_multicast(const sockaddr_storage &stAddr)
{
    if (stAddr.ss_family == AF_INET) {
        return reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in &>(stAddr).sin_addr)[0] >= 224;
    }
    return stAddr.ss_family == AF_INET6 && reinterpret_cast<const sockaddr_in6 &>(stAddr).sin6_addr.s6_addr[0] == 0xFF;
}

static int bind_port(int iSock, const sockaddr *pstWild, socklen_t iLen, uint16_t usPort)
{
    sockaddr_storage stAddr{};
    memcpy(&stAddr, pstWild, iLen);
    net_set_sockaddr_port((sockaddr *)&stAddr, usPort);
    return os_sock_bind(iSock, (sockaddr *)&stAddr, iLen);
}

static int bind_udp(int iFamily, bool bShared, const sockaddr *pstWild, socklen_t iLen, uint16_t usPort)
{
    int iSock = udp_socket(iFamily, bShared);
    if (iSock >= 0 && bind_port(iSock, pstWild, iLen, usPort) != 0) {
        os_sock_close(iSock);
        return -1;
    }
    return iSock;
}

rtp_net *rtp_net_open(const char *pcLocal, const char *pcDest, uint16_t usDestPort, uint16_t usLocalPort, int iTtl,
                      int iRcvBuf, const char *pcIfName)
{
    if (pcLocal == nullptr || pcDest == nullptr) {
        return nullptr;
    }
    int iSize = iRcvBuf >= 0 ? iRcvBuf : g_iDefaultRcvBuf.load();
    sockaddr_storage stDest{};
    socklen_t iDestLen = sizeof(stDest);
    int iDestFamily = AF_UNSPEC;
    if (net_get_sockaddr(pcDest, 0, &iDestFamily, (sockaddr *)&stDest, &iDestLen, nullptr, 0, nullptr) < 0) {
        return nullptr;
    }
    sockaddr_storage stLocal{};
    socklen_t iLocalLen = sizeof(stLocal);
    int iFamily = AF_UNSPEC;
    if (net_get_sockaddr(pcLocal, 0, &iFamily, (sockaddr *)&stLocal, &iLocalLen, nullptr, 0, nullptr) < 0) {
        return nullptr;
    }
    sockaddr_storage stWild{};
    socklen_t iWildLen = sizeof(stWild);
    if (net_get_sockaddr(nullptr, 0, &iFamily, (sockaddr *)&stWild, &iWildLen, nullptr, 0, nullptr) < 0) {
        return nullptr;
    }
    bool bSearch = usLocalPort == 0;
    // A searched pair is this session's alone; a group's given port is shared on this host.
    const bool bShared = !bSearch && is_multicast(stDest);
    uint32_t ulPort = bSearch ? 1024 : (usLocalPort & ~1u);
    // A socket whose bind failed is still unbound, so the search tries the next port with the
    // same one: one call per port taken instead of three.
    int iRtp = -1;
    for (; ulPort + 1 <= 65535; ulPort += 2) {
        if (iRtp < 0 && (iRtp = udp_socket(iFamily, bShared)) < 0) {
            return nullptr;
        }
        if (bind_port(iRtp, (sockaddr *)&stWild, iWildLen, (uint16_t)ulPort) != 0) {
            if (!bSearch) {
                break;
            }
            continue;
        }
        int iRtcp = bind_udp(iFamily, bShared, (sockaddr *)&stWild, iWildLen, (uint16_t)(ulPort + 1));
        if (iRtcp < 0) {
            os_sock_close(iRtp);   // bound: it cannot take another port
            iRtp = -1;
            if (!bSearch) {
                break;
            }
            continue;
        }
        bool bOk = true;
        if (iSize > 0) {
            bOk = os_sock_set_int(iRtp, SOL_SOCKET, SO_RCVBUF, iSize) == 0;
        }
        bOk = bOk && net_set_multicast_option_iface(iRtp, (sockaddr *)&stDest, (sockaddr *)&stLocal, iTtl, pcIfName) == 0 &&
              net_set_multicast_option_iface(iRtcp, (sockaddr *)&stDest, (sockaddr *)&stLocal, iTtl, pcIfName) == 0;
        rtp_net *pstNet = bOk ? new (std::nothrow) rtp_net{} : nullptr;
        if (pstNet == nullptr) {
            os_sock_close(iRtp);
            os_sock_close(iRtcp);
            return nullptr;
        }
        pstNet->iRtpSock = iRtp;
        pstNet->iRtcpSock = iRtcp;
        pstNet->iConnSock = -1;
        pstNet->ucFraming = 0;
        pstNet->usRemotePort = (uint16_t)(usDestPort & ~1u);
        pstNet->usLocalPort = (uint16_t)ulPort;
        memcpy(&pstNet->stDest, &stDest, iDestLen);
        pstNet->ulDestLen = iDestLen;
        pstNet->pstConnMutex = nullptr;
        pstNet->ucConnFailed = 0;
        return pstNet;
    }
    const int iErr = errno;   // EADDRINUSE: the pair is taken, and a caller may try another
    if (iRtp >= 0) {
        os_sock_close(iRtp);
    }
    errno = iErr;
    return nullptr;
}

bool rtp_net_interleaved(const rtp_net *pstNet)
{
    return pstNet != nullptr && pstNet->iConnSock.load() >= 0;
}

void rtp_net_peer_ports_only(rtp_net *pstNet, bool bOn)
{
    if (pstNet != nullptr && !is_multicast(pstNet->stDest)) {
        pstNet->bPeerPortsOnly.store(bOn, std::memory_order_relaxed);
    }
}

// One frame on the connection, whole or not at all. Caller holds the connection mutex.
static int send_frame_locked(rtp_net *pstNet, int iSock, const uint8_t *pucFrame, int iLen)
{
    if (pstNet->ucConnFailed) {
        return RTPLIB_ERR;
    }
    if (net_send_all(iSock, pucFrame, iLen, RTP_NET_SEND_TIMEOUT_MS) != iLen) {
        // Part of the frame may be on the wire: nothing else may follow it on this connection.
        pstNet->ucConnFailed = 1;
        os_sock_shutdown(iSock);
        return RTPLIB_ERR;
    }
    return iLen;
}

static int send_interleaved(rtp_net *pstNet, int iSock, int iChannel, uint8_t *pucBuf, int iLen)
{
    if (iLen > 0xFFFF) {
        return RTPLIB_EINVAL;
    }
    pucBuf[0] = '$';
    pucBuf[1] = (uint8_t)(remote_port(pstNet) + (iChannel == RTP_NET_RTCP ? 1 : 0));
    pucBuf[2] = (uint8_t)(iLen >> 8);
    pucBuf[3] = (uint8_t)iLen;
    int iFrameLen = iLen + RTP_NET_FRAME_HDR;
    char *pcText = nullptr;
    const uint8_t *pucOut = pucBuf;
    int iOutLen = iFrameLen;
    if (pstNet->ucFraming == RTP_NET_FRAMING_BASE64) {
        pcText = (char *)os_malloc(BASE64_ENC_LEN(iFrameLen));
        if (pcText == nullptr) {
            return RTPLIB_ERR;
        }
        iOutLen = base64_enc(pucBuf, iFrameLen, pcText);
        pucOut = (const uint8_t *)pcText;
    }
    if (pstNet->pstConnMutex != nullptr) {
        os_lock_proc(pstNet->pstConnMutex);
    }
    int iRet = send_frame_locked(pstNet, iSock, pucOut, iOutLen);
    if (pstNet->pstConnMutex != nullptr) {
        os_unlock_proc(pstNet->pstConnMutex);
    }
    os_free(pcText);
    return iRet;
}

int rtp_net_send(rtp_net *pstNet, int iChannel, uint8_t *pucBuf, int iLen)
{
    if (pstNet == nullptr || pucBuf == nullptr || iLen < 0 || (iChannel != RTP_NET_RTP && iChannel != RTP_NET_RTCP)) {
        return RTPLIB_EINVAL;
    }
    int iConn = pstNet->iConnSock.load();
    if (iConn >= 0) {
        return send_interleaved(pstNet, iConn, iChannel, pucBuf, iLen);
    }
    const uint16_t usRemote = remote_port(pstNet);
    if (usRemote == 0) {
        return 0;
    }
    sockaddr_storage stTo;
    memcpy(&stTo, &pstNet->stDest, sizeof(stTo));
    bool bRtp = iChannel == RTP_NET_RTP;
    net_set_sockaddr_port((sockaddr *)&stTo, (uint16_t)(usRemote + (bRtp ? 0 : 1)));
    ssize_t lSent = os_sock_sendto(bRtp ? pstNet->iRtpSock : pstNet->iRtcpSock, pucBuf + RTP_NET_FRAME_HDR,
                                   (size_t)iLen, 0, (sockaddr *)&stTo, pstNet->ulDestLen);
    return lSent < 0 ? RTPLIB_ERR : (int)lSent;
}

void rtp_net_set_gso(bool bOn)
{
    os_sock_set_gso(bOn);
}

bool rtp_net_gso(void)
{
    return os_sock_gso();
}

bool rtp_net_has_dest(rtp_net *pstNet)
{
    return pstNet != nullptr && pstNet->iConnSock.load() < 0 && remote_port(pstNet) != 0;
}

int rtp_net_send_batch(rtp_net *pstNet, const os_iovec *pstIov, int iCount, int iPieces)
{
    if (pstNet == nullptr || iCount < 0 || (iCount > 0 && pstIov == nullptr) || (iPieces != 1 && iPieces != 2) ||
        pstNet->iConnSock.load() >= 0) {
        return RTPLIB_EINVAL;
    }
    const uint16_t usRemote = remote_port(pstNet);
    if (usRemote == 0 || iCount == 0) {
        return 0;
    }
    for (int i = 0; i < iCount; ++i) {
        size_t ulLen = os_sock_batch_len(pstIov, iPieces, i);
        if (ulLen == 0 || ulLen > 0xFFFF) {
            return RTPLIB_EINVAL;
        }
    }
    sockaddr_storage stTo;
    memcpy(&stTo, &pstNet->stDest, sizeof(stTo));
    net_set_sockaddr_port((sockaddr *)&stTo, usRemote);
    int iRet = os_sock_send_batch(pstNet->iRtpSock, (sockaddr *)&stTo, pstNet->ulDestLen, pstIov, iCount, iPieces,
                                  &pstNet->pstBatch);
    if (iRet == -2) {
        return RTPLIB_ENOMEM;
    }
    pstNet->usLaidPort = os_sock_batch_connected(pstNet->pstBatch) ? usRemote : 0;
    // Released after the batch's connect: the session thread, which takes the socket out of
    // its wait set once it sees this, then never touches the socket while it is connected.
    if (!pstNet->bBatched.load(std::memory_order_relaxed)) {
        pstNet->bBatched.store(true, std::memory_order_release);
    }
    return iRet < 0 ? RTPLIB_ERR : iRet;
}

int rtp_net_send_laid(rtp_net *pstNet, os_sock_batch *pstLaid, const os_iovec *pstIov, int iCount, int iPieces)
{
    if (pstNet == nullptr || pstNet->iConnSock.load() >= 0) {
        return RTPLIB_EINVAL;
    }
    const uint16_t usRemote = remote_port(pstNet);
    if (pstLaid == nullptr || usRemote == 0 || pstNet->usLaidPort != usRemote) {
        return rtp_net_send_batch(pstNet, pstIov, iCount, iPieces);
    }
    int iSent = 0;
    int iRet = os_sock_send_laid(pstNet->iRtpSock, pstLaid, &iSent);
    if (iRet == -3) {
        // Segmentation refused on the way: what did not go, goes as rtp_net_send_batch sends it.
        iRet = rtp_net_send_batch(pstNet, pstIov + iPieces * iSent, iCount - iSent, iPieces);
        return iRet < 0 ? iRet : iSent + iRet;
    }
    return iRet < 0 ? RTPLIB_ERR : iRet;
}

int rtp_net_recv(rtp_net *pstNet, int iChannel, void *pvBuf, int iSize)
{
    if (pstNet == nullptr || pvBuf == nullptr || iSize <= 0) {
        return RTPLIB_EINVAL;
    }
    if (local_port(pstNet) == 0) {
        return 0;
    }
    sockaddr_storage stFrom;
    socklen_t iFromLen = sizeof(stFrom);
    int iSock = iChannel == RTP_NET_RTP ? pstNet->iRtpSock : pstNet->iRtcpSock;
    ssize_t lGot = os_sock_recvfrom(iSock, pvBuf, (size_t)iSize, OS_SOCK_DONTWAIT | OS_SOCK_TRUNC, (sockaddr *)&stFrom,
                                    &iFromLen);
    if (lGot < 0) {
        return RTPLIB_ERR;
    }
    // An interleaved session reads only what its relay writes there: each frame from the
    // session's own socket to that socket's port on loopback. Its pair is any free one, so a
    // stream still aimed at the port (a session that had it before) may arrive too: dropped,
    // or its sender would become a source of the session.
    if (rtp_net_interleaved(pstNet)) {
        const uint16_t usOwn = (uint16_t)(local_port(pstNet) + (iChannel == RTP_NET_RTP ? 0 : 1));
        uint16_t usFrom = 0;
        if (net_get_addrstr((const sockaddr *)&stFrom, &usFrom, nullptr, nullptr, nullptr, 0) != 0 ||
            !net_is_loopback((const sockaddr *)&stFrom) || usFrom != usOwn) {
            return RTPLIB_ERR;
        }
    } else if (pstNet->bPeerPortsOnly.load(std::memory_order_relaxed)) {
        // A player takes its sender's stream only. The port pair is freed and bound again by
        // one session after another, and a sender may go on aiming at it after its own
        // session ended: played, such a stream would be a second source in place of the
        // camera's. The address is not compared: a camera may send from another of its
        // addresses than the one its RTSP connection reached.
        const uint16_t usRemote = remote_port(pstNet);
        uint16_t usFrom = 0;
        if (usRemote == 0 || net_get_addrstr((const sockaddr *)&stFrom, &usFrom, nullptr, nullptr, nullptr, 0) != 0 ||
            (usFrom & ~1u) != (usRemote & ~1u)) {
            return RTPLIB_ERR;
        }
    }
    // OS_SOCK_TRUNC reports the datagram's real length: a longer one was cut and is not used.
    return lGot > iSize ? RTPLIB_ERR : (int)lGot;
}

int rtp_net_select(rtp_net *pstNet, int iTimeoutMs)
{
    if (pstNet == nullptr) {
        return 0;
    }
    // With receiving disabled only the hang-up of rtp_net_wake is waited for (events 0), so the
    // thread sleeps instead of spinning on data it would never read.
    short sEvents = local_port(pstNet) != 0 ? POLLIN : 0;
    os_pollfd astFd[2] = {{pstNet->iRtpSock, sEvents, 0}, {pstNet->iRtcpSock, sEvents, 0}};
    int iRet = os_sock_poll(astFd, 2, iTimeoutMs);
    if (iRet <= 0 || (astFd[0].revents & POLLHUP)) {
        return 0;
    }
    int iBits = 0;
    if (sEvents != 0 && (astFd[0].revents & (POLLIN | POLLERR))) {
        iBits |= 1;
    }
    if (sEvents != 0 && (astFd[1].revents & (POLLIN | POLLERR))) {
        iBits |= 2;
    }
    return iBits;
}

int rtp_net_watch(rtp_net *pstNet, os_waitset *pstSet)
{
    if (pstNet == nullptr) {
        return RTPLIB_EINVAL;
    }
    pstNet->bWatchRead = true;
    if (os_waitset_add(pstSet, pstNet->iRtpSock, 1) != 0) {
        return RTPLIB_ERR;
    }
    if (os_waitset_add(pstSet, pstNet->iRtcpSock, 2) != 0) {
        os_waitset_del(pstSet, pstNet->iRtpSock);
        return RTPLIB_ERR;
    }
    pstNet->bWatchRtp = true;
    rtp_net_watch_update(pstNet, pstSet);
    return RTPLIB_OK;
}

void rtp_net_watch_update(rtp_net *pstNet, os_waitset *pstSet)
{
    // In an epoll set a sending socket wakes its wait queue for every datagram freed. Only
    // where waits detach: elsewhere close wakes the thread through this socket (rtp_net_wake).
    if (OS_WAITSET_DETACHES && pstNet->bWatchRtp && pstNet->bBatched.load(std::memory_order_acquire)) {
        os_waitset_del(pstSet, pstNet->iRtpSock);
        pstNet->bWatchRtp = false;
    }
    // With receiving disabled only hang-ups wake the thread, so it sleeps instead of spinning
    // on data it would never read.
    bool bRead = local_port(pstNet) != 0;
    if (bRead != pstNet->bWatchRead) {
        if (pstNet->bWatchRtp) {
            os_waitset_read(pstSet, pstNet->iRtpSock, 1, bRead);
        }
        os_waitset_read(pstSet, pstNet->iRtcpSock, 2, bRead);
        pstNet->bWatchRead = bRead;
    }
}

void rtp_net_unwatch(rtp_net *pstNet, os_waitset *pstSet)
{
    if (pstNet != nullptr) {
        if (pstNet->bWatchRtp) {
            os_waitset_del(pstSet, pstNet->iRtpSock);
        }
        os_waitset_del(pstSet, pstNet->iRtcpSock);
        pstNet->bWatchRtp = false;
    }
}

void rtp_net_wake(rtp_net *pstNet)
{
    if (pstNet != nullptr) {
        // A UDP socket shut down both ways reports POLLHUP to its poller (Linux wakes even
        // unconnected sockets; where the platform does not, the thread's short wait sees the
        // close); the RTCP socket stays usable for the BYE.
        os_sock_shutdown(pstNet->iRtpSock);
    }
}

int rtp_net_get_iph_len(const rtp_net *pstNet)
{
    if (pstNet == nullptr) {
        return 20;
    }
    return net_get_iph_len((const sockaddr *)&pstNet->stDest);
}

void rtp_net_close(rtp_net *pstNet)
{
    if (pstNet == nullptr) {
        return;
    }
    os_sock_close(pstNet->iRtpSock);
    os_sock_close(pstNet->iRtcpSock);
    os_sock_batch_free(pstNet->pstBatch);
    delete pstNet;
}
