// The live viewer's session against a scripted RTSP peer: each failure of DESCRIBE, SETUP,
// PLAY and the keep-alive ends with its own message and clean-up stage, and leaves no
// descriptor open; the keep-alive follows the session time-out; a stop during the wait for the
// first packets still tears the session down; the RTP socket gets the receive buffer asked for,
// also when the SETUP reply moves the client port and the track is opened again there.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "viewer_fixtures.h"
#include "viewer_stream.h"
#include "wrapper_sys.h"

namespace {

using client_test::now_ms;

// The dispatch lock is the program's: made once for all the viewers of this test program.
class DispatchLock : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(os_cre_disp(), 0); }
    void TearDown() override { os_del_disp(); }
};
::testing::Environment *const g_pDispatchLock = ::testing::AddGlobalTestEnvironment(new DispatchLock);

const std::string kSdpAudio = "v=0\r\ns=x\r\nt=0 0\r\na=control:*\r\nm=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n";

struct Script {
    const char *pcName;
    int iDescribe = 200;
    std::string strType = "application/sdp";
    std::string strSdp = kSdpAudio;
    int iSetup = 200;
    std::string strTimeout = ";timeout=60";
    int iPlay = 200;
    bool bRtpInfo = true;
    int iSetParam = 200;
    bool bRtp = true;            // media after PLAY
    bool bCloseAfterPlay = false;
    bool bMovePort = false;      // SETUP reply names another client port than the one offered
    bool bConfFile = false;      // credentials for the 401
    int iPlayMode = 2;
    // What must happen.
    std::string strMessage;      // "" for none
    bool bTeardown = true;
    int iSetups = 1;
    int iMediaConf = 0;
    bool bRuns = false;          // the session reaches the running state
    int iSetParams = -1;         // SET_PARAMETERs within iRunMs (-1: not counted)
    int iRunMs = 0;
};

void PrintTo(const Script &s, std::ostream *pst) { *pst << s.pcName; }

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

std::string header(const std::string &strMsg, const std::string &strName)
{
    const size_t ul = strMsg.find(strName + ": ");
    if (ul == std::string::npos) {
        return "";
    }
    const size_t ulStart = ul + strName.size() + 2;
    return strMsg.substr(ulStart, strMsg.find("\r\n", ulStart) - ulStart);
}

// An even UDP port whose successor is free too (neither is held when this returns); 0 when
// none was found.
int free_port_pair()
{
    for (int i = 0; i < 50; ++i) {
        const int aiSock[2] = {socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t iLen = sizeof(st);
        bool bOk = bind(aiSock[0], reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0 &&
                   getsockname(aiSock[0], reinterpret_cast<sockaddr *>(&st), &iLen) == 0 && ntohs(st.sin_port) % 2 == 0;
        const int iPort = ntohs(st.sin_port);
        st.sin_port = htons(static_cast<uint16_t>(iPort + 1));
        bOk = bOk && bind(aiSock[1], reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
        close(aiSock[0]);
        close(aiSock[1]);
        if (bOk) {
            return iPort;
        }
    }
    return 0;
}

// Answers one connection by the script and records the methods; sends PCMU packets to the
// client port of the last SETUP reply after PLAY.
class Camera {
public:
    explicit Camera(const Script &s) : m_s(s) { m_th = std::thread([this] { serve(); }); }
    ~Camera()
    {
        m_bEnd = true;
        m_th.join();
        if (m_iUdp >= 0) {
            close(m_iUdp);
        }
    }
    int port() const { return m_peer.port(); }
    std::vector<std::string> methods()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_vecMethods;
    }
    // The client port the last SETUP offered, and the one its reply named.
    int offered_port() const { return m_iOfferedPort.load(); }
    int client_port() const { return m_iClientPort.load(); }
    // True once the client closed the connection: what it sent last (a TEARDOWN that gets no
    // reply on a lost connection) is counted then.
    bool closed() const { return m_bClosed.load(); }
    int count(const std::string &str)
    {
        int n = 0;
        for (const auto &s : methods()) {
            n += s == str;
        }
        return n;
    }

private:
    void reply(int iConn, const std::string &strMsg, int iStatus, const std::string &strExtra, const std::string &strBody = "")
    {
        std::string str = "RTSP/1.0 " + std::to_string(iStatus) + " X\r\nCSeq: " + header(strMsg, "CSeq") + "\r\n";
        if (iStatus < 300 && strMsg.rfind("DESCRIBE", 0) != 0) {
            str += "Session: 12345678" + m_s.strTimeout + "\r\n";
        }
        str += strExtra;
        if (!strBody.empty()) {
            str += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
        }
        m_peer.send(iConn, str + "\r\n" + strBody);
    }
    void send_rtp()
    {
        std::vector<uint8_t> v(12 + 160, 0xFF);
        v[0] = 0x80;
        v[1] = 0x80;
        v[2] = static_cast<uint8_t>(m_usSeq >> 8);
        v[3] = static_cast<uint8_t>(m_usSeq);
        const uint32_t ulTs = 5000 + 160u * m_usSeq;
        v[4] = static_cast<uint8_t>(ulTs >> 24);
        v[5] = static_cast<uint8_t>(ulTs >> 16);
        v[6] = static_cast<uint8_t>(ulTs >> 8);
        v[7] = static_cast<uint8_t>(ulTs);
        v[8] = 0x11;
        m_usSeq++;
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(client_port()));
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_iUdp, v.data(), v.size(), 0, reinterpret_cast<sockaddr *>(&st), sizeof(st));
    }
    void serve()
    {
        // The packets go from the port pair the SETUP reply names (server_port), as a viewer
        // takes its camera's only.
        m_iUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in stOwn{};
        stOwn.sin_family = AF_INET;
        stOwn.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t iOwnLen = sizeof(stOwn);
        bind(m_iUdp, reinterpret_cast<sockaddr *>(&stOwn), sizeof(stOwn));
        getsockname(m_iUdp, reinterpret_cast<sockaddr *>(&stOwn), &iOwnLen);
        const int iServerPort = ntohs(stOwn.sin_port);
        int iConn = -1;
        const int64_t llEnd = now_ms() + 30000;
        bool bPlaying = false;
        bool bEnded = false;   // the client closed the connection
        while (!m_bEnd && now_ms() < llEnd) {
            if (iConn < 0) {
                iConn = m_peer.accept_conn(20);
                continue;
            }
            if (bPlaying && m_s.bRtp) {
                send_rtp();
            }
            const std::string strMsg = m_peer.read_message(iConn, 20);
            if (strMsg.empty()) {
                if (bEnded) {
                    m_bClosed = true;   // every whole message before the end was handed out
                    break;
                }
                bEnded = m_peer.closed(iConn, 1);   // the next read still hands out what came before
                continue;
            }
            const std::string strMethod = strMsg.substr(0, strMsg.find(' '));
            {
                std::lock_guard<std::mutex> g(m_m);
                m_vecMethods.push_back(strMethod);
            }
            if (strMethod == "DESCRIBE") {
                if (m_s.iDescribe == 401) {
                    reply(iConn, strMsg, 401, "WWW-Authenticate: Basic realm=\"cam\"\r\n");
                } else {
                    reply(iConn, strMsg, m_s.iDescribe, "Content-Type: " + m_s.strType + "\r\n", m_s.strSdp);
                }
            } else if (strMethod == "SETUP") {
                const std::string strTransport = header(strMsg, "Transport");
                const size_t ul = strTransport.find("client_port=");
                m_iOfferedPort = ul != std::string::npos ? atoi(strTransport.c_str() + ul + 12) : 0;
                m_iClientPort = m_s.bMovePort ? free_port_pair() : m_iOfferedPort.load();
                reply(iConn, strMsg, m_s.iSetup,
                      "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client_port()) + "-" +
                          std::to_string(client_port() + 1) + ";server_port=" + std::to_string(iServerPort) + "-" +
                          std::to_string(iServerPort + 1) + "\r\n");
            } else if (strMethod == "PLAY") {
                reply(iConn, strMsg, m_s.iPlay,
                      m_s.bRtpInfo ? "RTP-Info: url=rtsp://127.0.0.1:" + std::to_string(port()) +
                                         "/stream/trackID=1;seq=1;rtptime=5000\r\n"
                                   : "");
                bPlaying = m_s.iPlay == 200;
                if (m_s.bCloseAfterPlay) {
                    m_peer.shut(iConn);
                }
            } else if (strMethod == "SET_PARAMETER") {
                reply(iConn, strMsg, m_s.iSetParam, "");
            } else {
                reply(iConn, strMsg, 200, "");
            }
        }
    }

    Script m_s;
    client_test::ScriptedPeer m_peer;
    std::thread m_th;
    std::atomic<bool> m_bEnd{false};
    std::atomic<bool> m_bClosed{false};
    std::mutex m_m;
    std::vector<std::string> m_vecMethods;
    int m_iUdp = -1;
    std::atomic<int> m_iOfferedPort{0};
    std::atomic<int> m_iClientPort{0};
    uint16_t m_usSeq = 1;
};

struct Pins {
    std::atomic<int> iStops{0};
    viewtest::Shown shown;
};

class Session : public ::testing::TestWithParam<Script> {};

TEST_P(Session, EndsAsScripted)
{
    const Script &s = GetParam();
    const int iFds = open_fds();
    {
        Camera cam(s);
        ViewerParam p = viewtest::good_param();
        VT_TEXT(p, Url, ("rtsp://127.0.0.1:" + std::to_string(cam.port()) + "/stream").c_str());
        VT_INT(p, iPlayMode, s.iPlayMode);
        char acConf[] = "/tmp/viewer_auth_XXXXXX";
        const int iConf = mkstemp(acConf);
        ASSERT_GE(iConf, 0);
        const std::string strAuth = "RTSP_AUTH_ID=viewer\nRTSP_AUTH_PW=Sec4et\n";
        ASSERT_EQ(write(iConf, strAuth.data(), strAuth.size()), static_cast<ssize_t>(strAuth.size()));
        close(iConf);
        if (s.bConfFile) {
            VT_TEXT(p, ConfFile, acConf);
        }
        Pins pins;
        ViewerSeams st = stViewerDefaultSeams();
        st.stSink = pins.shown.stSink();
        st.pfPinStop = [](void *pv) { static_cast<Pins *>(pv)->iStops++; };
        auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(1, nullptr, nullptr, &p, &pins, &st));
        ASSERT_EQ(pv->iStartViewer(), 0);
        VideoConf stVideo{};
        AudioConf stAudio{};
        EXPECT_EQ(pv->iGetMediaConf(&stVideo, &stAudio), s.iMediaConf);
        pv->iStartReceive();
        const int64_t llStart = now_ms();
        auto wait = [&](auto pred, int iMs) {
            const int64_t llEnd = now_ms() + iMs;
            while (!pred() && now_ms() < llEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        if (!s.strMessage.empty()) {
            wait([&] { return pv->bFailed(); }, 10000);
        } else if (s.bRuns) {
            wait([&] { return pv->bRunning(); }, 10000);
            EXPECT_TRUE(pv->bRunning());
            wait([&] { return pv->bFailed(); }, s.iRunMs);
        } else {
            wait([&] { return cam.count("PLAY") == 1; }, 10000);
        }
        EXPECT_EQ(pv->iStopViewer(), 0);
        EXPECT_LT(now_ms() - llStart, 20000);
        delete pv;
        wait([&] { return cam.closed(); }, 5000);
        if (!s.strMessage.empty()) {
            // The failure's own message comes first (a TEARDOWN on a lost connection adds its own).
            ASSERT_FALSE(pins.shown.vecTexts.empty());
            EXPECT_EQ(pins.shown.vecTexts.front(), s.strMessage);
        } else {
            EXPECT_TRUE(pins.shown.vecTexts.empty()) << pins.shown.vecTexts.front();
        }
        EXPECT_EQ(cam.count("SETUP"), s.iSetups);
        EXPECT_EQ(cam.count("TEARDOWN"), s.bTeardown ? 1 : 0);
        if (s.iSetParams >= 0) {
            EXPECT_EQ(cam.count("SET_PARAMETER"), s.iSetParams);
        }
        EXPECT_LE(pins.iStops.load(), 1);
        for (const std::string &str : pins.shown.vecTexts) {
            EXPECT_EQ(str.find("Sec4et"), std::string::npos);
        }
        unlink(acConf);
    }
    EXPECT_EQ(open_fds(), iFds);
}

Script make(const char *pcName, void (*pfEdit)(Script &))
{
    Script s;
    s.pcName = pcName;
    pfEdit(s);
    return s;
}

const std::string kSdpAac1Hz = "v=0\r\ns=x\r\nt=0 0\r\na=control:*\r\nm=audio 0 RTP/AVP 96\r\n"
                               "a=rtpmap:96 mpeg4-generic/1/1\r\na=fmtp:96 streamtype=5;profile-level-id=15;"
                               "mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
                               "a=control:trackID=1\r\n";

const std::string kSix = [] {
    std::string str = "v=0\r\ns=x\r\nt=0 0\r\na=control:*\r\n";
    for (int i = 1; i <= 6; ++i) {
        str += "m=audio 0 RTP/AVP 0\r\na=control:trackID=" + std::to_string(i) + "\r\n";
    }
    return str;
}();

INSTANTIATE_TEST_SUITE_P(
    , Session,
    ::testing::Values(
        make("describe_401_twice",
             [](Script &s) {
                 s.iDescribe = 401, s.bConfFile = true, s.strMessage = "!!! DESCRIBE request fatal (401)!!!";
                 s.bTeardown = false, s.iSetups = 0, s.iMediaConf = VIEWER_E_FAIL;
             }),
        make("content_type_with_parameter",
             [](Script &s) {
                 s.strType = "application/sdp; charset=utf-8", s.strMessage = "!!! SDP fatal !!!";
                 s.bTeardown = false, s.iSetups = 0, s.iMediaConf = VIEWER_E_FAIL;
             }),
        make("size_not_multiple_of_8",
             [](Script &s) {
                 s.strSdp = "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 X-JPEG/90000\r\n"
                            "a=framesize:96 324-240\r\n";
                 s.strMessage = "!!!Error! Video Decoder param", s.iSetups = 0, s.iMediaConf = VIEWER_E_FAIL;
             }),
        make("six_media_five_set_up", [](Script &s) { s.strSdp = kSix, s.iSetups = 5, s.iPlayMode = 1, s.bRuns = true; }),
        make("audio_clock_of_1hz",
             [](Script &s) {
                 s.strSdp = kSdpAac1Hz, s.strMessage = "!!!Error! Audio Decoder param 1[Hz]";
                 s.iSetups = 0, s.iMediaConf = VIEWER_E_FAIL;
             }),
        make("setup_454", [](Script &s) { s.iSetup = 454, s.strMessage = "!!! SETUP request fatal (454)!!!"; }),
        make("play_500", [](Script &s) { s.iPlay = 500, s.strMessage = "!!! PLAY request fatal (500)!!!"; }),
        make("no_rtp_info", [](Script &s) { s.bRtpInfo = false, s.strMessage = "rtsp_get_rtp_info(audio) = error!"; }),
        make("no_rtp_info_needed_with_sender_reports", [](Script &s) { s.bRtpInfo = false, s.iPlayMode = 1, s.bRuns = true; }),
        make("keep_alive_every_2s_451_no_failure",
             [](Script &s) { s.strTimeout = ";timeout=4", s.iSetParam = 451, s.bRuns = true, s.iRunMs = 4500, s.iSetParams = 2; }),
        make("no_timeout_no_keep_alive",
             [](Script &s) { s.strTimeout = "", s.bRuns = true, s.iRunMs = 2500, s.iSetParams = 0; }),
        make("keep_alive_on_lost_connection",
             [](Script &s) {
                 s.strTimeout = ";timeout=2", s.bCloseAfterPlay = true;
                 s.strMessage = "!!! SET_PARAMETER request fatal (-11)!!!";
             }),
        make("stop_during_ssrc_wait", [](Script &s) { s.bRtp = false, s.iSetups = 1; })),
    [](const ::testing::TestParamInfo<Script> &i) { return std::string(i.param.pcName); });

}  // namespace

namespace {

int threads()
{
    int n = 0;
    DIR *pd = opendir("/proc/self/task");
    while (pd != nullptr && readdir(pd) != nullptr) {
        n++;
    }
    if (pd != nullptr) {
        closedir(pd);
    }
    return n;
}

// Start and stop, again and again, stopping at every stage of the session: before the SDP,
// in the SDP wait, during the set-up and while running. Descriptors and threads come back to
// where they were.
TEST(SessionCycles, StopAtEveryStage)
{
    int iFds = 0, iThreads = 0;
    for (int i = 0; i < 201; ++i) {
        if (i == 1) {
            // After one cycle: what the process starts once (a sanitizer's helper thread) is in.
            iFds = open_fds();
            iThreads = threads();
        }
        Script s;
        s.pcName = "cycle";
        s.iPlayMode = 1;
        Camera cam(s);
        ViewerParam p = viewtest::good_param();
        VT_TEXT(p, Url, ("rtsp://127.0.0.1:" + std::to_string(cam.port()) + "/stream").c_str());
        ViewerSeams st = stViewerDefaultSeams();
        st.stSink = ViewerDebugSink{};
        QuarelViewer *pv = pCreateQuarelViewer(1, nullptr, nullptr, &p, nullptr, &st);
        ASSERT_EQ(pv->iStartViewer(), 0);
        const int iStage = i % 4;
        if (iStage >= 1) {
            VideoConf stV{};
            AudioConf stA{};
            pv->iGetMediaConf(&stV, &stA);
        }
        if (iStage >= 2) {
            pv->iStartReceive();
            std::this_thread::sleep_for(std::chrono::milliseconds(iStage == 2 ? i % 7 : 30 + i % 20));   // where the stop lands
        }
        const int64_t llStop = now_ms();
        pv->iStopViewer();
        EXPECT_LT(now_ms() - llStop, 2000);
        delete pv;
    }
    EXPECT_EQ(open_fds(), iFds);
    EXPECT_EQ(threads(), iThreads);
}

}  // namespace

namespace {

// A camera that accepts the connection and never answers: the stop reaches the request that
// waits for the DESCRIBE reply, so iStopViewer returns within two seconds.
TEST(SessionStop, SilentCameraStillStopsWithinTwoSeconds)
{
    client_test::ScriptedPeer peer;
    ViewerParam p = viewtest::good_param();
    VT_TEXT(p, Url, ("rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/stream").c_str());
    ViewerSeams st = stViewerDefaultSeams();
    viewtest::Shown shown;
    st.stSink = shown.stSink();
    QuarelViewer *pv = pCreateQuarelViewer(1, nullptr, nullptr, &p, nullptr, &st);
    ASSERT_EQ(pv->iStartViewer(), 0);
    const int iConn = peer.accept_conn();
    ASSERT_GE(iConn, 0);
    EXPECT_NE(peer.read_message(iConn).find("DESCRIBE"), std::string::npos);
    const int64_t llStop = now_ms();
    EXPECT_EQ(pv->iStopViewer(), 0);
    EXPECT_LT(now_ms() - llStop, 2000);
    VideoConf stV{};
    AudioConf stA{};
    EXPECT_EQ(pv->iGetMediaConf(&stV, &stA), VIEWER_E_FAIL);
    delete pv;
}

}  // namespace

namespace {

// The bound UDP socket of this process on the loopback or any address at iPort, or -1.
int udp_socket_at(int iPort)
{
    int iFound = -1;
    DIR *pd = opendir("/proc/self/fd");
    for (dirent *pe = pd != nullptr ? readdir(pd) : nullptr; pe != nullptr && iFound < 0; pe = readdir(pd)) {
        const int iFd = atoi(pe->d_name);
        int iType = 0;
        socklen_t iTypeLen = sizeof(iType);
        sockaddr_storage st{};
        socklen_t iLen = sizeof(st);
        if (iFd > 2 && iFd != dirfd(pd) && getsockopt(iFd, SOL_SOCKET, SO_TYPE, &iType, &iTypeLen) == 0 &&
            iType == SOCK_DGRAM && getsockname(iFd, reinterpret_cast<sockaddr *>(&st), &iLen) == 0 &&
            st.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in *>(&st)->sin_port) == iPort) {
            iFound = iFd;
        }
    }
    if (pd != nullptr) {
        closedir(pd);
    }
    return iFound;
}

int rcvbuf(int iSock)
{
    int iSize = 0;
    socklen_t iLen = sizeof(iSize);
    return getsockopt(iSock, SOL_SOCKET, SO_RCVBUF, &iSize, &iLen) == 0 ? iSize : -1;
}

// What the system reports for a UDP socket asked for iBytes of receive buffer (0: not asked).
int rcvbuf_for(int iBytes)
{
    const int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (iBytes > 0) {
        setsockopt(iSock, SOL_SOCKET, SO_RCVBUF, &iBytes, sizeof(iBytes));
    }
    const int iSize = rcvbuf(iSock);
    close(iSock);
    return iSize;
}

// iRtpRecvBufSize (KiB) becomes the RTP socket's receive buffer; a unicast SETUP reply that
// names another client port than the one offered makes the viewer open the track again on
// that port (with the same buffer), where the camera's packets then arrive.
TEST(SessionSockets, ReceiveBufferAndMovedClientPort)
{
    struct {
        const char *pcName;
        int iKiB;   // 0: not given
        bool bMove;
    } const kCases[] = {{"buffer_64k", 64, false}, {"buffer_96k_port_moved", 96, true}, {"no_buffer_port_moved", 0, true}};
    for (const auto &c : kCases) {
        Script s;
        s.pcName = c.pcName;
        s.iPlayMode = 1;
        s.bMovePort = c.bMove;
        Camera cam(s);
        ViewerParam p = viewtest::good_param();
        VT_TEXT(p, Url, ("rtsp://127.0.0.1:" + std::to_string(cam.port()) + "/stream").c_str());
        if (c.iKiB > 0) {
            VT_INT(p, iRtpRecvBufSize, c.iKiB);
        }
        ViewerSeams st = stViewerDefaultSeams();
        viewtest::Shown shown;
        st.stSink = shown.stSink();
        auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(1, nullptr, nullptr, &p, nullptr, &st));
        ASSERT_EQ(pv->iStartViewer(), 0);
        VideoConf stVideo{};
        AudioConf stAudio{};
        EXPECT_EQ(pv->iGetMediaConf(&stVideo, &stAudio), 0) << c.pcName;
        pv->iStartReceive();
        const int64_t llEnd = now_ms() + 10000;
        while (!pv->bRunning() && !pv->bFailed() && now_ms() < llEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(pv->bRunning()) << c.pcName;
        EXPECT_EQ(cam.client_port() != cam.offered_port(), c.bMove) << c.pcName;
        const int iSock = udp_socket_at(cam.client_port());
        EXPECT_GE(iSock, 0) << c.pcName;
        EXPECT_EQ(rcvbuf(iSock), rcvbuf_for(c.iKiB * 1024)) << c.pcName;
        if (c.bMove) {
            EXPECT_LT(udp_socket_at(cam.offered_port()), 0) << c.pcName << ": the first session is closed";
        }
        EXPECT_EQ(pv->iStopViewer(), 0);
        delete pv;
        EXPECT_TRUE(shown.vecTexts.empty()) << shown.vecTexts.front();
    }
}

}  // namespace
