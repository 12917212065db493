// The playout loop in-process: a real RTP session fed packet by packet, a settable clock and the
// codec stand-in's fake back end, whose decoder log shows every unit handed over (length, caller
// value, CRC-32). Due and late times, the cut into 20 ms units with the carried bytes, the AMR
// storage rebuild, the timestamp mode's re-anchoring and its latency after late bursts, and a
// failed unit.
#include <gtest/gtest.h>

#include <cmath>

#include "playout_rig.h"

using client_test::AdecLine;
using client_test::PlayoutRig;

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t uc = 0x55) { return std::vector<uint8_t>(n, uc); }

// -th 3, -dl 50 ms, G.711, a steady stream (the library's margin: 10 ms): a frame is due 60 ms
// after its play time and late after 120 ms (0.01 + 0.05 + 0.06).
TEST(Playout, DueAndLateTimes)
{
    const struct {
        double dAge;   // seconds since the frame's play time when the loop looks
        int iPlayed;   // units handed over
        uint64_t ullDropped;
    } kCases[] = {{0.0595, 0, 0}, {0.0605, 1, 0}, {0.1195, 1, 0}, {0.1205, 0, 1}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.dAge);
        PlayoutRig rig("PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par");
        rig.feed(1, 8000, bytes(160));
        rig.run(c.dAge);
        EXPECT_EQ(rig.log().size(), static_cast<size_t>(c.iPlayed));
        EXPECT_EQ(rig.st.ullDropped, c.ullDropped);
    }
}

TEST(Playout, WaitsUntilTheHeadFrameIsDue)
{
    PlayoutRig rig("PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par");
    rig.feed(1, 8000, bytes(160));
    int64_t llWait = 0;
    ASSERT_EQ(jt_iClientPlayStep(&rig.st, &llWait), 0);
    EXPECT_NEAR(static_cast<double>(llWait), 60000.0, 1000.0);   // sleeps until due, no 1 ms polling
    rig.run(llWait / 1e6, 1);
    EXPECT_EQ(rig.log().size(), 1u);
}

struct CutCase {
    const char *pcName;
    const char *pcEncoding;
    int iPt, iCodec;
    const char *pcFile;
    std::vector<int> vFrames;    // bytes per frame; negative: the frame after a gap of that many bytes
    std::vector<unsigned> vLen;  // units handed over
    std::vector<unsigned> vFlag; // their caller values
};

TEST(Playout, CutIntoWholeUnitsWithCarriedBytes)
{
    const CutCase kCases[] = {
        {"g711 320", "PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", {320, 160}, {320, 160}, {0, 0}},
        // GStreamer's and FFmpeg's 1024-byte packets: the 64 bytes beyond lead the next frame.
        {"g711 1024", "PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", {1024, 1024, 1024}, {960, 960, 1120}, {0, 0, 0}},
        {"g711 400", "PCMA", 8, JT_CLIENT_CODEC_ALAW, "alawd.par", {400, 240}, {320, 320}, {0, 0}},
        // After a gap the carried bytes are dropped and the next unit is flagged.
        {"g711 gap", "PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", {400, -160, 320}, {320, 320}, {0, 1}},
        {"g711 100", "PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", {100, 60}, {160}, {0}},
        {"g726-24 120", "G726-24", 97, JT_CLIENT_CODEC_G726_24, "g726_24d.par", {120, 60}, {120, 60}, {0, 0}},
        // 130 bytes at 24 kbit/s tear a 3-byte code-word group: the payload format refuses it.
        {"g726-24 130", "G726-24", 97, JT_CLIENT_CODEC_G726_24, "g726_24d.par", {130, 60}, {60}, {1}},
        {"g726-32 130", "G726-32", 97, JT_CLIENT_CODEC_G726_32, "g726_32d.par", {130, -50, 80}, {80, 80}, {0, 1}},
    };
    for (const CutCase &c : kCases) {
        SCOPED_TRACE(c.pcName);
        PlayoutRig rig(c.pcEncoding, c.iPt, c.iCodec, c.pcFile);
        const int iBits = c.iCodec == JT_CLIENT_CODEC_G726_24 ? 3 : c.iCodec == JT_CLIENT_CODEC_G726_32 ? 4 : 8;
        uint32_t ulTs = 8000;
        uint16_t usSeq = 1;
        for (int iFrame : c.vFrames) {
            if (iFrame < 0) {   // a frame that never arrives
                ulTs += static_cast<uint32_t>(-iFrame * 8 / iBits);
                usSeq++;
                continue;
            }
            rig.feed_at(usSeq++, ulTs, bytes(static_cast<size_t>(iFrame)));
            ulTs += static_cast<uint32_t>(iFrame * 8 / iBits);
            rig.run(0.07);
        }
        std::vector<AdecLine> v = rig.log();
        ASSERT_EQ(v.size(), c.vLen.size());
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].uLen, c.vLen[i]) << i;
            EXPECT_EQ(v[i].uValue, c.vFlag[i]) << i;
        }
    }
}

TEST(Playout, AmrStorageFramesFromTheTableOfContents)
{
    PlayoutRig rig("AMR", 97, JT_CLIENT_CODEC_AMR, "amrd.par");
    // Octet-aligned: CMR 15, two 12.2 kbit/s frames (FT 7, Q 1; F set on the first), speech.
    std::vector<uint8_t> v = {0xF0, 0xBC, 0x3C};
    std::vector<uint8_t> vStorage;
    for (int f = 0; f < 2; ++f) {
        vStorage.push_back(0x3C);
        for (int i = 0; i < 31; ++i) {
            v.push_back(static_cast<uint8_t>(f * 31 + i));
            vStorage.push_back(static_cast<uint8_t>(f * 31 + i));
        }
    }
    rig.feed(1, 8000, v);
    rig.run(0.07);
    std::vector<AdecLine> vLog = rig.log();
    ASSERT_EQ(vLog.size(), 1u);
    EXPECT_EQ(vLog[0].uLen, 64u);
    EXPECT_EQ(vLog[0].uValue, 0u);
    uint8_t auc[64];
    EXPECT_EQ(jt_iClientAmrStorage(vStorage.data() + 1, 31, vStorage.data(), 1, auc, sizeof(auc)), 32);
    EXPECT_EQ(auc[0], 0x3C);
}

TEST(Playout, AmrRebuildStaysInsideItsBuffers)
{
    const uint8_t aucSpeech[40] = {};
    uint8_t aucOut[40];
    const uint8_t aucToc[] = {0xBC, 0xBC, 0x44};   // 31 + 31 speech bytes promised, then SID
    // Only the first frame's speech was taken: it alone is written.
    EXPECT_EQ(jt_iClientAmrStorage(aucSpeech, 40, aucToc, 3, aucOut, sizeof(aucOut)), 32);
    // The output holds less than one frame: nothing is written.
    EXPECT_EQ(jt_iClientAmrStorage(aucSpeech, 40, aucToc, 3, aucOut, 31), 0);
    // FT 15 (no data) frames take one header byte each.
    const uint8_t aucNoData[] = {0xFC, 0x7C};
    EXPECT_EQ(jt_iClientAmrStorage(aucSpeech, 0, aucNoData, 2, aucOut, sizeof(aucOut)), 2);
}

// Past an hour of stream time the anchor moves to the current frame; the next frame follows
// 20 ms later as before, nothing dropped, nothing flagged.
TEST(Playout, TimestampModeReanchorsWithoutAGap)
{
    PlayoutRig rig("PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", true);
    const uint32_t ulBase = 0xFFFF0000u;   // the hour crosses the 32-bit wrap
    jt_vClientPlayAnchor(&rig.st, ulBase);
    const uint32_t ulHour = 3600u * 8000u;
    rig.feed(1, ulBase + ulHour - 160, bytes(160));
    rig.run(3600.04);
    rig.feed(2, ulBase + ulHour, bytes(160));
    rig.run(0.02);
    EXPECT_EQ(rig.st.ulBaseTs, ulBase + ulHour);
    EXPECT_DOUBLE_EQ(rig.st.dBaseNpt, 3600.0);
    rig.feed(3, ulBase + ulHour + 160, bytes(160));
    int64_t llWait = 0;
    ASSERT_EQ(jt_iClientPlayStep(&rig.st, &llWait), 0);
    EXPECT_NEAR(static_cast<double>(llWait), 10000.0, 1000.0);   // due 20 ms after the one before
    rig.run(0.02);
    std::vector<AdecLine> v = rig.log();
    ASSERT_EQ(v.size(), 3u);
    for (const AdecLine &st : v) {
        EXPECT_EQ(st.uValue, 0u);
    }
    EXPECT_EQ(rig.st.ullDropped, 0u);
}

// A sender whose packets come a constant 150 ms behind the RTP-Info anchor (the first packet
// was sent at once): one frame is dropped, the time line moves, the rest play.
TEST(Playout, TimestampModeFollowsALateSender)
{
    PlayoutRig rig("PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", true);
    jt_vClientPlayAnchor(&rig.st, 8000);
    rig.feed(1, 8000, bytes(160));
    rig.run(0.05);
    for (uint16_t k = 1; k <= 10; ++k) {
        rig.run(k == 1 ? 0.12 : 0.02);   // frame k arrives at 0.02 k + 0.15
        rig.feed(static_cast<uint16_t>(k + 1), 8000 + 160u * k, bytes(160));
        rig.run(0.0);
    }
    rig.run(0.02);
    std::vector<AdecLine> v = rig.log();
    EXPECT_EQ(rig.st.ullDropped, 1u);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[1].uValue, 1u);
    for (size_t i = 2; i < v.size(); ++i) {
        EXPECT_EQ(v[i].uValue, 0u) << i;
    }
}

// A call in the timestamp mode on the rig's clock, stepped every millisecond: frame k (20 ms of
// G.711) has stream time 0.02 k and arrives lLag after it, or, while a spike holds the network,
// at the spike's end all at once. Checked: where the arrivals are steady again, every frame is
// handed over at its stream time plus the expected latency, none missing, and the frames
// dropped over the call.
TEST(Playout, TimestampModeLatencyAfterSpikes)
{
    struct Spike {
        double dFrom, dLen;
    };
    struct Settled {
        double dFrom, dTo, dLatency;
    };
    const struct {
        const char *pcName;
        double dLag;
        std::vector<Spike> vSpikes;
        double dEnd;
        std::vector<Settled> vSettled;
        int iDropped;   // -1: not checked
    } kCases[] = {
        // Each spike is dropped from once; two windows later the delay is back to -dl.
        {"spikes", 0.005, {{1.0, 0.2}, {4.5, 0.3}, {8.0, 0.4}}, 11.6,
         {{3.5, 4.5, 0.05}, {7.0, 8.0, 0.05}, {10.6, 11.5, 0.05}}, -1},
        // A sender trailing the anchor by 150 ms: one drop, then played 150 ms behind, for good.
        {"trailing sender", 0.15, {}, 7.3, {{1.0, 7.0, 0.15}}, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pcName);
        PlayoutRig rig("PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par", true);
        const int64_t llStart = client_test::g_llFakeUs.load();
        jt_vClientPlayAnchor(&rig.st, 8000);
        auto arrival = [&](double dStream) {
            for (const Spike &sp : c.vSpikes) {
                if (dStream >= sp.dFrom && dStream < sp.dFrom + sp.dLen) {
                    return sp.dFrom + sp.dLen;
                }
            }
            return dStream + c.dLag;
        };
        std::vector<std::pair<double, double>> vHanded;   // stream time, handed at
        uint16_t usNext = 0;
        for (int64_t llMs = 0; llMs <= static_cast<int64_t>(c.dEnd * 1000); ++llMs) {
            client_test::g_llFakeUs = llStart + llMs * 1000;
            const double dNow = static_cast<double>(llMs) / 1000;
            while (arrival(0.02 * usNext) <= dNow + 1e-9) {
                rig.feed(static_cast<uint16_t>(usNext + 1), 8000 + 160u * usNext, bytes(160));
                ++usNext;
            }
            for (int iStep = 0; iStep < 50; ++iStep) {
                double dHead = 0;
                rtp_session_lock(rig.st.pstSession);
                const bool bHead = rtpi_ready_frame(rig.st.pstSession, 0x5EED, 8000, 0, &dHead) == RTPLIB_OK;
                rtp_session_unlock(rig.st.pstSession);
                const uint64_t ullBefore = rig.st.ullPlayed;
                int64_t llWait = 0;
                ASSERT_EQ(jt_iClientPlayStep(&rig.st, &llWait), 0);
                if (bHead && rig.st.ullPlayed > ullBefore) {
                    vHanded.emplace_back(dHead, dNow);
                }
                if (llWait > 0) {
                    break;
                }
            }
        }
        for (const Settled &st : c.vSettled) {
            int iFrames = 0;
            double dWorst = st.dLatency;
            for (const auto &[dStream, dAt] : vHanded) {
                if (dStream >= st.dFrom && dStream < st.dTo) {
                    ++iFrames;
                    if (std::fabs(dAt - dStream - st.dLatency) > std::fabs(dWorst - st.dLatency)) {
                        dWorst = dAt - dStream;
                    }
                }
            }
            EXPECT_NEAR(dWorst, st.dLatency, 0.0015) << "from " << st.dFrom;
            EXPECT_GE(iFrames, static_cast<int>((st.dTo - st.dFrom) / 0.02) - 1) << "from " << st.dFrom;
        }
        if (c.iDropped >= 0) {
            EXPECT_EQ(rig.st.ullDropped, static_cast<uint64_t>(c.iDropped));
        }
    }
}

// A unit the decoder refuses prints its line and flags the next; playout goes on.
TEST(Playout, RefusedUnitDoesNotStopPlayout)
{
    PlayoutRig rig("PCMU", 0, JT_CLIENT_CODEC_ULAW, "ulawd.par");
    tq7codec_fake_fail("tq7_cl_adec_put_stream_data", 1, 5);
    testing::internal::CaptureStderr();
    rig.feed_at(1, 8000, bytes(160));
    rig.run(0.07);
    rig.feed_at(2, 8160, bytes(160));
    rig.run(0.07);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("ERR:#libcodecif:[jt_adec_decode]:tq7_cl_adec_put_stream_data() is failed : 0x00000005\n"),
              std::string::npos);
    std::vector<AdecLine> v = rig.log();
    ASSERT_EQ(v.size(), 1u);   // the refused call never reached the decoder
    EXPECT_EQ(v[0].uValue, 1u);
    EXPECT_EQ(rig.st.ullPlayed, 1u);
}

TEST(Playout, ModeAndThreshold)
{
    EXPECT_DOUBLE_EQ(jt_dClientThreshold(JT_CLIENT_CODEC_AAC, 3, 48000), 0.064);
    EXPECT_DOUBLE_EQ(jt_dClientThreshold(JT_CLIENT_CODEC_ULAW, 3, 0), 0.06);
    EXPECT_FALSE(jt_bClientTsMode(0, 1));   // UDP: sender reports
    EXPECT_TRUE(jt_bClientTsMode(0, 2));    // interleaved: RTP timestamps
    EXPECT_TRUE(jt_bClientTsMode(0, 3));
    EXPECT_FALSE(jt_bClientTsMode(1, 2));
    EXPECT_TRUE(jt_bClientTsMode(2, 1));
}

}  // namespace
