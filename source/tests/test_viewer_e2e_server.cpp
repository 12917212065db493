// The live viewer end to end: zuview (the viewer core between two pin threads) plays our own
// streaming server's codecs over RTSP with UDP media, interleaved and tunnelled. Pictures must
// come at the stream's rate within 3% with no receive or decode error, and the audio as PCM at
// the nominal rate carrying the encoder's 1 kHz tone.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "netns_pair.h"
#include "stream_camera.h"

namespace {

int64_t client_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using stream_test::Camera;
using stream_test::read_file;
using stream_test::run;

struct ViewCase {
    const char *pcName;
    const char *pcPath;
    int iProtocol;
    double dFps;        // 0: no video
    int iAudioHz;       // 0: no audio
};

void PrintTo(const ViewCase &c, std::ostream *pst) { *pst << c.pcName; }

struct Played {
    int iExit = -1;
    std::string strOut;
    std::vector<uint32_t> vecTs;      // pictures' RTP timestamps
    std::vector<double> vecShown;     // their hand-out times
    std::vector<int16_t> vecPcm;
};

// Runs zuview for iSeconds (in the viewers' namespace when a prefix is given).
Played play(Camera &cam, const ViewCase &c, int iSeconds, const std::string &strPrefix = "",
            const std::string &strHost = "127.0.0.1", const std::string &strSource = "127.0.0.1")
{
    Played r;
    const std::string strDir = cam.root();
    const std::string strUrl = std::string(c.iProtocol == 3 ? "http://" : "rtsp://") + strHost + ":" +
                               std::to_string(c.iProtocol == 3 ? cam.http_port() : cam.rtsp_port()) + "/" + c.pcPath;
    const std::string strCmd = "timeout 60 " + strPrefix + std::string(QC_ZUVIEW_BIN) + " caSourceAddress=" + strSource +
                               " caUrl=" + strUrl +
                               " iProtocol=" + std::to_string(c.iProtocol) + " seconds=" + std::to_string(iSeconds) +
                               " picture=" + strDir + "/last.ppm pcm=" + strDir + "/out.pcm log=" + strDir +
                               "/frames.txt >" + strDir + "/zuview.out 2>&1";
    // The server's progress lines are read meanwhile: a full pipe would stall its request task.
    std::atomic<bool> bDone{false};
    std::thread th([&] {
        r.iExit = run(strCmd);
        bDone.store(true);
    });
    while (!bDone.load()) {
        cam.drain();
    }
    th.join();
    r.strOut = read_file(strDir + "/zuview.out");
    std::istringstream in(read_file(strDir + "/frames.txt"));
    std::string strLine;
    while (std::getline(in, strLine)) {
        char c0 = 0;
        unsigned long ulTs = 0;
        double dDue = 0, dNow = 0;
        int iBytes = 0;
        if (sscanf(strLine.c_str(), "%c %lu %lf %lf %d", &c0, &ulTs, &dDue, &dNow, &iBytes) == 5 && c0 == 'V') {
            r.vecTs.push_back(static_cast<uint32_t>(ulTs));
            r.vecShown.push_back(dNow);
        }
    }
    r.vecPcm = stream_test::read_s16(strDir + "/out.pcm");
    return r;
}

class ViewServer : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewServer, PlaysAtTheStreamRate)
{
    const ViewCase &c = GetParam();
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    const int iSeconds = 5;
    Played r = play(cam, c, iSeconds);
    ASSERT_EQ(r.iExit, 0) << r.strOut;
    EXPECT_EQ(r.strOut.find("!!!"), std::string::npos) << r.strOut;   // no failure message of the viewer
    EXPECT_EQ(r.strOut.find("Viewer:"), std::string::npos) << r.strOut;
    if (c.dFps > 0) {
        ASSERT_GT(r.vecTs.size(), 20u) << r.strOut;
        // Rate over the pictures shown: by their timestamps and by when they were handed out.
        const double dSpanTs = static_cast<uint32_t>(r.vecTs.back() - r.vecTs.front()) / 90000.0;
        EXPECT_NEAR((r.vecTs.size() - 1) / dSpanTs, c.dFps, c.dFps * 0.03) << r.strOut;
        const double dSpanShown = r.vecShown.back() - r.vecShown.front();
        EXPECT_NEAR((r.vecShown.size() - 1) / dSpanShown, c.dFps, c.dFps * 0.03) << r.strOut;
        EXPECT_NE(r.strOut.find("recv=   0 dec=   0"), std::string::npos) << r.strOut;
        EXPECT_NE(r.strOut.find("last picture"), std::string::npos) << r.strOut;
    }
    if (c.iAudioHz > 0) {
        // The sound card pulls at the nominal rate, so the PCM must keep up with it and carry the tone.
        ASSERT_GT(r.vecPcm.size(), static_cast<size_t>(c.iAudioHz)) << r.strOut;
        const std::vector<int16_t> vecTail(r.vecPcm.begin() + c.iAudioHz / 2, r.vecPcm.end());
        EXPECT_GT(stream_test::tone_share(vecTail, c.iAudioHz, 1000), 0.8) << r.strOut;
        EXPECT_GT(static_cast<double>(r.vecPcm.size()), (iSeconds - 1.5) * c.iAudioHz) << r.strOut;
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

INSTANTIATE_TEST_SUITE_P(
    , ViewServer,
    ::testing::Values(ViewCase{"h264_udp", "unicast/h264:h264_320.par", 1, 15, 0},
                      ViewCase{"h264_aac_tcp", "unicast/h264:h264_320.par+aac:aac.par", 2, 15, 16000},
                      ViewCase{"h264_aac_http", "unicast/h264:h264_320.par+aac:aac.par", 3, 15, 16000},
                      ViewCase{"mjpeg_ulaw_udp", "unicast/mjpeg:mjpeg_320.par+ulaw:ulaw.par", 1, 15, 8000},
                      ViewCase{"alaw_udp", "unicast/alaw:alaw.par", 1, 0, 8000},
                      ViewCase{"amr_udp", "unicast/amr:amr.par", 1, 0, 8000},
                      ViewCase{"g726_16_udp", "unicast/g726-16:g726_16.par", 1, 0, 8000},
                      ViewCase{"g726_24_tcp", "unicast/g726-24:g726_24.par", 2, 0, 8000},
                      ViewCase{"g726_32_udp", "unicast/g726-32:g726_32.par", 1, 0, 8000},
                      ViewCase{"g726_40_http", "unicast/g726-40:g726_40.par", 3, 0, 8000},
                      ViewCase{"five_tracks_udp", "unicast/h264:h264_320.par+aac:aac.par+fd:fd.par+od:od.par+ta:ta.par", 1,
                               15, 16000}),
    [](const ::testing::TestParamInfo<ViewCase> &i) { return std::string(i.param.pcName); });

// A camera that goes away mid-stream ends the session at the next keep-alive (every 2 s
// here), and with it both pins.
TEST(ViewServerLoss, ServerGoneEndsAtTheNextKeepAlive)
{
    Camera cam(Camera::Keys{{"SESSION_TIMEOUT", "4"}});
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string strOut = cam.root() + "/zuview.out";
    const std::string strCmd = "timeout 60 " + std::string(QC_ZUVIEW_BIN) + " caSourceAddress=127.0.0.1 caUrl=" +
                               cam.url("unicast/h264:h264_320.par+aac:aac.par") + " iProtocol=1 seconds=30 >" + strOut +
                               " 2>&1";
    std::atomic<int> iExit{-2};
    std::atomic<int64_t> llEnded{0};
    std::thread th([&] {
        iExit = run(strCmd);
        llEnded = client_now_ms();
    });
    EXPECT_TRUE(stream_test::wait_for([&] { cam.drain(); return read_file(strOut).find("2s video") != std::string::npos; },
                                      15000));
    EXPECT_EQ(cam.stop(), 0);
    const int64_t llStopped = client_now_ms();
    th.join();
    EXPECT_EQ(iExit.load(), 1) << read_file(strOut);   // ended by the viewer, not by its own time
    EXPECT_LT(llEnded.load() - llStopped, 5000) << read_file(strOut);
    EXPECT_NE(read_file(strOut).find("!!! SET_PARAMETER request fatal"), std::string::npos) << read_file(strOut);
}

// A picture file that cannot be written fails the run and says why.
TEST(ViewServerPicture, UnwritablePictureFailsWithTheReason)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string strOut = cam.root() + "/zuview.out";
    const std::string strCmd = "timeout 60 " + std::string(QC_ZUVIEW_BIN) + " caSourceAddress=127.0.0.1 caUrl=" +
                               cam.url("unicast/h264:h264_320.par") +
                               " iProtocol=1 seconds=2 picture=/no/such/dir/x.ppm >" + strOut + " 2>&1";
    std::atomic<bool> bDone{false};
    int iExit = -1;
    std::thread th([&] {
        iExit = run(strCmd);
        bDone.store(true);
    });
    while (!bDone.load()) {
        cam.drain();
    }
    th.join();
    EXPECT_EQ(iExit, 1) << read_file(strOut);
    EXPECT_NE(read_file(strOut).find("zuview: cannot write the last picture to /no/such/dir/x.ppm: No such file or directory"),
              std::string::npos)
        << read_file(strOut);
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

// A multicast URL: the SETUP reply names the group, the viewer opens its session on it.
TEST(ViewServerMulticast, PlaysTheGroup)
{
    stream_test::NetnsPair ns;
    ASSERT_TRUE(ns.ok()) << "cannot make the network namespaces";
    Camera cam(Camera::Keys{{"SRCIP", stream_test::NetnsPair::kCamAddr}}, ns.camera());
    ASSERT_TRUE(cam.start()) << cam.output();
    const ViewCase c{"multicast", "multicast/h264:h264_320.par", 1, 15, 0};
    Played r = play(cam, c, 4, ns.viewer(), stream_test::NetnsPair::kCamAddr, "10.214.0.2");
    ASSERT_EQ(r.iExit, 0) << r.strOut;
    ASSERT_GT(r.vecTs.size(), 20u) << r.strOut;
    const double dSpanShown = r.vecShown.back() - r.vecShown.front();
    EXPECT_NEAR((r.vecShown.size() - 1) / dSpanShown, 15.0, 15.0 * 0.03) << r.strOut;
    EXPECT_NE(r.strOut.find("recv=   0 dec=   0"), std::string::npos) << r.strOut;
    EXPECT_EQ(cam.count("HIT MulticastPort!") + cam.count("!!! SETUP RTP SESSION"), 1u) << cam.output();
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}  // namespace
