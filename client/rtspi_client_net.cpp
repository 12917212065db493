// Relay, sockets (see rtspi_client_net.h).
#include "rtspi_client_net.h"

#include <cerrno>
#include <cstring>

#include "os_socket.h"
#include "wrapper_sys.h"

// Wraps the sockets a relay needs on the loopback interface and reduces their results to small
// return codes. For the TCP pair, a listener is opened, the engine's end connects to its port, and
// the accept is then given that end's local port, by which it recognises the right connection. A
// separate datagram socket wakes the relay by sending to itself. Once running, the relay waits in
// the poll wrapper and moves data with the single-shot read and write calls. No state is kept
// between calls; a caller owns each descriptor returned to it.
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
    return os_sock_open(AF_INET, iType, 0);
}

static int bound_port(int iSock, uint16_t *pusPort)
{
    sockaddr_in st{};
    socklen_t iLen = sizeof(st);
    if (os_sock_name(iSock, reinterpret_cast<sockaddr *>(&st), &iLen) != 0) {
        return -1;
    }
    *pusPort = ntohs(st.sin_port);
    return 0;
}

static int bind_loopback(int iSock, uint16_t *pusPort)
{
    // Port 0 lets the system choose a free port, so the number is known only after the bind, when
    // it is read back from the socket.
    sockaddr_in st = loopback4(0);
    if (os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0 || bound_port(iSock, pusPort) != 0) {
        return -1;
    }
    return 0;
}

int rtspi_client_endsock_open(uint16_t *pusPort)
{
    int iSock = new_socket(SOCK_DGRAM);
    if (iSock >= 0 && bind_loopback(iSock, pusPort) != 0) {
        os_sock_close(iSock);
        iSock = -1;
    }
    return iSock;
}

int rtspi_client_endsock_send(int iSock, uint16_t usPort)
{
    // The socket is both sender and receiver, so the datagram's source port equals usPort, which
    // the receiving side checks.
    sockaddr_in st = loopback4(usPort);
    ssize_t lRet = os_sock_sendto(iSock, RTSPI_CLOSE_MSG, RTSPI_CLOSE_LEN, 0, reinterpret_cast<sockaddr *>(&st), sizeof(st));
    return lRet == RTSPI_CLOSE_LEN ? 0 : -1;
}

int rtspi_client_endsock_recv(int iSock, uint16_t usPort)
{
    char acBuf[16];
    sockaddr_in stFrom{};
    socklen_t iLen = sizeof(stFrom);
    ssize_t lRet = os_sock_recvfrom(iSock, acBuf, sizeof(acBuf), 0, reinterpret_cast<sockaddr *>(&stFrom), &iLen);
    if (lRet < 0) {
        return (errno == EINTR || errno == EAGAIN) ? 0 : -1;
    }
    // Another local process can send the same six bytes, but not from this socket's port while it
    // is bound, so source address and port are compared as well as the text.
    bool bOwn = static_cast<size_t>(iLen) >= sizeof(stFrom) && stFrom.sin_family == AF_INET &&
                stFrom.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(stFrom.sin_port) == usPort;
    return (bOwn && lRet == RTSPI_CLOSE_LEN && std::memcmp(acBuf, RTSPI_CLOSE_MSG, RTSPI_CLOSE_LEN) == 0) ? 1 : 0;
}

int rtspi_client_open(uint16_t *pusPort)
{
    int iSock = new_socket(SOCK_STREAM);
    if (iSock >= 0 && (bind_loopback(iSock, pusPort) != 0 || os_sock_listen(iSock, 5) != 0)) {
        os_sock_close(iSock);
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
    os_sock_set_recv_timeout(iSock, 60000);
    sockaddr_in st = loopback4(usPort);
    if (os_sock_connect(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0 || bound_port(iSock, pusLocalPort) != 0) {
        os_sock_close(iSock);
        return -1;
    }
    return iSock;
}

int rtspi_client_accept(int iListen, uint16_t usPeerPort, int iTimeoutMs)
{
    // The deadline is fixed once, so refused connections and interrupted waits do not extend it:
    // with 500 ms allowed and a stranger refused after 200 ms, the next poll waits at most 300 ms.
    const int64_t llEnd = os_monotonic_us() + static_cast<int64_t>(iTimeoutMs) * 1000;
    for (;;) {
        int64_t llLeft = (llEnd - os_monotonic_us()) / 1000;
        if (llLeft <= 0) {
            return -1;
        }
        os_pollfd stPfd{iListen, POLLIN, 0};
        int iRet = os_sock_poll(&stPfd, 1, static_cast<int>(llLeft));
        if (iRet < 0 && errno != EINTR) {
            return -1;
        }
        if (iRet <= 0) {
            continue;
        }
        sockaddr_in stFrom{};
        socklen_t iLen = sizeof(stFrom);
        int iSock = os_sock_accept(iListen, reinterpret_cast<sockaddr *>(&stFrom), &iLen);
        if (iSock < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            return -1;
        }
        // Only the engine's own end: any other local process that found the port is refused.
        if (stFrom.sin_family == AF_INET && stFrom.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            ntohs(stFrom.sin_port) == usPeerPort) {
            return iSock;
        }
        os_sock_close(iSock);
    }
}

void rtspi_client_close(int iSock)
{
    os_sock_close(iSock);
}

int rtspi_client_set_nonblock(int iSock)
{
    return os_sock_set_nonblock(iSock);
}

int rtspi_client_select(const int *piSock, const short *psEvents, bool *pbReady, int iCount, int iTimeoutMs)
{
    os_pollfd astPfd[8];
    // The poll array has eight entries; a larger count is refused before anything is written.
    if (iCount > 8) {
        return -1;
    }
    for (int i = 0; i < iCount; i++) {
        astPfd[i].fd = piSock[i];   // negative: ignored by poll
        astPfd[i].events = static_cast<short>(((psEvents[i] & RTSPI_EV_READ) ? POLLIN : 0) |
                                              ((psEvents[i] & RTSPI_EV_WRITE) ? POLLOUT : 0));
        astPfd[i].revents = 0;
    }
    int iRet = os_sock_poll(astPfd, iCount, iTimeoutMs);
    if (iRet < 0) {
        // An interrupted wait looks like a time-out, but pbReady has not been written on this
        // path, so its entries count only after a return of 1.
        return errno == EINTR ? 0 : -1;
    }
    for (int i = 0; i < iCount; i++) {
        // Poll reports errors and hang-ups even when no event was asked for; the events test keeps
        // such a socket from being shown as ready.
        pbReady[i] = astPfd[i].fd >= 0 && astPfd[i].events != 0 && astPfd[i].revents != 0;
    }
    return iRet > 0 ? 1 : 0;
}

int rtspi_client_recv_data(int iSock, void *pvBuf, int iLen)
{
    for (;;) {
        ssize_t lRet = os_sock_recv(iSock, pvBuf, static_cast<size_t>(iLen), 0);
        if (lRet > 0) {
            return static_cast<int>(lRet);
        }
        // Zero bytes means the peer closed the stream. It becomes -1 because 0 already stands for
        // nothing to read yet, so iLen must be above zero.
        if (lRet == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN ? 0 : -1;
    }
}

int rtspi_client_tcp_send(int iSock, const void *pvBuf, int iLen)
{
    for (;;) {
        ssize_t lRet = os_sock_send(iSock, pvBuf, static_cast<size_t>(iLen), 0);
        // The count may be less than iLen; the caller has to keep its position and send the rest
        // later.
        if (lRet >= 0) {
            return static_cast<int>(lRet);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN ? 0 : -1;
    }
}

int rtspi_client_udp_send(int iSock, int iFamily, uint16_t usPort, const void *pvBuf, int iLen)
{
    sockaddr_storage stTo{};
    socklen_t iToLen;
    // The family must match that of iSock; every value other than AF_INET6 is treated as IPv4.
    if (iFamily == AF_INET6) {
        auto *pst6 = reinterpret_cast<sockaddr_in6 *>(&stTo);
        pst6->sin6_family = AF_INET6;
        pst6->sin6_port = htons(usPort);
        pst6->sin6_addr.s6_addr[15] = 1;   // ::1
        iToLen = sizeof(sockaddr_in6);
    } else {
        auto *pst4 = reinterpret_cast<sockaddr_in *>(&stTo);
        *pst4 = loopback4(usPort);
        iToLen = sizeof(sockaddr_in);
    }
    ssize_t lRet = os_sock_sendto(iSock, pvBuf, static_cast<size_t>(iLen), 0, reinterpret_cast<sockaddr *>(&stTo), iToLen);
    return lRet == iLen ? 0 : -1;
}
