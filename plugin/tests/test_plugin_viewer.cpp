// The browser control's viewer mode against fakes of the graph, the stream source, the EVR's
// services and the window host: start order, which failure stops what, renderer removal, the
// button strip, drawing, snapshots, recording, the play-information toggle, callbacks and
// destruction.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "plugin_viewer_fakes.h"

namespace {

// An invented handle: the tests pass it on and compare it, and do not use it as a window.
void *const kWindow = reinterpret_cast<void *>(0x1234);

// One viewer with its fake surroundings. The viewer keeps pointers to the records and fakes in
// this object, so a Rig is built in place and not copied. The world w comes first because the
// factory and the host are built on it.
struct Rig {
    FakeWorld w;
    FakeFactory factory{w};
    FakeHost host{w};
    ViewerParam param{};
    ViewerExParam exParam{};
    // Declared last so that it is destroyed first: its destructor still calls into the graph and
    // the world's log. Tests reset it early when they want to look at that log.
    std::unique_ptr<PluginViewer> viewer;

    // Each button's state is set along with its value, and the message level counts as given even
    // when it is 0. Tests may still change the records after construction, because the viewer
    // reads them at the start.
    Rig(int snapshot = 1, int record = 1, int level = 0)
    {
        param.iSnapShotButton = snapshot;
        param.iSnapShotButtonState = snapshot ? 1 : 0;
        param.iRecordButton = record;
        param.iRecordButtonState = record ? 1 : 0;
        param.iMessageBoxLevel = level;
        param.iMessageBoxLevelState = 1;
        // The viewer gets the addresses of param and exParam, not copies, which is what lets a
        // test edit them between this line and start().
        viewer = std::make_unique<PluginViewer>(PluginViewerHost{&factory, &host, nullptr, nullptr}, &param, &exParam);
    }
    int32_t start(int32_t width = 640, int32_t height = 480)
    {
        ViewerRect client = {0, 0, width, height};
        return viewer->iStartViewerMode(&client, kWindow);
    }
    // Compares whole messages, so a text with a different result code or a missing part does not
    // count as shown.
    bool shown(const std::string &text) const
    {
        for (const auto &d : w.debug)
            if (d == text)
                return true;
        return false;
    }
};

bool sameRect(const ViewerRect &a, const ViewerRect &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(PluginViewer, StartsSourceRendersRunsAndMakesBothButtons)
{
    Rig r;
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    EXPECT_EQ(r.viewer->iGraphState(), VIEWER_GRAPH_RUNNING);
    EXPECT_EQ(r.factory.notifyWindow, kWindow);
    // 0x8001 is WM_APP + 1, in the range Windows leaves to applications for private messages.
    EXPECT_EQ(r.factory.notifyMessage, 0x8001u);

    // The order of the calls into the source and the graph.
    const char *order[] = {"CreateGraph", "CreateFilter source", "AddFilter Quarel Streaming Source", "QI extra",
                           "iSetExtraParam", "QI control", "iStartStreamSource", "QI graph2", "CreateFilter evr",
                           "AddFilter EVR", "GetDisplayControl", "SetVideoWindow", "SetAspectRatioMode 1",
                           "GetMixerBitmap", "CreateFilter dsound", "AddFilter Audio Renderer", "EnumPins Quarel Streaming Source",
                           "RenderEx video", "RenderEx audio", "EnumPins EVR", "EnumPins Audio Renderer",
                           "SetVideoPosition", "Invalidate", "Run", "CreateButton 1", "CreateButton 2"};
    // Each step must be in the log and no earlier than the step before it. Other entries may lie
    // between, so an added call does not break the test, but a moved one does.
    size_t last = 0;
    for (const char *step : order) {
        size_t at = r.w.at(step);
        ASSERT_NE(at, SIZE_MAX) << step;
        EXPECT_GE(at, last) << step;
        last = at;
    }
    // Both renderers got a connected pin, so the clean-up after rendering must leave them in the
    // graph.
    EXPECT_FALSE(r.w.logged("RemoveFilter EVR"));
    EXPECT_FALSE(r.w.logged("RemoveFilter Audio Renderer"));

    // The source got the control's own records and a callback record naming the control.
    EXPECT_EQ(r.w.startParamPtr, &r.param);
    // The callback is a static function, so the control travels as user data and comes back as the
    // second argument of iViewerCallback. The source holds this raw pointer, which is why
    // destruction has to stop it first.
    EXPECT_EQ(r.w.callback.pvUserData, r.viewer.get());
    EXPECT_EQ(r.w.callback.pfnCallback, &PluginViewer::iViewerCallback);

    // Video above a 40-pixel strip; buttons at x 4-132 and 140-272.
    const ViewerRect video = {0, 0, 640, 440};
    // The strip takes the bottom 40 pixels: 480 - 40 = 440. The renderer is given only the part
    // above it, and the same rectangle is invalidated.
    EXPECT_TRUE(sameRect(r.w.videoPosition, video));
    EXPECT_TRUE(sameRect(r.host.invalidated, video));
    ASSERT_EQ(r.host.buttons.size(), 2u);
    // Buttons are looked up by their id, 1 for the snapshot and 2 for the record button, not by
    // position.
    EXPECT_EQ(r.host.buttons[1]->text, "SnapShot");
    // The buttons keep 4 pixels from the strip's edges: 440 + 4 = 444 at the top and 480 - 4 = 476
    // at the bottom.
    EXPECT_TRUE(sameRect(r.host.buttons[1]->rect, ViewerRect{4, 444, 132, 476}));
    EXPECT_EQ(r.host.buttons[2]->text, "Record Start");
    EXPECT_TRUE(sameRect(r.host.buttons[2]->rect, ViewerRect{140, 444, 272, 476}));
    EXPECT_EQ(r.host.buttonParent, kWindow);

    // OnDraw: the renderer repaints, the strip is black.
    FakeCanvas canvas;
    r.viewer->OnDraw(&canvas, ViewerRect{0, 0, 640, 480});
    EXPECT_TRUE(r.w.logged("RepaintVideo"));
    // One fill only: the video area is left to the renderer, since painting over it would hide the
    // picture.
    ASSERT_EQ(canvas.fills.size(), 1u);
    EXPECT_EQ(canvas.fills[0].brush, VIEWER_BRUSH_BLACK);
    EXPECT_TRUE(sameRect(canvas.fills[0].rect, ViewerRect{0, 440, 640, 480}));
    r.viewer->OnDraw(nullptr, ViewerRect{0, 0, 640, 480});   // no device context: nothing
}

TEST(PluginViewer, ButtonValuesDecideTheStripWhateverTheirStates)
{
    // A nonzero value asks for a button, whatever its state field says: {0, 1} gives none, while 3
    // with state -1 gives one. One button is enough for the strip.
    struct Case {
        int snapshot, snapshotState, record, recordState;
        bool strip;
        size_t buttons;
    } cases[] = {
        {0, 0, 0, 0, false, 0}, {0, 1, 0, 1, false, 0}, {1, 1, 0, 0, true, 1},
        {0, 0, 5, 1, true, 1},  {3, -1, 0, 0, true, 1}, {1, 1, 1, 1, true, 2},
    };
    for (const Case &c : cases) {
        Rig r(0, 0);
        r.param.iSnapShotButton = c.snapshot;
        r.param.iSnapShotButtonState = c.snapshotState;
        r.param.iRecordButton = c.record;
        r.param.iRecordButtonState = c.recordState;
        ASSERT_EQ(r.start(320, 240), VIEWER_S_OK);
        // With a strip the video is 240 - 40 = 200 high, without one it gets the whole client
        // area.
        EXPECT_TRUE(sameRect(r.w.videoPosition, ViewerRect{0, 0, 320, c.strip ? 200 : 240})) << c.snapshot << c.record;
        EXPECT_EQ(r.host.buttons.size(), c.buttons);
        FakeCanvas canvas;
        r.viewer->OnDraw(&canvas, ViewerRect{0, 0, 320, 240});
        EXPECT_EQ(canvas.fills.size(), c.strip ? 1u : 0u);
    }
}

TEST(PluginViewer, DummyAudioDefaultAndPlayInfoFlagAtStart)
{
    Rig absent;
    ASSERT_EQ(absent.start(), VIEWER_S_OK);
    // With no dummy audio setting in the page's record, the source receives 1 with its state set,
    // so the default arrives as if it had been given.
    EXPECT_EQ(absent.w.exParam.iDummyAudioOutput, 1);
    EXPECT_EQ(absent.w.exParam.iDummyAudioOutputState, 1);
    EXPECT_EQ(absent.viewer->iPlayInfoShown(), 0);

    Rig given;
    // The state field is what separates a given 0 from an absent value; without it the default of
    // 1 would replace the 0.
    given.exParam.iDummyAudioOutputState = 1;   // a given 0 stays 0
    given.param.iVideoPlayInfoStringSize = 18;
    given.param.iVideoPlayInfoStringSizeState = 1;
    ASSERT_EQ(given.start(), VIEWER_S_OK);
    EXPECT_EQ(given.w.exParam.iDummyAudioOutput, 0);
    EXPECT_EQ(given.w.exParam.iDummyAudioOutputState, 1);
    // A given string size of 18 means the play information is on screen from the start, so the
    // flag must begin at 1 or the first toggle would go the wrong way.
    EXPECT_EQ(given.viewer->iPlayInfoShown(), 1);
}

TEST(PluginViewer, AudioOnlySourceLosesTheEvrAndDrawsWhite)
{
    Rig r;
    // Nothing connects to the EVR now, so the clean-up after rendering takes it out and the graph
    // still runs with sound alone.
    r.w.sourcePins = {"audio"};
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    EXPECT_TRUE(r.w.logged("RemoveFilter EVR"));
    EXPECT_FALSE(r.w.logged("RemoveFilter Audio Renderer"));
    EXPECT_TRUE(r.w.logged("Run"));
    EXPECT_EQ(r.viewer->iGraphState(), VIEWER_GRAPH_RUNNING);
    // The wrapper object stays after the removal but has let go of the display control, so callers
    // must ask IsReady and not only test the pointer.
    ASSERT_NE(r.viewer->pstVideo(), nullptr);
    EXPECT_FALSE(r.viewer->pstVideo()->IsReady());
    FakeCanvas canvas;
    r.viewer->OnDraw(&canvas, ViewerRect{0, 0, 640, 480});
    ASSERT_EQ(canvas.fills.size(), 1u);
    // Without a renderer nobody else paints, so the whole area is filled, the strip's place
    // included.
    EXPECT_EQ(canvas.fills[0].brush, VIEWER_BRUSH_WHITE);
    EXPECT_TRUE(sameRect(canvas.fills[0].rect, ViewerRect{0, 0, 640, 480}));
    // No mixer any more: an overlay is refused.
    int dummy = 0;
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_OVERLAY, r.viewer.get(), &dummy), -1);
}

TEST(PluginViewer, VideoOnlySourceLosesTheAudioRenderer)
{
    Rig r;
    r.w.sourcePins = {"video"};
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    // The mirror of the audio-only case: the idle sound renderer is removed and the EVR keeps its
    // services.
    EXPECT_TRUE(r.w.logged("RemoveFilter Audio Renderer"));
    EXPECT_FALSE(r.w.logged("RemoveFilter EVR"));
    EXPECT_TRUE(r.viewer->pstVideo()->IsReady());
}

TEST(PluginViewer, SourceWithoutPinsCannotRender)
{
    Rig r(1, 1, 1);
    r.w.sourcePins = {};
    EXPECT_EQ(r.start(), VIEWER_VFW_E_CANNOT_RENDER);
    // The constant is a negative 32-bit value, so it is cast before being compared with the usual
    // hexadecimal form.
    EXPECT_EQ((uint32_t)VIEWER_VFW_E_CANNOT_RENDER, 0x80040218u);
    EXPECT_TRUE(r.shown("!bRenderedAnyPin"));
    EXPECT_TRUE(r.shown("CvelmarCtrl::iCreatePluginViewer() = NG"));
    // Both renderers were added before the pins were looked at, so both are unconnected and are
    // removed even though the start fails.
    EXPECT_TRUE(r.w.logged("RemoveFilter EVR"));
    EXPECT_TRUE(r.w.logged("RemoveFilter Audio Renderer"));
    EXPECT_FALSE(r.w.logged("Run"));
    EXPECT_TRUE(r.host.buttons.empty());
    // The graph never reached Run, and the missing buttons follow from the failed result.
    EXPECT_EQ(r.viewer->iGraphState(), VIEWER_GRAPH_NONE);
}

TEST(PluginViewer, RenderFailureOfOnePinIsShownAndTheOtherStillRenders)
{
    Rig r(0, 0, 1);
    // failWith makes a step return a chosen result, while fail makes it return the general
    // failure; the exact code is needed here for the message.
    r.w.failWith["RenderEx video"] = (int32_t)0x80040217;
    // One rendered pin is enough for success. The failed video pin costs only its renderer, in
    // contrast to a failed pin search, which stops the start.
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    EXPECT_TRUE(r.shown("pstGraph2->RenderEx() = 0x80040217, SUCCEEDED()=0"));
    EXPECT_TRUE(r.w.logged("RemoveFilter EVR"));
    EXPECT_TRUE(r.w.logged("Run"));
}

// Wine's EVR filter hands out no mixer bitmap: the start fails with that HRESULT and makes no
// buttons, and destruction still stops the source.
TEST(PluginViewer, MissingMixerServiceFailsTheStart)
{
    Rig r(1, 1, 1);
    // The mixer is asked for after the source was started, so this failure leaves a running source
    // behind for the destructor to stop.
    r.w.failWith["GetMixerBitmap"] = VIEWER_E_NOINTERFACE;
    EXPECT_EQ(r.start(), VIEWER_E_NOINTERFACE);
    EXPECT_TRUE(r.shown("CvelmarCtrl::iCreatePluginViewer() = NG"));
    EXPECT_TRUE(r.host.buttons.empty());
    // A failed creation leaves no wrapper at all, unlike the audio-only start; drawing has to cope
    // with both and paints white in each.
    EXPECT_EQ(r.viewer->pstVideo(), nullptr);
    EXPECT_FALSE(r.w.logged("CreateFilter dsound"));
    EXPECT_FALSE(r.w.logged("Run"));
    FakeCanvas canvas;
    r.viewer->OnDraw(&canvas, ViewerRect{0, 0, 640, 480});
    ASSERT_EQ(canvas.fills.size(), 1u);
    EXPECT_EQ(canvas.fills[0].brush, VIEWER_BRUSH_WHITE);
    r.viewer.reset();
    EXPECT_TRUE(r.w.logged("iStopStreamSource"));
    // The source is a filter in the graph, so it must be stopped while the graph still exists.
    EXPECT_LT(r.w.at("iStopStreamSource"), r.w.at("graph released"));
}

TEST(PluginViewer, EachFailingStepStopsTheStartWithItsResult)
{
    // sourceStarted says whether the source's start was called, not whether it succeeded: the case
    // where iStartStreamSource itself fails is marked true.
    struct Case {
        const char *step;
        const char *notReached;   // the first later step that must not run
        bool sourceStarted;
    } cases[] = {
        {"CreateGraph", "CreateFilter source", false},
        {"CreateFilter source", "QI extra", false},
        {"AddFilter Quarel Streaming Source", "QI extra", false},
        {"QI extra", "iSetExtraParam", false},
        {"iSetExtraParam", "QI control", false},
        {"QI control", "iStartStreamSource", false},
        {"iStartStreamSource", "QI graph2", true},
        {"QI graph2", "CreateFilter evr", true},
        {"GetDisplayControl", "GetMixerBitmap", true},
        {"SetVideoWindow", "GetMixerBitmap", true},
        {"CreateFilter dsound", "EnumPins Quarel Streaming Source", true},
        {"AddFilter Audio Renderer", "EnumPins Quarel Streaming Source", true},
        {"EnumPins Quarel Streaming Source", "RenderEx video", true},
        {"EnumPins EVR", "EnumPins Audio Renderer", true},
        {"Run", "no such step", true},
    };
    for (const Case &c : cases) {
        Rig r(1, 1, 1);
        r.w.fail.insert(c.step);
        int32_t hr = r.start();
        EXPECT_EQ(hr, VIEWER_E_FAIL) << c.step;
        // For Run the name is one that no step has, because nothing after it can be ruled out; its
        // buttons are checked separately below.
        EXPECT_FALSE(r.w.logged(c.notReached)) << c.step;
        // Steps before iStartStreamSource must end the attempt with no call to it, and the later
        // ones must not lead to a second call.
        EXPECT_EQ(r.w.startCalls, c.sourceStarted ? 1 : 0) << c.step;
        EXPECT_TRUE(r.shown("CvelmarCtrl::iCreatePluginViewer() = NG")) << c.step;
        // Only a failing Run still gets its buttons (the graph was built).
        EXPECT_EQ(r.host.buttons.size(), std::string(c.step) == "Run" ? 2u : 0u) << c.step;
        EXPECT_NE(r.viewer->iGraphState(), VIEWER_GRAPH_RUNNING) << c.step;
    }
}

TEST(PluginViewer, NoRectangleIsAnInvalidArgument)
{
    Rig r;
    EXPECT_EQ(r.viewer->iCreatePluginViewer(nullptr, kWindow), VIEWER_E_INVALIDARG);
    // The missing rectangle is refused before the factory is asked for anything, so nothing needs
    // undoing.
    EXPECT_TRUE(r.w.log.empty());
}

TEST(PluginViewer, TracesAtLevelFiveFollowTheSteps)
{
    Rig r(0, 0, 5);
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    const char *traces[] = {"iSetExtraParam = 0", "iStartStreamSource = 0", "iCreateVideoRenderer() = 0x00000000, SUCCEEDED()=1",
                            "AddFilterByCLSID(CLSID_DSoundRender) = 0x00000000, SUCCEEDED()=1",
                            "pstSource->EnumPins() = 0x00000000, SUCCEEDED()=1", "pstEnum->Next() = OK",
                            "pstGraph2->RenderEx() = 0x00000000, SUCCEEDED()=1",
                            "m_pstVideo->FinalizeGraphx() = 0x00000000, SUCCEEDED()=1",
                            "iRemoveUnconnectedRenderer() = 0x00000000, SUCCEEDED()=1"};
    for (const char *t : traces)
        EXPECT_TRUE(r.shown(t)) << t;
    // The message ends in an address that differs from run to run, so only its beginning is
    // compared; rfind with position 0 is a starts-with test.
    EXPECT_EQ(r.w.debug[0].rfind("hr = 0\npstQuarelStreamSourceExtraControler = 0x", 0), 0u) << r.w.debug[0];
    // Destruction has traces of its own, so they appear only after this reset.
    r.viewer.reset();
    const char *ends[] = {"CvelmarCtrl::~CvelmarCtrl()\nbegin of destroy source", "get IFilterGraph2 = OK",
                          "get source filter = OK", "get viewer param interface = OK", "end of destroy source"};
    for (const char *t : ends)
        EXPECT_TRUE(r.shown(t)) << t;

    Rig quiet(0, 0, 4);   // traces only above 4
    ASSERT_EQ(quiet.start(), VIEWER_S_OK);
    // Level 4 still shows the snapshot's file name, as the next test does, but a successful start
    // is silent.
    EXPECT_TRUE(quiet.w.debug.empty());
}

TEST(PluginViewer, SnapShotNamesTheFileAfterThePathAndTheLocalTime)
{
    // The name is date, time and milliseconds, each padded to fixed width: 7 ms becomes 007. A
    // backslash is added only when the path does not end in one, and an empty path becomes a dot
    // for the current directory.
    struct Case {
        const char *path;
        const char *name;
    } cases[] = {
        {"C:\\snap", "C:\\snap\\20261214_190102_007.bmp"},
        {"C:\\snap\\", "C:\\snap\\20261214_190102_007.bmp"},
        {"", ".\\20261214_190102_007.bmp"},
    };
    for (const Case &c : cases) {
        Rig r(1, 0, 4);
        std::strcpy(r.param.caSnapShotPath, c.path);
        ASSERT_EQ(r.start(), VIEWER_S_OK);
        // Goes through the button's command and not straight to vSaveSnapShot, so the id's routing
        // is covered too.
        r.viewer->OnCommand(VIEWER_SNAPSHOT_BUTTON_ID);
        ASSERT_EQ(r.w.files.count(c.name), 1u) << c.path;
        EXPECT_TRUE(r.shown(std::string("SnapShot file = \"") + c.name + "\"")) << c.path;
        // The renderer hands over the image memory, and the wrapper frees it once per snapshot.
        EXPECT_EQ(r.w.imagesFreed, 1);
    }
}

TEST(PluginViewer, SnapShotWritesHeaderInfoAndImage)
{
    Rig r(1, 0);
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    // The image size is chosen so that it cannot be confused with the 14 and 40 byte headers; its
    // fill byte shows where the pixels start.
    r.w.image.assign(1000, 0xAB);
    // A nonzero byte in the info header makes sure the 40 bytes are copied from the renderer and
    // not written as zeros.
    r.w.info[4] = 0x7F;
    r.viewer->vSaveSnapShot();
    ASSERT_EQ(r.w.files.size(), 1u);
    const std::vector<uint8_t> &f = r.w.files.begin()->second;
    ASSERT_EQ(f.size(), 14u + 40u + 1000u);
    // Reads four bytes lowest first, as bitmap files store them, without depending on the
    // machine's own byte order.
    auto le32 = [&](size_t o) { return (uint32_t)f[o] | (uint32_t)f[o + 1] << 8 | (uint32_t)f[o + 2] << 16 | (uint32_t)f[o + 3] << 24; };
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(le32(2), 54u + 1000u);   // bfSize
    EXPECT_EQ(le32(6), 0u);            // both reserved words
    EXPECT_EQ(le32(10), 54u);          // bfOffBits
    EXPECT_EQ(0, std::memcmp(f.data() + 14, r.w.info, 40));
    EXPECT_EQ(f[54], 0xAB);
    EXPECT_EQ(f.back(), 0xAB);
}

TEST(PluginViewer, SecondSnapShotInTheSameMillisecondFails)
{
    for (int level : {0, 1}) {
        Rig r(1, 0, level);
        ASSERT_EQ(r.start(), VIEWER_S_OK);
        r.viewer->vSaveSnapShot();
        // The fake clock stands still, so both calls build the same name. The file is only ever
        // created new, and the second call fails rather than overwrite the first picture.
        r.viewer->vSaveSnapShot();
        EXPECT_EQ(r.w.files.size(), 1u);
        EXPECT_EQ(r.shown("failed to save snapshot.(-3)"), level == 1);
        // The image is fetched before the file is created, so the failing second call has one to
        // free as well.
        EXPECT_EQ(r.w.imagesFreed, 2);
    }
}

TEST(PluginViewer, SnapShotWithoutRendererDoesNothing)
{
    Rig r(1, 0, 5);
    // The rig was not started, so there is no wrapper, and even at level 5 the call leaves no
    // trace.
    r.viewer->vSaveSnapShot();
    EXPECT_TRUE(r.w.log.empty());
    EXPECT_TRUE(r.w.debug.empty());
}

TEST(EvrWrapper, SnapShotResultsAndTheImageFreedOnEveryPath)
{
    FakeWorld w;
    FakeFactory factory(w);
    FakeHost host(w);
    {
        // Repaint and FinalizeGraphx count having nothing to do as success, even with a null
        // graph, so that callers need no check of their own. Only SnapShot reports the missing
        // display control.
        EVR evr(factory, host);   // never created: no display control
        EXPECT_EQ(evr.SnapShot("a.bmp"), VIEWER_SNAPSHOT_NO_DISPLAY);
        EXPECT_FALSE(evr.IsReady());
        EXPECT_EQ(evr.Repaint(), VIEWER_S_OK);
        EXPECT_EQ(evr.FinalizeGraphx(nullptr), VIEWER_S_OK);
    }
    // writeToFail is the index of the write that fails: 0 the file header, 1 the info header, 2
    // the image, -1 none. bytesLeft adds up what was written before: 14, then 14 + 40 = 54, then
    // 54 + 8 = 62 for the whole file. The short write gets 4 of the 8 image bytes out, leaving 58.
    struct Case {
        const char *fail;
        int writeToFail;
        bool shortWrite;
        int result;
        size_t bytesLeft;
    } cases[] = {
        {"GetCurrentImage", -1, false, VIEWER_SNAPSHOT_NO_IMAGE, 0},
        {"CreateNewFile", -1, false, VIEWER_SNAPSHOT_NO_FILE, 0},
        {"", 0, false, VIEWER_SNAPSHOT_WRITE, 0},
        {"", 1, false, VIEWER_SNAPSHOT_WRITE, 14},
        {"", 2, false, VIEWER_SNAPSHOT_WRITE, 54},
        {"", 2, true, VIEWER_SNAPSHOT_WRITE, 58},
        {"", -1, false, VIEWER_SNAPSHOT_OK, 62},
    };
    for (const Case &c : cases) {
        // Every case gets its own world, since the counters, files and failure settings would
        // otherwise carry over.
        FakeWorld cw;
        FakeFactory cf(cw);
        FakeHost ch(cw);
        FakeGraph graph(cw);
        EVR evr(cf, ch);
        ASSERT_EQ(evr.Create(&graph, kWindow), VIEWER_S_OK);
        cw.fail.insert(c.fail);
        cw.writeToFail = c.writeToFail;
        cw.shortWrite = c.shortWrite;
        EXPECT_EQ(evr.SnapShot("x.bmp"), c.result) << c.fail << c.writeToFail;
        // Freed once in every case, even where no image came back, so the release does not hang on
        // the result.
        EXPECT_EQ(cw.imagesFreed, 1) << c.fail << c.writeToFail;
        // Indexing the files would create an empty entry, so the two cases that never made a file
        // are kept out.
        if (c.result != VIEWER_SNAPSHOT_NO_FILE && c.result != VIEWER_SNAPSHOT_NO_IMAGE) {
            EXPECT_EQ(cw.files["x.bmp"].size(), c.bytesLeft);   // left as written
            // The handle is closed after a failed write too; the partial file itself is not
            // deleted.
            EXPECT_TRUE(cw.logged("file closed"));
        }
    }
}

TEST(EvrWrapper, CreateHoldsTheFilterOnlyWhenEveryStepSucceeded)
{
    FakeWorld w;
    FakeFactory factory(w);
    FakeHost host(w);
    FakeGraph graph(w);
    // The display control is obtained before the mixer, so this failure stops Create halfway with
    // one service held and the other not.
    w.fail.insert("GetMixerBitmap");
    EVR evr(factory, host);
    EXPECT_EQ(evr.Create(&graph, kWindow), VIEWER_E_FAIL);
    // The display control is held, the filter not: FinalizeGraphx has nothing to remove.
    EXPECT_TRUE(evr.IsReady());
    EXPECT_EQ(evr.FinalizeGraphx(&graph), VIEWER_S_OK);
    // Without the filter there is no pin to look for, so FinalizeGraphx succeeds before touching
    // the graph.
    EXPECT_FALSE(w.logged("EnumPins EVR"));
    ViewerRect rect = {1, 2, 3, 4};
    // Positioning needs only the display control, so it works on a half-created wrapper, while the
    // alpha bitmap below needs the mixer and fails.
    EXPECT_EQ(evr.SetVideoPosition(kWindow, &rect), VIEWER_S_OK);
    EXPECT_TRUE(sameRect(w.videoPosition, rect));
    EXPECT_EQ(evr.SetVideoPosition(kWindow, nullptr), VIEWER_S_OK);   // the client rectangle
    EXPECT_TRUE(sameRect(w.videoPosition, w.client));
    EXPECT_TRUE(VIEWER_FAILED(evr.SetAlphaBitmap(&rect)));
}

TEST(PluginViewer, CtrlShiftDoubleClickDoesNothingOthersToggle)
{
    // Shift is 0x04 and Ctrl 0x08. Together they block the toggle, with or without the left, right
    // and middle buttons (0x01, 0x02, 0x10). 0x2C holds both as well but adds 0x20, and toggles,
    // so the check is not just for those two bits.
    struct Case {
        uint32_t flags;
        bool toggles;
    } cases[] = {
        {0x0C, false}, {0x0D, false}, {0x1F, false}, {0x0E, false},   // Ctrl+Shift with mouse buttons
        {0x00, true},  {0x01, true},  {0x04, true},  {0x08, true},  {0x2C, true},
    };
    for (const Case &c : cases) {
        Rig r;
        ASSERT_EQ(r.start(), VIEWER_S_OK);
        r.viewer->OnLButtonDblClk(c.flags);
        EXPECT_EQ(r.w.changes.size(), c.toggles ? 1u : 0u) << c.flags;
        // The rig gives no string size, so the flag starts at 0 and one toggle makes it 1.
        EXPECT_EQ(r.viewer->iPlayInfoShown(), c.toggles ? 1 : 0) << c.flags;
    }
}

TEST(PluginViewer, PlayInfoToggleSendsOnlyTheSize)
{
    // Page size absent: 24, then 0.
    Rig r;
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    EXPECT_EQ(r.viewer->iTogglePlayInfo(), 1);
    EXPECT_EQ(r.viewer->iTogglePlayInfo(), 0);
    ASSERT_EQ(r.w.changes.size(), 2u);
    // 24 is the size used when the page gave none; hiding sends 0 and not an absent value, so the
    // state is 1 both times.
    EXPECT_EQ(r.w.changes[0].iVideoPlayInfoStringSize, 24);
    EXPECT_EQ(r.w.changes[0].iVideoPlayInfoStringSizeState, 1);
    EXPECT_EQ(r.w.changes[1].iVideoPlayInfoStringSize, 0);
    EXPECT_EQ(r.w.changes[1].iVideoPlayInfoStringSizeState, 1);
    ViewerParam only = {};
    only.iVideoPlayInfoStringSize = 24;
    only.iVideoPlayInfoStringSizeState = 1;
    // The whole record is compared, so a toggle that sent the page's other settings along would
    // fail here, even if the size were right.
    EXPECT_EQ(0, std::memcmp(&r.w.changes[0], &only, sizeof(only)));

    // The page's size, shown from the start: 0 first, then the page's size.
    Rig page;
    page.param.iVideoPlayInfoStringSize = 30;
    page.param.iVideoPlayInfoStringSizeState = 1;
    ASSERT_EQ(page.start(), VIEWER_S_OK);
    // The text was visible from the start, so the first toggle hides it; showing it again brings
    // back the page's 30, not the default.
    EXPECT_EQ(page.viewer->iTogglePlayInfo(), 0);
    EXPECT_EQ(page.viewer->iTogglePlayInfo(), 1);
    EXPECT_EQ(page.w.changes[0].iVideoPlayInfoStringSize, 0);
    EXPECT_EQ(page.w.changes[1].iVideoPlayInfoStringSize, 30);

    // A refusal leaves the flag; without a graph nothing is called.
    page.w.fail.insert("iChangeParam");
    // The flag changes only after the source accepted the new size, so it keeps matching what is
    // on screen and the next toggle tries the same change again.
    EXPECT_EQ(page.viewer->iTogglePlayInfo(), -1);
    EXPECT_EQ(page.viewer->iPlayInfoShown(), 1);
    Rig none;
    EXPECT_EQ(none.viewer->iTogglePlayInfo(), -1);
    EXPECT_TRUE(none.w.log.empty());
}

TEST(PluginViewer, RecordButtonFollowsTheRecorderReports)
{
    Rig r(0, 1, 5);
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    FakeButton *button = r.host.buttons[2];
    ASSERT_NE(button, nullptr);

    r.viewer->OnCommand(VIEWER_RECORD_BUTTON_ID);   // state 0: start
    EXPECT_TRUE(r.w.logged("iStartRecording"));
    // The click sends a request. Text and enabled state wait for the recorder's report, because
    // the source may take time or refuse.
    EXPECT_EQ(button->text, "Record Start");        // the click alone changes nothing

    // States 1 and 3 are the transitions, when the button is disabled and keeps its old text so
    // that no second request can be clicked. States 0 and 2 are the stable ones, where the text
    // names what the next click does.
    struct Step {
        int32_t state;
        bool enabled;
        const char *text;
    } steps[] = {{1, false, "Record Start"}, {2, true, "Record Stop"}, {3, false, "Record Stop"}, {0, true, "Record Start"}};
    for (const Step &s : steps) {
        int32_t state = s.state;
        EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), &state), 0);
        EXPECT_EQ(button->enabled, s.enabled) << s.state;
        EXPECT_EQ(button->text, s.text) << s.state;
        EXPECT_EQ(r.viewer->iRecordState(), s.state);
        EXPECT_TRUE(r.shown("CvelmarCtrl::vChangeRecordButton(" + std::to_string(s.state) + ")"));
    }

    int32_t recording = 2;
    PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), &recording);
    r.viewer->OnCommand(VIEWER_RECORD_BUTTON_ID);   // state 2: stop
    EXPECT_TRUE(r.w.logged("iTermRecording"));
    int32_t busy = 1;
    PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), &busy);
    // Remembers the log's length so that only calls made by the click in state 1 are examined;
    // both names are already in the log from earlier.
    size_t calls = r.w.log.size();
    r.viewer->vToggleRecording();   // state 1: nothing is called on the source
    for (size_t i = calls; i < r.w.log.size(); i++)
        EXPECT_TRUE(r.w.log[i] != "iStartRecording" && r.w.log[i] != "iTermRecording") << r.w.log[i];
}

TEST(PluginViewer, CallbackRefusesOtherTypesAndNullPointers)
{
    Rig r;
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    int32_t state = 2;
    int overlay = 0;
    // Unknown types are refused before the data is looked at, although the pointers passed here
    // are valid.
    EXPECT_EQ(PluginViewer::iViewerCallback(0, r.viewer.get(), &state), -1);
    EXPECT_EQ(PluginViewer::iViewerCallback(3, r.viewer.get(), &state), -1);
    EXPECT_EQ(PluginViewer::iViewerCallback(-1, r.viewer.get(), &state), -1);
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), nullptr), -1);
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, nullptr, &state), -1);
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_OVERLAY, r.viewer.get(), nullptr), -1);
    // None of the refused calls may have left a trace: the state is still 0 and the button still
    // offers a start.
    EXPECT_EQ(r.viewer->iRecordState(), 0);
    EXPECT_EQ(r.host.buttons[2]->text, "Record Start");

    // Type 1 reaches the mixer bitmap; its failure is -1.
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_OVERLAY, r.viewer.get(), &overlay), 0);
    // The overlay data is handed to the mixer as the same pointer, not as a copy.
    EXPECT_EQ(r.w.alphaBitmap, &overlay);
    r.w.fail.insert("SetAlphaBitmap");
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_OVERLAY, r.viewer.get(), &overlay), -1);

    // Never started, so there is no wrapper to pass the overlay to, and the callback answers -1
    // like a mixer failure.
    Rig none;   // no renderer wrapper
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_OVERLAY, none.viewer.get(), &overlay), -1);
}

TEST(PluginViewer, DestructionStopsTheSourceBeforeButtonsRendererAndGraph)
{
    Rig r;
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    r.viewer.reset();
    size_t stop = r.w.at("iStopStreamSource");
    ASSERT_NE(stop, SIZE_MAX);
    // The destructor finds the source again by its name in the graph, which is one more reason for
    // the graph to outlive the stop.
    EXPECT_LT(r.w.at("FindFilterByName Quarel Streaming Source"), stop);
    // Event notification is detached before the release, so the graph has no window to post to
    // while it goes away.
    EXPECT_LT(stop, r.w.at("DetachNotify"));
    EXPECT_LT(r.w.at("DetachNotify"), r.w.at("graph released"));
    // The buttons go after the graph. The source's record reports change the record button, so it
    // has to last at least until the source has stopped.
    EXPECT_LT(r.w.at("graph released"), r.w.at("button destroyed 2"));
    EXPECT_TRUE(r.w.logged("button destroyed 1"));
    EXPECT_FALSE(r.w.logged("Stop"));   // the graph is released without a Stop
}

TEST(PluginViewer, DestroyingAControlThatNeverHadAWindowCallsNothing)
{
    Rig r(1, 1, 5);
    r.viewer.reset();
    // Without a start there is no graph to search for a source, and not even the destructor's
    // traces appear at level 5.
    EXPECT_TRUE(r.w.log.empty());
    EXPECT_TRUE(r.w.debug.empty());
}

TEST(PluginViewer, FailedButtonsLeaveTheResultAlone)
{
    Rig r;
    r.w.fail.insert("CreateButton 1");
    r.w.fail.insert("CreateButton 2");
    // The buttons are made after the graph runs, and their failure does not turn a working picture
    // into a failed start.
    EXPECT_EQ(r.start(), VIEWER_S_OK);
    EXPECT_EQ(r.viewer->pstRecordButton(), nullptr);
    EXPECT_EQ(r.viewer->pstSnapShotButton(), nullptr);
    int32_t state = 2;
    // With no button to change, the report is still accepted and the state still stored, so a
    // later toggle acts on the right one.
    EXPECT_EQ(PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), &state), 0);
    EXPECT_EQ(r.viewer->iRecordState(), 2);
}

TEST(PluginViewerGraph, FindPinAndRemoveUnconnectedRenderer)
{
    FakeWorld w;
    FakeGraph graph(w);
    FakeFilter renderer(w, "r");
    graph.AddFilter(&renderer, "R");
    std::unique_ptr<ViewerPin> pin;
    // The second argument asks for a connected or an unconnected pin. This renderer has one
    // unconnected input, so asking for an output or a connected pin finds nothing.
    EXPECT_EQ(iFindPin(&renderer, false, VIEWER_PINDIR_INPUT, &pin), VIEWER_S_OK);
    EXPECT_EQ(iFindPin(&renderer, false, VIEWER_PINDIR_OUTPUT, &pin), VIEWER_VFW_E_NOT_FOUND);
    EXPECT_EQ(iFindPin(&renderer, true, VIEWER_PINDIR_INPUT, &pin), VIEWER_VFW_E_NOT_FOUND);

    // Starts as true so that the check for false proves the function wrote the result itself.
    bool removed = true;
    w.connected.insert("R");
    EXPECT_EQ(iRemoveUnconnectedRenderer(&renderer, &graph, &removed), VIEWER_S_OK);
    EXPECT_FALSE(removed);
    w.connected.clear();
    w.fail.insert("RemoveFilter R");
    // A filter the graph would not release is not reported as removed, although it was found to be
    // unconnected.
    EXPECT_EQ(iRemoveUnconnectedRenderer(&renderer, &graph, &removed), VIEWER_E_FAIL);
    EXPECT_FALSE(removed);
    w.fail.clear();
    EXPECT_EQ(iRemoveUnconnectedRenderer(&renderer, &graph, &removed), VIEWER_S_OK);
    EXPECT_TRUE(removed);
    // Not knowing whether a pin is connected must not cost a renderer that may be in use, so the
    // error is returned and the filter stays. The flag was true from the call before and has to be
    // cleared.
    w.fail.insert("EnumPins R");   // a failed search removes nothing
    EXPECT_EQ(iRemoveUnconnectedRenderer(&renderer, &graph, &removed), VIEWER_E_FAIL);
    EXPECT_FALSE(removed);

    std::unique_ptr<ViewerFilter> out;
    FakeFactory factory(w);
    // The graph and the output pointer are each left out in turn; either one missing gives the
    // pointer error.
    EXPECT_EQ(AddFilterByCLSID(&factory, CLSID_DirectSoundRenderer, &out, nullptr, "x"), VIEWER_E_POINTER);
    EXPECT_EQ(AddFilterByCLSID(&factory, CLSID_DirectSoundRenderer, nullptr, &graph, "x"), VIEWER_E_POINTER);
}

// The recorder reports on its own thread while the window thread clicks Record: the state and
// the button pointer are the only things both touch (run under the tsan preset).
TEST(PluginViewer, RecorderReportsFromAnotherThreadWhileRecordIsClicked)
{
    Rig r(0, 1);
    ASSERT_EQ(r.start(), VIEWER_S_OK);
    std::thread recorder([&] {
        for (int i = 0; i < 2000; i++) {
            // The report is a local of the recorder's thread and must be read during the call, as
            // it is gone after each round.
            int32_t state = i % 4;
            PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), &state);
        }
        // The loop ends on state 3, since 1999 % 4 = 3, so a last report of 0 gives the checks
        // below a known end.
        int32_t stopped = 0;
        PluginViewer::iViewerCallback(VIEWER_CALLBACK_RECORD, r.viewer.get(), &stopped);
    });
    // Which clicks meet state 0 or 2 depends on timing, so the calls they cause are not counted;
    // the final state and the tsan run decide.
    for (int i = 0; i < 200; i++)
        r.viewer->vToggleRecording();
    // The join comes before the checks because the button's text and enabled flag are written by
    // the recorder's thread.
    recorder.join();
    EXPECT_EQ(r.viewer->iRecordState(), 0);
    EXPECT_EQ(r.host.buttons[2]->text, "Record Start");
    EXPECT_TRUE(r.host.buttons[2]->enabled);
}

}  // namespace
