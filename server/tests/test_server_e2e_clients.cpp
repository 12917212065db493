// The streaming server end to end with real clients on loopback: ffmpeg over UDP, interleaved
// TCP and the HTTP tunnel, GStreamer's rtspsrc over UDP, TCP and the tunnel, for H.264, MJPEG,
// every audio codec and the five-track URL. Video must decode without errors with the expected
// frame count and exact timestamp steps, audio must carry the 1 kHz tone, and after each client
// has left the status report must show balanced encoder counters and no encoder id left.
// Every test holds the CTest resource lock "server_ipc" (the status socket path is fixed).
#include "stream_camera.h"

using namespace stream_test;

namespace {

std::string tmp_file(const Camera &cam, const std::string &name) { return cam.root() + "/" + name; }

struct VideoCase {
    const char *pcName;
    const char *pcPath;       // URL path
    const char *pcTransport;  // udp, tcp, http
    int iFps;
};

// Readable test names in place of the records' bytes.
void PrintTo(const VideoCase &c, std::ostream *pst) { *pst << c.pcName; }

class VideoFfmpeg : public ::testing::TestWithParam<VideoCase> {};

// About 3 s of decoded frames: within 3 % of fps x duration, equal pts steps, no decode error.
TEST_P(VideoFfmpeg, DecodesEveryFrameWithExactSteps)
{
    const VideoCase &c = GetParam();
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    bool bHttp = std::string(c.pcTransport) == "http";
    std::string md5 = tmp_file(cam, "out.md5"), log = tmp_file(cam, "ffmpeg.log");
    const double dSeconds = 3.0;
    int iRet = run("timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport " + std::string(c.pcTransport) +
                   " -i " + cam.url(c.pcPath, bHttp) + " -t 3 -map 0:v -fps_mode passthrough -enc_time_base 1:90000 -f framemd5 " + md5 + " 2>" + log);
    std::string sLog = read_file(log);
    EXPECT_EQ(iRet, 0) << sLog;
    EXPECT_EQ(sLog, "") << "decoder or transport errors";
    std::vector<long long> vPts = framemd5_pts(md5);
    double dWant = c.iFps * dSeconds;
#ifdef QC_EMULATOR
    // Under the emulator on a busy machine the camera's sender can fall behind the encoder for a
    // few frame intervals, and a live sender goes on from the newest frame: frames may be
    // missing, but each step still spans whole intervals, and most are one.
    constexpr double kShare = 0.5;
#else
    constexpr double kShare = 0.97;
#endif
    EXPECT_GE(vPts.size(), static_cast<size_t>(dWant * kShare)) << read_file(md5);
    EXPECT_LE(vPts.size(), static_cast<size_t>(dWant * 1.03 + 1));
    // Every step one frame interval in the 90 kHz clock. ffmpeg re-bases its clock when the
    // first sender report arrives, which can give the first two frames the same pts.
    ASSERT_GE(vPts.size(), 3u);
    const long long llStep = 90000 / c.iFps;
    size_t ulExact = 0;
    for (size_t i = 2; i < vPts.size(); i++) {
        const long long llDiff = vPts[i] - vPts[i - 1];
        ulExact += llDiff == llStep;
#ifdef QC_EMULATOR
        EXPECT_TRUE(llDiff > 0 && llDiff % llStep == 0) << "frame " << i << ": step " << llDiff;
#else
        EXPECT_EQ(llDiff, llStep) << "frame " << i;
#endif
    }
    EXPECT_GT(ulExact, (vPts.size() - 2) / 2) << read_file(md5);
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

INSTANTIATE_TEST_SUITE_P(, VideoFfmpeg,
                         ::testing::Values(VideoCase{"h264_udp", "unicast/h264:h264_320.par", "udp", 15},
                                           VideoCase{"h264_tcp", "unicast/h264:h264_320.par", "tcp", 15},
                                           VideoCase{"h264_http", "unicast/h264:h264_320.par", "http", 15},
                                           VideoCase{"mjpeg_udp", "unicast/mjpeg:mjpeg_320.par", "udp", 15},
                                           VideoCase{"mjpeg_tcp", "unicast/mjpeg:mjpeg_320.par", "tcp", 15}),
                         [](const ::testing::TestParamInfo<VideoCase> &i) { return std::string(i.param.pcName); });

struct AudioCase {
    const char *pcName;
    const char *pcPath;
    const char *pcTransport;
};

void PrintTo(const AudioCase &c, std::ostream *pst) { *pst << c.pcName; }

class AudioFfmpeg : public ::testing::TestWithParam<AudioCase> {};

// About 3 s of sound whose energy is mostly the encoder's 1 kHz tone.
TEST_P(AudioFfmpeg, CarriesTheTone)
{
    const AudioCase &c = GetParam();
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    bool bHttp = std::string(c.pcTransport) == "http";
    std::string pcm = tmp_file(cam, "out.raw"), log = tmp_file(cam, "ffmpeg.log");
    int iRet = run("timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport " + std::string(c.pcTransport) +
                   " -i " + cam.url(c.pcPath, bHttp) + " -t 3 -ac 1 -ar 16000 -f s16le " + pcm + " 2>" + log);
    std::string sLog = read_file(log);
    EXPECT_EQ(iRet, 0) << sLog;
    std::vector<int16_t> v = read_s16(pcm);
    EXPECT_NEAR(v.size() / 16000.0, 3.0, 0.15) << sLog;
    // Skip the decoder's start-up; the rest must be the tone.
    std::vector<int16_t> vTail(v.size() > 4000 ? v.begin() + 4000 : v.end(), v.end());
    EXPECT_GT(tone_share(vTail, 16000, 1000), 0.8) << sLog;
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

INSTANTIATE_TEST_SUITE_P(, AudioFfmpeg,
                         ::testing::Values(AudioCase{"ulaw_udp", "unicast/ulaw:ulaw.par", "udp"},
                                           AudioCase{"ulaw_tcp", "unicast/ulaw:ulaw.par", "tcp"},
                                           AudioCase{"alaw_udp", "unicast/alaw:alaw.par", "udp"},
                                           AudioCase{"aac_udp", "unicast/aac:aac.par", "udp"},
                                           AudioCase{"aac_http", "unicast/aac:aac.par", "http"},
                                           AudioCase{"amr_udp", "unicast/amr:amr.par", "udp"},
                                           AudioCase{"g726_16_udp", "unicast/g726-16:g726_16.par", "udp"},
                                           AudioCase{"g726_24_udp", "unicast/g726-24:g726_24.par", "udp"},
                                           AudioCase{"g726_32_tcp", "unicast/g726-32:g726_32.par", "tcp"},
                                           AudioCase{"g726_40_udp", "unicast/g726-40:g726_40.par", "udp"}),
                         [](const ::testing::TestParamInfo<AudioCase> &i) { return std::string(i.param.pcName); });

struct GstCase {
    const char *pcName;
    const char *pcPath;
    const char *pcProtocols;   // rtspsrc protocols=, "http" for rtsph://
    const char *pcDecode;      // the pipeline after rtspsrc
};

void PrintTo(const GstCase &c, std::ostream *pst) { *pst << c.pcName; }

class Gstreamer : public ::testing::TestWithParam<GstCase> {};

// rtspsrc plays the stream until 30 decoded buffers have passed (exit status 0 at EOS).
TEST_P(Gstreamer, DecodesThirtyBuffers)
{
    const GstCase &c = GetParam();
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    bool bHttp = std::string(c.pcProtocols) == "http";
    std::string url = bHttp ? "rtsph://127.0.0.1:" + std::to_string(cam.http_port()) + "/" + c.pcPath : cam.url(c.pcPath);
    std::string log = tmp_file(cam, "gst.log");
    std::string proto = bHttp ? "" : std::string(" protocols=") + c.pcProtocols;
    int iRet = run("timeout 20 gst-launch-1.0 -q rtspsrc location=" + url + proto + " latency=100 ! " + c.pcDecode +
                   " ! identity eos-after=30 ! fakesink > " + log + " 2>&1");
    EXPECT_EQ(iRet, 0) << read_file(log);
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

INSTANTIATE_TEST_SUITE_P(
    , Gstreamer,
    ::testing::Values(GstCase{"h264_udp", "unicast/h264:h264_320.par", "udp", "rtph264depay ! h264parse ! avdec_h264"},
                      GstCase{"h264_tcp", "unicast/h264:h264_320.par", "tcp", "rtph264depay ! h264parse ! avdec_h264"},
                      GstCase{"h264_http", "unicast/h264:h264_320.par", "http", "rtph264depay ! h264parse ! avdec_h264"},
                      GstCase{"mjpeg_tcp", "unicast/mjpeg:mjpeg_320.par", "tcp", "rtpjpegdepay ! jpegdec"},
                      GstCase{"ulaw_udp", "unicast/ulaw:ulaw.par", "udp", "rtppcmudepay ! mulawdec"},
                      GstCase{"aac_tcp", "unicast/aac:aac.par", "tcp", "rtpmp4gdepay ! avdec_aac"}),
    [](const ::testing::TestParamInfo<GstCase> &i) { return std::string(i.param.pcName); });

// AAC packets of many AUs with an RTP_MTU that holds only about five: AUs are carried into the
// next packet with their own timestamps, so every decoded frame follows the last by exactly
// 1024 samples.
TEST(AacPacking, CarriedAccessUnitsKeepExactTimestamps)
{
    Camera cam;
    write_file(cam.bin_dir() + "/fnum_aac.txt", "12\n");
    ASSERT_TRUE(cam.start()) << cam.output();
    std::string md5 = tmp_file(cam, "aac.md5"), log = tmp_file(cam, "ffmpeg.log");
    int iRet = run("timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport udp -i " +
                   cam.url("unicast/aac:aac.par") + " -t 3 -map 0:a -f framemd5 " + md5 + " 2>" + log);
    EXPECT_EQ(iRet, 0) << read_file(log);
    std::vector<long long> vPts = framemd5_pts(md5);   // time base 1/16000
    EXPECT_GE(vPts.size(), static_cast<size_t>(3 * 16000 / 1024 * 97 / 100));
    for (size_t i = 2; i < vPts.size(); i++) {
        EXPECT_EQ(vPts[i] - vPts[i - 1], 1024) << "frame " << i;
    }
    cam.expect_clean();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

// The five-track URL: H.264, AAC and the three metadata tracks are described and set up; the
// video and audio decode.
TEST(FiveTracks, AllTracksPresentAndPlaying)
{
    Camera cam;
    ASSERT_TRUE(cam.start()) << cam.output();
    std::string path = "unicast/h264:h264_320.par+aac:aac.par+fd:fd.par+od:od.par+ta:ta.par";
    std::string probe = tmp_file(cam, "probe.txt"), log = tmp_file(cam, "probe.log");
    int iRet = run("timeout 20 ffprobe -hide_banner -v error -rtsp_transport tcp -show_entries stream=codec_type,codec_name "
                   "-of csv=p=0 " + cam.url(path) + " > " + probe + " 2>" + log);
    std::string sProbe = read_file(probe);
    EXPECT_EQ(iRet, 0) << read_file(log);
    EXPECT_NE(sProbe.find("h264,video"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("aac,audio"), std::string::npos) << sProbe;
    size_t ulData = 0;
    for (size_t p = sProbe.find("data"); p != std::string::npos; p = sProbe.find("data", p + 1)) {
        ulData++;
    }
    EXPECT_EQ(ulData, 3u) << sProbe;
    cam.expect_clean();   // also reads the server's output so far
    EXPECT_EQ(cam.count("!!! SETUP RTP SESSION"), 5u) << cam.output();
    // Each SETUP after the first passes over port pairs the earlier ones hold: no error line.
    EXPECT_EQ(cam.count("[ERR]"), 0u) << cam.output();
    EXPECT_EQ(cam.stop(), 0) << cam.sanitizer_report();
}

}  // namespace
