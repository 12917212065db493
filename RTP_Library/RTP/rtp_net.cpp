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
// the record needs no lock; the GSO switch is process-wide and atomic.
#include "rtp_net.h"
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <new>
#include "base64.h"
#include "net_common.h"
#include "rtplib_result.h"

static std::atomic<int> g_iDefaultRcvBuf{0};
// Cleared for good by the first send that the kernel or a device refused as GSO.
static std::atomic<bool> g_bGso{true};

// One message of a batch: the packets it carries and its UDP_SEGMENT. Its iovecs are the
// caller's, two per packet (header, payload), so the kernel gathers each segment in place.
struct rtp_net_batch_run {
    int iFirst;
    int iPackets;
    alignas(cmsghdr) uint8_t aucCtl[CMSG_SPACE(sizeof(uint16_t))];
};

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

static int bind_udp(int iFamily, const sockaddr *pstWild, socklen_t iLen, uint16_t usPort)
{
    int iSock = socket(iFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        return -1;
    }
    sockaddr_storage stAddr{};
    memcpy(&stAddr, pstWild, iLen);
    net_set_sockaddr_port((sockaddr *)&stAddr, usPort);
    if (iFamily == AF_INET6) {
        int iOn = 1;   // our own family only, so the port pair search is per family
        setsockopt(iSock, IPPROTO_IPV6, IPV6_V6ONLY, &iOn, sizeof(iOn));
    }
    if (bind(iSock, (sockaddr *)&stAddr, iLen) != 0) {
        close(iSock);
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
    uint32_t ulPort = bSearch ? 1024 : (usLocalPort & ~1u);
    for (; ulPort + 1 <= 65535; ulPort += 2) {
        int iRtp = bind_udp(iFamily, (sockaddr *)&stWild, iWildLen, (uint16_t)ulPort);
        int iRtcp = iRtp < 0 ? -1 : bind_udp(iFamily, (sockaddr *)&stWild, iWildLen, (uint16_t)(ulPort + 1));
        if (iRtp < 0 || iRtcp < 0) {
            if (iRtp >= 0) {
                close(iRtp);
            }
            if (!bSearch) {
                return nullptr;
            }
            continue;
        }
        bool bOk = true;
        if (iSize > 0) {
            bOk = setsockopt(iRtp, SOL_SOCKET, SO_RCVBUF, &iSize, sizeof(iSize)) == 0;
        }
        bOk = bOk && net_set_multicast_option_iface(iRtp, (sockaddr *)&stDest, (sockaddr *)&stLocal, iTtl, pcIfName) == 0 &&
              net_set_multicast_option_iface(iRtcp, (sockaddr *)&stDest, (sockaddr *)&stLocal, iTtl, pcIfName) == 0;
        rtp_net *pstNet = bOk ? new (std::nothrow) rtp_net{} : nullptr;
        if (pstNet == nullptr) {
            close(iRtp);
            close(iRtcp);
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
    return nullptr;
}

bool rtp_net_interleaved(const rtp_net *pstNet)
{
    return pstNet != nullptr && pstNet->iConnSock.load() >= 0;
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
        shutdown(iSock, SHUT_RDWR);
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
    ssize_t lSent = sendto(bRtp ? pstNet->iRtpSock : pstNet->iRtcpSock, pucBuf + RTP_NET_FRAME_HDR, (size_t)iLen,
                           MSG_NOSIGNAL, (sockaddr *)&stTo, pstNet->ulDestLen);
    return lSent < 0 ? RTPLIB_ERR : (int)lSent;
}

void rtp_net_set_gso(bool bOn)
{
    g_bGso.store(bOn);
}

bool rtp_net_gso(void)
{
    return g_bGso.load();
}

bool rtp_net_has_dest(rtp_net *pstNet)
{
    return pstNet != nullptr && pstNet->iConnSock.load() < 0 && remote_port(pstNet) != 0;
}

// Scratch for iCount messages: a batch never needs more messages than packets.
static bool batch_room(rtp_net *pstNet, int iCount)
{
    if (pstNet->iBatchRoom >= iCount) {
        return true;
    }
    mmsghdr *pstMsgs = (mmsghdr *)os_malloc(sizeof(mmsghdr) * (size_t)iCount);
    rtp_net_batch_run *pstRuns = (rtp_net_batch_run *)os_malloc(sizeof(rtp_net_batch_run) * (size_t)iCount);
    if (pstMsgs == nullptr || pstRuns == nullptr) {
        os_free(pstMsgs);
        os_free(pstRuns);
        return false;
    }
    os_free(pstNet->pstBatchMsgs);
    os_free(pstNet->pstBatchRuns);
    pstNet->pstBatchMsgs = pstMsgs;
    pstNet->pstBatchRuns = pstRuns;
    pstNet->iBatchRoom = iCount;
    return true;
}

static size_t packet_len(const iovec *pstIov, int i)
{
    return pstIov[2 * i].iov_len + pstIov[2 * i + 1].iov_len;
}

// Lays out packets iFirst.. as messages from message iMsg on; with GSO a run of equal lengths,
// optionally closed by one shorter packet, becomes one message whose iovecs alternate header
// and payload, each pair exactly one segment. Returns the message count that follows.
static int batch_layout(rtp_net *pstNet, int iMsg, const iovec *pstIov, int iFirst, int iCount, bool bGso,
                        sockaddr *pstTo)
{
    for (int i = iFirst; i < iCount; ++iMsg) {
        size_t ulSeg = packet_len(pstIov, i);
        int n = 1;
        size_t ulBytes = ulSeg;
        while (bGso && i + n < iCount && n < RTP_NET_GSO_SEGMENTS && packet_len(pstIov, i + n) <= ulSeg &&
               ulBytes + packet_len(pstIov, i + n) <= RTP_NET_GSO_BYTES) {
            size_t ulLen = packet_len(pstIov, i + n++);
            ulBytes += ulLen;
            // Only the last segment of a GSO datagram may be shorter than the segment size.
            if (ulLen < ulSeg) {
                break;
            }
        }
        rtp_net_batch_run *pstRun = &pstNet->pstBatchRuns[iMsg];
        pstRun->iFirst = i;
        pstRun->iPackets = n;
        msghdr *pstHdr = &pstNet->pstBatchMsgs[iMsg].msg_hdr;
        *pstHdr = msghdr{};
        pstHdr->msg_name = pstTo;
        pstHdr->msg_namelen = pstNet->ulDestLen;
        pstHdr->msg_iov = const_cast<iovec *>(pstIov + 2 * i);
        pstHdr->msg_iovlen = (size_t)(2 * n);
        if (n > 1) {
            pstHdr->msg_control = pstRun->aucCtl;
            pstHdr->msg_controllen = sizeof(pstRun->aucCtl);
            cmsghdr *pstCmsg = CMSG_FIRSTHDR(pstHdr);
            pstCmsg->cmsg_level = SOL_UDP;
            pstCmsg->cmsg_type = UDP_SEGMENT;
            pstCmsg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t usSeg = (uint16_t)ulSeg;
            memcpy(CMSG_DATA(pstCmsg), &usSeg, sizeof(usSeg));
        }
        pstNet->pstBatchMsgs[iMsg].msg_len = 0;
        i += n;
    }
    return iMsg;
}

// errno values with which a kernel or a device turns a GSO datagram down (no UDP_SEGMENT
// support, no checksum offload, a segment beyond the path MTU).
static bool gso_refused(int iErr)
{
    return iErr == EIO || iErr == EINVAL || iErr == ENOPROTOOPT || iErr == EOPNOTSUPP;
}

int rtp_net_send_batch(rtp_net *pstNet, const iovec *pstIov, int iCount)
{
    if (pstNet == nullptr || iCount < 0 || (iCount > 0 && pstIov == nullptr) ||
        pstNet->iConnSock.load() >= 0) {
        return RTPLIB_EINVAL;
    }
    const uint16_t usRemote = remote_port(pstNet);
    if (usRemote == 0 || iCount == 0) {
        return 0;
    }
    for (int i = 0; i < iCount; ++i) {
        size_t ulLen = packet_len(pstIov, i);
        if (ulLen == 0 || ulLen > 0xFFFF) {
            return RTPLIB_EINVAL;
        }
    }
    if (!batch_room(pstNet, iCount)) {
        return RTPLIB_ENOMEM;
    }
    sockaddr_storage stTo;
    memcpy(&stTo, &pstNet->stDest, sizeof(stTo));
    net_set_sockaddr_port((sockaddr *)&stTo, usRemote);
    int iMsgs = batch_layout(pstNet, 0, pstIov, 0, iCount, g_bGso.load(), (sockaddr *)&stTo);
    int iDone = 0;
    int iPackets = 0;
    while (iDone < iMsgs) {
        int iRet = sendmmsg(pstNet->iRtpSock, pstNet->pstBatchMsgs + iDone, (unsigned)(iMsgs - iDone), MSG_NOSIGNAL);
        if (iRet > 0) {
            for (int k = iDone; k < iDone + iRet; ++k) {
                iPackets += pstNet->pstBatchRuns[k].iPackets;
            }
            iDone += iRet;
            continue;
        }
        if (iRet < 0 && errno == EINTR) {
            continue;
        }
        const rtp_net_batch_run *pstRun = &pstNet->pstBatchRuns[iDone];
        if (iRet < 0 && pstRun->iPackets > 1 && gso_refused(errno)) {
            // Every message from the refused one on goes again as one packet each; an earlier
            // datagram that the kernel took stays sent.
            g_bGso.store(false);
            iMsgs = batch_layout(pstNet, iDone, pstIov, pstRun->iFirst, iCount, false, (sockaddr *)&stTo);
            continue;
        }
        return RTPLIB_ERR;
    }
    return iPackets;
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
    ssize_t lGot = recvfrom(iSock, pvBuf, (size_t)iSize, MSG_DONTWAIT | MSG_TRUNC, (sockaddr *)&stFrom, &iFromLen);
    if (lGot < 0) {
        return RTPLIB_ERR;
    }
    // MSG_TRUNC reports the datagram's real length: a longer one was cut and is not used.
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
    pollfd astFd[2] = {{pstNet->iRtpSock, sEvents, 0}, {pstNet->iRtcpSock, sEvents, 0}};
    int iRet = poll(astFd, 2, iTimeoutMs);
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

void rtp_net_wake(rtp_net *pstNet)
{
    if (pstNet != nullptr) {
        // A UDP socket shut down both ways reports POLLHUP to its poller (Linux wakes even
        // unconnected sockets); the RTCP socket stays usable for the BYE.
        shutdown(pstNet->iRtpSock, SHUT_RDWR);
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
    close(pstNet->iRtpSock);
    close(pstNet->iRtcpSock);
    os_free(pstNet->pstBatchMsgs);
    os_free(pstNet->pstBatchRuns);
    delete pstNet;
}
