// Sockets of one RTSP server instance: end socket, listeners, accept into the socket table,
// buffered reads, slot close and the loopback re-send of interleaved frames.
//
// Threads: the instance's task only, except rtsp_server_endsock_send (any thread: one sendto
// on a UDP socket that stays open until rtsp_server_stop has joined the task). No lock.
#include "rtsp_server_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net_common.h"
#include "os_socket.h"
#include "rtp.h"
#include "rtp_net.h"

// --- end socket ------------------------------------------------------------------------------

static void slot_reset(rtsp_conn *pstConn)
{
    // The slot lets go of pvOwner and pstSendLock without freeing them, so a caller that owns
    // either must release it first. iSock -1 is the free mark the table searches test for, because
    // 0 is a valid descriptor.
    pstConn->iSock = -1;
    pstConn->iFamily = 0;
    pstConn->ulScopeId = 0;
    pstConn->pvOwner = nullptr;
    pstConn->pstSendLock = nullptr;
    pstConn->iFailed.store(0);
}

// Rescans the whole table, because closing the highest socket leaves no hint of the next one: with
// 5, 9 and 7 open, closing 9 must give 7. An empty table gives -1. Adding a socket needs only a
// comparison, which listen_one and rtsp_server_accept do themselves.
static void max_sock_update(rtsp_server *pstServer)
{
    int iMax = -1;
    for (const rtsp_conn &stConn : pstServer->astConn) {
        if (stConn.iSock > iMax) {
            iMax = stConn.iSock;
        }
    }
    pstServer->iMaxSock = iMax;
}

int rtsp_server_endsock_open(rtsp_server *pstServer)
{
    // Must run before any slot is used: a slot whose iSock is not negative counts as occupied, so
    // a merely zeroed table would look full of descriptor 0.
    for (rtsp_conn &stConn : pstServer->astConn) {
        slot_reset(&stConn);
    }
    int iSock = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    if (iSock < 0) {
        return -1;
    }
    // The port stays 0, so the system picks one at bind; send and recv ask the socket for it with
    // os_sock_name instead of storing it.
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        os_sock_close(iSock);
        return -1;
    }
    rtsp_conn *pstEnd = &pstServer->astConn[RTSP_SERVER_END_SLOT];
    pstEnd->iSock = iSock;
    pstEnd->iFamily = AF_INET;
    // Every other slot was just reset, so this socket is the maximum without a scan.
    pstServer->iMaxSock = iSock;
    return 0;
}

// The socket is both sender and receiver: its bound address is looked up and used as the
// destination. That makes the datagram's source equal the socket's own address, which
// rtsp_server_endsock_recv demands.
int rtsp_server_endsock_send(rtsp_server *pstServer, int iType, int iValue)
{
    int iSock = pstServer->astConn[RTSP_SERVER_END_SLOT].iSock;
    sockaddr_in stOwn{};
    socklen_t iLen = sizeof(stOwn);
    if (iSock < 0 || os_sock_name(iSock, reinterpret_cast<sockaddr *>(&stOwn), &iLen) != 0) {
        return -1;
    }
    rtsp_server_endsock stMsg{iType, iValue};
    ssize_t lSent = os_sock_sendto(iSock, &stMsg, sizeof(stMsg), 0, reinterpret_cast<sockaddr *>(&stOwn), iLen);
    // A message counts as sent only when the whole struct went out, since the reader rejects any
    // other length.
    return lSent == static_cast<ssize_t>(sizeof(stMsg)) ? 0 : -1;
}

// One call takes at most one datagram and does not wait. *pstMsg may already be overwritten when 0
// is returned, because the sender is checked after the read, so use it only on 1.
int rtsp_server_endsock_recv(rtsp_server *pstServer, rtsp_server_endsock *pstMsg)
{
    int iSock = pstServer->astConn[RTSP_SERVER_END_SLOT].iSock;
    sockaddr_in stOwn{};
    socklen_t iOwnLen = sizeof(stOwn);
    if (os_sock_name(iSock, reinterpret_cast<sockaddr *>(&stOwn), &iOwnLen) != 0) {
        return 0;
    }
    sockaddr_storage stFrom{};
    socklen_t iFromLen = sizeof(stFrom);
    ssize_t lGot = os_sock_recvfrom(iSock, pstMsg, sizeof(*pstMsg), OS_SOCK_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&stFrom), &iFromLen);
    if (lGot != static_cast<ssize_t>(sizeof(*pstMsg))) {
        return 0;
    }
    // Only the socket itself sends here: any other local process could otherwise stop the
    // instance or close connections with one datagram.
    if (net_diff_sockaddr(reinterpret_cast<sockaddr *>(&stFrom), reinterpret_cast<sockaddr *>(&stOwn)) != 0) {
        return 0;
    }
    return 1;
}

// Setting iSock to -1 makes a second close do nothing and lets a later rtsp_server_endsock_send
// fail early instead of using a stale descriptor.
void rtsp_server_endsock_close(rtsp_server *pstServer)
{
    rtsp_conn *pstEnd = &pstServer->astConn[RTSP_SERVER_END_SLOT];
    if (pstEnd->iSock >= 0) {
        os_sock_close(pstEnd->iSock);
        pstEnd->iSock = -1;
    }
}

// --- listeners -------------------------------------------------------------------------------

// Keeps why a listener could not be opened, for the starter's message: the address, the port
// and the system's reason (errno as the OS layer set it).
static int listen_fail(rtsp_server *pstServer, const char *pcAddr, uint16_t usPort, const char *pcReason)
{
    std::snprintf(pstServer->acStartFail, sizeof(pstServer->acStartFail), "%s port %u: %s", pcAddr, usPort,
                  pcReason);
    return -1;
}

// Opens one listening socket into the first free slot of the RTSP_SERVER_LISTENERS slots from
// iFirstSlot. The slot is written only after bind and listen succeed, so a failure leaves the
// table as it was and needs only the local socket closed.
static int listen_one(rtsp_server *pstServer, const char *pcAddr, uint16_t usPort, int iFirstSlot, bool bV6Only)
{
    int iFamily = AF_UNSPEC;
    sockaddr_storage stAddr{};
    socklen_t iLen = sizeof(stAddr);
    // The address is parsed first because its family decides which kind of socket to open.
    if (net_get_sockaddr(pcAddr, usPort, &iFamily, reinterpret_cast<sockaddr *>(&stAddr), &iLen, nullptr, 0,
                         nullptr) < 0) {
        return listen_fail(pstServer, pcAddr, usPort, "not a numeric address of a known family");
    }
    int iSlot = -1;
    for (int i = iFirstSlot; i < iFirstSlot + RTSP_SERVER_LISTENERS; i++) {
        if (pstServer->astConn[i].iSock < 0) {
            iSlot = i;
            break;
        }
    }
    if (iSlot < 0) {
        return listen_fail(pstServer, pcAddr, usPort, "no free listener slot");
    }
    int iSock = os_sock_open(iFamily, SOCK_STREAM, 0);
    if (iSock < 0) {
        return listen_fail(pstServer, pcAddr, usPort, std::strerror(errno));
    }
    // A client may vanish between the readiness report and the accept; with a blocking listener
    // the task would then hang in accept.
    if (os_sock_set_nonblock(iSock) != 0) {
        // errno is saved before the close, which may overwrite it, so that the message names the
        // real cause.
        const int iErr = errno;
        os_sock_close(iSock);
        return listen_fail(pstServer, pcAddr, usPort, std::strerror(iErr));
    }
    // Must precede bind to have an effect; it lets a restarted server bind its port while old
    // connections still linger in TIME_WAIT.
    os_sock_set_int(iSock, SOL_SOCKET, SO_REUSEADDR, 1);
    if (bV6Only) {
        os_sock_set_int(iSock, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    }
    if (os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), iLen) != 0 ||
        os_sock_listen(iSock, RTSP_SERVER_BACKLOG) != 0) {
        const int iErr = errno;
        os_sock_close(iSock);
        return listen_fail(pstServer, pcAddr, usPort, std::strerror(iErr));
    }
    rtsp_conn *pstConn = &pstServer->astConn[iSlot];
    pstConn->iSock = iSock;
    pstConn->iFamily = iFamily;
    if (iSock > pstServer->iMaxSock) {
        pstServer->iMaxSock = iSock;
    }
    return 0;
}

// Probes by opening and closing a socket, so listen_port can skip a family the host lacks instead
// of failing the start over it.
static bool family_present(int iFamily)
{
    int iSock = os_sock_open(iFamily, SOCK_STREAM, 0);
    if (iSock < 0) {
        return false;
    }
    os_sock_close(iSock);
    return true;
}

// A configured bind address gives one listener of that address's family, and bV4 and bV6 are
// ignored. Otherwise a port takes up to two slots, one per family present.
static int listen_port(rtsp_server *pstServer, uint16_t usPort, int iFirstSlot, bool bV4, bool bV6)
{
    if (pstServer->acBindAddr[0] != '\0') {
        return listen_one(pstServer, pstServer->acBindAddr, usPort, iFirstSlot, false);
    }
    if (bV4 && listen_one(pstServer, "0.0.0.0", usPort, iFirstSlot, false) < 0) {
        return -1;
    }
    if (bV6 && listen_one(pstServer, "::", usPort, iFirstSlot, OS_LISTEN_V6ONLY != 0) < 0) {
        return -1;
    }
    return 0;
}

// Port entries of 0 are unused and skipped. The first failure undoes all listeners, so a start is
// all or nothing; the reason stays in acStartFail, which rtsp_server_unlisten does not touch.
int rtsp_server_listen(rtsp_server *pstServer)
{
    bool bV4 = family_present(AF_INET);
    bool bV6 = family_present(AF_INET6);
    for (uint16_t usPort : pstServer->ausRtspPorts) {
        if (usPort != 0 && listen_port(pstServer, usPort, RTSP_SERVER_RTSP_FIRST, bV4, bV6) < 0) {
            rtsp_server_unlisten(pstServer);
            return -1;
        }
    }
    for (uint16_t usPort : pstServer->ausHttpPorts) {
        if (usPort != 0 && listen_port(pstServer, usPort, RTSP_SERVER_HTTP_FIRST, bV4, bV6) < 0) {
            rtsp_server_unlisten(pstServer);
            return -2;
        }
    }
    return 1;
}

// Relies on the listener slots lying together just below RTSP_SERVER_CONN_FIRST; the end socket
// and client connections stay open. The maximum is recomputed once after the loop.
void rtsp_server_unlisten(rtsp_server *pstServer)
{
    for (int i = RTSP_SERVER_RTSP_FIRST; i < RTSP_SERVER_CONN_FIRST; i++) {
        rtsp_conn *pstConn = &pstServer->astConn[i];
        if (pstConn->iSock >= 0) {
            os_sock_close(pstConn->iSock);
            slot_reset(pstConn);
        }
    }
    max_sock_update(pstServer);
}

// --- accept ----------------------------------------------------------------------------------

rtsp_workarea *rtsp_server_create(rtsp_server *pstServer, int iSlot, int iListenSlot, const char *pcLocal,
                                  const char *pcPeer)
{
    // Both allocations come before anything is linked to the slot, so a failure has only local
    // memory to free and leaves pvOwner null.
    rtsp_workarea *pstWork = static_cast<rtsp_workarea *>(os_malloc(sizeof(rtsp_workarea)));
    if (pstWork == nullptr) {
        return nullptr;
    }
    // The listener's slot number tells the protocol, as HTTP listeners sit above the RTSP ones in
    // the table. Pass the listener's slot here, not the new connection's.
    if (iListenSlot >= RTSP_SERVER_HTTP_FIRST) {
        pstWork->pstHttp = static_cast<http_workarea *>(os_malloc(sizeof(http_workarea)));
        if (pstWork->pstHttp == nullptr) {
            os_free(pstWork);
            return nullptr;
        }
        pstWork->ucTransportKind = RTSP_TRANS_HTTP;
    }
    pstWork->pstConn = &pstServer->astConn[iSlot];
    std::snprintf(pstWork->acLocalAddr, sizeof(pstWork->acLocalAddr), "%s", pcLocal);
    std::snprintf(pstWork->acPeerAddr, sizeof(pstWork->acPeerAddr), "%s", pcPeer);
    queue_init(&pstWork->stStreams);
    queue_init(&pstWork->stRtpInfo);
    rtsp_header_init(&pstWork->stRecvHeaders);
    rtsp_header_init(&pstWork->stExtraHeaders);
    pstWork->pstCallbacks = &pstServer->stCallbacks;
    rtsp_session_id_create(pstWork->acSessionId);
    pstWork->ucState = 1;
    pstWork->iCSeq = -1;
    os_gettimeofday(&pstWork->stLastActivity);
    pstWork->iSessionTimeout = RTSP_SERVER_SESSION_TIMEOUT;
    // Slot and work area now point at each other. rtsp_server_close only drops this pointer, so
    // the work area has to be freed separately.
    pstServer->astConn[iSlot].pvOwner = pstWork;
    return pstWork;
}

// Accepts one connection; sheds it at once when the process is out of descriptors.
static int accept_one(rtsp_server *pstServer, int iListen, sockaddr_storage *pstPeer, socklen_t *piPeerLen)
{
    // Non-blocking from the start: reads never block the task, they only take what is there.
    int iSock = os_sock_accept(iListen, reinterpret_cast<sockaddr *>(pstPeer), piPeerLen);
    // EMFILE is the process limit and ENFILE the system-wide one; any other failure goes to the
    // caller with errno intact.
    if (iSock >= 0 || (errno != EMFILE && errno != ENFILE)) {
        return iSock;
    }
    if (pstServer->iSpareFd < 0) {
        // Nothing to shed the pending connection with (the spare was lost to another thread of
        // the host that took the descriptor while it was free; it is taken back when a
        // connection closes): the pending connection keeps the listener readable, so the
        // listeners rest a moment instead of spinning, and the connection waits in the backlog.
        pstServer->llAcceptPauseUntilUs = os_monotonic_us() + RTSP_SERVER_ACCEPT_PAUSE_MS * 1000;
        // Makes rtsp_server_accept report 0, nothing pending, rather than a failure.
        errno = EAGAIN;
        return -1;
    }
    // Out of descriptors: the pending connection would keep the listener readable and the
    // loop would spin. Free the spare, take the connection, drop it, take the spare back.
    int iErr = EMFILE;
    os_sock_spare_close(pstServer->iSpareFd);
    pstServer->iSpareFd = -1;
    int iDrop = os_sock_accept(iListen, nullptr, nullptr);
    if (iDrop >= 0) {
        os_sock_close(iDrop);
    } else {
        iErr = errno;   // EAGAIN: none left waiting, the caller stops accepting this pass
    }
    pstServer->iSpareFd = os_sock_spare_open();
    // Reopening the spare may change errno, so the result is put back last. EMFILE after a dropped
    // connection becomes -1 in rtsp_server_accept, while EAGAIN becomes 0.
    errno = iErr;
    return -1;
}

// Works in stages: accept, find a free slot, read both addresses, allocate, then publish the
// result. Each failure after the accept closes the new socket, so the caller has nothing to clean
// up on -1.
int rtsp_server_accept(rtsp_server *pstServer, int iSlot, int *piNewSlot)
{
    sockaddr_storage stPeer{};
    socklen_t iPeerLen = sizeof(stPeer);
    int iSock = accept_one(pstServer, pstServer->astConn[iSlot].iSock, &stPeer, &iPeerLen);
    if (iSock < 0) {
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    // The search runs after the accept on purpose: with a full table the connection is still taken
    // and closed, otherwise it would stay pending and keep the listener readable.
    int iFree = -1;
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        if (pstServer->astConn[i].iSock < 0) {
            iFree = i;
            break;
        }
    }
    char acPeer[RTSP_ADDR_MAX] = "";
    char acLocal[RTSP_ADDR_MAX] = "";
    int iFamily = 0;
    sockaddr_storage stLocal{};
    socklen_t iLocalLen = sizeof(stLocal);
    uint32_t ulScope = 0;
    if (iFree < 0 ||
        net_get_addrstr(reinterpret_cast<sockaddr *>(&stPeer), nullptr, &iFamily, nullptr, acPeer, sizeof(acPeer)) <
            0 ||
        os_sock_name(iSock, reinterpret_cast<sockaddr *>(&stLocal), &iLocalLen) != 0 ||
        net_get_addrstr(reinterpret_cast<sockaddr *>(&stLocal), nullptr, nullptr, &ulScope, acLocal, sizeof(acLocal)) <
            0) {
        os_sock_close(iSock);
        return -1;
    }
    os_sock_set_int(iSock, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Turns off Nagle's delay, so small replies leave at once.
    os_sock_set_int(iSock, IPPROTO_TCP, TCP_NODELAY, 1);
    os_sock_set_send_timeout(iSock, RTSP_SEND_TIMEOUT_MS / 1000 * 1000);

    rtsp_conn *pstConn = &pstServer->astConn[iFree];
    rtsp_server_io *pstIo = &pstServer->astIo[iFree];
    pstConn->pstSendLock = static_cast<os_lock_t *>(os_malloc(sizeof(os_lock_t)));
    pstIo->pucIn = static_cast<uint8_t *>(os_malloc(RTSP_SERVER_INBUF));
    rtsp_workarea *pstWork = nullptr;
    if (pstConn->pstSendLock != nullptr && pstIo->pucIn != nullptr && os_cre_lock(pstConn->pstSendLock) == 0) {
        // The slot takes the socket before the work area is made, since rtsp_server_close ignores
        // slots without one. From here on that function can undo everything.
        pstConn->iSock = iSock;
        pstConn->iFamily = iFamily;
        pstConn->ulScopeId = ulScope;
        pstWork = rtsp_server_create(pstServer, iFree, iSlot, acLocal, acPeer);
    } else if (pstConn->pstSendLock != nullptr) {
        // Reached when the input buffer is missing or the lock could not be created. The lock was
        // never made, so its memory is freed without os_del_lock.
        os_free(pstConn->pstSendLock);
        pstConn->pstSendLock = nullptr;
    }
    if (pstWork == nullptr) {
        // Tells the two failures apart: if the slot already holds the socket, the work area failed
        // and the normal close frees lock and buffer. Otherwise the slot is still free and the
        // pieces are released by hand.
        if (pstConn->iSock == iSock) {
            rtsp_server_close(pstServer, pstConn);
        } else {
            os_free(pstIo->pucIn);
            *pstIo = rtsp_server_io{};
            os_sock_close(iSock);
        }
        return -1;
    }
    pstIo->iInLen = 0;
    os_loc_disp();
    std::memcpy(pstServer->aacSessionIds[iFree], pstWork->acSessionId, RTSP_SESSION_MAX);
    os_unl_disp();
    pstIo->bLoopbackPeer = net_is_loopback(reinterpret_cast<sockaddr *>(&stPeer));
    if (iSock > pstServer->iMaxSock) {
        pstServer->iMaxSock = iSock;
    }
    *piNewSlot = iFree;
    return 1;
}

// Does not free the work area in pvOwner, only forgets it, so fetch that pointer before calling.
void rtsp_server_close(rtsp_server *pstServer, rtsp_conn *pstConn)
{
    if (pstConn == nullptr || pstConn->iSock < 0) {
        return;
    }
    // A copy is needed because slot_reset sets the field to -1 while the loop below still compares
    // against it.
    int iSock = pstConn->iSock;
    os_sock_close(iSock);
    if (pstServer->iSpareFd < 0) {
        // A descriptor just came free: the shedding spare, if it was lost, takes it first.
        pstServer->iSpareFd = os_sock_spare_open();
    }
    if (pstConn->pstSendLock != nullptr) {
        os_del_lock(pstConn->pstSendLock);
        os_free(pstConn->pstSendLock);
    }
    // Finds the index by descriptor so that the matching astIo entry is cleared too. The spare may
    // have just received the same number, but it is not in the table and cannot match.
    for (int i = 0; i < RTSP_SERVER_SLOTS; i++) {
        if (pstServer->astConn[i].iSock == iSock) {
            slot_reset(&pstServer->astConn[i]);
            rtsp_server_io *pstIo = &pstServer->astIo[i];
            os_free(pstIo->pucIn);
            os_free(pstIo->pucDec);
            *pstIo = rtsp_server_io{};
        }
    }
    max_sock_update(pstServer);
}

// Uses only the position of pstConn, not its content, so a loop may close the current connection
// and still go on from it. A pointer to the end socket or a listener starts at the first
// connection slot.
rtsp_conn *rtsp_server_get_next(rtsp_server *pstServer, rtsp_conn *pstConn)
{
    int iFrom = RTSP_SERVER_CONN_FIRST;
    if (pstConn != nullptr) {
        iFrom = static_cast<int>(pstConn - pstServer->astConn) + 1;
    }
    for (int i = iFrom < RTSP_SERVER_CONN_FIRST ? RTSP_SERVER_CONN_FIRST : iFrom; i < RTSP_SERVER_SLOTS; i++) {
        if (pstServer->astConn[i].iSock >= 0) {
            return &pstServer->astConn[i];
        }
    }
    return nullptr;
}

int rtsp_server_fill(rtsp_server *pstServer, int iSlot)
{
    rtsp_conn *pstConn = &pstServer->astConn[iSlot];
    rtsp_server_io *pstIo = &pstServer->astIo[iSlot];
    int iRoom = RTSP_SERVER_INBUF - pstIo->iInLen;
    // A receive of zero bytes would return 0 and look like a closed peer, so a full buffer is
    // answered before the call. The caller has to consume input before more can be read.
    if (iRoom <= 0) {
        return -2;
    }
    ssize_t lGot = os_sock_recv(pstConn->iSock, pstIo->pucIn + pstIo->iInLen, static_cast<size_t>(iRoom), OS_SOCK_DONTWAIT);
    if (lGot > 0) {
        pstIo->iInLen += static_cast<int>(lGot);
        return static_cast<int>(lGot);
    }
    if (lGot == 0) {
        return 0;
    }
    // An interrupted read counts as nothing to read, so a signal does not cost the client its
    // connection.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -2 : -1;
}

// --- loopback re-send ------------------------------------------------------------------------

int rtsp_server_udp_send(rtsp_server *pstServer, rtsp_workarea *pstWork, int iChannel, const uint8_t *pucData,
                         int iLen)
{
    (void)pstServer;
    bool bOwn = false;
    for (int i = 0; i < RTSP_CHANNELS; i++) {
        // Equal values mark an unused entry. In a zero-filled work area both are 0, so without
        // this test channel 0 would seem to belong to every new connection.
        bool bUsed = pstWork->aucChannelMark[i] != pstWork->aucChannel[i];
        if (bUsed && (pstWork->aucChannel[i] == iChannel || pstWork->aucChannelMark[i] == iChannel)) {
            bOwn = true;
        }
    }
    if (!bOwn) {
        return -1;
    }
    for (queue_node *pstNode = pstWork->stStreams.first; pstNode != nullptr; pstNode = pstNode->next) {
        // The cast holds only while the queue links are the first member of rtsp_stream.
        rtsp_stream *pstStream = reinterpret_cast<rtsp_stream *>(pstNode);
        if (pstStream->iChannel < 0 || pstStream->pstRtp == nullptr || pstStream->pstRtp->pstNet == nullptr) {
            continue;
        }
        // RTCP uses the channel after the stream's own: for a stream on channel 2, a frame on 3 is
        // RTCP and goes to the local port plus one, such as 5001 for 5000.
        bool bRtcp = iChannel == pstStream->iChannel + 1;
        if (iChannel != pstStream->iChannel && !bRtcp) {
            continue;
        }
        rtp_net *pstNet = pstStream->pstRtp->pstNet;
        int iSock = bRtcp ? pstNet->iRtcpSock : pstNet->iRtpSock;
        if (iSock < 0 || pstNet->usLocalPort == 0) {
            return -1;
        }
        sockaddr_storage stTo{};
        socklen_t iToLen;
        uint16_t usPort = static_cast<uint16_t>(pstNet->usLocalPort + (bRtcp ? 1 : 0));
        // The loopback address follows the family of the client's RTSP connection, so the RTP
        // sockets have to be able to send to that family.
        if (pstWork->pstConn->iFamily == AF_INET6) {
            sockaddr_in6 *pst6 = reinterpret_cast<sockaddr_in6 *>(&stTo);
            pst6->sin6_family = AF_INET6;
            pst6->sin6_addr = in6addr_loopback;
            pst6->sin6_port = htons(usPort);
            iToLen = sizeof(sockaddr_in6);
        } else {
            sockaddr_in *pst4 = reinterpret_cast<sockaddr_in *>(&stTo);
            pst4->sin_family = AF_INET;
            pst4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            pst4->sin_port = htons(usPort);
            iToLen = sizeof(sockaddr_in);
        }
        // Does not wait: if the socket cannot take the datagram now, it is dropped with -1 instead
        // of stalling the task that serves all connections.
        ssize_t lSent = os_sock_sendto(iSock, pucData, static_cast<size_t>(iLen), OS_SOCK_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&stTo), iToLen);
        return lSent < 0 ? -1 : static_cast<int>(lSent);
    }
    // The channel belongs to the connection, but no stream with an RTP session uses it.
    return -1;
}
