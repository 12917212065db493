// G.726 payload format against FFmpeg on loopback, RFC 3551 packing (FFmpeg's g726le, announced as
// "G726-xx"): FFmpeg's RTP muxer into our receiver and our sender into FFmpeg's SDP demuxer, at
// all four rates; the code words must come back byte-identical.
#include "payload_test_helpers.h"
#include "rtp_codec_g726.h"

using namespace paytest;

namespace {

// The test parameter is the bit rate in kbit/s. SetUp() encodes a fresh source file for every run,
// and the tests compare what crossed the network or the repacking with vecSrc.
class G726Peer : public ::testing::TestWithParam<int> {
protected:
    scratch d;
    uint8_t ucRate = 0;
    _codec_tbl stCodec{};
    std::vector<uint8_t> vecSrc;
    void SetUp() override
    {
        rtptest::init_dispatch();
        ucRate = (uint8_t)GetParam();
        // The property is set on a copy, so the shared descriptor keeps its own. stCodec points at
        // ucRate, which therefore has to live as long as the sessions using it.
        stCodec = g726_codec_tbl;
        stCodec.pvProperty = &ucRate;
        std::string strSrc = d / "src.g726";
        // The code size is the number of bits per code word, from 16 / 8 = 2 up to 40 / 8 = 5. At
        // 8000 samples/s, 0.6 s gives 4800 words, or about 1200 bytes at the lowest rate.
        ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.6 "
                      "-ac 1 -c:a g726le -code_size " + std::to_string(ucRate / 8) + " -f g726le '" + strSrc + "'"),
                  0);
        vecSrc = read_file(strSrc);
        ASSERT_GT(vecSrc.size(), 500u);
    }
};

TEST_P(G726Peer, FfmpegSendsToUs)
{
    uint16_t usPort = 0;
    // The receiver is opened before FFmpeg starts, because its port goes into the command line and
    // early packets would otherwise be lost.
    rtp_session *s = open_receiver(&stCodec, 1 << 20, &usPort);
    ASSERT_NE(s, nullptr);
    child c("ffmpeg -nostdin -v error -f g726le -code_size " + std::to_string(ucRate / 8) +
            " -sample_rate 8000 -i '" + (d / "src.g726") + "' -c copy -payload_type 97 -f rtp rtp://127.0.0.1:" +
            std::to_string(usPort) + " >/dev/null");
    std::vector<uint8_t> vecGot;
    std::vector<uint8_t> vecBuf(8192);
    // The callback returns -1 once enough bytes have arrived, 0 when there is nothing to take yet
    // and 1 after taking a frame.
    drain(s, 10000, [&](uint32_t ul) {
        if (vecGot.size() >= vecSrc.size()) return -1;
        uint32_t ulTs = 0;
        int iMarker = 0;
        int iCheck = rtp_check_frame(s, ul, &ulTs);
        if (iCheck == RTPLIB_ENOFRAME || iCheck == RTPLIB_ENOSSRC) return 0;
        // After "nothing there yet" is sorted out, another code such as a sequence gap means loss
        // and fails the test.
        EXPECT_EQ(iCheck, 0);
        int n = rtp_get_frame(s, ul, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, nullptr);
        EXPECT_GT(n, 0);
        if (n <= 0) return 0;
        // Eight words of 5 bits fill 5 bytes and eight of 3 bits fill 3; at 16 and 32 kbit/s each
        // single byte already holds whole words.
        EXPECT_EQ(n % (ucRate == 40 ? 5 : ucRate == 24 ? 3 : 1), 0);
        vecGot.insert(vecGot.end(), vecBuf.begin(), vecBuf.begin() + n);
        return 1;
    });
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    EXPECT_TRUE(vecGot == vecSrc) << vecGot.size() << " of " << vecSrc.size() << " bytes";
}

TEST_P(G726Peer, WeSendToFfmpeg)
{
    // The SDP names the RTP port alone; RTCP uses the next one by convention, so both must be
    // free.
    uint16_t usPort = free_port_pair();
    {
        // The inner block closes the file, so its text is on disk before FFmpeg opens it.
        std::ofstream f(d / "s.sdp");
        // Payload type 97 is dynamic and gets its meaning from the rtpmap line. Without the cast,
        // ucRate would be written as a character.
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << usPort << " RTP/AVP 97\r\na=rtpmap:97 G726-" << (int)ucRate << "/8000\r\n";
    }
    std::string strOut = d / "out.g726";
    // FFmpeg opens udp and rtp from within an SDP file only if they are whitelisted. Flushing each
    // packet lets the file grow while the wait below watches it.
    child c("ffmpeg -nostdin -v error -analyzeduration 200000 -protocol_whitelist file,udp,rtp -i '" + (d / "s.sdp") +
            "' -c copy -f g726le -flush_packets 1 -y '" + strOut + "'");
    // Datagrams sent before FFmpeg has bound the port would be lost.
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 64000, 0, nullptr, &stCodec);
    ASSERT_NE(s, nullptr);
    // 20 ms frames: 160 code words, a whole number of 8-word groups at every rate.
    size_t ulFrame = (size_t)ucRate * 20 / 8;
    uint32_t ulTs = 0;
    for (size_t i = 0; i < vecSrc.size(); i += ulFrame) {
        // The last piece may be shorter but must still hold whole groups: at 24 kbit/s a rest of
        // 20 bytes would be refused.
        size_t n = std::min(ulFrame, vecSrc.size() - i);
        ASSERT_EQ(rtp_send(s, vecSrc.data() + i, (int)n, 0, ulTs, nullptr), (int)n);
        ulTs += 160;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));   // pacing
    }
    // Up to one frame may still be missing here; the comparison after FFmpeg has ended decides.
    rtptest::wait_until([&] { return read_file(strOut).size() + ulFrame >= vecSrc.size(); }, 5000);
    rtp_session_close(s);   // RTCP BYE ends FFmpeg's input
    if (c.wait(4000) < 0) c.stop();
    std::vector<uint8_t> vecGot = read_file(strOut);
    EXPECT_TRUE(vecGot == vecSrc) << vecGot.size() << " of " << vecSrc.size() << " bytes";
}

// FFmpeg's g726 encoder packs AAL2 (first word in the top bits), g726le RFC 3551: the same tone
// through both must repack into each other exactly.
TEST_P(G726Peer, RepackingMatchesFfmpegsTwoPackings)
{
    std::string strAal2 = d / "src.aal2";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.6 "
                  "-ac 1 -c:a g726 -code_size " + std::to_string(ucRate / 8) + " -f g726 '" + strAal2 + "'"),
              0);
    std::vector<uint8_t> v = read_file(strAal2);
    ASSERT_EQ(v.size(), vecSrc.size());
    std::vector<uint8_t> w = v;
    // Bits per word is also bytes per group of eight words, for example 3 at 24 kbit/s. The
    // conversion covers whole groups, so 1801 bytes would count as 1800.
    int iGroup = ucRate / 8;
    int iWhole = (int)v.size() - (int)v.size() % iGroup;
    // The conversion works in place on w, while v keeps the original for the comparison after the
    // way back.
    EXPECT_EQ(rtp_g726_aal2_to_x420(ucRate, w.data(), (int)w.size()), iWhole);
    EXPECT_TRUE(std::equal(w.begin(), w.begin() + iWhole, vecSrc.begin()));
    EXPECT_EQ(rtp_g726_x420_to_aal2(ucRate, w.data(), (int)w.size()), iWhole);
    EXPECT_TRUE(w == v);
    // A null buffer, an empty one and a rate outside the four are refused.
    EXPECT_EQ(rtp_g726_aal2_to_x420(ucRate, nullptr, 3), RTPLIB_ERR);
    EXPECT_EQ(rtp_g726_aal2_to_x420(ucRate, w.data(), 0), RTPLIB_ERR);
    EXPECT_EQ(rtp_g726_x420_to_aal2(48, w.data(), 5), RTPLIB_ERR);
}

INSTANTIATE_TEST_SUITE_P(Rates, G726Peer, ::testing::Values(16, 24, 32, 40));

}  // namespace
