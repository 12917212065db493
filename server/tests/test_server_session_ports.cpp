// Multicast port pool: even ports with a free odd neighbour, one set per multicast URL shared by
// its viewers, ports given back with the last viewer or on a failed get, ports another program
// holds are skipped, and a full pool refuses without keeping anything.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jt_server_port.h"

namespace {

// Ports of this test only (below the ephemeral range).
constexpr uint16_t kMin = 25101;   // odd: the first port handed out is 25102
constexpr uint16_t kMax = 25140;

// Holds a UDP port on the wildcard address for the test's life.
class HeldPort {
public:
    explicit HeldPort(int iPort)
    {
        m_iSock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(iPort));
        EXPECT_EQ(bind(m_iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)), 0);
    }
    ~HeldPort() { close(m_iSock); }

private:
    int m_iSock;
};

struct Ports {
    int a[5] = {-2, -2, -2, -2, -2};   // audio, video, FD, OD, TA
    int get(const char *pcUrl, int iKinds) { return jt_iServerPortGet(pcUrl, iKinds, &a[0], &a[1], &a[2], &a[3], &a[4]); }
};

// These tests all bind ports of the one range; ctest runs them one at a time (their resource
// lock), though each is a process of its own.
class PortPool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jt_iServerPortCreate(kMin, kMax, "127.0.0.1"), 0); }
    void TearDown() override { jt_vServerPortDestroy(); }
};

TEST_F(PortPool, NewUrlGetsOneEvenPortPerKindInKindOrder)
{
    Ports p;
    EXPECT_EQ(p.get("rtsp://h/multicast/x", 0x1F), 0);
    EXPECT_EQ(p.a[0], 25102);   // audio first, then video, FD, OD, TA
    EXPECT_EQ(p.a[1], 25104);
    EXPECT_EQ(p.a[2], 25106);
    EXPECT_EQ(p.a[3], 25108);
    EXPECT_EQ(p.a[4], 25110);
    EXPECT_EQ(jt_iServerPortTakenCount(), 5);
    Ports q;
    EXPECT_EQ(q.get("rtsp://h/multicast/y", 0x02 | 0x08), 0);   // video and OD only
    EXPECT_EQ(q.a[0], -1);
    EXPECT_EQ(q.a[1], 25112);
    EXPECT_EQ(q.a[2], -1);
    EXPECT_EQ(q.a[3], 25114);
    EXPECT_EQ(q.a[4], -1);
}

TEST_F(PortPool, ViewersOfOneUrlShareItsPortsAndTheLastGivesThemBack)
{
    Ports p1, p2;
    ASSERT_EQ(p1.get("rtsp://h/multicast/x", 0x03), 0);
    ASSERT_EQ(p2.get("rtsp://h/multicast/x", 0x03), 1);
    EXPECT_EQ(p2.a[0], p1.a[0]);
    EXPECT_EQ(p2.a[1], p1.a[1]);
    EXPECT_EQ(jt_iServerPortRel("rtsp://h/multicast/x"), 1);   // one viewer left
    EXPECT_EQ(jt_iServerPortTakenCount(), 2);
    EXPECT_EQ(jt_iServerPortRel("rtsp://h/multicast/x"), 0);
    EXPECT_EQ(jt_iServerPortTakenCount(), 0);
    EXPECT_EQ(jt_iServerPortRel("rtsp://h/multicast/x"), 0);   // unknown now: nothing happens
    Ports p3;
    EXPECT_EQ(p3.get("rtsp://h/multicast/x", 0x03), 0);       // a new set, the freed ports reused
    EXPECT_EQ(p3.a[0], p1.a[0]);
}

TEST_F(PortPool, PortsHeldElsewhereAreSkipped)
{
    HeldPort stEven(25102);   // the even port taken
    HeldPort stOdd(25105);    // the odd neighbour of the next pair taken
    Ports p;
    ASSERT_EQ(p.get("rtsp://h/multicast/x", 0x01), 0);
    EXPECT_EQ(p.a[0], 25106);
}

TEST_F(PortPool, FullPoolRefusesAndKeepsNothing)
{
    // 25102 .. 25138 are the usable ports: 19 pairs.
    Ports p;
    ASSERT_EQ(p.get("rtsp://h/multicast/a", 0x1F), 0);
    ASSERT_EQ(p.get("rtsp://h/multicast/b", 0x1F), 0);
    ASSERT_EQ(p.get("rtsp://h/multicast/c", 0x1F), 0);
    EXPECT_EQ(jt_iServerPortTakenCount(), 15);
    EXPECT_EQ(p.get("rtsp://h/multicast/d", 0x1F), -1);   // only four pairs left
    EXPECT_EQ(jt_iServerPortTakenCount(), 15);
    EXPECT_EQ(p.get("rtsp://h/multicast/d", 0x0F), 0);    // four kinds fit
    EXPECT_EQ(p.a[3], 25138);                              // the last usable port
    EXPECT_EQ(jt_iServerPortRel("rtsp://h/multicast/a"), 0);
    EXPECT_EQ(jt_iServerPortTakenCount(), 14);
}

TEST_F(PortPool, BadArgumentsAreRefused)
{
    Ports p;
    EXPECT_EQ(p.get("rtsp://h/multicast/x", 0), -1);
    EXPECT_EQ(p.get("rtsp://h/multicast/x", 32), -1);
    EXPECT_EQ(p.get(nullptr, 1), -1);
    int i = 0;
    EXPECT_EQ(jt_iServerPortGet("rtsp://h/multicast/x", 1, &i, &i, &i, nullptr, &i), -1);
    EXPECT_EQ(jt_iServerPortRel(nullptr), -1);
    EXPECT_EQ(jt_iServerPortTakenCount(), 0);
    // Ports outside the pool or odd are not marked free.
    vRelEmptyPort(25103);
    vRelEmptyPort(25100);
    vRelEmptyPort(25140);
    EXPECT_EQ(jt_iServerPortTakenCount(), 0);
    EXPECT_EQ(jt_iServerPortCreate(0, 10, "127.0.0.1"), -1);
    EXPECT_EQ(jt_iServerPortCreate(10, 10, "127.0.0.1"), -1);
    EXPECT_EQ(jt_iServerPortCreate(10, 20, nullptr), -1);
}

}  // namespace
