// The client engine against our own streaming server (the real process, audio-only URL) in
// authentication modes 0, 2 and 3, over RTSP with UDP media, interleaved and tunnelled. Runs in
// a private mount namespace with fake account files (fake_accounts.h), as Digest needs a
// system account.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base64.h"
#include "fake_accounts.h"
#include "peer_session.h"
#include "stream_camera.h"

namespace {

const char *const kUser = "viewer";
const char *const kPassword = "DigPw9zK";
const char *const kPath = "unicast/ulaw:ulaw.par";

// The buffer is returned through a plain char pointer, so the string ends at the first zero byte;
// BASE64_ENC_LEN has to leave room for that terminator.
std::string b64(const std::string &s)
{
    std::vector<char> v(BASE64_ENC_LEN(s.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()), v.data());
    return v.data();
}

class ServerPeer : public ::testing::TestWithParam<int> {
protected:
    // Runs once, before the first of the three modes. The "*" in the shadow line matches no
    // password; the one the server checks comes from RTSP_AUTH_PW.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                                  std::string(kUser) + ":*:19000:0:99999:7:::\n"));
    }
};

TEST_P(ServerPeer, EveryKindPlays)
{
    const int iMode = GetParam();
    stream_test::Camera cam({{"RTSP_AUTH_MODE", std::to_string(iMode)},
                             {"DIGEST_OPT_REALM", "camera"},
                             {"DIGEST_OPT_DOMAIN", "/unicast"},
                             {"RTSP_AUTH_PW", b64(kPassword)}});
    // Has to stand between the constructor, which leaves server.conf in place, and start(): the
    // file holds the password, so only its owner may read it.
    ASSERT_EQ(chmod((cam.root() + "/conf/server.conf").c_str(), 0600), 0);
    ASSERT_TRUE(cam.start()) << cam.output();
    for (int iKind : {1, 2, 3}) {
        SCOPED_TRACE("kind " + std::to_string(iKind));
        client_test::PeerRun r;
        r.iKind = iKind;
        r.iPort = iKind == 3 ? cam.http_port() : cam.rtsp_port();
        r.strUrl = std::string(iKind == 3 ? "http://" : "rtsp://") + "127.0.0.1:" + std::to_string(r.iPort) + "/" + kPath;
        r.strUser = kUser;
        r.strPassword = kPassword;
        // Modes 2 and 3 both count as 2 (Digest) for the client. In mode 0 it has a login too, but
        // must report 0.
        r.iExpectAuthMode = iMode == 0 ? 0 : 2;
        client_test::run_peer_session(r);
        // Mode 0 asks for no login, so a wrong password could not fail there.
        if (iMode != 0) {
            client_test::run_wrong_password(r);
        }
        cam.expect_clean();
    }
    EXPECT_EQ(cam.stop(), 0);
    // Read after stop(), so that a report written while the process exits is included.
    EXPECT_EQ(cam.sanitizer_report(), "");
}

// The generator gives names such as Modes/ServerPeer.EveryKindPlays/Mode2.
INSTANTIATE_TEST_SUITE_P(Modes, ServerPeer, ::testing::Values(0, 2, 3),
                         [](const ::testing::TestParamInfo<int> &st) { return "Mode" + std::to_string(st.param); });

int run_tests(int iArgc, char **ppcArgv)
{
    ::testing::InitGoogleTest(&iArgc, ppcArgv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    return fake_accounts::iRunWithFakeAccounts(iArgc, ppcArgv, run_tests);
}
