// Session lifecycle, limits, the wire format of sent packets and the hardware RTP clock.
#include "rtp_test_helpers.h"
#include "jt_pcc_reg.h"
#include "rtp_codec_audio.h"
#include "rtp_codec_video.h"
#include "rtp_net.h"
#include "rtp_rtcp.h"

using namespace rtptest;

namespace {

class Session : public ::testing::Test {
protected:
    void SetUp() override { init_dispatch(); }
};

TEST_F(Session, MaximumPacketOptionAndBadArguments)
{
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = 0;
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr, &stOpt);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lMaxPacket, 8192);
    rtp_session_close(s);
    stOpt.ulMaxPacket = 8193;
    EXPECT_EQ(rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr, &stOpt), nullptr);
    EXPECT_EQ(rtp_session_open_opt(nullptr, 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 256, 64000, 0, nullptr, nullptr, nullptr), nullptr);

    rtp_session_close(nullptr);
    EXPECT_EQ(rtp_send(nullptr, "x", 1, 0, 0, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_event_set(nullptr, 1), RTPLIB_EINVAL);

    s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr);   // empty table
    ASSERT_NE(s, nullptr);
    uint32_t ulTs = 0;
    EXPECT_EQ(rtp_send(s, "x", 1, 0, 0, nullptr), RTPLIB_ENOFUNC);
    EXPECT_EQ(rtp_check_frame(s, 1, &ulTs), RTPLIB_ENOFUNC);
    EXPECT_EQ(rtp_sdes_set(s, 9, "x"), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_sdes_set(s, 0, "x"), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_sdes_set(s, RTP_SDES_NAME, std::string(300, 'n').c_str()), 0);
    EXPECT_EQ(strlen(s->pstOwn->apcSdes[RTP_SDES_NAME - 1]), 255u);
    rtp_session_close(s);
}

// Whether the process is back to at most iTasks threads (within the wait). Under qemu-user a
// joined thread's host thread leaves the task list a moment after the join returns: a count
// taken just after a close may hold it, and one taken later may not.
bool threads_back_to(int iTasks)
{
    return wait_until([&] { return count_threads() <= iTasks; });
}

TEST_F(Session, TableFullFailsCleanlyAndCyclesLeaveNothingBehind)
{
    raise_fd_limit();
    // One session first, so that threads a runtime starts lazily at the first thread creation
    // (ThreadSanitizer's own) are part of the baseline.
    rtp_session_close(rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr));
    int iFds = count_open_handles();
    int iTasks = count_threads();
    std::vector<rtp_session *> vec;
    // Explicit ports keep the fill linear (a search from 1024 per open would be quadratic). They
    // lie above the kernel's ephemeral range, where no other test takes a port: the fill holds
    // thousands of them, and in the range the peer tests draw from (12000-25000) it took the
    // pair an FFmpeg beside it was about to bind.
    for (uint32_t ulPort = 61000; vec.size() < RTP_SESSION_MAX && ulPort < 65534; ulPort += 2) {
        rtp_session *s = rtp_session_open("127.0.0.1", (uint16_t)ulPort, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr);
        if (s != nullptr) vec.push_back(s);
    }
    ASSERT_EQ(vec.size(), (size_t)RTP_SESSION_MAX);
    int iFdsFull = count_open_handles();
    int iTasksFull = count_threads();
    EXPECT_EQ(rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(count_open_handles(), iFdsFull);
    EXPECT_EQ(count_threads(), iTasksFull);
    for (rtp_session *s : vec) rtp_session_close(s);
    EXPECT_EQ(rtp_session_count(), 0);

    // Open/close cycles over real sockets and threads return to the baseline.
    auto tStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
        rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1000, nullptr, &ulaw_codec_tbl);
        ASSERT_NE(s, nullptr) << i;
        rtp_session_close(s);
    }
    double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_EQ(count_open_handles(), iFds);
    EXPECT_TRUE(threads_back_to(iTasks)) << count_threads() << " threads, " << iTasks << " before";
    RecordProperty("cycles_seconds", std::to_string(dSec));
}

TEST_F(Session, PayloadRoomTable)
{
    struct row {
        const char *pcLocal, *pcDest;
        bool bTcp;
        int iExtWords;   // -1 none
        int iCodecHdr, iRoom, iNet, iOverhead;
    } astRows[] = {
        {"127.0.0.1", "127.0.0.1", false, -1, 0, 8192 - 28 - 12, 28, 12},
        {"127.0.0.1", "127.0.0.1", false, 2, 0, 8192 - 28 - 24, 28, 24},
        {"127.0.0.1", "127.0.0.1", true, -1, 4, 8192 - 40 - 20, 40, 16},
        {"127.0.0.1", "127.0.0.1", true, 8, 0, 8192 - 40 - 52, 40, 52},
        {"::1", "::1", false, -1, 0, 8192 - 48 - 12, 48, 12},
        {"::1", "::1", true, 0, 0, 8192 - 60 - 20, 60, 20},
    };
    for (const row &r : astRows) {
        rtp_session *s = rtp_session_open(r.pcLocal, 0, r.pcDest, 0, 0, 64000, 0, nullptr, &video_codec_tbl);
        ASSERT_NE(s, nullptr) << r.pcDest;
        if (r.bTcp) s->pstNet->iConnSock = 1000;   // only the mode matters here; nothing is sent
        uint32_t aul[8] = {};
        rtp_ext stExt{0xABCD, (uint16_t)(r.iExtWords < 0 ? 0 : r.iExtWords), aul};
        int iNet = 0, iOver = 0;
        EXPECT_EQ(rtp_get_payload_length_max(s, r.iExtWords < 0 ? nullptr : &stExt, r.iCodecHdr, &iNet, &iOver), r.iRoom)
            << r.pcDest << r.bTcp << r.iExtWords;
        EXPECT_EQ(iNet, r.iNet);
        EXPECT_EQ(iOver, r.iOverhead + r.iCodecHdr);
        s->pstNet->iConnSock = -1;
        rtp_session_close(s);
    }
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = 30;
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr, &stOpt);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rtp_get_payload_length_max(s, nullptr, 0, nullptr, nullptr), RTPLIB_EINCOMPLETE);
    EXPECT_EQ(rtp_get_payload_length_max(nullptr, nullptr, 0, nullptr, nullptr), RTPLIB_EINVAL);
    rtp_session_close(s);
}

// A session sending to a port pair we hold, so the wire can be read back.
struct wire {
    port_pair stPeer;
    rtp_session *s = nullptr;
    explicit wire(_codec_tbl *pstCodec, const rtp_session_opt *pstOpt = nullptr)
    {
        init_dispatch();
        s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", stPeer.usPort, 0, 64000, 0, nullptr, pstCodec, pstOpt);
    }
    ~wire() { rtp_session_close(s); }
};

TEST_F(Session, WireFormatOfSentPackets)
{
    wire w(&ulaw_codec_tbl);
    ASSERT_NE(w.s, nullptr);
    w.s->usSeq = 65534;
    uint32_t aulWords[2] = {0x01020304, 0x05060708};
    rtp_ext stExt{0xABCD, 2, aulWords};
    struct row {
        int iMarker;
        const rtp_ext *pstExt;
        uint16_t usSeq;
    } astRows[] = {{0, nullptr, 65534}, {1, &stExt, 65535}, {0, nullptr, 0}};
    std::vector<uint8_t> vecPayload(160, 0x55);
    for (const row &r : astRows) {
        ASSERT_GT(rtp_send_rtpext(w.s, vecPayload.data(), 160, r.iMarker, 1000u * r.usSeq, nullptr, r.pstExt), 0);
        std::vector<uint8_t> v;
        ASSERT_GT(w.stPeer.pstRtp->recv(v), 0);
        size_t ulHdr = 12 + (r.pstExt ? 12 : 0);
        ASSERT_EQ(v.size(), ulHdr + 160);
        EXPECT_EQ(v[0], r.pstExt ? 0x90 : 0x80);
        EXPECT_EQ(v[1], (r.iMarker ? 0x80 : 0) | 0);   // PCMU payload type 0
        EXPECT_EQ(rd16(&v[2]), r.usSeq);
        EXPECT_EQ(rd32(&v[4]), 1000u * r.usSeq);
        EXPECT_EQ(rd32(&v[8]), w.s->pstOwn->ulSsrc);
        if (r.pstExt) {
            EXPECT_EQ(rd16(&v[12]), 0xABCD);
            EXPECT_EQ(rd16(&v[14]), 2);
            EXPECT_EQ(0, memcmp(&v[16], aulWords, 8));   // words go out as given
        }
        EXPECT_EQ(v.back(), 0x55);
    }
    EXPECT_EQ(w.s->ulPacketsSent.load(), 3u);
    EXPECT_EQ(w.s->ulOctetsSent.load(), 480u);
    EXPECT_EQ(w.s->ulLastTs.load(), 0u);
}

TEST_F(Session, FirstPacketIsFollowedAtOnceBySenderReport)
{
    wire w(&ulaw_codec_tbl);
    ASSERT_NE(w.s, nullptr);
    ASSERT_EQ(rtp_sdes_set(w.s, RTP_SDES_CNAME, "cam@10.0.0.1"), 0);
    uint8_t auc[160] = {};
    ASSERT_EQ(rtp_send(w.s, auc, 160, 0, 12345, nullptr), 160);
    std::vector<uint8_t> v;
    ASSERT_GT(w.stPeer.pstRtcp->recv(v, 1000), 0);
    ASSERT_GE(v.size(), 28u);
    EXPECT_EQ(v[1], 200);
    EXPECT_EQ(rd32(&v[4]), w.s->pstOwn->ulSsrc);
    EXPECT_EQ(rd32(&v[20]), 1u);     // packets
    EXPECT_EQ(rd32(&v[24]), 160u);   // octets
    size_t ulSr = (rd16(&v[2]) + 1) * 4u;
    ASSERT_GT(v.size(), ulSr + 10);
    EXPECT_EQ(v[ulSr + 1], 202);
    EXPECT_EQ(v[ulSr + 8], RTP_SDES_CNAME);
    EXPECT_EQ(std::string((char *)&v[ulSr + 10], v[ulSr + 9]), "cam@10.0.0.1");
}

TEST_F(Session, OversizedPacketIsRefusedAndNoDestinationSendsNothing)
{
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = 200;
    wire w(&ulaw_codec_tbl, &stOpt);
    ASSERT_NE(w.s, nullptr);
    int iRoom = rtp_get_payload_length_max(w.s, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(iRoom, 200 - 28 - 12);
    std::vector<uint8_t> v(9000, 1);
    EXPECT_EQ(rtp_data_send(w.s, v.data(), iRoom + 1, 0, 0, nullptr, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_data_send(w.s, v.data(), 8500, 0, 0, nullptr, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_data_send(w.s, v.data(), iRoom, 0, 0, nullptr, nullptr), 12 + iRoom);

    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, &ulaw_codec_tbl);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(rtp_data_send(s, v.data(), 10, 0, 0, nullptr, nullptr), RTPLIB_ENOSEND);
    EXPECT_EQ(s->ulPacketsSent.load(), 0u);
    rtp_session_close(s);
}

double cpu_seconds()
{
    return process_cpu_seconds();
}

TEST_F(Session, LocalPortZeroNeverSpinsAndClosesPromptly)
{
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &ulaw_codec_tbl);
    ASSERT_NE(s, nullptr);
    uint16_t usPort = s->pstNet->usLocalPort;
    std::atomic_ref<uint16_t>(s->pstNet->usLocalPort).store(0);   // receiving disabled after open
    udp_sock stTx;
    uint8_t auc[20] = {0x80};
    stTx.send_to(usPort, auc, sizeof(auc));   // unread data must not wake the thread in a loop
    double dCpu = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));   // measuring idle CPU, not synchronising
    EXPECT_LT(cpu_seconds() - dCpu, 0.1);
    auto t0 = std::chrono::steady_clock::now();
    rtp_session_close(s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// A closed session's thread serves the next open: while another session stays open the thread
// count does not grow, the reused thread receives for its new session, close leaves the port
// free at once (the same port opens again straight away) and sends the BYE, and the threads
// end with the last session.
TEST_F(Session, ClosedSessionsThreadServesTheNextOpen)
{
    rtp_session_close(rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr));
    port_pair stPeer;
    udp_sock stTx;
    const int iTasks = count_threads();
    const int iFds = count_open_handles();
    rtp_session *pstAnchor = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, nullptr);
    ASSERT_NE(pstAnchor, nullptr);
    // The sessions' port pair is one the system hands out (its ephemeral range): the first free
    // pair from 1024, which the library's own search gives, may be taken by a test running
    // beside this one in the moment between a close and the next open.
    uint16_t usPort = 0;
    for (int i = 0; i < 100 && usPort == 0; ++i) {
        udp_sock stProbe;
        if (stProbe.usPort % 2 == 0 && udp_sock((uint16_t)(stProbe.usPort + 1)).iFd >= 0) {
            usPort = stProbe.usPort;
        }
    }
    ASSERT_NE(usPort, 0);
    for (int i = 0; i < 50; ++i) {
        rtp_session *s = rtp_session_open("127.0.0.1", usPort, "127.0.0.1", stPeer.usPort, 0, 64000, 1 << 20, nullptr,
                                          &ulaw_codec_tbl);
        ASSERT_NE(s, nullptr) << i;
        usPort = s->pstNet->usLocalPort;
        EXPECT_LE(count_threads(), iTasks + 2) << i;   // the anchor's thread and this one's
        pkt_spec stPkt;
        stPkt.iPt = 0;
        stPkt.bMarker = true;
        stPkt.ulSsrc = 0x5000 + (uint32_t)i;
        stPkt.vecPayload.assign(160, 0x7F);
        std::vector<uint8_t> vecPkt = build_pkt(stPkt);
        stTx.send_to(usPort, vecPkt.data(), vecPkt.size());
        EXPECT_TRUE(wait_until([&] {
            rtp_session_lock(s);
            bool bIn = rtp_member_find(s, stPkt.ulSsrc) != nullptr;
            rtp_session_unlock(s);
            return bIn;
        })) << i;
        rtp_session_close(s);
        std::vector<uint8_t> v;   // a report may come first on a slow machine; then the BYE compound
        bool bBye = false;
        while (!bBye && stPeer.pstRtcp->recv(v, 2000) >= 8) {
            bBye = v[v.size() - 8 + 1] == 203;
        }
        EXPECT_TRUE(bBye) << i;
    }
    rtp_session_close(pstAnchor);
    EXPECT_TRUE(threads_back_to(iTasks)) << count_threads() << " threads, " << iTasks << " before";
    EXPECT_EQ(count_open_handles(), iFds);
}

std::atomic<uint32_t> g_ulCounter{0};
uint32_t counter() { return g_ulCounter.load(); }

TEST_F(Session, HardwareClockStaysContinuousAcrossCounterWrap)
{
    pcc_set_counter_source(counter);
    struct row {
        _codec_tbl *pstCodec;
        int iRate;
    } astRows[] = {{&ulaw_codec_tbl, 8000}, {&video_codec_tbl, 90000}};
    for (const row &r : astRows) {
        rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, r.pstCodec);
        ASSERT_NE(s, nullptr);
        g_ulCounter = 0xFFFFFF00u;
        uint32_t a = 0, b = 0;
        rtp_session_lock(s);
        ASSERT_EQ(iGetHwTimestamp(s, &a), 0);
        g_ulCounter = 0x100;   // wrapped: 0x200 ticks later
        ASSERT_EQ(iGetHwTimestamp(s, &b), 0);
        rtp_session_unlock(s);
        double dExpect = 512.0 * r.iRate / 90000;
        EXPECT_NEAR((double)(uint32_t)(b - a), dExpect, 1.0) << r.iRate;
        rtp_session_close(s);
    }
    // 44.1 kHz is scaled from the counter in general: one second of counter = 44100 units.
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 0, nullptr, &video_codec_tbl);
    ASSERT_NE(s, nullptr);
    s->ulClockRate = 44100;
    g_ulCounter = 90000;
    uint32_t a = 0, b = 0;
    rtp_session_lock(s);
    EXPECT_EQ(iGetHwTimestamp(s, &a), 0);
    g_ulCounter = 180000;
    EXPECT_EQ(iGetHwTimestamp(s, &b), 0);
    rtp_session_unlock(s);
    EXPECT_EQ(b - a, 44100u);
    rtp_session_close(s);
    pcc_set_counter_source(nullptr);
}

// The camera's encoders stamp each frame with the 90 kHz counter at its capture instant (scaled
// to the stream's clock, wraps included), and the first packet may leave well after that: an
// AAC encoder's priming holds the first unit back two frames, and every unit leaves a frame
// after its first sample. A sender report must still pair "now" with the counter's reading now
// in the stream's timestamps, or receivers play the stream late by that delay.
TEST_F(Session, SenderReportNamesTheCaptureClockWhateverTheFirstPacketsDelay)
{
    if (!OS_RTP_HW_CLOCK) {
        GTEST_SKIP() << "reports extrapolate from the first packet here: no capture counter";
    }
    pcc_set_counter_source(counter);
    struct row {
        uint32_t ulRate;
        uint32_t ulWraps;      // how often the true counter wrapped before the capture
        double dSendDelay;     // seconds from the first packet's capture to its hand-over
        uint32_t ulStampBias;  // 0: stamped from the counter; else a stream stamped otherwise
    } astRows[] = {
        {16000, 3, 3 * 1024 / 16000.0, 0},   // AAC 16 kHz: two frames of priming, one of framing
        {48000, 44, 3 * 1024 / 48000.0, 0},  // the last wrap before the scaled value repeats
        {8000, 0, 0.040, 0},
        {44100, 7, 3 * 1024 / 44100.0, 0},
        {90000, 1, 0.012, 0},                // video: encoding time
        {16000, 3, 3 * 1024 / 16000.0, 0x40000000u},
    };
    for (const row &r : astRows) {
        SCOPED_TRACE(r.ulRate);
        wire w(&ulaw_codec_tbl);
        ASSERT_NE(w.s, nullptr);
        w.s->ulClockRate = r.ulRate;
        // The true counter reading in the stream's clock, as the encoder scales it.
        auto stamp = [&](uint32_t ulCounter) {
            // A few wraps at most: the product stays below 2^64.
            const uint64_t v = ((uint64_t)r.ulWraps << 32) | ulCounter;
            return (uint32_t)(v * r.ulRate / 90000) + r.ulStampBias;
        };
        const uint32_t ulCapture = 0x9E000000u;
        const uint32_t ulSent = ulCapture + (uint32_t)(r.dSendDelay * 90000);
        const uint32_t ulTs = stamp(ulCapture);
        g_ulCounter = ulSent;
        uint8_t auc[160] = {};
        ASSERT_EQ(rtp_send(w.s, auc, 160, 0, ulTs, nullptr), 160);
        std::vector<uint8_t> v;
        ASSERT_GT(w.stPeer.pstRtcp->recv(v, 1000), 0);
        ASSERT_GE(v.size(), 28u);
        ASSERT_EQ(v[1], 200);
        // Stamped from the counter: the counter now. Otherwise nothing tells the capture
        // instant, and the first packet's hand-over stands for it.
        const uint32_t ulWant = r.ulStampBias == 0 ? stamp(ulSent) : ulTs;
        EXPECT_LE(std::abs((int32_t)(rd32(&v[16]) - ulWant)), 2) << "SR lags by " << (int32_t)(ulWant - rd32(&v[16]));
        // A second later the pair still moves with the counter.
        g_ulCounter = ulSent + 90000;
        rtp_ctrl_send(w.s);
        ASSERT_GT(w.stPeer.pstRtcp->recv(v, 1000), 0);
        ASSERT_EQ(v[1], 200);
        EXPECT_LE(std::abs((int32_t)(rd32(&v[16]) - (ulWant + r.ulRate))), 2);
    }
    pcc_set_counter_source(nullptr);
}

}  // namespace
