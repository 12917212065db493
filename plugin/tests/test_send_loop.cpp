// Send loops on the tone device and a manual clock, over a real RTP session to a test receiver:
// packet sizes, contents and timestamps per codec, the AAC packet room rules, TEARDOWN before
// PLAY, a stall longer than the capture buffer, the stop flag during a wait, no allocation per
// block, the loop choice at SETUP and the AAC configuration.
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <new>

#include "audio_server_stream.h"
#include "send_loop_rig.h"

namespace {

// Allocations made through operator new on a thread that asked to be counted.
std::atomic<long> g_lCounted{0};
thread_local bool t_bCount = false;

}  // namespace

// The replacement pair is malloc/free on both sides; GCC cannot see that through inlining.
// AddressSanitizer keeps its own operator new (its mismatch checks see across libraries), so
// there the allocation count is not taken.
#if defined(__SANITIZE_ADDRESS__)
#define QC_COUNTING_NEW 0
#else
#define QC_COUNTING_NEW 1
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t ulSize)
{
    if (t_bCount) {
        g_lCounted.fetch_add(1);
    }
    if (void *p = std::malloc(ulSize ? ulSize : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
#endif

namespace {

using looptest::ManualClock;
using looptest::Receiver;
using looptest::Rig;
using looptest::RtpIn;

ManualClock *g_pClock = nullptr;
void release_clock() { g_pClock->release(); }

struct Stepped {
    ManualClock clock;
    Receiver rx;
    std::unique_ptr<Rig> rig;
    Stepped(const char *pcEnc, int iPt, int iMaxPacket = 0)
    {
        g_pClock = &clock;
        rig = std::make_unique<Rig>(pcEnc, iPt, rx.port(), &clock, iMaxPacket);
        rig->on_stop(release_clock);
    }
    ~Stepped()
    {
        rig.reset();
        g_pClock = nullptr;
    }
    // Steps the clock n times by llUs; for each step the packets that arrived after it.
    std::vector<std::vector<RtpIn>> run(int n, int64_t llUs)
    {
        std::vector<std::vector<RtpIn>> v;
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(clock.step(llUs)) << "step " << i;
            v.emplace_back();
            // The loop sleeps again only after sending, and loopback delivers within the send.
            EXPECT_TRUE(clock.wait_asleep()) << "step " << i;
            for (RtpIn p; rx.next(&p, 0);) {
                v.back().push_back(p);
            }
        }
        // Anything still in flight.
        for (RtpIn p; rx.next(&p, 50);) {
            v.back().push_back(p);
        }
        return v;
    }
};

std::vector<RtpIn> flat(const std::vector<std::vector<RtpIn>> &v)
{
    std::vector<RtpIn> o;
    for (const auto &s : v) {
        o.insert(o.end(), s.begin(), s.end());
    }
    return o;
}

TEST(SendLoop, SpeechPacketsByCodec)
{
    struct Case {
        const char *pcName;
        int iPt;
        os_task_ptr_func pfLoop;
        int iBitRate, iFrames, iPayload;
        std::vector<uint8_t> vHeader;   // AMR: CMR and table of contents
    };
    const Case aCases[] = {
        {"PCMU", 0, vServerSendLoopUlaw, 64000, 5, 800, {}},
        {"PCMA", 8, vServerSendLoopAlaw, 64000, 9, 1440, {}},
        {"G726-16", 97, vServerSendLoopG726To16, 16000, 36, 1440, {}},
        {"G726-40", 97, vServerSendLoopG726To40, 40000, 3, 300, {}},
        {"AMR", 97, vServerSendLoopAmr, 12200, 5, 161, {0xF0, 0xBC, 0xBC, 0xBC, 0xBC, 0x3C}},
        {"AMR", 97, vServerSendLoopAmr, 4750, 2, 27, {0xF0, 0x84, 0x04}},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(testing::Message() << c.pcName << " " << c.iBitRate << " x" << c.iFrames);
        Stepped s(c.pcName, c.iPt);
        ASSERT_TRUE(s.rig->ok());
        s.rig->start(c.pfLoop, c.iBitRate, c.iFrames, 8000, 1);
        s.rig->play();
        const auto vSteps = s.run(c.iFrames * 3, 20000);   // 20 ms blocks
        for (size_t i = 0; i < vSteps.size(); ++i) {
            // A packet leaves with the block that completes it, every iFrames x 20 ms.
            EXPECT_EQ(vSteps[i].size(), (i + 1) % static_cast<size_t>(c.iFrames) == 0 ? 1u : 0u) << "step " << i;
        }
        const auto v = flat(vSteps);
        ASSERT_EQ(v.size(), 3u);
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(v[i].ucPt, c.iPt);
            EXPECT_FALSE(v[i].bMarker);
            EXPECT_EQ(static_cast<int>(v[i].vPayload.size()), c.iPayload);
            EXPECT_TRUE(std::equal(c.vHeader.begin(), c.vHeader.end(), v[i].vPayload.begin()));
            if (i > 0) {
                EXPECT_EQ(v[i].ulTs - v[i - 1].ulTs, static_cast<uint32_t>(160 * c.iFrames));
                EXPECT_EQ(static_cast<uint16_t>(v[i].usSeq - v[i - 1].usSeq), 1);
            }
        }
    }
}

TEST(SendLoop, AacFourAccessUnitsPerPacket)
{
    Stepped s("mpeg4-generic/48000", 97);
    ASSERT_TRUE(s.rig->ok());
    s.rig->start(vServerSendLoopAac, 64000, 4, 48000, 1);
    s.rig->play();
    const auto v = flat(s.run(4 * 5, 21334));   // 1024 samples at 48 kHz
    ASSERT_EQ(v.size(), 5u);
    // The encoder's look-ahead holds back the first block's frame: the first packet has three.
    for (size_t i = 0; i < v.size(); ++i) {
        size_t ulData = 0;
        const auto vAus = looptest::aac_au_sizes(v[i].vPayload, &ulData);
        EXPECT_EQ(vAus.size(), i == 0 ? 3u : 4u);
        int iSum = 0;
        for (int n : vAus) {
            iSum += n;
        }
        EXPECT_EQ(ulData + static_cast<size_t>(iSum), v[i].vPayload.size());
        EXPECT_TRUE(v[i].bMarker);
        if (i > 1) {
            EXPECT_EQ(v[i].ulTs - v[i - 1].ulTs, 4096u);
        }
    }
    EXPECT_EQ(v[1].ulTs - v[0].ulTs, 3072u);
}

// A small packet room: AUs that do not fit behind others open the next packet; with a room
// below one AU each goes alone, in fragments. No AU is lost and timestamps stay contiguous.
TEST(SendLoop, AacPacketRoom)
{
    for (int iMaxPacket : {800, 200}) {
        SCOPED_TRACE(iMaxPacket);
        Stepped s("mpeg4-generic/48000", 97, iMaxPacket);
        ASSERT_TRUE(s.rig->ok());
        const int iRoom = rtp_get_payload_length_max(s.rig->entry().pstSession, nullptr, 2, nullptr, nullptr);
        s.rig->start(vServerSendLoopAac, 128000, 4, 48000, 1);
        s.rig->play();
        const auto v = flat(s.run(41, 21334));
        ASSERT_FALSE(v.empty());
        int iAus = 0;
        bool bShortPacket = false;
        uint32_t ulNextTs = v[0].ulTs;
        for (size_t i = 0; i < v.size(); ++i) {
            size_t ulData = 0;
            const auto vAus = looptest::aac_au_sizes(v[i].vPayload, &ulData);
            ASSERT_FALSE(vAus.empty());
            EXPECT_LE(static_cast<int>(v[i].vPayload.size()), iRoom + 2);
            if (i + 1 < v.size() && v[i + 1].ulTs == v[i].ulTs) {
                EXPECT_EQ(vAus.size(), 1u);   // a fragment: the next one carries the same AU
                EXPECT_FALSE(v[i].bMarker);
                continue;
            }
            EXPECT_EQ(v[i].ulTs, ulNextTs);
            ulNextTs = v[i].ulTs + 1024 * static_cast<uint32_t>(vAus.size());
            iAus += static_cast<int>(vAus.size());
            bShortPacket |= i > 0 && vAus.size() < 4;
        }
        // 41 blocks give 40 AUs (the encoder holds the first block's frame back); the packet in
        // progress at the end holds at most three.
        EXPECT_GE(iAus, 37);
        EXPECT_TRUE(bShortPacket);
    }
}

TEST(SendLoop, TeardownBeforePlaySendsNothing)
{
    Receiver rx;
    Rig rig("PCMU", 0, rx.port(), nullptr);
    ASSERT_TRUE(rig.ok());
    rig.start(vServerSendLoopUlaw, 64000, 5, 8000, 1);
    EXPECT_LT(rig.stop(), 1000);
    RtpIn p;
    EXPECT_FALSE(rx.next(&p, 100));
}

// A device that never completes a block and tells when the loop first waits on it.
std::mutex g_mtxWait;
std::condition_variable g_cvWait;
bool g_bWaiting = false;
struct StalledTone : AudioCapturePaced {
    using AudioCapturePaced::AudioCapturePaced;
    void WaitBlock(int64_t llDeadlineUs) override
    {
        {
            std::lock_guard<std::mutex> l(g_mtxWait);
            g_bWaiting = true;
        }
        g_cvWait.notify_all();
        AudioCapturePaced::WaitBlock(llDeadlineUs);
    }
};
AudioCapture *make_stalled(void *)
{
    auto *p = new StalledTone(pstAudioClockSteady());
    p->SetStalled(true);
    return p;
}

TEST(SendLoop, StopWhileTheDeviceStallsEndsTheThread)
{
    Receiver rx;
    Rig rig("PCMU", 0, rx.port(), nullptr);
    ASSERT_TRUE(rig.ok());
    rig.entry().pfCreateCapture = make_stalled;
    rig.start(vServerSendLoopUlaw, 64000, 5, 8000, 1);
    rig.play();
    {
        std::unique_lock<std::mutex> l(g_mtxWait);
        ASSERT_TRUE(g_cvWait.wait_for(l, std::chrono::seconds(5), [] { return g_bWaiting; }));
    }
    EXPECT_LT(rig.stop(), 50);
}

// One second without a read (longer than the 400 ms buffer): the loop resumes at the capture
// position, re-anchors once, and the packets after it are contiguous again.
TEST(SendLoop, StallLongerThanTheBufferReanchorsOnce)
{
    Stepped s("PCMU", 0);
    ASSERT_TRUE(s.rig->ok());
    s.rig->start(vServerSendLoopUlaw, 64000, 5, 8000, 1);
    s.rig->play();
    auto v = flat(s.run(12, 20000));      // two packets, two blocks into the third
    const auto vStall = flat(s.run(1, 1000000));
    const auto vAfter = flat(s.run(20, 20000));
    v.insert(v.end(), vStall.begin(), vStall.end());
    v.insert(v.end(), vAfter.begin(), vAfter.end());
    ASSERT_GE(v.size(), 6u);
    int iJumps = 0;
    for (size_t i = 1; i < v.size(); ++i) {
        const uint32_t ulStep = v[i].ulTs - v[i - 1].ulTs;
        const uint32_t ulCarried = static_cast<uint32_t>(v[i - 1].vPayload.size());   // 1 sample a byte
        if (ulStep != ulCarried) {
            ++iJumps;
            // Skipped: the 1 s stall and the two blocks captured before it (the loop waits for
            // a packet's five blocks before reading; by the re-anchor they are overwritten).
            EXPECT_NEAR(static_cast<double>(ulStep - ulCarried), 8000.0 + 320, 160.0);
        }
    }
    EXPECT_EQ(iJumps, 1);
    // Whole packets again after the re-anchor.
    EXPECT_EQ(v.back().vPayload.size(), 800u);
}

// The tone device whose Lock (on the loop's thread) turns counting on for that thread once the
// test asks for it.
std::atomic<bool> g_bCountOn{false};
struct CountingTone : AudioCapturePaced {
    using AudioCapturePaced::AudioCapturePaced;
    const void *Lock(int iOffset, int iLen) override
    {
        t_bCount = g_bCountOn.load();
        return AudioCapturePaced::Lock(iOffset, iLen);
    }
};
AudioCapture *make_counting(void *pvRig)
{
    auto *pRig = static_cast<Rig *>(pvRig);
    return new CountingTone(pRig->entry().pstClock);
}

TEST(SendLoop, NoAllocationPerBlock)
{
    if (!QC_COUNTING_NEW) {
        GTEST_SKIP() << "the address sanitizer's build keeps its own operator new";
    }
    struct Case {
        const char *pcName;
        int iPt;
        os_task_ptr_func pfLoop;
        int iBitRate, iRate;
        int64_t llStepUs;
    };
    const Case aCases[] = {
        {"PCMU", 0, vServerSendLoopUlaw, 64000, 8000, 20000},
        {"G726-32", 97, vServerSendLoopG726To32, 32000, 8000, 20000},
        {"AMR", 97, vServerSendLoopAmr, 12200, 8000, 20000},
        {"mpeg4-generic/48000", 97, vServerSendLoopAac, 64000, 48000, 21334},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pcName);
        Stepped s(c.pcName, c.iPt);
        ASSERT_TRUE(s.rig->ok());
        s.rig->entry().pfCreateCapture = make_counting;
        s.rig->start(c.pfLoop, c.iBitRate, 4, c.iRate, 1);
        s.rig->play();
        s.run(8, c.llStepUs);   // set-up and the first packets
        g_lCounted = 0;
        g_bCountOn = true;
        const auto v = flat(s.run(40, c.llStepUs));
        g_bCountOn = false;
        EXPECT_GE(v.size(), 9u);
        // Per packet only the payload-format list may be allocated; the C++ side allocates nothing.
        EXPECT_EQ(g_lCounted.load(), 0);
    }
}

TEST(SendLoop, LoopChoiceAtSetup)
{
    struct Case {
        const char *pcName;
        int iPt;
        os_task_ptr_func pfWant;
    };
    const Case aCases[] = {
        {"PCMU", 0, vServerSendLoopUlaw},          {"anything", 8, vServerSendLoopAlaw},
        {"PCMU", 3, nullptr},                      {"AMR", 97, vServerSendLoopAmr},
        {"G726-16", 97, vServerSendLoopG726To16},  {"G726-24", 96, vServerSendLoopG726To24},
        {"G726-32", 97, vServerSendLoopG726To32},  {"G726-40", 120, vServerSendLoopG726To40},
        {"mpeg4-generic", 97, vServerSendLoopAac}, {"MPEG4-GENERIC", 97, nullptr},
        {"amr", 97, nullptr},                      {nullptr, 97, nullptr},
    };
    for (const Case &c : aCases) {
        int iFound = -1;
        EXPECT_EQ(pvAudioServerGetSendFunc(c.pcName, c.iPt, &iFound), c.pfWant) << (c.pcName ? c.pcName : "null") << c.iPt;
        EXPECT_EQ(iFound, c.pfWant != nullptr ? 1 : 0);
    }
}

TEST(SendLoop, AacConfig)
{
    AudioAacConfig st{};
    ASSERT_EQ(iGetAacConfig(48000, 1, &st), 0);
    EXPECT_EQ(st.ulProfileLevelId, 41u);
    EXPECT_EQ(st.aucConfig[0], 0x11);
    EXPECT_EQ(st.aucConfig[1], 0x88);
    ASSERT_EQ(iGetAacConfig(16000, 2, &st), 0);
    EXPECT_EQ(st.ulProfileLevelId, 40u);
    EXPECT_EQ(st.aucConfig[0], 0x14);
    EXPECT_EQ(st.aucConfig[1], 0x10);
    EXPECT_EQ(st.iConfigLen, 2);
    EXPECT_EQ(iGetAacConfig(44000, 1, &st), -1);
}

}  // namespace
