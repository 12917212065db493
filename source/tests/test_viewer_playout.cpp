// Playout of the live viewer on loopback RTP sessions fed by raw packets from the test, with
// the viewer's clock and local time in the test's hands (RTP-Info clock, play mode 2): the
// first black picture, due and late rules, a broken picture dropped at its deadline, exact
// audio sizes with the surplus kept, the clock across a timestamp wrap and its rebase; and, on
// the real clock, pictures decoded ahead but not handed out before their due time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "g711.h"
#include "jt_common_rtp.h"
#include "rtp_rbuf.h"
#include "viewer_stream.h"

namespace {

constexpr uint32_t kSsrc = 0x1234abcd;
constexpr uint32_t kBaseTs = 1000000;
constexpr double kBase = 100.0;

void ignore_events(rtp_session *, rtp_event *, void *) {}

// The viewer's clock, local time and what it played, all in the test's hands.
struct Harness {
    std::atomic<double> dNow{kBase};
    std::atomic<int> iSecond{0};
    std::mutex m;
    std::vector<double> vecAudioDue;
    std::vector<uint32_t> vecAudioTs;

    ViewerSeams seams()
    {
        ViewerSeams st = stViewerDefaultSeams();
        st.pvUser = this;
        st.pfNow = [](void *pv) { return static_cast<Harness *>(pv)->dNow.load(); };
        st.pfSleepMs = [](void *, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        st.pfLocalSecond = [](void *pv) { return static_cast<Harness *>(pv)->iSecond.load(); };
        st.stSink = ViewerDebugSink{};
        st.stObserver.pvUser = this;
        st.stObserver.pfAudio = [](void *pv, const uint8_t *, int, uint32_t ulTs, double dDue, double) {
            Harness *p = static_cast<Harness *>(pv);
            std::lock_guard<std::mutex> g(p->m);
            p->vecAudioDue.push_back(dDue);
            p->vecAudioTs.push_back(ulTs);
        };
        return st;
    }
    size_t audio_count()
    {
        std::lock_guard<std::mutex> g(m);
        return vecAudioTs.size();
    }
};

// A receiving session on loopback and a plain UDP socket that writes RTP packets to it.
struct Feed {
    rtp_session *pstRx = nullptr;
    int iSock = -1;
    uint16_t usPort = 0;
    uint16_t usSeq = 1;

    Feed(const char *pcEncoding, int iPt)
    {
        static const bool bLock = os_cre_disp() == 0;
        (void)bLock;
        pstRx = jt_pstCommonRtpSessionCreate("127.0.0.1", &usPort, "127.0.0.1", 9, 1, 512000, 1 << 20, ignore_events,
                                             pcEncoding, iPt, 0);
        iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ~Feed()
    {
        jt_vCommonRtpSessionDestroy(pstRx);
        close(iSock);
    }
    void send(int iPt, uint32_t ulTs, bool bMarker, const std::vector<uint8_t> &vecPayload)
    {
        std::vector<uint8_t> v = {0x80, static_cast<uint8_t>((bMarker ? 0x80 : 0) | iPt), static_cast<uint8_t>(usSeq >> 8),
                                  static_cast<uint8_t>(usSeq), static_cast<uint8_t>(ulTs >> 24),
                                  static_cast<uint8_t>(ulTs >> 16), static_cast<uint8_t>(ulTs >> 8),
                                  static_cast<uint8_t>(ulTs), static_cast<uint8_t>(kSsrc >> 24),
                                  static_cast<uint8_t>(kSsrc >> 16), static_cast<uint8_t>(kSsrc >> 8),
                                  static_cast<uint8_t>(kSsrc)};
        usSeq++;
        v.insert(v.end(), vecPayload.begin(), vecPayload.end());
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_port = htons(usPort);
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(iSock, v.data(), v.size(), 0, reinterpret_cast<sockaddr *>(&st), sizeof(st)),
                  static_cast<ssize_t>(v.size()));
    }
    // Frames buffered for the source, -1 when it is not known yet.
    int frames()
    {
        rtp_session_lock(pstRx);
        rtp_source *p = rtp_member_find(pstRx, kSsrc);
        const int n = p != nullptr ? p->stFrames.count : -1;
        rtp_session_unlock(pstRx);
        return n;
    }
    bool wait_frames(int n)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (frames() != n && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return frames() == n;
    }
};

// 20 ms of u-law tone per frame.
std::vector<uint8_t> ulaw_frame()
{
    std::vector<uint8_t> v(160);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = g711_linear_to_ulaw(static_cast<int16_t>(i % 8 < 4 ? 4000 : -4000));
    }
    return v;
}

ViewerAudioParam ulaw_param()
{
    ViewerAudioParam st{};
    st.iCode = DEC_CODE_G711_ULAW;
    st.iBitrate = 64000;
    st.iChannels = 1;
    return st;
}

TEST(AudioPlayout, ExactSizesWithTheSurplusKept)
{
    Harness h;
    const ViewerSeams stSeams = h.seams();
    Feed f("PCMU/8000", 0);
    ASSERT_NE(f.pstRx, nullptr);
    for (int i = 0; i < 4; ++i) {
        f.send(0, kBaseTs + 160 * i, true, ulaw_frame());
    }
    ASSERT_TRUE(f.wait_frames(4));
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, nullptr, nullptr,
                                                                     &stSeams));
    ASSERT_NE(pv, nullptr);
    const ViewerAudioParam stParam = ulaw_param();
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_AUDIO, f.pstRx, kSsrc, kBaseTs, kBase, nullptr, &stParam), 0);
    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    h.dNow = kBase + 0.05;   // frames at 0, 20 and 40 ms are due
    std::vector<uint8_t> vec(500);
    EXPECT_EQ(pv->iGetAudioFrame(vec.data(), 500), 500);
    EXPECT_EQ(h.audio_count(), 2u);   // 640 bytes decoded, 140 kept
    EXPECT_EQ(pv->iGetAudioFrame(vec.data(), 140), 140);
    EXPECT_EQ(h.audio_count(), 2u);   // served from the surplus alone
    // 320 more bytes: the frame at 40 ms is due, the one at 60 ms waits for the clock.
    auto fut = std::async(std::launch::async, [&] { return pv->iGetAudioFrame(vec.data(), 480); });
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(h.audio_count(), 3u);
    h.dNow = kBase + 0.061;
    EXPECT_EQ(fut.get(), 480);
    EXPECT_EQ(h.audio_count(), 4u);
    for (size_t i = 0; i < h.vecAudioTs.size(); ++i) {
        EXPECT_EQ(h.vecAudioTs[i], kBaseTs + 160 * i);
        EXPECT_NEAR(h.vecAudioDue[i], kBase + 0.02 * i, 1e-9);
    }
    EXPECT_EQ(pv->iGetAudioFrame(nullptr, 480), -1);
    EXPECT_EQ(pv->iGetAudioFrame(vec.data(), 0), -1);
    EXPECT_EQ(pv->iGetAudioFrame(vec.data(), VIEWER_PCM_BUF + 1), -1);
    pv->iStopViewer();
    EXPECT_EQ(pv->iGetAudioFrame(vec.data(), 480), -1);
    delete pv;
}

// Audio decoded more than the play threshold (0.1 s) after its time is dropped, not played.
TEST(AudioPlayout, LateFramesDropped)
{
    Harness h;
    const ViewerSeams stSeams = h.seams();
    Feed f("PCMU/8000", 0);
    for (int i = 0; i < 10; ++i) {
        f.send(0, kBaseTs + 160 * i, true, ulaw_frame());
    }
    ASSERT_TRUE(f.wait_frames(10));
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, nullptr, nullptr,
                                                                     &stSeams));
    const ViewerAudioParam stParam = ulaw_param();
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_AUDIO, f.pstRx, kSsrc, kBaseTs, kBase, nullptr, &stParam), 0);
    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    h.dNow = kBase + 0.19;   // frames before 90 ms are late
    std::vector<uint8_t> vec(320);
    EXPECT_EQ(pv->iGetAudioFrame(vec.data(), 320), 320);
    ASSERT_EQ(h.audio_count(), 1u);
    EXPECT_EQ(h.vecAudioTs[0], kBaseTs + 160 * 5);   // 100 ms: the first within the threshold
    delete pv;
}

// The RTP-Info clock across a timestamp wrap and its rebase, on a u-law track (8 kHz): frame X
// is taken at now1; frame Y (X + 20 ms) must then wait until exactly its due time.
struct ClockCase {
    const char *pcName;
    uint32_t ulBase;     // base RTP timestamp from RTP-Info, at base NPT kBase
    uint32_t ulX;        // Y follows 160 ticks later
    double dNow1;        // seconds after kBase when X is taken
    bool bXKept;         // X decoded within the play threshold
    double dDueX;        // its due time, seconds after kBase
    double dDueY;
};

void PrintTo(const ClockCase &c, std::ostream *pst) { *pst << c.pcName; }

class PlayoutClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(PlayoutClock, DueTimes)
{
    const ClockCase &c = GetParam();
    Harness h;
    const ViewerSeams stSeams = h.seams();
    Feed f("PCMU/8000", 0);
    ASSERT_NE(f.pstRx, nullptr);
    f.send(0, c.ulX, true, ulaw_frame());
    f.send(0, c.ulX + 160, true, ulaw_frame());
    ASSERT_TRUE(f.wait_frames(2));
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, nullptr, nullptr,
                                                                     &stSeams));
    const ViewerAudioParam stParam = ulaw_param();
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_AUDIO, f.pstRx, kSsrc, c.ulBase, kBase, nullptr, &stParam), 0);
    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    h.dNow = kBase + c.dNow1;
    std::vector<uint8_t> vec(640);
    const int iWant = c.bXKept ? 640 : 320;
    auto fut = std::async(std::launch::async, [&] { return pv->iGetAudioFrame(vec.data(), iWant); });
    EXPECT_TRUE(f.wait_frames(1));
    h.dNow = kBase + c.dDueY - 0.002;
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_EQ(f.frames(), 1);   // Y not yet due
    h.dNow = kBase + c.dDueY;
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        pv->iStopViewer();   // fails below instead of hanging
    }
    EXPECT_EQ(fut.get(), iWant);
    std::vector<uint32_t> vecTs;
    std::vector<double> vecDue;
    if (c.bXKept) {
        vecTs.push_back(c.ulX);
        vecDue.push_back(kBase + c.dDueX);
    }
    vecTs.push_back(c.ulX + 160);
    vecDue.push_back(kBase + c.dDueY);
    std::lock_guard<std::mutex> g(h.m);
    EXPECT_EQ(h.vecAudioTs, vecTs);
    ASSERT_EQ(h.vecAudioDue.size(), vecDue.size());
    for (size_t i = 0; i < vecDue.size(); ++i) {
        EXPECT_NEAR(h.vecAudioDue[i], vecDue[i], 1e-6) << i;
    }
    pv->iStopViewer();
    delete pv;
}

constexpr uint32_t kHour = 3600 * 8000;
INSTANTIATE_TEST_SUITE_P(
    , PlayoutClock,
    ::testing::Values(
        // Timestamps run on across 2^32 without a jump in the play times.
        ClockCase{"across_wrap", 0xFFFFFF60u, 0xFFFFFF60u, 0.001, true, 0.0, 0.02},
        // Just before the base: due at once, not a turn of the clock later; the take rebases the
        // clock to that moment (the unsigned distance is above an hour), so Y is timed from it.
        ClockCase{"before_base", kBaseTs, kBaseTs - 160, 0.001, true, -0.02, 0.021},
        // An hour past the base: the base moves to X as it is taken (50 ms late), and Y follows it.
        ClockCase{"rebase_hour", kBaseTs, kBaseTs + kHour, 3600.05, true, 3600.0, 3600.07},
        ClockCase{"under_hour", kBaseTs, kBaseTs + kHour - 80, 3600.0, true, 3599.99, 3600.01},
        // 47800 s ahead: taken a turn of the clock earlier (at once, far too late to be heard),
        // and the rebase restarts the clock at it rather than waiting 13 hours.
        ClockCase{"far_ahead", kBaseTs, kBaseTs + 47800u * 8000u, 0.001, false, 0.0, 0.021}),
    [](const ::testing::TestParamInfo<ClockCase> &i) { return std::string(i.param.pcName); });

ViewerVideoParam h264_param()
{
    const std::string strSdp = "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAC9kBQfsBEAAAAwAQAAADAKDxQqSA,aMuDyyA=\r\n";
    sdp_analyze *pstSdp = sdp_analyze_create("rtsp://127.0.0.1/s", static_cast<int>(strSdp.size()), strSdp.c_str());
    ViewerVideoParam st{};
    EXPECT_EQ(jt_iCommonViewerSetVideoParam(sdp_get_media(pstSdp, nullptr), &st), 0);
    sdp_analyze_destroy(pstSdp);
    return st;
}

// The first call gives a black picture with the note; a picture whose packets never complete
// is waited for until its time + 2.0 s and then dropped, counting one receive error.
TEST(VideoPlayout, BrokenPictureDroppedAtItsDeadline)
{
    Harness h;
    const ViewerSeams stSeams = h.seams();
    Feed f("H264/90000", 96);
    ASSERT_NE(f.pstRx, nullptr);
    f.send(96, kBaseTs, false, {0x7C, 0x85, 0x88, 0x84, 0x00});   // an FU-A start whose end never comes
    ASSERT_TRUE(f.wait_frames(1));
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, nullptr, nullptr,
                                                                     &stSeams));
    const ViewerVideoParam stParam = h264_param();
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_VIDEO, f.pstRx, kSsrc, kBaseTs, kBase, &stParam, nullptr), 0);
    std::vector<uint8_t> vec(320 * 240 * 4, 0x55);
    OverlayInfo st{};
    ASSERT_EQ(pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st), static_cast<int>(vec.size()));
    EXPECT_STREQ(st.pcPlayInfo, "buffering video data...");
    EXPECT_EQ(st.iChanged, 1);
    EXPECT_EQ(vec[0], 0);
    EXPECT_EQ(vec.back(), 0);
    EXPECT_EQ(pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, nullptr), -1);

    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    auto fut = std::async(std::launch::async, [&] {
        OverlayInfo stOverlay{};
        return pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &stOverlay);
    });
    h.dNow = kBase + 1.99;
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(f.frames(), 1);
    h.dNow = kBase + 2.0;
    EXPECT_TRUE(f.wait_frames(0));
    pv->iStopViewer();
    EXPECT_EQ(fut.get(), -1);
    h.iSecond = 1;
    EXPECT_EQ(pv->iUpdateVideoPlayInfo(), 1);
    EXPECT_STREQ(pv->pcPlayInfo(), "[fr]  0fps (  0fps) [bps]  0.00 bps (  0.00 bps) [err]recv=   1 dec=   0");
    EXPECT_EQ(pv->iUpdateVideoPlayInfo(), 0);   // once per second
    delete pv;
}

// The NAL units of an Annex-B stream, without start codes.
std::vector<std::vector<uint8_t>> nal_units(const std::string &str)
{
    std::vector<std::vector<uint8_t>> v;
    size_t ulStart = std::string::npos;
    for (size_t i = 0; i + 3 <= str.size(); ++i) {
        if (str[i] == 0 && str[i + 1] == 0 && str[i + 2] == 1) {
            if (ulStart != std::string::npos) {
                size_t ulEnd = i;
                while (ulEnd > ulStart && str[ulEnd - 1] == 0) {
                    ulEnd--;
                }
                v.emplace_back(str.begin() + static_cast<long>(ulStart), str.begin() + static_cast<long>(ulEnd));
            }
            ulStart = i + 3;
        }
    }
    if (ulStart != std::string::npos) {
        v.emplace_back(str.begin() + static_cast<long>(ulStart), str.end());
    }
    return v;
}

// One 320x240 H.264 picture from FFmpeg, its NAL units, and the decoder set-up its parameter
// sets give.
struct OnePicture {
    ViewerVideoParam stParam{};
    std::vector<std::vector<uint8_t>> vecNal;
};

bool one_picture(OnePicture *p)
{
    char acDir[] = "/tmp/qcviewplay_XXXXXX";
    if (mkdtemp(acDir) == nullptr) {
        return false;
    }
    const std::string strFile = std::string(acDir) + "/one.h264";
    // No reordering delay, like the camera's encoder: the one picture comes out at once.
    const int iRet = system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 1 "
                             "-c:v libx264 -tune zerolatency -bf 0 -pix_fmt yuv420p -f h264 " + strFile).c_str());
    std::ifstream in(strFile, std::ios::binary);
    const std::string strStream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(acDir);
    p->vecNal = nal_units(strStream);
    p->stParam.iCode = DEC_CODE_H264;
    p->stParam.iWidth = 320;
    p->stParam.iHeight = 240;
    for (const auto &v : p->vecNal) {
        if ((v[0] & 0x1F) == 7 || (v[0] & 0x1F) == 8) {
            const uint8_t aucStart[3] = {0, 0, 1};
            memcpy(p->stParam.aucConfig + p->stParam.iConfigLen, aucStart, 3);
            memcpy(p->stParam.aucConfig + p->stParam.iConfigLen + 3, v.data(), v.size());
            p->stParam.iConfigLen += 3 + static_cast<int>(v.size());
        }
    }
    return iRet == 0 && !p->vecNal.empty();
}

// The picture's NAL units as one access unit at ulTs: single units, FU-A (RFC 6184 5.8) above
// 1200 bytes, the marker on the last packet.
void send_picture(Feed &f, const std::vector<std::vector<uint8_t>> &vecNal, uint32_t ulTs)
{
    for (size_t n = 0; n < vecNal.size(); ++n) {
        const auto &v = vecNal[n];
        const bool bLast = n + 1 == vecNal.size();
        if (v.size() <= 1200) {
            f.send(96, ulTs, bLast, v);
            continue;
        }
        for (size_t ulOff = 1; ulOff < v.size(); ulOff += 1200) {
            const size_t ulLen = std::min<size_t>(1200, v.size() - ulOff);
            const bool bEnd = ulOff + ulLen == v.size();
            std::vector<uint8_t> vecFu = {static_cast<uint8_t>((v[0] & 0xE0) | 28),
                                          static_cast<uint8_t>((ulOff == 1 ? 0x80 : 0) | (bEnd ? 0x40 : 0) | (v[0] & 0x1F))};
            vecFu.insert(vecFu.end(), v.begin() + static_cast<long>(ulOff), v.begin() + static_cast<long>(ulOff + ulLen));
            f.send(96, ulTs, bLast && bEnd, vecFu);
        }
    }
}

// On the real clock: once the decoder's time is known, pictures are decoded ahead of their due
// time, but none is handed out before it (half a millisecond is the hold's rounding).
TEST(VideoPlayout, DecodedAheadButHandedOutWhenDue)
{
    OnePicture pic;
    ASSERT_TRUE(one_picture(&pic));
    Feed video("H264/90000", 96);
    constexpr int kPictures = 6;
    for (int i = 0; i < kPictures; ++i) {
        send_picture(video, pic.vecNal, kBaseTs + 4500 * i);   // 50 ms apart
    }
    ASSERT_TRUE(video.wait_frames(kPictures));
    struct Seen {
        std::mutex m;
        std::vector<std::pair<double, double>> v;   // due, hand-out
    } seen;
    ViewerSeams stSeams = stViewerDefaultSeams();
    stSeams.stSink = ViewerDebugSink{};
    stSeams.stObserver.pvUser = &seen;
    stSeams.stObserver.pfPicture = [](void *pv, uint32_t, double dDue, double dNow, int) {
        Seen *p = static_cast<Seen *>(pv);
        std::lock_guard<std::mutex> g(p->m);
        p->v.emplace_back(dDue, dNow);
    };
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, nullptr, nullptr,
                                                                     &stSeams));
    const double dBase = stSeams.pfNow(stSeams.pvUser) + 0.05;
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_VIDEO, video.pstRx, kSsrc, kBaseTs, dBase, &pic.stParam, nullptr), 0);
    std::vector<uint8_t> vec(320 * 240 * 4);
    OverlayInfo st{};
    ASSERT_EQ(pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st), static_cast<int>(vec.size()));
    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    auto fut = std::async(std::launch::async, [&] {
        int iShown = 0;
        for (int i = 0; i < kPictures; ++i) {
            iShown += pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st) > 0 ? 1 : 0;
        }
        return iShown;
    });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        pv->iStopViewer();   // fails below instead of hanging
    }
    EXPECT_EQ(fut.get(), kPictures);
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_EQ(seen.v.size(), static_cast<size_t>(kPictures));
    for (int i = 0; i < kPictures; ++i) {
        EXPECT_NEAR(seen.v[i].first, dBase + 0.05 * i, 1e-6);
        EXPECT_GE(seen.v[i].second, seen.v[i].first - 0.0005) << i;
    }
    delete pv;
}

// One picture from FFmpeg plays; the metadata frames up to its timestamp go to the metadata
// module, a later one stays buffered for a later picture; without a play-information size the
// overlay carries no text.
TEST(VideoPlayout, MetadataUpToThePictureTaken)
{
    OnePicture pic;
    ASSERT_TRUE(one_picture(&pic));
    const ViewerVideoParam &stParam = pic.stParam;
    Feed video("H264/90000", 96), meta("X-META-FD/90000", 98);
    send_picture(video, pic.vecNal, kBaseTs);
    for (uint32_t ulTs : {kBaseTs - 3000, kBaseTs, kBaseTs + 3000}) {
        meta.send(98, ulTs, true, {1, 2, 3, 4});
    }
    ASSERT_TRUE(video.wait_frames(1));
    ASSERT_TRUE(meta.wait_frames(3));

    Harness h;
    ViewerSeams stSeams = h.seams();
    std::vector<uint32_t> vecMeta;
    stSeams.stHooks.pvUser = &vecMeta;
    stSeams.stHooks.pfMetadata = [](void *pv, int iKind, const uint8_t *, int iLen, uint32_t ulTs, int) {
        EXPECT_EQ(iKind, VIEWER_META_FD);
        EXPECT_EQ(iLen, 4);
        static_cast<std::vector<uint32_t> *>(pv)->push_back(ulTs);
    };
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, nullptr, nullptr,
                                                                     &stSeams));
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_VIDEO, video.pstRx, kSsrc, kBaseTs, kBase, &stParam, nullptr), 0);
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_FD, meta.pstRx, kSsrc, kBaseTs, kBase, nullptr, nullptr), 0);
    std::vector<uint8_t> vec(320 * 240 * 4);
    OverlayInfo st{};
    ASSERT_EQ(pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st), static_cast<int>(vec.size()));
    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    h.dNow = kBase + 0.01;
    auto fut = std::async(std::launch::async, [&] { return pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st); });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        pv->iStopViewer();   // fails the expectation below instead of hanging
    }
    EXPECT_EQ(fut.get(), static_cast<int>(vec.size()));
    EXPECT_EQ(vecMeta, (std::vector<uint32_t>{kBaseTs - 3000, kBaseTs}));
    EXPECT_EQ(meta.frames(), 1);
    EXPECT_EQ(st.pcPlayInfo, nullptr);
    EXPECT_EQ(st.iChanged, 1);   // the first refresh is forced
    delete pv;
}

}  // namespace

namespace {

// The statistics line is renewed once a second by whichever picture comes first in it: when
// that is a late picture, skipped, the picture shown after it still redraws the overlay with
// the new line.
TEST(VideoPlayout, LineRenewedByASkippedPictureIsRedrawn)
{
    OnePicture pic;
    ASSERT_TRUE(one_picture(&pic));
    Feed video("H264/90000", 96);
    // Shown at once, then one 50 ms in (skipped at 0.5 s) and one due at 0.5 s.
    for (uint32_t ulTs : {kBaseTs, kBaseTs + 4500, kBaseTs + 45000}) {
        send_picture(video, pic.vecNal, ulTs);
    }
    ASSERT_TRUE(video.wait_frames(3));
    Harness h;
    const ViewerSeams stSeams = h.seams();
    ViewerParam stParam{};
    stParam.iVideoPlayInfoStringSize = 16;
    stParam.iVideoPlayInfoStringSizeState = VIEWER_PARAM_GIVEN;
    auto *pv = static_cast<QuarelStreamViewer *>(pCreateQuarelViewer(VIEWER_KIND_STREAM, nullptr, nullptr, &stParam,
                                                                     nullptr, &stSeams));
    ASSERT_EQ(pv->iAttachTrackForTest(VIEWER_KIND_VIDEO, video.pstRx, kSsrc, kBaseTs, kBase, &pic.stParam, nullptr), 0);
    std::vector<uint8_t> vec(320 * 240 * 4);
    OverlayInfo st{};
    ASSERT_EQ(pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st), static_cast<int>(vec.size()));
    pv->vRunForTest(2, VIEWER_PROTOCOL_UDP);
    auto next = [&] {
        auto fut = std::async(std::launch::async, [&] { return pv->iGetVideoFrame(vec.data(), static_cast<int>(vec.size()), 0, &st); });
        if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            pv->iStopViewer();   // fails the expectation below instead of hanging
        }
        return fut.get();
    };
    ASSERT_EQ(next(), static_cast<int>(vec.size()));   // the forced first refresh
    h.iSecond = 1;
    h.dNow = kBase + 0.5;
    ASSERT_EQ(next(), static_cast<int>(vec.size()));
    EXPECT_EQ(video.frames(), 0);
    EXPECT_EQ(st.iChanged, 1);
    ASSERT_NE(st.pcPlayInfo, nullptr);
    // The first picture went into the line of second 0; this one counts the skipped picture.
    EXPECT_EQ(std::string(st.pcPlayInfo).rfind("[fr]  0fps (  1fps)", 0), 0u) << st.pcPlayInfo;
    delete pv;
}

}  // namespace
