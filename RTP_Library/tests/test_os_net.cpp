// Socket helpers: address conversion and comparison, readiness and non-blocking checks, whole
// writes, and the multicast options read back with getsockopt.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_common.h"
#include "multicast_if.h"
#include "wrapper_sys.h"

namespace {

// Builds an IPv4 socket address from numeric text and a port in host order. Text that inet_pton
// rejects leaves the address at zero, so callers pass literals only.
sockaddr_in v4(const char *pcAddr, uint16_t usPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(usPort);
    inet_pton(AF_INET, pcAddr, &a.sin_addr);
    return a;
}

// The scope is passed as a number because inet_pton takes no "%zone" suffix. It stays 0 unless a
// test needs a link-local zone or an interface index.
sockaddr_in6 v6(const char *pcAddr, uint16_t usPort, uint32_t ulScope = 0)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(usPort);
    a.sin6_scope_id = ulScope;
    inet_pton(AF_INET6, pcAddr, &a.sin6_addr);
    return a;
}

// Taking a void pointer lets sockaddr_in, sockaddr_in6 and sockaddr_storage be passed alike. The
// result points into the caller's object and lives no longer than it.
const sockaddr *sa(const void *p)
{
    return static_cast<const sockaddr *>(p);
}

// --- addresses -----------------------------------------------------------------------------

TEST(NetAddr, SetPortAndHeaderLength)
{
    sockaddr_in a = v4("10.0.0.1", 1);
    sockaddr_in6 b = v6("::1", 1);
    // Ports go in as host order and are stored in network order, hence the ntohs in each check.
    EXPECT_EQ(net_set_sockaddr_port(reinterpret_cast<sockaddr *>(&a), 554), 0);
    EXPECT_EQ(ntohs(a.sin_port), 554);
    EXPECT_EQ(net_set_sockaddr_port(reinterpret_cast<sockaddr *>(&b), 65535), 0);
    EXPECT_EQ(ntohs(b.sin6_port), 65535);
    EXPECT_EQ(net_set_sockaddr_port(nullptr, 1), -1);
    // 20 is the IPv4 header without options and 40 the fixed IPv6 header. A family that is neither
    // gives 0.
    EXPECT_EQ(net_get_iph_len(sa(&a)), 20);
    EXPECT_EQ(net_get_iph_len(sa(&b)), 40);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(net_get_iph_len(&other), 0);
}

TEST(NetAddr, GetSockaddrOfHosts)
{
    sockaddr_storage st{};
    int iFamily = AF_UNSPEC;
    socklen_t iLen = sizeof(st);
    char acText[INET6_ADDRSTRLEN];
    // A start value that no check expects shows that the call really writes 0 for an address
    // without a zone.
    uint32_t ulScope = 99;
    ASSERT_EQ(net_get_sockaddr("127.0.0.1", 8554, &iFamily, reinterpret_cast<sockaddr *>(&st), &iLen, acText,
                               sizeof(acText), &ulScope), 0);
    EXPECT_EQ(iFamily, AF_INET);
    EXPECT_EQ(iLen, sizeof(sockaddr_in));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&st)->sin_port), 8554);
    EXPECT_STREQ(acText, "127.0.0.1");
    EXPECT_EQ(ulScope, 0u);

    // The length is the buffer's size on input and the address's size on output. The call above
    // left 16 in it, too little for IPv6, so it is set again before each call.
    iLen = sizeof(st);
    // iFamily still holds AF_INET here and the call must turn it into AF_INET6: when a host is
    // given, the family is a result and not a filter.
    ASSERT_EQ(net_get_sockaddr("::1", 0, &iFamily, reinterpret_cast<sockaddr *>(&st), &iLen, acText, sizeof(acText),
                               &ulScope), 0);
    EXPECT_EQ(iFamily, AF_INET6);
    EXPECT_EQ(iLen, sizeof(sockaddr_in6));
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6 *>(&st)->sin6_port), 0) << "port 0 is not written";
    EXPECT_STREQ(acText, "::1");

    // A zone gives the scope id; the numeric text has no zone.
    iLen = sizeof(st);
    ASSERT_EQ(net_get_sockaddr("fe80::1%lo", 5004, &iFamily, reinterpret_cast<sockaddr *>(&st), &iLen, acText,
                               sizeof(acText), &ulScope), 0);
    EXPECT_EQ(ulScope, if_nametoindex("lo"));
    EXPECT_STREQ(acText, "fe80::1");
    EXPECT_EQ(reinterpret_cast<sockaddr_in6 *>(&st)->sin6_scope_id, if_nametoindex("lo"));
}

TEST(NetAddr, GetSockaddrFailures)
{
    // A sockaddr_in has 16 bytes and a sockaddr_in6 has 28, so this buffer makes IPv6 results fail
    // for lack of room.
    sockaddr_in small{};
    int iFamily = AF_UNSPEC;
    socklen_t iLen = sizeof(small);
    EXPECT_EQ(net_get_sockaddr("::1", 1, &iFamily, reinterpret_cast<sockaddr *>(&small), &iLen, nullptr, 0, nullptr), -1)
        << "an IPv6 address does not fit in 16 bytes";
    iLen = sizeof(small);
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // network.
    EXPECT_EQ(net_get_sockaddr("no-such-host.invalid", 1, &iFamily, reinterpret_cast<sockaddr *>(&small), &iLen,
                               nullptr, 0, nullptr), -1);
    // Without a host the family selects the wildcard address, and AF_UNIX has none.
    iFamily = AF_UNIX;
    iLen = sizeof(small);
    EXPECT_EQ(net_get_sockaddr(nullptr, 1, &iFamily, reinterpret_cast<sockaddr *>(&small), &iLen, nullptr, 0, nullptr), -1);
    iFamily = AF_INET6;
    iLen = sizeof(small);
    EXPECT_EQ(net_get_sockaddr(nullptr, 1, &iFamily, reinterpret_cast<sockaddr *>(&small), &iLen, nullptr, 0, nullptr), -1)
        << "the IPv6 wildcard needs 28 bytes";
}

TEST(NetAddr, GetSockaddrWildcard)
{
    sockaddr_storage st;
    // The filler makes the zero checks below meaningful: a wildcard address or scope id that was
    // never written would read as 0xAB bytes.
    std::memset(&st, 0xAB, sizeof(st));
    int iFamily = AF_INET;
    socklen_t iLen = sizeof(st);
    char acText[INET6_ADDRSTRLEN];
    ASSERT_EQ(net_get_sockaddr(nullptr, 6970, &iFamily, reinterpret_cast<sockaddr *>(&st), &iLen, acText, sizeof(acText),
                               nullptr), 0);
    const sockaddr_in *p4 = reinterpret_cast<sockaddr_in *>(&st);
    EXPECT_EQ(p4->sin_family, AF_INET);
    EXPECT_EQ(p4->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(p4->sin_port), 6970);
    EXPECT_STREQ(acText, "0.0.0.0");

    iFamily = AF_INET6;
    iLen = sizeof(st);
    // Text and scope outputs are optional, so null pointers here must not make the call fail.
    ASSERT_EQ(net_get_sockaddr(nullptr, 6971, &iFamily, reinterpret_cast<sockaddr *>(&st), &iLen, nullptr, 0, nullptr), 0);
    const sockaddr_in6 *p6 = reinterpret_cast<sockaddr_in6 *>(&st);
    EXPECT_EQ(iLen, sizeof(sockaddr_in6));
    EXPECT_EQ(p6->sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&p6->sin6_addr));
    EXPECT_EQ(ntohs(p6->sin6_port), 6971);
    EXPECT_EQ(p6->sin6_scope_id, 0u);
}

TEST(NetAddr, GetAddrstr)
{
    // Scope 3 need not be a real interface, as it is only read back from the structure.
    sockaddr_in6 a = v6("fe80::abcd", 5004, 3);
    uint16_t usPort = 0;
    int iFamily = 0;
    uint32_t ulScope = 0;
    char acText[INET6_ADDRSTRLEN];
    ASSERT_EQ(net_get_addrstr(sa(&a), &usPort, &iFamily, &ulScope, acText, sizeof(acText)), 0);
    EXPECT_EQ(usPort, 5004);
    EXPECT_EQ(iFamily, AF_INET6);
    EXPECT_EQ(ulScope, 3u);
    EXPECT_STREQ(acText, "fe80::abcd");

    sockaddr_in b = v4("192.0.2.7", 80);
    ASSERT_EQ(net_get_addrstr(sa(&b), &usPort, &iFamily, &ulScope, acText, sizeof(acText)), 0);
    EXPECT_EQ(usPort, 80);
    EXPECT_EQ(iFamily, AF_INET);
    // The variable still held 3 from the IPv6 call, so IPv4 has to clear it.
    EXPECT_EQ(ulScope, 0u);
    EXPECT_STREQ(acText, "192.0.2.7");
    EXPECT_EQ(net_get_addrstr(sa(&b), nullptr, nullptr, nullptr, nullptr, 0), 0);

    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(net_get_addrstr(&other, &usPort, &iFamily, &ulScope, acText, sizeof(acText)), -1);
    EXPECT_EQ(net_get_addrstr(nullptr, &usPort, &iFamily, &ulScope, acText, sizeof(acText)), -1);
    char acTiny[4];
    EXPECT_EQ(net_get_addrstr(sa(&b), nullptr, nullptr, nullptr, acTiny, sizeof(acTiny)), -1);
}

// One comparison and its result code: 0 equal, 1 a null address, 2 different families, 4 different
// ports, 8 different addresses. The last two add up, so 12 means both. With bNullA set, a null
// pointer is passed in place of stA.
struct diff_case {
    const char *pcName;
    sockaddr_storage stA;
    sockaddr_storage stB;
    bool bNullA;
    int iExpect;
};

// Widens either address type to sockaddr_storage so that one table can hold both families. The
// bytes behind the shorter structure stay zero.
template <typename T>
sockaddr_storage store(const T &a)
{
    sockaddr_storage st{};
    std::memcpy(&st, &a, sizeof(a));
    return st;
}

TEST(NetAddr, DiffSockaddrTable)
{
    const diff_case aCases[] = {
        {"one NULL", store(v4("10.0.0.1", 1)), store(v4("10.0.0.1", 1)), true, 1},
        {"families differ", store(v4("10.0.0.1", 1)), store(v6("::1", 1)), false, 2},
        {"address and port differ", store(v4("10.0.0.1", 1)), store(v4("10.0.0.2", 2)), false, 12},
        {"port differs", store(v4("10.0.0.1", 1)), store(v4("10.0.0.1", 2)), false, 4},
        {"address differs", store(v4("10.0.0.1", 1)), store(v4("10.0.0.2", 1)), false, 8},
        {"IPv4 equal", store(v4("10.0.0.1", 1)), store(v4("10.0.0.1", 1)), false, 0},
        {"IPv6 equal", store(v6("2001:db8::1", 9)), store(v6("2001:db8::1", 9)), false, 0},
        {"IPv6 scope ignored", store(v6("fe80::1", 9, 1)), store(v6("fe80::1", 9, 2)), false, 0},
        {"IPv6 address differs", store(v6("2001:db8::1", 9)), store(v6("2001:db8::2", 9)), false, 8},
        {"IPv6 both differ", store(v6("2001:db8::1", 9)), store(v6("2001:db8::2", 10)), false, 12},
    };
    for (const diff_case &c : aCases) {
        EXPECT_EQ(net_diff_sockaddr(c.bNullA ? nullptr : sa(&c.stA), sa(&c.stB)), c.iExpect) << c.pcName;
        // The comparison must give the same code in both directions. The null row is left out,
        // since stA is only a placeholder there.
        if (!c.bNullA) {
            EXPECT_EQ(net_diff_sockaddr(sa(&c.stB), sa(&c.stA)), c.iExpect) << c.pcName << " (swapped)";
        }
    }
    EXPECT_EQ(net_diff_sockaddr(nullptr, nullptr), 1);
}

// The result is 0 for the same address, 1 for different ones and -1 if either text cannot be
// parsed. AI_NUMERICHOST rules out a name lookup, so the bad texts fail without asking a resolver.
TEST(NetAddr, DiffAddr)
{
    EXPECT_EQ(net_diff_addr("127.0.0.1", "127.0.0.1", AI_NUMERICHOST), 0);
    EXPECT_EQ(net_diff_addr("127.0.0.1", "127.0.0.2", AI_NUMERICHOST), 1);
    EXPECT_EQ(net_diff_addr("::1", "127.0.0.1", AI_NUMERICHOST), 1);
    EXPECT_EQ(net_diff_addr("fe80::1%lo", "fe80::1", AI_NUMERICHOST), 0) << "scope not compared";
    EXPECT_EQ(net_diff_addr("not-an-address", "127.0.0.1", AI_NUMERICHOST), -1);
    EXPECT_EQ(net_diff_addr("127.0.0.1", "not-an-address", AI_NUMERICHOST), -1);
}

// --- readiness, non-blocking, whole writes ---------------------------------------------------

// Moves a descriptor above 1023, where an fd_set could not hold it.
int above_1023(int iFd)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // The duplicate below needs a soft limit above 1500. An unprivileged process may raise it up
    // to the hard limit, and the new value then holds for the rest of the test process.
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // Takes the lowest free number from 1500 up. The original is closed either way, so the caller
    // owns only the returned descriptor. On failure that is -1, which the callers' checks against
    // 1023 catch.
    const int iHigh = fcntl(iFd, F_DUPFD_CLOEXEC, 1500);
    close(iFd);
    return iHigh;
}

TEST(NetIo, SelectRecvSendAboveDescriptor1023)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, aiPair), 0);
    const int iHigh = above_1023(aiPair[0]);
    ASSERT_GT(iHigh, 1023);
    // Nothing has been sent yet, so the socket is not readable, while its empty send buffer makes
    // it writable at once.
    EXPECT_EQ(net_select_recv(iHigh), 0);
    EXPECT_EQ(net_select_send(iHigh), 1);
    ASSERT_EQ(send(aiPair[1], "x", 1, 0), 1);
    EXPECT_EQ(net_select_recv(iHigh), 1);
    close(iHigh);
    close(aiPair[1]);
    // iHigh is now just a number. No descriptor may be opened between the close and this check, or
    // the number could become valid again.
    EXPECT_EQ(net_select_recv(iHigh), 0) << "a closed descriptor is not ready";
    EXPECT_EQ(net_select_send(-1), 0);
}

TEST(NetIo, NonblockAndWouldBlockCheck)
{
    const int iSock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iSock, 0);
    ASSERT_EQ(net_set_nonblock(iSock), 0);
    EXPECT_NE(fcntl(iSock, F_GETFL) & O_NONBLOCK, 0);
    char c;
    // Nothing was ever sent to this socket, so recv fails at once and sets errno for the next
    // check. A blocking socket would hang here.
    ASSERT_EQ(recv(iSock, &c, 1, 0), -1);
    EXPECT_EQ(net_check_nonblock_send_recv(), 0) << "would block";
    // The helper judges by errno alone, so real errors can be staged by setting it. Unlike "would
    // block", they give -1.
    errno = ECONNRESET;
    EXPECT_EQ(net_check_nonblock_send_recv(), -1);
    errno = EBADF;
    EXPECT_EQ(net_check_nonblock_send_recv(), -1);
    close(iSock);
    EXPECT_EQ(net_set_nonblock(iSock), -1);
}

TEST(NetIo, SendAllWritesEverythingThroughAFullSocket)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    const int iHigh = above_1023(aiPair[0]);
    ASSERT_GT(iHigh, 1023);
    ASSERT_EQ(net_set_nonblock(iHigh), 0);
    // 4 MiB is meant to exceed what the socket buffers take, so the sender has to wait for room
    // and carry on from where it stopped.
    std::vector<unsigned char> aucData(4 << 20);
    // The i >> 12 term changes the pattern every 4096 bytes. Offset 4096 holds 1 where offset 0
    // holds 0, so a lost or repeated block shows in the comparison.
    for (size_t i = 0; i < aucData.size(); ++i)
        aucData[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    std::vector<unsigned char> aucGot;
    // Only this thread touches aucGot until the join, so the vector needs no lock.
    std::thread reader([&] {
        unsigned char aucBuf[65536];
        while (aucGot.size() < aucData.size()) {
            pollfd p{aiPair[1], POLLIN, 0};
            // The time limit ends the thread if the sender stops early; without it the join below
            // could wait forever.
            if (poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t n = recv(aiPair[1], aucBuf, sizeof(aucBuf), 0);
            if (n <= 0)
                break;
            aucGot.insert(aucGot.end(), aucBuf, aucBuf + n);
        }
    });
    // This has to be EXPECT: an ASSERT would return before the join, and destroying a thread that
    // is still joinable terminates the program.
    EXPECT_EQ(net_send_all(iHigh, aucData.data(), static_cast<int>(aucData.size()), 5000), static_cast<int>(aucData.size()));
    reader.join();
    EXPECT_TRUE(aucGot == aucData);
    close(iHigh);
    close(aiPair[1]);
}

TEST(NetIo, SendAllTimesOut)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    ASSERT_EQ(net_set_nonblock(aiPair[0]), 0);
    std::vector<char> acData(8 << 20, 'x');   // more than the socket buffers hold; nobody reads
    const int64_t llStart = os_monotonic_us();
    // The buffers accept part of the data before the wait begins, yet the result is -1 and not the
    // count sent so far.
    EXPECT_EQ(net_send_all(aiPair[0], acData.data(), static_cast<int>(acData.size()), 200), -1);
    const int64_t llSpent = os_monotonic_us() - llStart;
    // The timeout was 200 ms. The lower bound of 150 ms shows that the call did wait, and the
    // upper bound of 3 s leaves room for a slow machine.
    EXPECT_GE(llSpent, 150000);
    EXPECT_LT(llSpent, 3000000);
    close(aiPair[0]);
    close(aiPair[1]);
}

TEST(NetIo, SendAllFailsWhenThePeerIsGone)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    close(aiPair[1]);
    // MSG_NOSIGNAL: no SIGPIPE kills the test.
    EXPECT_EQ(net_send_all(aiPair[0], "abc", 3, 100), -1);
    // With nothing to send the result is 0, even though the peer is gone.
    EXPECT_EQ(net_send_all(aiPair[0], "abc", 0, 100), 0);
    close(aiPair[0]);
    EXPECT_EQ(net_send_all(-1, "abc", 3, 100), -1);
}

// --- multicast options ---------------------------------------------------------------------

int int_opt(int iSock, int iLevel, int iName)
{
    // The sentinel is a value none of the options read here can have, so a failed getsockopt
    // cannot pass for a real setting.
    int v = -12345;
    socklen_t n = sizeof(v);
    if (getsockopt(iSock, iLevel, iName, &v, &n) != 0)
        return -12345;
    // If the system returns a single byte, the other bytes of v still hold the sentinel. With 7
    // written over 0xFFFFCFC7, v is 0xFFFFCF07 on a little-endian machine, and the cast keeps just
    // the 7.
    if (n == 1)
        return static_cast<unsigned char>(v);
    return v;
}

TEST(NetMulticast, Ipv4OptionsReadBack)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    const int iSock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iSock, 0);
    const sockaddr_in dest = v4("239.1.2.3", 5004);
    const sockaddr_in local = v4("127.0.0.1", 0);
    // For IPv4 the interface is chosen by the local address, so no name is passed. The checks
    // below read back the TTL, the switched-off loopback, the interface and finally the
    // membership.
    ASSERT_EQ(net_set_multicast_option_iface(iSock, sa(&dest), sa(&local), 7, nullptr), 0);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IP, IP_MULTICAST_TTL), 7);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    in_addr ifAddr{};
    socklen_t n = sizeof(ifAddr);
    ASSERT_EQ(getsockopt(iSock, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, &n), 0);
    EXPECT_EQ(ifAddr.s_addr, htonl(INADDR_LOOPBACK));
    // Joined already: joining the same group again on the same interface fails.
    ip_mreq req{};
    req.imr_multiaddr = dest.sin_addr;
    req.imr_interface = local.sin_addr;
    EXPECT_NE(setsockopt(iSock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)), 0);
    close(iSock);
}

TEST(NetMulticast, Ipv4UnicastLeavesTheSocketUntouched)
{
    const int iSock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iSock, 0);
    // The values are read first and compared afterwards, so the test does not rely on the system's
    // defaults.
    const int iTtl = int_opt(iSock, IPPROTO_IP, IP_MULTICAST_TTL);
    const int iLoop = int_opt(iSock, IPPROTO_IP, IP_MULTICAST_LOOP);
    for (const char *pcDest : {"10.1.2.3", "223.255.255.255", "127.0.0.1"}) {
        const sockaddr_in dest = v4(pcDest, 5004);
        const sockaddr_in local = v4("127.0.0.1", 0);
        EXPECT_EQ(net_set_multicast_option_iface(iSock, sa(&dest), sa(&local), 9, nullptr), 0) << pcDest;
    }
    EXPECT_EQ(int_opt(iSock, IPPROTO_IP, IP_MULTICAST_TTL), iTtl);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IP, IP_MULTICAST_LOOP), iLoop);
    close(iSock);
}

TEST(NetMulticast, Ipv4FirstFailingOptionFails)
{
    const int iSock = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in dest = v4("239.1.2.4", 5004);
    const sockaddr_in local = v4("192.0.2.99", 0);   // on no interface: IP_MULTICAST_IF fails
    EXPECT_EQ(net_set_multicast_option_iface(iSock, sa(&dest), sa(&local), 1, nullptr), -1);
    close(iSock);
    // A bad descriptor must fail in the variant without an interface name too.
    EXPECT_EQ(net_set_multicast_option(-1, sa(&dest), nullptr, 1), -1);
}

// The name in ipv6_mcast_interface is shared by the whole process. The fixture saves it before
// each test and puts it back afterwards, so tests may overwrite it freely. Each test also gets a
// fresh IPv6 socket and the index of the loopback interface.
class NetMulticast6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(acSaved, 0, sizeof(acSaved));
        // The copy is taken before the first ASSERT, because googletest runs TearDown even when
        // SetUp fails, and TearDown writes this buffer back.
        std::memcpy(acSaved, ipv6_mcast_interface, sizeof(acSaved));
        iSock = socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(iSock, 0);
        uiLo = if_nametoindex("lo");
        ASSERT_NE(uiLo, 0u);
    }
    void TearDown() override
    {
        std::memcpy(ipv6_mcast_interface, acSaved, sizeof(acSaved));
        close(iSock);
    }
    char acSaved[NET_IFNAME_MAX];
    // Stays -1 until SetUp opens the socket, so TearDown never closes a descriptor that belongs to
    // something else.
    int iSock = -1;
    unsigned int uiLo = 0;
};

TEST_F(NetMulticast6, ScopeIdWinsOverTheProcessInterface)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    // Both names, this one and the argument below, belong to no interface. Index uiLo can
    // therefore come only from the scope id of the destination.
    std::strcpy(ipv6_mcast_interface, "no-such-if0");
    const sockaddr_in6 dest = v6("ff15::1:2", 5004, uiLo);
    ASSERT_EQ(net_set_multicast_option_iface(iSock, sa(&dest), nullptr, 5, "no-such-if1"), 0);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(uiLo));
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 5);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
}

TEST_F(NetMulticast6, InterfaceNameThenProcessInterface)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    std::strcpy(ipv6_mcast_interface, "no-such-if0");
    const sockaddr_in6 dest = v6("ff15::1:3", 5004, 0);
    // With scope 0 the name argument is next in line, and it must win over the unusable
    // process-wide name.
    ASSERT_EQ(net_set_multicast_option_iface(iSock, sa(&dest), nullptr, 3, "lo"), 0);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(uiLo));

    // A new socket is needed, since the first one already has its interface set to loopback and
    // would satisfy the check regardless.
    const int iOther = socket(AF_INET6, SOCK_DGRAM, 0);
    std::strcpy(ipv6_mcast_interface, "lo");
    const sockaddr_in6 dest2 = v6("ff15::1:4", 5004, 0);
    // An empty name counts as no name, so the choice falls through to the process-wide interface.
    ASSERT_EQ(net_set_multicast_option_iface(iOther, sa(&dest2), nullptr, 4, ""), 0);
    EXPECT_EQ(int_opt(iOther, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(uiLo));
    EXPECT_EQ(int_opt(iOther, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 4);
    close(iOther);
}

TEST_F(NetMulticast6, NoInterfaceAnywhereGivesIndexZero)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    // With this cleared, all three sources are empty: no scope id, no name argument and no
    // process-wide name.
    ipv6_mcast_interface[0] = '\0';
    const sockaddr_in6 dest = v6("ff15::1:5", 5004, 0);
    // Index 0 lets the routing table choose; joining may then fail on a host without a
    // multicast route, so only the interface option is checked here.
    net_set_multicast_option_iface(iSock, sa(&dest), nullptr, 2, nullptr);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_IF), 0);
}

TEST_F(NetMulticast6, UnicastLeavesTheSocketUntouched)
{
    std::strcpy(ipv6_mcast_interface, "lo");
    const int iIf = int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_IF);
    const int iHops = int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS);
    const int iLoop = int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP);
    // IPv6 multicast is ff00::/8. fe00::1 differs from it by a single bit of the first byte, so a
    // test of fewer than all eight bits would take it for multicast.
    for (const char *pcDest : {"::1", "2001:db8::1", "fe80::1", "fe00::1"}) {
        // Scope, name and hop count are all usable, so an address wrongly treated as multicast
        // would alter the options read back below.
        const sockaddr_in6 dest = v6(pcDest, 5004, uiLo);
        EXPECT_EQ(net_set_multicast_option_iface(iSock, sa(&dest), nullptr, 9, "lo"), 0) << pcDest;
    }
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_IF), iIf);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), iHops);
    EXPECT_EQ(int_opt(iSock, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), iLoop);
}

TEST_F(NetMulticast6, OtherFamilyIsNotMulticast)
{
    sockaddr other{};
    other.sa_family = AF_UNIX;
    // A family without multicast counts as success with nothing to do, whereas a missing
    // destination is an error.
    EXPECT_EQ(net_set_multicast_option_iface(iSock, &other, nullptr, 1, nullptr), 0);
    EXPECT_EQ(net_set_multicast_option_iface(iSock, nullptr, nullptr, 1, nullptr), -1);
}

}  // namespace
