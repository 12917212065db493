// Socket-address and multicast helpers over the OS layer's sockets. Used by the RTP transport,
// the RTSP engine and the applications from any thread; nothing here keeps state except
// ipv6_mcast_interface, which is written once at start-up and only read afterwards.
#include "net_common.h"

#include <cerrno>
#include <cstring>

#include "wrapper_sys.h"

// These helpers turn host names into socket addresses and back into text, compare addresses,
// prepare sockets for multicast, and poll or send on a socket. Lookups pass through getaddrinfo
// and numeric_text, while the multicast entry points branch on the destination's family into
// multicast_v4 or multicast_v6. Only the IPv6 path reads this array, as its last choice of
// interface, so it has to be filled before the first IPv6 multicast set-up. The socket calls
// report failures through errno, which the retry decisions here depend on.
char ipv6_mcast_interface[NET_IFNAME_MAX];

namespace {

// Numeric text of an address without any zone suffix; 0, -1.
int numeric_text(const sockaddr *pstAddr, char *pcOut, size_t ulSize)
{
    // No buffer means the caller does not want the text, which counts as success.
    if (pcOut == nullptr || ulSize == 0)
        return 0;
    const void *pvRaw = nullptr;
    if (pstAddr->sa_family == AF_INET)
        pvRaw = &reinterpret_cast<const sockaddr_in *>(pstAddr)->sin_addr;
    else if (pstAddr->sa_family == AF_INET6)
        pvRaw = &reinterpret_cast<const sockaddr_in6 *>(pstAddr)->sin6_addr;
    else
        return -1;
    // inet_ntop fails when the buffer is too small: the longest IPv4 text needs 16 bytes with its
    // terminator, the longest IPv6 text 46.
    return inet_ntop(pstAddr->sa_family, pvRaw, pcOut, static_cast<socklen_t>(ulSize)) != nullptr ? 0 : -1;
}

// IPv4 addresses have no scope, so 0 stands for "none" in both families.
uint32_t scope_of(const sockaddr *pstAddr)
{
    if (pstAddr->sa_family != AF_INET6)
        return 0;
    return reinterpret_cast<const sockaddr_in6 *>(pstAddr)->sin6_scope_id;
}

// 1 when poll reports any of the events right now, else 0 (also on error).
int poll_now(int iSock, short sEvents, short sReady)
{
    if (iSock < 0)
        return 0;
    os_pollfd stPfd{iSock, sEvents, 0};
    int iRet;
    do {
        iRet = os_sock_poll(&stPfd, 1, 0);
    } while (iRet < 0 && errno == EINTR);
    // POLLNVAL marks a descriptor that is not open; it counts as not ready, unlike a socket with a
    // pending error.
    if (iRet <= 0 || (stPfd.revents & POLLNVAL) != 0)
        return 0;
    return (stPfd.revents & sReady) != 0 ? 1 : 0;
}

int set_int_opt(int iSock, int iLevel, int iName, int iValue)
{
    return os_sock_set_int(iSock, iLevel, iName, iValue);
}

// Chooses the outgoing interface, joins the group, then sets loop and TTL. A failure returns at
// once and undoes nothing, so a group already joined stays joined until the socket is closed.
// Joining the same group twice on one interface is refused by the platform, so a repeated call on
// the same socket returns -1.
int multicast_v4(int iSock, const sockaddr_in *pstDest, const sockaddr *pstLocal, int iTtl)
{
    const uint8_t *pucAddr = reinterpret_cast<const uint8_t *>(&pstDest->sin_addr);
    if (pucAddr[0] < 224)
        return 0;   // not a multicast destination: nothing to do
    // Without an IPv4 local address, INADDR_ANY leaves the choice of interface to the system, for
    // sending and for the join alike.
    in_addr stLocal{};
    stLocal.s_addr = htonl(INADDR_ANY);
    if (pstLocal != nullptr && pstLocal->sa_family == AF_INET)
        stLocal = reinterpret_cast<const sockaddr_in *>(pstLocal)->sin_addr;

    // The outgoing interface is chosen by the local address.
    if (os_sock_setopt(iSock, IPPROTO_IP, IP_MULTICAST_IF, &stLocal, sizeof(stLocal)) != 0)
        return -1;
    ip_mreq stReq{};
    stReq.imr_multiaddr = pstDest->sin_addr;
    stReq.imr_interface = stLocal;
    if (os_sock_setopt(iSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &stReq, sizeof(stReq)) != 0)
        return -1;
    if (set_int_opt(iSock, IPPROTO_IP, IP_MULTICAST_LOOP, 0) != 0)
        return -1;
    if (set_int_opt(iSock, IPPROTO_IP, IP_MULTICAST_TTL, iTtl) != 0)
        return -1;
    return 0;
}

// Same order of steps as multicast_v4, but the interface is given by its index, and one index
// serves both sending and the join.
int multicast_v6(int iSock, const sockaddr_in6 *pstDest, int iHops, const char *pcIfName)
{
    if (pstDest->sin6_addr.s6_addr[0] != 0xFF)
        return 0;   // not a multicast destination: nothing to do
    // The destination's own scope wins, then the caller's interface, then the process default.
    unsigned int uiIndex = pstDest->sin6_scope_id;
    if (uiIndex == 0 && pcIfName != nullptr && pcIfName[0] != '\0')
        uiIndex = os_sock_ifindex(pcIfName);
    // os_sock_ifindex gives 0 for an unknown name, so a caller's name that does not resolve also
    // ends up here. If the index is still 0 afterwards, the system picks the interface.
    if (uiIndex == 0 && ipv6_mcast_interface[0] != '\0')
        uiIndex = os_sock_ifindex(ipv6_mcast_interface);

    if (set_int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(uiIndex)) != 0)
        return -1;
    ipv6_mreq stReq{};
    stReq.ipv6mr_multiaddr = pstDest->sin6_addr;
    stReq.ipv6mr_interface = uiIndex;
    if (os_sock_setopt(iSock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &stReq, sizeof(stReq)) != 0)
        return -1;
    if (set_int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 0) != 0)
        return -1;
    if (set_int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, iHops) != 0)
        return -1;
    return 0;
}

}  // namespace

// The family is not looked at, so the caller must pass an IPv4 or IPv6 address. usPort is in host
// byte order.
int net_set_sockaddr_port(struct sockaddr *pstAddr, uint16_t usPort)
{
    if (pstAddr == nullptr)
        return -1;
    // sin_port and sin6_port lie at the same offset, so one write serves both families.
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    reinterpret_cast<sockaddr_in *>(pstAddr)->sin_port = htons(usPort);
    return 0;
}

// Length of the IP header for this address family: 20 bytes for IPv4 without options, 40 for the
// fixed IPv6 header, 0 for null or another family.
int net_get_iph_len(const struct sockaddr *pstAddr)
{
    if (pstAddr == nullptr)
        return 0;
    if (pstAddr->sa_family == AF_INET)
        return 20;
    if (pstAddr->sa_family == AF_INET6)
        return 40;
    return 0;
}

// *piAddrLen holds the room at pstAddr on entry and the length used on success. *piFamily is an
// input only when pcHost is null; otherwise it is overwritten with the family found. The address
// may already be filled in when -1 comes back, because the numeric text is made last.
int net_get_sockaddr(const char *pcHost, uint16_t usPort, int *piFamily, struct sockaddr *pstAddr,
                     socklen_t *piAddrLen, char *pcNumeric, size_t ulNumericSize, uint32_t *pulScopeId)
{
    if (piFamily == nullptr || pstAddr == nullptr || piAddrLen == nullptr)
        return -1;

    if (pcHost == nullptr) {   // the wildcard address of the given family
        socklen_t iNeed;
        if (*piFamily == AF_INET)
            iNeed = sizeof(sockaddr_in);
        else if (*piFamily == AF_INET6)
            iNeed = sizeof(sockaddr_in6);
        else
            return -1;
        if (*piAddrLen < iNeed)
            return -1;
        std::memset(pstAddr, 0, iNeed);
        pstAddr->sa_family = static_cast<sa_family_t>(*piFamily);   // zeroes are the wildcard
        net_set_sockaddr_port(pstAddr, usPort);
        *piAddrLen = iNeed;
        if (pulScopeId != nullptr)
            *pulScopeId = 0;
        return numeric_text(pstAddr, pcNumeric, ulNumericSize);
    }

    addrinfo stHints{};
    stHints.ai_family = AF_UNSPEC;
    addrinfo *pstRes = nullptr;
    if (getaddrinfo(pcHost, nullptr, &stHints, &pstRes) != 0 || pstRes == nullptr)
        return -1;
    int iRet = -1;
    const addrinfo *pstFirst = pstRes;
    // Only the first result is considered: if it does not fit, say a 28-byte IPv6 address in 16
    // bytes of room, the call fails without trying the next one. The size test must precede the
    // memcpy, which copies ai_addrlen bytes.
    if ((pstFirst->ai_family == AF_INET || pstFirst->ai_family == AF_INET6) && static_cast<size_t>(*piAddrLen) >= static_cast<size_t>(pstFirst->ai_addrlen)) {
        *piFamily = pstFirst->ai_family;
        std::memcpy(pstAddr, pstFirst->ai_addr, pstFirst->ai_addrlen);
        *piAddrLen = pstFirst->ai_addrlen;
        if (usPort != 0)
            net_set_sockaddr_port(pstAddr, usPort);
        if (pulScopeId != nullptr)
            *pulScopeId = scope_of(pstAddr);
        iRet = numeric_text(pstAddr, pcNumeric, ulNumericSize);
    }
    freeaddrinfo(pstRes);
    return iRet;
}

// Takes an address apart; each output is optional and skipped when null. The port comes back in
// host byte order, and one read serves both families because their port fields share an offset.
int net_get_addrstr(const struct sockaddr *pstAddr, uint16_t *pusPort, int *piFamily, uint32_t *pulScopeId,
                    char *pcNumeric, size_t ulNumericSize)
{
    if (pstAddr == nullptr || (pstAddr->sa_family != AF_INET && pstAddr->sa_family != AF_INET6))
        return -1;
    if (pusPort != nullptr)
        *pusPort = ntohs(reinterpret_cast<const sockaddr_in *>(pstAddr)->sin_port);
    if (piFamily != nullptr)
        *piFamily = pstAddr->sa_family;
    if (pulScopeId != nullptr)
        *pulScopeId = scope_of(pstAddr);
    return numeric_text(pstAddr, pcNumeric, ulNumericSize);
}

int net_diff_addr(const char *pcHostA, const char *pcHostB, int iFlags)
{
    if (pcHostA == nullptr || pcHostB == nullptr)
        return -1;
    addrinfo stHints{};
    stHints.ai_family = AF_UNSPEC;
    stHints.ai_flags = iFlags;
    addrinfo *pstA = nullptr;
    addrinfo *pstB = nullptr;
    if (getaddrinfo(pcHostA, nullptr, &stHints, &pstA) != 0 || pstA == nullptr)
        return -1;
    if (getaddrinfo(pcHostB, nullptr, &stHints, &pstB) != 0 || pstB == nullptr) {
        freeaddrinfo(pstA);
        return -1;
    }
    const int iDiff = net_diff_sockaddr(pstA->ai_addr, pstB->ai_addr);
    freeaddrinfo(pstA);
    freeaddrinfo(pstB);
    return iDiff != 0 ? 1 : 0;
}

bool net_is_loopback(const struct sockaddr *pstAddr)
{
    if (pstAddr != nullptr && pstAddr->sa_family == AF_INET) {
        return ntohl(reinterpret_cast<const sockaddr_in *>(pstAddr)->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (pstAddr != nullptr && pstAddr->sa_family == AF_INET6) {
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(pstAddr)->sin6_addr) != 0;
    }
    return false;
}

int net_diff_sockaddr(const struct sockaddr *pstA, const struct sockaddr *pstB)
{
    if (pstA == nullptr || pstB == nullptr)
        return 1;
    if (pstA->sa_family != pstB->sa_family)
        return 2;
    int iDiff = 0;
    if (reinterpret_cast<const sockaddr_in *>(pstA)->sin_port != reinterpret_cast<const sockaddr_in *>(pstB)->sin_port)
        iDiff |= 4;
    if (pstA->sa_family == AF_INET) {
        if (reinterpret_cast<const sockaddr_in *>(pstA)->sin_addr.s_addr !=
            reinterpret_cast<const sockaddr_in *>(pstB)->sin_addr.s_addr)
            iDiff |= 8;
    } else if (pstA->sa_family == AF_INET6) {
        // The 16 address bytes only: the scope id is not compared.
        if (std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(pstA)->sin6_addr,
                        &reinterpret_cast<const sockaddr_in6 *>(pstB)->sin6_addr, 16) != 0)
            iDiff |= 8;
    }
    return iDiff;
}

// Readiness as select reports it: a pending error or hang-up counts as ready, so the following
// call sees the failure.
int net_select_recv(int iSock)
{
    return poll_now(iSock, POLLIN, POLLIN | POLLHUP | POLLERR);
}

int net_select_send(int iSock)
{
    return poll_now(iSock, POLLOUT, POLLOUT | POLLERR);
}

int net_set_nonblock(int iSock)
{
    return os_sock_set_nonblock(iSock);
}

// Judges errno as the last call left it, so call it directly after the failed send or receive,
// before anything else can change errno.
int net_check_nonblock_send_recv(void)
{
    // Would block (or interrupted before anything moved): retry later, not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

// pstLocal matters only for IPv4 and pcIfName only for IPv6; iTtl becomes the hop limit there.
// Unicast destinations and other families return 0 with the socket unchanged, so callers need not
// test for multicast first.
int net_set_multicast_option_iface(int iSock, const struct sockaddr *pstDest, const struct sockaddr *pstLocal,
                                   int iTtl, const char *pcIfName)
{
    if (pstDest == nullptr)
        return -1;
    if (pstDest->sa_family == AF_INET)
        return multicast_v4(iSock, reinterpret_cast<const sockaddr_in *>(pstDest), pstLocal, iTtl);
    if (pstDest->sa_family == AF_INET6)
        return multicast_v6(iSock, reinterpret_cast<const sockaddr_in6 *>(pstDest), iTtl, pcIfName);
    return 0;
}

int net_set_multicast_option(int iSock, const struct sockaddr *pstDest, const struct sockaddr *pstLocal, int iTtl)
{
    return net_set_multicast_option_iface(iSock, pstDest, pstLocal, iTtl, nullptr);
}

// Sends until iDone reaches iLen, going to poll only when the socket reports it is full. The
// time-out covers each wait, not the whole call, so a slow peer that keeps taking a little can
// hold the caller far longer than iTimeoutMs.
int net_send_all(int iSock, const void *pvBuf, int iLen, int iTimeoutMs)
{
    if (iLen < 0 || (pvBuf == nullptr && iLen > 0))
        return -1;
    const char *pc = static_cast<const char *>(pvBuf);
    int iDone = 0;
    while (iDone < iLen) {
        const ssize_t lSent = os_sock_send(iSock, pc + iDone, static_cast<size_t>(iLen - iDone), 0);
        if (lSent > 0) {
            iDone += static_cast<int>(lSent);
            continue;
        }
        if (lSent < 0 && errno == EINTR)
            continue;
        if (lSent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        // Full: wait for room, at most iTimeoutMs (poll restarts keep the same deadline).
        const int64_t llDeadline = os_monotonic_us() + static_cast<int64_t>(iTimeoutMs) * 1000;
        for (;;) {
            // Taken anew on every pass, so interrupted polls cannot stretch the wait. With
            // iTimeoutMs at 0 this fails at once on a full socket.
            const int64_t llLeft = llDeadline - os_monotonic_us();
            if (llLeft <= 0)
                return -1;
            os_pollfd stPfd{iSock, POLLOUT, 0};
            // Microseconds are rounded up to whole milliseconds: 1500 left gives 2, and 1 left
            // gives 1. Rounding down would turn the last fraction into a zero time-out and give up
            // early.
            const int iRet = os_sock_poll(&stPfd, 1, static_cast<int>((llLeft + 999) / 1000));
            if (iRet > 0)
                break;   // writable, or an error the next send reports
            if (iRet == 0)
                return -1;
            if (errno != EINTR)
                return -1;
        }
    }
    return iLen;
}
