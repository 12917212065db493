// Interleaved and tunnelled clients with their relay thread: media of a real RTP session
// through the relay (IPv4 and IPv6) and its receiver reports back as '$' frames on channel
// c + 1, the table of at most four relays, prompt destruction against a silent server, a
// foreign wake-up datagram, session slots, the caller's stop flag, and the reply's time limit
// counted from its request.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "client_rig.h"
#include "jt_common_rtp.h"
#include "rtp_net.h"
#include "rtp_rbuf.h"
#include "rtspi_client_net.h"

using client_test::now_ms;
using client_test::Rig;

namespace {

void noop_callback(rtp_session *, rtp_event *, void *) {}

std::string rtp_packet(uint16_t usSeq, uint32_t ulSsrc)
{
    std::string s(12 + 160, '\x55');
    s[0] = '\x80';
    s[1] = 0;   // PCMU
    s[2] = static_cast<char>(usSeq >> 8);
    s[3] = static_cast<char>(usSeq);
    uint32_t ulTs = usSeq * 160u;
    for (int i = 0; i < 4; i++) {
        s[4 + i] = static_cast<char>(ulTs >> (24 - 8 * i));
        s[8 + i] = static_cast<char>(ulSsrc >> (24 - 8 * i));
    }
    return s;
}

std::string frame(int iChannel, const std::string &strPayload)
{
    std::string s = "$";
    s += static_cast<char>(iChannel);
    s += static_cast<char>(strPayload.size() >> 8);
    s += static_cast<char>(strPayload.size() & 0xff);
    return s + strPayload;
}

// Kind (2 interleaved, 3 tunnelled) and address family: over IPv6 the relay hands the media
// to the session's own port on ::1, where an IPv6 session listens.
class MediaByKind : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(MediaByKind, RtpInAndReceiverReportsOut)
{
    const auto [iKind, iFamily] = GetParam();
    const char *pcLoop = iFamily == AF_INET6 ? "::1" : "127.0.0.1";
    Rig rig(iFamily);
    ASSERT_TRUE(rig.open(iKind, pcLoop));
    uint16_t usPort = 0;
    rtp_session *pstSession =
        jt_pstCommonRtpSessionCreate(pcLoop, &usPort, pcLoop, 6, 1, 512000, 1 << 20, noop_callback, "PCMU", 0, 0);
    ASSERT_NE(pstSession, nullptr);
    ASSERT_EQ(rtspi_client_session_add(rig.pstClient, pstSession), 0);
    // Media and a reply interleaved on the stream connection (kind 3: the GET connection).
    std::string strStream;
    for (uint16_t us = 1; us <= 5; us++) {
        strStream += frame(6, rtp_packet(us, 0xC0FFEE));
    }
    rig.peer.send(rig.iRep, strStream);
    uint32_t ulSsrc = 0;
    os_timeval stWait{10, 0};
    EXPECT_EQ(rtp_get_ssrc(pstSession, &ulSsrc, 1, &stWait), 1);
    EXPECT_EQ(ulSsrc, 0xC0FFEEu);
    // The session's next report is due now; it leaves as a '$' frame on channel 7.
    pstSession->llNextRtcpUs.store(0);
    std::string strOut;
    const int64_t llEnd = now_ms() + 15000;
    while (strOut.find("$\x07") == std::string::npos && now_ms() < llEnd) {
        strOut += rig.peer.read_raw(rig.iRep, 1, 200);
    }
    size_t ul = strOut.find("$\x07");
    ASSERT_NE(ul, std::string::npos);
    ASSERT_GE(strOut.size(), ul + 6);
    EXPECT_EQ(static_cast<uint8_t>(strOut[ul + 5]), 201);   // RR
    EXPECT_EQ(rtspi_client_session_del(rig.pstClient, pstSession), 0);
    EXPECT_EQ(rtspi_client_session_del(rig.pstClient, pstSession), -1);
    jt_vCommonRtpSessionDestroy(pstSession);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MediaByKind, ::testing::Combine(::testing::Values(2, 3), ::testing::Values(AF_INET, AF_INET6)));

TEST(Relay, AtMostFourUntilOneEnds)
{
    std::vector<std::unique_ptr<Rig>> vRigs;
    for (int i = 0; i < 4; i++) {
        vRigs.push_back(std::make_unique<Rig>());
        ASSERT_TRUE(vRigs.back()->open(2));
    }
    EXPECT_EQ(rtspi_client_count(), 4);
    client_test::ScriptedPeer peer;
    EXPECT_EQ(rtspi_client_create("127.0.0.1", peer.port(), "rtsp://127.0.0.1/a"), nullptr);
    // The server closes one connection: that relay ends by itself and frees its entry.
    vRigs[1]->peer.shut(0);
    const int64_t llEnd = now_ms() + 5000;
    while (rtspi_client_count() == 4 && now_ms() < llEnd) {
        std::this_thread::yield();
    }
    rtsp_client *pstFifth = rtspi_client_create("127.0.0.1", peer.port(), "rtsp://127.0.0.1/a");
    EXPECT_NE(pstFifth, nullptr);
    rtspi_client_destroy(pstFifth);
    // The client whose relay ended sees its reply connection closed.
    EXPECT_EQ(rtsp_play(vRigs[1]->pstClient, "rtsp://127.0.0.1/a"), RTSP_CLIENT_ECONN);
}

TEST(Relay, DestroyWithSilentServerIsPrompt)
{
    for (int iKind : {2, 3}) {
        Rig rig;
        ASSERT_TRUE(rig.open(iKind));
        int64_t llStart = now_ms();
        rig.destroy();
        EXPECT_LT(now_ms() - llStart, 100);
        EXPECT_TRUE(rig.peer.closed(0));
    }
}

TEST(Relay, ForeignDatagramChangesNothing)
{
    Rig rig;
    ASSERT_TRUE(rig.open(2));
    int iSock = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(rig.pstClient->pstTrans->usEndPort);
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(os_sock_sendto(iSock, "close", 6, 0, reinterpret_cast<sockaddr *>(&st), sizeof(st)), 6);
    os_sock_close(iSock);
    const std::string u = rig.url("a");
    EXPECT_EQ(rig.exchange([&] { return rtsp_play(rig.pstClient, u.c_str()); }, {"RTSP/1.0 200 OK\r\n\r\n"}), 200);
    EXPECT_EQ(rtspi_client_count(), 1);
}

TEST(Relay, SlotsAndKinds)
{
    Rig rig;
    ASSERT_TRUE(rig.open(2));
    std::vector<rtp_session *> v;
    for (int i = 0; i < 6; i++) {
        uint16_t usPort = 0;
        v.push_back(jt_pstCommonRtpSessionCreate("127.0.0.1", &usPort, "127.0.0.1", static_cast<uint16_t>(2 * i), 1,
                                                 512000, 0, noop_callback, "PCMU", 0, 0));
        ASSERT_NE(v.back(), nullptr);
    }
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(rtspi_client_session_add(rig.pstClient, v[static_cast<size_t>(i)]), i);
    }
    EXPECT_EQ(rtspi_client_session_add(rig.pstClient, v[5]), -1);
    EXPECT_EQ(rtspi_client_session_add_http_post(rig.pstClient, v[5]), -1);   // kind 2
    EXPECT_EQ(rtspi_client_session_del(rig.pstClient, v[2]), 2);
    EXPECT_EQ(v[2]->pstNet->iConnSock.load(), -1);
    EXPECT_EQ(rtspi_client_session_add(rig.pstClient, v[5]), 2);
    for (rtp_session *p : v) {
        rtspi_client_session_del(rig.pstClient, p);
        jt_vCommonRtpSessionDestroy(p);
    }
    EXPECT_EQ(rtspi_client_create("127.0.0.1", rig.peer.port(), "ftp://127.0.0.1/a"), nullptr);
}

std::atomic<bool> g_bStop{false};
bool stopped(void *) { return g_bStop.load(); }

TEST(Relay, StopFlagEndsReplyWait)
{
    for (int iKind : {1, 2}) {
        g_bStop = false;
        rtsp_client_stop stStop{stopped, nullptr};
        Rig rig;
        rig.iKind = iKind;
        rig.pstClient = iKind == 1 ? rtsp_client_create("127.0.0.1", rig.peer.port(), &stStop)
                                   : rtspi_client_create("127.0.0.1", rig.peer.port(), rig.url("a").c_str(), &stStop);
        ASSERT_NE(rig.pstClient, nullptr);
        ASSERT_EQ(rig.peer.accept_conn(), 0);
        auto fut = std::async(std::launch::async, [&] { return rtsp_play(rig.pstClient, "rtsp://127.0.0.1/a"); });
        ASSERT_FALSE(rig.peer.read_message(0).empty());
        int64_t llStart = now_ms();
        g_bStop = true;
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(fut.get(), RTSP_CLIENT_ECONN);
        EXPECT_LT(now_ms() - llStart, 300);
    }
    g_bStop = false;
}

}  // namespace

namespace {

std::atomic<int> g_iPolls{0};
std::atomic<int64_t> g_llStoppedAt{0};
// Says "stop" from its third poll on, so the wait was surely under way.
bool stop_on_third(void *)
{
    if (++g_iPolls < 3) {
        return false;
    }
    int64_t llZero = 0;
    g_llStoppedAt.compare_exchange_strong(llZero, now_ms());
    return true;
}

TEST(Relay, StopFlagEndsConnectWait)
{
    // A listener whose accept queue is full drops further SYNs: connects to it hang.
    int iListen = os_sock_open(AF_INET, SOCK_STREAM, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLen = sizeof(st);
    ASSERT_EQ(os_sock_bind(iListen, reinterpret_cast<sockaddr *>(&st), sizeof(st)), 0);
    ASSERT_EQ(os_sock_listen(iListen, 0), 0);
    ASSERT_EQ(os_sock_name(iListen, reinterpret_cast<sockaddr *>(&st), &iLen), 0);
    std::vector<int> vFill;
    for (int i = 0; i < 3; i++) {
        int iSock = os_sock_open(AF_INET, SOCK_STREAM, 0);
        os_sock_set_nonblock(iSock);
        os_sock_connect(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st));
        vFill.push_back(iSock);
    }
    // Some stacks (Winsock) refuse such a connect at once instead: nothing to stop then.
    os_pollfd stLast{vFill.back(), POLLOUT, 0};
    if (os_sock_poll(&stLast, 1, 200) == 1) {
        for (int i : vFill) {
            os_sock_close(i);
        }
        os_sock_close(iListen);
        GTEST_SKIP() << "connects to a full listener do not hang here";
    }
    for (int iKind : {1, 2}) {
        g_iPolls = 0;
        g_llStoppedAt = 0;
        rtsp_client_stop stStop{stop_on_third, nullptr};
        rtsp_client *c = iKind == 1 ? rtsp_client_create("127.0.0.1", ntohs(st.sin_port), &stStop)
                                    : rtspi_client_create("127.0.0.1", ntohs(st.sin_port), "rtsp://127.0.0.1/a", &stStop);
        const int64_t llEnd = now_ms();
        EXPECT_EQ(c, nullptr);
        ASSERT_NE(g_llStoppedAt.load(), 0);
        EXPECT_LT(llEnd - g_llStoppedAt.load(), 100);
    }
    for (int i : vFill) {
        os_sock_close(i);
    }
    os_sock_close(iListen);
}

}  // namespace

namespace {

// A reply must be whole within the client's time limit counted from its request: a server that
// drips its reply, or sends less body than it announced, gets -11 once the limit is up however
// often a byte arrives.
TEST(Relay, ReplyTimeLimitCountsFromTheRequest)
{
    const std::string strPad(200, 'a');
    struct {
        const char *pcName;
        std::string strAtOnce;
        std::string strDrip;   // a byte every 50 ms
    } const kCases[] = {
        {"dripped_head", "", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Pad: " + strPad},
        {"body_shorter_than_announced",
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: 4000\r\n\r\nv=0\r\n", strPad},
    };
    for (int iKind : {1, 2, 3}) {
        for (const auto &c : kCases) {
            Rig rig;
            ASSERT_TRUE(rig.open(iKind));
            rig.pstClient->iReplyTimeoutMs = 500;
            char acBase[RTSP_CLIENT_CONTENT_BASE], acType[RTSP_CLIENT_CONTENT_TYPE], acBody[RTSP_CLIENT_BODY_MAX + 1];
            int iLen = 0;
            const std::string strUrl = rig.url("a");
            auto fut = std::async(std::launch::async, [&] {
                return rtsp_describe(rig.pstClient, strUrl.c_str(), acBase, acType, &iLen, acBody);
            });
            ASSERT_FALSE(rig.peer.read_message(rig.iReq, 5000, iKind == 3).empty()) << c.pcName;
            const int64_t llStart = now_ms();
            if (!c.strAtOnce.empty()) {
                rig.peer.send(rig.iRep, c.strAtOnce);
            }
            for (size_t i = 0; i < c.strDrip.size() &&
                               fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
                 ++i) {
                rig.peer.send(rig.iRep, c.strDrip.substr(i, 1));
            }
            ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.pcName;
            EXPECT_EQ(fut.get(), RTSP_CLIENT_ECONN) << c.pcName << " kind " << iKind;
            EXPECT_LT(now_ms() - llStart, 1500) << c.pcName << " kind " << iKind;
        }
    }
}

}  // namespace
