// The authentication callback behind the real RTSP server engine, against real clients on
// loopback: ffmpeg (rtsp://user:password@... over UDP, TCP and the HTTP tunnel) and GStreamer's
// rtspsrc (user-id/user-pw, plain and rtsph://) in every mode, with the right and a wrong
// password. The right password plays the engine test host's tone; a wrong one gets 401 and no
// stream. Mode 1 checks against the fake system accounts (yescrypt, the Debian default), modes
// 2 and 3 against RTSP_AUTH_PW. Everything the process prints meanwhile is searched for every
// secret. The stream callbacks are the engine test host's; only authentication is the server's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base64.h"
#include "engine_test_host.h"
#include "fake_accounts.h"
#include "jt_common_param.h"
#include "jt_server_auth.h"

// The server's configuration hash, which the callback reads (normally made by main).
conf_hash_tbl *pvHashTbl = nullptr;

namespace {

const char *const kUser = "viewer";
const char *const kSystemPassword = "SysPw7xQ";   // the account's password (mode 1)
const char *const kDigestPassword = "DigPw9zK";   // RTSP_AUTH_PW (modes 2 and 3)
const char *const kWrongPassword = "WrongPw3";
constexpr int kPortBase = 27600;                  // two ports per case, below the ephemeral range

std::string g_strStored;   // kSystemPassword's stored hash
std::string g_strDir;      // client outputs

std::atomic<int> g_iRefused{0};

int iCountingAuth(rtsp_workarea *pstWork, const char *pcUrl, int *piKind, rtsp_auth_info *pstAuth, const char *pcUser)
{
    int iRet = iRTSPAuthCallBack(pstWork, pcUrl, piKind, pstAuth, pcUser);
    if (iRet < 0) {
        g_iRefused++;
    }
    return iRet;
}

const rtsp_server_callbacks kCallbacks = {iCountingAuth,       engine_host::cb_options, engine_host::cb_start,
                                          engine_host::cb_end, engine_host::cb_open,    engine_host::cb_send,
                                          engine_host::cb_close};

std::string strB64(const std::string &str)
{
    std::vector<char> v(BASE64_ENC_LEN(str.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(str.data()), static_cast<int>(str.size()), v.data());
    return v.data();
}

std::string strRead(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Seconds of audio in a 16-bit mono 8 kHz WAV file (0 when there is none).
double dWavSeconds(const std::string &strPath)
{
    std::string s = strRead(strPath);
    size_t ul = s.find("data");
    return (ul == std::string::npos || s.size() < ul + 8) ? 0.0 : static_cast<double>(s.size() - ul - 8) / 16000.0;
}

int iRun(const std::string &strCmd)
{
    int iRet = std::system(strCmd.c_str());
    return WIFEXITED(iRet) ? WEXITSTATUS(iRet) : -1;
}

void vConfigure(int iMode)
{
    std::string strPath = fake_accounts::strTempFile("conf");
    ASSERT_FALSE(strPath.empty());
    ASSERT_TRUE(fake_accounts::bWriteFile(strPath, "RTSP_AUTH_MODE=" + std::to_string(iMode) +
                                                       "\nDIGEST_OPT_REALM=camera\nDIGEST_OPT_DOMAIN=/tone\n"
                                                       "RTSP_AUTH_PW=" + strB64(kDigestPassword) + "\n"));
    jt_vCommonDestroyHash(pvHashTbl);
    pvHashTbl = jt_pvCommonCreateHash(strPath.c_str(), 30);
    unlink(strPath.c_str());
    ASSERT_NE(pvHashTbl, nullptr);
}

struct PeerCase {
    std::string strName;
    int iMode;
    bool bGst;
    const char *pcTransport;   // udp, tcp, http (the tunnel)
    bool bRight;
    int iIndex;                // picks the case's ports
};

void PrintTo(const PeerCase &st, std::ostream *pstOut)
{
    *pstOut << st.strName;
}

class AuthPeers : public ::testing::TestWithParam<PeerCase> {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(os_cre_disp(), 0);
        rtsp_server_init();
        // yescrypt at its lowest cost: the format is Debian's default, and every request of
        // every mode-1 case pays one hash.
        g_strStored = fake_accounts::strHash("$y$", kSystemPassword, 1);
        ASSERT_FALSE(g_strStored.empty());
        ASSERT_TRUE(fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                                  std::string(kUser) + ":" + g_strStored + ":19000:0:99999:7:::\n"));
        char acDir[] = "/tmp/qcauth_peers_XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        g_strDir = acDir;
    }
    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(g_strDir);
        jt_vCommonDestroyHash(pvHashTbl);
        pvHashTbl = nullptr;
        os_del_disp();
    }
};

TEST_P(AuthPeers, RightPasswordPlaysWrongGets401)
{
    const PeerCase &stCase = GetParam();
    vConfigure(stCase.iMode);
    engine_host::reset();
    g_iRefused = 0;
    rtsp_server_ports stPorts{};
    stPorts.usRtspPort = static_cast<uint16_t>(kPortBase + 2 * stCase.iIndex);
    stPorts.usHttpPort = static_cast<uint16_t>(kPortBase + 2 * stCase.iIndex + 1);
    int iIndex = rtsp_server_start("127.0.0.1", stPorts, &kCallbacks);
    ASSERT_GE(iIndex, 0);

    const char *pcPassword = !stCase.bRight ? kWrongPassword : stCase.iMode == 1 ? kSystemPassword : kDigestPassword;
    if (stCase.iMode == 0 && stCase.bRight) {
        pcPassword = kSystemPassword;
    }
    bool bHttp = std::string(stCase.pcTransport) == "http";
    std::string strPort = std::to_string(bHttp ? stPorts.usHttpPort : stPorts.usRtspPort);
    std::string strWav = g_strDir + "/" + stCase.strName + ".wav";
    std::string strLog = g_strDir + "/" + stCase.strName + ".log";
    std::string strCmd;
    if (!stCase.bGst) {
        strCmd = std::string("timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y -rtsp_transport ") +
                 stCase.pcTransport + " -i rtsp://" + kUser + ":" + pcPassword + "@127.0.0.1:" + strPort +
                 "/tone -t 0.6 -ac 1 -ar 8000 -c:a pcm_s16le " + strWav + " 2>" + strLog;
    } else {
        std::string strUrl = std::string(bHttp ? "rtsph" : "rtsp") + "://127.0.0.1:" + strPort + "/tone";
        // The pipeline ends by itself after 25 packets (0.5 s); timeout(1) only bounds a hang.
        strCmd = "timeout -s INT 20 gst-launch-1.0 -q -e rtspsrc location=" + strUrl + " user-id=" + kUser +
                 " user-pw=" + pcPassword + " latency=100 ! rtppcmudepay ! identity eos-after=25 ! mulawdec ! "
                 "audioconvert ! "
                 "audio/x-raw,format=S16LE,rate=8000,channels=1 ! wavenc ! filesink location=" + strWav + " 2>" +
                 strLog + " >>" + strLog;
    }
    testing::internal::CaptureStdout();
    int iRet = iRun(strCmd);
    // The connection's end callback runs after the client is gone: stop only then.
    engine_host::wait_for([] { return engine_host::host().iCloses.load() == engine_host::host().iOpens.load(); },
                          5000);
    rtsp_server_stop(iIndex);
    std::string strOut = testing::internal::GetCapturedStdout();
    std::string strLog2 = strRead(strLog);

    bool bPlays = stCase.bRight || stCase.iMode == 0;
    if (bPlays) {
        EXPECT_GT(dWavSeconds(strWav), 0.3) << strLog2;
        EXPECT_EQ(engine_host::host().iOpens.load(), 1);
    } else {
        EXPECT_EQ(engine_host::host().iOpens.load(), 0) << "no stream without the password";
        EXPECT_EQ(dWavSeconds(strWav), 0.0);
        EXPECT_GT(g_iRefused.load(), 0);
        EXPECT_TRUE(strLog2.find("401") != std::string::npos || strLog2.find("nauthorized") != std::string::npos)
            << strLog2;
        if (!stCase.bGst) {
            EXPECT_NE(iRet, 0);
        }
    }
    EXPECT_EQ(strOut.find("!!! RTSP : AUTHENTICATION !!!") != std::string::npos, stCase.iMode != 0);

    // No secret in anything the process printed.
    std::vector<std::string> vSecrets = {kSystemPassword, kDigestPassword, kWrongPassword, strB64(kDigestPassword),
                                         g_strStored};
    for (const char *pc : {kSystemPassword, kDigestPassword, kWrongPassword}) {
        vSecrets.push_back(strB64(pc));
        vSecrets.push_back(strB64(std::string(kUser) + ":" + pc));
    }
    size_t ulLast = g_strStored.rfind('$');
    size_t ulSalt = g_strStored.rfind('$', ulLast - 1);
    vSecrets.push_back(g_strStored.substr(ulSalt + 1, ulLast - ulSalt - 1));   // the salt
    vSecrets.push_back(g_strStored.substr(ulLast + 1));                        // the digest
    for (const std::string &strSecret : vSecrets) {
        EXPECT_TRUE(strOut.find(strSecret) == std::string::npos)
            << "a secret of " << strSecret.size() << " characters is in the output";
    }
}

std::vector<PeerCase> vCases()
{
    const struct {
        const char *pcName;
        bool bGst;
        const char *pcTransport;
    } astClients[] = {{"FfmpegUdp", false, "udp"},
                      {"FfmpegTcp", false, "tcp"},
                      {"FfmpegHttp", false, "http"},
                      {"GstPlain", true, "udp"},
                      {"GstTunnel", true, "http"}};
    std::vector<PeerCase> v;
    for (int iMode = 0; iMode <= 3; ++iMode) {
        for (const auto &st : astClients) {
            for (bool bRight : {true, false}) {
                std::string strName = "Mode" + std::to_string(iMode) + st.pcName + (bRight ? "Right" : "Wrong");
                v.push_back({strName, iMode, st.bGst, st.pcTransport, bRight, static_cast<int>(v.size())});
            }
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(ModesByClients, AuthPeers, ::testing::ValuesIn(vCases()),
                         [](const ::testing::TestParamInfo<PeerCase> &st) { return st.param.strName; });

int iRunTests(int iArgc, char **ppcArgv)
{
    ::testing::InitGoogleTest(&iArgc, ppcArgv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    return fake_accounts::iRunWithFakeAccounts(iArgc, ppcArgv, iRunTests);
}
