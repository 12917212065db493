// JPEG payload against real peers on loopback: FFmpeg (mjpeg with the default Huffman tables,
// 4:2:0 and 4:2:2) and GStreamer's rtpjpegpay (also with restart markers) into our receiver, and
// our sender (header extension, Q from the settings) into FFmpeg and rtpjpegdepay. The decoded
// pixels of every picture must equal those of the source picture.
#include "payload_jpeg_helpers.h"
#include "payload_test_helpers.h"
#include "rtp_codec_jpeg_onvif_ex.h"

using namespace paytest;

namespace {

// Runs each peer as a child process and passes pictures to or from it over UDP. The listening side
// comes first, either our session before the sending child or the child's bound port before our
// first packet, because UDP does not resend what arrives too early. receive() copies finished
// pictures out of our session and send_pictures() puts them in. A receiving child writes to a file
// in the scratch directory, which the test polls and splits back into pictures.
class JpegPeer : public ::testing::Test {
protected:
    scratch d;
    void SetUp() override { rtptest::init_dispatch(); }
    rtp_session *open_rx(uint16_t *pusPort) { return open_receiver(&jpeg_onvif_ex_codec_tbl, 8 << 20, pusPort, 4 << 20); }
    std::vector<std::vector<uint8_t>> receive(rtp_session *s, size_t ulWant, int iMs)
    {
        std::vector<std::vector<uint8_t>> vec;
        std::vector<uint8_t> vecBuf(4 << 20);
        drain(s, iMs, [&](uint32_t ul) {
            // Stops the drain once enough pictures are in, so a good run does not use up the whole
            // of iMs and never returns more than ulWant.
            if (vec.size() >= ulWant) return -1;
            uint32_t ulTs = 0;
            int iMarker = 0;
            if (rtp_check_frame(s, ul, &ulTs) != 0) return 0;
            int n = rtp_get_frame(s, ul, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, nullptr);
            // EXPECT, not ASSERT: the fatal form returns without a value, which a lambda returning
            // int cannot do.
            EXPECT_GT(n, 0);
            if (n <= 0) return 0;
            // Copies the n bytes out, as the next picture overwrites vecBuf.
            vec.emplace_back(vecBuf.begin(), vecBuf.begin() + n);
            return 1;
        });
        return vec;
    }
    void send_pictures(rtp_session *s, const std::vector<std::vector<uint8_t>> &vecPics, int iQ)
    {
        uint32_t aulWords[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint32_t ulTs = 0;
        for (const auto &v : vecPics) {
            // The second setting is the offset of the two-byte end marker, the last thing in the
            // picture: 4998 for one of 5000 bytes.
            jpeg_settings stSet{(uint8_t)iQ, (int)v.size() - 2};
            rtp_ext stExt{0xABCD, 8, aulWords};
            // A failed ASSERT leaves only this method; the calling test goes on and compares
            // whatever did arrive.
            ASSERT_EQ(rtp_send_rtpext(s, v.data(), (int)v.size(), 1, ulTs, &stSet, &stExt), (int)v.size());
            // 9000 ticks of the 90000 Hz clock put the pictures 100 ms apart in RTP time, however
            // fast they are really sent.
            ulTs += 9000;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));   // pacing, as a camera would
        }
    }
};

// FFmpeg's own encoder for 4:2:0; for 4:2:2 pictures from libjpeg (FFmpeg's encoder writes 4:2:2
// as 2x2 luminance with 1x2 chrominance, which its RTP muxer refuses), sent by FFmpeg with -c copy.
TEST_F(JpegPeer, FfmpegSendsToUs)
{
    std::string str420 = d / "yuvj420p.mjpeg", str422 = d / "libjpeg422.mjpeg";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 -c:v mjpeg "
                  "-huffman default -q:v 4 -pix_fmt yuvj420p -f mjpeg '" + str420 + "'"),
              0);
    std::vector<uint8_t> vec422;
    // Seeds 3, 4 and 5 give pictures of different content, so a repeated or swapped one shows up
    // in the comparison.
    for (int i = 0; i < 3; ++i) {
        jpeg_spec sp;
        sp.b420 = false;
        sp.ulSeed = (uint32_t)i + 3;
        auto v = make_jpeg(sp);
        vec422.insert(vec422.end(), v.begin(), v.end());
    }
    write_file(str422, vec422);
    for (const std::string &strSrc : {str420, str422}) {
        SCOPED_TRACE(strSrc);
        auto vecSrc = split_jpegs(read_file(strSrc));
        // Guards against an empty or badly split source, with which the comparison would prove
        // nothing; the files hold five and three pictures.
        ASSERT_GE(vecSrc.size(), 3u);
        uint16_t usPort = 0;
        rtp_session *s = open_rx(&usPort);
        ASSERT_NE(s, nullptr);
        // -re sends at the frame rate instead of in one burst. FFmpeg prints an SDP description
        // for RTP output, which goes to /dev/null.
        child c("ffmpeg -nostdin -v error -re -f mjpeg -i '" + strSrc + "' -c copy -f rtp rtp://127.0.0.1:" +
                std::to_string(usPort) + " >/dev/null");
        auto vecGot = receive(s, vecSrc.size(), 10000);
        // The exit code tells a peer that failed to start or to send from a fault in our receiver.
        EXPECT_EQ(c.wait(10000), 0);
        rtp_session_close(s);
        expect_same_pixels(vecSrc, vecGot);
    }
}

TEST_F(JpegPeer, GstreamerSendsToUsWithAndWithoutRestartMarkers)
{
    jpeg_spec s420;
    s420.iRestart = 4;
    jpeg_spec s422;
    s422.b420 = false;
    s422.iWidth = 640;
    s422.iHeight = 480;
    jpeg_spec sPlain;
    // Three shapes in turn: 4:2:0 with a restart interval of 4, 4:2:2 at 640x480, and the
    // defaults. Each turn overwrites pic.jpg, which is fine because the previous child has been
    // waited for.
    for (const jpeg_spec &sp : {s420, s422, sPlain}) {
        std::vector<uint8_t> v = make_jpeg(sp);
        std::string strSrc = d / "pic.jpg";
        write_file(strSrc, v);
        uint16_t usPort = 0;
        rtp_session *s = open_rx(&usPort);
        ASSERT_NE(s, nullptr);
        child c("gst-launch-1.0 -q filesrc location='" + strSrc + "' ! jpegparse ! rtpjpegpay pt=26 ! "
                "udpsink host=127.0.0.1 port=" + std::to_string(usPort));
        auto vecGot = receive(s, 1, 10000);
        EXPECT_EQ(c.wait(10000), 0);
        rtp_session_close(s);
        expect_same_pixels({v}, vecGot);
    }
}

TEST_F(JpegPeer, WeSendToFfmpeg)
{
    std::vector<std::vector<uint8_t>> vecPics;
    for (int i = 0; i < 4; ++i) {
        jpeg_spec sp;
        sp.iQuality = 60;
        // Sampling alternates between 4:2:0 and 4:2:2 within one session, so the sender has to
        // describe every picture anew.
        sp.b420 = i % 2 == 0;
        sp.ulSeed = (uint32_t)i + 5;
        vecPics.push_back(make_jpeg(sp));
    }
    uint16_t usPort = free_port_pair();
    std::string strSdp = d / "s.sdp", strOut = d / "out.mjpeg";
    {
        // The inner block closes the file, so the whole SDP is on disk before FFmpeg opens it.
        std::ofstream f(strSdp);
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=video " << usPort << " RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
    }
    // The whitelist lets an SDP read from a file open udp and rtp inputs. -flush_packets 1 writes
    // each picture out at once, which the polling below depends on.
    child c("ffmpeg -nostdin -v error -analyzeduration 200000 -fpsprobesize 0 -protocol_whitelist file,udp,rtp -i '" + strSdp + "' -c copy -f mjpeg -flush_packets 1 -y '" +
            strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s =
        rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, &jpeg_onvif_ex_codec_tbl);
    ASSERT_NE(s, nullptr);
    send_pictures(s, vecPics, 60);
    // FFmpeg holds the last picture until its input ends: wait for all before it, then BYE.
    rtptest::wait_until([&] { return split_jpegs(read_file(strOut)).size() + 1 >= vecPics.size(); }, 10000);
    rtp_session_close(s);   // RTCP BYE ends FFmpeg's input
    // The exit code is not judged here, since the pixel comparison decides; a child still running
    // after 4 s is stopped so the test cannot hang.
    if (c.wait(4000) < 0) c.stop();
    expect_same_pixels(vecPics, split_jpegs(read_file(strOut)));
}

TEST_F(JpegPeer, WeSendToGstreamer)
{
    std::vector<std::vector<uint8_t>> vecPics;
    for (int i = 0; i < 3; ++i) {
        jpeg_spec sp;
        sp.iQuality = 85;
        // Picture 0 is plain 4:2:0, picture 1 adds a restart interval of 6, and picture 2 is 4:2:2
        // without restarts.
        sp.iRestart = i == 1 ? 6 : 0;
        sp.b420 = i != 2;
        sp.ulSeed = (uint32_t)i + 9;
        vecPics.push_back(make_jpeg(sp));
    }
    uint16_t usPort = free_port_pair();
    std::string strOut = d / "out.mjpeg";
    // There is no SDP here, so the caps tell udpsrc what the packets are. buffer-mode=2 makes
    // filesink write unbuffered, so the file can be polled.
    child c("gst-launch-1.0 -q -e udpsrc reuse=false port=" + std::to_string(usPort) +
            " caps='application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26' ! "
            "rtpjpegdepay ! filesink buffer-mode=2 location='" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s =
        rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, &jpeg_onvif_ex_codec_tbl);
    ASSERT_NE(s, nullptr);
    send_pictures(s, vecPics, 85);
    rtptest::wait_until([&] { return split_jpegs(read_file(strOut)).size() >= vecPics.size(); }, 10000);
    rtp_session_close(s);
    // udpsrc does not end by itself when the sender goes away, so the child is stopped rather than
    // waited for.
    c.stop();
    expect_same_pixels(vecPics, split_jpegs(read_file(strOut)));
}

}  // namespace
