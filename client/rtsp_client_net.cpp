// Connection layer of the RTSP client engine (see rtsp_client_net.h).
#include "rtsp_client_net.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net_common.h"
#include "os_socket.h"
#include "wrapper_sys.h"

// Opens and closes a client's TCP connection, reads lines or counted bytes from it, and checks
// whether a numeric address belongs to a host. Socket waits go through wait_ready: the connect
// waits there for writability, and recv_some waits there for readability before each recv. The
// line and buffer readers are loops over recv_some. A deadline is an absolute os_monotonic_us
// value, so passing the same one to several reads bounds them together. Nothing is buffered
// between calls, so a body read can follow line reads on the same connection.
bool rtsp_client_stopped(const rtsp_client_stop *pstStop)
{
    return pstStop != nullptr && pstStop->pfStopped != nullptr && pstStop->pfStopped(pstStop->pvArg);
}

int64_t rtsp_client_deadline(int iTimeoutMs)
{
    // Widened before the multiplication: as a 32-bit int, a time-out above 2147483 ms would
    // overflow when turned into microseconds.
    return os_monotonic_us() + static_cast<int64_t>(iTimeoutMs) * 1000;
}

// Waits until the socket shows iEvents, in stop-flag slices, until llEnd (os_monotonic_us).
// 1 ready, 0 timed out or stopped, -1 poll failure.
static int wait_ready(int iSock, short sEvents, int64_t llEnd, const rtsp_client_stop *pstStop)
{
    for (;;) {
        if (rtsp_client_stopped(pstStop)) {
            return 0;
        }
        // Rounded down to whole milliseconds, so a remainder of 999 us already counts as expired.
        // With 250 ms left the polls last at most 100, 100 and about 50 ms.
        int64_t llLeft = (llEnd - os_monotonic_us()) / 1000;
        if (llLeft <= 0) {
            return 0;
        }
        os_pollfd stPfd{iSock, sEvents, 0};
        int iRet = os_sock_poll(&stPfd, 1, static_cast<int>(llLeft < RTSP_CLIENT_STOP_SLICE_MS ? llLeft : RTSP_CLIENT_STOP_SLICE_MS));
        // The returned events are not examined: an error or hang-up also counts as ready, and the
        // caller's SO_ERROR query or recv then reports it.
        if (iRet > 0) {
            return 1;
        }
        if (iRet < 0 && errno != EINTR) {
            return -1;
        }
    }
}

rtsp_conn *rtsp_client_open(char *pcHost, int iPort, const rtsp_client_stop *pstStop)
{
    // The port range must hold before the cast to uint16_t below, which would otherwise wrap 65537
    // to 1.
    if (pcHost == nullptr || iPort <= 0 || iPort > 65535 || std::strlen(pcHost) >= RTSP_CLIENT_HOST_MAX) {
        return nullptr;
    }
    sockaddr_storage stAddr{};
    socklen_t iAddrLen = sizeof(stAddr);
    int iFamily = 0;
    uint32_t ulScope = 0;
    char acNumeric[RTSP_CLIENT_HOST_MAX] = "";
    if (net_get_sockaddr(pcHost, static_cast<uint16_t>(iPort), &iFamily, reinterpret_cast<sockaddr *>(&stAddr),
                         &iAddrLen, acNumeric, sizeof(acNumeric), &ulScope) != 0) {
        return nullptr;
    }
    int iSock = os_sock_open(iFamily, SOCK_STREAM, 0);
    if (iSock < 0) {
        return nullptr;
    }
    os_sock_set_recv_timeout(iSock, RTSP_CLIENT_RECV_TIMEOUT_MS);
    // Connect without blocking so that the caller's stop flag can end the wait.
    bool bOk = os_sock_set_nonblock(iSock) == 0;
    if (bOk && os_sock_connect(iSock, reinterpret_cast<sockaddr *>(&stAddr), iAddrLen) != 0) {
        // An interrupted connect goes on in the background, so EINTR is waited out like
        // EINPROGRESS instead of calling connect again.
        bOk = (errno == EINPROGRESS || errno == EINTR) &&
              wait_ready(iSock, POLLOUT, rtsp_client_deadline(RTSP_CLIENT_RECV_TIMEOUT_MS), pstStop) == 1;
        int iErr = 0;
        socklen_t iErrLen = sizeof(iErr);
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded or
        // was, for example, refused.
        bOk = bOk && os_sock_getopt(iSock, SOL_SOCKET, SO_ERROR, &iErr, &iErrLen) == 0 && iErr == 0;
    }
    // The socket time-outs bound blocking calls only; left non-blocking, a send into a full buffer
    // would fail at once with EAGAIN.
    bOk = bOk && os_sock_set_block(iSock) == 0;
    rtsp_conn *pstConn = bOk ? rtsp_conn_create(iSock, iFamily, iFamily == AF_INET6 ? ulScope : 0) : nullptr;
    if (pstConn == nullptr) {
        os_sock_close(iSock);
        return nullptr;
    }
    os_sock_set_send_timeout(iSock, RTSP_CLIENT_SEND_TIMEOUT_MS);
    // The numeric text can be longer than the name passed in, so pcHost needs the full
    // RTSP_CLIENT_HOST_MAX bytes whatever its current length.
    std::memcpy(pcHost, acNumeric, std::strlen(acNumeric) + 1);
    return pstConn;
}

void rtsp_client_close(rtsp_conn *pstConn)
{
    if (pstConn == nullptr) {
        return;
    }
    os_sock_close(pstConn->iSock);
    rtsp_conn_destroy(pstConn);
}

// One recv (iFlags: OS_SOCK_*) after the socket became readable: bytes, 0 closed, -1 failed,
// stopped or past llEnd.
static int recv_some(rtsp_conn *pstConn, void *pvBuf, int iLen, const rtsp_client_stop *pstStop, int64_t llEnd,
                     int iFlags = 0)
{
    for (;;) {
        // Waiting first keeps a blocking recv from sitting out the socket's own time-out after the
        // stop flag is set.
        if (wait_ready(pstConn->iSock, POLLIN, llEnd, pstStop) != 1) {
            return -1;
        }
        ssize_t lRet = os_sock_recv(pstConn->iSock, pvBuf, static_cast<size_t>(iLen), iFlags);
        if (lRet >= 0) {
            return static_cast<int>(lRet);
        }
        // EAGAIN can follow a positive poll; the loop then waits again under the same deadline.
        if (errno != EINTR && errno != EAGAIN) {
            return -1;
        }
    }
}

int rtsp_client_recvline(rtsp_conn *pstConn, char *pcBuf, int iSize, const rtsp_client_stop *pstStop,
                         int64_t llDeadlineUs)
{
    if (pstConn == nullptr || pcBuf == nullptr) {
        return -1;
    }
    if (iSize <= 1) {
        return -2;
    }
    int iLen = 0;
    while (iLen < iSize - 1) {
        // Look at what came and take it only up to the LF: what follows the line (a body, the
        // next reply) stays in the socket.
        int iPeek = recv_some(pstConn, pcBuf + iLen, iSize - 1 - iLen, pstStop, llDeadlineUs, OS_SOCK_PEEK);
        const void *pvLf = iPeek > 0 ? std::memchr(pcBuf + iLen, '\n', static_cast<size_t>(iPeek)) : nullptr;
        // If "OK\r\nCS" is peeked, the LF is at index 3, so 4 bytes are taken and "CS" stays.
        // Without an LF everything peeked is taken, since the next peek would otherwise return the
        // same bytes at once.
        int iTake = pvLf != nullptr ? static_cast<int>(static_cast<const char *>(pvLf) - (pcBuf + iLen)) + 1 : iPeek;
        int iGot = iPeek > 0 ? recv_some(pstConn, pcBuf + iLen, iTake, pstStop, llDeadlineUs) : -1;
        if (iGot <= 0) {
            pcBuf[iLen] = '\0';
            return -1;
        }
        iLen += iGot;
        if (pcBuf[iLen - 1] == '\n') {
            pcBuf[iLen] = '\0';
            return iLen;
        }
    }
    // The iSize - 1 bytes are already consumed here, so the next read starts in the middle of the
    // overlong line.
    pcBuf[iLen] = '\0';
    return -2;
}

int rtsp_client_recvbuf(rtsp_conn *pstConn, void *pvBuf, long lLen, const rtsp_client_stop *pstStop,
                        int64_t llDeadlineUs)
{
    if (pstConn == nullptr || lLen < 0 || lLen > 0x7fffffffL) {
        return -1;
    }
    char acDrop[2048];
    long lGot = 0;
    while (lGot < lLen) {
        long lWant = lLen - lGot;
        char *pcTo = acDrop;
        if (pvBuf != nullptr) {
            pcTo = static_cast<char *>(pvBuf) + lGot;
        } else if (lWant > static_cast<long>(sizeof(acDrop))) {
            // Dropping 5000 bytes asks for at most 2048 at a time, for example 2048, 2048 and 904.
            lWant = sizeof(acDrop);
        }
        int iRet = recv_some(pstConn, pcTo, static_cast<int>(lWant), pstStop, llDeadlineUs);
        if (iRet <= 0) {
            return -1;
        }
        lGot += iRet;
    }
    return static_cast<int>(lLen);
}

// Binary form of a numeric address of the family; false when it is not one.
static bool numeric_addr(const char *pcText, int iFamily, unsigned char *pucOut)
{
    return pcText != nullptr && pcText[0] != '\0' && inet_pton(iFamily, pcText, pucOut) == 1;
}

bool rtsp_client_addr_of_host(const char *pcAddr, int iFamily, const char *pcHost, const char *pcPeer)
{
    unsigned char aucAddr[16] = {};
    unsigned char aucOther[16] = {};
    const size_t ulLen = iFamily == AF_INET6 ? 16 : 4;
    if ((iFamily != AF_INET && iFamily != AF_INET6) || !numeric_addr(pcAddr, iFamily, aucAddr)) {
        return false;
    }
    // Binary forms are compared, so different spellings of one IPv6 address match. A hit here
    // saves the name lookup, and a peer that is not numeric just falls through to it.
    if (numeric_addr(pcPeer, iFamily, aucOther) && std::memcmp(aucAddr, aucOther, ulLen) == 0) {
        return true;
    }
    addrinfo stHints{};
    stHints.ai_family = iFamily;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo *pstList = nullptr;
    if (pcHost == nullptr || getaddrinfo(pcHost, nullptr, &stHints, &pstList) != 0) {
        return false;
    }
    bool bFound = false;
    for (addrinfo *pst = pstList; pst != nullptr && !bFound; pst = pst->ai_next) {
        const void *pvAddr = iFamily == AF_INET6
                                 ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(pst->ai_addr)->sin6_addr)
                                 : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(pst->ai_addr)->sin_addr);
        // The family is tested first, so the address bytes are read only from an entry of the
        // matching sockaddr type.
        bFound = pst->ai_family == iFamily && std::memcmp(pvAddr, aucAddr, ulLen) == 0;
    }
    freeaddrinfo(pstList);
    return bFound;
}
