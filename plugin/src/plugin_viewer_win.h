// The Windows shell of the browser control's viewer mode: the graph interfaces over DirectShow's
// FilterGraph and the filters it holds (the stream source's two control interfaces, the EVR's
// display-control and mixer-bitmap services through IMFGetService), and the window host over
// USER32 BUTTON children, GDI stock brushes, CreateFile with CREATE_NEW, GetLocalTime and the
// debug message box. Each class only translates; the behaviour is in PluginViewer and EVR.
//
// Threads: the control's window thread (an apartment that has called CoInitialize). ButtonWin's
// SetText and Enable may come from the source's recorder thread: they become messages that the
// window thread serves.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "plugin_viewer.h"
// The stream source's control interfaces and their IIDs, as the filter declares them.
#include "zusource_com_win.h"

struct IBaseFilter;

GUID stViewerGuidToWin(const ViewerGuid &stGuid);
// Wraps a filter (takes over the caller's reference; null gives null).
std::unique_ptr<ViewerFilter> pstWrapFilterWin(IBaseFilter *pstFilter);
// The IBaseFilter behind a wrapper made by this shell (no new reference).
IBaseFilter *pstFilterOfWin(ViewerFilter *pstFilter);

// FilterGraph and filters by CoCreateInstance in process.
class ViewerGraphFactoryWin : public ViewerGraphFactory {
public:
    int32_t CreateGraph(void *pvNotifyWindow, uint32_t uiMessage, std::unique_ptr<ViewerGraph> *ppOut) override;
    int32_t CreateFilter(const ViewerGuid &stClsid, std::unique_ptr<ViewerFilter> *ppOut) override;
};

// The window host. Debug shows a modal message box with no owner and an OK button.
class ViewerHostWin : public ViewerHost {
public:
    bool GetClientRect(void *pvWindow, ViewerRect *pstRect) override;
    void Invalidate(void *pvWindow, const ViewerRect &stRect) override;
    std::unique_ptr<ViewerButton> CreateButton(const char *pcText, const ViewerRect &stRect, void *pvParent,
                                               int iId) override;
    std::unique_ptr<ViewerNewFile> CreateNewFile(const char *pcName) override;
    void GetLocalTime(ViewerLocalTime *pstTime) override;
    void Debug(const char *pcText) override;
};

// OnDraw's device context.
class ViewerCanvasWin final : public ViewerCanvas {
public:
    explicit ViewerCanvasWin(HDC hDc) : m_hDc(hDc) {}
    void Fill(const ViewerRect &stRect, int iBrush) override;

private:
    HDC m_hDc;
};

#define VIEWER_DEBUG_TITLE "velmar Control"

// The viewer mode as the control's window holds it: the controller over the shell's factory and
// host. The control forwards WM_CREATE, WM_COMMAND, WM_LBUTTONDBLCLK and its drawing to it and
// destroys it with itself (which stops the source, releases the graph, then deletes the
// buttons). Its window class needs CS_DBLCLKS. pfDebug null: the message box.
class ViewerModeWin {
public:
    ViewerModeWin(ViewerParam *pstParam, ViewerExParam *pstExParam, void (*pfDebug)(void *, const char *) = nullptr,
                  void *pvDebugUser = nullptr);
    ~ViewerModeWin() = default;
    ViewerModeWin(const ViewerModeWin &) = delete;
    ViewerModeWin &operator=(const ViewerModeWin &) = delete;
    // WM_CREATE after the window exists: starts the viewer on its client area. The HRESULT (a
    // failure is shown as "CvelmarCtrl::iCreatePluginViewer() = NG"; the window stays).
    HRESULT OnCreate(HWND hWnd);
    // WM_COMMAND from the two buttons and WM_LBUTTONDBLCLK: true when the message was handled.
    bool bOnMessage(UINT uiMessage, WPARAM wParam, LPARAM lParam);
    void OnDraw(HDC hDc, const RECT &stBounds);
    PluginViewer &Viewer() { return m_viewer; }

private:
    class Host final : public ViewerHostWin {
    public:
        void Debug(const char *pcText) override
        {
            if (pfDebug != nullptr)
                pfDebug(pvUser, pcText);
            else
                ViewerHostWin::Debug(pcText);
        }
        void (*pfDebug)(void *, const char *) = nullptr;
        void *pvUser = nullptr;
    };
    ViewerGraphFactoryWin m_factory;
    Host m_host;
    PluginViewer m_viewer;   // last: destroyed first, while the factory and host still exist
};
