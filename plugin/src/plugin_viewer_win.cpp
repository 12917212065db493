// The viewer mode's interfaces over DirectShow, the EVR's services, USER32, GDI and KERNEL32.
#include "plugin_viewer_win.h"

#define NO_DSHOW_STRSAFE
#include <dshow.h>
#include <d3d9.h>   // evr.h names Direct3D 9 types
#include <evr.h>
#include <evr9.h>
#include <mfidl.h>

#include <cstring>
#include <string>

// Carries the viewer's platform-neutral calls over to COM and Win32 and hands window events back
// to the viewer. ViewerGraphFactoryWin creates graphs and filters, and from a filter come its
// pins, its stream source controls and the renderer's services. Each of these wrappers owns one
// reference or handle and gives it up in its destructor, so callers manage lifetime through
// unique_ptr alone. HRESULTs pass through unchanged, and output pointers are filled only when an
// object was obtained. ViewerModeWin ties it together: it passes the factory and host to m_viewer,
// then forwards creation, messages and drawing to it.
GUID stViewerGuidToWin(const ViewerGuid &stGuid)
{
    // The bytes are copied as they are, so the two types must agree in field order as well as in
    // size; only the size is checked here.
    static_assert(sizeof(GUID) == sizeof(ViewerGuid));
    GUID stOut;
    std::memcpy(&stOut, &stGuid, sizeof(stOut));
    return stOut;
}

// The names the control uses are ASCII.
static std::wstring sWide(const char *pcText)
{
    std::wstring s;
    // The cast to unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. A null
    // pointer gives an empty string.
    for (; pcText != nullptr && *pcText != '\0'; pcText++)
        s.push_back((wchar_t)(unsigned char)*pcText);
    return s;
}

// Takes the pointer by reference so that it is null afterwards, which makes a second call
// harmless. Null is accepted, so partly filled objects can be torn down with it.
template <class T> static void vRelease(T *&p)
{
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

namespace {

class PinWin final : public ViewerPin {
public:
    // Takes over the caller's reference without an AddRef, as the other COM wrappers below do. The
    // caller must not release the pointer afterwards.
    explicit PinWin(IPin *p) : m_p(p) {}
    ~PinWin() override { vRelease(m_p); }
    int32_t ConnectedTo() override
    {
        IPin *pstPeer = nullptr;
        HRESULT hr = m_p->ConnectedTo(&pstPeer);
        // Only the HRESULT matters to the caller, but a connected pin returns its peer with a
        // reference added, which would leak if it were not dropped here.
        vRelease(pstPeer);
        return hr;
    }
    int32_t QueryDirection(int *piDir) override
    {
        // Preset so that a failing query reports input rather than an undefined direction.
        PIN_DIRECTION eDir = PINDIR_INPUT;
        HRESULT hr = m_p->QueryDirection(&eDir);
        *piDir = eDir == PINDIR_OUTPUT ? VIEWER_PINDIR_OUTPUT : VIEWER_PINDIR_INPUT;
        return hr;
    }
    IPin *m_p;
};

class PinEnumWin final : public ViewerPinEnum {
public:
    explicit PinEnumWin(IEnumPins *p) : m_p(p) {}
    ~PinEnumWin() override { vRelease(m_p); }
    int32_t Next(std::unique_ptr<ViewerPin> *ppPin) override
    {
        IPin *pstPin = nullptr;
        // A null fetched count is allowed only because exactly one pin is requested.
        HRESULT hr = m_p->Next(1, &pstPin, nullptr);
        // Compared with S_OK rather than tested with SUCCEEDED, because the end of the list is
        // S_FALSE, which is also a success code.
        if (hr == S_OK && pstPin != nullptr)
            *ppPin = std::make_unique<PinWin>(pstPin);
        else
            vRelease(pstPin);
        return hr;
    }
    IEnumPins *m_p;
};

class SourceControlWin final : public ViewerSourceControl {
public:
    explicit SourceControlWin(IQuarelStreamSourceControl *p) : m_p(p) {}
    ~SourceControlWin() override { vRelease(m_p); }
    int32_t iStartStreamSource(ViewerParam *pstParam, ViewerCallback *pstCallback) override
    {
        return m_p->iStartStreamSource(pstParam, pstCallback);
    }
    int32_t iStopStreamSource() override { return m_p->iStopStreamSource(); }
    int32_t iStartRecording() override { return m_p->iStartRecording(); }
    int32_t iTermRecording() override { return m_p->iTermRecording(); }
    IQuarelStreamSourceControl *m_p;
};

class SourceExtraControlWin final : public ViewerSourceExtraControl {
public:
    explicit SourceExtraControlWin(IQuarelStreamSourceExtraControl *p) : m_p(p) {}
    ~SourceExtraControlWin() override { vRelease(m_p); }
    int32_t iSetExtraParam(ViewerExParam *pstExParam) override { return m_p->iSetExtraParam(pstExParam); }
    int32_t iChangeParam(ViewerParam *pstParam) override { return m_p->iChangeParam(pstParam); }
    IQuarelStreamSourceExtraControl *m_p;
};

class DisplayControlWin final : public ViewerDisplayControl {
public:
    explicit DisplayControlWin(IMFVideoDisplayControl *p) : m_p(p) {}
    ~DisplayControlWin() override { vRelease(m_p); }
    int32_t SetVideoWindow(void *pvWindow) override { return m_p->SetVideoWindow((HWND)pvWindow); }
    int32_t SetAspectRatioMode(uint32_t uiMode) override { return m_p->SetAspectRatioMode(uiMode); }
    int32_t SetVideoPosition(const ViewerRect *pstDest) override
    {
        RECT stRect = {pstDest->left, pstDest->top, pstDest->right, pstDest->bottom};
        // The null source rectangle leaves the part of the video being shown as it is; only the
        // destination in the window changes.
        return m_p->SetVideoPosition(nullptr, &stRect);
    }
    int32_t RepaintVideo() override { return m_p->RepaintVideo(); }
    int32_t GetCurrentImage(uint8_t aucInfo[40], uint8_t **ppucImage, uint32_t *puiSize) override
    {
        BITMAPINFOHEADER stInfo = {};
        // The renderer requires biSize to be filled in before the call; the rest of the header is
        // output.
        stInfo.biSize = sizeof(stInfo);
        BYTE *pucDib = nullptr;
        DWORD ulSize = 0;
        LONGLONG llTime = 0;
        HRESULT hr = m_p->GetCurrentImage(&stInfo, &pucDib, &ulSize, &llTime);
        static_assert(sizeof(stInfo) == 40);
        // The header is copied on failure as well, so aucInfo is always written, but its contents
        // mean something only when hr is a success.
        std::memcpy(aucInfo, &stInfo, sizeof(stInfo));
        *ppucImage = pucDib;
        *puiSize = ulSize;
        return hr;
    }
    // The image from GetCurrentImage is allocated with the COM task allocator, so it has to be
    // freed with the matching function. Null is ignored.
    void FreeImage(uint8_t *pucImage) override { CoTaskMemFree(pucImage); }
    IMFVideoDisplayControl *m_p;
};

class MixerBitmapWin final : public ViewerMixerBitmap {
public:
    explicit MixerBitmapWin(IMFVideoMixerBitmap *p) : m_p(p) {}
    ~MixerBitmapWin() override { vRelease(m_p); }
    int32_t SetAlphaBitmap(const void *pvAlphaBitmap) override
    {
        // The type is not checked: pvAlphaBitmap must really point to an MFVideoAlphaBitmap.
        return m_p->SetAlphaBitmap(static_cast<const MFVideoAlphaBitmap *>(pvAlphaBitmap));
    }
    IMFVideoMixerBitmap *m_p;
};

class FilterWin final : public ViewerFilter {
public:
    explicit FilterWin(IBaseFilter *p) : m_p(p) {}
    ~FilterWin() override { vRelease(m_p); }
    int32_t EnumPins(std::unique_ptr<ViewerPinEnum> *ppEnum) override
    {
        IEnumPins *pstEnum = nullptr;
        HRESULT hr = m_p->EnumPins(&pstEnum);
        // When this test fails *ppEnum keeps what the caller had in it. The other getters of this
        // class behave alike, which is why EVR::Create also checks for an empty pointer after a
        // success code.
        if (SUCCEEDED(hr) && pstEnum != nullptr)
            *ppEnum = std::make_unique<PinEnumWin>(pstEnum);
        return hr;
    }
    int32_t QuerySourceControl(std::unique_ptr<ViewerSourceControl> *ppOut) override
    {
        IQuarelStreamSourceControl *p = nullptr;
        HRESULT hr = m_p->QueryInterface(IID_IQuarelStreamSourceControl, (void **)&p);
        if (SUCCEEDED(hr) && p != nullptr)
            *ppOut = std::make_unique<SourceControlWin>(p);
        return hr;
    }
    int32_t QuerySourceExtraControl(std::unique_ptr<ViewerSourceExtraControl> *ppOut) override
    {
        IQuarelStreamSourceExtraControl *p = nullptr;
        HRESULT hr = m_p->QueryInterface(IID_IQuarelStreamSourceExtraControl, (void **)&p);
        if (SUCCEEDED(hr) && p != nullptr)
            *ppOut = std::make_unique<SourceExtraControlWin>(p);
        return hr;
    }
    int32_t GetDisplayControl(std::unique_ptr<ViewerDisplayControl> *ppOut) override
    {
        IMFVideoDisplayControl *p = nullptr;
        HRESULT hr = hrGetService(MR_VIDEO_RENDER_SERVICE, __uuidof(IMFVideoDisplayControl), (void **)&p);
        if (SUCCEEDED(hr) && p != nullptr)
            *ppOut = std::make_unique<DisplayControlWin>(p);
        return hr;
    }
    int32_t GetMixerBitmap(std::unique_ptr<ViewerMixerBitmap> *ppOut) override
    {
        IMFVideoMixerBitmap *p = nullptr;
        HRESULT hr = hrGetService(MR_VIDEO_MIXER_SERVICE, __uuidof(IMFVideoMixerBitmap), (void **)&p);
        if (SUCCEEDED(hr) && p != nullptr)
            *ppOut = std::make_unique<MixerBitmapWin>(p);
        return hr;
    }
    IBaseFilter *m_p;

private:
    // The renderer's services are not reached by QueryInterface on the filter itself. The filter
    // is asked for IMFGetService, which then looks up the interface under the given service. That
    // helper is released at once, as the interface returned in *ppv carries its own reference.
    HRESULT hrGetService(REFGUID stService, REFIID stIid, void **ppv)
    {
        IMFGetService *pstGet = nullptr;
        HRESULT hr = m_p->QueryInterface(__uuidof(IMFGetService), (void **)&pstGet);
        if (FAILED(hr))
            return hr;
        hr = pstGet->GetService(stService, stIid, ppv);
        vRelease(pstGet);
        return hr;
    }
};

class Graph2Win final : public ViewerGraph2 {
public:
    explicit Graph2Win(IFilterGraph2 *p) : m_p(p) {}
    ~Graph2Win() override { vRelease(m_p); }
    int32_t RenderEx(ViewerPin *pstPin) override
    {
        // The pin must be one of this file's PinWin objects, because the cast is unchecked. The
        // flag limits rendering to renderers already in the graph, so the video renderer has to be
        // added before this call.
        return m_p->RenderEx(static_cast<PinWin *>(pstPin)->m_p, AM_RENDEREX_RENDERTOEXISTINGRENDERERS, nullptr);
    }
    int32_t FindFilterByName(const char *pcName, std::unique_ptr<ViewerFilter> *ppOut) override
    {
        IBaseFilter *pstFilter = nullptr;
        // The temporary wide string lives until the end of the full expression, so the pointer
        // from c_str stays valid during the call.
        HRESULT hr = m_p->FindFilterByName(sWide(pcName).c_str(), &pstFilter);
        if (SUCCEEDED(hr) && pstFilter != nullptr)
            *ppOut = std::make_unique<FilterWin>(pstFilter);
        return hr;
    }
    IFilterGraph2 *m_p;
};

class GraphWin final : public ViewerGraph {
public:
    // The pointers may still be null when CreateGraph gave up halfway; vRelease skips those.
    ~GraphWin() override
    {
        vRelease(m_pstEvent);
        vRelease(m_pstControl);
        vRelease(m_pstBuilder);
    }
    int32_t AddFilter(ViewerFilter *pstFilter, const char *pcName) override
    {
        return m_pstBuilder->AddFilter(pstFilterOfWin(pstFilter), sWide(pcName).c_str());
    }
    int32_t RemoveFilter(ViewerFilter *pstFilter) override
    {
        return m_pstBuilder->RemoveFilter(pstFilterOfWin(pstFilter));
    }
    int32_t QueryGraph2(std::unique_ptr<ViewerGraph2> *ppOut) override
    {
        IFilterGraph2 *p = nullptr;
        HRESULT hr = m_pstBuilder->QueryInterface(IID_IFilterGraph2, (void **)&p);
        if (SUCCEEDED(hr) && p != nullptr)
            *ppOut = std::make_unique<Graph2Win>(p);
        return hr;
    }
    int32_t Run() override { return m_pstControl->Run(); }
    void DetachNotify() override
    {
        // A null window turns event notification off, so the graph posts no further messages to
        // the window it was given in CreateGraph.
        if (m_pstEvent != nullptr)
            m_pstEvent->SetNotifyWindow(0, 0, 0);
    }
    // CreateGraph fills these three in directly. They are interfaces of the same filter graph
    // object, each with its own reference.
    IGraphBuilder *m_pstBuilder = nullptr;
    IMediaControl *m_pstControl = nullptr;
    IMediaEventEx *m_pstEvent = nullptr;
};

class ButtonWin final : public ViewerButton {
public:
    explicit ButtonWin(HWND h) : m_h(h) {}
    // Windows lets only the thread that created a window destroy it, so the wrapper must be
    // deleted on that thread.
    ~ButtonWin() override { DestroyWindow(m_h); }
    void SetText(const char *pcText) override { SetWindowTextA(m_h, pcText); }
    void Enable(bool bEnable) override { EnableWindow(m_h, bEnable ? TRUE : FALSE); }
    HWND m_h;
};

class NewFileWin final : public ViewerNewFile {
public:
    explicit NewFileWin(HANDLE h) : m_h(h) {}
    ~NewFileWin() override { CloseHandle(m_h); }
    bool Write(const void *pvData, uint32_t uiSize, uint32_t *puiWritten) override
    {
        DWORD ulWritten = 0;
        // The byte count is passed on separately from the result, which lets iWriteBmp recognise a
        // short write.
        BOOL bOk = WriteFile(m_h, pvData, uiSize, &ulWritten, nullptr);
        *puiWritten = ulWritten;
        return bOk != FALSE;
    }
    HANDLE m_h;
};

}  // namespace

// Ownership of the reference moves into the wrapper, so a caller that wants to go on using the
// pointer needs a reference of its own.
std::unique_ptr<ViewerFilter> pstWrapFilterWin(IBaseFilter *pstFilter)
{
    if (pstFilter == nullptr)
        return nullptr;
    return std::make_unique<FilterWin>(pstFilter);
}

// The returned pointer is borrowed: no reference is added, and it is valid only as long as the
// wrapper or another owner keeps the filter alive. The wrapper must be a FilterWin, since the cast
// is unchecked.
IBaseFilter *pstFilterOfWin(ViewerFilter *pstFilter)
{
    return pstFilter != nullptr ? static_cast<FilterWin *>(pstFilter)->m_p : nullptr;
}

int32_t ViewerGraphFactoryWin::CreateGraph(void *pvNotifyWindow, uint32_t uiMessage, std::unique_ptr<ViewerGraph> *ppOut)
{
    // The wrapper exists before the first interface is requested, so whatever has been obtained
    // when a later step fails is released on return. COM must already be initialised on the
    // calling thread.
    auto pstGraph = std::make_unique<GraphWin>();
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  (void **)&pstGraph->m_pstBuilder);
    if (SUCCEEDED(hr))
        hr = pstGraph->m_pstBuilder->QueryInterface(IID_IMediaControl, (void **)&pstGraph->m_pstControl);
    if (SUCCEEDED(hr))
        hr = pstGraph->m_pstBuilder->QueryInterface(IID_IMediaEventEx, (void **)&pstGraph->m_pstEvent);
    // From here on the graph posts uiMessage to the window whenever it has events; DetachNotify
    // ends that.
    if (SUCCEEDED(hr))
        hr = pstGraph->m_pstEvent->SetNotifyWindow((OAHWND)pvNotifyWindow, (long)uiMessage, 0);
    if (FAILED(hr))
        return hr;   // the partial graph is released with pstGraph
    *ppOut = std::move(pstGraph);
    return hr;
}

int32_t ViewerGraphFactoryWin::CreateFilter(const ViewerGuid &stClsid, std::unique_ptr<ViewerFilter> *ppOut)
{
    IBaseFilter *pstFilter = nullptr;
    GUID stClass = stViewerGuidToWin(stClsid);
    HRESULT hr = CoCreateInstance(stClass, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, (void **)&pstFilter);
    if (SUCCEEDED(hr) && pstFilter != nullptr)
        *ppOut = std::make_unique<FilterWin>(pstFilter);
    return hr;
}

bool ViewerHostWin::GetClientRect(void *pvWindow, ViewerRect *pstRect)
{
    RECT stRect = {};
    // The leading :: selects the Win32 function, which the method of the same name would otherwise
    // hide. On failure *pstRect is left as the caller set it.
    if (!::GetClientRect((HWND)pvWindow, &stRect))
        return false;
    *pstRect = ViewerRect{stRect.left, stRect.top, stRect.right, stRect.bottom};
    return true;
}

void ViewerHostWin::Invalidate(void *pvWindow, const ViewerRect &stRect)
{
    RECT stWin = {stRect.left, stRect.top, stRect.right, stRect.bottom};
    InvalidateRect((HWND)pvWindow, &stWin, FALSE);
}

std::unique_ptr<ViewerButton> ViewerHostWin::CreateButton(const char *pcText, const ViewerRect &stRect, void *pvParent,
                                                          int iId)
{
    // Win32 wants a width and height, so edges 10 and 90 become 80. For a child window the menu
    // argument carries the command id, which returns in the low word of WM_COMMAND's wParam and
    // must therefore fit in 16 bits.
    HWND h = CreateWindowExA(0, "BUTTON", pcText, WS_CHILD | WS_VISIBLE, stRect.left, stRect.top,
                             stRect.right - stRect.left, stRect.bottom - stRect.top, (HWND)pvParent,
                             (HMENU)(INT_PTR)iId, (HINSTANCE)GetWindowLongPtrA((HWND)pvParent, GWLP_HINSTANCE), nullptr);
    if (h == nullptr)
        return nullptr;
    return std::make_unique<ButtonWin>(h);
}

std::unique_ptr<ViewerNewFile> ViewerHostWin::CreateNewFile(const char *pcName)
{
    // CREATE_NEW: an existing file is never overwritten.
    HANDLE h = CreateFileA(pcName, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA signals failure with INVALID_HANDLE_VALUE, not null, so a null test would let a
    // failed open through.
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::make_unique<NewFileWin>(h);
}

void ViewerHostWin::GetLocalTime(ViewerLocalTime *pstTime)
{
    SYSTEMTIME st = {};
    ::GetLocalTime(&st);
    *pstTime = ViewerLocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

void ViewerHostWin::Debug(const char *pcText)
{
    // The call returns only once the box is closed, but its own message loop keeps dispatching, so
    // the control's window can receive messages in the meantime.
    MessageBoxA(nullptr, pcText, VIEWER_DEBUG_TITLE, MB_OK);
}

void ViewerCanvasWin::Fill(const ViewerRect &stRect, int iBrush)
{
    RECT st = {stRect.left, stRect.top, stRect.right, stRect.bottom};
    // Brush values other than VIEWER_BRUSH_BLACK paint white. Stock brushes belong to the system,
    // so nothing has to be deleted. FillRect leaves out the right and bottom edges: 0 to 10 fills
    // pixels 0 to 9.
    FillRect(m_hDc, &st, (HBRUSH)GetStockObject(iBrush == VIEWER_BRUSH_BLACK ? BLACK_BRUSH : WHITE_BRUSH));
}

// The viewer receives the addresses of m_factory and m_host, which are members of this same
// object, so moving or copying it would leave those pointers aimed at the old one.
ViewerModeWin::ViewerModeWin(ViewerParam *pstParam, ViewerExParam *pstExParam, void (*pfDebug)(void *, const char *),
                             void *pvDebugUser)
    : m_viewer(PluginViewerHost{&m_factory, &m_host, nullptr, nullptr}, pstParam, pstExParam)
{
    m_host.pfDebug = pfDebug;
    m_host.pvUser = pvDebugUser;
}

HRESULT ViewerModeWin::OnCreate(HWND hWnd)
{
    RECT stRect = {};
    ::GetClientRect(hWnd, &stRect);
    // Passed on as an origin of 0,0 plus width and height. If the client area cannot be read,
    // stRect stays zero and the viewer starts with an empty rectangle.
    ViewerRect stClient = {0, 0, stRect.right - stRect.left, stRect.bottom - stRect.top};
    return m_viewer.iStartViewerMode(&stClient, hWnd);
}

bool ViewerModeWin::bOnMessage(UINT uiMessage, WPARAM wParam, LPARAM)
{
    // WM_COMMAND also carries other notifications and ids, so only clicks on the viewer's two
    // buttons are taken. For the rest the result is false, which leaves the message to the caller.
    if (uiMessage == WM_COMMAND && HIWORD(wParam) == BN_CLICKED &&
        (LOWORD(wParam) == VIEWER_SNAPSHOT_BUTTON_ID || LOWORD(wParam) == VIEWER_RECORD_BUTTON_ID)) {
        m_viewer.OnCommand(LOWORD(wParam));
        return true;
    }
    // Windows sends this message only to windows whose class has the CS_DBLCLKS style. Here wParam
    // holds the key and mouse button flags.
    if (uiMessage == WM_LBUTTONDBLCLK) {
        m_viewer.OnLButtonDblClk((uint32_t)wParam);
        return true;
    }
    return false;
}

void ViewerModeWin::OnDraw(HDC hDc, const RECT &stBounds)
{
    if (hDc == nullptr)
        return;
    // The canvas lives on the stack for this one call, so the viewer must not keep its address.
    ViewerCanvasWin stCanvas(hDc);
    m_viewer.OnDraw(&stCanvas, ViewerRect{stBounds.left, stBounds.top, stBounds.right, stBounds.bottom});
}
