// RTP transport: port pairs and search, destination ports, interleaved '$' and Base64 framing,
// truncated datagrams, and whole frames on a connection shared with RTSP-like messages.
#include <sys/un.h>
#include "base64.h"
#include "net_common.h"
#include "rtp_codec_audio.h"
#include "rtp_codec_video.h"
#include "rtp_net.h"
#include "rtp_test_helpers.h"
#include "multicast_if.h"

using namespace rtptest;

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";   // the end of an RTSP message head

class Net : public ::testing::Test {
protected:
    void SetUp() override { init_dispatch(); }
};

TEST_F(Net, EvenOddPortPairsAndSearch)
{
    uint16_t usFree = 0;
    {
        port_pair st;
        usFree = st.usPort;
    }
    rtp_net *a = rtp_net_open("127.0.0.1", "127.0.0.1", 0, (uint16_t)(usFree + 1), 0, -1, nullptr);   // odd: rounded down
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->usLocalPort, usFree);
    EXPECT_EQ(rtp_net_open("127.0.0.1", "127.0.0.1", 0, usFree, 0, -1, nullptr), nullptr);   // taken: no search
    udp_sock stOdd((uint16_t)(usFree + 3));   // the next pair's odd port is taken
    rtp_net *b = rtp_net_open("127.0.0.1", "127.0.0.1", 0, (uint16_t)(usFree + 2), 0, -1, nullptr);
    EXPECT_EQ(b, nullptr);
    rtp_net *c = rtp_net_open("127.0.0.1", "127.0.0.1", 0, 0, 0, -1, nullptr);   // search from 1024
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->usLocalPort % 2, 0);
    EXPECT_GE(c->usLocalPort, 1024);
    rtp_net *d = rtp_net_open("127.0.0.1", "127.0.0.1", 0, 0, 0, -1, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_GT(d->usLocalPort, c->usLocalPort);   // the first free pair after the one in use
    EXPECT_EQ(rtp_net_open("127.0.0.1", "no.such.host.invalid", 0, 0, 0, -1, nullptr), nullptr);
    rtp_net_close(a);
    rtp_net_close(c);
    rtp_net_close(d);
    rtp_net_close(nullptr);
}

// A multicast group's port is shared by all on this host who take part: the sender and a viewer
// beside it both bind it, and the loopback interface the group is sent on hands the sender's
// packets to the viewer. A unicast pair stays its owner's.
TEST_F(Net, GroupPortIsSharedByTheSenderAndAViewerOnThisHost)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    uint16_t usFree = 0;
    {
        port_pair st;
        usFree = st.usPort;
    }
    const char *pcGroup = "239.255.42.9";
    rtp_net *pstSender = rtp_net_open("127.0.0.1", pcGroup, usFree, usFree, 1, -1, nullptr);
    ASSERT_NE(pstSender, nullptr);
    rtp_net *pstViewer = rtp_net_open("127.0.0.1", pcGroup, usFree, usFree, 1, -1, nullptr);
    ASSERT_NE(pstViewer, nullptr) << "a viewer on this host cannot bind the group's port";
    EXPECT_EQ(rtp_net_open("127.0.0.1", "127.0.0.1", 0, usFree, 0, -1, nullptr), nullptr);
    uint8_t auc[4 + 12] = {0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(rtp_net_send(pstSender, RTP_NET_RTP, auc, 12), 12);
    EXPECT_NE(rtp_net_select(pstViewer, 5000) & 1, 0);
    uint8_t aucIn[64];
    EXPECT_EQ(rtp_net_recv(pstViewer, RTP_NET_RTP, aucIn, sizeof(aucIn)), 12);
    rtp_net_close(pstViewer);
    rtp_net_close(pstSender);
}

TEST_F(Net, OddDestinationPortIsUsedAsEvenAndZeroSendsNothing)
{
    port_pair stPeer;
    rtp_net *n = rtp_net_open("127.0.0.1", "127.0.0.1", (uint16_t)(stPeer.usPort + 1), 0, 0, -1, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->usRemotePort, stPeer.usPort);
    uint8_t auc[4 + 12] = {0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(rtp_net_send(n, RTP_NET_RTP, auc, 12), 12);
    EXPECT_EQ(rtp_net_send(n, RTP_NET_RTCP, auc, 8), 8);
    std::vector<uint8_t> v;
    EXPECT_EQ(stPeer.pstRtp->recv(v), 12);
    EXPECT_EQ(stPeer.pstRtcp->recv(v), 8);
    n->usRemotePort = 0;
    EXPECT_EQ(rtp_net_send(n, RTP_NET_RTP, auc, 12), 0);
    rtp_net_close(n);
}

TEST_F(Net, InterleavedAndBase64Framing)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    rtp_net *n = rtp_net_open("127.0.0.1", "127.0.0.1", 0, 0, 0, -1, nullptr);
    ASSERT_NE(n, nullptr);
    os_lock_t stMutex;
    os_cre_lock(&stMutex);
    n->pstConnMutex = &stMutex;
    n->usRemotePort = 2;
    n->iConnSock = aiPair[0];
    uint8_t auc[4 + 52];
    for (int i = 0; i < 52; ++i) auc[4 + i] = (uint8_t)i;
    EXPECT_EQ(rtp_net_send(n, RTP_NET_RTCP, auc, 52), 56);
    uint8_t aucIn[200];
    ASSERT_EQ(recv(aiPair[1], aucIn, sizeof(aucIn), 0), 56);
    EXPECT_EQ(aucIn[0], '$');
    EXPECT_EQ(aucIn[1], 3);
    EXPECT_EQ(aucIn[2], 0x00);
    EXPECT_EQ(aucIn[3], 0x34);
    EXPECT_EQ(aucIn[55], 51);

    n->ucFraming = RTP_NET_FRAMING_BASE64;
    EXPECT_EQ(rtp_net_send(n, RTP_NET_RTCP, auc, 52), 76);
    char acText[200] = {};
    ASSERT_EQ(recv(aiPair[1], acText, sizeof(acText), 0), 76);
    unsigned char aucDec[100];
    ASSERT_EQ(base64_dec(acText, 76, aucDec, sizeof(aucDec)), 56);
    EXPECT_EQ(aucDec[0], '$');
    EXPECT_EQ(aucDec[1], 3);
    EXPECT_EQ(aucDec[55], 51);

    // A peer that has gone: the frame fails and the connection is never written again.
    close(aiPair[1]);
    n->ucFraming = 1;
    EXPECT_LT(rtp_net_send(n, RTP_NET_RTP, auc, 52), 0);
    EXPECT_EQ(n->ucConnFailed.load(), 1);
    close(aiPair[0]);
    rtp_net_close(n);
    os_del_lock(&stMutex);
}

TEST_F(Net, TruncatedDatagramIsDropped)
{
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &video_codec_tbl);
    ASSERT_NE(s, nullptr);
    udp_sock stTx;
    pkt_spec p;
    p.vecPayload.assign(9000, 1);   // larger than the receive buffer of 8192
    p.usSeq = 1;
    auto v = build_pkt(p);
    stTx.send_to(s->pstNet->usLocalPort, v.data(), v.size());
    p.vecPayload.assign(10, 2);
    p.usSeq = 2;
    p.ulTs = 1;
    v = build_pkt(p);
    stTx.send_to(s->pstNet->usLocalPort, v.data(), v.size());
    uint32_t ulTs = 0;
    auto ready = [&] {
        rtp_session_lock(s);
        int iRet = rtp_member_find(s, p.ulSsrc) ? (int)rtp_member_find(s, p.ulSsrc)->stFrames.count : 0;
        rtp_session_unlock(s);
        return iRet > 0;
    };
    ASSERT_TRUE(wait_until(ready));
    rtp_session_lock(s);
    rtp_source *pst = rtp_member_find(s, p.ulSsrc);
    EXPECT_EQ(pst->stFrames.count, 1);
    EXPECT_EQ(pst->ulReceived, 1u);
    EXPECT_EQ(rtp_check_frame(s, p.ulSsrc, &ulTs), RTPLIB_ENOMARKER);
    rtp_session_unlock(s);
    rtp_session_close(s);
}

// An interleaved session takes in only what its relay writes: datagrams from its own sockets
// to their own ports on loopback. A stream another program still aims at the port (RTP or
// RTCP) adds no source.
TEST_F(Net, InterleavedSessionReadsOnlyItsRelay)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    os_lock_t stMutex;
    os_cre_lock(&stMutex);
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &ulaw_codec_tbl);
    ASSERT_NE(s, nullptr);
    s->pstNet->pstConnMutex = &stMutex;
    s->pstNet->usRemotePort = 0;
    s->pstNet->iConnSock = aiPair[0];
    const uint16_t usPort = s->pstNet->usLocalPort;
    sockaddr_in stTo{};
    stTo.sin_family = AF_INET;
    stTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto relay = [&](int iSock, uint16_t usTo, const std::vector<uint8_t> &v) {
        stTo.sin_port = htons(usTo);
        os_sock_sendto(iSock, v.data(), v.size(), 0, (sockaddr *)&stTo, sizeof(stTo));
    };
    auto member = [&](uint32_t ulSsrc) {
        rtp_session_lock(s);
        const bool bIn = rtp_member_find(s, ulSsrc) != nullptr;
        rtp_session_unlock(s);
        return bIn;
    };
    auto rtcp_rr = [](uint32_t ulSsrc) {
        return std::vector<uint8_t>{0x80, 201, 0, 1, (uint8_t)(ulSsrc >> 24), (uint8_t)(ulSsrc >> 16),
                                    (uint8_t)(ulSsrc >> 8), (uint8_t)ulSsrc};
    };
    udp_sock stStranger;
    pkt_spec p;
    p.iPt = 0;
    p.ulSsrc = 0xBAD1;
    p.vecPayload.assign(160, 0x7F);
    relay(stStranger.iFd, usPort, build_pkt(p));
    relay(stStranger.iFd, (uint16_t)(usPort + 1), rtcp_rr(0xBAD2));
    p.ulSsrc = 0x600D1;
    relay(s->pstNet->iRtpSock, usPort, build_pkt(p));
    relay(s->pstNet->iRtcpSock, (uint16_t)(usPort + 1), rtcp_rr(0x600D2));
    EXPECT_TRUE(wait_until([&] { return member(0x600D1) && member(0x600D2); }));
    // Each socket reads in order: the stranger's datagrams came in first and were dropped.
    EXPECT_FALSE(member(0xBAD1));
    EXPECT_FALSE(member(0xBAD2));
    rtp_session_close(s);
    close(aiPair[0]);
    close(aiPair[1]);
    os_del_lock(&stMutex);
}

// A player's UDP session takes its sender's stream only: datagrams from the remote port pair
// (RTP and RTCP), none while that port is not known, and from anyone once the check is off. A
// stream another sender still aims at the player's ports is dropped.
TEST_F(Net, PlayerTakesItsSendersPortsOnly)
{
    rtp_net *n = rtp_net_open("127.0.0.1", "127.0.0.1", 0, 0, 0, -1, nullptr);
    ASSERT_NE(n, nullptr);
    port_pair stSender;
    ASSERT_NE(stSender.usPort, 0);
    udp_sock stStranger;
    // The next datagram on a socket: taken (1) or dropped (0); -1 when none came within 3 s.
    auto next = [&](int iChannel) {
        for (int i = 0; i < 300 && (rtp_net_select(n, 10) & iChannel) == 0; ++i) {
        }
        uint8_t aucBuf[16];
        const int iLen = rtp_net_recv(n, iChannel, aucBuf, sizeof(aucBuf));
        return iLen > 0 ? 1 : iLen == RTPLIB_ERR ? 0 : -1;
    };
    struct Case {
        const char *pcName;
        bool bCheck;
        bool bRemoteKnown;   // the remote port is the sender's, else 0
        int iStranger, iSender;
    };
    const Case astCase[] = {
        {"check off", false, true, 1, 1},
        {"remote port not known yet", true, false, 0, 0},
        {"the sender's pair", true, true, 0, 1},
    };
    const uint8_t aucDatagram[8] = {0x80, 0, 0, 1};
    for (const Case &c : astCase) {
        SCOPED_TRACE(c.pcName);
        n->usRemotePort = c.bRemoteKnown ? stSender.usPort : 0;
        rtp_net_peer_ports_only(n, c.bCheck);
        for (int iChannel : {RTP_NET_RTP, RTP_NET_RTCP}) {
            const uint16_t usTo = (uint16_t)(n->usLocalPort + (iChannel == RTP_NET_RTP ? 0 : 1));
            stStranger.send_to(usTo, aucDatagram, sizeof(aucDatagram));
            (iChannel == RTP_NET_RTP ? stSender.pstRtp : stSender.pstRtcp)->send_to(usTo, aucDatagram, sizeof(aucDatagram));
            EXPECT_EQ(next(iChannel), c.iStranger);
            EXPECT_EQ(next(iChannel), c.iSender);
        }
    }
    rtp_net_close(n);
}

// Several sessions and an RTSP-like writer share one connection under its send mutex; the
// reader checks that every '$' frame and every message arrives whole.
TEST_F(Net, NoTornFramesOnASharedConnection)
{
    int aiPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair), 0);
    int iSmall = 4096;   // small buffers force partial writes inside net_send_all
    setsockopt(aiPair[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof(iSmall));
    net_set_nonblock(aiPair[0]);
    os_lock_t stMutex;
    os_cre_lock(&stMutex);
    constexpr int kSessions = 3, kPackets = 1500, kMessages = 300;
    std::vector<rtp_session *> vec;
    for (int i = 0; i < kSessions; ++i) {
        rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, &video_codec_tbl);
        ASSERT_NE(s, nullptr);
        s->pstNet->pstConnMutex = &stMutex;
        s->pstNet->usRemotePort = (uint16_t)(2 * i);
        s->pstNet->iConnSock = aiPair[0];
        vec.push_back(s);
    }
    std::atomic<int> iFrames{0}, iMessages{0}, iBad{0};
    std::thread stReader([&] {
        std::vector<uint8_t> buf;
        uint8_t auc[65536];
        for (;;) {
            ssize_t l = recv(aiPair[1], auc, sizeof(auc), 0);
            if (l <= 0) break;
            buf.insert(buf.end(), auc, auc + l);
            size_t o = 0;
            for (;;) {
                if (buf.size() - o < 4) break;
                if (buf[o] == '$') {
                    size_t n = rd16(&buf[o + 2]);
                    if (buf.size() - o < 4 + n) break;
                    const uint8_t *p = &buf[o + 4];
                    bool bRtp = buf[o + 1] % 2 == 0;
                    if ((p[0] >> 6) != 2 || n < 12) iBad++;
                    if (bRtp) {
                        // The payload repeats the low byte of its sequence number.
                        for (size_t k = 12; k < n; ++k)
                            if (p[k] != (uint8_t)p[3]) {
                                iBad++;
                                break;
                            }
                        iFrames++;
                    }
                    o += 4 + n;
                } else if (buf[o] == 'R') {
                    auto it = std::search(buf.begin() + (long)o, buf.end(), kHeadEnd, kHeadEnd + 4);
                    if (it == buf.end()) break;
                    std::string h(buf.begin() + (long)o, it + 4);
                    size_t ulBody = (size_t)atoi(h.c_str() + h.find("Content-Length: ") + 16);
                    if ((size_t)(buf.end() - (it + 4)) < ulBody) break;
                    for (size_t k = 0; k < ulBody; ++k)
                        if (*(it + 4 + (long)k) != 'b') iBad++;
                    iMessages++;
                    o = (size_t)(it + 4 - buf.begin()) + ulBody;
                } else {
                    iBad++;
                    o = buf.size();
                }
            }
            buf.erase(buf.begin(), buf.begin() + (long)o);
        }
    });
    std::vector<std::thread> vecThreads;
    for (rtp_session *s : vec)
        vecThreads.emplace_back([s] {
            std::vector<uint8_t> v(1400);
            for (int i = 0; i < kPackets; ++i) {
                int iLen = 1 + (i * 37) % 1300;
                std::fill(v.begin(), v.begin() + iLen, (uint8_t)s->usSeq.load());
                ASSERT_GT(rtp_data_send(s, v.data(), iLen, 1, (uint32_t)i, nullptr, nullptr), 0);
            }
        });
    vecThreads.emplace_back([&] {
        for (int i = 0; i < kMessages; ++i) {
            std::string strBody(100 + (i * 13) % 3000, 'b');
            std::string str = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(i) +
                              "\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
            os_lock_proc(&stMutex);
            ASSERT_EQ(net_send_all(aiPair[0], str.data(), (int)str.size(), 2000), (int)str.size());
            os_unlock_proc(&stMutex);
        }
    });
    for (auto &t : vecThreads) t.join();
    for (rtp_session *s : vec) rtp_session_close(s);
    shutdown(aiPair[0], SHUT_WR);
    stReader.join();
    close(aiPair[0]);
    close(aiPair[1]);
    os_del_lock(&stMutex);
    EXPECT_EQ(iBad.load(), 0);
    EXPECT_EQ(iFrames.load(), kSessions * kPackets);
    EXPECT_EQ(iMessages.load(), kMessages);
}

}  // namespace
