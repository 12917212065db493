// RTCP with an injected clock: report timing, interval, SDES rotation, report blocks under a
// deterministic loss/reorder pattern, the 31-block limit, BYE, and member ageing.
#include <cmath>
#include "rtp_test_helpers.h"
#include "rtp_codec_audio.h"
#include "rtp_rtcp.h"

using namespace rtptest;

namespace {

std::atomic<int> g_iDel{0};
void on_event(rtp_session *, rtp_event *pstEvent, void *)
{
    if (pstEvent->ulEvent == RTP_EVT_DEL_SRC) g_iDel++;
}

class Rtcp : public ::testing::Test {
protected:
    fake_clock_scope stClock;
    rtp_session *s = nullptr;
    port_pair stPeer;
    void open(uint16_t usDest = 0, uint32_t ulMax = 0)
    {
        init_dispatch();
        rtp_session_opt stOpt{};
        stOpt.ulMaxPacket = ulMax;
        s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", usDest, 0, 64000, 1 << 20, on_event, &video_codec_tbl_rtcp(),
                                 &stOpt);
        ASSERT_NE(s, nullptr);
        rtp_event_set(s, RTP_EVT_DEL_SRC);
    }
    static _codec_tbl &video_codec_tbl_rtcp() { return ulaw_codec_tbl; }
    // Keeps the session thread's timer out of the way so the test drives the reports itself.
    void hold_timer() { s->llNextRtcpUs = INT64_MAX / 2; }
    // The next compound at the peer that starts with ulSsrc's report within iMs, or -1. Others
    // are dropped: test processes running beside this one take their ports from the same low
    // ranges, so a session of theirs may still report to this port.
    int recv_of(uint32_t ulSsrc, std::vector<uint8_t> &v, int iMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        for (;;) {
            const auto llLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
            if (llLeft < 0 || stPeer.pstRtcp->recv(v, static_cast<int>(llLeft)) < 0) {
                return -1;
            }
            if (v.size() >= 8 && rd32(&v[4]) == ulSsrc) {
                return static_cast<int>(v.size());
            }
        }
    }
    void TearDown() override { rtp_session_close(s); }

    void rtp_in(uint32_t ulSsrc, uint16_t usSeq, uint32_t ulTs)
    {
        pkt_spec p;
        p.ulSsrc = ulSsrc;
        p.usSeq = usSeq;
        p.ulTs = ulTs;
        p.iPt = 0;
        p.vecPayload = {1, 2};
        auto v = build_pkt(p);
        rtp_data_input(s, v.data(), (int)v.size());
    }
    std::vector<uint8_t> build(int iRoom = 1400)
    {
        std::vector<uint8_t> v(RTP_PACKET_MAX);
        rtp_session_lock(s);
        int n = rtp_ctrl_build(s, v.data(), iRoom);
        rtp_session_unlock(s);
        v.resize((size_t)n);
        return v;
    }
    // Packets of a compound: (type, offset, count).
    static std::vector<std::tuple<int, size_t, int>> walk(const std::vector<uint8_t> &v)
    {
        std::vector<std::tuple<int, size_t, int>> vec;
        for (size_t o = 0; o + 4 <= v.size(); o += (rd16(&v[o + 2]) + 1) * 4u) vec.emplace_back(v[o + 1], o, v[o] & 0x1F);
        return vec;
    }
};

TEST_F(Rtcp, FirstReportIsScheduledWithinItsWindow)
{
    for (int i = 0; i < 20; ++i) {
        int64_t llOpen = fake_now().load();
        open();
        double d = (double)(s->llNextRtcpUs.load() - llOpen) / 1e6;
        EXPECT_GE(d, 0.5 * 2.5 / 1.21828 - 1e-6);
        EXPECT_LE(d, 1.5 * 2.5 / 1.21828 + 1e-6);
        EXPECT_NEAR(s->dRtcpInterval.load(), d, 1e-5);
        rtp_session_close(s);
        s = nullptr;
    }
}

TEST_F(Rtcp, IntervalSplitsBandwidthBetweenSendersAndReceivers)
{
    open();
    hold_timer();
    rtp_in(0xA, 1, 0);   // one remote sender
    uint8_t aucRr[8] = {0x80, 201, 0, 1};
    for (uint32_t ulSsrc : {0xB, 0xC, 0xD}) {   // three remote receivers
        aucRr[7] = (uint8_t)ulSsrc;
        rtp_ctrl_input(s, aucRr, 8);
    }
    rtp_member_check(s);
    ASSERT_EQ(s->lMembers, 5);
    ASSERT_EQ(s->lSenders, 1);
    ASSERT_EQ(s->ulRtcpBw, 400u);   // 64 kbit/s: 8000 B/s x 5 %
    rtp_session_lock(s);
    s->dAvgRtcpSize = 1000;
    rtp_session_unlock(s);
    for (int i = 0; i < 50; ++i) {   // a receiver: 4 members on 3/4 of the bandwidth
        double d = rtp_ctrl_interval(s);
        EXPECT_NEAR(s->dRtcpInterval.load(), 4 * 1000 / 300.0, 1e-9);
        EXPECT_GE(d, 0.5 * s->dRtcpInterval / 1.21828);
        EXPECT_LE(d, 1.5 * s->dRtcpInterval / 1.21828);
    }
    s->pstOwn->ucState = 2;   // now we send too: 2 senders of 5 is not at most a quarter
    rtp_member_check(s);
    rtp_ctrl_interval(s);
    EXPECT_NEAR(s->dRtcpInterval.load(), 5 * 1000 / 400.0, 1e-9);
    rtp_session_lock(s);
    s->dAvgRtcpSize = 100;   // small reports: never below 5 s
    rtp_session_unlock(s);
    rtp_ctrl_interval(s);
    EXPECT_EQ(s->dRtcpInterval.load(), 5.0);
}

TEST_F(Rtcp, SdesCarriesCnameAndRotatesOneItem)
{
    open();
    hold_timer();
    const char *apc[] = {"", "cname", "name", "email", "phone", "loc", "tool", "note", "priv"};
    for (int i = 1; i <= 8; ++i) rtp_sdes_set(s, i, apc[i]);
    std::vector<int> vecThird;
    for (int c = 0; c < 16; ++c) {
        auto v = build();
        auto vecPkts = walk(v);
        ASSERT_EQ(std::get<0>(vecPkts.front()), RTCP_RR);
        ASSERT_EQ(std::get<0>(vecPkts.back()), RTCP_SDES);
        size_t o = std::get<1>(vecPkts.back()) + 8;
        EXPECT_EQ(v[o], RTP_SDES_CNAME);
        o += 2 + v[o + 1];
        EXPECT_EQ(v[o], RTP_SDES_NOTE);
        o += 2 + v[o + 1];
        vecThird.push_back(v[o]);
        EXPECT_EQ(std::string((char *)&v[o + 2], v[o + 1]), apc[v[o]]);
    }
    std::vector<int> vecWant = {6, 2, 2, 5, 2, 2, 3, 2, 2, 8, 2, 2, 4, 2, 2, 6};
    EXPECT_EQ(vecThird, vecWant);
}

// RFC 3550 A.8 in floating point, as a reference for the integer estimate.
struct ref_jitter {
    double dJ = 0;
    double dPrev = 0;
    bool bFirst = true;
    void add(double dTransit)
    {
        if (!bFirst) dJ += (std::fabs(dTransit - dPrev) - dJ) / 16;
        bFirst = false;
        dPrev = dTransit;
    }
};

TEST_F(Rtcp, ReportBlocksUnderLossReorderAndJitter)
{
    open();
    hold_timer();
    const uint32_t ulA = 0xA0A0A0A0;
    ref_jitter stRef;
    // 100 packets from 1000: one in ten lost, 1050/1051 swapped, every 7th 5 ms late.
    std::vector<uint16_t> vecOrder;
    for (uint16_t q = 1000; q < 1100; ++q) vecOrder.push_back(q);
    std::swap(vecOrder[50], vecOrder[51]);
    int64_t llBase = fake_now().load();
    for (uint16_t q : vecOrder) {
        if (q % 10 == 5) continue;
        int iIdx = q - 1000;
        int64_t llArr = llBase + iIdx * 20000 + (iIdx % 7 == 0 ? 5000 : 0) + (q == 1050 ? 21000 : 0);
        fake_now() = llArr;
        uint32_t ulTs = 500000 + 160u * iIdx;
        rtp_in(ulA, q, ulTs);
        stRef.add((double)(llArr - s->llStartUs) / 1e6 * 8000 - ulTs);
    }
    // A sender report from A, then 1.5 s until our report.
    uint8_t aucSr[28] = {0x80, 200, 0, 6, 0xA0, 0xA0, 0xA0, 0xA0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    ASSERT_EQ(rtp_ctrl_input(s, aucSr, 28), 0);
    fake_now() += 1500000;
    rtp_member_check(s);
    auto v = build();
    ASSERT_EQ(std::get<0>(walk(v)[0]), RTCP_RR);
    ASSERT_EQ(std::get<2>(walk(v)[0]), 1);
    const uint8_t *b = &v[8];
    EXPECT_EQ(rd32(b), ulA);
    EXPECT_EQ(b[4], 10 * 256 / 100);                 // fraction lost
    EXPECT_EQ(rd32(b + 4) & 0xFFFFFF, 10u);          // cumulative lost
    EXPECT_EQ(rd32(b + 8), 1099u);                   // extended highest sequence
    EXPECT_NEAR((double)rd32(b + 12), stRef.dJ, 2.0);
    EXPECT_EQ(rd32(b + 16), 0x56789ABCu);            // LSR: middle 32 bits of the NTP time
    EXPECT_NEAR((double)rd32(b + 20), 1.5 * 65535, 1.0);

    // No packets since: no block. Then 20 more with 5 lost.
    EXPECT_EQ(std::get<2>(walk(build())[0]), 0);
    for (uint16_t q = 1100; q < 1120; ++q)
        if (q < 1110 || q > 1114) rtp_in(ulA, q, 500000 + 160u * (q - 1000));
    v = build();
    b = &v[8];
    EXPECT_EQ(b[4], 5 * 256 / 20);
    EXPECT_EQ(rd32(b + 4) & 0xFFFFFF, 15u);

    // Fraction lost saturates at 255 instead of wrapping to 0.
    rtp_in(ulA, 1120, 0);
    rtp_session_lock(s);
    rtp_source *pst = rtp_member_find(s, ulA);
    pst->ulExpectedPrior = pst->ulCycles + pst->usMaxSeq - pst->ulBaseSeq + 1 - 10;
    pst->ulReceivedPrior = pst->ulReceived;
    rtp_session_unlock(s);
    v = build();
    EXPECT_EQ(v[8 + 4], 255);
}

TEST_F(Rtcp, ThirtyOneBlocksPerReportThenSecondReceiverReport)
{
    struct row {
        int iRoom;
        int iFirst, iSecond, iNext;
    } astRows[] = {{1472, 31, 9, 0}, {792, 31, -1, 9}};
    for (const row &r : astRows) {
        open();
        hold_timer();
        for (uint32_t i = 0; i < 40; ++i) rtp_in(0x5000 + i, 1, 0);
        s->pstOwn->ucState = 2;
        rtp_member_check(s);
        ASSERT_EQ(s->lSenders, 41);
        auto vecPkts = walk(build(r.iRoom));
        EXPECT_EQ(std::get<0>(vecPkts[0]), RTCP_SR);
        EXPECT_EQ(std::get<2>(vecPkts[0]), r.iFirst);
        if (r.iSecond >= 0) {
            ASSERT_EQ(vecPkts.size(), 3u);
            EXPECT_EQ(std::get<0>(vecPkts[1]), RTCP_RR);
            EXPECT_EQ(std::get<2>(vecPkts[1]), r.iSecond);
        } else {
            ASSERT_EQ(vecPkts.size(), 2u);
            EXPECT_EQ(std::get<2>(walk(build(r.iRoom))[0]), r.iNext);   // the rest at the next report
        }
        rtp_session_close(s);
        s = nullptr;
    }
}

TEST_F(Rtcp, ByeOnCloseUnlessMoreThanFiftySenders)
{
    open(stPeer.usPort);
    hold_timer();
    rtp_sdes_set(s, RTP_SDES_CNAME, "me");
    uint32_t ulSsrc = s->pstOwn->ulSsrc;
    rtp_session_close(s);
    s = nullptr;
    std::vector<uint8_t> v;
    ASSERT_GT(recv_of(ulSsrc, v, 2000), 0);
    auto vecPkts = walk(v);
    ASSERT_EQ(vecPkts.size(), 3u);
    EXPECT_EQ(std::get<0>(vecPkts[0]), RTCP_RR);
    EXPECT_EQ(std::get<0>(vecPkts[1]), RTCP_SDES);
    EXPECT_EQ(std::get<0>(vecPkts[2]), RTCP_BYE);

    open(stPeer.usPort);
    hold_timer();
    for (uint32_t i = 0; i < 51; ++i) rtp_in(0x7000 + i, 1, 0);
    rtp_member_check(s);
    ulSsrc = s->pstOwn->ulSsrc;
    rtp_session_close(s);
    s = nullptr;
    EXPECT_EQ(recv_of(ulSsrc, v, 300), -1);
}

TEST_F(Rtcp, CompoundParsingRules)
{
    open();
    hold_timer();
    // A compound that starts with SDES is ignored entirely.
    uint8_t aucSdes[12] = {0x81, 202, 0, 2, 0, 0, 0, 0x42, 1, 1, 'x', 0};
    EXPECT_EQ(rtp_ctrl_input(s, aucSdes, 12), RTPLIB_ERR);
    rtp_session_lock(s);
    EXPECT_EQ(rtp_member_find(s, 0x42), nullptr);
    rtp_session_unlock(s);
    // SR from a new SSRC, then an RR whose length runs past the datagram.
    uint8_t auc[28 + 8] = {0x80, 200, 0, 6, 0, 0, 0, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x10, 0};
    auc[28] = 0x80, auc[29] = 201, auc[30] = 0, auc[31] = 9, auc[35] = 0x44;
    EXPECT_EQ(rtp_ctrl_input(s, auc, sizeof(auc)), 0);
    rtp_session_lock(s);
    rtp_source *pst = rtp_member_find(s, 0x43);
    ASSERT_NE(pst, nullptr);
    EXPECT_EQ(pst->ucState.load(), 2);
    ASSERT_NE(pst->pstLastSr, nullptr);
    EXPECT_EQ(pst->pstLastSr->ulNtpSec, 0x01020304u);
    EXPECT_EQ(pst->pstLastSr->ulRtpTs, 0x1000u);
    EXPECT_EQ(rtp_member_find(s, 0x44), nullptr);
    rtp_session_unlock(s);
    // Unknown SDES items are skipped, a BYE count larger than the packet is bounded.
    uint8_t aucX[8 + 16 + 8] = {0x80, 201, 0, 1, 0, 0, 0, 0x43, 0x81, 202, 0, 3, 0, 0, 0, 0x43, 200, 1, 'z', 1, 2, 'c', 'n', 0,
                                0x9F, 203, 0, 1, 0, 0, 0, 0x43};
    EXPECT_EQ(rtp_ctrl_input(s, aucX, sizeof(aucX)), 0);
    rtp_session_lock(s);
    EXPECT_STREQ(pst->apcSdes[0], "cn");
    EXPECT_EQ(pst->ucLeft, 1);
    rtp_session_unlock(s);
}

TEST_F(Rtcp, MembersAgeAtTwoAndFiveIntervalsAndLeaveAfterBye)
{
    open();
    hold_timer();
    s->dRtcpInterval = 5.0;
    g_iDel = 0;
    rtp_in(0xA, 1, 0);
    rtp_in(0xB, 1, 0);
    int64_t ll0 = fake_now().load();
    fake_now() = ll0 + 10000001;   // just past 2T
    rtp_in(0xB, 2, 160);
    rtp_member_check(s);
    rtp_session_lock(s);
    ASSERT_NE(rtp_member_find(s, 0xA), nullptr);
    EXPECT_EQ(rtp_member_find(s, 0xA)->ucState.load(), 0);
    EXPECT_EQ(rtp_member_find(s, 0xB)->ucState.load(), 2);
    rtp_session_unlock(s);
    EXPECT_EQ(s->lSenders, 1);
    fake_now() = ll0 + 25000001;   // just past 5T for A
    rtp_member_check(s);
    rtp_session_lock(s);
    EXPECT_EQ(rtp_member_find(s, 0xA), nullptr);
    EXPECT_NE(rtp_member_find(s, 0xB), nullptr);
    rtp_session_unlock(s);
    uint8_t aucBye[16] = {0x80, 201, 0, 1, 0, 0, 0, 0xB, 0x81, 203, 0, 1, 0, 0, 0, 0xB};
    rtp_ctrl_input(s, aucBye, 16);
    // B still holds frames nobody took: it stays for 2 s after its BYE, then goes.
    fake_now() = fake_now().load() + 1999000;
    rtp_member_check(s);
    rtp_session_lock(s);
    EXPECT_NE(rtp_member_find(s, 0xB), nullptr);
    rtp_session_unlock(s);
    fake_now() = fake_now().load() + 1000;
    rtp_member_check(s);
    rtp_session_lock(s);
    EXPECT_EQ(rtp_member_find(s, 0xB), nullptr);
    rtp_session_unlock(s);
    EXPECT_EQ(s->lMembers, 1);
    EXPECT_GE(g_iDel.load(), 2);
}

// A session whose RTCP is lent to its sender: its thread makes no report that falls due while
// it waits; the sender's serve ages the members and makes the report, once; given back, the
// thread is woken for the next one. On the real clock, since the thread's waits are real.
TEST_F(Rtcp, LentReportsAreTheSendersUntilGivenBack)
{
    if (!OS_WAITSET_DETACHES) {
        GTEST_SKIP() << "where waits hold sockets the thread passes every 50 ms, and makes a due report itself";
    }
    rtp_set_clock(nullptr);
    open(stPeer.usPort);
    const uint32_t ulSsrc = s->pstOwn->ulSsrc;
    rtp_in(0xA, 1, 0);
    s->llNextRtcpUs = rtp_now_us() + 1000000;
    rtp_ctrl_lend(s, 1);
    // A datagram on the RTCP port ends the wait the thread began before the lend; the report
    // is not due yet then, and an unlent thread would wait for it.
    udp_sock stPoke;
    const uint8_t ucPoke = 0;
    stPoke.send_to((uint16_t)(s->pstNet->usLocalPort + 1), &ucPoke, 1);
    std::vector<uint8_t> v;
    EXPECT_EQ(recv_of(ulSsrc, v, 2000), -1) << "the thread made a lent session's report";
    rtp_session_lock(s);
    rtp_member_find(s, 0xA)->llLastHeardUs = rtp_now_us() - 60000000;   // silent past 5T
    rtp_session_unlock(s);
    EXPECT_GT(rtp_ctrl_serve(s, rtp_now_us()), 0);
    ASSERT_GT(recv_of(ulSsrc, v, 1000), 0);
    EXPECT_EQ(v[1], RTCP_RR);
    rtp_session_lock(s);
    EXPECT_EQ(rtp_member_find(s, 0xA), nullptr);
    rtp_session_unlock(s);
    EXPECT_EQ(rtp_ctrl_serve(s, rtp_now_us()), 0);
    s->llNextRtcpUs = rtp_now_us() - 1;
    rtp_ctrl_lend(s, 0);
    EXPECT_GT(recv_of(ulSsrc, v, 1000), 0) << "the thread was not woken for the report given back";
}

// Frames that arrived before a member's BYE stay takeable; once the last is taken the member
// goes at the next check, with DEL_SRC after its last frame.
TEST_F(Rtcp, FramesBeforeAByeStayTakeableUntilTaken)
{
    open();
    hold_timer();
    g_iDel = 0;
    for (int i = 0; i < 3; ++i) {
        rtp_in(0xC, static_cast<uint16_t>(10 + i), 160u * i);
    }
    uint8_t aucBye[16] = {0x80, 201, 0, 1, 0, 0, 0, 0xC, 0x81, 203, 0, 1, 0, 0, 0, 0xC};
    rtp_ctrl_input(s, aucBye, 16);
    rtp_member_check(s);
    EXPECT_EQ(g_iDel.load(), 0);
    uint8_t aucBuf[64];
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        rtp_member_check(s);
        int iMarker = 0;
        uint32_t ulTs = 0;
        rtp_session_lock(s);
        EXPECT_EQ(rtp_get_frame(s, 0xC, aucBuf, sizeof(aucBuf), &iMarker, &ulTs, nullptr), 2);
        rtp_session_unlock(s);
        EXPECT_EQ(ulTs, 160u * i);
    }
    EXPECT_EQ(g_iDel.load(), 0);
    rtp_member_check(s);
    EXPECT_EQ(g_iDel.load(), 1);
    rtp_session_lock(s);
    EXPECT_EQ(rtp_member_find(s, 0xC), nullptr);
    rtp_session_unlock(s);
}

}  // namespace
