// The RFC 2435 JPEG formats without header extension against real peers on loopback, in both
// directions: FFmpeg's RTP JPEG muxer and demuxer, GStreamer's rtpjpegpay and rtpjpegdepay. Each
// runs with the JFIF format (pictures in, pictures out) and the plain one (the test turns
// pictures into RFC 2435 records and entropy data and back). Every picture that comes out must
// decode to the pixels of the picture that went in.
#include "payload_jpeg_helpers.h"
#include "payload_test_helpers.h"
#include "rtp_codec_jpeg_rfc2435.h"

using namespace paytest;

namespace {

class JpegRfc2435Peer : public ::testing::TestWithParam<bool> {   // true: the JFIF format
protected:
    scratch d;
    _codec_tbl *codec() const { return GetParam() ? &jpeg_ex_codec_tbl : &jpeg_codec_tbl; }
    void SetUp() override { rtptest::init_dispatch(); }

    // Takes pictures until ulWant arrived or iMs passed. The plain format's records and data are
    // rebuilt into a JFIF picture here, as its user would.
    std::vector<std::vector<uint8_t>> receive(rtp_session *s, size_t ulWant, int iMs)
    {
        std::vector<std::vector<uint8_t>> vec;
        std::vector<uint8_t> vecBuf(4 << 20);
        queue stCache;
        queue_init(&stCache);
        drain(s, iMs, [&](uint32_t ul) {
            if (vec.size() >= ulWant) return -1;
            uint32_t ulTs = 0;
            int iMarker = 0;
            if (rtp_check_frame(s, ul, &ulTs) != 0) return 0;
            jpeg_header_block stBlock;
            int n = rtp_get_frame(s, ul, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, &stBlock);
            EXPECT_GT(n, 0);
            if (n <= 0) return 0;
            if (GetParam()) {
                vec.emplace_back(vecBuf.begin(), vecBuf.begin() + n);
                return 1;
            }
            if (stBlock.stRec.pstQt != nullptr && stBlock.stQt.usLength != 0 && stBlock.stMain.ucQ < 255)
                jpeg_qcache_add(&stCache, &stBlock.stQt, stBlock.stMain.ucQ);
            std::vector<uint8_t> vecPic(2048);
            int iHdr = make_jpeg_file_header(&stCache, &stBlock.stRec, vecPic.data(), (int)vecPic.size());
            EXPECT_GT(iHdr, 0);
            if (iHdr <= 0) return 1;
            vecPic.resize((size_t)iHdr);
            vecPic.insert(vecPic.end(), vecBuf.begin(), vecBuf.begin() + n);
            vecPic.insert(vecPic.end(), {0xFF, 0xD9});
            vec.push_back(vecPic);
            return 1;
        });
        jpeg_qcache_clear(&stCache);
        return vec;
    }
    // Sends pictures that share size, sampling and tables (the JFIF format analyses only its
    // first); for the plain format the test analyses each picture itself.
    void send_pictures(rtp_session *s, const std::vector<std::vector<uint8_t>> &vecPics)
    {
        uint32_t ulTs = 0;
        for (const auto &v : vecPics) {
            if (GetParam()) {
                ASSERT_EQ(rtp_send(s, v.data(), (int)v.size(), 1, ulTs, nullptr), (int)v.size());
            } else {
                jpeg_analysis a;
                jpeg_settings stSet{0, 0};
                ASSERT_EQ(analyze_jpeg_data(v.data(), (int)v.size(), &a, true, &stSet), (int)v.size());
                jpeg_header_block b;
                ASSERT_EQ(make_jpeg_codec_header(&a, &b), 0);
                int iData = a.iEoiOffset - a.iScanStart;
                ASSERT_EQ(rtp_send(s, v.data() + a.iScanStart, iData, 1, ulTs, &b.stRec), iData);
            }
            ulTs += 9000;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));   // pacing, as a camera would
        }
    }
    std::vector<std::vector<uint8_t>> pictures(jpeg_spec sp, int iCount)
    {
        std::vector<std::vector<uint8_t>> vec;
        for (int i = 0; i < iCount; ++i) {
            sp.ulSeed = (uint32_t)i + 11;
            vec.push_back(make_jpeg(sp));
        }
        return vec;
    }
    std::string sdp(uint16_t usPort)
    {
        std::string strSdp = d / "s.sdp";
        std::ofstream f(strSdp);
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=video " << usPort << " RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
        return strSdp;
    }
};

// FFmpeg's own encoder with the standard Huffman tables; its quantization tables are its own, so
// they travel in-band.
TEST_P(JpegRfc2435Peer, FfmpegSendsToUs)
{
    std::string strSrc = d / "src.mjpeg";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 -c:v mjpeg "
                  "-huffman default -q:v 4 -pix_fmt yuvj420p -f mjpeg '" + strSrc + "'"),
              0);
    auto vecSrc = split_jpegs(read_file(strSrc));
    ASSERT_EQ(vecSrc.size(), 5u);
    uint16_t usPort = 0;
    rtp_session *s = open_receiver(codec(), 8 << 20, &usPort, 4 << 20);
    ASSERT_NE(s, nullptr);
    child c("ffmpeg -nostdin -v error -re -f mjpeg -i '" + strSrc + "' -c copy -f rtp rtp://127.0.0.1:" +
            std::to_string(usPort) + " >/dev/null");
    auto vecGot = receive(s, vecSrc.size(), 10000);
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    expect_same_pixels(vecSrc, vecGot);
}

// rtpjpegpay with restart markers and 4:2:2 sampling.
TEST_P(JpegRfc2435Peer, GstreamerSendsToUs)
{
    jpeg_spec sp;
    sp.b420 = false;
    sp.iRestart = 5;
    sp.iQuality = 80;
    std::vector<uint8_t> v = make_jpeg(sp);
    std::string strSrc = d / "pic.jpg";
    write_file(strSrc, v);
    uint16_t usPort = 0;
    rtp_session *s = open_receiver(codec(), 8 << 20, &usPort, 4 << 20);
    ASSERT_NE(s, nullptr);
    child c("gst-launch-1.0 -q filesrc location='" + strSrc + "' ! jpegparse ! rtpjpegpay pt=26 ! "
            "udpsink host=127.0.0.1 port=" + std::to_string(usPort));
    auto vecGot = receive(s, 1, 10000);
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    expect_same_pixels({v}, vecGot);
}

TEST_P(JpegRfc2435Peer, WeSendToFfmpeg)
{
    jpeg_spec sp;
    sp.iQuality = 60;
    auto vecPics = pictures(sp, 4);
    uint16_t usPort = free_port_pair();
    std::string strOut = d / "out.mjpeg";
    child c("ffmpeg -nostdin -v error -analyzeduration 200000 -fpsprobesize 0 -protocol_whitelist file,udp,rtp -i '" +
            sdp(usPort) + "' -c copy -f mjpeg -flush_packets 1 -y '" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, codec());
    ASSERT_NE(s, nullptr);
    send_pictures(s, vecPics);
    // FFmpeg holds the last picture until its input ends: wait for all before it, then BYE.
    rtptest::wait_until([&] { return split_jpegs(read_file(strOut)).size() + 1 >= vecPics.size(); }, 10000);
    rtp_session_close(s);
    if (c.wait(4000) < 0) c.stop();
    expect_same_pixels(vecPics, split_jpegs(read_file(strOut)));
}

// Restart markers, 4:2:2 and a quality whose tables RFC 2435 names by Q.
TEST_P(JpegRfc2435Peer, WeSendToGstreamer)
{
    jpeg_spec sp;
    sp.iQuality = 85;
    sp.iRestart = 6;
    sp.b420 = false;
    auto vecPics = pictures(sp, 3);
    uint16_t usPort = free_port_pair();
    std::string strOut = d / "out.mjpeg";
    child c("gst-launch-1.0 -q -e udpsrc reuse=false port=" + std::to_string(usPort) +
            " caps='application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26' ! "
            "rtpjpegdepay ! filesink buffer-mode=2 location='" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, codec());
    ASSERT_NE(s, nullptr);
    send_pictures(s, vecPics);
    rtptest::wait_until([&] { return split_jpegs(read_file(strOut)).size() >= vecPics.size(); }, 10000);
    rtp_session_close(s);
    c.stop();
    expect_same_pixels(vecPics, split_jpegs(read_file(strOut)));
}

INSTANTIATE_TEST_SUITE_P(Formats, JpegRfc2435Peer, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Jfif" : "Plain"; });

}  // namespace
