// Basic mode under load: the password hash (yescrypt at Debian's default cost) never runs on
// the engine's task. Sixteen viewers, each from a loopback address of its own, log in and play
// while another peer loops wrong passwords; after its first login a viewer's requests are
// answered at once, and the wrong passwords still get their 401s. Runs in the fake-accounts
// namespace (fake_accounts.h) and holds the CTest resource lock "server_ipc".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "fake_accounts.h"
#include "stream_camera.h"
#include "stream_rtsp_client.h"

using stream_test::Camera;
using stream_test::Reply;
using stream_test::RtspClient;

namespace {

const char *const kUser = "viewer";
const char *const kPassword = "SysPw7xQ";
constexpr int kRtspPort = 27700;   // ports of the authentication tests (serialised by their lock)
constexpr int kViewers = 16;

std::string strBasic(const std::string &strPassword)
{
    std::string str = std::string(kUser) + ":" + strPassword;
    std::vector<char> v(BASE64_ENC_LEN(str.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(str.data()), static_cast<int>(str.size()), v.data());
    return std::string("Authorization: Basic ") + v.data() + "\r\n";
}

TEST(AuthLoad, WrongPasswordLoopDelaysNoViewer)
{
    // Debian's default yescrypt cost: a hash costs a good part of a second here.
    const std::string strStored = fake_accounts::strHash("$y$", kPassword);
    ASSERT_FALSE(strStored.empty());
    ASSERT_TRUE(fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                              std::string(kUser) + ":" + strStored + ":19000:0:99999:7:::\n"));
    Camera cam({{"RTSP_AUTH_MODE", "1"},
                {"RTSP_PORT", std::to_string(kRtspPort)},
                {"HTTP_PORT", std::to_string(kRtspPort + 1)},
                {"RTSP_SESSION_MAX", "64"},
                {"UPORT_MIN", "27710"},
                {"UPORT_MAX", "27799"},
                {"MPORT_MIN", "27800"},
                {"MPORT_MAX", "27899"}});
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string strUrl = "rtsp://127.0.0.1:" + std::to_string(kRtspPort) + "/unicast/ulaw:ulaw.par";

    std::atomic<bool> bStop{false};
    std::atomic<int> i401{0}, iOther{0};
    std::thread thWrong([&] {
        // Bounded: stops when the viewers are done, after at most 400 tries.
        for (int i = 0; i < 400 && !bStop.load(); ++i) {
            RtspClient cl(kRtspPort, 0, INADDR_LOOPBACK, "127.0.0.2");
            Reply r = cl.call("DESCRIBE", strUrl, strBasic("WrongPw3"), 20000);
            (r.iStatus == 401 ? i401 : iOther)++;
        }
    });

    std::mutex mtx;
    std::vector<double> vMs;   // every viewer request after its first login
    std::atomic<int> iPlayed{0}, iDone{0};
    std::vector<std::thread> vViewers;
    for (int v = 0; v < kViewers; ++v) {
        vViewers.emplace_back([&, v] {
            const std::string strFrom = "127.0.1." + std::to_string(v + 1);
            RtspClient cl(kRtspPort, 0, INADDR_LOOPBACK, strFrom.c_str());
            const std::string strAuth = strBasic(kPassword);
            // The first login may wait for its hash behind the wrong passwords' turns.
            if (cl.call("DESCRIBE", strUrl, strAuth, 30000).iStatus != 200) {
                iDone++;
                return;
            }
            std::vector<double> vMine;
            Reply r = cl.call("SETUP", strUrl + "/trackID=2", strAuth + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            vMine.push_back(r.iStatus == 200 ? r.dMs : 1e9);
            r = cl.call("PLAY", strUrl, strAuth);
            vMine.push_back(r.iStatus == 200 ? r.dMs : 1e9);
            if (r.iStatus == 200 && cl.pump_frames(1000) > 0) {
                iPlayed++;
            }
            for (int k = 0; k < 8; ++k) {
                r = cl.call("SET_PARAMETER", strUrl, strAuth);
                vMine.push_back(r.iStatus == 200 ? r.dMs : 1e9);
            }
            // TEARDOWN waits for the stream's sender to stop, holding the engine's task for
            // up to a packet interval: the viewers tear down only once all of them are done.
            iDone++;
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (iDone.load() < kViewers && std::chrono::steady_clock::now() < tEnd) {
                cl.pump_frames(10);
            }
            EXPECT_EQ(cl.call("TEARDOWN", strUrl, strAuth).iStatus, 200);
            std::lock_guard<std::mutex> lk(mtx);
            vMs.insert(vMs.end(), vMine.begin(), vMine.end());
        });
    }
    for (std::thread &th : vViewers) {
        th.join();
    }
    bStop = true;
    thWrong.join();

    EXPECT_EQ(iPlayed.load(), kViewers);
    ASSERT_EQ(vMs.size(), static_cast<size_t>(kViewers * 10));
    std::sort(vMs.begin(), vMs.end());
    const double dP99 = vMs[vMs.size() * 99 / 100];
    EXPECT_LT(dP99, 100.0 * kSpeedScale) << "p99 of the viewers' requests after their first login";
    EXPECT_GT(i401.load(), 0);
    EXPECT_EQ(iOther.load(), 0) << "every wrong password gets 401";
    EXPECT_EQ(cam.stop(), 0);
    std::printf("viewer requests p99 %.1f ms, max %.1f ms; wrong-password 401s %d\n", dP99, vMs.back(), i401.load());
}

// A verified login is remembered only as long as the account files stay as they were.
TEST(AuthLoad, ChangedAccountFileEndsTheRememberedLogin)
{
    ASSERT_TRUE(fake_accounts::bWriteAccounts(
        std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
        std::string(kUser) + ":" + fake_accounts::strHash("$y$", kPassword, 1) + ":19000:0:99999:7:::\n"));
    Camera cam({{"RTSP_AUTH_MODE", "1"},
                {"RTSP_PORT", std::to_string(kRtspPort)},
                {"HTTP_PORT", std::to_string(kRtspPort + 1)},
                {"UPORT_MIN", "27710"},
                {"UPORT_MAX", "27799"},
                {"MPORT_MIN", "27800"},
                {"MPORT_MAX", "27899"}});
    ASSERT_TRUE(cam.start()) << cam.output();
    RtspClient cl(kRtspPort);
    const std::string strUrl = "rtsp://127.0.0.1:" + std::to_string(kRtspPort) + "/unicast/ulaw:ulaw.par";
    EXPECT_EQ(cl.call("OPTIONS", strUrl, strBasic(kPassword), 20000).iStatus, 200);
    EXPECT_EQ(cl.call("OPTIONS", strUrl, strBasic(kPassword), 20000).iStatus, 200);
    // A new password for the account: the old one no longer logs in.
    ASSERT_TRUE(fake_accounts::bWriteAccounts(
        std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
        std::string(kUser) + ":" + fake_accounts::strHash("$y$", "NewPw5aB", 1) + ":19000:0:99999:7:::\n"));
    EXPECT_EQ(cl.call("OPTIONS", strUrl, strBasic(kPassword), 20000).iStatus, 401);
    EXPECT_EQ(cl.call("OPTIONS", strUrl, strBasic("NewPw5aB"), 20000).iStatus, 200);
    EXPECT_EQ(cam.stop(), 0);
}

int iRunTests(int iArgc, char **ppcArgv)
{
    testing::InitGoogleTest(&iArgc, ppcArgv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    return fake_accounts::iRunWithFakeAccounts(iArgc, ppcArgv, iRunTests);
}
