// UDP viewers of one encoder share one sending thread: every viewer still gets every access
// unit from its PLAY on, in the same lock-step as an interleaved viewer of the same encoder,
// while viewers come and go - the thread that sends for the others (the first viewer) leaves
// first, a later viewer leaves in the middle, another one joins late - and each TEARDOWN stays
// quick. The status report balances afterwards. The codec stand-in overwrites every frame when
// the next one is fetched, as the camera's encoder may reuse its buffer then, so a send that
// still read a frame after that (the batches gather payloads straight from the frame) would put
// those bytes on the wire.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "stream_camera.h"
#include "stream_rtsp_client.h"
#include "tq7codec_fake.h"

using namespace stream_test;

namespace {

constexpr int kFps = 15;                                  // the H.264 fixture's frame rate
constexpr double kTeardownLimitMs = 2000.0 / kFps + 50;   // as the TEARDOWN race tests allow
const std::string kVideo = "unicast/h264:h264_320.par";

// One UDP viewer: its RTSP connection and what its RTP socket received.
struct UdpViewer {
    std::unique_ptr<RtspClient> pstRtsp;
    int iRtp = -1;                 // the client's RTP socket
    std::vector<uint32_t> vAuTs;   // timestamps of the packets with the marker, in order
    int iLastSeq = -1;
    long lSeqGaps = 0;
    long lReleasedBytes = 0;       // packets carrying a run of the stand-in's released-frame filler
};

// A run of 16 filler bytes: compressed video does not hold one.
bool has_released_bytes(const uint8_t *puc, size_t ulLen)
{
    size_t ulRun = 0;
    for (size_t i = 12; i < ulLen; i++) {
        ulRun = puc[i] == TQ7_POISON_BYTE ? ulRun + 1 : 0;
        if (ulRun == 16) {
            return true;
        }
    }
    return false;
}

class FanOut : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("TQ7_POISON_RELEASED", "1", 1);
        ASSERT_TRUE(m_cam.start()) << m_cam.output();
        unsetenv("TQ7_POISON_RELEASED");
    }
    void TearDown() override
    {
        m_bStop = true;
        if (m_stPump.joinable()) {
            m_stPump.join();
        }
    }

    // A new viewer that has played the video over UDP; null on failure.
    UdpViewer *play_udp()
    {
        auto pv = std::make_unique<UdpViewer>();
        pv->pstRtsp = std::make_unique<RtspClient>(m_cam.rtsp_port());
        int iPort = pv->pstRtsp->udp_pair();
        pv->iRtp = pv->pstRtsp->udp_rtp_socket();   // owned by the client, read by the pump
        int iBuf = 1 << 20;
        setsockopt(pv->iRtp, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
        RtspClient &c = *pv->pstRtsp;
        if (pv->iRtp < 0 || c.call("DESCRIBE", m_cam.url(kVideo), "Accept: application/sdp\r\n").iStatus != 200 ||
            c.call("SETUP", m_cam.url(kVideo) + "/trackID=1",
                   "Transport: RTP/AVP;unicast;client_port=" + std::to_string(iPort) + "-" + std::to_string(iPort + 1) +
                       "\r\n")
                    .iStatus != 200 ||
            c.call("PLAY", m_cam.url(kVideo)).iStatus != 200) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lk(m_mtx);
        m_vViewers.push_back(std::move(pv));
        return m_vViewers.back().get();
    }

    double teardown(UdpViewer *pv)
    {
        Reply t = pv->pstRtsp->call("TEARDOWN", m_cam.url(kVideo), "", 10000);
        EXPECT_EQ(t.iStatus, 200);
        return t.dMs;
    }

    // Reads every viewer's RTP socket until stopped.
    void start_pump()
    {
        m_stPump = std::thread([this] {
            uint8_t auc[2048];
            while (!m_bStop) {
                std::vector<pollfd> v;
                std::vector<UdpViewer *> vWho;
                {
                    std::lock_guard<std::mutex> lk(m_mtx);
                    for (auto &pv : m_vViewers) {
                        v.push_back({pv->iRtp, POLLIN, 0});
                        vWho.push_back(pv.get());
                    }
                }
                if (poll(v.data(), v.size(), 20) <= 0) {
                    continue;
                }
                std::lock_guard<std::mutex> lk(m_mtx);
                for (size_t i = 0; i < v.size(); i++) {
                    ssize_t l;
                    while ((v[i].revents & POLLIN) && (l = recv(v[i].fd, auc, sizeof(auc), MSG_DONTWAIT)) >= 12) {
                        UdpViewer &w = *vWho[i];
                        int iSeq = auc[2] << 8 | auc[3];
                        if (w.iLastSeq >= 0 && iSeq != ((w.iLastSeq + 1) & 0xFFFF)) {
                            w.lSeqGaps++;
                        }
                        w.iLastSeq = iSeq;
                        w.lReleasedBytes += has_released_bytes(auc, static_cast<size_t>(l)) ? 1 : 0;
                        if (auc[1] & 0x80) {
                            w.vAuTs.push_back(static_cast<uint32_t>(auc[4]) << 24 | auc[5] << 16 | auc[6] << 8 | auc[7]);
                        }
                    }
                }
            }
        });
    }

    // Waits until every listed viewer has received at least n more access units.
    bool wait_aus(std::vector<UdpViewer *> v, size_t n)
    {
        std::map<UdpViewer *, size_t> mFrom;
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            for (UdpViewer *pv : v) {
                mFrom[pv] = pv->vAuTs.size();
            }
        }
        return wait_for(
            [&] {
                std::lock_guard<std::mutex> lk(m_mtx);
                for (UdpViewer *pv : v) {
                    if (pv->vAuTs.size() < mFrom[pv] + n) {
                        return false;
                    }
                }
                return true;
            },
            10000);
    }

    std::vector<uint32_t> aus(UdpViewer *pv)
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return pv->vAuTs;
    }

    Camera m_cam;
    std::mutex m_mtx;
    std::vector<std::unique_ptr<UdpViewer>> m_vViewers;   // m_mtx
    std::thread m_stPump;
    std::atomic<bool> m_bStop{false};
};

// The access units two viewers both had the chance to receive: those of a within b's span.
std::vector<uint32_t> within(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    std::vector<uint32_t> v;
    if (b.empty()) {
        return v;
    }
    for (uint32_t ts : a) {
        if (static_cast<int32_t>(ts - b.front()) >= 0 && static_cast<int32_t>(b.back() - ts) >= 0) {
            v.push_back(ts);
        }
    }
    return v;
}

TEST_F(FanOut, ViewersComingAndGoingEachGetEveryAccessUnit)
{
    start_pump();
    UdpViewer *pstFirst = play_udp();
    ASSERT_NE(pstFirst, nullptr);
    ASSERT_TRUE(wait_aus({pstFirst}, 3));
    UdpViewer *pstB = play_udp();
    UdpViewer *pstC = play_udp();
    ASSERT_NE(pstB, nullptr);
    ASSERT_NE(pstC, nullptr);
    // An interleaved viewer of the same encoder sends on its own thread, in lock-step with the
    // UDP group: it sees exactly the access units they see.
    std::atomic<bool> bTcpStop{false};
    RtspClient tcp(m_cam.rtsp_port());
    ASSERT_EQ(tcp.call("DESCRIBE", m_cam.url(kVideo)).iStatus, 200);
    ASSERT_EQ(tcp.call("SETUP", m_cam.url(kVideo) + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").iStatus,
              200);
    ASSERT_EQ(tcp.call("PLAY", m_cam.url(kVideo)).iStatus, 200);
    std::thread stTcp([&] {
        for (int i = 0; i < 1000 && !bTcpStop; i++) {
            tcp.pump_frames(20);
        }
    });
    ASSERT_TRUE(wait_aus({pstFirst, pstB, pstC}, 10));

    std::vector<double> vMs;
    vMs.push_back(teardown(pstFirst));   // the viewer whose thread sends for the others
    ASSERT_TRUE(wait_aus({pstB, pstC}, 8)) << "the others stopped after the first viewer left";
    vMs.push_back(teardown(pstC));
    UdpViewer *pstLate = play_udp();
    ASSERT_NE(pstLate, nullptr);
    ASSERT_TRUE(wait_aus({pstB, pstLate}, 8));
    vMs.push_back(teardown(pstB));
    ASSERT_TRUE(wait_aus({pstLate}, 5)) << "the late viewer stopped when the last earlier one left";
    vMs.push_back(teardown(pstLate));
    bTcpStop = true;
    stTcp.join();
    EXPECT_EQ(tcp.call("TEARDOWN", m_cam.url(kVideo), "", 10000).iStatus, 200);

    for (double d : vMs) {
        EXPECT_LT(d, kTeardownLimitMs) << "TEARDOWN of a UDP viewer";
    }
    std::vector<uint32_t> vTcp = tcp.au_timestamps();
    ASSERT_GT(vTcp.size(), 20u);
    for (UdpViewer *pv : {pstFirst, pstB, pstC, pstLate}) {
        std::vector<uint32_t> vMine = aus(pv);
        ASSERT_GT(vMine.size(), 4u);
        // Each access unit once, and the same ones the interleaved viewer got meanwhile (its
        // PLAY came after the first viewer's: compare where both were playing).
        EXPECT_TRUE(std::adjacent_find(vMine.begin(), vMine.end()) == vMine.end()) << "an access unit sent twice";
        std::vector<uint32_t> vBoth = within(vMine, vTcp);
        EXPECT_EQ(vBoth, within(vTcp, vBoth)) << "a UDP viewer missed or gained access units";
        std::lock_guard<std::mutex> lk(m_mtx);
        EXPECT_EQ(pv->lSeqGaps, 0);
        EXPECT_EQ(pv->lReleasedBytes, 0) << "a frame was read after its release";
    }
    // The encoder ids go with the connections.
    tcp.close_now();
    for (UdpViewer *pv : {pstFirst, pstB, pstC, pstLate}) {
        pv->pstRtsp->close_now();
    }
    m_cam.expect_clean();
    EXPECT_EQ(m_cam.stop(), 0) << m_cam.sanitizer_report();
}

// A viewer served by another viewer's thread still gets its sender reports, every interval:
// its first (after its first packet), then at least two more within the 5 s minimum interval,
// randomised (at most 3.1 s to the second, 6.2 s more to the third).
TEST_F(FanOut, ServedViewerKeepsGettingSenderReports)
{
    start_pump();
    UdpViewer *pstLead = play_udp();
    ASSERT_NE(pstLead, nullptr);
    ASSERT_TRUE(wait_aus({pstLead}, 3));
    UdpViewer *pstServed = play_udp();
    ASSERT_NE(pstServed, nullptr);
    const int iRtcp = pstServed->pstRtsp->udp_rtcp_socket();
    int iReports = 0;
    EXPECT_TRUE(wait_for(
        [&] {
            uint8_t auc[1500];
            pollfd st{iRtcp, POLLIN, 0};
            while (poll(&st, 1, 50) > 0 && recv(iRtcp, auc, sizeof(auc), MSG_DONTWAIT) >= 8) {
                iReports += auc[1] == 200 ? 1 : 0;
            }
            return iReports >= 3;
        },
        12000))
        << iReports << " sender reports";
    EXPECT_TRUE(wait_aus({pstLead, pstServed}, 3));
    teardown(pstServed);
    teardown(pstLead);
    for (UdpViewer *pv : {pstLead, pstServed}) {
        pv->pstRtsp->close_now();
    }
    m_cam.expect_clean();
    EXPECT_EQ(m_cam.stop(), 0) << m_cam.sanitizer_report();
}

}  // namespace
