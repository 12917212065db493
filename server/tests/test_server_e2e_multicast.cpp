// A multicast URL end to end inside a network namespace made by the test (loopback with
// multicast on): two ffmpeg readers share one RTP session, the first TEARDOWN keeps the stream
// running for the other, the last one ends it with an RTCP BYE to the group, and the URL's
// ports are handed out again to the next viewer. The status report is clean afterwards.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "netns_pair.h"
#include "multicast_if.h"
#include "stream_camera.h"

using namespace stream_test;

namespace {

// Joins a thread on every path out of the test.
struct Joiner {
    std::thread &st;
    ~Joiner()
    {
        if (st.joinable()) {
            st.join();
        }
    }
};

// Waits for an RTCP BYE on the group's RTCP port; exit status 0 when one came.
const char *const kByeListener = R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', int(sys.argv[2])))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack('4s4s', socket.inet_aton(sys.argv[1]), socket.inet_aton('0.0.0.0')))
open(sys.argv[3], 'w').write('ready')
s.settimeout(20)
while True:
    d = s.recv(2048)
    i = 0
    while i + 4 <= len(d):
        if d[i + 1] == 203:
            sys.exit(0)
        i += 4 * (struct.unpack('!H', d[i + 2:i + 4])[0] + 1)
)PY";

TEST(Multicast, TwoReadersShareOneSessionAndTheLastEndsItWithBye)
{
    QC_SKIP_WITHOUT_MULTICAST_IF();
    NetnsPair ns;
    ASSERT_TRUE(ns.ok()) << "cannot make the network namespaces";
    Camera cam(Camera::Keys{{"SRCIP", NetnsPair::kCamAddr}, {"MPORT_MIN", "25600"}, {"MPORT_MAX", "25699"}}, ns.camera());
    ASSERT_TRUE(cam.start()) << cam.output();
    const std::string url = std::string("rtsp://") + NetnsPair::kCamAddr + ":" + std::to_string(cam.rtsp_port()) +
                            "/multicast/h264:h264_320.par";
    const std::string group = "239.255.42.7";

    std::string script = cam.root() + "/bye.py", ready = cam.root() + "/bye.ready";
    write_file(script, kByeListener);
    std::atomic<int> iBye{-1};
    std::thread stBye([&] { iBye = run("timeout 30 " + ns.viewer() + "/usr/bin/python3 " + script + " " + group + " 25601 " + ready); });
    Joiner stJoinBye{stBye};
    ASSERT_TRUE(wait_for([&] { return read_file(ready) == "ready"; }, 10000));

    std::string md5A = cam.root() + "/a.md5", logA = cam.root() + "/a.log";
    std::atomic<int> iA{-1};
    std::thread stA([&] {
        iA = run("timeout 30 " + ns.viewer() + "ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport udp_multicast -i " +
                 url + " -t 6 -map 0:v -f framemd5 " + md5A + " 2>" + logA);
    });
    Joiner stJoinA{stA};
    ASSERT_TRUE(cam.wait_count("!!! PLAY RTP SESSION", 1, 10000)) << cam.output();
    std::string md5B = cam.root() + "/b.md5", logB = cam.root() + "/b.log";
    int iB = run("timeout 30 " + ns.viewer() + "ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport udp_multicast -i " +
                 url + " -t 2 -map 0:v -f framemd5 " + md5B + " 2>" + logB);
    EXPECT_EQ(iB, 0) << read_file(logB);
    // A reader joining a running multicast stream decodes from the next IDR (one a second).
    EXPECT_GE(framemd5_pts(md5B).size(), static_cast<size_t>((2 - 1) * 15 * 97 / 100));
    EXPECT_TRUE(cam.wait_count("!!! DISCONNECT RTSP!!!", 1, 5000));
    EXPECT_EQ(cam.count("Known URL!"), 1u) << cam.output();
    EXPECT_EQ(cam.count("HIT MulticastPort!"), 1u) << cam.output();
    EXPECT_EQ(cam.count("!!! SETUP RTP SESSION"), 1u) << "one RTP session for both readers";
    EXPECT_NE(iBye.load(), 0) << "BYE while a reader remains";

    stA.join();
    EXPECT_EQ(iA.load(), 0) << read_file(logA);
    size_t ulA = framemd5_pts(md5A).size();
    EXPECT_GE(ulA, static_cast<size_t>(6 * 15 * 97 / 100)) << "the first TEARDOWN stopped the stream";
    stBye.join();
    EXPECT_EQ(iBye.load(), 0) << "no BYE after the last reader";

    // The URL's port comes back for the next viewer.
    int iC = run("timeout 30 " + ns.viewer() + "ffprobe -v error -rtsp_transport udp_multicast " + url + " 2>/dev/null");
    EXPECT_EQ(iC, 0);
    cam.expect_clean();
    EXPECT_EQ(cam.count("Video Codec=3 EncoderID="), 3u);
    size_t ulFirst = cam.output().find("Video Codec=3");
    size_t ulLast = cam.output().rfind("Video Codec=3");
    std::string strFirst = cam.output().substr(ulFirst, cam.output().find('\n', ulFirst) - ulFirst);
    std::string strLast = cam.output().substr(ulLast, cam.output().find('\n', ulLast) - ulLast);
    EXPECT_NE(strFirst.find("Port=25600"), std::string::npos) << strFirst;
    EXPECT_NE(strLast.find("Port=25600"), std::string::npos) << strLast;
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}  // namespace
