// Sockets of the OS layer, camera (Linux) build: BSD sockets, close-on-exec descriptors, poll,
// and batches through sendmmsg with UDP GSO. errno is the platform's own, so nothing converts.
//
// Threads: any; the only shared state is the process-wide GSO switch (atomic).
#include "os_socket.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "wrapper_sys.h"

namespace {

// Cleared for good by the first send that the kernel or a device refused as GSO.
std::atomic<bool> g_bGso{true};

// Sends of one batch that go again after a reported ICMP error (each consumes one).
constexpr int kRefusedRetries = 4;

int msg_flags(int iFlags)
{
    int iOut = MSG_NOSIGNAL;
    if (iFlags & OS_SOCK_DONTWAIT)
        iOut |= MSG_DONTWAIT;
    if (iFlags & OS_SOCK_TRUNC)
        iOut |= MSG_TRUNC;
    if (iFlags & OS_SOCK_PEEK)
        iOut |= MSG_PEEK;
    return iOut;
}

}  // namespace

int os_sock_open(int iFamily, int iType, int iProtocol)
{
    return socket(iFamily, iType | SOCK_CLOEXEC, iProtocol);
}

int os_sock_close(int iSock)
{
    return iSock < 0 ? 0 : close(iSock);
}

int os_sock_bind(int iSock, const struct sockaddr *pstAddr, socklen_t iLen)
{
    return bind(iSock, pstAddr, iLen);
}

int os_sock_listen(int iSock, int iBacklog)
{
    return listen(iSock, iBacklog);
}

int os_sock_accept(int iSock, struct sockaddr *pstPeer, socklen_t *piLen)
{
    return accept4(iSock, pstPeer, piLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int os_sock_connect(int iSock, const struct sockaddr *pstAddr, socklen_t iLen)
{
    return connect(iSock, pstAddr, iLen);
}

ssize_t os_sock_send(int iSock, const void *pvBuf, size_t ulLen, int iFlags)
{
    return send(iSock, pvBuf, ulLen, msg_flags(iFlags));
}

ssize_t os_sock_sendto(int iSock, const void *pvBuf, size_t ulLen, int iFlags, const struct sockaddr *pstTo,
                       socklen_t iToLen)
{
    return sendto(iSock, pvBuf, ulLen, msg_flags(iFlags), pstTo, iToLen);
}

ssize_t os_sock_recv(int iSock, void *pvBuf, size_t ulLen, int iFlags)
{
    return recv(iSock, pvBuf, ulLen, msg_flags(iFlags) & ~MSG_NOSIGNAL);
}

ssize_t os_sock_recvfrom(int iSock, void *pvBuf, size_t ulLen, int iFlags, struct sockaddr *pstFrom,
                         socklen_t *piFromLen)
{
    return recvfrom(iSock, pvBuf, ulLen, msg_flags(iFlags) & ~MSG_NOSIGNAL, pstFrom, piFromLen);
}

int os_sock_setopt(int iSock, int iLevel, int iName, const void *pvValue, socklen_t iLen)
{
    return setsockopt(iSock, iLevel, iName, pvValue, iLen);
}

int os_sock_set_int(int iSock, int iLevel, int iName, int iValue)
{
    return setsockopt(iSock, iLevel, iName, &iValue, sizeof(iValue));
}

int os_sock_getopt(int iSock, int iLevel, int iName, void *pvValue, socklen_t *piLen)
{
    return getsockopt(iSock, iLevel, iName, pvValue, piLen);
}

int os_sock_name(int iSock, struct sockaddr *pstAddr, socklen_t *piLen)
{
    return getsockname(iSock, pstAddr, piLen);
}

int os_sock_peer(int iSock, struct sockaddr *pstAddr, socklen_t *piLen)
{
    return getpeername(iSock, pstAddr, piLen);
}

int os_sock_shutdown(int iSock)
{
    return shutdown(iSock, SHUT_RDWR);
}

int os_sock_shutdown_send(int iSock)
{
    return shutdown(iSock, SHUT_WR);
}

int os_sock_set_nonblock(int iSock)
{
    const int iFlags = fcntl(iSock, F_GETFL, 0);
    if (iFlags < 0)
        return -1;
    return fcntl(iSock, F_SETFL, iFlags | O_NONBLOCK) < 0 ? -1 : 0;
}

int os_sock_set_block(int iSock)
{
    const int iFlags = fcntl(iSock, F_GETFL, 0);
    if (iFlags < 0)
        return -1;
    return fcntl(iSock, F_SETFL, iFlags & ~O_NONBLOCK) < 0 ? -1 : 0;
}

static int set_timeout(int iSock, int iName, int iMilliSeconds)
{
    timeval stTv{iMilliSeconds / 1000, static_cast<suseconds_t>(iMilliSeconds % 1000) * 1000};
    return setsockopt(iSock, SOL_SOCKET, iName, &stTv, sizeof(stTv));
}

int os_sock_set_send_timeout(int iSock, int iMilliSeconds)
{
    return set_timeout(iSock, SO_SNDTIMEO, iMilliSeconds);
}

int os_sock_set_recv_timeout(int iSock, int iMilliSeconds)
{
    return set_timeout(iSock, SO_RCVTIMEO, iMilliSeconds);
}

int os_sock_poll(struct os_pollfd *pstFds, int iCount, int iTimeoutMs)
{
    static_assert(sizeof(os_pollfd) == sizeof(pollfd) && offsetof(os_pollfd, revents) == offsetof(pollfd, revents));
    return poll(reinterpret_cast<pollfd *>(pstFds), static_cast<nfds_t>(iCount), iTimeoutMs);
}

unsigned int os_sock_ifindex(const char *pcName)
{
    return pcName == nullptr || pcName[0] == '\0' ? 0 : if_nametoindex(pcName);
}

int os_sock_spare_open(void)
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void os_sock_spare_close(int iSpare)
{
    if (iSpare >= 0)
        close(iSpare);
}

// --- wait sets -------------------------------------------------------------------------------

// An epoll set: unlike poll, a thread waiting on it holds no reference to the sockets in it,
// so a socket deleted from the set and closed is gone at once. The eventfd ends a wait early.
struct os_waitset {
    int iEpoll;
    int iWake;
};

static constexpr uint64_t kWakeTag = 1ull << 63;   // the eventfd's entry; never a caller's tag

os_waitset *os_waitset_open(void)
{
    os_waitset *pstSet = static_cast<os_waitset *>(os_malloc(sizeof(os_waitset)));
    if (pstSet == nullptr)
        return nullptr;
    pstSet->iEpoll = epoll_create1(EPOLL_CLOEXEC);
    pstSet->iWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stEv{};
    stEv.events = EPOLLIN;
    stEv.data.u64 = kWakeTag;
    if (pstSet->iEpoll < 0 || pstSet->iWake < 0 || epoll_ctl(pstSet->iEpoll, EPOLL_CTL_ADD, pstSet->iWake, &stEv) != 0) {
        os_waitset_close(pstSet);
        return nullptr;
    }
    return pstSet;
}

void os_waitset_close(os_waitset *pstSet)
{
    if (pstSet == nullptr)
        return;
    if (pstSet->iEpoll >= 0)
        close(pstSet->iEpoll);
    if (pstSet->iWake >= 0)
        close(pstSet->iWake);
    os_free(pstSet);
}

static int waitset_ctl(os_waitset *pstSet, int iOp, int iSock, int iTag, bool bRead)
{
    if (pstSet == nullptr || iSock < 0) {
        errno = EINVAL;
        return -1;
    }
    epoll_event stEv{};
    stEv.events = bRead ? static_cast<uint32_t>(EPOLLIN) : 0u;   // hang-ups and errors are reported either way
    stEv.data.u64 = static_cast<uint32_t>(iTag);
    return epoll_ctl(pstSet->iEpoll, iOp, iSock, &stEv) == 0 ? 0 : -1;
}

int os_waitset_add(os_waitset *pstSet, int iSock, int iTag)
{
    return waitset_ctl(pstSet, EPOLL_CTL_ADD, iSock, iTag, true);
}

int os_waitset_read(os_waitset *pstSet, int iSock, int iTag, bool bRead)
{
    return waitset_ctl(pstSet, EPOLL_CTL_MOD, iSock, iTag, bRead);
}

int os_waitset_del(os_waitset *pstSet, int iSock)
{
    return waitset_ctl(pstSet, EPOLL_CTL_DEL, iSock, 0, false);
}

int os_waitset_wait(os_waitset *pstSet, int iTimeoutMs)
{
    if (pstSet == nullptr) {
        errno = EINVAL;
        return -1;
    }
    epoll_event astEv[8];
    int n = epoll_wait(pstSet->iEpoll, astEv, 8, iTimeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    int iTags = 0;
    for (int i = 0; i < n; i++) {
        if (astEv[i].data.u64 == kWakeTag) {
            uint64_t ullCount = 0;
            if (read(pstSet->iWake, &ullCount, sizeof(ullCount)) < 0) {
                // EAGAIN: another read took it already; nothing else can fail on an eventfd
            }
            continue;
        }
        iTags |= static_cast<int>(astEv[i].data.u64);
    }
    return iTags;
}

void os_waitset_wake(os_waitset *pstSet)
{
    if (pstSet == nullptr)
        return;
    uint64_t ullOne = 1;
    if (write(pstSet->iWake, &ullOne, sizeof(ullOne)) < 0) {
        // EAGAIN only when the counter is full, which a pending wake-up already does
    }
}

// --- batches ---------------------------------------------------------------------------------

// One message of a batch: the datagrams it carries and its UDP_SEGMENT. Its iovecs are the
// caller's, one or two per datagram (whole, or header and payload), so the kernel gathers each
// segment in place; whole datagrams that lie back to back in memory are one iovec (stWhole),
// which the kernel copies in a few long pieces instead of one per datagram.
struct os_sock_batch_run {
    int iFirst;
    int iPackets;
    iovec stWhole;
    alignas(cmsghdr) uint8_t aucCtl[CMSG_SPACE(sizeof(uint16_t))];
};

struct os_sock_batch {
    mmsghdr *pstMsgs;
    os_sock_batch_run *pstRuns;
    int iRoom;   // entries in both arrays
    // The unicast destination the socket is connected to (iPeerLen 0: not connected). A
    // connected UDP socket sends with the route it cached at connect; a send with an address
    // looks the route up again for every message.
    sockaddr_storage stPeer;
    socklen_t iPeerLen;
    // A laid batch (os_sock_batch_lay): its messages, and whether they were laid out segmented.
    int iLaid;
    bool bLaidGso;
};

namespace {

// Room for iCount messages: a batch never needs more messages than datagrams.
bool batch_room(os_sock_batch **ppstScratch, int iCount)
{
    if (*ppstScratch != nullptr && (*ppstScratch)->iRoom >= iCount)
        return true;
    mmsghdr *pstMsgs = static_cast<mmsghdr *>(os_malloc(sizeof(mmsghdr) * static_cast<size_t>(iCount)));
    os_sock_batch_run *pstRuns =
        static_cast<os_sock_batch_run *>(os_malloc(sizeof(os_sock_batch_run) * static_cast<size_t>(iCount)));
    os_sock_batch *pstNew = *ppstScratch != nullptr ? *ppstScratch
                                                    : static_cast<os_sock_batch *>(os_malloc(sizeof(os_sock_batch)));
    if (pstMsgs == nullptr || pstRuns == nullptr || pstNew == nullptr) {
        os_free(pstMsgs);
        os_free(pstRuns);
        if (pstNew != *ppstScratch)
            os_free(pstNew);
        return false;
    }
    if (pstNew != *ppstScratch) {
        *pstNew = os_sock_batch{};
    }
    os_free(pstNew->pstMsgs);
    os_free(pstNew->pstRuns);
    pstNew->pstMsgs = pstMsgs;
    pstNew->pstRuns = pstRuns;
    pstNew->iRoom = iCount;
    *ppstScratch = pstNew;
    return true;
}

// Each of the n iovecs starts where the one before it ends.
bool back_to_back(const os_iovec *pstIov, int n)
{
    for (int k = 1; k < n; ++k) {
        if (static_cast<const char *>(pstIov[k - 1].iov_base) + pstIov[k - 1].iov_len != pstIov[k].iov_base)
            return false;
    }
    return true;
}

// Lays out datagrams iFirst.. as messages from message iMsg on; with GSO a run of equal
// lengths, optionally closed by one shorter datagram, becomes one message whose iovecs are its
// datagrams' pieces in order, each datagram exactly one segment. Returns the message count
// that follows.
int batch_layout(os_sock_batch *pstB, int iMsg, const os_iovec *pstIov, int iPieces, int iFirst, int iCount,
                 bool bGso, const sockaddr *pstTo, socklen_t iToLen)
{
    for (int i = iFirst; i < iCount; ++iMsg) {
        const size_t ulSeg = os_sock_batch_len(pstIov, iPieces, i);
        int n = 1;
        size_t ulBytes = ulSeg;
        while (bGso && i + n < iCount && n < OS_SOCK_GSO_SEGMENTS && os_sock_batch_len(pstIov, iPieces, i + n) <= ulSeg &&
               ulBytes + os_sock_batch_len(pstIov, iPieces, i + n) <= OS_SOCK_GSO_BYTES) {
            const size_t ulLen = os_sock_batch_len(pstIov, iPieces, i + n++);
            ulBytes += ulLen;
            // Only the last segment of a GSO datagram may be shorter than the segment size.
            if (ulLen < ulSeg)
                break;
        }
        os_sock_batch_run *pstRun = &pstB->pstRuns[iMsg];
        pstRun->iFirst = i;
        pstRun->iPackets = n;
        msghdr *pstHdr = &pstB->pstMsgs[iMsg].msg_hdr;
        *pstHdr = msghdr{};
        pstHdr->msg_name = const_cast<sockaddr *>(pstTo);
        pstHdr->msg_namelen = iToLen;
        if (iPieces == 1 && back_to_back(pstIov + i, n)) {
            pstRun->stWhole = {pstIov[i].iov_base, ulBytes};
            pstHdr->msg_iov = &pstRun->stWhole;
            pstHdr->msg_iovlen = 1;
        } else {
            pstHdr->msg_iov = const_cast<iovec *>(pstIov + iPieces * i);
            pstHdr->msg_iovlen = static_cast<size_t>(iPieces * n);
        }
        if (n > 1) {
            pstHdr->msg_control = pstRun->aucCtl;
            pstHdr->msg_controllen = sizeof(pstRun->aucCtl);
            cmsghdr *pstCmsg = CMSG_FIRSTHDR(pstHdr);
            pstCmsg->cmsg_level = SOL_UDP;
            pstCmsg->cmsg_type = UDP_SEGMENT;
            pstCmsg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t usSeg = static_cast<uint16_t>(ulSeg);
            std::memcpy(CMSG_DATA(pstCmsg), &usSeg, sizeof(usSeg));
        }
        pstB->pstMsgs[iMsg].msg_len = 0;
        i += n;
    }
    return iMsg;
}

bool multicast(const sockaddr *pstTo)
{
    if (pstTo->sa_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in *>(pstTo)->sin_addr.s_addr));
    return pstTo->sa_family == AF_INET6 && IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6 *>(pstTo)->sin6_addr);
}

// Connects the socket to a unicast destination once (again when the destination changes), so
// that the batch's messages go without an address and the kernel skips the route lookup it
// makes for every addressed message. True: send without an address. False: the destination is
// multicast or cannot be connected to; the socket is then not connected to anything.
bool batch_connect(int iSock, os_sock_batch *pstB, const sockaddr *pstTo, socklen_t iToLen)
{
    if (pstB->iPeerLen != 0 && pstB->iPeerLen == iToLen && std::memcmp(&pstB->stPeer, pstTo, iToLen) == 0)
        return true;
    const bool bUnicast = iToLen > 0 && iToLen <= sizeof(pstB->stPeer) && !multicast(pstTo);
    if (bUnicast && connect(iSock, pstTo, iToLen) == 0) {
        std::memcpy(&pstB->stPeer, pstTo, iToLen);
        pstB->iPeerLen = iToLen;
        return true;
    }
    if (pstB->iPeerLen != 0) {
        // Never left connected to an earlier destination: dissolve the association.
        sockaddr stNone{};
        stNone.sa_family = AF_UNSPEC;
        connect(iSock, &stNone, sizeof(stNone));
        pstB->iPeerLen = 0;
    }
    return false;
}

// errno values with which a kernel or a device turns a GSO datagram down (no UDP_SEGMENT
// support, no checksum offload, a segment beyond the path MTU).
bool gso_refused(int iErr)
{
    return iErr == EIO || iErr == EINVAL || iErr == ENOPROTOOPT || iErr == EOPNOTSUPP;
}

// Sends pstB's messages from *piDone up to iMsgs; *piDone and *piPackets (datagrams) follow what
// went. 0 once all went; 1 when the kernel turned the segmented message at *piDone down (GSO is
// off for the process from then on); -1 on another failure.
int send_messages(int iSock, os_sock_batch *pstB, int iMsgs, bool bConnected, int *piDone, int *piPackets,
                  int *piRefused)
{
    while (*piDone < iMsgs) {
        // A frame is mostly one segmented message: then the plain call, which copies no vector.
        mmsghdr *pstMsg = pstB->pstMsgs + *piDone;
        const int iLeft = iMsgs - *piDone;
        const int iRet = iLeft == 1 ? (sendmsg(iSock, &pstMsg->msg_hdr, MSG_NOSIGNAL) < 0 ? -1 : 1)
                                    : sendmmsg(iSock, pstMsg, static_cast<unsigned>(iLeft), MSG_NOSIGNAL);
        if (iRet > 0) {
            for (int k = *piDone; k < *piDone + iRet; ++k)
                *piPackets += pstB->pstRuns[k].iPackets;
            *piDone += iRet;
            continue;
        }
        if (iRet < 0 && errno == EINTR)
            continue;
        // A connected socket reports an ICMP error (the destination's port was closed for a
        // moment) on its next send, which consumes it; an unconnected one never reports it. So
        // the send goes again, as it would have gone on an unconnected socket.
        if (iRet < 0 && bConnected && errno == ECONNREFUSED && ++*piRefused <= kRefusedRetries)
            continue;
        if (iRet < 0 && pstB->pstRuns[*piDone].iPackets > 1 && gso_refused(errno)) {
            g_bGso.store(false);
            return 1;
        }
        return -1;
    }
    return 0;
}

}  // namespace

int os_sock_send_batch(int iSock, const struct sockaddr *pstTo, socklen_t iToLen, const os_iovec *pstIov, int iCount,
                       int iPieces, struct os_sock_batch **ppstScratch)
{
    if (iPieces != 1 && iPieces != 2)
        return -1;
    if (iCount <= 0)
        return 0;
    if (!batch_room(ppstScratch, iCount))
        return -2;
    os_sock_batch *pstB = *ppstScratch;
    if (batch_connect(iSock, pstB, pstTo, iToLen)) {
        pstTo = nullptr;
        iToLen = 0;
    }
    int iMsgs = batch_layout(pstB, 0, pstIov, iPieces, 0, iCount, g_bGso.load(), pstTo, iToLen);
    int iDone = 0;
    int iPackets = 0;
    int iRefused = 0;
    int iRet;
    while ((iRet = send_messages(iSock, pstB, iMsgs, pstTo == nullptr, &iDone, &iPackets, &iRefused)) == 1) {
        // Every message from the refused one on goes again as one datagram each; an earlier
        // datagram that the kernel took stays sent.
        iMsgs = batch_layout(pstB, iDone, pstIov, iPieces, pstB->pstRuns[iDone].iFirst, iCount, false, pstTo, iToLen);
    }
    return iRet < 0 ? -1 : iPackets;
}

bool os_sock_batch_connected(const struct os_sock_batch *pstScratch)
{
    return pstScratch != nullptr && pstScratch->iPeerLen != 0;
}

int os_sock_batch_lay(struct os_sock_batch **ppstLaid, const os_iovec *pstIov, int iCount, int iPieces)
{
    if ((iPieces != 1 && iPieces != 2) || iCount <= 0)
        return 0;
    if (!batch_room(ppstLaid, iCount))
        return -2;
    os_sock_batch *pstB = *ppstLaid;
    pstB->bLaidGso = g_bGso.load();
    pstB->iLaid = batch_layout(pstB, 0, pstIov, iPieces, 0, iCount, pstB->bLaidGso, nullptr, 0);
    return pstB->iLaid;
}

int os_sock_send_laid(int iSock, struct os_sock_batch *pstLaid, int *piSent)
{
    *piSent = 0;
    // Laid out segmented after a refusal elsewhere: the rest goes datagram by datagram.
    if (pstLaid == nullptr || pstLaid->iLaid <= 0 || (pstLaid->bLaidGso && !g_bGso.load()))
        return -3;
    int iDone = 0;
    int iRefused = 0;
    const int iRet = send_messages(iSock, pstLaid, pstLaid->iLaid, true, &iDone, piSent, &iRefused);
    return iRet == 1 ? -3 : iRet < 0 ? -1 : *piSent;
}

void os_sock_batch_free(struct os_sock_batch *pstScratch)
{
    if (pstScratch == nullptr)
        return;
    os_free(pstScratch->pstMsgs);
    os_free(pstScratch->pstRuns);
    os_free(pstScratch);
}

void os_sock_set_gso(bool bOn)
{
    g_bGso.store(bOn);
}

bool os_sock_gso(void)
{
    return g_bGso.load();
}
