// Multicast delivery through net_set_multicast_option_iface between two network namespaces
// that the test makes itself (a veth pair, private addresses inside the namespaces only). The
// sender and the receiver run in forked children that enter their namespace with setns. Needs
// root, as CI has; without it the test fails rather than skips.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "net_common.h"
#include "multicast_if.h"
#include "wrapper_sys.h"

namespace {

constexpr uint16_t kPort = 45004;
constexpr int kWaitMs = 5000;

int run(const std::string &sCmd)
{
    const int iStatus = std::system((sCmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// Forks a child that enters the namespace and returns fn()'s result as its exit code.
pid_t spawn_in(const std::string &sNs, const std::function<int()> &fn)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int iFd = open(("/run/netns/" + sNs).c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0 || setns(iFd, CLONE_NEWNET) != 0)
        _exit(90);
    close(iFd);
    _exit(fn());
}

// Exit code of the child, or -1 when it did not end within the time (it is killed then).
int wait_child(pid_t pid, int iTimeoutMs)
{
    const int64_t llDeadline = os_monotonic_us() + static_cast<int64_t>(iTimeoutMs) * 1000;
    for (;;) {
        int iStatus = 0;
        const pid_t r = waitpid(pid, &iStatus, WNOHANG);
        if (r == pid)
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        if (r < 0 || os_monotonic_us() > llDeadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &iStatus, 0);
            return -1;
        }
        os_delay(10);
    }
}

// Two namespaces joined by a veth pair: A (receiver) and B (sender).
class NetnsPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string sId = std::to_string(getpid());
        sNsA = "qcos" + sId + "a";
        sNsB = "qcos" + sId + "b";
        sIfA = "qcv" + sId + "a";
        sIfB = "qcv" + sId + "b";
        ASSERT_EQ(run("ip netns add " + sNsA), 0) << "cannot create a network namespace (root needed)";
        bNsA = true;
        ASSERT_EQ(run("ip netns add " + sNsB), 0);
        bNsB = true;
        ASSERT_EQ(run("ip link add " + sIfA + " netns " + sNsA + " type veth peer name " + sIfB + " netns " + sNsB), 0);
        for (const auto &[sNs, sIf, sHost] : {std::tuple{sNsA, sIfA, std::string("1")}, std::tuple{sNsB, sIfB, std::string("2")}}) {
            ASSERT_EQ(run("ip -n " + sNs + " link set lo up"), 0);
            ASSERT_EQ(run("ip -n " + sNs + " addr add 10.77.0." + sHost + "/24 dev " + sIf), 0);
            ASSERT_EQ(run("ip -n " + sNs + " -6 addr add fd77::" + sHost + "/64 dev " + sIf + " nodad"), 0);
            ASSERT_EQ(run("ip -n " + sNs + " link set " + sIf + " multicast on up"), 0);
            ASSERT_EQ(run("ip -n " + sNs + " route add 224.0.0.0/4 dev " + sIf), 0);
        }
    }

    void TearDown() override
    {
        if (bNsA)
            run("ip netns del " + sNsA);   // takes the veth pair with it
        if (bNsB)
            run("ip netns del " + sNsB);
    }

    // Runs the receiver in A and, once it has joined, the sender in B; returns the receiver's
    // exit code (0 when the datagram arrived).
    int deliver(const std::function<int(int)> &receiver, const std::function<int()> &sender);

    std::string sNsA, sNsB, sIfA, sIfB;
    bool bNsA = false, bNsB = false;
};

// Receiver: binds the port, joins the group through the helper, tells the parent it is ready,
// then waits (bounded) for the sender's datagram.
int receive_one(int iFamily, const sockaddr *pstGroup, const sockaddr *pstLocal, const char *pcIfName,
                const char *pcExpect, int iReadyFd, int iWaitMs = kWaitMs)
{
    const int iSock = socket(iFamily, SOCK_DGRAM, 0);
    if (iSock < 0)
        return 10;
    const int iOne = 1;
    setsockopt(iSock, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_storage stBind{};
    socklen_t iBindLen;
    if (iFamily == AF_INET) {
        sockaddr_in *p = reinterpret_cast<sockaddr_in *>(&stBind);
        p->sin_family = AF_INET;
        p->sin_port = htons(kPort);
        iBindLen = sizeof(*p);
    } else {
        sockaddr_in6 *p = reinterpret_cast<sockaddr_in6 *>(&stBind);
        p->sin6_family = AF_INET6;
        p->sin6_port = htons(kPort);
        iBindLen = sizeof(*p);
    }
    if (bind(iSock, reinterpret_cast<sockaddr *>(&stBind), iBindLen) != 0)
        return 11;
    if (net_set_multicast_option_iface(iSock, pstGroup, pstLocal, 1, pcIfName) != 0)
        return 12;
    if (write(iReadyFd, "R", 1) != 1)
        return 13;
    const int64_t llDeadline = os_monotonic_us() + iWaitMs * 1000LL;
    for (;;) {
        const int64_t llLeft = (llDeadline - os_monotonic_us()) / 1000;
        if (llLeft <= 0)
            return 14;   // nothing arrived in time
        pollfd p{iSock, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(llLeft)) <= 0)
            continue;
        char acBuf[64] = {};
        const ssize_t n = recv(iSock, acBuf, sizeof(acBuf) - 1, 0);
        if (n > 0 && std::strcmp(acBuf, pcExpect) == 0)
            return 0;
    }
}

// Sender: sets the options through the helper and sends the datagram every 50 ms until killed
// or the time is up.
int send_repeatedly(int iFamily, const sockaddr *pstGroup, socklen_t iGroupLen, const sockaddr *pstLocal,
                    const char *pcIfName, const char *pcProcessIf, const char *pcText)
{
    if (pcProcessIf != nullptr)
        std::snprintf(ipv6_mcast_interface, sizeof(ipv6_mcast_interface), "%s", pcProcessIf);
    const int iSock = socket(iFamily, SOCK_DGRAM, 0);
    if (iSock < 0)
        return 20;
    if (net_set_multicast_option_iface(iSock, pstGroup, pstLocal, 1, pcIfName) != 0)
        return 21;
    for (int i = 0; i < kWaitMs / 50; ++i) {
        if (sendto(iSock, pcText, std::strlen(pcText) + 1, 0, pstGroup, iGroupLen) < 0)
            return 22;
        os_delay(50);
    }
    return 0;
}

int NetnsPair::deliver(const std::function<int(int)> &receiver, const std::function<int()> &sender)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
        return -2;
    const pid_t pidRx = spawn_in(sNsA, [&] { return receiver(aiPipe[1]); });
    close(aiPipe[1]);
    pollfd p{aiPipe[0], POLLIN, 0};
    char c = 0;
    const bool bReady = poll(&p, 1, kWaitMs) == 1 && read(aiPipe[0], &c, 1) == 1 && c == 'R';
    close(aiPipe[0]);
    const pid_t pidTx = bReady ? spawn_in(sNsB, sender) : -1;
    const int iRx = wait_child(pidRx, kWaitMs + 2000);
    if (pidTx > 0) {
        kill(pidTx, SIGKILL);
        wait_child(pidTx, 2000);
    }
    return iRx;
}

template <typename T>
const sockaddr *sa(const T &a)
{
    return reinterpret_cast<const sockaddr *>(&a);
}

sockaddr_in v4(const char *pcAddr, uint16_t usPort)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(usPort);
    inet_pton(AF_INET, pcAddr, &a.sin_addr);
    return a;
}

sockaddr_in6 v6(const char *pcAddr, uint16_t usPort, uint32_t ulScope)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(usPort);
    a.sin6_scope_id = ulScope;
    inet_pton(AF_INET6, pcAddr, &a.sin6_addr);
    return a;
}

TEST_F(NetnsPair, Ipv4MulticastCrossesTheVethPair)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    const sockaddr_in group = v4("239.77.0.1", kPort);
    const sockaddr_in localA = v4("10.77.0.1", 0);
    const sockaddr_in localB = v4("10.77.0.2", 0);
    const int iRx = deliver(
        [&](int iReady) { return receive_one(AF_INET, sa(group), sa(localA), nullptr, "hello-v4", iReady); },
        [&] { return send_repeatedly(AF_INET, sa(group), sizeof(group), sa(localB), nullptr, nullptr, "hello-v4"); });
    EXPECT_EQ(iRx, 0) << "receiver exit code (14: nothing arrived)";
}

TEST_F(NetnsPair, Ipv4NotDeliveredWithoutJoining)
{
    // Control: a receiver whose "group" is a unicast address gets no options and no membership,
    // so the sender's datagrams must not reach it.
    const sockaddr_in group = v4("239.77.0.1", kPort);
    const sockaddr_in unicast = v4("10.77.0.1", kPort);
    const sockaddr_in localB = v4("10.77.0.2", 0);
    const int iRx = deliver(
        [&](int iReady) { return receive_one(AF_INET, sa(unicast), nullptr, nullptr, "hello-v4", iReady, 1000); },
        [&] { return send_repeatedly(AF_INET, sa(group), sizeof(group), sa(localB), nullptr, nullptr, "hello-v4"); });
    EXPECT_EQ(iRx, 14) << "nothing may arrive without the membership";
}

TEST_F(NetnsPair, Ipv6MulticastByInterfaceNameAndProcessInterface)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    // The receiver names its interface; the sender leaves it to ipv6_mcast_interface.
    const sockaddr_in6 group = v6("ff15::77", kPort, 0);
    const std::string sIfA2 = sIfA, sIfB2 = sIfB;
    const int iRx = deliver(
        [&](int iReady) { return receive_one(AF_INET6, sa(group), nullptr, sIfA2.c_str(), "hello-v6", iReady); },
        [&] { return send_repeatedly(AF_INET6, sa(group), sizeof(group), nullptr, nullptr, sIfB2.c_str(), "hello-v6"); });
    EXPECT_EQ(iRx, 0) << "receiver exit code (14: nothing arrived)";
}

TEST_F(NetnsPair, Ipv6MulticastByScopeId)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    // Interface indexes are per namespace: each child looks its own up after entering it.
    const std::string sIfA2 = sIfA, sIfB2 = sIfB;
    const int iRx = deliver(
        [&](int iReady) {
            const sockaddr_in6 group = v6("ff12::78", kPort, if_nametoindex(sIfA2.c_str()));
            return receive_one(AF_INET6, sa(group), nullptr, "no-such-if", "scoped", iReady);
        },
        [&] {
            const sockaddr_in6 group = v6("ff12::78", kPort, if_nametoindex(sIfB2.c_str()));
            return send_repeatedly(AF_INET6, sa(group), sizeof(group), nullptr, "no-such-if", "no-such-if", "scoped");
        });
    EXPECT_EQ(iRx, 0) << "receiver exit code (14: nothing arrived)";
}

}  // namespace
