// The browser control's viewer mode: builds the DirectShow graph around the stream source,
// hands the source the page's parameter records and the callback record, renders the source's
// pins through the video renderer wrapper and the DirectSound renderer, runs the graph, and
// serves the SnapShot and Record buttons, the double-click that switches the source's play
// information, OnDraw, and the source's callbacks. The control (CvelmarCtrl) holds one
// PluginViewer in viewer mode and forwards its window messages to it.
//
// After iStartStreamSource the viewer never keeps the source's interfaces: each later call finds
// the source by its name in the graph, queries the interface, calls and releases.
//
// Threads: every operation runs on the control's window thread except iViewerCallback, which
// the source calls on its threads (type 1 on the video pin's thread, type 2 on the recorder's).
// No lock: the record state and the Record button pointer are atomics; the renderer wrapper and
// the Record button outlive the source's threads because the source is stopped first at
// destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin_viewer_graph.h"
#include "plugin_viewer_host.h"
#include "plugin_viewer_renderer.h"
#include "viewer_param.h"

// Graph states.
#define VIEWER_GRAPH_RUNNING 0
#define VIEWER_GRAPH_BUILT 2
#define VIEWER_GRAPH_NONE 3

#define VIEWER_NOTIFY_MESSAGE 0x8001u   // graph events to the control's window (never read)
#define VIEWER_BUTTON_STRIP 40          // pixels below the video when a button is asked for
#define VIEWER_SNAPSHOT_BUTTON_ID 1
#define VIEWER_RECORD_BUTTON_ID 2
#define VIEWER_PLAY_INFO_DEFAULT_SIZE 24

// Debug message levels: errors are shown above 0, the snapshot name above 3, traces above 4.
#define VIEWER_DEBUG_ERROR 1
#define VIEWER_DEBUG_NOTICE 4
#define VIEWER_DEBUG_TRACE 5

// Recorder states reported through the type 2 callback.
#define VIEWER_RECORD_STOPPED 0
#define VIEWER_RECORD_RECORDING 2

// Mouse key flags of a double-click (MK_*).
#define VIEWER_MK_BUTTONS 0x13u   // MK_LBUTTON | MK_RBUTTON | MK_MBUTTON
#define VIEWER_MK_SHIFT_CONTROL 0x0Cu

// What the control gives its viewer mode for its whole life.
struct PluginViewerHost {
    ViewerGraphFactory *pstFactory;
    ViewerHost *pstHost;
    // Makes the video renderer wrapper (an EVR; another wrapper in test compositions); null when
    // it cannot be allocated. Null function: an EVR.
    BaseVideoRenderer *(*pfNewVideoRenderer)(void *pvUser, ViewerGraphFactory *pstFactory, ViewerHost *pstHost);
    void *pvRendererUser;
};

class PluginViewer {
public:
    // The records live in the control for its whole life; the viewer reads them when it starts
    // and hands their address to the source. The message-box level is the record's
    // iMessageBoxLevel.
    PluginViewer(const PluginViewerHost &stHost, ViewerParam *pstParam, ViewerExParam *pstExParam);
    // Stops the source and releases the graph, then deletes the buttons.
    ~PluginViewer();
    PluginViewer(const PluginViewer &) = delete;
    PluginViewer &operator=(const PluginViewer &) = delete;

    // WM_CREATE in viewer mode: the play-information flag from the page, the dummy audio output
    // default, then iCreatePluginViewer; a failure shows "CvelmarCtrl::iCreatePluginViewer() = NG".
    // The HRESULT of iCreatePluginViewer (the window is created whatever it is).
    int32_t iStartViewerMode(const ViewerRect *pstClient, void *pvWindow);
    // Builds and runs the graph and makes the buttons. The HRESULT of the graph's start, or Run's.
    int32_t iCreatePluginViewer(const ViewerRect *pstClient, void *pvWindow);
    // Stops the source and releases the graph; nothing when no graph was made.
    void vDestroyStreamSource();

    // Window messages.
    void OnDraw(ViewerCanvas *pstCanvas, const ViewerRect &stBounds);
    void OnCommand(int iId);                 // WM_COMMAND: 1 SnapShot, 2 Record
    void OnLButtonDblClk(uint32_t uiFlags);  // WM_LBUTTONDBLCLK

    void vSaveSnapShot();
    void vToggleRecording();
    // The new play-information flag, or -1 when the source could not be reached or refused.
    int iTogglePlayInfo();
    void vChangeRecordButton(int iState);

    // The function of ViewerCallback: type 1 the overlay bitmap, type 2 the recorder's state.
    // 0 on success; -1 for null pointers, a failure or another type.
    static int iViewerCallback(int iType, void *pvUserData, void *pvData);

    int iGraphState() const { return m_iGraphState; }
    int iPlayInfoShown() const { return m_iPlayInfoShown; }
    int iRecordState() const { return m_iRecordState.load(); }
    BaseVideoRenderer *pstVideo() const { return m_pstVideo.get(); }
    ViewerButton *pstSnapShotButton() const { return m_pstSnapShotButton.get(); }
    ViewerButton *pstRecordButton() const { return m_pstRecordButton.load(); }

private:
    int32_t iCreateStreamSource();
    int32_t iCreateFilterGraph();
    int32_t iRenderSourcePins(ViewerFilter *pstSource);
    int32_t iCreateVideoRenderer();
    void vReleaseFilterGraph();
    // The source filter found by name in the graph, with the traces of each step; false when a
    // step failed.
    bool bFindSource(std::unique_ptr<ViewerFilter> *ppSource);
    bool bButtonsAsked() const;
    int iLevel() const;
    void vDebug(int iLevel, const char *pcFormat, ...) __attribute__((format(printf, 3, 4)));

    PluginViewerHost m_stHost;
    ViewerParam *m_pstParam;
    ViewerExParam *m_pstExParam;
    int m_iGraphState = VIEWER_GRAPH_NONE;
    void *m_pvVideoWindow = nullptr;
    void *m_pvNotifyWindow = nullptr;
    uint32_t m_uiNotifyMessage = 0;
    std::unique_ptr<ViewerGraph> m_pstGraph;
    std::unique_ptr<BaseVideoRenderer> m_pstVideo;
    int m_iPlayInfoShown = 0;
    std::unique_ptr<ViewerButton> m_pstSnapShotButton;
    std::atomic<ViewerButton *> m_pstRecordButton{nullptr};   // owned
    std::atomic<int> m_iRecordState{VIEWER_RECORD_STOPPED};
};
