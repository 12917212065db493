// Relay, sockets (see rtspi_client_net.h).
#include "rtspi_client_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wrapper_sys.h"

static sockaddr_in loopback4(uint16_t usPort)
{
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(usPort);
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return st;
}

static int new_socket(int iType)
{
    int iSock = socket(AF_INET, iType, 0);
    if (iSock >= 0) {
        fcntl(iSock, F_SETFD, FD_CLOEXEC);
    }
    return iSock;
}

static int bound_port(int iSock, uint16_t *pusPort)
{
    sockaddr_in st{};
    socklen_t iLen = sizeof(st);
    if (getsockname(iSock, reinterpret_cast<sockaddr *>(&st), &iLen) != 0) {
        return -1;
    }
    *pusPort = ntohs(st.sin_port);
    return 0;
}

static int bind_loopback(int iSock, uint16_t *pusPort)
{
    sockaddr_in st = loopback4(0);
    if (bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0 || bound_port(iSock, pusPort) != 0) {
        return -1;
    }
    return 0;
}

int rtspi_client_endsock_open(uint16_t *pusPort)
{
    int iSock = new_socket(SOCK_DGRAM);
    if (iSock >= 0 && bind_loopback(iSock, pusPort) != 0) {
        close(iSock);
        iSock = -1;
    }
    return iSock;
}

int rtspi_client_endsock_send(int iSock, uint16_t usPort)
{
    sockaddr_in st = loopback4(usPort);
    ssize_t lRet = sendto(iSock, RTSPI_CLOSE_MSG, RTSPI_CLOSE_LEN, 0, reinterpret_cast<sockaddr *>(&st), sizeof(st));
    return lRet == RTSPI_CLOSE_LEN ? 0 : -1;
}

int rtspi_client_endsock_recv(int iSock, uint16_t usPort)
{
    char acBuf[16];
    sockaddr_in stFrom{};
    socklen_t iLen = sizeof(stFrom);
    ssize_t lRet = recvfrom(iSock, acBuf, sizeof(acBuf), 0, reinterpret_cast<sockaddr *>(&stFrom), &iLen);
    if (lRet < 0) {
        return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
    bool bOwn = iLen >= sizeof(stFrom) && stFrom.sin_family == AF_INET &&
                stFrom.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(stFrom.sin_port) == usPort;
    return (bOwn && lRet == RTSPI_CLOSE_LEN && std::memcmp(acBuf, RTSPI_CLOSE_MSG, RTSPI_CLOSE_LEN) == 0) ? 1 : 0;
}

int rtspi_client_open(uint16_t *pusPort)
{
    int iSock = new_socket(SOCK_STREAM);
    if (iSock >= 0 && (bind_loopback(iSock, pusPort) != 0 || listen(iSock, 5) != 0)) {
        close(iSock);
        iSock = -1;
    }
    return iSock;
}

int rtspi_client_connect(uint16_t usPort, uint16_t *pusLocalPort)
{
    int iSock = new_socket(SOCK_STREAM);
    if (iSock < 0) {
        return -1;
    }
    timeval stTv{};
    stTv.tv_sec = 60;
    setsockopt(iSock, SOL_SOCKET, SO_RCVTIMEO, &stTv, sizeof(stTv));
    sockaddr_in st = loopback4(usPort);
    if (connect(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0 || bound_port(iSock, pusLocalPort) != 0) {
        close(iSock);
        return -1;
    }
    return iSock;
}

int rtspi_client_accept(int iListen, uint16_t usPeerPort, int iTimeoutMs)
{
    const int64_t llEnd = os_monotonic_us() + static_cast<int64_t>(iTimeoutMs) * 1000;
    for (;;) {
        int64_t llLeft = (llEnd - os_monotonic_us()) / 1000;
        if (llLeft <= 0) {
            return -1;
        }
        pollfd stPfd{iListen, POLLIN, 0};
        int iRet = poll(&stPfd, 1, static_cast<int>(llLeft));
        if (iRet < 0 && errno != EINTR) {
            return -1;
        }
        if (iRet <= 0) {
            continue;
        }
        sockaddr_in stFrom{};
        socklen_t iLen = sizeof(stFrom);
        int iSock = accept(iListen, reinterpret_cast<sockaddr *>(&stFrom), &iLen);
        if (iSock < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            return -1;
        }
        fcntl(iSock, F_SETFD, FD_CLOEXEC);
        // Only the engine's own end: any other local process that found the port is refused.
        if (stFrom.sin_family == AF_INET && stFrom.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(stFrom.sin_port) == usPeerPort) {
            return iSock;
        }
        close(iSock);
    }
}

void rtspi_client_close(int iSock)
{
    if (iSock >= 0) {
        close(iSock);
    }
}

int rtspi_client_set_nonblock(int iSock)
{
    int iFlags = fcntl(iSock, F_GETFL, 0);
    return (iFlags >= 0 && fcntl(iSock, F_SETFL, iFlags | O_NONBLOCK) == 0) ? 0 : -1;
}

int rtspi_client_select(const int *piSock, const short *psEvents, bool *pbReady, int iCount, int iTimeoutMs)
{
    pollfd astPfd[8];
    if (iCount > 8) {
        return -1;
    }
    for (int i = 0; i < iCount; i++) {
        astPfd[i].fd = piSock[i];   // negative: ignored by poll
        astPfd[i].events = static_cast<short>(((psEvents[i] & RTSPI_EV_READ) ? POLLIN : 0) |
                                              ((psEvents[i] & RTSPI_EV_WRITE) ? POLLOUT : 0));
        astPfd[i].revents = 0;
    }
    int iRet = poll(astPfd, static_cast<nfds_t>(iCount), iTimeoutMs);
    if (iRet < 0) {
        return errno == EINTR ? 0 : -1;
    }
    for (int i = 0; i < iCount; i++) {
        pbReady[i] = astPfd[i].fd >= 0 && astPfd[i].events != 0 && astPfd[i].revents != 0;
    }
    return iRet > 0 ? 1 : 0;
}

int rtspi_client_recv_data(int iSock, void *pvBuf, int iLen)
{
    for (;;) {
        ssize_t lRet = recv(iSock, pvBuf, static_cast<size_t>(iLen), 0);
        if (lRet > 0) {
            return static_cast<int>(lRet);
        }
        if (lRet == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

int rtspi_client_tcp_send(int iSock, const void *pvBuf, int iLen)
{
    for (;;) {
        ssize_t lRet = send(iSock, pvBuf, static_cast<size_t>(iLen), MSG_NOSIGNAL);
        if (lRet >= 0) {
            return static_cast<int>(lRet);
        }
        if (errno == EINTR) {
            continue;
        }
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

int rtspi_client_udp_send(int iSock, int iFamily, uint16_t usPort, const void *pvBuf, int iLen)
{
    sockaddr_storage stTo{};
    socklen_t iToLen;
    if (iFamily == AF_INET6) {
        auto *pst6 = reinterpret_cast<sockaddr_in6 *>(&stTo);
        pst6->sin6_family = AF_INET6;
        pst6->sin6_port = htons(usPort);
        pst6->sin6_addr = in6addr_loopback;
        iToLen = sizeof(sockaddr_in6);
    } else {
        auto *pst4 = reinterpret_cast<sockaddr_in *>(&stTo);
        *pst4 = loopback4(usPort);
        iToLen = sizeof(sockaddr_in);
    }
    ssize_t lRet = sendto(iSock, pvBuf, static_cast<size_t>(iLen), 0, reinterpret_cast<sockaddr *>(&stTo), iToLen);
    return lRet == iLen ? 0 : -1;
}
