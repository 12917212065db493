// The relay's state machine driven step by step over loopback TCP pairs (no thread): '$' frames for
// channel c, c + 1 and unknown channels, stray bytes (a stray 'R' among them), oversized frames,
// replies with and without a body, fed whole, cut in two at every byte and one byte at a time.
// Replies must reach the engine in order and unchanged; payloads must reach the session's RTP
// and RTCP ports byte-exact. A reply holding a byte outside the header character set ends the
// relay, so that the engine sees its reply connection close instead of waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_net.h"
#include "rtspi_client.h"
#include "rtspi_client_analyze.h"
#include "scripted_peer.h"

namespace {

constexpr int kChannel = 2;

std::string frame(int iChannel, const std::string &strPayload)
{
    std::string s = "$";
    s += static_cast<char>(iChannel);
    s += static_cast<char>(strPayload.size() >> 8);
    s += static_cast<char>(strPayload.size() & 0xff);
    return s + strPayload;
}

// iMs > 0: bytes just written to the other end are on their way (loopback TCP, not a socket pair).
bool readable(int iSock, int iMs = 0)
{
    os_pollfd st{iSock, POLLIN, 0};
    return os_sock_poll(&st, 1, iMs) > 0;
}

class RelaySteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        client_test::dispatch_lock();
        ASSERT_TRUE(client_test::tcp_pair(aiServer));
        ASSERT_TRUE(client_test::tcp_pair(aiEngine));
        ASSERT_EQ(os_sock_set_nonblock(aiEngine[0]), 0);
        pstNet = rtp_net_open("127.0.0.1", "127.0.0.1", 0, 0, 0, -1, nullptr);
        ASSERT_NE(pstNet, nullptr);
        pstServer = rtsp_conn_create(aiServer[1], AF_INET, 0);
        pstTrans = static_cast<rtspi_trans *>(os_malloc(sizeof(rtspi_trans)));
        pstTrans->pucRecv = static_cast<uint8_t *>(os_malloc(RTSPI_BUF_SIZE));
        pstTrans->pucSend = static_cast<uint8_t *>(os_malloc(RTSPI_BUF_SIZE));
        pstTrans->pstServer = pstServer;
        pstTrans->iPeerSock = aiEngine[0];
        for (auto &st : pstTrans->astSlot) {
            st = {nullptr, -1, -1, 0, 0};
        }
        pstTrans->astSlot[3] = {nullptr, pstNet->iRtpSock, pstNet->iRtcpSock, kChannel, pstNet->usLocalPort};
    }
    void TearDown() override
    {
        os_free(pstTrans->pucRecv);
        os_free(pstTrans->pucSend);
        os_free(pstTrans);
        rtsp_conn_destroy(pstServer);
        rtp_net_close(pstNet);
        for (int i : {0, 1}) {
            os_sock_close(aiServer[i]);
            os_sock_close(aiEngine[i]);
        }
    }

    // Writes the pieces one after the other, running the relay's steps until each is used up.
    bool feed(const std::vector<std::string> &vPieces, int iBufSize)
    {
        for (const std::string &s : vPieces) {
            if (os_sock_send(aiServer[0], s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()) ||
                !readable(aiServer[1], 5000)) {
                return false;
            }
            for (int iSteps = 0; iSteps < 100000; iSteps++) {
                if (pstTrans->iSendLen > 0) {
                    if (rtspi_client_trans(pstTrans, aiEngine[0]) != 0) {
                        return false;
                    }
                } else if (readable(aiServer[1])) {
                    if (rtspi_client_recv(pstTrans, iBufSize) != 0) {
                        bEnded = true;
                        return false;
                    }
                } else {
                    break;
                }
            }
        }
        return true;
    }
    // What reached the engine's end: at least ulWant bytes when they come within 5 s, and
    // anything beyond them that is there already.
    std::string engine_bytes(size_t ulWant)
    {
        std::string s;
        char ac[4096];
        const int64_t llEnd = client_test::now_ms() + 5000;
        for (;;) {
            ssize_t l = os_sock_recv(aiEngine[1], ac, sizeof(ac), 0);
            if (l > 0) {
                s.append(ac, static_cast<size_t>(l));
            } else if (l == 0 || s.size() >= ulWant || client_test::now_ms() >= llEnd ||
                       !readable(aiEngine[1], static_cast<int>(llEnd - client_test::now_ms()))) {
                return s;
            }
        }
    }
    static std::vector<std::string> datagrams(int iSock)
    {
        std::vector<std::string> v;
        char ac[9000];
        ssize_t l;
        while ((l = os_sock_recv(iSock, ac, sizeof(ac), OS_SOCK_DONTWAIT)) >= 0) {
            v.emplace_back(ac, static_cast<size_t>(l));
        }
        return v;
    }

    int aiServer[2] = {-1, -1};
    int aiEngine[2] = {-1, -1};
    rtp_net *pstNet = nullptr;
    rtsp_conn *pstServer = nullptr;
    rtspi_trans *pstTrans = nullptr;
    bool bEnded = false;   // a step of rtspi_client_recv said the relay must end
};

TEST_F(RelaySteps, StreamSplitsIntoRepliesAndDatagrams)
{
    constexpr int kBuf = 256;   // small buffer: the oversized frame stays short enough to cut everywhere
    std::string strBody;
    for (int i = 0; i < 120; i++) {
        strBody += "R$x\x01\n"[i % 5];
    }
    const std::string strReply1 = "RTSP/1.0 200 OK\r\nCSeq: 3\r\ncontent-length : 120\r\n\r\n" + strBody;
    const std::string strReply2 = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    const std::string strOversized(kBuf - 3, 'R');   // L + 4 > buffer: dropped whole, 'R's unread
    const std::string strInput = "xx\r\n" + frame(kChannel, "hello") + frame(kChannel + 1, "rtc") +
                                 frame(9, "R$R$RTSP/1.0 200 OK\r\n") + strReply1 + frame(kChannel, strOversized) +
                                 "junk" + strReply2 + frame(kChannel, "") + "R\x01" "RTS\xff" +
                                 frame(kChannel, std::string(kBuf - 4, 'E'));
    const std::string strEngine = strReply1 + strReply2;
    const std::vector<std::string> vRtp = {"hello", std::string(kBuf - 4, 'E')};
    const std::vector<std::string> vRtcp = {"rtc"};

    std::vector<std::vector<std::string>> vRuns = {{strInput}};
    for (size_t ul = 1; ul < strInput.size(); ul++) {
        vRuns.push_back({strInput.substr(0, ul), strInput.substr(ul)});
    }
    std::vector<std::string> vBytes;
    for (char c : strInput) {
        vBytes.emplace_back(1, c);
    }
    vRuns.push_back(vBytes);
    for (size_t i = 0; i < vRuns.size(); i++) {
        SCOPED_TRACE("run " + std::to_string(i));
        ASSERT_TRUE(feed(vRuns[i], kBuf));
        ASSERT_EQ(engine_bytes(strEngine.size()), strEngine);
        ASSERT_EQ(datagrams(pstNet->iRtpSock), vRtp);
        ASSERT_EQ(datagrams(pstNet->iRtcpSock), vRtcp);
        ASSERT_EQ(pstTrans->iState, RTSPI_IDLE);
    }
}

TEST_F(RelaySteps, FullBufferFrameLimit)
{
    const std::string strFits(8188, 'f');
    const std::string strTooLong(8189, 'R');
    ASSERT_TRUE(feed({frame(kChannel, strTooLong) + frame(kChannel, strFits) + "RTSP/1.0 404 Not Found\r\n\r\n"},
                     RTSPI_BUF_SIZE));
    EXPECT_EQ(datagrams(pstNet->iRtpSock), std::vector<std::string>{strFits});
    EXPECT_EQ(engine_bytes(26), "RTSP/1.0 404 Not Found\r\n\r\n");
}

TEST_F(RelaySteps, ServerCloseOrEndlessLineEndsRelay)
{
    ASSERT_TRUE(feed({"RTSP/1.0 " + std::string(RTSPI_BUF_SIZE - 20, 'a')}, RTSPI_BUF_SIZE));
    ASSERT_EQ(os_sock_send(aiServer[0], "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 30, 0), 30);
    int iRet = 0;
    for (int i = 0; i < 100 && iRet == 0 && readable(aiServer[1], 5000); i++) {
        iRet = rtspi_client_recv(pstTrans, RTSPI_BUF_SIZE);
    }
    EXPECT_EQ(iRet, -1);
}

// A byte outside the header character set: after a stray 'R' it is dropped with what came
// since and the relay reads on; inside a reply (its status line began "RTSP/") the relay ends
// and what it passed on before stays the engine's.
struct BadByteCase {
    const char *pcName;
    std::string strInput;
    std::string strEngine;   // what reaches the engine
    bool bEnds;
};
void PrintTo(const BadByteCase &c, std::ostream *pst) { *pst << c.pcName; }

class RelayBadByte : public RelaySteps, public ::testing::WithParamInterface<BadByteCase> {};

TEST_P(RelayBadByte, EndsRelayOnlyInsideReply)
{
    const BadByteCase &c = GetParam();
    EXPECT_EQ(feed({c.strInput}, RTSPI_BUF_SIZE), !c.bEnds);
    EXPECT_EQ(bEnded, c.bEnds);
    EXPECT_EQ(engine_bytes(c.strEngine.size()), c.strEngine);
}

const std::string kOk = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
const std::string k401 = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayBadByte,
    ::testing::Values(
        BadByteCase{"ChallengeHighAndControlBytes",
                    k401 + "WWW-Authenticate: Digest realm=\"\xff\xfe\", nonce=\"\x01\"\r\n\r\n" + kOk, k401, true},
        BadByteCase{"HeaderNul", k401 + "X-Nul: a" + std::string(1, '\0') + "b\r\n\r\n" + kOk, k401, true},
        BadByteCase{"FirstHeaderByte", "RTSP/1.0 200 OK\r\n\x7f: 1\r\n\r\n" + kOk, "RTSP/1.0 200 OK\r\n", true},
        BadByteCase{"StatusLine", "RTSP/1.0 200 \xc3\xa9\r\n\r\n" + kOk, "", true},
        BadByteCase{"StatusLineVersion", "RTSP/\x01.0 200 OK\r\n\r\n" + kOk, "", true},
        BadByteCase{"StrayR", "R\x01RTS\x1b" + frame(kChannel, "x") + kOk, kOk, false}),
    [](const ::testing::TestParamInfo<BadByteCase> &info) { return std::string(info.param.pcName); });

TEST(RelayHeaderScan, ContentLength)
{
    long l = 0;
    EXPECT_EQ(rtspi_client_header_parse("\r\n", 2, &l), 1);
    EXPECT_EQ(rtspi_client_header_parse("\n", 1, &l), 1);
    EXPECT_EQ(rtspi_client_header_parse("Content-Length: 120\r\n", 21, &l), 0);
    EXPECT_EQ(l, 120);
    EXPECT_EQ(rtspi_client_header_parse("Content-Type: 7\r\n", 17, &l), 0);
    EXPECT_EQ(l, 120);
    EXPECT_EQ(rtspi_client_header_parse("CONTENT-LENGTH:-5\r\n", 19, &l), 0);
    EXPECT_EQ(l, 0);
}

}  // namespace
