// SDP parser: the SDP ffmpeg prints for real encodes (committed, and made again at test time
// with ffprobe as the judge of the picture size), URL resolution, the attribute rules and their
// edge cases, the codec parameter records, and the H.264 SPS walk on hand-made parameter sets
// (scaling lists, picture-order cycles, cropping, the bounds on loops and sizes).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base64.h"
#include "sdp.h"
#include "wrapper_sys.h"

namespace {

// A file that can't be opened gives an empty string, not an error, so a missing fixture shows up
// later, when the test asserts that a media section exists.
std::string read_file(const std::string &stPath)
{
    std::ifstream stIn(stPath, std::ios::binary);
    std::stringstream stSs;
    stSs << stIn.rdbuf();
    return stSs.str();
}

// Ties the parse result to a scope: pst is destroyed even when an ASSERT returns from the test
// early. After a refused parse pst is null, and the destructor hands that null to
// sdp_analyze_destroy, which has to accept it.
struct SdpHolder {
    sdp_analyze *pst = nullptr;
    SdpHolder(const char *pcBase, const std::string &stText)
        : pst(sdp_analyze_create(pcBase, static_cast<int>(stText.size()), stText.c_str()))
    {
    }
    ~SdpHolder() { sdp_analyze_destroy(pst); }
    // Returns the media section at a zero-based index by walking the parser's own iteration: a
    // null previous element asks for the first one, and each result is passed back to get the
    // next. Past the last section the walk ends with null, which tests use to check how many
    // sections there are.
    sdp_media *media(int iIndex) const
    {
        sdp_media *pstMedia = sdp_get_media(pst, nullptr);
        while (pstMedia != nullptr && iIndex-- > 0) {
            pstMedia = sdp_get_media(pst, pstMedia);
        }
        return pstMedia;
    }
};

// pvCodec is untyped, so iCodecKind must be checked before the cast. A null section or another
// codec kind gives null, which lets callers write video(stSdp.media(0)) and assert once on the
// result.
const sdp_video_fmtp *video(const sdp_media *pstMedia)
{
    return pstMedia != nullptr && pstMedia->iCodecKind == SDP_CODEC_VIDEO
               ? static_cast<const sdp_video_fmtp *>(pstMedia->pvCodec)
               : nullptr;
}

// QC_SOURCE_DIR has to be defined by the build as a string; the path then doesn't depend on the
// directory the test is started from.
std::string fixture(const std::string &stName)
{
    return read_file(std::string(QC_SOURCE_DIR) + "/RTP_Library/tests/fixtures/sdp/" + stName);
}

}  // namespace

TEST(SdpFixtures, FfmpegSdpOfRealEncodes)
{
    struct Case {
        const char *pcFile;
        const char *pcEncoding;
        int iWidth;   // as ffprobe reports for the same encode
        int iHeight;
    };
    // H.264 codes whole 16-pixel macroblocks: 1080 lines need 68 rows, which is 1088, and 360
    // lines need 23 rows, which is 368. The expected sizes are therefore right only if the parser
    // applies the cropping fields as well.
    const Case astCases[] = {
        {"h264_1920x1080.sdp", "H264", 1920, 1080},   // coded 1088, cropped
        {"h264_640x360.sdp", "H264", 640, 360},       // coded 368, cropped
        {"h264_444.sdp", "H264", 352, 288},           // High 4:4:4
        {"h264_422.sdp", "H264", 320, 240},           // High 4:2:2
        {"h264_interlaced.sdp", "H264", 720, 576},    // field coding
        {"h264_cqm.sdp", "H264", 640, 480},           // custom quantiser matrix
        {"mpeg4_640x360.sdp", "MP4V-ES", 640, 360},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pcFile);
        SdpHolder stSdp("rtsp://cam/stream/", fixture(stCase.pcFile));
        ASSERT_NE(stSdp.pst, nullptr);
        // The base was given with a trailing slash; the stored URL has none, so that a control
        // name can be joined with exactly one slash.
        EXPECT_STREQ(stSdp.pst->acUrl, "rtsp://cam/stream");
        EXPECT_STREQ(stSdp.pst->acAddress, "127.0.0.1");
        const sdp_media *pstMedia = stSdp.media(0);
        ASSERT_NE(pstMedia, nullptr);
        EXPECT_EQ(stSdp.media(1), nullptr);
        EXPECT_STREQ(pstMedia->acMedia, "video");
        EXPECT_STREQ(pstMedia->acProtocol, "RTP/AVP");
        EXPECT_EQ(pstMedia->ucPayloadType, 96);
        EXPECT_STREQ(pstMedia->acEncoding, stCase.pcEncoding);
        EXPECT_EQ(pstMedia->iClockRate, 90000);
        // Equal to the session URL, because the resolved control of this section adds nothing to
        // the base.
        EXPECT_STREQ(pstMedia->acUrl, "rtsp://cam/stream");
        const sdp_video_fmtp *pstVideo = video(pstMedia);
        ASSERT_NE(pstVideo, nullptr);
        EXPECT_EQ(pstVideo->usWidth, stCase.iWidth);
        EXPECT_EQ(pstVideo->usHeight, stCase.iHeight);
        if (std::strcmp(stCase.pcEncoding, "H264") == 0) {
            // 00 00 01 SPS 00 00 01 PPS
            ASSERT_GT(pstVideo->iLength, 10);
            // 0x67 is the NAL header of a sequence parameter set and 0x68, looked for below, that
            // of a picture parameter set. The length asserted above keeps this comparison inside
            // the stored bytes.
            EXPECT_EQ(std::memcmp(pstVideo->aucBytes, "\x00\x00\x01\x67", 4), 0);
            bool bSecondStart = false;
            // Starts behind the first start code and stops while four bytes are still left, so
            // memcmp stays within iLength. The position of the second start code depends on the
            // size of the SPS, hence the search.
            for (int i = 4; i + 3 < pstVideo->iLength; i++) {
                bSecondStart |= std::memcmp(pstVideo->aucBytes + i, "\x00\x00\x01\x68", 4) == 0;
            }
            EXPECT_TRUE(bSecondStart);
        } else {
            // For MPEG-4 Part 2 the record holds the decoded config itself, which already begins
            // with a start code (00 00 01 b0, visual object sequence); nothing is put in front of
            // it.
            EXPECT_EQ(std::memcmp(pstVideo->aucBytes, "\x00\x00\x01\xb0", 4), 0);
        }
    }
}

TEST(SdpFixtures, AacUpperCaseMpeg4Generic)
{
    SdpHolder stSdp("rtsp://cam/audio", fixture("aac_48000.sdp"));
    ASSERT_NE(stSdp.pst, nullptr);
    const sdp_media *pstMedia = stSdp.media(0);
    ASSERT_NE(pstMedia, nullptr);
    EXPECT_STREQ(pstMedia->acEncoding, "MPEG4-GENERIC");
    EXPECT_EQ(pstMedia->iClockRate, 48000);
    EXPECT_EQ(pstMedia->iChannels, 1);
    // An ASSERT, since the cast below is valid only for this kind of record. The same holds for
    // the length check before the bytes are compared.
    ASSERT_EQ(pstMedia->iCodecKind, SDP_CODEC_AAC);
    const auto *pstAac = static_cast<const sdp_aac_fmtp *>(pstMedia->pvCodec);
    EXPECT_STREQ(pstAac->acMode, "AAC-hbr");
    ASSERT_EQ(pstAac->iConfigLength, 5);
    EXPECT_EQ(std::memcmp(pstAac->aucConfig, "\x11\x88\x56\xe5\x00", 5), 0);
}

namespace {

// Runs a command; true when it exits 0.
bool run(const std::string &stCmd)
{
    return std::system(stCmd.c_str()) == 0;
}

// Collects the command's standard output. fgets may deliver a long line in several pieces, which
// are simply appended. If the command can't be started the result is empty, and the caller's
// sscanf check then reports it.
std::string output_of(const std::string &stCmd)
{
    std::string stOut;
    if (FILE *pf = popen(stCmd.c_str(), "r")) {
        char acBuf[256];
        while (fgets(acBuf, sizeof(acBuf), pf) != nullptr) {
            stOut += acBuf;
        }
        pclose(pf);
    }
    return stOut;
}

}  // namespace

// The picture size read from the SDP of a fresh one-frame encode equals what ffprobe finds in
// the same encode written to a raw elementary stream.
TEST(SdpFfprobe, PictureSizeAgreesWithFfprobe)
{
    // pcOptions goes into the command once per output, and pcRawFormat names the ffmpeg muxer for
    // the raw stream that ffprobe reads.
    struct Case {
        const char *pcSize;
        const char *pcOptions;
        const char *pcRawFormat;
    };
    const Case astCases[] = {
        {"1920x1080", "-c:v libx264 -pix_fmt yuv420p", "h264"},
        {"640x360", "-c:v libx264 -pix_fmt yuv420p", "h264"},
        {"352x288", "-c:v libx264 -pix_fmt yuv444p", "h264"},
        {"320x240", "-c:v libx264 -pix_fmt yuv422p", "h264"},
        {"720x576", "-c:v libx264 -pix_fmt yuv420p -x264-params interlaced=1", "h264"},
        {"1282x722", "-c:v libx264 -pix_fmt yuv420p", "h264"},   // odd crop on both axes
        {"640x360", "-c:v mpeg4", "m4v"},
        {"176x144", "-c:v mpeg4 -vtag xvid", "m4v"},
    };
    // Must be a writable array, not a pointer to a literal: mkdtemp replaces the six X characters
    // in place.
    char acDir[] = "/tmp/qc_sdp_XXXXXX";
    ASSERT_NE(mkdtemp(acDir), nullptr);
    // A UDP socket of our own receives (and drops) the RTP packets ffmpeg sends.
    int iSink = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iSink, 0);
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLen = sizeof(stAddr);
    // sin_port is still 0 from the value initialisation, so the kernel picks a free port.
    // getsockname must follow, as it is what tells us the number to give to ffmpeg.
    ASSERT_EQ(bind(iSink, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(getsockname(iSink, reinterpret_cast<sockaddr *>(&stAddr), &uLen), 0);
    const std::string stPort = std::to_string(ntohs(stAddr.sin_port));
    int iIndex = 0;
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(std::string(stCase.pcSize) + " " + stCase.pcOptions);
        // Each case gets its own base name, so that no case can read the SDP or the raw stream of
        // the one before.
        const std::string stBase = std::string(acDir) + "/e" + std::to_string(iIndex++);
        const std::string stInput = std::string("-f lavfi -i testsrc=size=") + stCase.pcSize + ":rate=25 -frames:v 1 ";
        // One ffmpeg run writes two outputs from the same source: RTP with its SDP, and the raw
        // stream. Output options apply to the next output file only, so the codec options and the
        // frame limit are repeated. The global_header flag puts the parameter sets into the
        // codec's extradata, from which the SDP is written; without it the SDP could lack them.
        // The raw output goes without the flag and keeps its headers in the stream.
        ASSERT_TRUE(run("ffmpeg -nostdin -hide_banner -loglevel error -y " + stInput + stCase.pcOptions +
                        " -flags +global_header -f rtp -sdp_file " + stBase + ".sdp rtp://127.0.0.1:" + stPort + " " +
                        stCase.pcOptions + " -frames:v 1 -f " + stCase.pcRawFormat + " " + stBase + ".raw"));
        const std::string stProbe = output_of("ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
                                              "-of csv=p=0 " + stBase + ".raw");
        int iWidth = 0, iHeight = 0;
        // ffprobe prints one line such as "1920,1080". Both numbers must be read, otherwise the
        // zeros would be taken for the judged size; the raw output is added to the failure
        // message.
        ASSERT_EQ(std::sscanf(stProbe.c_str(), "%d,%d", &iWidth, &iHeight), 2) << stProbe;
        SdpHolder stSdp("rtsp://cam/s", read_file(stBase + ".sdp"));
        ASSERT_NE(stSdp.pst, nullptr);
        const sdp_video_fmtp *pstVideo = video(stSdp.media(0));
        ASSERT_NE(pstVideo, nullptr);
        EXPECT_EQ(pstVideo->usWidth, iWidth);
        EXPECT_EQ(pstVideo->usHeight, iHeight);
    }
    close(iSink);
    std::filesystem::remove_all(acDir);
}

TEST(SdpParse, EmptyTextGivesTheBaseAndNoMedia)
{
    SdpHolder stSdp("rtsp://cam/s/", "");
    ASSERT_NE(stSdp.pst, nullptr);
    EXPECT_STREQ(stSdp.pst->acUrl, "rtsp://cam/s");
    EXPECT_EQ(sdp_get_media(stSdp.pst, nullptr), nullptr);
    // A null session is accepted and has no media. SdpHolder::media relies on this when the parse
    // was refused.
    EXPECT_EQ(sdp_get_media(nullptr, nullptr), nullptr);
    // Destroying null must do nothing; the SdpHolder destructor does exactly this after each
    // refused parse.
    sdp_analyze_destroy(nullptr);
}

TEST(SdpParse, ControlUrlsResolveAgainstTheBase)
{
    struct Case {
        const char *pcBase;
        const char *pcSessionControl;   // NULL: no session a=control
        const char *pcMediaControl;
        const char *pcSessionUrl;
        const char *pcMediaUrl;
    };
    const Case astCases[] = {
        {"rtsp://cam/s", "*", "trackID=1", "rtsp://cam/s", "rtsp://cam/s/trackID=1"},
        {"rtsp://cam/s/", nullptr, "trackID=1", "rtsp://cam/s", "rtsp://cam/s/trackID=1"},
        {"rtsp://cam/s", "rtsp://other/agg/", "rtsp://other/agg/v/", "rtsp://other/agg", "rtsp://other/agg/v"},
        {"rtsp://cam/s", "agg", "*", "rtsp://cam/s/agg", "rtsp://cam/s"},
    };
    for (const auto &stCase : astCases) {
        std::string stText = "v=0\r\n";
        if (stCase.pcSessionControl != nullptr) {
            stText += std::string("a=control:") + stCase.pcSessionControl + "\r\n";
        }
        stText += std::string("m=video 0 RTP/AVP 96\r\na=control:") + stCase.pcMediaControl + "\r\n";
        SdpHolder stSdp(stCase.pcBase, stText);
        ASSERT_NE(stSdp.pst, nullptr);
        EXPECT_STREQ(stSdp.pst->acUrl, stCase.pcSessionUrl);
        ASSERT_NE(stSdp.media(0), nullptr);
        EXPECT_STREQ(stSdp.media(0)->acUrl, stCase.pcMediaUrl);
    }
}

TEST(SdpParse, OverlongUrlOrLineFailsTheWholeParse)
{
    const std::string stBase = "rtsp://cam/" + std::string(235, 'b');   // 246 characters
    // base '/' control: 246 + 1 + 9 = 256 characters: too long. 8: 255, fits.
    EXPECT_EQ(SdpHolder(stBase.c_str(), "v=0\nm=video 0 RTP/AVP 96\na=control:track=123\n").pst, nullptr);
    // The holder is a temporary that dies at the end of this statement, so pst may be compared
    // here but not kept.
    EXPECT_NE(SdpHolder(stBase.c_str(), "v=0\nm=video 0 RTP/AVP 96\na=control:track=12\n").pst, nullptr);
    const std::string stLine1023 = "a=x-long:" + std::string(1014, 'x');
    ASSERT_EQ(stLine1023.size(), 1023u);
    EXPECT_NE(SdpHolder("rtsp://c/s", "v=0\r\n" + stLine1023 + "\r\n").pst, nullptr);   // CR not counted
    // One character more, 1024, refuses the whole text. The valid m= line behind it doesn't rescue
    // the parse: the result is null, not a session without the long line.
    EXPECT_EQ(SdpHolder("rtsp://c/s", "v=0\r\n" + stLine1023 + "x\r\nm=video 0 RTP/AVP 96\r\n").pst, nullptr);
}

TEST(SdpParse, AttributesAndConnectionRules)
{
    const std::string stText =
        "a=control:level0-ignored\n"
        "v=0\n"
        "o=- 1 1 IN IP4 10.0.0.1\n"
        "c=IN IP4 232.1.2.3/16\n"
        "a=control:*\n"
        "ab=not a type\n"
        "junk line\n"
        "m=video 5000 RTP/AVP 96\n"
        "a=rtpmap:97 JPEG/90000\n"            // other payload type: ignored
        "a=rtpmap:96 H264/90000\n"
        "a=fmtp:97 sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOvjyyLA\n"
        "a=fmtp:96 packetization-mode=1\n"    // no parameter sets: no record
        "a=framesize:96 1280-720\n"           // ...so framesize gives the size
        "a=recvonly\n"
        "a=x-onvif-track:VIDEO001\n"
        "a=control:trackID=1\n"
        "m=audio 5002 RTP/AVP 97\n"
        "c=IN IP6 ff15::1/5\n"
        "a=rtpmap:97 AMR/8000/1\n"
        "a=fmtp:97 octet-align=1;crc=0\n"
        "a=sendonly\n"
        "a=control:trackID=2\n"
        "m=application 0 RTP/AVP 107\n"
        "a=rtpmap:107 X-META-OD/90000\n"
        "a=fmtp:107 width=1920;height=1080;raw_width=3840;raw_height=2160;crop_left=10;crop_top=20;"
        "crop_width=1900;crop_height=1060\n"
        "a=sendrecv\n"
        "a=control:trackID=3\n"
        "m=application 0 RTP/AVP 108\n"
        "a=rtpmap:108 X-META-FD/90000\n"
        "a=fmtp:108 width=640\n"              // width only: no record
        "m=averyveryverylongmediatype 0 RTP/AVP 99\n"
        "m=video\n";
    SdpHolder stSdp("rtsp://cam/s", stText);
    ASSERT_NE(stSdp.pst, nullptr);
    // The control in front of v= must not be taken; the one inside the session section is.
    EXPECT_STREQ(stSdp.pst->acControl, "*");
    EXPECT_STREQ(stSdp.pst->acAddress, "232.1.2.3");
    EXPECT_EQ(stSdp.pst->iTtl, 16);

    const sdp_media *pstVideo = stSdp.media(0);
    ASSERT_NE(pstVideo, nullptr);
    EXPECT_EQ(pstVideo->usPort, 5000);
    EXPECT_STREQ(pstVideo->acEncoding, "H264");
    EXPECT_EQ(pstVideo->iDirection, SDP_DIR_RECVONLY);
    EXPECT_STREQ(pstVideo->acOnvifTrack, "VIDEO001");
    EXPECT_STREQ(pstVideo->acAddress, "232.1.2.3");   // the session's at the time of m=
    EXPECT_EQ(pstVideo->iTtl, 16);
    EXPECT_STREQ(pstVideo->acUrl, "rtsp://cam/s/trackID=1");
    ASSERT_NE(video(pstVideo), nullptr);
    // The parameter sets under payload type 97 describe another size and must not leak into this
    // section, whose type is 96. The fmtp for 96 has no sets, which leaves framesize as the source
    // of 1280x720.
    EXPECT_EQ(video(pstVideo)->usWidth, 1280);
    EXPECT_EQ(video(pstVideo)->usHeight, 720);

    const sdp_media *pstAudio = stSdp.media(1);
    ASSERT_NE(pstAudio, nullptr);
    EXPECT_STREQ(pstAudio->acAddress, "ff15::1");
    EXPECT_EQ(pstAudio->iTtl, 0);   // TTL only for IP4
    EXPECT_EQ(pstAudio->iDirection, SDP_DIR_SENDONLY);
    EXPECT_EQ(pstAudio->iChannels, 1);
    ASSERT_EQ(pstAudio->iCodecKind, SDP_CODEC_AMR);
    const auto *pstAmr = static_cast<const sdp_amr_fmtp *>(pstAudio->pvCodec);
    EXPECT_EQ(pstAmr->ucOctetAlign, 1);
    EXPECT_EQ(pstAmr->ucCrc, 0);
    // Interleaving isn't mentioned in the fmtp line; a parameter left out reads as 0.
    EXPECT_EQ(pstAmr->ucInterleaving, 0);

    const sdp_media *pstMeta = stSdp.media(2);
    ASSERT_NE(pstMeta, nullptr);
    EXPECT_EQ(pstMeta->iDirection, SDP_DIR_SENDRECV);
    ASSERT_EQ(pstMeta->iCodecKind, SDP_CODEC_INTELLI);
    const auto *pstOd = static_cast<const sdp_intelli_fmtp *>(pstMeta->pvCodec);
    EXPECT_EQ(pstOd->sWidth, 1920);
    EXPECT_EQ(pstOd->sHeight, 1080);
    EXPECT_EQ(pstOd->sRawWidth, 3840);
    EXPECT_EQ(pstOd->sRawHeight, 2160);
    EXPECT_EQ(pstOd->sCropLeft, 10);
    EXPECT_EQ(pstOd->sCropTop, 20);
    EXPECT_EQ(pstOd->sCropWidth, 1900);
    EXPECT_EQ(pstOd->sCropHeight, 1060);

    ASSERT_NE(stSdp.media(3), nullptr);
    // The section itself is kept although its fmtp was not enough for a record; pvCodec simply
    // stays null.
    EXPECT_EQ(stSdp.media(3)->pvCodec, nullptr);
    ASSERT_NE(stSdp.media(4), nullptr);
    EXPECT_STREQ(stSdp.media(4)->acMedia, "");   // too long: the rest stays empty
    EXPECT_EQ(stSdp.media(4)->usPort, 0);
    // A bare "m=video" without port, protocol or format still makes a section, the sixth and last.
    ASSERT_NE(stSdp.media(5), nullptr);
    EXPECT_EQ(stSdp.media(6), nullptr);
}

TEST(SdpParse, BrokenSpsLeavesNoRecordAndFmtpReplacesFramesize)
{
    // "Z2QAKA==": an SPS cut after level_idc; its bits run out.
    SdpHolder stSdp("rtsp://c/s",
                    "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\n"
                    "a=fmtp:96 sprop-parameter-sets=Z2QAKA==,aOvjyyLA\n"
                    "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=framesize:96 320-240\n"
                    "a=fmtp:96 profile-level-id=640028; sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOvjyyLA\n"
                    "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                    "a=fmtp:96 sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY\n");
    ASSERT_NE(stSdp.pst, nullptr);
    // A parameter set that can't be walked is no reason to refuse the session: the section exists,
    // just without a codec record.
    EXPECT_EQ(stSdp.media(0)->pvCodec, nullptr);
    // This section gives framesize 320x240 first and the parameter sets afterwards, so it checks
    // that the later fmtp takes over an existing record.
    ASSERT_NE(video(stSdp.media(1)), nullptr);
    EXPECT_EQ(video(stSdp.media(1))->usWidth, 1920);   // the fmtp's record replaced framesize's
    EXPECT_EQ(stSdp.media(2)->pvCodec, nullptr);       // no PPS part
}

TEST(SdpParse, ParameterSetsTooLargeAreRefused)
{
    // Each set's Base64 length x 3 must stay below 2052, and both decoded at most 506 bytes.
    auto with_sets = [](const std::string &stSps, const std::string &stPps) {
        return "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=" + stSps + "," +
               stPps + "\n";
    };
    const std::string stSps = "Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY";   // 36 characters
    {
        // 36 + 636 characters: 27 + 477 = 504 bytes, fits.
        SdpHolder stSdp("rtsp://c/s", with_sets(stSps, "aOvj" + std::string(632, 'A')));
        ASSERT_NE(video(stSdp.media(0)), nullptr);
        // Each set is stored behind a 3-byte start code, so 504 decoded bytes take 510. That is
        // also where the limit of 506 comes from: 506 + 2 x 3 = 512, the size of the record's byte
        // array.
        EXPECT_EQ(video(stSdp.media(0))->iLength, 3 + 27 + 3 + 477);
    }
    {
        // 36 + 648 characters: 27 + 486 = 513 bytes: refused.
        SdpHolder stSdp("rtsp://c/s", with_sets(stSps, "aOvj" + std::string(644, 'A')));
        // The second set alone passes the length rule, as 648 x 3 = 1944 is below 2052. It is the
        // sum of both decoded sizes, 513 against 506, that refuses the pair.
        EXPECT_EQ(stSdp.media(0)->pvCodec, nullptr);
    }
    {
        SdpHolder stSdp("rtsp://c/s", with_sets(stSps, std::string(684, 'A')));   // 684 x 3 = 2052
        EXPECT_EQ(stSdp.media(0)->pvCodec, nullptr);
    }
}

TEST(SdpFmtp, DirectReadersResultCodes)
{
    sdp_intelli_fmtp *pstIntelli = nullptr;
    // The codes tested here: -1 for unusable arguments, -3 for text that is readable but yields no
    // record, 0 for success. The length argument counts the characters of the text without its
    // terminator.
    EXPECT_EQ(sdp_analyze_fmtp_intelli(nullptr, 0, &pstIntelli), -1);
    EXPECT_EQ(sdp_analyze_fmtp_intelli("width=1", 7, nullptr), -1);
    EXPECT_EQ(sdp_analyze_fmtp_intelli("width=1", 7, &pstIntelli), -3);
    // Parameter names match in any letter case, and the space after the semicolon is skipped.
    ASSERT_EQ(sdp_analyze_fmtp_intelli("Width=8; HEIGHT=6", 17, &pstIntelli), 0);
    EXPECT_EQ(pstIntelli->sWidth, 8);
    EXPECT_EQ(pstIntelli->sHeight, 6);
    EXPECT_EQ(pstIntelli->sCropLeft, 0);
    // On success the record belongs to the caller, who frees it with os_free; no session owns it
    // when the reader is called directly.
    os_free(pstIntelli);

    sdp_video_fmtp *pstVideo = nullptr;
    EXPECT_EQ(sdp_analyze_fmtp_mpeg4("profile-level-id=1", 18, &pstVideo), -3);
    EXPECT_EQ(sdp_analyze_fmtp_mpeg4("config=000001B0", 15, &pstVideo), -3);   // no VOL header
    EXPECT_EQ(sdp_analyze_fmtp_mpeg4("config=000001200", 16, &pstVideo), -3);  // header cut short
    EXPECT_EQ(sdp_analyze_fmtp_mpeg4("config=zz", 9, &pstVideo), -3);
    const std::string stLong = "config=" + std::string(1026, '0');   // longer than any SDP line
    // 1026 digits would decode to 513 bytes, one more than the 512 a record can hold. This is
    // reported as a bad argument, -1, rather than as a config without a picture size.
    EXPECT_EQ(sdp_analyze_fmtp_mpeg4(stLong.c_str(), static_cast<int>(stLong.size()), &pstVideo), -1);
    EXPECT_EQ(sdp_analyze_fmtp_mpeg4(nullptr, 0, &pstVideo), -1);
}

TEST(SdpHex, DecodeRules)
{
    // The 8 extra bytes are a guard zone behind the decoder's limit, checked at the end of the
    // test.
    unsigned char aucOut[SDP_PARAM_BYTES + 8];
    EXPECT_EQ(sdp_hex_decode("00Ff7a", aucOut), 3);
    EXPECT_EQ(std::memcmp(aucOut, "\x00\xff\x7a", 3), 0);
    EXPECT_EQ(sdp_hex_decode("abc", aucOut), 1);   // odd last digit dropped
    EXPECT_EQ(sdp_hex_decode("", aucOut), 0);
    EXPECT_EQ(sdp_hex_decode("0g", aucOut), -1);
    // An odd last character is dropped only if it is a hex digit: "abc" gives 1, whereas here the
    // stray x makes the whole text invalid.
    EXPECT_EQ(sdp_hex_decode("00x", aucOut), -1);
    // The 1100 digits stand for 550 bytes, more than the limit. Decoded bytes would all be 0x11,
    // so a write past the limit couldn't be mistaken for the 0xee filling.
    std::memset(aucOut, 0xee, sizeof(aucOut));
    EXPECT_EQ(sdp_hex_decode(std::string(1100, '1').c_str(), aucOut), SDP_PARAM_BYTES);
    EXPECT_EQ(aucOut[SDP_PARAM_BYTES], 0xee);   // never past 512 bytes
}

TEST(SdpBits, ReaderAndExpGolomb)
{
    // 1 | 010 | 011 | 00100 | 00101 | 0000 0000 ...: ue 0, 1, 2, 3, 4, then zeros run out.
    const unsigned char aucBits[] = {0xa6, 0x42, 0x80, 0x00};
    sdp_bit_stream stBits;
    sdp_bit_stream_init(&stBits, aucBits, sizeof(aucBits));
    // Starts at a value that isn't expected, so that the first decoded 0 proves that the output
    // was written.
    uint32_t ul = 99;
    for (uint32_t ulExpect : {0u, 1u, 2u, 3u, 4u}) {
        ASSERT_EQ(get_h264_ueCode(&ul, &stBits), 0);
        EXPECT_EQ(ul, ulExpect);
    }
    // 17 of the 32 bits are used up; the 15 left are all zero, so the reader hits the end before
    // finding the 1 that closes the prefix.
    EXPECT_EQ(get_h264_ueCode(&ul, &stBits), -1);
    EXPECT_EQ(stBits.iError, 1);
    EXPECT_EQ(read_bit_stream(1, &stBits), 0u);   // the flag stays set

    // Initialising again rewinds to the first bit and clears the error flag. The same codes 0 to 4
    // are now read as signed: odd codes k become (k + 1) / 2 and even ones -k / 2.
    sdp_bit_stream_init(&stBits, aucBits, sizeof(aucBits));
    int32_t l = 0;
    for (int32_t lExpect : {0, 1, -1, 2, -2}) {
        ASSERT_EQ(get_h264_seCode(&l, &stBits), 0);
        EXPECT_EQ(l, lExpect);
    }
    const unsigned char aucZeros[8] = {0, 0, 0, 0, 0x80, 0, 0, 0};   // 32 leading zeros
    sdp_bit_stream_init(&stBits, aucZeros, sizeof(aucZeros));
    EXPECT_EQ(get_h264_ueCode(&ul, &stBits), -1);
    const unsigned char aucMax[8] = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe};   // 31 zeros: 2^32 - 2
    sdp_bit_stream_init(&stBits, aucMax, sizeof(aucMax));
    // 31 is the longest prefix accepted: (2^31 - 1) plus a suffix of 31 ones, again 2^31 - 1,
    // makes 2^32 - 2, which still fits in 32 bits.
    ASSERT_EQ(get_h264_ueCode(&ul, &stBits), 0);
    EXPECT_EQ(ul, 0xfffffffeu);
    // The length passed in counts, not the size of the array: with 1 byte the ninth bit is refused
    // although more bytes follow in memory.
    sdp_bit_stream_init(&stBits, aucBits, 1);
    EXPECT_EQ(read_bit_stream(8, &stBits), 0xa6u);
    EXPECT_EQ(read_bit_stream(1, &stBits), 0u);
    EXPECT_EQ(stBits.iError, 1);
}

namespace {

// Writes the bits of a hand-made sequence parameter set.
class BitWriter {
public:
    // Appends the low iBits bits of the value, highest first, as the bit stream is read. With
    // iBits 0 nothing is written, which ue(0) relies on.
    void put(uint32_t ulValue, int iBits)
    {
        for (int i = iBits - 1; i >= 0; i--) {
            m_vBits.push_back(static_cast<uint8_t>((ulValue >> i) & 1));
        }
    }
    // Unsigned Exp-Golomb: value + 1 in binary, preceded by as many zeros as it has bits after its
    // leading 1. For 4 that is 5 = 101 with iLen 2, giving 00101.
    void ue(uint32_t ulValue)
    {
        // Widened before adding 1, so that the largest 32-bit value doesn't wrap to 0.
        uint64_t ull = static_cast<uint64_t>(ulValue) + 1;
        int iLen = 0;
        while ((ull >> iLen) > 1) {
            iLen++;
        }
        put(0, iLen);
        for (int i = iLen; i >= 0; i--) {
            m_vBits.push_back(static_cast<uint8_t>((ull >> i) & 1));
        }
    }
    // Signed values map to unsigned codes: positive v to 2v - 1, the others to -2v. So 3 is
    // written as 5 and -2 as 4. The negative side is computed in 64 bits because -2 times the
    // smallest int32_t doesn't fit in 32.
    void se(int32_t lValue) { ue(lValue > 0 ? static_cast<uint32_t>(2 * lValue - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(lValue))); }
    // Works on a copy, so the writer can go on afterwards. The stop bit comes first and zeros then
    // fill the last byte; the packing loop needs a multiple of 8. No emulation-prevention bytes
    // are inserted, so a caller who wants a set as it appears in an SDP must add them.
    std::vector<unsigned char> bytes() const
    {
        std::vector<uint8_t> vBits = m_vBits;
        vBits.push_back(1);   // rbsp_stop_one_bit
        while (vBits.size() % 8 != 0) {
            vBits.push_back(0);
        }
        std::vector<unsigned char> v;
        for (size_t i = 0; i < vBits.size(); i += 8) {
            unsigned char uc = 0;
            for (size_t j = 0; j < 8; j++) {
                uc = static_cast<unsigned char>((uc << 1) | vBits[i + j]);
            }
            v.push_back(uc);
        }
        return v;
    }

private:
    // One element per bit, each 0 or 1, packed only in bytes().
    std::vector<uint8_t> m_vBits;
};

// The defaults describe an uncropped 4:2:0 High profile picture of (119 + 1) x 16 = 1920 by (67 +
// 1) x 16 = 1088. Some fields matter only together: ulPocCycle with POC type 1, aulCrop with
// bCropping, and ulChroma and bScaling with the profiles for which make_sps writes that block.
struct SpsFields {
    uint32_t ulProfile = 100;
    uint32_t ulChroma = 1;
    bool bScaling = false;
    uint32_t ulPocType = 0;
    uint32_t ulPocCycle = 0;
    uint32_t ulWidthMbsMinus1 = 119;
    uint32_t ulHeightMapsMinus1 = 67;
    bool bFrameMbsOnly = true;
    uint32_t aulCrop[4] = {0, 0, 0, 0};   // left, right, top, bottom
    bool bCropping = false;
};

// Writes the fields in the order of the H.264 sequence parameter set syntax. The parser has no
// markers to find its way by, so one field missing or out of place shifts everything behind it,
// the size included.
std::vector<unsigned char> make_sps(const SpsFields &st)
{
    BitWriter stW;
    stW.put(0x67, 8);
    stW.put(st.ulProfile, 8);
    stW.put(0, 8);
    stW.put(40, 8);
    stW.ue(0);
    // Only these profiles carry the chroma format, bit depths and scaling lists. For others, such
    // as 66, the bits must be left out entirely, and 4:2:0 is implied.
    if (st.ulProfile == 100 || st.ulProfile == 244 || st.ulProfile == 122) {
        stW.ue(st.ulChroma);
        // The separate colour plane flag exists only for 4:4:4.
        if (st.ulChroma == 3) {
            stW.put(0, 1);
        }
        stW.ue(0);
        stW.ue(0);
        stW.put(0, 1);
        stW.put(st.bScaling ? 1 : 0, 1);
        if (st.bScaling) {
            const int iLists = st.ulChroma == 3 ? 12 : 8;
            for (int i = 0; i < iLists; i++) {
                // List 2 is marked absent, so a reader that always expects deltas after the flag
                // would lose its place.
                const bool bPresent = i != 2;
                stW.put(bPresent ? 1 : 0, 1);
                if (!bPresent) {
                    continue;
                }
                // The first six lists are 4x4 with 16 entries, the others 8x8 with 64.
                const int iSize = i < 6 ? 16 : 64;
                if (i == 1) {
                    // The running scale starts at 8, so a delta of -8 gives 0 and ends the list
                    // after a single code. The reader must not look for the other 15.
                    stW.se(-8);   // nextScale 0 at once: "use the default list"
                    continue;
                }
                int iLast = 8;
                for (int j = 0; j < iSize; j++) {
                    // Values run from 6 to 45 and never reach 0, since a 0 would end the list
                    // early and the remaining deltas would be read as other fields.
                    const int iNext = 6 + (i + j) % 40;   // a custom matrix
                    int iDelta = iNext - iLast;
                    // A delta must lie in -128 to 127; the scale is computed modulo 256, so
                    // shifting by 256 leads to the same entry.
                    if (iDelta > 127) iDelta -= 256;
                    if (iDelta < -128) iDelta += 256;
                    stW.se(iDelta);
                    iLast = iNext;
                }
            }
        }
    }
    stW.ue(0);   // log2_max_frame_num_minus4
    stW.ue(st.ulPocType);
    if (st.ulPocType == 0) {
        stW.ue(2);
    } else if (st.ulPocType == 1) {
        stW.put(0, 1);
        stW.se(-2);
        stW.se(3);
        stW.ue(st.ulPocCycle);
        // The bound of 300 keeps the set small for huge counts, yet lies above 256. The refused
        // case therefore contains all its offsets, and the refusal comes from the count, not from
        // bits running out.
        for (uint32_t i = 0; i < st.ulPocCycle && i < 300; i++) {
            stW.se(static_cast<int32_t>(i % 5) - 2);
        }
    }
    stW.ue(1);
    stW.put(0, 1);
    stW.ue(st.ulWidthMbsMinus1);
    stW.ue(st.ulHeightMapsMinus1);
    stW.put(st.bFrameMbsOnly ? 1 : 0, 1);
    // The macroblock-adaptive flag is present only when field coding is allowed.
    if (!st.bFrameMbsOnly) {
        stW.put(1, 1);
    }
    stW.put(1, 1);
    stW.put(st.bCropping ? 1 : 0, 1);
    if (st.bCropping) {
        for (uint32_t ul : st.aulCrop) {
            stW.ue(ul);
        }
    }
    stW.put(0, 1);   // vui_parameters_present_flag
    return stW.bytes();
}

}  // namespace

TEST(SdpSps, HandMadeParameterSets)
{
    struct Case {
        const char *pcName;
        SpsFields st;
        int iExpect;
        int iWidth;
        int iHeight;
    };
    std::vector<Case> vCases;
    // The fields are taken by value, so st can be changed for the next case without touching those
    // already added. Cases that don't reset st build on the one before.
    auto add = [&](const char *pcName, SpsFields st, int iExpect, int iW, int iH) { vCases.push_back({pcName, st, iExpect, iW, iH}); };
    SpsFields st;
    st.bCropping = true;
    // In 4:2:0 frame coding a vertical crop unit is 2 rows: 1088 - 4 x 2 = 1080.
    st.aulCrop[3] = 4;
    add("1920x1088 cropped by 4 at the bottom", st, 0, 1920, 1080);
    st = SpsFields{};
    st.bScaling = true;
    st.bCropping = true;
    st.aulCrop[3] = 4;
    add("custom scaling lists, 4:2:0", st, 0, 1920, 1080);
    st.ulChroma = 3;
    st.ulProfile = 244;
    // 4:4:4 has a crop unit of 1 row, so 8 units are needed for the same 1080.
    st.aulCrop[3] = 8;
    add("custom scaling lists, 4:4:4 (12 lists, crop unit 1)", st, 0, 1920, 1080);
    st = SpsFields{};
    st.ulChroma = 2;
    st.ulProfile = 122;
    st.bCropping = true;
    // One unit on the left and one on the right, 2 columns each: 1920 - 4 = 1916. Vertically the
    // unit is 1 row, so 8 units remove 8.
    st.aulCrop[0] = 1;
    st.aulCrop[1] = 1;
    st.aulCrop[3] = 8;
    add("4:2:2 crops 2 columns per unit and 1 row", st, 0, 1916, 1080);
    st = SpsFields{};
    st.bFrameMbsOnly = false;
    // 34 map units x 16 x 2 fields = 1088 rows. The crop unit doubles too, from 2 to 4 rows, so 2
    // units take off 8.
    st.ulHeightMapsMinus1 = 33;
    st.bCropping = true;
    st.aulCrop[3] = 2;
    add("field coding doubles the map units and the crop", st, 0, 1920, 1080);
    st = SpsFields{};
    st.ulProfile = 66;
    st.ulPocType = 1;
    st.ulPocCycle = 255;
    st.ulWidthMbsMinus1 = 21;
    st.ulHeightMapsMinus1 = 17;
    add("baseline, POC type 1 with 255 offsets", st, 0, 352, 288);
    st.ulPocCycle = 256;
    add("POC cycle above 255 is refused", st, -1, 0, 0);
    st = SpsFields{};
    st.ulWidthMbsMinus1 = 511;
    st.ulHeightMapsMinus1 = 511;
    add("8192x8192 is the largest", st, 0, 8192, 8192);
    // 513 x 16 = 8208, one macroblock beyond the limit.
    st.ulWidthMbsMinus1 = 512;
    add("wider than 8192 is refused", st, -1, 0, 0);
    st = SpsFields{};
    // Adding 1 and multiplying by 16 goes beyond 32 bits, so the limit has to hold for such values
    // too, not just for those slightly too large.
    st.ulWidthMbsMinus1 = 0xfffffffeu;
    add("absurd width is refused", st, -1, 0, 0);
    st = SpsFields{};
    st.bCropping = true;
    // 960 units x 2 columns remove all 1920 columns; a width of 0 is an error, not a result.
    st.aulCrop[0] = 960;
    add("cropped to nothing is refused", st, -1, 0, 0);
    st = SpsFields{};
    st.ulChroma = 4;
    add("chroma_format_idc 4 is refused", st, -1, 0, 0);
    for (const auto &stCase : vCases) {
        SCOPED_TRACE(stCase.pcName);
        const auto vSps = make_sps(stCase.st);
        uint16_t usW = 0, usH = 0;
        EXPECT_EQ(sdp_h264_sps_size(vSps.data(), static_cast<int>(vSps.size()), &usW, &usH), stCase.iExpect);
        if (stCase.iExpect == 0) {
            EXPECT_EQ(usW, stCase.iWidth);
            EXPECT_EQ(usH, stCase.iHeight);
        }
        // Every truncation of a good set fails cleanly (bits run out).
        if (stCase.iExpect == 0) {
            for (size_t ulCut = 1; ulCut + 1 < vSps.size(); ulCut++) {
                uint16_t usW2 = 0, usH2 = 0;
                int iRet = sdp_h264_sps_size(vSps.data(), static_cast<int>(ulCut), &usW2, &usH2);
                // A cut near the end may lose only bits behind the size fields, so the correct
                // size is accepted as well as -1. What must not happen is success with a different
                // size.
                EXPECT_TRUE(iRet == -1 || (usW2 == stCase.iWidth && usH2 == stCase.iHeight)) << ulCut;
            }
        }
    }
    // Through the SDP: emulation-prevention bytes are removed before the walk.
    const auto vSps = make_sps(SpsFields{});
    std::vector<unsigned char> vEscaped;
    int iZeros = 0;
    for (unsigned char uc : vSps) {
        // After two zero bytes, a byte of 0 to 3 gets a 3 in front of it, so 00 00 01 becomes 00
        // 00 03 01. The inserted byte breaks the run, so the count restarts before the current
        // byte is counted.
        if (iZeros >= 2 && uc <= 3) {
            vEscaped.push_back(3);
            iZeros = 0;
        }
        vEscaped.push_back(uc);
        iZeros = uc == 0 ? iZeros + 1 : 0;
    }
    std::vector<char> vB64(BASE64_ENC_LEN(vEscaped.size()));
    base64_enc(vEscaped.data(), static_cast<int>(vEscaped.size()), vB64.data());
    SdpHolder stSdp("rtsp://c/s", std::string("v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                                              "a=fmtp:96 sprop-parameter-sets=") + vB64.data() + ",aOvjyyLA\n");
    ASSERT_NE(video(stSdp.media(0)), nullptr);
    EXPECT_EQ(video(stSdp.media(0))->usWidth, 1920);
    // The default fields have no cropping, so the coded height of 1088 comes out unchanged.
    EXPECT_EQ(video(stSdp.media(0))->usHeight, 1088);
}
