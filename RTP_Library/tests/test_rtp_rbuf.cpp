// Receive buffer: validation, sequence statistics, reordering into frames, the window, budget,
// events and play times. Packets are fed through rtp_data_input as if they had just arrived.
#include "rtp_test_helpers.h"
#include "rtp_codec_video.h"
#include "rtp_rtcp.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSsrc = 0x11223344;

struct events {
    std::atomic<int> aiCount[32] = {};
};
events g_stEvents;
void on_event(rtp_session *, rtp_event *pstEvent, void *)
{
    for (int i = 0; i < 32; ++i)
        if (pstEvent->ulEvent == (1u << i)) g_stEvents.aiCount[i]++;
}
int event_count(uint32_t ulEvent) { return g_stEvents.aiCount[__builtin_ctz(ulEvent)].load(); }

class Rbuf : public ::testing::Test {
protected:
    rtp_session *s = nullptr;
    void open(int iBudget)
    {
        init_dispatch();
        for (auto &a : g_stEvents.aiCount) a = 0;
        s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, iBudget, on_event, &video_codec_tbl);
        ASSERT_NE(s, nullptr);
        rtp_event_set(s, RTP_EVT_REC_DAT | RTP_EVT_OVR_DAT | RTP_EVT_ADD_SRC | RTP_EVT_COL_SRC);
    }
    void SetUp() override { open(1 << 20); }
    void TearDown() override { rtp_session_close(s); }

    int feed(uint16_t usSeq, uint32_t ulTs, std::vector<uint8_t> vecPayload = {1}, bool bMarker = true)
    {
        pkt_spec p;
        p.usSeq = usSeq;
        p.ulTs = ulTs;
        p.bMarker = bMarker;
        p.vecPayload = std::move(vecPayload);
        auto v = build_pkt(p);
        return rtp_data_input(s, v.data(), (int)v.size());
    }
    rtp_source *src() { return rtp_member_find(s, kSsrc); }
    // (timestamp, sequence numbers) of every buffered frame, oldest first.
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> frames()
    {
        std::vector<std::pair<uint32_t, std::vector<uint16_t>>> vec;
        rtp_session_lock(s);
        if (rtp_source *pst = src())
            for (auto *f = (rtp_frame *)pst->stFrames.first; f; f = (rtp_frame *)f->stLink.next) {
                vec.push_back({f->ulTimestamp, {}});
                for (auto *p = (rtp_pkt *)f->stPackets.first; p; p = (rtp_pkt *)p->stLink.next)
                    vec.back().second.push_back(p->usSeq);
            }
        rtp_session_unlock(s);
        return vec;
    }
};

TEST_F(Rbuf, MalformedAndForeignPacketsAreDropped)
{
    pkt_spec p;
    p.vecPayload = {1, 2, 3};
    auto v = build_pkt(p);
    EXPECT_EQ(rtp_data_input(s, v.data(), 11), 0);   // 11 bytes
    p.iVersion = 3;
    v = build_pkt(p);
    EXPECT_EQ(rtp_data_input(s, v.data(), (int)v.size()), 0);
    p = {};
    p.vecCsrc = {1, 2, 3};
    v = build_pkt(p);
    EXPECT_EQ(rtp_data_input(s, v.data(), 20), 0);   // CSRC list cut short
    p = {};
    p.iExtWords = 4;
    v = build_pkt(p);
    EXPECT_EQ(rtp_data_input(s, v.data(), 12 + 4 + 8), 0);   // extension words cut short
    p = {};
    p.iPt = 0;   // not the session's payload type
    v = build_pkt(p);
    EXPECT_EQ(rtp_data_input(s, v.data(), (int)v.size()), 0);
    p = {};
    p.vecPayload = {1};
    p.iPad = 5;
    v = build_pkt(p);
    v.back() = 9;   // padding longer than the payload
    EXPECT_EQ(rtp_data_input(s, v.data(), (int)v.size()), 0);
    EXPECT_EQ(src(), nullptr);
    EXPECT_EQ(event_count(RTP_EVT_REC_DAT), 0);

    p = {};
    p.ulSsrc = s->pstOwn->ulSsrc;   // collision with our own SSRC
    v = build_pkt(p);
    EXPECT_EQ(rtp_data_input(s, v.data(), (int)v.size()), RTPLIB_ERR);
    EXPECT_EQ(event_count(RTP_EVT_COL_SRC), 1);
}

TEST_F(Rbuf, PaddingIsRemovedAndExtensionKept)
{
    pkt_spec p;
    p.bMarker = true;
    p.vecPayload = {7, 8, 9};
    p.iPad = 4;
    p.iExtWords = 2;
    auto v = build_pkt(p);
    ASSERT_EQ(rtp_data_input(s, v.data(), (int)v.size()), 0);
    uint8_t auc[16] = {};
    uint32_t aulWords[4] = {};
    rtp_ext stExt{0, 4, aulWords};
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(s);
    EXPECT_EQ(rtp_get_frame_rtpext(s, kSsrc, auc, sizeof(auc), &iMarker, &ulTs, nullptr, &stExt), 3);
    rtp_session_unlock(s);
    EXPECT_EQ(auc[2], 9);
    EXPECT_EQ(stExt.usProfile, 0xABCD);
    EXPECT_EQ(stExt.usLength, 2);
    EXPECT_EQ(((uint8_t *)aulWords)[0], 0xE0);
    EXPECT_EQ(s->lBuffered, 0);
}

TEST_F(Rbuf, ReorderWindowAndWrapTable)
{
    struct step {
        uint16_t usSeq;
        uint32_t ulTs;
    };
    struct row {
        const char *pcName;
        std::vector<step> vecIn;
        std::vector<std::pair<uint32_t, std::vector<uint16_t>>> vecFrames;
    } astRows[] = {
        {"reordered inside a frame", {{10, 100}, {12, 100}, {11, 100}}, {{100, {10, 11, 12}}}},
        {"late frame 50 behind is placed before", {{200, 1}, {250, 2}, {201, 3}}, {{1, {200}}, {3, {201}}, {2, {250}}}},
        {"new frame 150 behind is dropped", {{300, 1}, {450, 2}, {300, 9}}, {{1, {300}}, {2, {450}}}},
        {"frame 3000 ahead is dropped", {{500, 1}, {3500, 2}, {501, 3}}, {{1, {500}}, {3, {501}}}},
        {"sequence wrap", {{65535, 1}, {0, 2}}, {{1, {65535}}, {2, {0}}}},
        {"exact duplicate dropped", {{20, 5}, {21, 5}, {21, 5}, {22, 5}}, {{5, {20, 21, 22}}}},
    };
    for (row &r : astRows) {
        TearDown();
        open(1 << 20);
        for (const step &st : r.vecIn) feed(st.usSeq, st.ulTs);
        EXPECT_EQ(frames(), r.vecFrames) << r.pcName;
    }
    // The wrap counts one cycle and both packets are received.
    TearDown();
    open(1 << 20);
    feed(65535, 1);
    feed(0, 2);
    rtp_session_lock(s);
    EXPECT_EQ(src()->ulCycles, 65536u);
    EXPECT_EQ(src()->ulReceived, 2u);
    rtp_session_unlock(s);
}

TEST_F(Rbuf, LargeJumpRestartsOnTheNextPacket)
{
    feed(100, 1);
    feed(101, 2);
    feed(5101, 3);   // jump of 5000: dropped, remembered
    rtp_session_lock(s);
    EXPECT_EQ(src()->ulReceived, 2u);
    EXPECT_EQ(src()->ulBadSeq, 5102u);
    rtp_session_unlock(s);
    feed(5102, 4);   // confirms the jump: the statistics restart
    rtp_session_lock(s);
    EXPECT_EQ(src()->ulReceived, 1u);
    EXPECT_EQ(src()->ulBaseSeq, 5102u);
    EXPECT_EQ(src()->usMaxSeq, 5102);
    rtp_session_unlock(s);
}

TEST_F(Rbuf, BudgetZeroKeepsNothingAndOverBudgetDeletesOldest)
{
    TearDown();
    open(0);
    feed(1, 1);
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(event_count(RTP_EVT_REC_DAT), 1);
    EXPECT_EQ(event_count(RTP_EVT_ADD_SRC), 1);

    TearDown();
    open(3000);
    std::vector<uint8_t> vec1000(1000, 3);
    for (uint16_t i = 0; i < 4; ++i) feed(i, 10u * i, vec1000);
    auto vec = frames();
    ASSERT_EQ(vec.size(), 3u);
    EXPECT_EQ(vec.front().first, 10u);   // the oldest frame made room
    EXPECT_EQ(s->lBuffered, 3000);
    EXPECT_EQ(event_count(RTP_EVT_OVR_DAT), 1);
    rtp_session_lock(s);
    EXPECT_EQ(src()->ucDiscont, 1);
    rtp_session_unlock(s);
    feed(9, 90, std::vector<uint8_t>(4000, 1));   // larger than the whole budget
    EXPECT_LE(s->lBuffered, 3000);
}

TEST_F(Rbuf, PlayTimeIsEstimatedUntilSenderReportThenMapped)
{
    feed(1, 1000);
    double dPlay = 0, dMargin = 0;
    rtp_session_lock(s);
    EXPECT_EQ(rtp_ready_frame(s, kSsrc, &dPlay, &dMargin), RTPLIB_ENOTREADY);
    EXPECT_GT(dPlay, 0);
    EXPECT_GE(dMargin, 0.01);
    EXPECT_EQ(rtp_ready_frame(s, 999, &dPlay, &dMargin), RTPLIB_ENOSSRC);
    EXPECT_EQ(rtp_ready_frame(s, kSsrc, nullptr, &dMargin), RTPLIB_EINVAL);
    rtp_delete_frame(s, kSsrc);
    EXPECT_EQ(rtp_ready_frame(s, kSsrc, &dPlay, &dMargin), RTPLIB_ENOFRAME);
    rtp_session_unlock(s);

    // A sender report maps RTP time 90000 to its arrival; frame 180000 plays one second later.
    uint8_t aucSr[28] = {0x80, 200, 0, 6};
    aucSr[4] = 0x11, aucSr[5] = 0x22, aucSr[6] = 0x33, aucSr[7] = 0x44;
    aucSr[16] = 0, aucSr[17] = 0x01, aucSr[18] = 0x5F, aucSr[19] = 0x90;   // 90000
    ASSERT_EQ(rtp_ctrl_input(s, aucSr, sizeof(aucSr)), 0);
    feed(2, 180000);
    rtp_session_lock(s);
    ASSERT_EQ(rtp_ready_frame(s, kSsrc, &dPlay, &dMargin), 0);
    EXPECT_NEAR(dPlay - src()->dSrArrival, 1.0, 1e-9);
    // RTP-Info play time: signed difference, so an older frame is slightly earlier.
    EXPECT_EQ(rtpi_ready_frame(s, kSsrc, 180000 + 9000, 10.0, &dPlay), 0);
    EXPECT_NEAR(dPlay, 9.9, 1e-9);
    rtp_session_unlock(s);
}

// A sender whose reports name its capture clock (RFC 3550 6.4.1) delivers every frame some time
// after its play time: a 100 ms speech unit leaves 100 ms after its first sample. The delay
// margin must cover that from the first frame mapped through a report on, whether frames came
// before the report (their arrival-time estimate has no such delay) or not, or a player drops
// the first frames as late.
TEST_F(Rbuf, FirstMappedFrameIsNotDueBeforeItArrives)
{
    constexpr uint32_t kCapture = 500000;   // the frame's RTP time
    constexpr uint32_t kDelay = 10800;      // it arrives 0.12 s after its capture
    for (int iBefore : {0, 2}) {
        SCOPED_TRACE(iBefore);
        TearDown();
        open(1 << 20);
        uint16_t usSeq = 1;
        for (int i = 0; i < iBefore; ++i, ++usSeq) {
            feed(usSeq, kCapture - 2000 + (uint32_t)i);   // estimated from their own arrival
        }
        uint8_t aucSr[28] = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44};
        const uint32_t ulSrTs = kCapture + kDelay;
        aucSr[16] = (uint8_t)(ulSrTs >> 24), aucSr[17] = (uint8_t)(ulSrTs >> 16);
        aucSr[18] = (uint8_t)(ulSrTs >> 8), aucSr[19] = (uint8_t)ulSrTs;
        ASSERT_EQ(rtp_ctrl_input(s, aucSr, sizeof(aucSr)), 0);
        int iOlder = iBefore;
        for (uint32_t k = 0; k < 3; ++k, ++usSeq) {
            const double dArrival = rtp_session_time(s);
            feed(usSeq, kCapture + k);
            rtp_session_lock(s);
            for (; iOlder > 0; --iOlder) {
                rtp_delete_frame(s, kSsrc);
            }
            double dPlay = 0, dMargin = 0;
            ASSERT_EQ(rtp_ready_frame(s, kSsrc, &dPlay, &dMargin), 0);
            EXPECT_NEAR(dPlay, src()->dSrArrival - 0.12, 1e-3);
            EXPECT_GE(dPlay + dMargin, dArrival) << "frame " << k << " due " << dArrival - dPlay - dMargin
                                                 << " s before it arrived";
            rtp_delete_frame(s, kSsrc);
            rtp_session_unlock(s);
        }
    }
}

TEST_F(Rbuf, MemberTableIsCappedUnderAnSsrcFlood)
{
    for (uint32_t i = 0; i < RTP_MEMBER_MAX + 500; ++i) {
        pkt_spec p;
        p.ulSsrc = 0x20000 + i;
        p.vecCsrc = {0x90000 + i};
        auto v = build_pkt(p);
        rtp_data_input(s, v.data(), (int)v.size());
    }
    rtp_session_lock(s);
    EXPECT_EQ(s->iMemberCount, RTP_MEMBER_MAX);
    EXPECT_GT(s->ulMembersRefused, 0u);
    EXPECT_NE(rtp_member_find(s, 0x20000), nullptr);
    rtp_session_unlock(s);
}

TEST_F(Rbuf, SsrcListIsCappedAt62)
{
    for (uint32_t i = 0; i < 70; ++i) {
        pkt_spec p;
        p.ulSsrc = 0x1000 + i;
        auto v = build_pkt(p);
        rtp_data_input(s, v.data(), (int)v.size());
    }
    uint32_t aul[100];
    os_timeval stTo{0, 0};
    EXPECT_EQ(rtp_get_ssrc(s, aul, 100, &stTo), 62);
    TearDown();
    open(1000);
    auto t0 = std::chrono::steady_clock::now();
    stTo = {0, 200000};
    EXPECT_EQ(rtp_get_ssrc(s, aul, 100, &stTo), RTPLIB_ERR);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
}

}  // namespace
