// The viewer's codec-code rules over SDP from our server, GStreamer and FFmpeg, the statistics
// line and the H.264 byte-stream rebuild.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "decoder_video.h"
#include "rtp_codec_h264.h"
#include "viewer_codec.h"
#include "viewer_stream.h"

namespace {

// A file that cannot be opened gives an empty string and no error here, so a missing fixture only
// shows up later, when the test works on the empty text.
std::string slurp(const std::string &strPath)
{
    std::ifstream f(strPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One row of the table behind CodecCodes: which SDP to read, which media in it to take, and what
// the viewer's parameter code must make of it.
struct CodeCase {
    const char *pcName;
    std::string strSdp;   // file under the source tree, or the text itself
    int iMedia;           // index of the media in the SDP
    // For a media that is neither video nor audio there is no codec code to compare: the test
    // reduces the result to 0 for accepted and -1 for refused.
    int iCode;            // -1: refused
    int iWidth, iHeight;  // video; audio: channels in iWidth
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodeCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const CodeCase &c, std::ostream *pst) { *pst << c.pcName; }

// Searching backwards from position 0 can match only at the very start, so this is a prefix test.
// Text beginning with v=0 is used as it is, anything else is taken as a path below QC_SOURCE_DIR.
std::string sdp_text(const std::string &str)
{
    return str.rfind("v=0", 0) == 0 ? str : slurp(std::string(QC_SOURCE_DIR) + "/" + str);
}

// gst-rtsp-server's descriptions (names in capitals, AAC as MPEG4-GENERIC), hand-copied.
const std::string kGst =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==;profile-level-id=42c01e\r\n"
    "a=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
    "a=control:stream=1\r\n"
    "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:stream=2\r\n";

// Cases pick these media by position, so a new one belongs at the end. The first has a width of
// 324, which is 40 * 8 + 4. Payload types 26 and 8 come without an rtpmap line, so their codec has
// to follow from the number alone.
const std::string kOdd =
    "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 x-jpeg/90000\r\na=framesize:96 324-240\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 X-JPEG/90000\r\na=framesize:96 16384-240\r\n"
    "m=video 0 RTP/AVP 26\r\na=framesize:26 640-480\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 g726-32/8000\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 OPUS/48000\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "m=application 0 RTP/AVP 98\r\na=rtpmap:98 X-META-XX/90000\r\na=fmtp:98 width=320; height=240\r\n";

class CodecCodes : public ::testing::TestWithParam<CodeCase> {};

// Selects one media, then branches on its kind, because video, audio and the rest each have their
// own setter and parameter record.
TEST_P(CodecCodes, FromTheMedia)
{
    const CodeCase &c = GetParam();
    const std::string strSdp = sdp_text(c.strSdp);
    sdp_analyze *pstSdp = sdp_analyze_create("rtsp://127.0.0.1/s", static_cast<int>(strSdp.size()), strSdp.c_str());
    ASSERT_NE(pstSdp, nullptr);
    sdp_media *pstMedia = sdp_get_media(pstSdp, nullptr);
    // Passing null yields the first media and passing a media yields the one after it, so index 2
    // takes two more steps. The null check ends the walk when the SDP has fewer media than the
    // index asks for, and the assertion below then reports it.
    for (int i = 0; i < c.iMedia && pstMedia != nullptr; ++i) {
        pstMedia = sdp_get_media(pstSdp, pstMedia);
    }
    ASSERT_NE(pstMedia, nullptr);
    const std::string strKind = pstMedia->acMedia;
    if (strKind == "video") {
        ViewerVideoParam st;
        const int iRet = jt_iCommonViewerSetVideoParam(pstMedia, &st);
        // A failed setter counts as -1 whatever non-zero value it returned, and the record is read
        // only after success.
        EXPECT_EQ(iRet == 0 ? st.iCode : -1, c.iCode);
        if (iRet == 0) {
            EXPECT_EQ(st.iWidth, c.iWidth);
            EXPECT_EQ(st.iHeight, c.iHeight);
            // Configuration bytes must be present for H.264 and absent for every other video
            // codec, which the JPEG case exercises.
            EXPECT_EQ(st.iConfigLen > 0, st.iCode == DEC_CODE_H264);
        }
    } else if (strKind == "audio") {
        ViewerAudioParam st;
        const int iRet = jt_iCommonViewerSetAudioParam(pstMedia, &st);
        EXPECT_EQ(iRet == 0 ? st.iCode : -1, c.iCode);
        if (iRet == 0) {
            EXPECT_EQ(st.iChannels, c.iWidth);
            // Every real peer's audio clock passes the viewer's clock check.
            const bool bG711 = st.iCode == DEC_CODE_G711_ALAW || st.iCode == DEC_CODE_G711_ULAW;
            // G.711 is checked at a fixed 8000 and not at the media's own rate, since the PCMA
            // entry in kOdd has no rtpmap line to state one.
            EXPECT_TRUE(bViewerAudioClockOk(st.iCode, bG711 ? 8000 : pstMedia->iClockRate)) << pstMedia->iClockRate;
        }
    } else {
        ViewerIntelliParam st;
        EXPECT_EQ(jt_iCommonViewerSetIntelliParam(pstMedia, &st) == 0 ? 0 : -1, c.iCode);
    }
    sdp_analyze_destroy(pstSdp);
}

const char *const kAll = "server/tests/fixtures/sdp/ipv4_unicast_all.sdp";
// The last argument turns pcName into the test name, so each must be unique and hold only letters,
// digits and underscores. The text in kGst has no size attribute, so the 240x160 expected for
// gst_h264 has to come out of its parameter sets.
INSTANTIATE_TEST_SUITE_P(
    , CodecCodes,
    ::testing::Values(
        CodeCase{"server_h264", kAll, 0, DEC_CODE_H264, 320, 240}, CodeCase{"server_aac", kAll, 1, DEC_CODE_AAC, 1, 0},
        CodeCase{"server_fd", kAll, 2, 0, 0, 0}, CodeCase{"server_od", kAll, 3, 0, 0, 0},
        CodeCase{"server_ulaw", "server/tests/fixtures/sdp/audio_ulaw.sdp", 0, DEC_CODE_G711_ULAW, 1, 0},
        CodeCase{"server_alaw", "server/tests/fixtures/sdp/audio_alaw.sdp", 0, DEC_CODE_G711_ALAW, 1, 0},
        CodeCase{"server_amr", "server/tests/fixtures/sdp/audio_amr.sdp", 0, DEC_CODE_AMR, 1, 0},
        CodeCase{"server_g726_16", "server/tests/fixtures/sdp/audio_g726_16.sdp", 0, DEC_CODE_G726, 1, 0},
        CodeCase{"server_g726_40", "server/tests/fixtures/sdp/audio_g726_40.sdp", 0, DEC_CODE_G726, 1, 0},
        CodeCase{"ffmpeg_h264", "RTP_Library/tests/fixtures/sdp/h264_640x360.sdp", 0, DEC_CODE_H264, 640, 360},
        CodeCase{"ffmpeg_aac", "RTP_Library/tests/fixtures/sdp/aac_48000.sdp", 0, DEC_CODE_AAC, 1, 0},
        CodeCase{"gst_h264", kGst, 0, DEC_CODE_H264, 240, 160}, CodeCase{"gst_aac_stereo", kGst, 1, DEC_CODE_AAC, 2, 0},
        CodeCase{"gst_pcmu", kGst, 2, DEC_CODE_G711_ULAW, 1, 0},
        CodeCase{"side_not_multiple_of_8", kOdd, 0, -1, 0, 0}, CodeCase{"side_above_8192", kOdd, 1, -1, 0, 0},
        CodeCase{"jpeg_static_type", kOdd, 2, DEC_CODE_JPEG, 640, 480},
        CodeCase{"g726_lower_case", kOdd, 3, DEC_CODE_G726, 1, 0}, CodeCase{"opus_refused", kOdd, 4, -1, 0, 0},
        CodeCase{"pcma_static_type", kOdd, 5, DEC_CODE_G711_ALAW, 1, 0},
        CodeCase{"unknown_meta_refused", kOdd, 6, -1, 0, 0}),
    [](const ::testing::TestParamInfo<CodeCase> &i) { return std::string(i.param.pcName); });

// Clock rates no audio codec is sent with are refused (a 1 Hz AAC clock would make a frame of
// 1024 samples last 1024 s).
TEST(AudioClock, OnlyRatesTheCodecsUse)
{
    // The AAC rows pin both ends, 7350 and 96000, and 48001 shows that lying between them is not
    // enough: the rate must be one that AAC defines.
    struct {
        int iCode;
        int iHz;
        bool bOk;
    } const kCases[] = {{DEC_CODE_AAC, 1, false},      {DEC_CODE_AAC, 0, false},     {DEC_CODE_AAC, 7350, true},
                        {DEC_CODE_AAC, 44100, true},   {DEC_CODE_AAC, 96000, true},  {DEC_CODE_AAC, 48001, false},
                        {DEC_CODE_AAC, 192000, false}, {DEC_CODE_AMR, 8000, true},   {DEC_CODE_AMR, 1, false},
                        {DEC_CODE_G726, 8000, true},   {DEC_CODE_G726, 16000, false}, {DEC_CODE_G711_ULAW, 8000, true}};
    for (const auto &c : kCases) {
        EXPECT_EQ(bViewerAudioClockOk(c.iCode, c.iHz), c.bOk) << c.iCode << " " << c.iHz;
    }
}

TEST(PlayInfo, ScalesEachColumn)
{
    char ac[VIEWER_PLAYINFO_SIZE];
    // Rates go in as bytes and come out as bits: 2345678 * 8 = 18765424, shown as 18.77Mbps.
    iFormatPlayInfo(ac, sizeof(ac), 15, 16, 2345678, 2345678, 1, 0);
    EXPECT_STREQ(ac, "[fr] 15fps ( 16fps) [bps] 18.77Mbps ( 18.77Mbps) [err]recv=   1 dec=   0");
    iFormatPlayInfo(ac, sizeof(ac), 0, 0, 100, 124, 0, 7);
    EXPECT_STREQ(ac, "[fr]  0fps (  0fps) [bps]800.00 bps (992.00 bps) [err]recv=   0 dec=   7");
    // Both sides of the unit steps: 125 bytes are exactly 1000 bits and move to kbps, while 124999
    // bytes are 999992 bits and still stay below Mbps.
    iFormatPlayInfo(ac, sizeof(ac), 1, 1, 125, 124999, 0, 0);
    EXPECT_STREQ(ac, "[fr]  1fps (  1fps) [bps]  1.00kbps (999.99kbps) [err]recv=   0 dec=   0");
}

// NAL units back to back become an Annex-B stream; a list that does not cover the input leaves
// the input as it was.
TEST(ByteStream, RebuildsOrRefuses)
{
    rtp_h264_priv *pstList = rtp_h264_create_priv();
    ASSERT_NE(pstList, nullptr);
    // The list holds only sizes, in stream order. They add up to the 5 input bytes, the condition
    // for a rebuild.
    for (int iSize : {2, 3}) {
        rtp_h264_nal st{iSize};
        ASSERT_EQ(rtp_h264_set_priv_detail(nullptr, pstList, &st), 0);
    }
    // The rebuild happens in place, so the buffer needs room to grow: each unit gains a 3-byte
    // start code, making 5 + 2 * 3 = 11 bytes.
    uint8_t auc[32] = {0x67, 0x42, 0x65, 0x88, 0x80};
    int iLen = 5;
    ASSERT_EQ(jt_iCommonCodecH264GetByteStream(nullptr, pstList, auc, &iLen, sizeof(auc)), 0);
    const uint8_t aucWant[] = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88, 0x80};
    ASSERT_EQ(iLen, static_cast<int>(sizeof(aucWant)));
    EXPECT_EQ(memcmp(auc, aucWant, sizeof(aucWant)), 0);

    uint8_t aucIn[8] = {1, 2, 3, 4, 5, 6};
    iLen = 6;   // one byte more than the listed units
    EXPECT_EQ(jt_iCommonCodecH264GetByteStream(nullptr, pstList, aucIn, &iLen, sizeof(aucIn)), -1);
    const uint8_t aucSame[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(memcmp(aucIn, aucSame, 6), 0);
    EXPECT_EQ(iLen, 6);
    iLen = 5;   // fits the list but not the capacity
    EXPECT_EQ(jt_iCommonCodecH264GetByteStream(nullptr, pstList, aucIn, &iLen, 10), -1);
    EXPECT_EQ(memcmp(aucIn, aucSame, 6), 0);
    rtp_h264_destroy_priv(nullptr, pstList);
}

TEST(Factory, LiveViewerAndRecordingPlayer)
{
    ViewerSeams st = stViewerDefaultSeams();
    st.stSink = ViewerDebugSink{};
    // Kind 0 is neither of the two known kinds, so the factory must return null instead of falling
    // back to one of them.
    EXPECT_EQ(pCreateQuarelViewer(0, nullptr, nullptr, nullptr, nullptr, &st), nullptr);
    for (int iKind : {VIEWER_KIND_STREAM, VIEWER_KIND_FILE}) {
        QuarelViewer *p = pCreateQuarelViewer(iKind, nullptr, nullptr, nullptr, nullptr, &st);
        ASSERT_NE(p, nullptr);
        // The caller owns the returned viewer. Deleting it straight away also checks that one
        // which was never started can be destroyed.
        delete p;
    }
}

}  // namespace
