// H.264 payload format against real peers on loopback: FFmpeg's RTP muxer and GStreamer's
// rtph264pay (STAP-A and FU-A) into our receiver, and our sender (access units cut as the camera
// server cuts them, STAP-A for small NAL units, 0xABCD words on the first packet) into FFmpeg's
// SDP demuxer and rtph264depay. NAL sequences and decoded frames (framemd5) must be equal.
#include "payload_test_helpers.h"
#include "rtp_codec_h264.h"

using namespace paytest;

namespace {

using nal_list = std::vector<std::vector<uint8_t>>;

// NAL units of an Annex-B byte stream (start codes of 3 or 4 bytes).
nal_list split_annexb(const std::vector<uint8_t> &v)
{
    nal_list vec;
    size_t i = 0, ulStart = std::string::npos;
    while (i + 3 <= v.size()) {
        if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) {
            if (ulStart != std::string::npos) {
                size_t ulEnd = i;
                while (ulEnd > ulStart && v[ulEnd - 1] == 0) --ulEnd;   // a 4-byte start code's zero
                vec.emplace_back(v.begin() + (long)ulStart, v.begin() + (long)ulEnd);
            }
            i += 3;
            ulStart = i;
        } else {
            ++i;
        }
    }
    if (ulStart != std::string::npos && ulStart < v.size()) vec.emplace_back(v.begin() + (long)ulStart, v.end());
    return vec;
}

std::vector<uint8_t> join_annexb(const nal_list &vec)
{
    std::vector<uint8_t> v;
    for (const auto &n : vec) {
        v.insert(v.end(), {0, 0, 0, 1});
        v.insert(v.end(), n.begin(), n.end());
    }
    return v;
}

bool is_vcl(const std::vector<uint8_t> &n) { return !n.empty() && (n[0] & 0x1F) >= 1 && (n[0] & 0x1F) <= 5; }

// Access units: the non-VCL NAL units in front of a picture's (single) slice, then the slice.
std::vector<nal_list> access_units(const nal_list &vec)
{
    std::vector<nal_list> vecAu(1);
    for (const auto &n : vec) {
        vecAu.back().push_back(n);
        if (is_vcl(n)) vecAu.emplace_back();
    }
    if (vecAu.back().empty()) vecAu.pop_back();
    return vecAu;
}

std::string framemd5(const scratch &d, const std::string &strFile)
{
    std::string strOut = strFile + ".md5";
    if (run("ffmpeg -nostdin -v error -y -i '" + strFile + "' -f framemd5 '" + strOut + "'", 30000) != 0) return "";
    std::string s = read_text(strOut), strLines;
    std::istringstream is(s);
    for (std::string l; std::getline(is, l);)
        if (!l.empty() && l[0] != '#') strLines += l + "\n";
    (void)d;
    return strLines;
}

class H264Peer : public ::testing::Test {
protected:
    scratch d;
    std::string strSrc;
    nal_list vecSrc;
    void SetUp() override
    {
        rtptest::init_dispatch();
        strSrc = d / "in.h264";
        // Small, keyframe every 10 pictures, no B-frames: NAL units from a few bytes to some KB.
        ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -frames:v 30 "
                      "-c:v libx264 -preset veryfast -bf 0 -g 10 -crf 30 -pix_fmt yuv420p -f h264 '" + strSrc + "'"),
                  0);
        vecSrc = split_annexb(read_file(strSrc));
        ASSERT_GT(vecSrc.size(), 30u);
    }
    // A receiving session on an even port with a large socket buffer.
    rtp_session *open_rx(uint16_t *pusPort) { return open_receiver(&h264_codec_tbl, 8 << 20, pusPort, 4 << 20); }
    // Takes frames until iNals NAL units arrived or the deadline passes.
    nal_list receive(rtp_session *s, size_t ulNals, int iMs)
    {
        nal_list vecGot;
        std::vector<uint8_t> vecBuf(1 << 20);
        rtp_h264_priv *pstList = rtp_h264_create_priv();
        drain(s, iMs, [&](uint32_t ul) {
            if (vecGot.size() >= ulNals) return -1;
            uint32_t ulTs = 0;
            int iMarker = 0;
            if (rtp_check_frame(s, ul, &ulTs) != 0) return 0;
            int n = rtp_get_frame(s, ul, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, pstList);
            if (n <= 0) return 0;
            int iOff = 0;
            for (auto *p = rtp_h264_get_priv_detail(nullptr, pstList, nullptr); p;
                 p = rtp_h264_get_priv_detail(nullptr, pstList, p)) {
                vecGot.emplace_back(vecBuf.begin() + iOff, vecBuf.begin() + iOff + p->iSize);
                iOff += p->iSize;
            }
            EXPECT_EQ(iOff, n);
            return 1;
        });
        rtp_h264_destroy_priv(nullptr, pstList);
        return vecGot;
    }
    void expect_same_stream(const nal_list &vecGot)
    {
        ASSERT_EQ(vecGot.size(), vecSrc.size());
        for (size_t i = 0; i < vecSrc.size(); ++i) ASSERT_EQ(vecGot[i], vecSrc[i]) << "NAL " << i;
        write_file(d / "got.h264", join_annexb(vecGot));
        std::string strA = framemd5(d, strSrc), strB = framemd5(d, d / "got.h264");
        EXPECT_FALSE(strA.empty());
        EXPECT_EQ(strA, strB);
    }
    // Sends the source as the camera server does: per access unit, the small NAL units joined
    // into STAP-A packets, each NAL unit (or STAP-A) through rtp_send_rtpext, the 0xABCD words on
    // the first packet of the unit and the marker on its last.
    void send_stream(rtp_session *s)
    {
        int iRoom = rtp_get_payload_length_max(s, nullptr, 0, nullptr, nullptr);
        uint32_t aulWords[8] = {0x00100000, 0x00200000, 0x1000, 0, 0, 0, 320, 240};
        uint32_t ulTs = 0;
        for (const nal_list &vecAu : access_units(vecSrc)) {
            std::vector<std::vector<uint8_t>> vecUnits;
            std::vector<uint8_t> vecStap;
            for (const auto &n : vecAu) {
                bool bSmall = !is_vcl(n) && n.size() + 2 < 512;
                if (bSmall && vecStap.size() + 2 + n.size() <= (size_t)iRoom) {
                    if (vecStap.empty()) vecStap.push_back((uint8_t)(0x18 | (n[0] & 0x60)));
                    vecStap.push_back((uint8_t)(n.size() >> 8));
                    vecStap.push_back((uint8_t)n.size());
                    vecStap.insert(vecStap.end(), n.begin(), n.end());
                    continue;
                }
                if (!vecStap.empty()) vecUnits.push_back(std::move(vecStap));
                vecStap.clear();
                vecUnits.push_back(n);
            }
            if (!vecStap.empty()) vecUnits.push_back(vecStap);
            for (size_t i = 0; i < vecUnits.size(); ++i) {
                rtp_ext stExt{0xABCD, 8, aulWords};
                ASSERT_EQ(rtp_send_rtpext(s, vecUnits[i].data(), (int)vecUnits[i].size(), i + 1 == vecUnits.size(),
                                          ulTs, nullptr, i == 0 ? &stExt : nullptr),
                          (int)vecUnits[i].size());
            }
            ulTs += 3000;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));   // pacing, as a camera would
        }
    }
    void write_sdp(const std::string &strPath, uint16_t usPort)
    {
        std::ofstream f(strPath);
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=video " << usPort << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
          << "a=fmtp:96 packetization-mode=1\r\n";
    }
};

TEST_F(H264Peer, FfmpegSendsToUs)
{
    uint16_t usPort = 0;
    rtp_session *s = open_rx(&usPort);
    ASSERT_NE(s, nullptr);
    child c("ffmpeg -nostdin -v error -re -i '" + strSrc + "' -c copy -f rtp -payload_type 96 rtp://127.0.0.1:" +
            std::to_string(usPort) + " >/dev/null");
    nal_list vecGot = receive(s, vecSrc.size(), 15000);
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    expect_same_stream(vecGot);
}

TEST_F(H264Peer, GstreamerSendsToUs)
{
    uint16_t usPort = 0;
    rtp_session *s = open_rx(&usPort);
    ASSERT_NE(s, nullptr);
    child c("gst-launch-1.0 -q filesrc location='" + strSrc + "' ! h264parse ! video/x-h264,framerate=30/1 ! "
            "rtph264pay pt=96 aggregate-mode=zero-latency config-interval=0 ! udpsink host=127.0.0.1 port=" +
            std::to_string(usPort));
    nal_list vecGot = receive(s, vecSrc.size(), 15000);
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    expect_same_stream(vecGot);
}

TEST_F(H264Peer, WeSendToFfmpeg)
{
    uint16_t usPort = free_port_pair();
    write_sdp(d / "s.sdp", usPort);
    std::string strOut = d / "out.h264";
    child c("ffmpeg -nostdin -v error -analyzeduration 200000 -fpsprobesize 0 -protocol_whitelist file,udp,rtp -i '" + (d / "s.sdp") +
            "' -c copy -f h264 -flush_packets 1 -y '" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, &h264_codec_tbl);
    ASSERT_NE(s, nullptr);
    send_stream(s);
    // FFmpeg holds the last access unit until its input ends: wait for all before it, then BYE.
    size_t ulWant = vecSrc.size() - access_units(vecSrc).back().size();
    rtptest::wait_until([&] { return split_annexb(read_file(strOut)).size() >= ulWant; }, 10000);
    rtp_session_close(s);   // RTCP BYE ends FFmpeg's input
    if (c.wait(4000) < 0) c.stop();
    expect_same_stream(split_annexb(read_file(strOut)));
}

TEST_F(H264Peer, WeSendToGstreamer)
{
    uint16_t usPort = free_port_pair();
    std::string strOut = d / "out.h264";
    child c("gst-launch-1.0 -q -e udpsrc reuse=false port=" + std::to_string(usPort) +
            " caps='application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96' ! "
            "rtph264depay ! video/x-h264,stream-format=byte-stream ! filesink buffer-mode=2 location='" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, &h264_codec_tbl);
    ASSERT_NE(s, nullptr);
    send_stream(s);
    size_t ulWant = join_annexb(vecSrc).size();
    rtptest::wait_until([&] { return read_file(strOut).size() >= ulWant; }, 10000);
    rtp_session_close(s);
    c.stop();
    expect_same_stream(split_annexb(read_file(strOut)));
}

}  // namespace
