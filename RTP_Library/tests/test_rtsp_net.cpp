// Line and frame I/O of an RTSP connection over socketpairs: lines and '$' frames split at
// every byte, peers closing mid-line or mid-frame, Base64 groups straddling reads (ffmpeg's
// captured tunnel stream), whole sends larger than the format buffer, concurrent frames and
// replies that never interleave, and a send cut short that fails the connection for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rtsp_analyze.h"
#include "rtsp_net.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connected socketpair: end 0 is the connection under test, end 1 the peer.
struct Pair {
    int aiFd[2] = {-1, -1};
    rtsp_conn *pstConn = nullptr;
    Pair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiFd) == 0) {
            pstConn = rtsp_conn_create(aiFd[0], AF_INET, 0);
            timeval stTv{10, 0};   // a test that goes wrong ends instead of hanging
            setsockopt(aiFd[0], SOL_SOCKET, SO_RCVTIMEO, &stTv, sizeof(stTv));
        }
    }
    ~Pair()
    {
        rtsp_conn_destroy(pstConn);
        close_peer();
        if (aiFd[0] >= 0) {
            close(aiFd[0]);
        }
    }
    void close_peer()
    {
        if (aiFd[1] >= 0) {
            close(aiFd[1]);
            aiFd[1] = -1;
        }
    }
};

// Waits (bounded) until the reader end has taken every byte written so far.
bool drained(int iReaderFd)
{
    const auto tEnd = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < tEnd) {
        int iQueued = 0;
        if (ioctl(iReaderFd, FIONREAD, &iQueued) != 0 || iQueued == 0) {
            return true;
        }
        poll(nullptr, 0, 1);
    }
    return false;
}

// Writes the pieces one after the other from a thread, each only after the reader has taken the
// previous one, so that the reader really sees the data split where the pieces end (the last
// piece is not waited for: the reader may leave it unread). Closes the
// peer at the end when bClose.
class Feeder {
public:
    Feeder(Pair &stPair, std::vector<std::string> vPieces, bool bClose)
        : m_thread([&stPair, vPieces = std::move(vPieces), bClose] {
              for (size_t i = 0; i < vPieces.size(); i++) {
                  const std::string &st = vPieces[i];
                  if (send(stPair.aiFd[1], st.data(), st.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(st.size())) {
                      break;
                  }
                  if (i + 1 < vPieces.size() && !drained(stPair.aiFd[0])) {
                      break;
                  }
              }
              if (bClose) {
                  shutdown(stPair.aiFd[1], SHUT_WR);
              }
          })
    {
    }
    ~Feeder() { m_thread.join(); }

private:
    std::thread m_thread;
};

std::vector<std::string> split_at(const std::string &st, size_t ulAt)
{
    return {st.substr(0, ulAt), st.substr(ulAt)};
}

std::string read_file(const std::string &stRel)
{
    std::ifstream stIn(std::string(QC_SOURCE_DIR) + "/" + stRel, std::ios::binary);
    std::stringstream stSs;
    stSs << stIn.rdbuf();
    return stSs.str();
}

}  // namespace

TEST(RtspRecvLine, LinesSplitAtEveryByte)
{
    const std::string stMsg = "OPTIONS * RTSP/1.0\r\nCSeq: 1\n\r\n";
    for (size_t ulAt = 1; ulAt < stMsg.size(); ulAt++) {
        Pair stPair;
        Feeder stFeed(stPair, split_at(stMsg, ulAt), true);
        char acBuf[64];
        EXPECT_EQ(recvline(stPair.pstConn, acBuf, sizeof(acBuf)), 20) << ulAt;
        EXPECT_STREQ(acBuf, "OPTIONS * RTSP/1.0\r\n");
        EXPECT_EQ(recvline(stPair.pstConn, acBuf, sizeof(acBuf)), 8);
        EXPECT_STREQ(acBuf, "CSeq: 1\n");
        EXPECT_EQ(recvline(stPair.pstConn, acBuf, sizeof(acBuf)), 2);
        EXPECT_EQ(recvline(stPair.pstConn, acBuf, sizeof(acBuf)), -1);   // closed
    }
}

TEST(RtspRecvLine, BufferBoundaryAndClosedPeer)
{
    struct Case {
        std::string stInput;
        int iSize;
        int iExpect;
    };
    const Case astCases[] = {
        {"123456\n", 8, 7},        // length below the size: fits with its NUL
        {"1234567\n", 8, -2},      // would need 9 bytes
        {"12345678", 8, -2},       // exactly size bytes without LF
        {"abc", 8, -1},            // peer closes mid-line
        {"", 8, -1},
        {"x\n", 0, -2},
    };
    for (const auto &stCase : astCases) {
        Pair stPair;
        Feeder stFeed(stPair, {stCase.stInput}, true);
        std::vector<char> vBuf(static_cast<size_t>(stCase.iSize) + 1, '#');
        EXPECT_EQ(recvline(stPair.pstConn, vBuf.data(), stCase.iSize), stCase.iExpect) << stCase.stInput;
        EXPECT_EQ(vBuf[static_cast<size_t>(stCase.iSize)], '#') << "wrote past the buffer";
    }
}

TEST(RtspRecvInterleaved, FrameSplitAtEveryByte)
{
    const std::string stFrame = std::string("$\x01\x00\x07", 4) + "payload" + "OPTIONS";
    for (size_t ulAt = 1; ulAt < 11; ulAt++) {
        Pair stPair;
        Feeder stFeed(stPair, split_at(stFrame, ulAt), true);
        unsigned char aucBuf[RTSP_INTERLEAVED_HDR + 16];
        int iLen = -1;
        ASSERT_EQ(recvinterleaved(stPair.pstConn, aucBuf, 16, &iLen), 0) << ulAt;
        EXPECT_EQ(iLen, 7);
        EXPECT_EQ(aucBuf[1], 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(aucBuf) + 4, 7), "payload");
        // A text byte comes back alone for the line reader.
        ASSERT_EQ(recvinterleaved(stPair.pstConn, aucBuf, 16, &iLen), 1);
        EXPECT_EQ(iLen, 1);
        EXPECT_EQ(aucBuf[0], 'O');
    }
}

TEST(RtspRecvInterleaved, RefusesOversizeAndTruncatedFrames)
{
    struct Case {
        std::string stInput;
        int iMax;
        int iExpect;
        int iLen;
    };
    const Case astCases[] = {
        {std::string("$\x00\x00\x00", 4), 0, 0, 0},            // empty frame
        {std::string("$\x00\x00\x08", 4) + "12345678", 8, 0, 8},
        {std::string("$\x00\x00\x09", 4) + "123456789", 8, -1, 0},
        {std::string("$\x00\xff\xff", 4), 8196, -1, 0},        // longer than the maximum
        {std::string("$\x00\x00\x08", 4) + "1234", 8, -1, 0},  // peer closes mid-payload
        {std::string("$\x00", 2), 8, -1, 0},                   // peer closes mid-header
    };
    for (const auto &stCase : astCases) {
        Pair stPair;
        Feeder stFeed(stPair, {stCase.stInput}, true);
        std::vector<unsigned char> vBuf(RTSP_INTERLEAVED_HDR + static_cast<size_t>(stCase.iMax));
        int iLen = -5;
        EXPECT_EQ(recvinterleaved(stPair.pstConn, vBuf.data(), stCase.iMax, &iLen), stCase.iExpect);
        if (stCase.iExpect == 0) {
            EXPECT_EQ(iLen, stCase.iLen);
        }
    }
}

TEST(RtspRecvBuf, WholeCountOrClosed)
{
    Pair stPair;
    Feeder stFeed(stPair, {"ab", "cde", "f"}, true);
    char acBuf[8];
    EXPECT_EQ(recvbuf(stPair.pstConn, acBuf, 5), 5);
    EXPECT_EQ(std::string(acBuf, 5), "abcde");
    EXPECT_EQ(recvbuf(stPair.pstConn, acBuf, 3), 0);   // one byte, then the peer closed
}

TEST(RtspRecvBase64Line, CapturedTunnelStreamInOddPieces)
{
    const std::string stStream = read_file("RTP_Library/tests/fixtures/rtsp/ffmpeg_http_post_stream.b64");
    ASSERT_GT(stStream.size(), 100u);
    for (size_t ulPiece : {1u, 3u, 5u, 7u, 13u}) {
        SCOPED_TRACE(ulPiece);
        std::vector<std::string> vPieces;
        for (size_t i = 0; i < stStream.size(); i += ulPiece) {
            vPieces.push_back(stStream.substr(i, ulPiece));
        }
        Pair stPair;
        Feeder stFeed(stPair, vPieces, true);
        // Read it as the engine does: the left-over bytes of one line begin the next.
        std::vector<std::string> vMethods;
        std::string stCarry;
        bool bRequestLine = true;
        for (int iGuard = 0; iGuard < 200; iGuard++) {
            char acLine[768];
            char acRest[3];
            int iRest = sizeof(acRest);
            std::string stLine;
            size_t ulLf = stCarry.find('\n');
            if (ulLf != std::string::npos) {   // a whole line already in the left-over bytes
                stLine = stCarry.substr(0, ulLf + 1);
                stCarry.erase(0, ulLf + 1);
            } else {
                int iLen = recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest);
                if (iLen == -1) {
                    break;   // the stream ended
                }
                ASSERT_GT(iLen, 0);
                stLine = stCarry + std::string(acLine, static_cast<size_t>(iLen));
                stCarry.assign(acRest, static_cast<size_t>(iRest));
            }
            if (bRequestLine) {
                vMethods.push_back(stLine.substr(0, stLine.find(' ')));
                auto pstWork = std::make_unique<rtsp_workarea>();
                std::vector<char> v(stLine.begin(), stLine.end());
                v.push_back('\0');
                EXPECT_GE(rtsp_request_parse(pstWork.get(), v.data(), static_cast<int>(stLine.size())), 0) << stLine;
                bRequestLine = false;
            } else if (stLine == "\r\n") {
                bRequestLine = true;
            }
        }
        EXPECT_EQ(vMethods, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}));
    }
}

TEST(RtspRecvBase64Line, RestBytesLineLimitAndClose)
{
    {
        // "ab\ncd" = YWIKY2Q= : the LF lies in the first group with no byte after it... use
        // "a\nbc" = YQpiYw== : LF is the second byte of the first group, "b" follows it.
        Pair stPair;
        Feeder stFeed(stPair, {"YQpi", "Yw=="}, true);
        char acLine[16];
        char acRest[3];
        int iRest = sizeof(acRest);
        EXPECT_EQ(recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest), 2);
        EXPECT_STREQ(acLine, "a\n");
        EXPECT_EQ(iRest, 1);
        EXPECT_STREQ(acRest, "b");
        iRest = sizeof(acRest);
        EXPECT_EQ(recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest), -1);   // "c" then closed
    }
    {
        // "\nxy" = CnH5 -> LF first, two bytes left over.
        Pair stPair;
        Feeder stFeed(stPair, {"CnF5"}, true);
        char acLine[16];
        char acRest[3];
        int iRest = sizeof(acRest);
        EXPECT_EQ(recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest), 1);
        EXPECT_EQ(iRest, 2);
        EXPECT_STREQ(acRest, "qy");
    }
    {
        // "abcdef\n" needs 8 bytes with its NUL; a 7-byte buffer is refused.
        Pair stPair;
        Feeder stFeed(stPair, {"YWJjZGVmCg=="}, true);
        char acLine[7];
        char acRest[3];
        int iRest = sizeof(acRest);
        EXPECT_EQ(recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest), -2);
    }
    {
        // Groups that decode to nothing cannot keep the reader for ever.
        Pair stPair;
        Feeder stFeed(stPair, {std::string(4 * 64, '=')}, false);
        char acLine[16];
        char acRest[3];
        int iRest = sizeof(acRest);
        EXPECT_EQ(recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest), -2);
    }
    {
        Pair stPair;
        char acLine[8];
        char acRest[2];
        int iRest = sizeof(acRest);   // too small for two bytes and a NUL
        EXPECT_EQ(recvbase64line(stPair.pstConn, acLine, sizeof(acLine), acRest, &iRest), -1);
    }
}

TEST(RtspSendLine, LongMessageGoesOutWhole)
{
    Pair stPair;
    const std::string stBody(10000, 's');
    std::string stGot;
    std::thread stReader([&] {
        char acBuf[4096];
        while (stGot.size() < stBody.size() + 40) {
            ssize_t l = recv(stPair.aiFd[1], acBuf, sizeof(acBuf), 0);
            if (l <= 0) {
                break;
            }
            stGot.append(acBuf, static_cast<size_t>(l));
            if (stGot.size() >= 20 + stBody.size() && stGot.compare(stGot.size() - 4, 4, "END\n") == 0) {
                break;
            }
        }
    });
    const int iSent = sendline(stPair.pstConn, "RTSP/1.0 200 OK\r\n\r\n%sEND\n", stBody.c_str());
    stReader.join();
    EXPECT_EQ(iSent, static_cast<int>(19 + stBody.size() + 4));
    EXPECT_EQ(stGot, "RTSP/1.0 200 OK\r\n\r\n" + stBody + "END\n");
    // Beyond the largest message: refused, nothing sent, the connection still usable.
    const std::string stHuge(RTSP_SENDLINE_MAX + 1, 'h');
    EXPECT_EQ(sendline(stPair.pstConn, "%s", stHuge.c_str()), -1);
    EXPECT_EQ(stPair.pstConn->iFailed.load(), 0);
    int iQueued = -1;
    ioctl(stPair.aiFd[1], FIONREAD, &iQueued);
    EXPECT_EQ(iQueued, 0);
}

TEST(RtspSendLine, FramesAndRepliesNeverInterleave)
{
    Pair stPair;
    constexpr int kSenders = 4;
    constexpr int kFrames = 300;
    std::atomic<int> iErrors{0};
    int iFramesSeen = 0;
    int iRepliesSeen = 0;
    // The reader checks every '$' frame (payload bytes all equal to the channel) and every
    // reply (a line of 'r' closed by LF) whole.
    std::thread stReader([&] {
        rtsp_conn *pstPeer = rtsp_conn_create(stPair.aiFd[1], AF_INET, 0);
        std::vector<unsigned char> vBuf(RTSP_INTERLEAVED_HDR + 2000);
        while (iFramesSeen < kSenders * kFrames || iRepliesSeen < kFrames) {
            int iLen = 0;
            int iRet = recvinterleaved(pstPeer, vBuf.data(), 2000, &iLen);
            if (iRet == 0) {
                for (int i = 0; i < iLen; i++) {
                    if (vBuf[RTSP_INTERLEAVED_HDR + static_cast<size_t>(i)] != vBuf[1]) {
                        iErrors++;
                        break;
                    }
                }
                iFramesSeen++;
            } else if (iRet == 1 && vBuf[0] == 'R') {
                char acLine[2048];
                int iLine = recvline(pstPeer, acLine, sizeof(acLine));
                if (iLine != 1001 || std::strspn(acLine, "r") != 1000) {
                    iErrors++;
                }
                iRepliesSeen++;
            } else {
                iErrors++;
                break;
            }
        }
        rtsp_conn_destroy(pstPeer);
    });
    std::vector<std::thread> vSenders;
    for (int s = 0; s < kSenders; s++) {
        vSenders.emplace_back([&, s] {
            std::vector<unsigned char> vFrame(RTSP_INTERLEAVED_HDR + 1500);
            for (int i = 0; i < kFrames; i++) {
                int iLen = 100 + (i * 37 + s * 101) % 1400;
                vFrame[0] = '$';
                vFrame[1] = static_cast<unsigned char>(s * 2);
                vFrame[2] = static_cast<unsigned char>(iLen >> 8);
                vFrame[3] = static_cast<unsigned char>(iLen & 0xff);
                std::memset(vFrame.data() + 4, s * 2, static_cast<size_t>(iLen));
                if (sendbuf(stPair.pstConn, vFrame.data(), iLen + 4) != iLen + 4) {
                    iErrors++;
                }
            }
        });
    }
    const std::string stReply = "R" + std::string(1000, 'r');
    for (int i = 0; i < kFrames; i++) {
        if (sendline(stPair.pstConn, "%s\n", stReply.c_str()) != 1002) {
            iErrors++;
        }
    }
    for (auto &t : vSenders) {
        t.join();
    }
    stReader.join();
    EXPECT_EQ(iErrors.load(), 0);
    EXPECT_EQ(iFramesSeen, kSenders * kFrames);
    EXPECT_EQ(iRepliesSeen, kFrames);
}

TEST(RtspSendLine, SendCutShortFailsTheConnectionForGood)
{
    {
        Pair stPair;
        stPair.close_peer();
        EXPECT_EQ(sendline(stPair.pstConn, "RTSP/1.0 200 OK\r\n\r\n"), -1);
        EXPECT_EQ(stPair.pstConn->iFailed.load(), 1);
        EXPECT_EQ(sendbuf(stPair.pstConn, "$\0\0\0", 4), -1);
    }
    {
        // A peer that stops reading: the frame cannot go out whole within the send time-out,
        // so the connection is failed and nothing more is written after the torn part. The
        // socket has a send time-out as the engine and the client give theirs.
        Pair stPair;
        timeval stTv{0, 200000};
        setsockopt(stPair.aiFd[0], SOL_SOCKET, SO_SNDTIMEO, &stTv, sizeof(stTv));
        int iSmall = 4096;
        setsockopt(stPair.aiFd[0], SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof(iSmall));
        setsockopt(stPair.aiFd[1], SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall));
        std::vector<unsigned char> vBig(1 << 20, 'x');
        const auto tStart = Clock::now();
        EXPECT_EQ(sendbuf(stPair.pstConn, vBig.data(), static_cast<int>(vBig.size())), -1);
        EXPECT_LT(Clock::now() - tStart, std::chrono::seconds(RTSP_SEND_TIMEOUT_MS / 1000 + 5));
        EXPECT_EQ(stPair.pstConn->iFailed.load(), 1);
        int iQueued = 0;
        ioctl(stPair.aiFd[1], FIONREAD, &iQueued);
        EXPECT_EQ(sendline(stPair.pstConn, "TEARDOWN\r\n"), -1);
        int iAfter = 0;
        ioctl(stPair.aiFd[1], FIONREAD, &iAfter);
        EXPECT_EQ(iAfter, iQueued);
    }
}

TEST(RtspGetInterface, ZoneOnlyForScopedIpv6)
{
    char acOut[12];
    rtsp_conn *pst = rtsp_conn_create(-1, AF_INET, 0);
    ASSERT_NE(pst, nullptr);
    EXPECT_EQ(getinterface(pst, acOut), 0);
    EXPECT_STREQ(acOut, "");
    pst->iFamily = AF_INET6;
    EXPECT_EQ(getinterface(pst, acOut), 0);
    pst->ulScopeId = 3;
    EXPECT_EQ(getinterface(pst, acOut), 2);
    EXPECT_STREQ(acOut, "%3");
    pst->ulScopeId = 4294967295u;
    EXPECT_EQ(getinterface(pst, acOut), 11);
    EXPECT_EQ(getinterface(nullptr, acOut), -1);
    EXPECT_EQ(getinterface(pst, nullptr), -1);
    rtsp_conn_destroy(pst);
    rtsp_conn_destroy(nullptr);
}
