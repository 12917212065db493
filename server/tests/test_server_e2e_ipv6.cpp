// The streaming server over IPv6 with real players: started with -af 6 (IPv6 only) and with
// -af 0 (every address), ffmpeg and GStreamer's rtspsrc play rtsp://[::1]:port/... over UDP,
// interleaved TCP and the HTTP tunnel; and an IPv6 multicast URL of link-local scope reaches two
// ffmpeg readers in a network namespace the test makes, the camera's interface named by the zone
// of SRCIP6. After each player the status report is clean.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "stream_camera.h"
#include "multicast_if.h"

using namespace stream_test;

namespace {

const char *const kH264 = "unicast/h264:h264_320.par";

// Plays kH264 with ffmpeg for 2 s: exit 0, no error line, the frames of 2 s at 15 fps.
void expect_ffmpeg_plays(Camera &cam, const std::string &strTransport)
{
    SCOPED_TRACE("ffmpeg " + strTransport + " " + cam.url(kH264));
    std::string md5 = cam.root() + "/out.md5", log = cam.root() + "/ffmpeg.log";
    int iRet = run("timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport " + strTransport + " -i " +
                   cam.url(kH264, strTransport == "http") + " -t 2 -map 0:v -f framemd5 " + md5 + " 2>" + log);
    EXPECT_EQ(iRet, 0) << read_file(log);
    EXPECT_EQ(read_file(log), "") << "decoder or transport errors";
    EXPECT_GE(framemd5_pts(md5).size(), static_cast<size_t>(2 * 15 * 97 / 100));
    cam.expect_clean();
}

// rtspsrc decodes 20 pictures of kH264 (exit status 0 at EOS).
void expect_gstreamer_plays(Camera &cam, const std::string &strTransport)
{
    bool bHttp = strTransport == "http";
    std::string url = cam.url(kH264, bHttp);
    if (bHttp) {
        url.replace(0, 4, "rtsph");
    }
    SCOPED_TRACE("gstreamer " + url);
    std::string log = cam.root() + "/gst.log";
    std::string proto = bHttp ? "" : " protocols=" + strTransport;
    int iRet = run("timeout 20 gst-launch-1.0 -q rtspsrc location=" + url + proto +
                   " latency=100 ! rtph264depay ! h264parse ! avdec_h264 ! identity eos-after=20 ! fakesink > " + log +
                   " 2>&1");
    EXPECT_EQ(iRet, 0) << read_file(log);
    cam.expect_clean();
}

class Ipv6Players : public ::testing::TestWithParam<const char *> {};   // the -af value

TEST_P(Ipv6Players, FfmpegAndGstreamerPlayOverEveryTransport)
{
    Camera cam;
    cam.set_family(GetParam(), "[::1]");
    ASSERT_TRUE(cam.start()) << cam.output();
    for (const char *pcTransport : {"udp", "tcp", "http"}) {
        expect_ffmpeg_plays(cam, pcTransport);
        expect_gstreamer_plays(cam, pcTransport);
    }
    if (std::string(GetParam()) == "0") {
        // Every address: the same server answers IPv4 viewers too.
        cam.set_family(GetParam(), "127.0.0.1");
        expect_ffmpeg_plays(cam, "udp");
        expect_gstreamer_plays(cam, "tcp");
    }
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

INSTANTIATE_TEST_SUITE_P(Family, Ipv6Players, ::testing::Values("6", "0"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string("af") + i.param; });

// Two network namespaces joined by a veth pair with link-local IPv6 addresses only (no address
// generation, so no duplicate address detection to wait for); deleted again on every path.
// Without address generation the kernel adds no multicast route: the viewers' side gets one,
// since FFmpeg joins its group on interface 0; the camera's side gets none, so its packets for
// the link-local group leave only through the interface that the zone of SRCIP6 names.
class Netns6Pair {
public:
    Netns6Pair()
        : m_strCam("qcs6cam_" + std::to_string(getpid())), m_strView("qcs6view_" + std::to_string(getpid())),
          m_strCamIf("qc6a" + std::to_string(getpid())), m_strViewIf("qc6b" + std::to_string(getpid()))
    {
        m_bOk = run("ip netns add " + m_strCam) == 0 && run("ip netns add " + m_strView) == 0 &&
                run("ip link add " + m_strCamIf + " netns " + m_strCam + " type veth peer name " + m_strViewIf +
                    " netns " + m_strView) == 0 &&
                setup(m_strCam, m_strCamIf, kCamAddr, false) && setup(m_strView, m_strViewIf, kViewAddr, true);
    }
    ~Netns6Pair()
    {
        run("ip netns del " + m_strCam + " 2>/dev/null");
        run("ip netns del " + m_strView + " 2>/dev/null");
    }
    Netns6Pair(const Netns6Pair &) = delete;
    Netns6Pair &operator=(const Netns6Pair &) = delete;
    bool ok() const { return m_bOk; }
    const std::string &camera() const { return m_strCam; }
    const std::string &camera_if() const { return m_strCamIf; }
    const std::string &viewer_if() const { return m_strViewIf; }
    std::string viewer() const { return "ip netns exec " + m_strView + " "; }
    static constexpr const char *kCamAddr = "fe80::a1";
    static constexpr const char *kViewAddr = "fe80::b2";

private:
    static bool setup(const std::string &strNs, const std::string &strIf, const char *pcAddr, bool bRoute)
    {
        return run("ip -n " + strNs + " link set lo up") == 0 &&
               run("ip -n " + strNs + " link set " + strIf + " addrgenmode none") == 0 &&
               run("ip -n " + strNs + " -6 addr add " + pcAddr + "/64 dev " + strIf + " nodad") == 0 &&
               run("ip -n " + strNs + " link set " + strIf + " multicast on up") == 0 &&
               (!bRoute || run("ip -n " + strNs + " -6 route add multicast ff00::/8 dev " + strIf + " table local") == 0);
    }
    std::string m_strCam;
    std::string m_strView;
    std::string m_strCamIf;
    std::string m_strViewIf;
    bool m_bOk = false;
};

TEST(Ipv6Multicast, LinkLocalGroupReachesTwoReaders)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    Netns6Pair ns;
    ASSERT_TRUE(ns.ok()) << "cannot make the network namespaces";
    const std::string group = "ff12::42:7";   // transient, link-local scope
    Camera cam(Camera::Keys{{"SRCIP6", std::string(Netns6Pair::kCamAddr) + "%" + ns.camera_if()}, {"MCAST_ADDR6", group}},
               ns.camera());
    cam.set_family("6", std::string("[") + Netns6Pair::kCamAddr + "%" + ns.viewer_if() + "]");
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string url = cam.url("multicast/h264:h264_320.par");

    std::string md5A = cam.root() + "/a.md5", logA = cam.root() + "/a.log";
    std::atomic<int> iA{-1};
    std::thread stA([&] {
        iA = run("timeout 30 " + ns.viewer() + "ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport udp_multicast -i '" +
                 url + "' -t 4 -map 0:v -f framemd5 " + md5A + " 2>" + logA);
    });
    struct Joiner {
        std::thread &st;
        ~Joiner()
        {
            if (st.joinable()) {
                st.join();
            }
        }
    } stJoinA{stA};
    ASSERT_TRUE(cam.wait_count("!!! PLAY RTP SESSION", 1, 10000)) << cam.output() << read_file(logA);
    std::string md5B = cam.root() + "/b.md5", logB = cam.root() + "/b.log";
    int iB = run("timeout 30 " + ns.viewer() + "ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport udp_multicast -i '" +
                 url + "' -t 2 -map 0:v -f framemd5 " + md5B + " 2>" + logB);
    EXPECT_EQ(iB, 0) << read_file(logB);
    // A reader joining a running multicast stream decodes from the next IDR (one a second).
    EXPECT_GE(framemd5_pts(md5B).size(), static_cast<size_t>((2 - 1) * 15 * 97 / 100));
    stA.join();
    EXPECT_EQ(iA.load(), 0) << read_file(logA);
    EXPECT_GE(framemd5_pts(md5A).size(), static_cast<size_t>(4 * 15 * 97 / 100));
    cam.expect_clean();
    EXPECT_EQ(cam.count("!!! SETUP RTP SESSION"), 1u) << "one RTP session for both readers";
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}  // namespace
