// The browser control's viewer mode: graph, source start and stop, buttons, drawing and the
// source's callbacks.
#include "plugin_viewer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Plays one stream in a window by building a graph around a source filter, and passes user actions
// to that source while it runs. iStartViewerMode settles defaults and calls iCreatePluginViewer,
// where iCreateStreamSource makes the graph, configures and starts the source and renders its pins
// before Run. Later actions reach the source again through bFindSource. Its reports arrive in
// iViewerCallback on other threads and use the renderer wrapper, the Record button and the record
// state, so the destructor stops the source before it frees them.
static BaseVideoRenderer *pstNewEvr(void *, ViewerGraphFactory *pstFactory, ViewerHost *pstHost)
{
    return new (std::nothrow) EVR(*pstFactory, *pstHost);
}

// The low 32 bits of an interface pointer, as the traces show it.
static unsigned uiPointerWord(const void *pv)
{
    // The cast to uintptr_t turns the pointer into an integer of its own width before the upper
    // half is dropped: 0x00007FF612345678 is traced as 0x12345678.
    return (unsigned)(uintptr_t)pv;
}

PluginViewer::PluginViewer(const PluginViewerHost &stHost, ViewerParam *pstParam, ViewerExParam *pstExParam)
    : m_stHost(stHost), m_pstParam(pstParam), m_pstExParam(pstExParam)
{
    // m_stHost is the viewer's own copy, so the caller's record stays as it was, and
    // iCreateVideoRenderer can call the function without a null test.
    if (m_stHost.pfNewVideoRenderer == nullptr)
        m_stHost.pfNewVideoRenderer = pstNewEvr;
}

PluginViewer::~PluginViewer()
{
    // The source first: its recorder thread may still report to the Record button, and its
    // video pin thread may still hand overlays to the renderer wrapper.
    vDestroyStreamSource();
    // The atomic holds a raw pointer, so the button must be deleted by hand. exchange leaves null
    // behind, and deleting null does nothing when no button was made.
    delete m_pstRecordButton.exchange(nullptr);
    m_pstSnapShotButton.reset();
}

int PluginViewer::iLevel() const
{
    // Without a parameter record the level is 0, below the lowest threshold of 1, so no message is
    // shown.
    return m_pstParam != nullptr ? m_pstParam->iMessageBoxLevel : 0;
}

void PluginViewer::vDebug(int iThreshold, const char *pcFormat, ...)
{
    if (iLevel() < iThreshold || m_stHost.pstHost == nullptr)
        return;
    char acText[512];
    va_list ap;
    va_start(ap, pcFormat);
    // The text is cut at 511 characters plus the terminator, so a long snapshot path shortens the
    // message instead of overrunning the buffer.
    std::vsnprintf(acText, sizeof(acText), pcFormat, ap);
    va_end(ap);
    m_stHost.pstHost->Debug(acText);
}

bool PluginViewer::bButtonsAsked() const
{
    // The values decide, whatever their states.
    return m_pstParam != nullptr && (m_pstParam->iSnapShotButton != 0 || m_pstParam->iRecordButton != 0);
}

int32_t PluginViewer::iStartViewerMode(const ViewerRect *pstClient, void *pvWindow)
{
    // The flag must match what the source will show at its start, because iTogglePlayInfo decides
    // from it. With a given size of 24 the flag is 1 and the first double-click sends 0.
    if (m_pstParam != nullptr && m_pstParam->iVideoPlayInfoStringSizeState == VIEWER_PARAM_GIVEN &&
        m_pstParam->iVideoPlayInfoStringSize > 0)
        m_iPlayInfoShown = 1;
    // A value given by the page is kept, even 0; otherwise the dummy output is switched on. This
    // has to happen before the graph is built, since iCreateStreamSource hands this same record to
    // the source.
    if (m_pstExParam != nullptr && m_pstExParam->iDummyAudioOutputState != VIEWER_PARAM_GIVEN) {
        m_pstExParam->iDummyAudioOutput = 1;
        m_pstExParam->iDummyAudioOutputState = VIEWER_PARAM_GIVEN;
    }
    int32_t hr = iCreatePluginViewer(pstClient, pvWindow);
    if (VIEWER_FAILED(hr))
        vDebug(VIEWER_DEBUG_ERROR, "CvelmarCtrl::iCreatePluginViewer() = NG");
    return hr;
}

int32_t PluginViewer::iCreatePluginViewer(const ViewerRect *pstClient, void *pvWindow)
{
    // These tests cover the helpers called below, which use the factory, the host and both records
    // without testing them again.
    if (pstClient == nullptr || m_pstParam == nullptr || m_pstExParam == nullptr || m_stHost.pstFactory == nullptr ||
        m_stHost.pstHost == nullptr)
        return VIEWER_E_INVALIDARG;
    const int32_t iWidth = pstClient->right - pstClient->left;
    const int32_t iHeight = pstClient->bottom - pstClient->top;
    // The video rectangle starts at the window's own origin, whatever the client rectangle's
    // offset. A client of 10,10,650,490 gives 0,0,640,480, and 0,0,640,440 when a button is asked
    // for.
    ViewerRect stVideo = {0, 0, iWidth, iHeight};
    if (bButtonsAsked())
        stVideo.bottom -= VIEWER_BUTTON_STRIP;

    // iCreateFilterGraph and iCreateVideoRenderer take the window and message from these members,
    // so they are set before iCreateStreamSource.
    m_pvVideoWindow = pvWindow;
    m_pvNotifyWindow = pvWindow;
    m_uiNotifyMessage = VIEWER_NOTIFY_MESSAGE;

    int32_t hr = iCreateStreamSource();
    if (VIEWER_FAILED(hr))
        return hr;

    if (m_pstVideo)
        m_pstVideo->SetVideoPosition(pvWindow, &stVideo);
    m_stHost.pstHost->Invalidate(pvWindow, stVideo);
    // If Run fails, the state stays VIEWER_GRAPH_BUILT and the buttons are still made; the caller
    // learns of the failure from the result.
    hr = m_pstGraph->Run();
    if (VIEWER_SUCCEEDED(hr))
        m_iGraphState = VIEWER_GRAPH_RUNNING;

    // Button failures leave the result alone: the video runs without them.
    if (m_pstParam->iSnapShotButton != 0)
        m_pstSnapShotButton = m_stHost.pstHost->CreateButton("SnapShot", ViewerRect{4, iHeight - 36, 132, iHeight - 4},
                                                             pvWindow, VIEWER_SNAPSHOT_BUTTON_ID);
    // Both buttons are 32 pixels high and sit 4 pixels inside the 40-pixel strip: at a height of
    // 480 the strip covers 440 to 480 and the buttons 444 to 476.
    if (m_pstParam->iRecordButton != 0) {
        std::unique_ptr<ViewerButton> pstButton = m_stHost.pstHost->CreateButton(
            "Record Start", ViewerRect{140, iHeight - 36, 272, iHeight - 4}, pvWindow, VIEWER_RECORD_BUTTON_ID);
        // The source is already started, so its recorder thread may report at this moment. Through
        // the atomic it sees either null or a fully made button. release() passes ownership to the
        // member, and a previous button is deleted.
        delete m_pstRecordButton.exchange(pstButton.release());
    }
    return hr;
}

int32_t PluginViewer::iCreateFilterGraph()
{
    return m_stHost.pstFactory->CreateGraph(m_pvNotifyWindow, m_uiNotifyMessage, &m_pstGraph);
}

int32_t PluginViewer::iCreateStreamSource()
{
    // This also sets the state to VIEWER_GRAPH_NONE, where it stays until the pins are rendered,
    // so after an early return below OnDraw paints plain white.
    vReleaseFilterGraph();
    int32_t hr = iCreateFilterGraph();
    if (VIEWER_FAILED(hr))
        return hr;
    if (!m_pstGraph)
        return VIEWER_E_POINTER;

    std::unique_ptr<ViewerFilter> pstSource;
    // The name given to the filter here is the key by which bFindSource gets it back later, so
    // both must use the same constant.
    hr = AddFilterByCLSID(m_stHost.pstFactory, CLSID_QuarelStreamSource, &pstSource, m_pstGraph.get(),
                          VIEWER_SOURCE_FILTER_NAME);
    if (VIEWER_FAILED(hr))
        return hr;

    // The extra parameters first: the source reads them when it starts.
    std::unique_ptr<ViewerSourceExtraControl> pstExtra;
    hr = pstSource->QuerySourceExtraControl(&pstExtra);
    // A success code with an empty pointer becomes a failure, so the single test below is enough
    // before the pointer is used.
    if (VIEWER_SUCCEEDED(hr) && !pstExtra)
        hr = VIEWER_E_NOINTERFACE;
    vDebug(VIEWER_DEBUG_TRACE, "hr = %d\npstQuarelStreamSourceExtraControler = 0x%08X", (int)hr,
           uiPointerWord(pstExtra.get()));
    if (VIEWER_FAILED(hr))
        return hr;
    hr = pstExtra->iSetExtraParam(m_pstExParam);
    vDebug(VIEWER_DEBUG_TRACE, "iSetExtraParam = %d", (int)hr);
    if (VIEWER_FAILED(hr))
        return hr;

    std::unique_ptr<ViewerSourceControl> pstControl;
    hr = pstSource->QuerySourceControl(&pstControl);
    if (VIEWER_SUCCEEDED(hr) && !pstControl)
        hr = VIEWER_E_NOINTERFACE;
    vDebug(VIEWER_DEBUG_TRACE, "hr = %d\npstQuarelStreamSourceControler = 0x%08X", (int)hr,
           uiPointerWord(pstControl.get()));
    if (VIEWER_FAILED(hr))
        return hr;
    // The source copies the record during the call, so a temporary serves.
    ViewerCallback stCallback = {this, &PluginViewer::iViewerCallback};
    // The viewer's address goes along as user data and returns as pvUserData in iViewerCallback,
    // so the viewer must stay alive at this address while the source runs.
    hr = pstControl->iStartStreamSource(m_pstParam, &stCallback);
    vDebug(VIEWER_DEBUG_TRACE, "iStartStreamSource = %d", (int)hr);
    if (VIEWER_FAILED(hr))
        return hr;

    hr = iRenderSourcePins(pstSource.get());
    if (VIEWER_SUCCEEDED(hr))
        m_iGraphState = VIEWER_GRAPH_BUILT;
    return hr;   // the interfaces are released here; the graph keeps the filter
}

int32_t PluginViewer::iCreateVideoRenderer()
{
    BaseVideoRenderer *pstVideo = m_stHost.pfNewVideoRenderer(m_stHost.pvRendererUser, m_stHost.pstFactory,
                                                              m_stHost.pstHost);
    if (pstVideo == nullptr)
        return VIEWER_E_OUTOFMEMORY;
    // The wrapper stays in a local pointer until Create succeeds. The member therefore never holds
    // a wrapper whose Create failed; on failure it is emptied.
    int32_t hr = pstVideo->Create(m_pstGraph.get(), m_pvVideoWindow);
    if (VIEWER_FAILED(hr)) {
        delete pstVideo;
        m_pstVideo.reset();
        return hr;
    }
    m_pstVideo.reset(pstVideo);
    return hr;
}

int32_t PluginViewer::iRenderSourcePins(ViewerFilter *pstSource)
{
    std::unique_ptr<ViewerGraph2> pstGraph2;
    int32_t hr = m_pstGraph->QueryGraph2(&pstGraph2);
    if (VIEWER_SUCCEEDED(hr) && !pstGraph2)
        hr = VIEWER_E_NOINTERFACE;
    if (VIEWER_FAILED(hr))
        return hr;

    // Both renderers must be in the graph before the pins are rendered, because RenderEx connects
    // only to renderers that already exist there. Those left unused are removed after the loop.
    hr = iCreateVideoRenderer();
    vDebug(VIEWER_DEBUG_TRACE, "iCreateVideoRenderer() = 0x%08X, SUCCEEDED()=%d", (unsigned)hr,
           VIEWER_SUCCEEDED(hr) ? 1 : 0);
    if (VIEWER_FAILED(hr))
        return hr;

    std::unique_ptr<ViewerFilter> pstAudio;
    hr = AddFilterByCLSID(m_stHost.pstFactory, CLSID_DirectSoundRenderer, &pstAudio, m_pstGraph.get(),
                          VIEWER_AUDIO_RENDERER_NAME);
    vDebug(VIEWER_DEBUG_TRACE, "AddFilterByCLSID(CLSID_DSoundRender) = 0x%08X, SUCCEEDED()=%d", (unsigned)hr,
           VIEWER_SUCCEEDED(hr) ? 1 : 0);
    if (VIEWER_FAILED(hr))
        return hr;

    std::unique_ptr<ViewerPinEnum> pstEnum;
    hr = pstSource->EnumPins(&pstEnum);
    if (VIEWER_SUCCEEDED(hr) && !pstEnum)
        hr = VIEWER_E_POINTER;
    vDebug(VIEWER_DEBUG_TRACE, "pstSource->EnumPins() = 0x%08X, SUCCEEDED()=%d", (unsigned)hr,
           VIEWER_SUCCEEDED(hr) ? 1 : 0);
    if (VIEWER_FAILED(hr))
        return hr;
    bool bRenderedAnyPin = false;
    // The source has at most two pins; the bound only guards against an enumerator that never ends.
    for (int i = 0; i < 1024; i++) {
        std::unique_ptr<ViewerPin> pstPin;
        if (pstEnum->Next(&pstPin) != VIEWER_S_OK || !pstPin)
            break;
        vDebug(VIEWER_DEBUG_TRACE, "pstEnum->Next() = OK");
        // Each pin has its own result, so one that cannot be rendered does not end the loop: if
        // video succeeds and audio fails, the stream plays without sound.
        int32_t hrRender = pstGraph2->RenderEx(pstPin.get());
        if (VIEWER_SUCCEEDED(hrRender)) {
            bRenderedAnyPin = true;
            vDebug(VIEWER_DEBUG_TRACE, "pstGraph2->RenderEx() = 0x%08X, SUCCEEDED()=1", (unsigned)hrRender);
        } else {
            vDebug(VIEWER_DEBUG_ERROR, "pstGraph2->RenderEx() = 0x%08X, SUCCEEDED()=0", (unsigned)hrRender);
        }
    }

    // A stream without video leaves the EVR unconnected; it leaves the graph.
    hr = m_pstVideo->FinalizeGraphx(m_pstGraph.get());
    vDebug(VIEWER_DEBUG_TRACE, "m_pstVideo->FinalizeGraphx() = 0x%08X, SUCCEEDED()=%d", (unsigned)hr,
           VIEWER_SUCCEEDED(hr) ? 1 : 0);
    if (VIEWER_FAILED(hr))
        return hr;

    // Likewise a stream without audio for the DirectSound renderer.
    bool bRemoved = false;
    hr = iRemoveUnconnectedRenderer(pstAudio.get(), m_pstGraph.get(), &bRemoved);
    vDebug(VIEWER_DEBUG_TRACE, "iRemoveUnconnectedRenderer() = 0x%08X, SUCCEEDED()=%d", (unsigned)hr,
           VIEWER_SUCCEEDED(hr) ? 1 : 0);
    if (VIEWER_FAILED(hr))
        return hr;

    // The removals above can succeed although no pin was rendered, so hr alone would report
    // success for a graph with nothing to play.
    if (!bRenderedAnyPin) {
        vDebug(VIEWER_DEBUG_ERROR, "!bRenderedAnyPin");
        return VIEWER_VFW_E_CANNOT_RENDER;
    }
    return hr;
}

bool PluginViewer::bFindSource(std::unique_ptr<ViewerFilter> *ppSource)
{
    if (!m_pstGraph)
        return false;
    std::unique_ptr<ViewerGraph2> pstGraph2;
    if (VIEWER_FAILED(m_pstGraph->QueryGraph2(&pstGraph2)) || !pstGraph2)
        return false;
    vDebug(VIEWER_DEBUG_TRACE, "get IFilterGraph2 = OK");
    // The filter handed out holds its own reference, so it stays usable after pstGraph2 is
    // released on return.
    if (VIEWER_FAILED(pstGraph2->FindFilterByName(VIEWER_SOURCE_FILTER_NAME, ppSource)) || !*ppSource)
        return false;
    vDebug(VIEWER_DEBUG_TRACE, "get source filter = OK");
    return true;
}

void PluginViewer::vDestroyStreamSource()
{
    if (!m_pstGraph)
        return;
    vDebug(VIEWER_DEBUG_TRACE, "CvelmarCtrl::~CvelmarCtrl()\nbegin of destroy source");
    std::unique_ptr<ViewerFilter> pstSource;
    // If the source or its control interface is not found, the stop is skipped but the graph is
    // still released below.
    if (bFindSource(&pstSource)) {
        std::unique_ptr<ViewerSourceControl> pstControl;
        if (VIEWER_SUCCEEDED(pstSource->QuerySourceControl(&pstControl)) && pstControl) {
            vDebug(VIEWER_DEBUG_TRACE, "get viewer param interface = OK");
            pstControl->iStopStreamSource();
        }
    }
    vDebug(VIEWER_DEBUG_TRACE, "end of destroy source");
    // The graph is released without a Stop: the source's threads have ended already.
    vReleaseFilterGraph();
}

void PluginViewer::vReleaseFilterGraph()
{
    if (m_pstGraph) {
        // Detaching comes first so that the graph posts no further events to the window while it
        // is being released.
        m_pstGraph->DetachNotify();
        m_pstGraph.reset();
    }
    m_pstVideo.reset();
    m_iGraphState = VIEWER_GRAPH_NONE;
}

void PluginViewer::OnDraw(ViewerCanvas *pstCanvas, const ViewerRect &stBounds)
{
    if (pstCanvas == nullptr)
        return;
    // Without a ready picture the whole area is painted, so the window does not keep old contents.
    if (m_iGraphState == VIEWER_GRAPH_NONE || !m_pstVideo || !m_pstVideo->IsReady()) {
        pstCanvas->Fill(stBounds, VIEWER_BRUSH_WHITE);
        return;
    }
    m_pstVideo->Repaint();
    // The video leaves the strip free, so it is painted here: bounds of 0,0,640,480 give a black
    // area from 440 to 480.
    if (bButtonsAsked())
        pstCanvas->Fill(ViewerRect{stBounds.left, stBounds.bottom - VIEWER_BUTTON_STRIP, stBounds.right, stBounds.bottom},
                        VIEWER_BRUSH_BLACK);
}

void PluginViewer::OnCommand(int iId)
{
    if (iId == VIEWER_SNAPSHOT_BUTTON_ID)
        vSaveSnapShot();
    else if (iId == VIEWER_RECORD_BUTTON_ID)
        vToggleRecording();
}

// The flags include the mouse button itself, so those bits are masked out before the comparison.
// 0x0D (left, Shift, Ctrl) becomes 0x0C and is ignored; 0x09 (left, Ctrl) becomes 0x08 and
// toggles.
void PluginViewer::OnLButtonDblClk(uint32_t uiFlags)
{
    // Ctrl+Shift+double-click is left to the page.
    if ((uiFlags & ~VIEWER_MK_BUTTONS) == VIEWER_MK_SHIFT_CONTROL)
        return;
    iTogglePlayInfo();
}

void PluginViewer::vSaveSnapShot()
{
    // A wrapper exists only after iCreatePluginViewer has checked the host, so pstHost needs no
    // test here.
    if (!m_pstVideo || m_pstParam == nullptr)
        return;
    ViewerLocalTime stNow = {};
    m_stHost.pstHost->GetLocalTime(&stNow);
    char acName[VIEWER_SNAPSHOT_NAME_SIZE];
    if (iMakeSnapShotName(acName, sizeof(acName), m_pstParam->caSnapShotPath, stNow) != 0) {
        vDebug(VIEWER_DEBUG_ERROR, "failed to save snapshot.(%d)", VIEWER_SNAPSHOT_NO_FILE);
        return;
    }
    vDebug(VIEWER_DEBUG_NOTICE, "SnapShot file = \"%s\"", acName);
    int iResult = m_pstVideo->SnapShot(acName);
    if (iResult < 0)
        vDebug(VIEWER_DEBUG_ERROR, "failed to save snapshot.(%d)", iResult);
}

void PluginViewer::vToggleRecording()
{
    std::unique_ptr<ViewerFilter> pstSource;
    if (!bFindSource(&pstSource))
        return;
    std::unique_ptr<ViewerSourceControl> pstControl;
    if (VIEWER_FAILED(pstSource->QuerySourceControl(&pstControl)) || !pstControl)
        return;
    vDebug(VIEWER_DEBUG_TRACE, "get viewer param interface = OK");
    // The button's text follows the recorder's reports, not the click.
    int iState = m_iRecordState.load();
    // The state is read once, so both tests see the same value even if the recorder reports in
    // between. In a state other than these two the click does nothing.
    if (iState == VIEWER_RECORD_STOPPED)
        pstControl->iStartRecording();
    else if (iState == VIEWER_RECORD_RECORDING)
        pstControl->iTermRecording();
}

int PluginViewer::iTogglePlayInfo()
{
    if (!m_pstGraph || m_pstParam == nullptr)
        return -1;
    // Only the play-information size is marked given, so the source changes nothing else.
    std::unique_ptr<ViewerParam> pstChange(new (std::nothrow) ViewerParam());
    if (!pstChange)
        return -1;
    // With a page size of 32, successive toggles alternate between 0 and 32. A page size of 0 has
    // nothing to restore, so 24 is sent instead.
    if (m_iPlayInfoShown != 0)
        pstChange->iVideoPlayInfoStringSize = 0;
    else if (m_pstParam->iVideoPlayInfoStringSize != 0)
        pstChange->iVideoPlayInfoStringSize = m_pstParam->iVideoPlayInfoStringSize;
    else
        pstChange->iVideoPlayInfoStringSize = VIEWER_PLAY_INFO_DEFAULT_SIZE;
    pstChange->iVideoPlayInfoStringSizeState = VIEWER_PARAM_GIVEN;

    std::unique_ptr<ViewerFilter> pstSource;
    if (!bFindSource(&pstSource))
        return -1;
    std::unique_ptr<ViewerSourceExtraControl> pstExtra;
    if (VIEWER_FAILED(pstSource->QuerySourceExtraControl(&pstExtra)) || !pstExtra)
        return -1;
    vDebug(VIEWER_DEBUG_TRACE, "get viewer param change interface = OK");
    if (VIEWER_FAILED(pstExtra->iChangeParam(pstChange.get())))
        return -1;
    // The flag flips only after the source has accepted the change; after a failure it still
    // describes what is shown, and the next double-click tries the same change again.
    m_iPlayInfoShown = m_iPlayInfoShown != 0 ? 0 : 1;
    return m_iPlayInfoShown;
}

void PluginViewer::vChangeRecordButton(int iState)
{
    // The state is stored before the button is enabled, so a click on the newly enabled button
    // already acts on the new state.
    m_iRecordState.store(iState);
    ViewerButton *pstButton = m_pstRecordButton.load();
    if (pstButton != nullptr) {
        if (iState == VIEWER_RECORD_STOPPED) {
            pstButton->Enable(true);
            pstButton->SetText("Record Start");
        } else if (iState == VIEWER_RECORD_RECORDING) {
            pstButton->Enable(true);
            pstButton->SetText("Record Stop");
        } else {
            // In other states the button is disabled and keeps its last text until a later report
            // enables it.
            pstButton->Enable(false);
        }
    }
    vDebug(VIEWER_DEBUG_TRACE, "CvelmarCtrl::vChangeRecordButton(%d)", iState);
}

int PluginViewer::iViewerCallback(int iType, void *pvUserData, void *pvData)
{
    if (pvUserData == nullptr || pvData == nullptr)
        return -1;
    PluginViewer *pstViewer = static_cast<PluginViewer *>(pvUserData);
    switch (iType) {
    case VIEWER_CALLBACK_OVERLAY:
        if (!pstViewer->m_pstVideo)
            return -1;
        return VIEWER_SUCCEEDED(pstViewer->m_pstVideo->SetAlphaBitmap(pvData)) ? 0 : -1;
    case VIEWER_CALLBACK_RECORD: {
        int32_t iState;
        // The data is an untyped pointer; memcpy reads its four bytes without relying on their
        // alignment.
        std::memcpy(&iState, pvData, sizeof(iState));
        pstViewer->vChangeRecordButton(iState);
        return 0;
    }
    default:
        return -1;
    }
}
