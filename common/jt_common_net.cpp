// Address checks and resolution for the application modules, over the OS layer's socket
// helpers and the system resolver. No state, no lock.
#include "jt_common_net.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "jt_common_debug.h"
#include "net_common.h"

namespace {

constexpr int kUrlSchemeLen = 7;    // strlen("rtsp://") == strlen("http://")
constexpr int kPortTextMax = 7;
constexpr int kInterfaceAddrMax = 64;

// freeaddrinfo releases the whole linked list, so entries found by walking ai_next are valid only
// while the owning AddrInfoPtr lives.
struct AddrInfoFree {
    void operator()(addrinfo *pst) const { freeaddrinfo(pst); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Starts from AF_UNSPEC so that a text of either IP version is accepted; on success *piFamily
// tells the caller which sockaddr type the storage holds.
bool bResolve(const char *pcAddr, sockaddr_storage *pstAddr, int *piFamily)
{
    socklen_t uiLen = sizeof(*pstAddr);
    *piFamily = AF_UNSPEC;
    return net_get_sockaddr(pcAddr, 0, piFamily, reinterpret_cast<sockaddr *>(pstAddr), &uiLen, nullptr, 0,
                            nullptr) == 0;
}

// NI_NUMERICHOST gives the address digits without a reverse name lookup. The result is nonzero
// when the text does not fit iOutSize, which both callers turn into -1.
int iNumericText(const sockaddr *pstAddr, socklen_t uiLen, char *pcOut, int iOutSize)
{
    return getnameinfo(pstAddr, uiLen, pcOut, static_cast<socklen_t>(iOutSize), nullptr, 0, NI_NUMERICHOST);
}

}  // namespace

int jt_iCommonNetCheckMulticastAddress(const char *pcAddr)
{
    if (pcAddr == nullptr) {
        return -1;
    }
    sockaddr_storage stAddr{};
    int iFamily = 0;
    if (!bResolve(pcAddr, &stAddr, &iFamily)) {
        JT_ERR("[Address:%s]", pcAddr);   // not resolvable
        return -1;
    }
    if (iFamily == AF_INET) {
        const uint8_t *puc = reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in *>(&stAddr)->sin_addr);
        if (puc[0] >= 224 && puc[0] <= 239) {
            return 0;
        }
        JT_ERR("[Address:%s]", pcAddr);   // IPv4 outside 224.0.0.0/4
        return -1;
    }
    if (iFamily == AF_INET6) {
        if (reinterpret_cast<sockaddr_in6 *>(&stAddr)->sin6_addr.s6_addr[0] == 0xFF) {
            return 0;
        }
        JT_ERR("[Address:%s]", pcAddr);   // IPv6 outside ff00::/8
        return -1;
    }
    JT_ERR("[Address:%s]", pcAddr);   // another family
    return -1;
}

// Finds out whether the address is local by trying a bind on a temporary TCP socket, which is
// closed again whatever the outcome. Nothing is kept open for the caller.
int jt_iCommonNetCheckServerAddress(const char *pcAddr)
{
    if (pcAddr == nullptr) {
        return -1;
    }
    sockaddr_storage stAddr{};
    int iFamily = 0;
    if (!bResolve(pcAddr, &stAddr, &iFamily)) {
        JT_ERR("[Address:%s]", pcAddr);
        return -1;
    }
    int iSock = os_sock_open(iFamily, SOCK_STREAM, 0);
    if (iSock < 0) {
        JT_ERR("[socket:%d]", iSock);
        return -1;
    }
    // bind gets the length of the actual address type, not that of the larger sockaddr_storage.
    socklen_t uiLen = iFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int iRet = os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), uiLen);
    os_sock_close(iSock);
    if (iRet < 0) {
        JT_ERR("[Address:%s]", pcAddr);   // not an address of this host
        return -1;
    }
    return 0;
}

// Takes only the head of the resolver's list. *piFamily is written before the text conversion, so
// it may be set even when the result is -1. With a NULL pcOut or a size of 0 only the family is
// looked up.
int jt_iCommonNetGetAddrInfo(const char *pcHost, int *piFamily, char *pcOut, int iOutSize)
{
    if (pcHost == nullptr || piFamily == nullptr || iOutSize < 0) {
        return -1;
    }
    addrinfo stHints{};
    stHints.ai_family = AF_UNSPEC;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo *pstRaw = nullptr;
    // The list gets its owner only after success, since a failed getaddrinfo leaves nothing to
    // free.
    if (getaddrinfo(pcHost, nullptr, &stHints, &pstRaw) != 0 || pstRaw == nullptr) {
        JT_ERR("[host:%s]", pcHost);
        return -1;
    }
    AddrInfoPtr pstResult(pstRaw);
    *piFamily = pstResult->ai_family;
    if (pstResult->ai_family == AF_INET6) {
        // getnameinfo appends "%zone" for a nonzero scope id; clearing it turns fe80::1%eth0 into
        // fe80::1.
        reinterpret_cast<sockaddr_in6 *>(pstResult->ai_addr)->sin6_scope_id = 0;
    }
    if (pcOut != nullptr && iOutSize > 0 &&
        iNumericText(pstResult->ai_addr, pstResult->ai_addrlen, pcOut, iOutSize) != 0) {
        JT_ERR("[host:%s]", pcHost);
        return -1;
    }
    return 0;
}

// Walks the resolver's list in its own order, counting only entries of the family being searched.
// Unlike jt_iCommonNetGetAddrInfo it needs an output buffer, and it sets *piFamily only on
// success.
int jt_iCommonNetGetIpAddressAndFamily(const char *pcHost, int iWanted, int iIndex, char *pcOut, int iOutSize,
                                       int *piFamily)
{
    if (pcHost == nullptr || pcOut == nullptr || piFamily == nullptr || iIndex < 0 || iOutSize < 0) {
        return -1;
    }
    if (iWanted != 4 && iWanted != 6 && iWanted != 0) {
        return -1;
    }
    // Entries are counted from 1, so index 0 and index 1 both name the first one.
    int iNth = iIndex == 0 ? 1 : iIndex;
    addrinfo stHints{};
    stHints.ai_family = iWanted == 4 ? AF_INET : iWanted == 6 ? AF_INET6 : AF_UNSPEC;
    addrinfo *pstRaw = nullptr;
    if (getaddrinfo(pcHost, nullptr, &stHints, &pstRaw) != 0 || pstRaw == nullptr) {
        JT_ERR("[host:%s]", pcHost);
        return -1;
    }
    AddrInfoPtr pstResult(pstRaw);
    // Family 0: the n-th IPv4 entry, else counting again from 1 among the IPv6 entries.
    const int aiOrder[2] = {iWanted == 6 ? AF_INET6 : AF_INET, iWanted == 0 ? AF_INET6 : AF_UNSPEC};
    const addrinfo *pstFound = nullptr;
    // With family 0, index 2 and a list of one IPv4 and two IPv6 entries, the first pass ends at a
    // count of 1, and the second starts again and takes the second IPv6 entry. With family 4 or 6
    // the AF_UNSPEC slot ends the search.
    for (int iFamily : aiOrder) {
        int iSeen = 0;
        for (const addrinfo *pst = pstResult.get(); pst != nullptr && pstFound == nullptr; pst = pst->ai_next) {
            if (pst->ai_family == iFamily && ++iSeen == iNth) {
                pstFound = pst;
            }
        }
        if (pstFound != nullptr || iFamily == AF_UNSPEC) {
            break;
        }
    }
    if (pstFound == nullptr) {
        JT_ERR("[host:%s][index:%d]", pcHost, iNth);
        return -1;
    }
    if (iOutSize == 0 || iNumericText(pstFound->ai_addr, pstFound->ai_addrlen, pcOut, iOutSize) != 0) {
        JT_ERR("[host:%s]", pcHost);
        return -1;
    }
    *piFamily = pstFound->ai_family;
    return 0;
}

int jt_iCommonNetGetHostUrl(const char *pcUrl, char *pcHost, int iHostSize, uint16_t *pusPort)
{
    if (pcUrl == nullptr || pcHost == nullptr || pusPort == nullptr || iHostSize <= 0) {
        return -1;
    }
    int iUrlLen = static_cast<int>(strnlen(pcUrl, 0x7fffffff));
    if (iUrlLen < kUrlSchemeLen) {
        JT_ERR("[UrlLen:%d]", iUrlLen);
        return -1;
    }
    const char *pcStart = pcUrl + kUrlSchemeLen;
    size_t ulHostLen = 0;
    const char *pcAfter = nullptr;
    // An IPv6 literal contains colons itself, so the brackets must delimit it; the search for ':'
    // or '/' would stop inside the address. Without a closing bracket the rest of the text is the
    // host.
    if (*pcStart == '[') {
        ++pcStart;
        const char *pcClose = strchr(pcStart, ']');
        ulHostLen = pcClose != nullptr ? static_cast<size_t>(pcClose - pcStart) : strlen(pcStart);
        pcAfter = pcClose != nullptr ? pcClose + 1 : pcStart + ulHostLen;
    } else {
        ulHostLen = strcspn(pcStart, ":/");
        pcAfter = pcStart + ulHostLen;
    }
    // At most iHostSize - 1 characters are copied, which leaves room for the terminator.
    size_t ulCopy = ulHostLen < static_cast<size_t>(iHostSize - 1) ? ulHostLen : static_cast<size_t>(iHostSize - 1);
    memcpy(pcHost, pcStart, ulCopy);
    pcHost[ulCopy] = '\0';

    *pusPort = 0;
    if (*pcAfter != ':') {
        return 0;
    }
    char caPort[kPortTextMax + 1] = {};
    size_t ulPortLen = strcspn(pcAfter + 1, "/");
    // The zero-filled buffer keeps the text terminated. Seven digits cannot overflow a long, and a
    // longer number without leading zeros still reads as at least 1000000, so it is refused below.
    memcpy(caPort, pcAfter + 1, ulPortLen < kPortTextMax ? ulPortLen : kPortTextMax);
    long lPort = strtol(caPort, nullptr, 10);
    if (lPort < 0 || lPort >= 65536) {
        JT_ERR("[port:%ld]", lPort);
        return -1;
    }
    *pusPort = static_cast<uint16_t>(lPort);
    return 0;
}

int jt_iCommonNetGetInterfaceNumber(const char *pcAddr, int iLen, char *pcZone)
{
    if (pcAddr == nullptr || pcZone == nullptr || iLen < 0 || iLen > kInterfaceAddrMax) {
        return -1;
    }
    // Only a '%' within iLen counts: fe80::1%eth0 gives eth0 with a length of 12, but -1 with a
    // length of 7.
    size_t ulLen = strnlen(pcAddr, static_cast<size_t>(iLen));
    const char *pcPercent = nullptr;
    for (size_t i = 0; i < ulLen; ++i) {
        // No break here: a later '%' replaces an earlier one, so the last one wins.
        if (pcAddr[i] == '%') {
            pcPercent = pcAddr + i;
        }
    }
    if (pcPercent == nullptr) {
        return -1;
    }
    size_t ulZone = strnlen(pcPercent + 1, JT_ZONE_MAX);
    memcpy(pcZone, pcPercent + 1, ulZone);
    pcZone[ulZone] = '\0';
    return 0;
}
