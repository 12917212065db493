// The client program's set-up against a scripted RTSP peer that answers each method from a
// table: the refusals and edge cases of the set-up (content type, default ports, multicast
// re-open, keep-alive schedule, no RTP-Info in the timestamp mode), SIGTERM with a silent
// server, and 100 runs in one process that leave no descriptor behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "client_process.h"
#include "jt_client.h"
#include "jt_common_signal.h"
#include "multicast_if.h"
#include "scripted_peer.h"
#include "tq7_param.h"

using client_test::ClientTree;
using client_test::ScriptedPeer;

namespace {

const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:track1\r\n";

std::string describe_reply(const std::string &strType = "application/sdp")
{
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: " + strType +
           "\r\nContent-Length: " + std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
}

// Answers the methods of one connection from the table (a method without entry gets no answer)
// until the connection ends or iMs pass; every request is kept in order.
struct Script {
    std::map<std::string, std::string> mReplies;
    std::string strAfterPlay;            // bytes sent right after the PLAY reply
    std::vector<std::string> vReqs;
    std::vector<int64_t> vAtMs;          // when each request came (monotonic ms)

    void serve(ScriptedPeer &peer, int iMs)
    {
        const int iConn = peer.accept_conn(iMs);
        if (iConn < 0) {
            return;
        }
        const int64_t llEnd = client_test::now_ms() + iMs;
        for (;;) {
            const int64_t llLeft = llEnd - client_test::now_ms();
            if (llLeft <= 0) {
                return;
            }
            std::string strReq = peer.read_message(iConn, static_cast<int>(llLeft));
            if (strReq.empty()) {
                return;
            }
            vReqs.push_back(strReq);
            vAtMs.push_back(client_test::now_ms());
            const std::string strMethod = strReq.substr(0, strReq.find(' '));
            auto it = mReplies.find(strMethod);
            if (it != mReplies.end()) {
                peer.send(iConn, it->second);
                if (strMethod == "PLAY" && !strAfterPlay.empty()) {
                    peer.send(iConn, strAfterPlay);
                }
            }
        }
    }
    size_t count(const std::string &strMethod) const
    {
        size_t n = 0;
        for (const auto &s : vReqs) {
            n += s.rfind(strMethod + " ", 0) == 0;
        }
        return n;
    }
};

// Joins a thread on every path out of a test (a failed assertion returns early).
struct Joiner {
    std::thread &th;
    ~Joiner()
    {
        if (th.joinable()) {
            th.join();
        }
    }
};

const char kOk[] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";

std::map<std::string, std::string> udp_replies(const std::string &strSession = "Session: 77;timeout=60\r\n")
{
    return {{"DESCRIBE", describe_reply()},
            {"SETUP", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + strSession +
                          "Transport: RTP/AVP;unicast;client_port=1-2;server_port=30000-30001\r\n\r\n"},
            {"PLAY", kOk},
            {"SET_PARAMETER", kOk},
            {"TEARDOWN", kOk}};
}

std::vector<std::string> args(const ScriptedPeer &peer, int iSp = 1, const std::string &strScheme = "rtsp://")
{
    return {"-df", "ulawd.par", "-ip", "127.0.0.1", "-url",
            strScheme + "127.0.0.1:" + std::to_string(peer.port()) + "/live", "-sp", std::to_string(iSp)};
}

TEST(ClientScripted, ContentTypeNotSdpEndsWithoutTeardown)
{
    ClientTree tree;
    ScriptedPeer peer;
    Script sc;
    sc.mReplies = {{"DESCRIBE", describe_reply("text/plain")}, {"TEARDOWN", kOk}};
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(proc, tree, args(peer)));
    sc.serve(peer, 5000);
    EXPECT_EQ(proc.waitExit(5000), 255);
    EXPECT_EQ(sc.count("TEARDOWN"), 0u);
    EXPECT_NE(proc.output().find("[Content-Type:text/plain]"), std::string::npos) << proc.output();
}

// With a session time-out of 2 s a SET_PARAMETER goes every second while no sender shows up;
// without one none goes; one left unanswered holds back the next. SIGTERM then ends the wait,
// a keep-alive's wait for its reply too, with TEARDOWN and exit 0 within 1 s.
TEST(ClientScripted, KeepAliveScheduleAndStop)
{
    struct Case {
        const char *pcSession;
        bool bAnswered;
        size_t ulKeeps;   // a second apart: at least these, or exactly when none or unanswered
    };
    for (const Case &c : {Case{"Session: 77;timeout=2\r\n", true, 3}, Case{"Session: 77\r\n", true, 0},
                          Case{"Session: 77;timeout=2\r\n", false, 1}}) {
        SCOPED_TRACE(std::string(c.pcSession) + (c.bAnswered ? "answered" : "unanswered"));
        ClientTree tree;
        ScriptedPeer peer;
        Script sc;
        sc.mReplies = udp_replies(c.pcSession);
        if (!c.bAnswered) {
            sc.mReplies.erase("SET_PARAMETER");
        }
        ServerProcess proc;
        ASSERT_TRUE(client_test::start_client(proc, tree, args(peer)));
        std::thread th([&] { sc.serve(peer, 4500); });
        Joiner stJoin{th};
        ASSERT_TRUE(proc.waitFor("PLAY request OK!", 15000)) << proc.output();
        const int64_t llPlay = client_test::now_ms();
        proc.waitFor("never printed", 3200);
        const int64_t llStop = client_test::now_ms();
        proc.signal(SIGTERM);
        EXPECT_EQ(proc.waitExit(3000), 0) << proc.output();
        EXPECT_LT(client_test::now_ms() - llStop, 1000);
        th.join();
        EXPECT_EQ(sc.count("TEARDOWN"), 1u);
        std::vector<int64_t> vKeep;
        for (size_t i = 0; i < sc.vReqs.size(); ++i) {
            if (sc.vReqs[i].rfind("SET_PARAMETER ", 0) == 0) {
                vKeep.push_back(sc.vAtMs[i] - llPlay);
            }
        }
        if (c.bAnswered && c.ulKeeps > 0) {
            ASSERT_GE(vKeep.size(), c.ulKeeps);
        } else {
            ASSERT_EQ(vKeep.size(), c.ulKeeps);
        }
        for (size_t i = 0; i < c.ulKeeps; ++i) {
            EXPECT_NEAR(static_cast<double>(vKeep[i]), 1000.0 * static_cast<double>(i + 1), 150.0) << i;
        }
    }
}

// The interleaved kind plays in the timestamp mode: without RTP-Info in the PLAY reply the run
// ends at once after TEARDOWN with result 1.
TEST(ClientScripted, NoRtpInfoInTimestampMode)
{
    ClientTree tree;
    ScriptedPeer peer;
    Script sc;
    sc.mReplies = {{"DESCRIBE", describe_reply()},
                   {"SETUP", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 9\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"},
                   {"PLAY", kOk},
                   {"TEARDOWN", kOk}};
    std::vector<uint8_t> vRtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0x1F, 0x40, 0, 0, 0x5E, 0xED};
    vRtp.resize(12 + 160, 0xFF);
    sc.strAfterPlay = std::string("$\x00", 2) + static_cast<char>(vRtp.size() >> 8) + static_cast<char>(vRtp.size() & 0xFF) +
                      std::string(vRtp.begin(), vRtp.end());
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(proc, tree, args(peer, 2)));
    sc.serve(peer, 8000);
    EXPECT_EQ(proc.waitExit(5000), 1) << proc.output();
    EXPECT_NE(proc.output().find("[RTP-Info:none]"), std::string::npos);
    EXPECT_NE(proc.output().find("TEARDOWN request OK!"), std::string::npos);
    EXPECT_EQ(sc.count("TEARDOWN"), 1u);
}

// A silent server after PLAY: SIGTERM sends TEARDOWN, waits at most 2 s for its reply, exits 0.
TEST(ClientScripted, StopWithSilentServer)
{
    ClientTree tree;
    ScriptedPeer peer;
    Script sc;
    sc.mReplies = udp_replies();
    sc.mReplies.erase("TEARDOWN");
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(proc, tree, args(peer)));
    std::thread th([&] { sc.serve(peer, 6000); });
    Joiner stJoin{th};
    ASSERT_TRUE(proc.waitFor("PLAY request OK!", 15000)) << proc.output();
    const int64_t llStop = client_test::now_ms();
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(5000), 0) << proc.output();
    const int64_t llTook = client_test::now_ms() - llStop;
    EXPECT_GE(llTook, 1800);
    EXPECT_LT(llTook, 3000);
    EXPECT_NE(proc.output().find("TEARDOWN request NG!"), std::string::npos);
    th.join();
}

// Interleaved and tunnelled: a DESCRIBE answered with a 401 whose challenge holds bytes outside
// the header character set fails at once with the reply connection closed, not after the 60 s
// reply limit (the rest of that reply never comes through the relay).
TEST(ClientScripted, BadByteInReplyFailsDescribeAtOnce)
{
    for (int iSp : {2, 3}) {
        SCOPED_TRACE("-sp " + std::to_string(iSp));
        ClientTree tree;
        ScriptedPeer peer;
        ServerProcess proc;
        ASSERT_TRUE(client_test::start_client(proc, tree, args(peer, iSp, iSp == 3 ? "http://" : "rtsp://")));
        ASSERT_EQ(peer.accept_conn(5000), 0);
        int iReq = 0;
        if (iSp == 3) {
            ASSERT_FALSE(peer.read_message(0).empty());
            peer.send(0, "HTTP/1.0 200 OK\r\n\r\n");
            ASSERT_EQ(peer.accept_conn(5000), 1);
            ASSERT_FALSE(peer.read_message(1).empty());   // the POST
            iReq = 1;
        }
        ASSERT_EQ(peer.read_message(iReq, 5000, iSp == 3).rfind("DESCRIBE ", 0), 0u);
        const int64_t llSent = client_test::now_ms();
        peer.send(0, "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"
                     "WWW-Authenticate: Digest realm=\"\xff\xfe\", nonce=\"\x01\"\r\n\r\n");
        EXPECT_EQ(proc.waitExit(5000), 255) << proc.output();
        EXPECT_LT(client_test::now_ms() - llSent, 2000);
        EXPECT_NE(proc.output().find("[DESCRIBE:-11]"), std::string::npos) << proc.output();
    }
}

// Default ports: -sp 2 with an http:// URL tunnels (the scheme decides) on RTSP_PORT; a URL
// without port, -sp 1, RTSP_PORT 0 in the file: port 554.
TEST(ClientScripted, DefaultPorts)
{
    ClientTree tree;
    ScriptedPeer peer;
    tree.write_conf({{"RTSP_PORT", std::to_string(peer.port())}, {"HTTP_PORT", "1"}});
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(
        proc, tree, {"-df", "ulawd.par", "-ip", "127.0.0.1", "-url", "http://127.0.0.1/live", "-sp", "2"}));
    ASSERT_EQ(peer.accept_conn(5000), 0);
    EXPECT_EQ(peer.read_message(0).rfind("GET /live HTTP/1.0\r\n", 0), 0u);
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(3000), 255);

    tree.write_conf({{"RTSP_PORT", "0"}});
    ServerProcess proc2;
    ASSERT_TRUE(client_test::start_client(
        proc2, tree, {"-df", "ulawd.par", "-ip", "127.0.0.1", "-url", "rtsp://127.0.0.1/live", "-sp", "1"}));
    EXPECT_EQ(proc2.waitExit(5000), 255);
    EXPECT_NE(proc2.output().find("|  Protocol port = 554\n"), std::string::npos) << proc2.output();
    EXPECT_NE(proc2.output().find("[DstAddr:127.0.0.1][DstPort:554]"), std::string::npos);
}

// A SETUP answered with a multicast Transport re-opens the session on the group and port and
// prints the group.
TEST(ClientScripted, MulticastReopensOnTheGroup)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    ClientTree tree;
    ScriptedPeer peer;
    Script sc;
    sc.mReplies = udp_replies();
    sc.mReplies["SETUP"] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 5\r\n"
                           "Transport: RTP/AVP;multicast;destination=239.255.42.99;port=41000-41001;ttl=3\r\n\r\n";
    ServerProcess proc;
    ASSERT_TRUE(client_test::start_client(proc, tree, args(peer)));
    std::thread th([&] { sc.serve(peer, 5000); });
    Joiner stJoin{th};
    ASSERT_TRUE(proc.waitFor("PLAY request OK!", 15000)) << proc.output();
    EXPECT_NE(proc.output().find("|   Multicast address = 239.255.42.99\n"), std::string::npos);
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(3000), 0);
    th.join();
}

int open_fds()
{
    int n = 0;
    DIR *pd = opendir("/proc/self/fd");
    while (pd != nullptr && readdir(pd) != nullptr) {
        n++;
    }
    if (pd != nullptr) {
        closedir(pd);
    }
    return n;
}

// Standard output through a pipe whose reader sets the stop flag once PLAY succeeded, as a
// signal would (a flag set while the PLAY reply is still being read would end that wait).
class StopAfterPlay {
public:
    StopAfterPlay()
    {
        fflush(stdout);
        EXPECT_EQ(pipe(m_aiPipe), 0);
        m_iSaved = dup(STDOUT_FILENO);
        dup2(m_aiPipe[1], STDOUT_FILENO);
        m_th = std::thread([this] {
            std::string strLine;
            char ac[4096];
            ssize_t l;
            while ((l = read(m_aiPipe[0], ac, sizeof(ac))) > 0) {
                std::lock_guard<std::mutex> lk(m_mtx);
                m_strOut.append(ac, static_cast<size_t>(l));
                if (m_strOut.find("PLAY request OK!") != std::string::npos) {
                    iServerEndFlg = 1;
                }
                m_cv.notify_all();
            }
        });
    }
    ~StopAfterPlay()
    {
        fflush(stdout);
        dup2(m_iSaved, STDOUT_FILENO);
        close(m_iSaved);
        close(m_aiPipe[1]);
        m_th.join();
        close(m_aiPipe[0]);
    }
    // The output of a run up to its last line (the reader may still be behind; 5 s at most),
    // cleared for the next run.
    std::string take()
    {
        fflush(stdout);
        std::unique_lock<std::mutex> lk(m_mtx);
        m_cv.wait_for(lk, std::chrono::seconds(5), [this] { return m_strOut.find("|  Client Stop") != std::string::npos; });
        std::string s;
        s.swap(m_strOut);
        return s;
    }

private:
    int m_aiPipe[2] = {-1, -1};
    int m_iSaved = -1;
    std::thread m_th;
    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::string m_strOut;
};

// 100 whole runs in this process (every kind, stopped by the flag after PLAY): no descriptor
// is left open and the RTP port is free again each time.
TEST(ClientScripted, HundredRunsLeaveNothingOpen)
{
    ClientTree tree;
    StopAfterPlay stStop;
    const int iFdsBefore = open_fds();
    for (int iRun = 0; iRun < 100; ++iRun) {
        const int iSp = 1 + iRun % 3;
        ScriptedPeer peer;
        std::map<std::string, std::string> mReplies = udp_replies();
        if (iSp != 1) {
            mReplies["SETUP"] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 77\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
        }
        iServerEndFlg = 0;
        std::thread th([&] {
            // The tunnel: the GET carries the replies, the POST the requests in Base64.
            const int iRep = peer.accept_conn(5000);
            int iReq = iRep;
            if (iSp == 3 && iRep == 0) {
                peer.read_message(0);
                peer.send(0, "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n\r\n");
                iReq = peer.accept_conn(5000);
                if (iReq == 1) {
                    peer.read_message(1);
                }
            }
            for (int k = 0; k < 4 && iReq >= 0; ++k) {   // DESCRIBE, SETUP, PLAY, TEARDOWN
                std::string strReq = peer.read_message(iReq, 5000, iSp == 3);
                if (strReq.empty()) {
                    break;
                }
                peer.send(iRep, mReplies[strReq.substr(0, strReq.find(' '))]);
            }
        });
        std::vector<std::string> v = {"./client", "-f", tree.conf()};
        for (const std::string &str : args(peer, iSp, iSp == 3 ? "http://" : "rtsp://")) {
            v.push_back(str);
        }
        std::vector<char *> vArgv;
        for (auto &str : v) {
            vArgv.push_back(str.data());
        }
        const int iRet = jt_iClientMain(static_cast<int>(v.size()), vArgv.data());
        th.join();
        const std::string strOut = stStop.take();
        if (iRet != 0 || strOut.find("TEARDOWN request OK!") == std::string::npos) {
            fprintf(stderr, "run %d (-sp %d): %d\n%s\n", iRun, iSp, iRet, strOut.c_str());   // stdout is the pipe
        }
        ASSERT_EQ(iRet, 0) << iRun << "\n" << strOut;
        ASSERT_NE(strOut.find("TEARDOWN request OK!"), std::string::npos) << strOut;
    }
    EXPECT_EQ(open_fds(), iFdsBefore);
    iServerEndFlg = 0;
}

}  // namespace
