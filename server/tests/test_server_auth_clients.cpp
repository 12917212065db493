// The server's authentication end to end: the server process (real engine, real codec back
// end) in each mode, with fake /etc/passwd and /etc/shadow bind-mounted in a private mount
// namespace (fake_accounts.h), against ffmpeg (rtsp://user:password@... over UDP, TCP and the
// HTTP tunnel) and GStreamer's rtspsrc (user-id/user-pw, plain and rtsph://), each with the
// right and a wrong password. The right password plays the G.711 stream; a wrong one gets 401,
// and the server's status report shows that no encoder was queried or opened for it. The
// server's whole output is then searched for every secret.
// Holds the CTest resource lock "server_ipc" (fixed status-socket path).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base64.h"
#include "fake_accounts.h"
#include "stream_camera.h"

using stream_test::Camera;

namespace {

const char *const kUser = "viewer";
const char *const kSystemPassword = "SysPw7xQ";   // the account's password (mode 1)
const char *const kDigestPassword = "DigPw9zK";   // RTSP_AUTH_PW (modes 2 and 3)
const char *const kWrongPassword = "WrongPw3";
constexpr int kRtspPort = 27700;                  // ports of these tests only
constexpr int kHttpPort = 27701;
const char *const kPath = "unicast/ulaw:ulaw.par";

std::string g_strStored;   // kSystemPassword's stored hash

std::string strB64(const std::string &str)
{
    std::vector<char> v(BASE64_ENC_LEN(str.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(str.data()), static_cast<int>(str.size()), v.data());
    return v.data();
}

// "a,b" of a status report line such as "### Enc Open    count = a,b".
std::string strCounter(const std::string &strReport, const char *pcKey)
{
    size_t ul = strReport.find(pcKey);
    if (ul == std::string::npos) {
        return "?";
    }
    ul += strlen(pcKey);
    return strReport.substr(ul, strReport.find('\n', ul) - ul);
}

struct Client {
    const char *pcName;
    bool bGst;
    const char *pcTransport;   // udp, tcp, http (the tunnel)
};

const Client kClients[] = {{"ffmpeg udp", false, "udp"},
                           {"ffmpeg tcp", false, "tcp"},
                           {"ffmpeg http", false, "http"},
                           {"gst plain", true, "udp"},
                           {"gst rtsph", true, "http"}};

// Runs one client; true when it played (ffmpeg wrote half a second of sound, or GStreamer's
// pipeline reached its end after 25 packets). *pstrLog receives the client's messages.
bool bPlays(Camera &cam, const Client &stClient, const char *pcPassword, std::string *pstrLog)
{
    bool bHttp = std::string(stClient.pcTransport) == "http";
    std::string strHostPort = "127.0.0.1:" + std::to_string(bHttp ? kHttpPort : kRtspPort);
    std::string strOut = cam.root() + "/out.raw";
    std::string strLog = cam.root() + "/client.log";
    std::remove(strOut.c_str());
    std::string strCmd;
    if (!stClient.bGst) {
        strCmd = std::string("timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y -rtsp_transport ") +
                 stClient.pcTransport + " -i rtsp://" + kUser + ":" + pcPassword + "@" + strHostPort + "/" + kPath +
                 " -t 0.5 -ac 1 -ar 8000 -f s16le " + strOut + " >" + strLog + " 2>&1";
    } else {
        std::string strUrl = std::string(bHttp ? "rtsph://" : "rtsp://") + strHostPort + "/" + kPath;
        strCmd = "timeout 20 gst-launch-1.0 -q rtspsrc location=" + strUrl + " user-id=" + kUser +
                 " user-pw=" + pcPassword + " latency=100 ! rtppcmudepay ! identity eos-after=25 ! fakesink >" +
                 strLog + " 2>&1";
    }
    int iRet = stream_test::run(strCmd);
    *pstrLog = stream_test::read_file(strLog);
    if (stClient.bGst) {
        return iRet == 0;
    }
    return iRet == 0 && stream_test::read_file(strOut).size() >= 8000 * 2 * 4 / 10;   // 0.4 s or more
}

class AuthClients : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        // GStreamer's RealMedia extension (gstreamer1.0-plugins-ugly) adds one more
        // ClientChallenge header to every authentication retry; after a wrong password
        // GStreamer then retries until the request has more headers than the engine takes,
        // and the engine closes without a reply. Ranked out, the clients behave the same on
        // every machine, whichever plugins it has.
        setenv("GST_PLUGIN_FEATURE_RANK", "rtspreal:NONE", 1);
        // yescrypt (Debian's default) at its lowest cost: every request in mode 1 pays one hash.
        g_strStored = fake_accounts::strHash("$y$", kSystemPassword, 1);
        ASSERT_FALSE(g_strStored.empty());
        ASSERT_TRUE(fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                                  std::string(kUser) + ":" + g_strStored + ":19000:0:99999:7:::\n"));
    }
};

TEST_P(AuthClients, RightPasswordPlaysWrongGets401)
{
    const int iMode = GetParam();
    Camera cam({{"RTSP_AUTH_MODE", std::to_string(iMode)},
                {"DIGEST_OPT_REALM", "camera"},
                {"DIGEST_OPT_DOMAIN", "/unicast"},
                {"RTSP_AUTH_PW", strB64(kDigestPassword)},
                {"RTSP_PORT", std::to_string(kRtspPort)},
                {"HTTP_PORT", std::to_string(kHttpPort)},
                {"UPORT_MIN", "27710"},
                {"UPORT_MAX", "27799"},
                {"MPORT_MIN", "27800"},
                {"MPORT_MAX", "27899"}});
    ASSERT_EQ(chmod((cam.root() + "/conf/server.conf").c_str(), 0600), 0);   // it holds a password
    ASSERT_TRUE(cam.start()) << cam.output();
    const char *pcRight = iMode == 2 || iMode == 3 ? kDigestPassword : kSystemPassword;

    for (const Client &stClient : kClients) {
        for (bool bRight : {true, false}) {
            SCOPED_TRACE(std::string(stClient.pcName) + (bRight ? ", right password" : ", wrong password"));
            std::string strBefore = cam.status();
            std::string strLog;
            bool bPlayed = bPlays(cam, stClient, bRight ? pcRight : kWrongPassword, &strLog);
            cam.expect_clean();
            std::string strAfter = cam.status();
            if (bRight || iMode == 0) {
                EXPECT_TRUE(bPlayed) << strLog;
                EXPECT_NE(strCounter(strAfter, "Enc Open    count = "), strCounter(strBefore, "Enc Open    count = "));
                continue;
            }
            EXPECT_FALSE(bPlayed) << strLog;
            EXPECT_TRUE(strLog.find("401") != std::string::npos || strLog.find("nauthorized") != std::string::npos)
                << strLog;
            // Refused before DESCRIBE reached the server's callbacks: no encoder touched.
            for (const char *pcKey : {"Enc GetPara count = ", "Enc Open    count = "}) {
                EXPECT_EQ(strCounter(strAfter, pcKey), strCounter(strBefore, pcKey)) << pcKey;
            }
        }
    }
    EXPECT_EQ(cam.stop(), 0);

    const std::string &strOut = cam.output();
    EXPECT_EQ(strOut.find("!!! RTSP : AUTHENTICATION !!!") != std::string::npos, iMode != 0);
    std::vector<std::string> vSecrets = {g_strStored};
    for (const char *pc : {kSystemPassword, kDigestPassword, kWrongPassword}) {
        vSecrets.push_back(pc);
        vSecrets.push_back(strB64(pc));
        vSecrets.push_back(strB64(std::string(kUser) + ":" + pc));
    }
    size_t ulLast = g_strStored.rfind('$');
    size_t ulSalt = g_strStored.rfind('$', ulLast - 1);
    vSecrets.push_back(g_strStored.substr(ulSalt + 1, ulLast - ulSalt - 1));   // the salt
    vSecrets.push_back(g_strStored.substr(ulLast + 1));                        // the digest
    for (const std::string &strSecret : vSecrets) {
        EXPECT_TRUE(strOut.find(strSecret) == std::string::npos)
            << "a secret of " << strSecret.size() << " characters is in the server's output";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AuthClients, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int> &st) { return "Mode" + std::to_string(st.param); });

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
