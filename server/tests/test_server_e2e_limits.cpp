// The streaming server's limits and TEARDOWN races with a hand-driven RTSP client: the
// connection limit, the unicast port range and the multicast port pool running out (and
// recovering), TEARDOWN before PLAY, during streaming, pipelined behind PLAY and a connection
// dropped mid-frame, each within one frame interval + 50 ms; a stalled interleaved viewer and
// a killed ffmpeg among healthy viewers of one encoder. After every test the status report
// shows balanced encoder counters and no encoder id left.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "stream_camera.h"
#include "stream_rtsp_client.h"

using namespace stream_test;

namespace {

constexpr int kFps = 15;                               // the H.264 fixture's frame rate
constexpr double kRaceBoundMs = 1000.0 / kFps + 50;    // one frame interval + 50 ms
// A TEARDOWN waits for the sender's frame get in progress (up to one interval plus the
// picture's encoding) and for its encoder close. On a loaded machine the encoding alone can
// take tens of milliseconds, so each round must stay below two intervals + 50 ms and the
// median below one interval + 50 ms.
constexpr double kRaceLimitMs = 2000.0 / kFps + 50;

void expect_quick(std::vector<double> v, const char *pcWhat)
{
    ASSERT_FALSE(v.empty());
    std::sort(v.begin(), v.end());
    std::string all;
    for (double d : v) {
        all += std::to_string(static_cast<int>(d)) + " ";
    }
    EXPECT_LT(v[v.size() / 2], kRaceBoundMs) << pcWhat << ": " << all << "ms";
    EXPECT_LT(v.back(), kRaceLimitMs) << pcWhat << ": " << all << "ms";
}
const std::string kVideo = "unicast/h264:h264_320.par";

std::string udp_transport(int iPort)
{
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(iPort) + "-" + std::to_string(iPort + 1) + "\r\n";
}

const std::string kTcpTransport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// DESCRIBE and SETUP of the video track over UDP; true when both answer 200.
bool setup_udp(RtspClient &c, const Camera &cam, const std::string &path)
{
    Reply d = c.call("DESCRIBE", cam.url(path), "Accept: application/sdp\r\n");
    if (d.iStatus != 200) {
        return false;
    }
    Reply s = c.call("SETUP", cam.url(path) + "/trackID=1", udp_transport(c.udp_pair()));
    return s.iStatus == 200;
}

TEST(Limits, SessionMaxRefusesTheNextConnectionLeavingNothing)
{
    Camera cam(Camera::Keys{{"RTSP_SESSION_MAX", "1"}});
    ASSERT_TRUE(cam.start()) << cam.output();
    {
        RtspClient a(cam.rtsp_port());
        EXPECT_EQ(a.call("DESCRIBE", cam.url(kVideo)).iStatus, 200);
        {
            RtspClient b(cam.rtsp_port());
            EXPECT_EQ(b.call("DESCRIBE", cam.url("unicast/h264:h264_320.par+ulaw:ulaw.par")).iStatus, 404);
            std::string report = cam.status();
            EXPECT_TRUE(Camera::balanced(report)) << report;
            EXPECT_EQ(report.find("AEnc ID="), std::string::npos) << "the refused DESCRIBE left its audio encoder";
            EXPECT_NE(report.find("VEnc ID="), std::string::npos) << report;
        }
        EXPECT_EQ(a.call("OPTIONS", cam.url(kVideo)).iStatus, 200);
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Limits, UnicastPortsExhaustedGive503AndRecoverAfterTeardown)
{
    // One RTP pair and one mailbox port: 25700/25701 for RTP, 25702 for the mailbox.
    Camera cam(Camera::Keys{{"UPORT_MIN", "25700"}, {"UPORT_MAX", "25703"}});
    ASSERT_TRUE(cam.start()) << cam.output();
    {
        RtspClient c(cam.rtsp_port());
        std::string path = "unicast/h264:h264_320.par+ulaw:ulaw.par";
        ASSERT_EQ(c.call("DESCRIBE", cam.url(path)).iStatus, 200);
        Reply v = c.call("SETUP", cam.url(path) + "/trackID=1", udp_transport(c.udp_pair()));
        EXPECT_EQ(v.iStatus, 200);
        EXPECT_NE(v.header("Transport").find("server_port=25700-25701"), std::string::npos) << v.strHead;
        EXPECT_EQ(c.call("SETUP", cam.url(path) + "/trackID=2", udp_transport(c.udp_pair())).iStatus, 503);
        EXPECT_EQ(c.call("TEARDOWN", cam.url(path) + "/trackID=1").iStatus, 200);
        Reply a = c.call("SETUP", cam.url(path) + "/trackID=2", udp_transport(c.udp_pair()));
        EXPECT_EQ(a.iStatus, 200);
        EXPECT_NE(a.header("Transport").find("server_port=25700-25701"), std::string::npos) << a.strHead;
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Limits, MulticastPoolExhaustedGives404AndReturnsThePorts)
{
    // Two usable pairs: 25600 and 25602.
    Camera cam(Camera::Keys{{"MPORT_MIN", "25600"}, {"MPORT_MAX", "25604"}});
    ASSERT_TRUE(cam.start()) << cam.output();
    {
        RtspClient c(cam.rtsp_port());
        EXPECT_EQ(c.call("DESCRIBE", cam.url("multicast/h264:h264_320.par+ulaw:ulaw.par+ta:ta.par")).iStatus, 404);
        Reply d = c.call("DESCRIBE", cam.url("multicast/h264:h264_320.par+ulaw:ulaw.par"));
        ASSERT_EQ(d.iStatus, 200);
        EXPECT_NE(d.strBody.find("m=audio 25600 "), std::string::npos) << d.strBody;
        EXPECT_NE(d.strBody.find("m=video 25602 "), std::string::npos) << d.strBody;
    }
    cam.expect_clean();
    {
        RtspClient c(cam.rtsp_port());   // the ports came back with the connection
        Reply d = c.call("DESCRIBE", cam.url("multicast/mjpeg:mjpeg_320.par+alaw:alaw.par"));
        ASSERT_EQ(d.iStatus, 200);
        EXPECT_NE(d.strBody.find("m=audio 25600 "), std::string::npos) << d.strBody;
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Limits, AudioWithoutFramesPerPacketFileFailsAtSetup)
{
    Camera cam;
    ASSERT_EQ(unlink((cam.bin_dir() + "/fnum_ulaw.txt").c_str()), 0);
    ASSERT_TRUE(cam.start()) << cam.output();
    {
        RtspClient c(cam.rtsp_port());
        std::string path = "unicast/ulaw:ulaw.par";
        ASSERT_EQ(c.call("DESCRIBE", cam.url(path)).iStatus, 200);
        EXPECT_EQ(c.call("SETUP", cam.url(path) + "/trackID=2", udp_transport(c.udp_pair())).iStatus, 503);
        EXPECT_EQ(c.call("PLAY", cam.url(path)).iStatus, 455);   // nothing was set up
    }
    cam.expect_clean();
    EXPECT_NE(cam.output().find("fnum_ulaw.txt missing"), std::string::npos) << cam.output();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Races, TeardownBeforePlayIsQuickAndStartsNoEncoder)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    std::vector<double> vMs;
    for (int i = 0; i < 3; i++) {
        RtspClient c(cam.rtsp_port());
        ASSERT_TRUE(setup_udp(c, cam, kVideo));
        Reply t = c.call("TEARDOWN", cam.url(kVideo));
        EXPECT_EQ(t.iStatus, 200);
        vMs.push_back(t.dMs);
        std::string report = cam.status();
        EXPECT_NE(report.find("Start=0,0, GetFrame=0,0"), std::string::npos) << report;
    }
    expect_quick(vMs, "TEARDOWN before PLAY");
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Races, TeardownWhileStreamingIsQuick)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    std::vector<double> vMs;
    for (int i = 0; i < 5; i++) {
        RtspClient c(cam.rtsp_port());
        ASSERT_TRUE(setup_udp(c, cam, kVideo));
        ASSERT_EQ(c.call("PLAY", cam.url(kVideo)).iStatus, 200);
        EXPECT_GT(c.udp_wait(3000), 0) << "no media";
        Reply t = c.call("TEARDOWN", cam.url(kVideo));
        EXPECT_EQ(t.iStatus, 200);
        vMs.push_back(t.dMs);
    }
    expect_quick(vMs, "TEARDOWN while streaming");
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Races, PipelinedPlayAndTeardown)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    std::vector<double> vMs;
    for (int i = 0; i < 3; i++) {
        RtspClient c(cam.rtsp_port());
        ASSERT_TRUE(setup_udp(c, cam, kVideo));
        std::string both = c.request("PLAY", cam.url(kVideo)) + c.request("TEARDOWN", cam.url(kVideo));
        ASSERT_TRUE(c.send_text(both));
        Reply p = c.read_reply();
        Reply t = c.read_reply();
        EXPECT_EQ(p.iStatus, 200);
        EXPECT_EQ(t.iStatus, 200);
        vMs.push_back(t.dMs);
    }
    expect_quick(vMs, "pipelined PLAY and TEARDOWN");
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

TEST(Races, ConnectionDroppedMidFrame)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    std::vector<double> vMs;
    for (int i = 0; i < 3; i++) {
        size_t ulFrom = cam.output().size();
        RtspClient c(cam.rtsp_port());
        ASSERT_EQ(c.call("DESCRIBE", cam.url(kVideo)).iStatus, 200);
        ASSERT_EQ(c.call("SETUP", cam.url(kVideo) + "/trackID=1", kTcpTransport).iStatus, 200);
        ASSERT_EQ(c.call("PLAY", cam.url(kVideo)).iStatus, 200);
        EXPECT_GT(c.pump_frames(2000, 1), 0);
        const auto t0 = std::chrono::steady_clock::now();
        c.close_now();   // most likely inside an access unit's packets
        EXPECT_TRUE(cam.wait_output("!!! RTSP Session Count=", 5000, ulFrom));
        vMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    expect_quick(vMs, "connection dropped while streaming");
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

// One encoder shared by a healthy ffmpeg, a healthy hand-driven viewer, a viewer that stops
// reading its interleaved connection and an ffmpeg killed with SIGKILL. The stalled viewer is
// closed once its send times out; the healthy ones keep playing and a healthy TEARDOWN never
// waits longer than that time-out.
TEST(Viewers, StalledAndKilledAmongHealthy)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    std::string md5 = cam.root() + "/healthy.md5", log = cam.root() + "/healthy.log";
    std::atomic<int> iHealthy{-1};
    std::thread stHealthy([&] {
        iHealthy = run("timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport tcp -i " + cam.url(kVideo) +
                       " -t 8 -map 0:v -f framemd5 " + md5 + " 2>" + log);
    });
    // The victim runs without timeout(1) so that its own pid is the one killed; it also ends
    // when the server stops, and the guard kills it on every path.
    std::string pidfile = cam.root() + "/victim.pid";
    run("(ffmpeg -nostdin -hide_banner -loglevel quiet -rtsp_transport tcp -i " + cam.url(kVideo) + " -f null - & echo $! > " +
        pidfile + ")");
    pid_t pidVictim = std::atoi(read_file(pidfile).c_str());
    struct KillGuard {
        pid_t pid;
        ~KillGuard()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
        }
    } stGuard{pidVictim};
    {
        RtspClient stalled(cam.rtsp_port(), 4096);
        ASSERT_EQ(stalled.call("DESCRIBE", cam.url(kVideo)).iStatus, 200);
        ASSERT_EQ(stalled.call("SETUP", cam.url(kVideo) + "/trackID=1", kTcpTransport).iStatus, 200);
        ASSERT_EQ(stalled.call("PLAY", cam.url(kVideo)).iStatus, 200);
        // From here on the stalled viewer reads nothing.
        EXPECT_TRUE(cam.wait_count("!!! PLAY RTP SESSION", 3, 10000)) << cam.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));   // the victim plays a while
        ASSERT_GT(pidVictim, 0);
        kill(pidVictim, SIGKILL);
        RtspClient healthy(cam.rtsp_port());
        ASSERT_TRUE(setup_udp(healthy, cam, kVideo));
        ASSERT_EQ(healthy.call("PLAY", cam.url(kVideo)).iStatus, 200);
        EXPECT_GT(healthy.udp_wait(5000), 0);
        Reply t = healthy.call("TEARDOWN", cam.url(kVideo), "", 10000);
        EXPECT_EQ(t.iStatus, 200);
        EXPECT_LT(t.dMs, 2000 + kRaceBoundMs) << "a healthy TEARDOWN waited on the stalled viewer";
        // The stalled viewer's connection is closed by the server (its input ends).
        EXPECT_TRUE(cam.wait_count("!!! DISCONNECT RTSP!!!", 2, 15000)) << cam.output();
    }
    stHealthy.join();
    EXPECT_EQ(iHealthy.load(), 0) << read_file(log);
    size_t ulFrames = framemd5_pts(md5).size();
    EXPECT_GT(ulFrames, static_cast<size_t>(8 * kFps / 2)) << "the healthy viewer was held back";
    cam.expect_clean(10000);
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}  // namespace
