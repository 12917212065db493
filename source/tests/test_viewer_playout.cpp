// Playout of the live viewer on loopback RTP sessions fed by raw packets from the test, with
// the viewer's clock and local time in the test's hands (RTP-Info clock, play mode 2): the
// first black picture, due and late rules, a broken picture dropped at its deadline, exact
// audio sizes with the surplus kept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
