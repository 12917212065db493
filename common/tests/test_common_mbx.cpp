// Loopback mailboxes: create, second bind, post and receive, foreign datagrams dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "jt_common_mbx.h"
#include "os_socket.h"

namespace {

// Runs the loopback mailbox calls against real sockets. The fixture opens a mailbox on a port the
// system picks, usBoundPort asks the socket which port that was, and m_usPort keeps the answer so
// that a test can aim a second bind or a foreign datagram at the same mailbox. Messages are posted
// through the mailbox's own descriptor and read back from it, which is what sets them apart from
// datagrams of another socket.
uint16_t usBoundPort(int iSock)
{
    sockaddr_in stAddr{};
    socklen_t uiLen = sizeof(stAddr);
    EXPECT_EQ(os_sock_name(iSock, reinterpret_cast<sockaddr *>(&stAddr), &uiLen), 0);
    return ntohs(stAddr.sin_port);
}

class Mailbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_iMbx = jt_iCommonMbxCreate(0);   // the system picks a free loopback port
        ASSERT_GE(m_iMbx, 0);
        m_usPort = usBoundPort(m_iMbx);
    }
    void TearDown() override
    {
        // gtest runs TearDown even when an assertion in SetUp failed, so a mailbox that was never
        // opened must be skipped here.
        if (m_iMbx >= 0) {
            EXPECT_EQ(jt_iCommonMbxDestroy(m_iMbx), 0);
        }
    }
    int m_iMbx = -1;
    uint16_t m_usPort = 0;
};

TEST_F(Mailbox, BoundToLoopbackAndPortTakenOnce)
{
    sockaddr_in stAddr{};
    socklen_t uiLen = sizeof(stAddr);
    ASSERT_EQ(os_sock_name(m_iMbx, reinterpret_cast<sockaddr *>(&stAddr), &uiLen), 0);
    EXPECT_EQ(stAddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The fixture still holds this port, so a second mailbox on it must be refused.
    EXPECT_EQ(jt_iCommonMbxCreate(m_usPort), -1);
}

TEST_F(Mailbox, PostAndReceiveWholeMessages)
{
    // Length 5 includes the terminating zero, so the received bytes can be compared as a C string.
    ASSERT_EQ(jt_iCommonMbxSend(m_iMbx, "play", 5), 5);
    ASSERT_EQ(jt_iCommonMbxSend(m_iMbx, "stop", 5), 5);
    char caBuf[16] = {};
    ASSERT_EQ(jt_iCommonMbxRecv(m_iMbx, caBuf, sizeof(caBuf)), 5);
    EXPECT_STREQ(caBuf, "play");
    ASSERT_EQ(jt_iCommonMbxRecv(m_iMbx, caBuf, sizeof(caBuf)), 5);
    EXPECT_STREQ(caBuf, "stop");
}

TEST_F(Mailbox, DatagramFromAnotherSocketIsDropped)
{
    int iForeign = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iForeign, 0);
    sockaddr_in stTo{};
    stTo.sin_family = AF_INET;
    stTo.sin_port = htons(m_usPort);
    stTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(os_sock_sendto(iForeign, "play", 5, 0, reinterpret_cast<sockaddr *>(&stTo), sizeof(stTo)), 5);
    os_sock_close(iForeign);
    // Posted after the foreign one, so a receive that returns at all has skipped it.
    ASSERT_EQ(jt_iCommonMbxSend(m_iMbx, "stop", 5), 5);
    char caBuf[16] = {};
    ASSERT_EQ(jt_iCommonMbxRecv(m_iMbx, caBuf, sizeof(caBuf)), 5);
    EXPECT_STREQ(caBuf, "stop");
}

TEST_F(Mailbox, BadArgumentsFail)
{
    char caBuf[4];
    EXPECT_EQ(jt_iCommonMbxSend(m_iMbx, nullptr, 5), -1);
    EXPECT_EQ(jt_iCommonMbxSend(m_iMbx, "x", 0), -1);
    EXPECT_EQ(jt_iCommonMbxRecv(m_iMbx, nullptr, 4), -1);
    EXPECT_EQ(jt_iCommonMbxRecv(m_iMbx, caBuf, 0), -1);
    // Text and length are valid here, which leaves the descriptor as the one reason to fail.
    EXPECT_EQ(jt_iCommonMbxSend(-1, "x", 1), -1);
}

}  // namespace
