// MPEG audio (MP2) and MPEG-2 video of RFC 2250 against FFmpeg on loopback: FFmpeg's RTP muxer
// into our receiver, and our sender into FFmpeg's SDP demuxer. The stream that comes out must be
// byte-identical to FFmpeg's own encode, hold every frame, and decode without errors.
#include "payload_test_helpers.h"
#include "rtp_codec_mpa.h"
#include "rtp_codec_mpv.h"

using namespace paytest;

namespace {

// MPEG-1 Layer II frames of an elementary stream (the only layer FFmpeg's mp2 encoder writes).
std::vector<std::vector<uint8_t>> split_mp2(const std::vector<uint8_t> &v)
{
    static const int aiKbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int aiRate[4] = {44100, 48000, 32000, 0};
    std::vector<std::vector<uint8_t>> vec;
    size_t i = 0;
    while (i + 4 <= v.size() && v[i] == 0xFF && (v[i + 1] & 0xFE) == 0xFC) {
        int iKbps = aiKbps[v[i + 2] >> 4], iRate = aiRate[v[i + 2] >> 2 & 3];
        if (iKbps == 0 || iRate == 0) break;
        size_t n = (size_t)(144 * iKbps * 1000 / iRate + (v[i + 2] >> 1 & 1));
        if (i + n > v.size()) break;
        vec.emplace_back(v.begin() + (long)i, v.begin() + (long)(i + n));
        i += n;
    }
    return vec;
}

// Pictures of an MPEG video elementary stream: each starts with the sequence, GOP or picture
// header that follows the previous picture's slices.
std::vector<std::vector<uint8_t>> split_m2v(const std::vector<uint8_t> &v)
{
    std::vector<std::vector<uint8_t>> vec;
    size_t ulCut = 0;
    bool bSlices = false;
    for (size_t i = 0; i + 4 <= v.size(); ++i) {
        if (v[i] != 0 || v[i + 1] != 0 || v[i + 2] != 1) continue;
        uint8_t c = v[i + 3];
        if ((c == 0x00 || c == 0xB3 || c == 0xB8) && bSlices) {
            vec.emplace_back(v.begin() + (long)ulCut, v.begin() + (long)i);
            ulCut = i;
            bSlices = false;
        }
        bSlices |= c >= 0x01 && c <= 0xAF;
    }
    if (ulCut < v.size()) vec.emplace_back(v.begin() + (long)ulCut, v.end());
    return vec;
}

struct mpeg_case {
    const char *pcName;
    const char *pcEncode;   // FFmpeg input and encoder options
    const char *pcFormat;   // elementary stream muxer
    const char *pcExt;      // its file name extension, by which the probes recognise it
    const char *pcRtpOpts;  // FFmpeg's RTP muxer options
    const char *pcMedia;
    int iPt;
    const char *pcRtpmap;
    uint32_t ulTicks;       // RTP timestamp step per frame
    _codec_tbl *pstCodec;
    std::vector<std::vector<uint8_t>> (*pfSplit)(const std::vector<uint8_t> &);
};

// Readable test names in place of the records' bytes.
void PrintTo(const mpeg_case &c, std::ostream *pst) { *pst << c.pcName; }

const mpeg_case kCases[] = {
    {"Mp2", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.6 -c:a mp2 -b:a 128k", "mp2", "mp2",
     // FFmpeg's muxer sends a packet of whole frames only when the next frame does not fit, so
     // the frames left at the end would never go out; frames larger than a packet go at once.
     "-pkt_size 200", "audio", 14,
     "MPA/90000", 2160, &mpa_codec_tbl, split_mp2},
    {"Mpeg2Video", "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 12 -c:v mpeg2video -g 6 -bf 0 -q:v 4",
     "mpeg2video", "m2v", "", "video", 32, "MPV/90000", 3600, &mpv_codec_tbl, split_m2v},
};

class MpegPeer : public ::testing::TestWithParam<mpeg_case> {
protected:
    scratch d;
    std::vector<uint8_t> vecRef;
    std::vector<std::vector<uint8_t>> vecFrames;
    void SetUp() override
    {
        rtptest::init_dispatch();
        const mpeg_case &c = GetParam();
        std::string strRef = d / (std::string("ref.") + c.pcExt);
        ASSERT_EQ(run(std::string("ffmpeg -nostdin -v error -y ") + c.pcEncode + " -f " + c.pcFormat + " '" + strRef +
                      "'"),
                  0);
        vecRef = read_file(strRef);
        vecFrames = c.pfSplit(vecRef);
        ASSERT_GE(vecFrames.size(), 10u);
        size_t ulSum = 0;
        for (const auto &f : vecFrames) ulSum += f.size();
        ASSERT_EQ(ulSum, vecRef.size());
    }
    // The number of frames FFmpeg's parser finds in a stream file, and whether it decodes cleanly.
    void expect_clean_stream(const std::string &strFile)
    {
        std::string strCount = d / "count.txt", strErr = d / "decode.txt";
        ASSERT_EQ(run("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + strFile + "' > '" +
                      strCount + "'"),
                  0);
        EXPECT_EQ(atoi(read_text(strCount).c_str()), (int)vecFrames.size());
        EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + strFile +
                      "' -f null - 2> '" + strErr + "'"),
                  0);
        EXPECT_EQ(read_text(strErr), "");
    }
};

TEST_P(MpegPeer, FfmpegSendsToUs)
{
    const mpeg_case &c = GetParam();
    uint16_t usPort = 0;
    rtp_session *s = open_receiver(c.pstCodec, 4 << 20, &usPort, 1 << 20);
    ASSERT_NE(s, nullptr);
    child ff(std::string("ffmpeg -nostdin -v error -re ") + c.pcEncode + " " + c.pcRtpOpts + " -f rtp rtp://127.0.0.1:" +
             std::to_string(usPort) + " >/dev/null");
    std::vector<uint8_t> vecGot;
    std::vector<uint8_t> vecBuf(1 << 20);
    drain(s, 15000, [&](uint32_t ul) {
        if (vecGot.size() >= vecRef.size()) return -1;
        uint32_t ulTs = 0;
        int iMarker = 0;
        int iCheck = rtp_check_frame(s, ul, &ulTs);
        if (iCheck == RTPLIB_ENOFRAME || iCheck == RTPLIB_ENOSSRC) return 0;
        if (iCheck == RTPLIB_ENOMARKER) return 0;   // the rest of the picture is on its way
        EXPECT_EQ(iCheck, 0);
        int n = rtp_get_frame(s, ul, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, nullptr);
        EXPECT_GT(n, 0);
        if (n <= 0) return 0;
        vecGot.insert(vecGot.end(), vecBuf.begin(), vecBuf.begin() + n);
        return 1;
    });
    EXPECT_EQ(ff.wait(10000), 0);
    rtp_session_close(s);
    EXPECT_TRUE(vecGot == vecRef) << vecGot.size() << " of " << vecRef.size() << " bytes";
    std::string strGot = d / (std::string("got.") + c.pcExt);
    write_file(strGot, vecGot);
    expect_clean_stream(strGot);
}

TEST_P(MpegPeer, WeSendToFfmpeg)
{
    const mpeg_case &c = GetParam();
    uint16_t usPort = free_port_pair();
    {
        std::ofstream f(d / "s.sdp");
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=" << c.pcMedia << " " << usPort << " RTP/AVP " << c.iPt << "\r\na=rtpmap:" << c.iPt << " "
          << c.pcRtpmap << "\r\n";
    }
    std::string strOut = d / (std::string("out.") + c.pcExt);
    child ff("ffmpeg -nostdin -v error -analyzeduration 200000 -protocol_whitelist file,udp,rtp -i '" + (d / "s.sdp") +
             "' -c copy -f " + c.pcFormat + " -flush_packets 1 -y '" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 2000000, 0, nullptr, c.pstCodec);
    ASSERT_NE(s, nullptr);
    uint32_t ulTs = 0;
    for (const auto &f : vecFrames) {
        int n;
        if (c.pstCodec == &mpa_codec_tbl) {
            rtp_mpa_header stHdr{0, 0};
            n = rtp_send(s, f.data(), (int)f.size(), 0, ulTs, &stHdr);
        } else {
            // Whole slices (B and E), the picture's temporal reference and type, MPEG-2 extension.
            rtp_mpv_headers stHdr{};
            stHdr.stMain.ucT = 1;
            stHdr.stMain.ucB = stHdr.stMain.ucE = 1;
            for (size_t i = 0; i + 6 <= f.size(); ++i) {
                if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == 0) {
                    stHdr.stMain.usTr = (uint16_t)(f[i + 4] << 2 | f[i + 5] >> 6);
                    stHdr.stMain.ucP = (uint8_t)(f[i + 5] >> 3 & 7);
                    break;
                }
            }
            stHdr.stMain.ucS = f.size() > 4 && f[3] == 0xB3;
            n = rtp_send(s, f.data(), (int)f.size(), 1, ulTs, &stHdr);
        }
        ASSERT_EQ(n, (int)f.size());
        ulTs += c.ulTicks;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));   // pacing
    }
    // FFmpeg's parser holds the last frame until its input ends: wait for the rest, then BYE.
    rtptest::wait_until([&] { return read_file(strOut).size() + vecFrames.back().size() >= vecRef.size(); }, 10000);
    rtp_session_close(s);
    if (ff.wait(4000) < 0) ff.stop();
    std::vector<uint8_t> vecGot = read_file(strOut);
    EXPECT_TRUE(vecGot == vecRef) << vecGot.size() << " of " << vecRef.size() << " bytes";
    expect_clean_stream(strOut);
}

INSTANTIATE_TEST_SUITE_P(Formats, MpegPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<mpeg_case> &i) { return std::string(i.param.pcName); });

}  // namespace
