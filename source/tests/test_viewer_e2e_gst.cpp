// The live viewer (zuview) against GStreamer's RTSP server: a pre-encoded H.264 + AAC file
// and a live PCMU tone, over RTSP with UDP media and interleaved. Pictures come at the file's
// rate without receive or decode errors; the file's sound equals FFmpeg's decode of the file
// sample for sample, and the live sound is the 1 kHz tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "server_process.h"
#include "stream_camera.h"

namespace {

using stream_test::read_file;
using stream_test::run;

struct GstCase {
    const char *pcName;
    const char *pcMount;
    int iProtocol;
    int iAudioHz;
    bool bVideo;
};

void PrintTo(const GstCase &c, std::ostream *pst) { *pst << c.pcName; }

// Mean absolute difference per byte between the PPM picture and the closest 320x240 BGR0
// picture of the raw file (1000 when none can be read).
double best_match(const std::string &strRaw, const std::string &strPpm)
{
    const std::string strFrames = read_file(strRaw), strPic = read_file(strPpm);
    const std::string strHead = "P6\n320 240\n255\n";
    const size_t ulPix = 320 * 240;
    if (strPic.compare(0, strHead.size(), strHead) != 0 || strPic.size() != strHead.size() + 3 * ulPix) {
        return 1000;
    }
    double dBest = 1000;
    for (size_t ulOff = 0; ulOff + 4 * ulPix <= strFrames.size(); ulOff += 4 * ulPix) {
        long lSum = 0;
        for (size_t i = 0; i < ulPix; ++i) {
            for (int c = 0; c < 3; ++c) {
                const int a = static_cast<uint8_t>(strPic[strHead.size() + 3 * i + c]);
                const int b = static_cast<uint8_t>(strFrames[ulOff + 4 * i + (2 - c)]);
                lSum += a > b ? a - b : b - a;
            }
        }
        dBest = std::min(dBest, static_cast<double>(lSum) / (3.0 * ulPix));
    }
    return dBest;
}


// The kept audio frames of a zuview log, in order: RTP timestamp and bytes.
std::vector<std::pair<uint32_t, int>> audio_frames(const std::string &strLog)
{
    std::vector<std::pair<uint32_t, int>> v;
    std::istringstream in(strLog);
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind("A ", 0) != 0) {
            continue;
        }
        std::istringstream f(strLine.substr(2));
        uint32_t ulTs = 0;
        double dDue = 0, dNow = 0;
        int iBytes = 0;
        if (f >> ulTs >> dDue >> dNow >> iBytes) {
            v.emplace_back(ulTs, iBytes);
        }
    }
    return v;
}

// Compares the played PCM (mono, one sample per RTP tick) with the reference decode frame by
// frame. A frame counts when the frame before it was played too (AAC overlaps each frame with
// the one before): the first such frame is found in the reference, every later one must lie
// where its RTP timestamp puts it. The frames compared, or -1 at the first difference.
int frames_equal(const std::vector<int16_t> &vecPcm, const std::vector<std::pair<uint32_t, int>> &vecFrames,
                 const std::vector<int16_t> &vecRef, std::string *pstrWhy)
{
    size_t ulOff = 0;
    long lAnchor = -1;
    uint32_t ulAnchorTs = 0;
    int iCompared = 0;
    for (size_t i = 0; i < vecFrames.size(); ++i) {
        const size_t ulLen = static_cast<size_t>(vecFrames[i].second) / 2;
        if (ulOff + ulLen > vecPcm.size()) {
            break;   // not handed to the card before the end
        }
        const bool bFollows = i > 0 && vecFrames[i].first - vecFrames[i - 1].first ==
                                           static_cast<uint32_t>(vecFrames[i - 1].second / 2);
        const auto itBegin = vecPcm.begin() + static_cast<long>(ulOff);
        ulOff += ulLen;
        if (!bFollows) {
            continue;
        }
        if (lAnchor < 0) {
            const auto it = std::search(vecRef.begin(), vecRef.end(), itBegin, itBegin + static_cast<long>(ulLen));
            if (it == vecRef.end()) {
                *pstrWhy = "frame " + std::to_string(i) + " is nowhere in the reference";
                return -1;
            }
            lAnchor = it - vecRef.begin();
            ulAnchorTs = vecFrames[i].first;
        }
        const long lAt = lAnchor + static_cast<int32_t>(vecFrames[i].first - ulAnchorTs);
        if (lAt < 0 || static_cast<size_t>(lAt) + ulLen > vecRef.size() ||
            !std::equal(itBegin, itBegin + static_cast<long>(ulLen), vecRef.begin() + lAt)) {
            *pstrWhy = "frame " + std::to_string(i) + " differs from the reference at sample " + std::to_string(lAt);
            return -1;
        }
        iCompared++;
    }
    return iCompared;
}

class ViewGst : public ::testing::TestWithParam<GstCase> {
protected:
    static void SetUpTestSuite()
    {
        char ac[] = "/tmp/qcviewgst_XXXXXX";
        ASSERT_NE(mkdtemp(ac), nullptr);
        s_strDir = ac;
        ASSERT_EQ(run("timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -f lavfi "
                      "-i sine=frequency=1000:sample_rate=16000 -t 8 -c:v libx264 -bf 0 -g 15 -pix_fmt yuv420p -c:a aac "
                      "-ac 1 " +
                      s_strDir + "/clip.mp4"),
                  0);
        ASSERT_EQ(run("timeout 60 ffmpeg -nostdin -loglevel error -y -i " + s_strDir + "/clip.mp4 -f rawvideo -pix_fmt bgr0 " +
                      s_strDir + "/clip.bgr0"),
                  0);
        ASSERT_EQ(run("timeout 60 ffmpeg -nostdin -loglevel error -y -i " + s_strDir + "/clip.mp4 -vn -f s16le -ac 1 " +
                      s_strDir + "/clip.s16"),
                  0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_strDir); }
    static std::string s_strDir;
};
std::string ViewGst::s_strDir;

TEST_P(ViewGst, Plays)
{
    const GstCase &c = GetParam();
    ServerProcess proc;
    ASSERT_TRUE(proc.start("/usr/bin/python3", {QC_SOURCE_TESTS "/gst_viewer_peer.py", "--file", s_strDir + "/clip.mp4"}));
    ASSERT_TRUE(proc.waitFor("READY ", 20000)) << proc.output();
    ASSERT_TRUE(proc.waitFor("\n", 5000, proc.output().find("READY ")));
    const int iPort = std::stoi(proc.output().substr(proc.output().find("READY ") + 6));
    const std::string strOut = s_strDir + "/" + c.pcName;
    const std::string strCmd = "timeout 60 " + std::string(QC_ZUVIEW_BIN) +
                               " caSourceAddress=127.0.0.1 caUrl=rtsp://127.0.0.1:" + std::to_string(iPort) + c.pcMount +
                               " iProtocol=" + std::to_string(c.iProtocol) + " seconds=4 pcm=" + strOut + ".pcm log=" +
                               strOut + ".log picture=" + strOut + ".ppm >" + strOut + ".out 2>&1";
    EXPECT_EQ(run(strCmd), 0) << read_file(strOut + ".out");
    const std::string strZu = read_file(strOut + ".out");
    if (c.bVideo) {
        const std::string strLog = read_file(strOut + ".log");
        size_t n = 0;
        for (size_t p = strLog.find("V "); p != std::string::npos; p = strLog.find("\nV ", p + 1)) {
            n++;
        }
        EXPECT_GT(n, 40u) << strZu;   // 15 fps for about 3.5 s after the start
        EXPECT_NE(strZu.find("recv=   0 dec=   0"), std::string::npos) << strZu;
        EXPECT_NE(strZu.find("last picture"), std::string::npos) << strZu;
        // The last picture equals, byte for byte, one of FFmpeg's pictures of the file (neighbouring
        // pictures of the test source differ by about 0.7 per byte).
        EXPECT_EQ(best_match(s_strDir + "/clip.bgr0", strOut + ".ppm"), 0.0) << strZu;
    }
    const std::vector<int16_t> v = stream_test::read_s16(strOut + ".pcm");
    ASSERT_GT(v.size(), static_cast<size_t>(2 * c.iAudioHz)) << strZu;
    if (c.bVideo) {
        // 16 kHz, 1024 samples a frame: about 60 frames in 4 s, all but the first following another.
        std::string strWhy;
        const int iFrames = frames_equal(v, audio_frames(read_file(strOut + ".log")),
                                         stream_test::read_s16(s_strDir + "/clip.s16"), &strWhy);
        EXPECT_GT(iFrames, 40) << strWhy << "\n" << strZu;
    } else {
        const std::vector<int16_t> vTail(v.begin() + c.iAudioHz / 2, v.end());
        EXPECT_GT(stream_test::tone_share(vTail, c.iAudioHz, 1000), 0.8) << strZu;
    }
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(10000), 0) << proc.output();
}

INSTANTIATE_TEST_SUITE_P(, ViewGst,
                         ::testing::Values(GstCase{"file_udp", "/file", 1, 16000, true},
                                           GstCase{"file_tcp", "/file", 2, 16000, true},
                                           GstCase{"tone_udp", "/tone", 1, 8000, false}),
                         [](const ::testing::TestParamInfo<GstCase> &i) { return std::string(i.param.pcName); });

}  // namespace
