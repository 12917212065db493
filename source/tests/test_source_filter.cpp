// The stream-source filter's core with fake viewers: start order and viewer choice, the
// HRESULT of every control call, the pins' formats and buffer sizes, FillBuffer rules, and the
// pin stop that waits out a FillBuffer in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scripted_peer.h"
#include "source_filter.h"
#include "viewer_common.h"
#include "viewer_file.h"
#include "viewer_fixtures.h"

namespace {

// Runs the real filter core against fakes. The factory, the viewer and the shell append to one
// Log, so a single vector shows the order of events across them, while vMessages fills separately
// through the debug sink. A Filter sets up one such world: it publishes its plan through g_pPlan,
// the core calls fake_factory during a start, and that turns the plan into a FakeViewer the tests
// can then steer. The Log has to outlive the core, because the viewer still writes to it while it
// is being destroyed.
struct Log {
    std::vector<std::string> vCalls;
    std::vector<std::string> vMessages;
};

// A viewer that records what the filter asks of it and answers as told.
class FakeViewer : public QuarelViewer, public ViewerCommon {
public:
    // Keeps its own copy of the seams, because iStopViewer calls pfPinStop long after the factory
    // call that supplied them has returned.
    FakeViewer(Log *pLog, const ViewerParam *pstParam, const ViewerSeams &stSeams, void *pvFilter)
        : ViewerCommon(pstParam, nullptr, nullptr, stSeams.stSink), m_pLog(pLog), m_stSeams(stSeams),
          m_pvFilter(pvFilter)
    {
    }
    // The optional flag lets a test see the destruction itself. Whatever m_pbDestroyed points to
    // must still exist when the core lets go of the viewer.
    ~FakeViewer() override
    {
        m_pLog->vCalls.push_back("destroyed");
        if (m_pbDestroyed != nullptr) {
            *m_pbDestroyed = true;
        }
    }
    int iStartViewer() override { return call("iStartViewer", 0); }
    int iStartReceive() override { return call("iStartReceive", 0); }
    int iGetMediaConf(VideoConf *pstVideo, AudioConf *pstAudio) override
    {
        m_pLog->vCalls.push_back("iGetMediaConf");
        *pstVideo = m_stVideo;
        *pstAudio = m_stAudio;
        // The records are filled even when this is a failure, so a failing start shows that the
        // core goes by the result and not by the sizes it was handed.
        return m_iMediaResult;
    }
    int iStopViewer() override
    {
        m_pLog->vCalls.push_back("iStopViewer");
        // The session's end tells the pins, as the live viewer does.
        if (m_stSeams.pfPinStop != nullptr) {
            m_stSeams.pfPinStop(m_pvFilter);
            // Logged after the seam has returned, so "pin stop" stands between "iStopViewer" and
            // "destroyed" only if the pins were told while the viewer still existed.
            m_pLog->vCalls.push_back("pin stop");
        }
        return 0;
    }
    int iStartRecording() override { return call("iStartRecording", m_iRecordResult); }
    int iTermRecording() override { return call("iTermRecording", m_iRecordResult); }
    // Answers the full buffer size on success and the configured result otherwise. With
    // m_iVideoResult 1 and a 4096-byte buffer it returns 4096; with 0 or -1 it returns that value
    // and leaves the buffer and the overlay record untouched.
    int iGetVideoFrame(uint8_t *pucBuffer, int iSize, int iPitch, OverlayInfo *pstOverlay) override
    {
        m_iVideoCalls++;
        m_iLastPitch = iPitch;
        // The hook runs on the caller's thread after the call is counted and before the buffer is
        // written, so a test can hold a FillBuffer inside the viewer.
        if (m_pfBlock) {
            m_pfBlock();
        }
        if (m_iVideoResult > 0) {
            memset(pucBuffer, 0x5A, static_cast<size_t>(iSize));
            pstOverlay->iChanged = m_iOverlayChanged;
        }
        return m_iVideoResult > 0 ? iSize : m_iVideoResult;
    }
    // Zero counts as success here, unlike in iGetVideoFrame: the default m_iAudioResult of 0 fills
    // the whole buffer, and only a negative value is a failure.
    int iGetAudioFrame(uint8_t *pucBuffer, int iSize) override
    {
        m_iAudioCalls++;
        if (m_iAudioResult >= 0) {
            memset(pucBuffer, 0x11, static_cast<size_t>(iSize));
            return iSize;
        }
        return m_iAudioResult;
    }

    VideoConf m_stVideo{1, 1920, 1080};
    AudioConf m_stAudio{1, 48000, 2};
    int m_iMediaResult = 0;
    int m_iRecordResult = 0;
    int m_iVideoResult = 1;
    int m_iAudioResult = 0;
    int m_iOverlayChanged = 0;
    // The call counters are atomic because PinStopWaitsOutAFillBufferInProgress fills from a
    // second thread.
    std::atomic<int> m_iVideoCalls{0};
    std::atomic<int> m_iAudioCalls{0};
    int m_iLastPitch = -1;
    std::function<void()> m_pfBlock;
    bool *m_pbDestroyed = nullptr;

private:
    int call(const char *pcName, int iResult)
    {
        m_pLog->vCalls.push_back(pcName);
        return iResult;
    }
    Log *m_pLog;
    ViewerSeams m_stSeams;
    void *m_pvFilter;
};

// What the next factory call makes, and what it was asked.
struct FactoryPlan {
    Log *pLog = nullptr;
    bool bFail = false;
    VideoConf stVideo{1, 1920, 1080};
    AudioConf stAudio{1, 48000, 2};
    int iMediaResult = 0;
    int iRecordResult = 0;
    FakeViewer *pMade = nullptr;
    int iKind = 0;
    void *pvFilter = nullptr;
    ViewerSeams stSeams{};
};
// The factory's parameters have no place for test data, so the plan reaches it through this
// pointer. Each new Filter overwrites it: while two Filters exist, a start on either one would use
// the newer one's plan.
FactoryPlan *g_pPlan = nullptr;

// Returns a viewer allocated with new, which the core takes over and destroys on a stop or in its
// own destructor. The plan and its pLog must be set before the start, as neither is checked here.
QuarelViewer *fake_factory(int iKind, const ViewerExParam *, const ViewerCallback *, const ViewerParam *pstParam,
                           void *pvFilter, const ViewerSeams *pstSeams)
{
    g_pPlan->pLog->vCalls.push_back("create " + std::to_string(iKind));
    g_pPlan->iKind = iKind;
    g_pPlan->pvFilter = pvFilter;
    g_pPlan->stSeams = *pstSeams;
    // Comes after the recording above, so a test can still read what was asked for when the
    // factory makes nothing.
    if (g_pPlan->bFail) {
        return nullptr;
    }
    auto *p = new FakeViewer(g_pPlan->pLog, pstParam, *pstSeams, pvFilter);
    // The planned answers are set before the core sees the viewer. A change to the plan after the
    // start has no effect on it; tests then have to change the viewer's own fields.
    p->m_stVideo = g_pPlan->stVideo;
    p->m_stAudio = g_pPlan->stAudio;
    p->m_iMediaResult = g_pPlan->iMediaResult;
    p->m_iRecordResult = g_pPlan->iRecordResult;
    g_pPlan->pMade = p;
    return p;
}

// An overlay layer whose creation succeeds or fails as told. pvDraw hands out the address of a
// member, which is valid only as long as the layer lives.
class FakeLayer : public SourceOverlayLayer {
public:
    explicit FakeLayer(int iCreateResult) : m_iCreateResult(iCreateResult) {}
    int iCreate(int, int) override { return m_iCreateResult; }
    void *pvDraw(const OverlayInfo &) override { return &m_iBitmap; }
    int m_iBitmap = 42;

private:
    int m_iCreateResult;
};

class FakeShell : public SourceShell {
public:
    explicit FakeShell(Log *pLog) : m_pLog(pLog) {}
    // The attempt is logged even when it is refused, and m_bFailPins refuses video and audio pins
    // alike.
    int iAddPin(SourcePinCore *, bool bVideo) override
    {
        m_pLog->vCalls.push_back(bVideo ? "video pin" : "audio pin");
        return m_bFailPins ? -1 : 0;
    }
    std::unique_ptr<SourceOverlayLayer> pMakeOverlayLayer() override
    {
        return m_iLayer == 2 ? nullptr : std::make_unique<FakeLayer>(m_iLayer);
    }
    bool m_bFailPins = false;
    int m_iLayer = 0;   // 0 a layer, -1 a failing one, 2 none

private:
    Log *m_pLog;
};

// Debug sink callback. The pointer is the Log that was paired with this function in the
// ViewerDebugSink.
void collect(void *pv, const char *pcText)
{
    static_cast<Log *>(pv)->vMessages.emplace_back(pcText);
}

// The member order matters: stLog, stPlan and stShell stand before pCore, so they are destroyed
// after it. The core's destructor stops a live viewer, which still writes to the log and reaches
// the pins.
struct Filter {
    Log stLog;
    FactoryPlan stPlan;
    FakeShell stShell{&stLog};
    std::unique_ptr<QuarelStreamSourceCore> pCore;
    ViewerParam stParam{};
    ViewerCallback stCallback{};
    std::vector<int> vCallbackTypes;

    Filter()
    {
        stPlan.pLog = &stLog;
        g_pPlan = &stPlan;
        pCore = std::make_unique<QuarelStreamSourceCore>(&stShell, ViewerSeams{}, fake_factory,
                                                         ViewerDebugSink{collect, &stLog}, SourceLockSeam{});
        stParam.iMessageBoxLevel = 5;
        stCallback.pvUserData = this;
        // Without captures the lambda converts to a plain function pointer, so the Filter travels
        // in pvUserData instead.
        stCallback.pfnCallback = [](int iType, void *pv, void *) {
            static_cast<Filter *>(pv)->vCallbackTypes.push_back(iType);
            return 0;
        };
    }
    int32_t start() { return pCore->iStartStreamSource(&stParam, &stCallback); }
    // The cast holds only because fake_factory makes each viewer of this core. It gives null when
    // no viewer exists, so call it after a start and before the stop.
    FakeViewer *viewer() { return static_cast<FakeViewer *>(pCore->pViewer()); }
};

TEST(SourceFilter, StartOrderMakesPinsBetweenMediaConfAndReceive)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    // The order follows from what each step needs: iGetMediaConf tells which pins to make and
    // their sizes, and both pins exist before iStartReceive.
    EXPECT_EQ(f.stLog.vCalls, (std::vector<std::string>{"create 1", "iStartViewer", "iGetMediaConf", "video pin",
                                                         "audio pin", "iStartReceive"}));
    // The viewer gets the filter for its pin stop, and the filter's debug sink.
    EXPECT_EQ(f.stPlan.pvFilter, f.pCore.get());
    EXPECT_EQ(f.stPlan.stSeams.pfPinStop, &QuarelStreamSourceCore::vPinStopSeam);
    EXPECT_EQ(f.stPlan.stSeams.stSink.pvUser, &f.stLog);
    EXPECT_EQ(f.pCore->iDebugLevel(), 5);

    // Cleared so that the next comparison sees the calls of the stop alone.
    f.stLog.vCalls.clear();
    EXPECT_EQ(f.pCore->iStopStreamSource(), SOURCE_S_OK);
    EXPECT_EQ(f.stLog.vCalls, (std::vector<std::string>{"iStopViewer", "pin stop", "destroyed"}));
    EXPECT_EQ(f.pCore->pViewer(), nullptr);
    // The pins stay until the filter goes, ended.
    ASSERT_NE(f.pCore->pVideoPin(), nullptr);
    EXPECT_TRUE(f.pCore->pVideoPin()->bStopped());
    EXPECT_TRUE(f.pCore->pAudioPin()->bStopped());
}

TEST(SourceFilter, RecordFileStatePicksTheViewerKind)
{
    struct {
        int iState;
        int iKind;
    } const kCases[] = {{VIEWER_PARAM_ABSENT, VIEWER_KIND_STREAM},
                        {VIEWER_PARAM_GIVEN, VIEWER_KIND_FILE},
                        {VIEWER_PARAM_TOO_LONG, VIEWER_KIND_FILE}};
    for (const auto &c : kCases) {
        Filter f;
        f.stParam.iRecordFileState = c.iState;
        // The result is not looked at, since only the requested kind matters. Each case has its
        // own Filter because a second start beside a live viewer is refused.
        f.start();
        EXPECT_EQ(f.stPlan.iKind, c.iKind) << "state " << c.iState;
    }
}

// The filter's own factory: a record file name (too long included) makes the recording player,
// which reads the recording while the filter asks for the media configuration; the recording
// calls reach it and it accepts them without recording.
TEST(SourceFilter, DefaultFactoryPlaysARecordFile)
{
    struct {
        int iState;
        const char *pcMessage;
    } const kCases[] = {{VIEWER_PARAM_GIVEN, "Record file open error.(/nonexistent/qc-zusource/missing.txt)"},
                        {VIEWER_PARAM_TOO_LONG, "Viewer:Argument error:[Record file name(length over)]"}};
    for (const auto &c : kCases) {
        Log stLog;
        FakeShell stShell{&stLog};
        // A null factory makes the core use its own. No FakeViewer exists here, so only the shell
        // could write to vCalls.
        QuarelStreamSourceCore core(&stShell, ViewerSeams{}, nullptr, ViewerDebugSink{collect, &stLog},
                                    SourceLockSeam{});
        ViewerParam stParam{};
        stParam.iMessageBoxLevel = 1;
        stParam.iMessageBoxLevelState = VIEWER_PARAM_GIVEN;
        snprintf(stParam.caRecordPath, sizeof(stParam.caRecordPath), "/nonexistent/qc-zusource/");
        stParam.iRecordPathState = VIEWER_PARAM_GIVEN;
        snprintf(stParam.caRecordFile, sizeof(stParam.caRecordFile), "missing.txt");
        // The state decides, not the text: the name is the same short "missing.txt" in both cases,
        // yet the too-long state yields the argument error and no attempt to open the file is
        // reported.
        stParam.iRecordFileState = c.iState;
        const ViewerCallback stCallback{};
        EXPECT_EQ(core.iStartStreamSource(&stParam, &stCallback), SOURCE_E_FAIL) << c.iState;
        // A failed start leaves its viewer in place. That is why the recording calls below have
        // something to reach, and why the stop is still needed to remove it.
        EXPECT_NE(dynamic_cast<QuarelFileViewer *>(core.pViewer()), nullptr) << c.iState;
        EXPECT_NE(std::find(stLog.vMessages.begin(), stLog.vMessages.end(), c.pcMessage), stLog.vMessages.end())
            << c.iState;
        EXPECT_TRUE(stLog.vCalls.empty()) << "no pins";
        EXPECT_EQ(core.iStartRecording(), SOURCE_S_OK);
        EXPECT_EQ(core.iTermRecording(), SOURCE_S_OK);
        EXPECT_EQ(core.iStopStreamSource(), SOURCE_S_OK);
        EXPECT_EQ(core.pViewer(), nullptr);
    }
}

// The start waits for the camera's SDP holding the filter lock: a stop from the control's
// other thread still ends it against a camera that never answers DESCRIBE, within two seconds,
// and the start answers E_FAIL.
TEST(SourceFilter, StopEndsAStartWaitingForASilentCamera)
{
    client_test::ScriptedPeer peer;
    Log stLog;
    FakeShell stShell{&stLog};
    QuarelStreamSourceCore core(&stShell, ViewerSeams{}, nullptr, ViewerDebugSink{collect, &stLog}, SourceLockSeam{});
    ViewerParam stParam = viewtest::good_param();
    VT_TEXT(stParam, Url, ("rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/stream").c_str());
    const ViewerCallback stCallback{};
    // The start blocks, so it runs on a second thread. The future is declared after the core and
    // its destructor waits for the task, so the core cannot go away under a start that is still
    // running.
    auto fut = std::async(std::launch::async, [&] { return core.iStartStreamSource(&stParam, &stCallback); });
    const int iConn = peer.accept_conn();
    ASSERT_GE(iConn, 0);
    // Reading the DESCRIBE proves that the start has got as far as waiting for the answer. Without
    // this step the stop could run before there was anything to end.
    EXPECT_NE(peer.read_message(iConn).find("DESCRIBE"), std::string::npos);
    const int64_t llStop = client_test::now_ms();
    EXPECT_EQ(core.iStopStreamSource(), SOURCE_S_OK);
    EXPECT_LT(client_test::now_ms() - llStop, 2000);
    // get() alone would wait without limit, so the start first has five seconds to finish.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), SOURCE_E_FAIL);
    // Here the stop has already removed the viewer, whereas a start that fails by itself keeps it
    // until a stop.
    EXPECT_EQ(core.pViewer(), nullptr);
    EXPECT_TRUE(stLog.vCalls.empty()) << "no pins";
}

TEST(SourceFilter, NullRecordsAreRefusedAndCreateNothing)
{
    Filter f;
    EXPECT_EQ(f.pCore->iStartStreamSource(nullptr, &f.stCallback), SOURCE_E_INVALIDARG);
    EXPECT_EQ(f.pCore->iStartStreamSource(&f.stParam, nullptr), SOURCE_E_INVALIDARG);
    EXPECT_EQ(f.pCore->iSetExtraParam(nullptr), SOURCE_E_INVALIDARG);
    EXPECT_EQ(f.pCore->iChangeParam(nullptr), SOURCE_E_INVALIDARG);
    // The refusal comes before the factory: even "create" was not logged.
    EXPECT_TRUE(f.stLog.vCalls.empty());
    EXPECT_EQ(f.pCore->pViewer(), nullptr);
}

TEST(SourceFilter, NoViewerIsOutOfMemory)
{
    Filter f;
    f.stPlan.bFail = true;
    EXPECT_EQ(f.start(), SOURCE_E_OUTOFMEMORY);
    EXPECT_EQ(f.stLog.vMessages, (std::vector<std::string>{}));   // level 0 until a viewer took the record
}

TEST(SourceFilter, MediaConfFailureKeepsTheViewerUntilStop)
{
    Filter f;
    f.stParam.iMessageBoxLevel = 3;
    f.stPlan.iMediaResult = VIEWER_E_FAIL;
    EXPECT_EQ(f.start(), SOURCE_E_FAIL);
    // The record's level has been taken over by now, so a start that fails after the viewer was
    // made can report why.
    EXPECT_EQ(f.stLog.vMessages, (std::vector<std::string>{"iStartStreamSource @ iGetMediaConf() hr != S_OK"}));
    EXPECT_EQ(f.pCore->pVideoPin(), nullptr);
    ASSERT_NE(f.pCore->pViewer(), nullptr);
    // The flag is declared after f and so dies before it. The stop below therefore has to destroy
    // the viewer while the flag still exists.
    bool bDestroyed = false;
    f.viewer()->m_pbDestroyed = &bDestroyed;
    EXPECT_EQ(f.pCore->iStopStreamSource(), SOURCE_S_OK);
    EXPECT_TRUE(bDestroyed);
}

// Having neither video nor audio is no error: the start succeeds and simply makes no pins.
TEST(SourceFilter, NoMediaGivesNoPinsAndSucceeds)
{
    Filter f;
    f.stPlan.stVideo = VideoConf{};
    f.stPlan.stAudio = AudioConf{};
    EXPECT_EQ(f.start(), SOURCE_S_OK);
    EXPECT_EQ(f.pCore->pVideoPin(), nullptr);
    EXPECT_EQ(f.pCore->pAudioPin(), nullptr);
}

TEST(SourceFilter, PinThatCannotBeAddedIsOutOfMemory)
{
    Filter f;
    f.stShell.m_bFailPins = true;
    EXPECT_EQ(f.start(), SOURCE_E_OUTOFMEMORY);
    // The refused pin is not kept. Video is added before audio, so the start ends at the video pin
    // and the message names that one.
    EXPECT_EQ(f.pCore->pVideoPin(), nullptr);
    EXPECT_EQ(f.stLog.vMessages.back(), "iStartStreamSource @ m_pstVideoPin == NULL");
}

TEST(SourceFilter, SecondStartWhileAViewerLivesFailsAndChangesNothing)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    QuarelViewer *pFirst = f.pCore->pViewer();
    SourceVideoPinCore *pPin = f.pCore->pVideoPin();
    f.stLog.vCalls.clear();
    EXPECT_EQ(f.start(), SOURCE_E_FAIL);
    // The plan would have allowed another viewer, so an empty log shows that the start was refused
    // before the factory and that the live viewer was not called either.
    EXPECT_TRUE(f.stLog.vCalls.empty());
    EXPECT_EQ(f.pCore->pViewer(), pFirst);
    EXPECT_EQ(f.pCore->pVideoPin(), pPin);
}

TEST(SourceFilter, StartAfterStopStreamsThroughTheSamePins)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    SourceVideoPinCore *pPin = f.pCore->pVideoPin();
    f.pCore->iStopStreamSource();
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    EXPECT_EQ(f.pCore->pVideoPin(), pPin);
    std::vector<uint8_t> v(64);
    SourceSample st{v.data(), 64, 0, 0};
    // The stop had marked this pin as ended. S_OK shows that the new start opened it again,
    // although it was not made anew.
    EXPECT_EQ(pPin->iFillBuffer(&st), SOURCE_S_OK);
    // This is the second viewer, whose counter began at 0, so 1 proves that the old pin now draws
    // from the new viewer.
    EXPECT_EQ(f.viewer()->m_iVideoCalls.load(), 1);
}

TEST(SourceFilter, RecordingAndParameterCalls)
{
    Filter f;
    EXPECT_EQ(f.pCore->iStartRecording(), SOURCE_S_OK);   // no viewer yet
    EXPECT_EQ(f.pCore->iTermRecording(), SOURCE_S_OK);
    EXPECT_EQ(f.pCore->iChangeParam(&f.stParam), SOURCE_S_OK);
    // Has to be set before the start, because the factory copies it into the viewer when it makes
    // one. The later change goes to the viewer directly.
    f.stPlan.iRecordResult = -1;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    EXPECT_EQ(f.pCore->iStartRecording(), SOURCE_E_FAIL);
    EXPECT_EQ(f.pCore->iTermRecording(), SOURCE_E_FAIL);
    EXPECT_EQ(f.stLog.vMessages, (std::vector<std::string>{"m_pstViewer->iStartRecording() = Error",
                                                            " m_pstViewer->iTermRecording() = Error"}));
    // A positive result counts as success too; it was the negative one above that became E_FAIL.
    f.viewer()->m_iRecordResult = 1;
    EXPECT_EQ(f.pCore->iStartRecording(), SOURCE_S_OK);
    // A live change reaches the viewer's parameter copy.
    ViewerParam st{};
    st.iVideoPlayInfoStringSize = 24;
    st.iVideoPlayInfoStringSizeState = VIEWER_PARAM_GIVEN;
    EXPECT_EQ(f.pCore->iChangeParam(&st), SOURCE_S_OK);
    EXPECT_EQ(f.viewer()->iPlayInfoStringSize(), 24);
}

TEST(SourceFilter, GetStateWhilePausedCannotCue)
{
    // Only a successful state query is changed by the pause. An error such as E_POINTER passes
    // through, so the pause cannot hide it.
    EXPECT_EQ(QuarelStreamSourceCore::iGetStateResult(SOURCE_S_OK, true), SOURCE_VFW_S_CANT_CUE);
    EXPECT_EQ(QuarelStreamSourceCore::iGetStateResult(SOURCE_S_OK, false), SOURCE_S_OK);
    EXPECT_EQ(QuarelStreamSourceCore::iGetStateResult(SOURCE_E_POINTER, true), SOURCE_E_POINTER);
    EXPECT_EQ(QuarelStreamSourceCore::iPinStopCallBack(nullptr), -1);
}

TEST(SourceFilter, DestroyingTheFilterStopsALiveViewerFirst)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    bool bDestroyed = false;
    f.viewer()->m_pbDestroyed = &bDestroyed;
    f.stLog.vCalls.clear();
    // Runs the core's destructor while the log and the plan in f still exist, without an explicit
    // stop before it.
    f.pCore.reset();
    EXPECT_TRUE(bDestroyed);
    // The viewer's pin stop reached pins that were still there.
    EXPECT_EQ(f.stLog.vCalls, (std::vector<std::string>{"iStopViewer", "pin stop", "destroyed"}));
}

// ---- pins ----

TEST(SourcePins, FullHdVideoAndStereoAudioFormats)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    SourceVideoPinCore *pVideo = f.pCore->pVideoPin();
    const SourceVideoFormat stV = pVideo->stMediaType();
    EXPECT_EQ(stV.biSize, 40u);
    EXPECT_EQ(stV.biWidth, 1920);
    // A negative height marks a top-down bitmap, with the first row in memory being the top one.
    EXPECT_EQ(stV.biHeight, -1080);
    EXPECT_EQ(stV.biPlanes, 1);
    EXPECT_EQ(stV.biBitCount, 32);
    EXPECT_EQ(stV.biCompression, 0u);
    // 1920 * 1080 pixels at 4 bytes each make 8294400.
    EXPECT_EQ(stV.biSizeImage, 8294400u);
    int iCount = 0, iSize = 0;
    // With 0 as the connected size, the pin falls back on the image size of its own format.
    pVideo->vBufferRequest(0, &iCount, &iSize);
    EXPECT_EQ(iCount, 1);
    EXPECT_EQ(iSize, 8294400);
    // A connected type of another size (the size is not checked) is what the buffer holds.
    pVideo->vBufferRequest(1280 * 720 * 4, &iCount, &iSize);
    EXPECT_EQ(iSize, 1280 * 720 * 4);

    SourceAudioPinCore *pAudio = f.pCore->pAudioPin();
    const SourceAudioFormat stA = pAudio->stMediaType();
    EXPECT_EQ(stA.wFormatTag, 1);
    EXPECT_EQ(stA.nChannels, 2);
    EXPECT_EQ(stA.nSamplesPerSec, 48000u);
    // Two channels of 16 bits make 4 bytes per sample frame, and 48000 frames of 4 bytes make the
    // 192000 bytes per second below.
    EXPECT_EQ(stA.nBlockAlign, 4);
    EXPECT_EQ(stA.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(stA.wBitsPerSample, 16);
    EXPECT_EQ(stA.cbSize, 0);
    pAudio->vBufferRequest(0, &iCount, &iSize);
    EXPECT_EQ(iCount, 4);
    // 4096 bytes are 1024 stereo frames of 4 bytes. The 8 kHz mono pin of the next test gets 2048
    // bytes, which are again 1024 frames, of 2 bytes each.
    EXPECT_EQ(iSize, 4096);
}

TEST(SourcePins, DummyAudioIsSilentEightKilohertzMono)
{
    Filter f;
    f.stPlan.stAudio = AudioConf{};
    f.stPlan.stVideo = VideoConf{};
    const ViewerExParam stEx{0, 0, 1, VIEWER_PARAM_GIVEN};
    // Must come before the start, since that is when the pins are made.
    ASSERT_EQ(f.pCore->iSetExtraParam(&stEx), SOURCE_S_OK);
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    EXPECT_EQ(f.pCore->pVideoPin(), nullptr);
    SourceAudioPinCore *pAudio = f.pCore->pAudioPin();
    ASSERT_NE(pAudio, nullptr);
    EXPECT_EQ(pAudio->iRate(), 8000);
    EXPECT_EQ(pAudio->iChannels(), 1);
    EXPECT_EQ(pAudio->iBufferSize(), 2048);
    // Filled with a value other than zero, so the count of 2048 zeros below proves that the pin
    // wrote every byte.
    std::vector<uint8_t> v(2048, 0xEE);
    SourceSample st{v.data(), 2048, 0, 0};
    EXPECT_EQ(pAudio->iFillBuffer(&st), SOURCE_S_OK);
    EXPECT_EQ(st.iActual, 2048);
    EXPECT_EQ(std::count(v.begin(), v.end(), 0), 2048);
    // The silence comes from the pin itself; the viewer is never asked for audio it does not have.
    EXPECT_EQ(f.viewer()->m_iAudioCalls.load(), 0);

    // Given but zero, or a value without its state: no pin.
    for (const ViewerExParam &stOff : {ViewerExParam{0, 0, 0, VIEWER_PARAM_GIVEN}, ViewerExParam{0, 0, 1, 0}}) {
        Filter g;
        g.stPlan.stAudio = AudioConf{};
        g.pCore->iSetExtraParam(&stOff);
        g.start();
        EXPECT_EQ(g.pCore->pAudioPin(), nullptr);
    }
}

// Builds the pins directly, without a filter. A constructor cannot return a failure, so the pin
// keeps it for iCreateResult, where its maker has to look.
TEST(SourcePins, DefaultVideoSizeAndLayerFailure)
{
    Log stLog;
    SourceVideoPinCore stPin(nullptr, VideoConf{0, 1920, 1080}, ViewerCallback{}, std::make_unique<FakeLayer>(-1), 3,
                             ViewerDebugSink{collect, &stLog}, SourceLockSeam{});
    // The leading 0 says there is no video configuration, so the 1920 x 1080 beside it is ignored
    // and the default size is used.
    EXPECT_EQ(stPin.iWidth(), 640);
    EXPECT_EQ(stPin.iHeight(), 480);
    EXPECT_EQ(stPin.iCreateResult(), SOURCE_E_FAIL);
    EXPECT_EQ(stLog.vMessages, (std::vector<std::string>{
                                   "QuarelStreamSourceVideoPin::QuarelStreamSourceVideoPin @ iCreateBmpLayer() hr != S_OK"}));
    // No layer at all is accepted, unlike a layer that fails to create itself.
    SourceVideoPinCore stNoLayer(nullptr, VideoConf{1, 320, 240}, ViewerCallback{}, nullptr, 3, ViewerDebugSink{},
                                 SourceLockSeam{});
    EXPECT_EQ(stNoLayer.iCreateResult(), SOURCE_S_OK);
}

TEST(SourcePins, CheckMediaTypeTable)
{
    SourceVideoPinCore stVideo(nullptr, VideoConf{1, 320, 240}, ViewerCallback{}, nullptr, 0, ViewerDebugSink{},
                               SourceLockSeam{});
    SourceAudioPinCore stAudio(nullptr, AudioConf{1, 8000, 1}, 0, ViewerDebugSink{}, SourceLockSeam{});
    using M = SourceMajor;
    using S = SourceSubtype;
    // Video accepts Rgb32 only with both flags set. Audio accepts Pcm and needs just the first
    // flag: {true, false} passes, {false, true} does not. The last number is the height, and this
    // 240-line pin accepts -240 as well as 480.
    struct {
        SourceMediaType st;
        int32_t hrVideo, hrAudio;
    } const kCases[] = {
        {{M::Video, S::Rgb32, true, true, 0xe436eb7e, 0x05589f80, -240}, SOURCE_S_OK, SOURCE_E_INVALIDARG},
        {{M::Video, S::Rgb32, true, true, 0, 0, 480}, SOURCE_S_OK, SOURCE_E_INVALIDARG},   // size not checked
        {{M::Video, S::Rgb32, false, true, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_E_INVALIDARG},
        {{M::Video, S::Rgb32, true, false, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_E_INVALIDARG},
        {{M::Video, S::Other, true, true, 0x32595559, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_E_INVALIDARG},
        {{M::Audio, S::Rgb32, true, true, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_E_INVALIDARG},
        {{M::Audio, S::Pcm, true, true, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_S_OK},
        {{M::Audio, S::Pcm, true, false, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_S_OK},
        {{M::Audio, S::Pcm, false, true, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_E_INVALIDARG},
        {{M::Other, S::Pcm, true, true, 0, 0, 0}, SOURCE_E_INVALIDARG, SOURCE_E_INVALIDARG},
    };
    int i = 0;
    for (const auto &c : kCases) {
        EXPECT_EQ(stVideo.iCheckMediaType(&c.st), c.hrVideo) << "case " << i;
        EXPECT_EQ(stAudio.iCheckMediaType(&c.st), c.hrAudio) << "case " << i;
        i++;
    }
    // A missing type is told apart from an unsuitable one: E_POINTER instead of E_INVALIDARG.
    EXPECT_EQ(stVideo.iCheckMediaType(nullptr), SOURCE_E_POINTER);
    EXPECT_EQ(stAudio.iCheckMediaType(nullptr), SOURCE_E_POINTER);
}

// The arguments are the allocator's result, the size asked for and the size obtained. More than
// asked is fine, one byte less fails, and an error from the allocator is passed on unchanged.
TEST(SourcePins, DecideBufferSizeResults)
{
    EXPECT_EQ(SourcePinCore::iDecideBufferSize(SOURCE_S_OK, 4096, 4096), SOURCE_S_OK);
    EXPECT_EQ(SourcePinCore::iDecideBufferSize(SOURCE_S_OK, 4096, 8192), SOURCE_S_OK);
    EXPECT_EQ(SourcePinCore::iDecideBufferSize(SOURCE_S_OK, 4096, 4095), SOURCE_E_FAIL);
    EXPECT_EQ(SourcePinCore::iDecideBufferSize(SOURCE_E_OUTOFMEMORY, 4096, 4096), SOURCE_E_OUTOFMEMORY);
}

TEST(SourcePins, VideoFillBufferRules)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    SourceVideoPinCore *pVideo = f.pCore->pVideoPin();
    FakeViewer *pViewer = f.viewer();
    std::vector<uint8_t> v(4096);
    // The fields are the buffer, its size, the row pitch and the number of bytes written, which
    // the pin fills in.
    SourceSample st{v.data(), 4096, 2048, 0};
    EXPECT_EQ(pVideo->iFillBuffer(nullptr), SOURCE_E_POINTER);
    EXPECT_EQ(pVideo->iFillBuffer(&st), SOURCE_S_OK);
    EXPECT_EQ(st.iActual, 4096);
    EXPECT_EQ(pViewer->m_iLastPitch, 2048);   // the renderer's new row pitch reaches the viewer
    EXPECT_TRUE(f.vCallbackTypes.empty());    // overlay unchanged: nothing handed over
    pViewer->m_iOverlayChanged = 1;
    EXPECT_EQ(pVideo->iFillBuffer(&st), SOURCE_S_OK);
    EXPECT_EQ(f.vCallbackTypes, (std::vector<int>{VIEWER_CALLBACK_OVERLAY}));
    // No frame (0) and a failure (-1) give the pin's caller the same answer, S_FALSE.
    pViewer->m_iVideoResult = 0;
    EXPECT_EQ(pVideo->iFillBuffer(&st), SOURCE_S_FALSE);
    pViewer->m_iVideoResult = -1;
    EXPECT_EQ(pVideo->iFillBuffer(&st), SOURCE_S_FALSE);

    SourceAudioPinCore *pAudio = f.pCore->pAudioPin();
    SourceSample stA{v.data(), 4096, 0, 0};
    // The viewer's audio result is still 0 here, which is a success for audio although the same
    // value means no frame for video.
    EXPECT_EQ(pAudio->iFillBuffer(&stA), SOURCE_S_OK);
    EXPECT_EQ(stA.iActual, 4096);
    pViewer->m_iAudioResult = -1;
    EXPECT_EQ(pAudio->iFillBuffer(&stA), SOURCE_S_FALSE);
    EXPECT_EQ(f.stLog.vMessages.back(), "QuarelStreamSourceAudioPin::FillBuffer() # iGetAudioFrame = NG");
}

// The stop is called while the video pin's thread is inside the viewer: it returns only after
// that FillBuffer did, and every later FillBuffer of both pins answers S_FALSE at once.
TEST(SourcePins, PinStopWaitsOutAFillBufferInProgress)
{
    Filter f;
    ASSERT_EQ(f.start(), SOURCE_S_OK);
    SourceVideoPinCore *pVideo = f.pCore->pVideoPin();
    SourceAudioPinCore *pAudio = f.pCore->pAudioPin();
    FakeViewer *pViewer = f.viewer();

    // Each thread takes the next number once its call has returned, so the stored values 1 and 2
    // show which call came back first.
    std::atomic<int> iOrder{0};
    std::atomic<int> iFillDone{0}, iStopDone{0};
    std::atomic<bool> bInside{false};
    pViewer->m_pfBlock = [&] {
        bInside.store(true);
        // Holds the frame until the stop has begun (bounded), then a little longer.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // This relies on the stop marking the pin as ended before it waits for the fill. If the
        // mark came only after the wait, the loop would run to its ten-second limit.
        while (!pVideo->bStopped() && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::yield();
        }
        // Gives a stop that does not wait the time to return first and take number 1, which the
        // order check would then show.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    std::vector<uint8_t> v(1024);
    std::thread tPin([&] {
        SourceSample st{v.data(), 1024, 0, 0};
        pVideo->iFillBuffer(&st);
        iFillDone.store(++iOrder);
    });
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bInside.load() && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::yield();
    }
    // The stop may begin only once the fill is inside the viewer; otherwise the fill would be
    // turned away at once and nothing would be waited for.
    ASSERT_TRUE(bInside.load());
    // Runs on its own thread because the call blocks until the held fill has left the viewer.
    std::thread tStop([&] {
        QuarelStreamSourceCore::iPinStopCallBack(f.pCore.get());
        iStopDone.store(++iOrder);
    });
    tPin.join();
    tStop.join();
    EXPECT_EQ(iFillDone.load(), 1);
    EXPECT_EQ(iStopDone.load(), 2);

    // Done only after both joins, when no other thread can be using the hook.
    pViewer->m_pfBlock = nullptr;
    SourceSample st{v.data(), 1024, 0, 0};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pVideo->iFillBuffer(&st), SOURCE_S_FALSE);
    EXPECT_EQ(pAudio->iFillBuffer(&st), SOURCE_S_FALSE);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    // The single call is the one that was held. Neither later fill reached the viewer, so a
    // stopped pin answers without touching it.
    EXPECT_EQ(pViewer->m_iVideoCalls.load(), 1);
    EXPECT_EQ(pViewer->m_iAudioCalls.load(), 0);
}

}   // namespace
