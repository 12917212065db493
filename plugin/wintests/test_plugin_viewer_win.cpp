// The viewer mode under wine: the controller and the Windows shell with wine's FilterGraph,
// DirectSound renderer and EVR for real, wine's NullRenderer standing in for the EVR where the
// graph must run (wine's EVR has no mixer bitmap and its presenter crashes on Run), and a
// stand-in source filter (two output pins and the two control interfaces) written here.
#include <gtest/gtest.h>

#include <windows.h>
#define NO_DSHOW_STRSAFE
#include <dshow.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin_viewer_win.h"

namespace {

// --- the stand-in stream source ---------------------------------------------------------------

void vFreeMediaType(AM_MEDIA_TYPE &mt)
{
    CoTaskMemFree(mt.pbFormat);
    mt.pbFormat = nullptr;
    mt.cbFormat = 0;
    if (mt.pUnk != nullptr)
        mt.pUnk->Release();
    mt.pUnk = nullptr;
}

HRESULT hrCopyMediaType(AM_MEDIA_TYPE *pDst, const AM_MEDIA_TYPE &src)
{
    *pDst = src;
    pDst->pUnk = nullptr;
    if (src.cbFormat != 0) {
        pDst->pbFormat = (BYTE *)CoTaskMemAlloc(src.cbFormat);
        if (pDst->pbFormat == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(pDst->pbFormat, src.pbFormat, src.cbFormat);
    }
    return S_OK;
}

// RGB32 320x240 video or 8 kHz mono 16-bit PCM.
void vMakeType(bool bVideo, AM_MEDIA_TYPE *pmt)
{
    std::memset(pmt, 0, sizeof(*pmt));
    if (bVideo) {
        auto *pvi = (VIDEOINFOHEADER *)CoTaskMemAlloc(sizeof(VIDEOINFOHEADER));
        std::memset(pvi, 0, sizeof(*pvi));
        pvi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        pvi->bmiHeader.biWidth = 320;
        pvi->bmiHeader.biHeight = -240;
        pvi->bmiHeader.biPlanes = 1;
        pvi->bmiHeader.biBitCount = 32;
        pvi->bmiHeader.biCompression = BI_RGB;
        pvi->bmiHeader.biSizeImage = 320 * 240 * 4;
        pmt->majortype = MEDIATYPE_Video;
        pmt->subtype = MEDIASUBTYPE_RGB32;
        pmt->formattype = FORMAT_VideoInfo;
        pmt->bFixedSizeSamples = TRUE;
        pmt->lSampleSize = pvi->bmiHeader.biSizeImage;
        pmt->cbFormat = sizeof(*pvi);
        pmt->pbFormat = (BYTE *)pvi;
    } else {
        auto *pwf = (WAVEFORMATEX *)CoTaskMemAlloc(sizeof(WAVEFORMATEX));
        std::memset(pwf, 0, sizeof(*pwf));
        pwf->wFormatTag = WAVE_FORMAT_PCM;
        pwf->nChannels = 1;
        pwf->nSamplesPerSec = 8000;
        pwf->wBitsPerSample = 16;
        pwf->nBlockAlign = 2;
        pwf->nAvgBytesPerSec = 16000;
        pmt->majortype = MEDIATYPE_Audio;
        pmt->subtype = MEDIASUBTYPE_PCM;
        pmt->formattype = FORMAT_WaveFormatEx;
        pmt->bFixedSizeSamples = TRUE;
        pmt->lSampleSize = 2;
        pmt->cbFormat = sizeof(*pwf);
        pmt->pbFormat = (BYTE *)pwf;
    }
}

class TypeEnum final : public IEnumMediaTypes {
public:
    explicit TypeEnum(bool bVideo) : m_bVideo(bVideo) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRef; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG l = --m_lRef;
        if (l == 0)
            delete this;
        return l;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG n, AM_MEDIA_TYPE **ppTypes, ULONG *pFetched) override
    {
        ULONG got = 0;
        if (n > 0 && m_iPos == 0) {
            auto *pmt = (AM_MEDIA_TYPE *)CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
            vMakeType(m_bVideo, pmt);
            ppTypes[0] = pmt;
            m_iPos = 1;
            got = 1;
        }
        if (pFetched != nullptr)
            *pFetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG n) override
    {
        m_iPos += (int)n;
        return m_iPos <= 1 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        m_iPos = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes **pp) override
    {
        auto *p = new TypeEnum(m_bVideo);
        p->m_iPos = m_iPos;
        *pp = p;
        return S_OK;
    }

private:
    std::atomic<ULONG> m_lRef{1};
    bool m_bVideo;
    int m_iPos = 0;
};

class FakeSource;

class FakePin final : public IPin {
public:
    FakePin(FakeSource *pFilter, bool bVideo) : m_pFilter(pFilter), m_bVideo(bVideo) {}
    ~FakePin()
    {
        if (m_pPeer != nullptr)
            m_pPeer->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPin) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Connect(IPin *pReceive, const AM_MEDIA_TYPE *pmt) override
    {
        if (pReceive == nullptr)
            return E_POINTER;
        if (m_pPeer != nullptr)
            return VFW_E_ALREADY_CONNECTED;
        AM_MEDIA_TYPE mt;
        vMakeType(m_bVideo, &mt);
        if (pmt != nullptr && pmt->majortype != GUID_NULL && pmt->majortype != mt.majortype) {
            vFreeMediaType(mt);
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        HRESULT hr = pReceive->ReceiveConnection(this, &mt);
        vFreeMediaType(mt);
        if (FAILED(hr))
            return VFW_E_NO_ACCEPTABLE_TYPES;
        m_pPeer = pReceive;
        m_pPeer->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE Disconnect() override
    {
        if (m_pPeer == nullptr)
            return S_FALSE;
        m_pPeer->Release();
        m_pPeer = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin **ppPin) override
    {
        *ppPin = m_pPeer;
        if (m_pPeer == nullptr)
            return VFW_E_NOT_CONNECTED;
        m_pPeer->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE *pmt) override
    {
        if (m_pPeer == nullptr) {
            std::memset(pmt, 0, sizeof(*pmt));
            return VFW_E_NOT_CONNECTED;
        }
        AM_MEDIA_TYPE mt;
        vMakeType(m_bVideo, &mt);
        HRESULT hr = hrCopyMediaType(pmt, mt);
        vFreeMediaType(mt);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO *pInfo) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION *pDir) override
    {
        *pDir = PINDIR_OUTPUT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR *pId) override
    {
        const wchar_t *pcName = m_bVideo ? L"Video" : L"Audio";
        *pId = (LPWSTR)CoTaskMemAlloc((wcslen(pcName) + 1) * sizeof(wchar_t));
        wcscpy(*pId, pcName);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE *pmt) override
    {
        return pmt->majortype == (m_bVideo ? MEDIATYPE_Video : MEDIATYPE_Audio) ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes **pp) override
    {
        *pp = new TypeEnum(m_bVideo);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    FakeSource *m_pFilter;
    bool m_bVideo;
    IPin *m_pPeer = nullptr;
};

// What the stand-in source was asked, shared with the test.
struct SourceLog {
    std::vector<std::string> calls;
    ViewerExParam exParam = {};
    ViewerCallback callback = {};
    std::vector<ViewerParam> changes;
    IFilterGraph *pGraph = nullptr;   // not held (COM's rule for a filter's graph)
    std::atomic<int> liveFilters{0};
};

class FakeSource final : public IBaseFilter, public IQuarelStreamSourceControl, public IQuarelStreamSourceExtraControl {
public:
    FakeSource(SourceLog &log, bool bVideo, bool bAudio) : m_log(log)
    {
        if (bVideo)
            m_apPins.push_back(new FakePin(this, true));
        if (bAudio)
            m_apPins.push_back(new FakePin(this, false));
        m_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_hTerm = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_log.liveFilters++;
    }
    ~FakeSource()
    {
        vJoinRecorder();
        for (FakePin *p : m_apPins)
            delete p;
        if (m_pClock != nullptr)
            m_pClock->Release();
        CloseHandle(m_hStop);
        CloseHandle(m_hTerm);
        m_log.liveFilters--;
    }
    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
            *ppv = static_cast<IBaseFilter *>(this);
        else if (riid == IID_IQuarelStreamSourceControl)
            *ppv = static_cast<IQuarelStreamSourceControl *>(this);
        else if (riid == IID_IQuarelStreamSourceExtraControl)
            *ppv = static_cast<IQuarelStreamSourceExtraControl *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRef; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG l = --m_lRef;
        if (l == 0)
            delete this;
        return l;
    }
    // IPersist, IMediaFilter
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID *p) override
    {
        *p = stViewerGuidToWin(CLSID_QuarelStreamSource);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        m_eState = State_Stopped;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override
    {
        m_eState = State_Paused;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override
    {
        m_eState = State_Running;
        m_log.calls.push_back("Run");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE *p) override
    {
        *p = m_eState;
        return m_eState == State_Paused ? VFW_S_CANT_CUE : S_OK;   // a live source
    }
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock *p) override
    {
        if (p != nullptr)
            p->AddRef();
        if (m_pClock != nullptr)
            m_pClock->Release();
        m_pClock = p;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock **pp) override
    {
        *pp = m_pClock;
        if (m_pClock != nullptr)
            m_pClock->AddRef();
        return S_OK;
    }
    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins **pp) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin **pp) override
    {
        *pp = nullptr;
        return VFW_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO *p) override
    {
        wcsncpy(p->achName, m_sName.c_str(), MAX_FILTER_NAME - 1);
        p->achName[MAX_FILTER_NAME - 1] = 0;
        p->pGraph = m_log.pGraph;
        if (p->pGraph != nullptr)
            p->pGraph->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override
    {
        m_log.pGraph = pGraph;
        m_sName = pName != nullptr ? pName : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }
    // IQuarelStreamSourceControl
    HRESULT STDMETHODCALLTYPE iStartStreamSource(ViewerParam *p, ViewerCallback *cb) override
    {
        if (p == nullptr || cb == nullptr)
            return E_INVALIDARG;
        m_log.calls.push_back("iStartStreamSource");
        m_log.callback = *cb;   // copied: the control's record is a temporary
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE iStopStreamSource() override
    {
        m_log.calls.push_back("iStopStreamSource");
        vJoinRecorder();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE iStartRecording() override
    {
        m_log.calls.push_back("iStartRecording");
        vJoinRecorder();
        ResetEvent(m_hStop);
        ResetEvent(m_hTerm);
        m_hRecorder = CreateThread(nullptr, 0, &FakeSource::ulRecorder, this, 0, nullptr);
        return m_hRecorder != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE iTermRecording() override
    {
        m_log.calls.push_back("iTermRecording");
        SetEvent(m_hTerm);
        return S_OK;
    }
    // IQuarelStreamSourceExtraControl
    HRESULT STDMETHODCALLTYPE iSetExtraParam(ViewerExParam *p) override
    {
        if (p == nullptr)
            return E_INVALIDARG;
        m_log.calls.push_back("iSetExtraParam");
        m_log.exParam = *p;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE iChangeParam(ViewerParam *p) override
    {
        if (p == nullptr)
            return E_INVALIDARG;
        m_log.changes.push_back(*p);
        return S_OK;
    }

    std::vector<FakePin *> m_apPins;
    HANDLE m_hContinue = nullptr;   // set by the test: lets a terminated recording report 0

private:
    void vReport(int32_t iState)
    {
        m_log.callback.pfnCallback(VIEWER_CALLBACK_RECORD, m_log.callback.pvUserData, &iState);
    }
    // Like the recorder: 1 starting, 2 recording, 3 stopping, 0 stopped, each reported from its
    // own thread.
    static DWORD WINAPI ulRecorder(void *pv)
    {
        auto *self = static_cast<FakeSource *>(pv);
        self->vReport(1);
        self->vReport(2);
        HANDLE ah[2] = {self->m_hStop, self->m_hTerm};
        DWORD ulWhy = WaitForMultipleObjects(2, ah, FALSE, 30000);
        self->vReport(3);
        if (ulWhy == WAIT_OBJECT_0 + 1 && self->m_hContinue != nullptr)
            WaitForSingleObject(self->m_hContinue, 5000);
        self->vReport(0);
        return 0;
    }
    // Ends the recorder thread, serving the window messages it sends meanwhile (its reports
    // change the Record button, a window of this thread).
    void vJoinRecorder()
    {
        if (m_hRecorder == nullptr)
            return;
        SetEvent(m_hStop);
        for (int i = 0; i < 1000; i++) {
            DWORD ul = MsgWaitForMultipleObjects(1, &m_hRecorder, FALSE, 10, QS_SENDMESSAGE);
            if (ul == WAIT_OBJECT_0)
                break;
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        CloseHandle(m_hRecorder);
        m_hRecorder = nullptr;
    }

    std::atomic<ULONG> m_lRef{1};
    SourceLog &m_log;
    std::wstring m_sName;
    FILTER_STATE m_eState = State_Stopped;
    IReferenceClock *m_pClock = nullptr;
    HANDLE m_hRecorder = nullptr;
    HANDLE m_hStop;
    HANDLE m_hTerm;
};

ULONG STDMETHODCALLTYPE FakePin::AddRef() { return m_pFilter->AddRef(); }
ULONG STDMETHODCALLTYPE FakePin::Release() { return m_pFilter->Release(); }
HRESULT STDMETHODCALLTYPE FakePin::QueryPinInfo(PIN_INFO *pInfo)
{
    pInfo->pFilter = m_pFilter;
    m_pFilter->AddRef();
    pInfo->dir = PINDIR_OUTPUT;
    wcscpy(pInfo->achName, L"Out");
    return S_OK;
}

class PinList final : public IEnumPins {
public:
    explicit PinList(FakeSource *p) : m_pFilter(p) { m_pFilter->AddRef(); }
    ~PinList() { m_pFilter->Release(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IEnumPins) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRef; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG l = --m_lRef;
        if (l == 0)
            delete this;
        return l;
    }
    HRESULT STDMETHODCALLTYPE Next(ULONG n, IPin **pp, ULONG *pFetched) override
    {
        ULONG got = 0;
        while (got < n && m_uiPos < m_pFilter->m_apPins.size()) {
            pp[got] = m_pFilter->m_apPins[m_uiPos++];
            pp[got]->AddRef();
            got++;
        }
        if (pFetched != nullptr)
            *pFetched = got;
        return got == n ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG n) override
    {
        m_uiPos += n;
        return m_uiPos <= m_pFilter->m_apPins.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        m_uiPos = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumPins **pp) override
    {
        auto *p = new PinList(m_pFilter);
        p->m_uiPos = m_uiPos;
        *pp = p;
        return S_OK;
    }

private:
    std::atomic<ULONG> m_lRef{1};
    FakeSource *m_pFilter;
    size_t m_uiPos = 0;
};

HRESULT STDMETHODCALLTYPE FakeSource::EnumPins(IEnumPins **pp)
{
    *pp = new PinList(this);
    return S_OK;
}

// --- the composition ------------------------------------------------------------------------

const ViewerGuid kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// Wine's NullRenderer in the EVR's place: added under the EVR's name, removed when unconnected.
class NullVideoRenderer final : public BaseVideoRenderer {
public:
    explicit NullVideoRenderer(ViewerGraphFactory &f) : m_factory(f) {}
    bool IsReady() override { return m_pFilter != nullptr; }
    int32_t Create(ViewerGraph *pGraph, void *) override
    {
        return AddFilterByCLSID(&m_factory, kNullRenderer, &m_pFilter, pGraph, VIEWER_EVR_FILTER_NAME);
    }
    int32_t FinalizeGraphx(ViewerGraph *pGraph) override
    {
        if (!m_pFilter)
            return S_OK;
        bool bRemoved = false;
        int32_t hr = iRemoveUnconnectedRenderer(m_pFilter.get(), pGraph, &bRemoved);
        if (bRemoved)
            m_pFilter.reset();
        return hr;
    }
    int32_t SetVideoPosition(void *, const ViewerRect *) override { return S_OK; }
    int32_t Repaint() override { return S_OK; }
    int SnapShot(const char *) override { return VIEWER_SNAPSHOT_NO_DISPLAY; }
    int32_t SetAlphaBitmap(const void *) override { return E_NOTIMPL; }

private:
    ViewerGraphFactory &m_factory;
    std::unique_ptr<ViewerFilter> m_pFilter;
};

// The real factory, but the source CLSID gives the stand-in.
class TestFactory final : public ViewerGraphFactoryWin {
public:
    int32_t CreateFilter(const ViewerGuid &clsid, std::unique_ptr<ViewerFilter> *pp) override
    {
        if (!bViewerGuidEqual(clsid, CLSID_QuarelStreamSource))
            return ViewerGraphFactoryWin::CreateFilter(clsid, pp);
        pSource = new FakeSource(log, bVideo, bAudio);
        pSource->m_hContinue = hContinue;
        *pp = pstWrapFilterWin(pSource);   // takes the creation reference
        return S_OK;
    }
    SourceLog log;
    bool bVideo = true, bAudio = true;
    FakeSource *pSource = nullptr;   // owned by the graph
    HANDLE hContinue = nullptr;
};

// The real host, with the message box replaced by a list (a modal box would wait for a click).
class TestHost final : public ViewerHostWin {
public:
    void Debug(const char *pcText) override { debug.push_back(pcText); }
    bool shown(const std::string &s) const
    {
        for (const auto &d : debug)
            if (d == s)
                return true;
        return false;
    }
    std::vector<std::string> debug;
};

BaseVideoRenderer *pstNewNullRenderer(void *, ViewerGraphFactory *f, ViewerHost *)
{
    return new NullVideoRenderer(*f);
}

LRESULT CALLBACK lWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *pViewer = (PluginViewer *)GetWindowLongPtrA(h, GWLP_USERDATA);
    switch (msg) {
    case WM_COMMAND:
        if (pViewer != nullptr)
            pViewer->OnCommand(LOWORD(wp));
        return 0;
    case WM_LBUTTONDBLCLK:
        if (pViewer != nullptr)
            pViewer->OnLButtonDblClk((uint32_t)wp);
        return 0;
    default:
        return DefWindowProcA(h, msg, wp, lp);
    }
}

HWND hMakeWindow()
{
    static bool bRegistered = false;
    if (!bRegistered) {
        WNDCLASSA wc = {};
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = lWndProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "QuarelViewerTest";
        RegisterClassA(&wc);
        bRegistered = true;
    }
    return CreateWindowExA(0, "QuarelViewerTest", "viewer", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// Serves this thread's messages until the condition holds (bounded).
bool bPumpUntil(const std::function<bool()> &fnDone, int iTimeoutMs = 5000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tEnd)
            return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return true;
}

std::string sText(HWND h)
{
    char ac[64] = {};
    GetWindowTextA(h, ac, sizeof(ac));
    return ac;
}

struct Composition {
    TestFactory factory;
    TestHost host;
    ViewerParam param{};
    ViewerExParam exParam{};
    HWND hWnd = nullptr;
    std::unique_ptr<PluginViewer> viewer;

    explicit Composition(bool bNullRenderer = true, int level = 1)
    {
        param.iSnapShotButton = 1;
        param.iSnapShotButtonState = 1;
        param.iRecordButton = 1;
        param.iRecordButtonState = 1;
        param.iMessageBoxLevel = level;
        param.iMessageBoxLevelState = 1;
        hWnd = hMakeWindow();
        viewer = std::make_unique<PluginViewer>(
            PluginViewerHost{&factory, &host, bNullRenderer ? pstNewNullRenderer : nullptr, nullptr}, &param, &exParam);
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, (LONG_PTR)viewer.get());
    }
    ~Composition()
    {
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        viewer.reset();
        DestroyWindow(hWnd);
    }
    int32_t start()
    {
        RECT rc = {};
        GetClientRect(hWnd, &rc);
        ViewerRect client = {rc.left, rc.top, rc.right, rc.bottom};
        return viewer->iStartViewerMode(&client, hWnd);
    }
    HWND button(int id) { return GetDlgItem(hWnd, id); }
    bool inGraph(const wchar_t *name)
    {
        IBaseFilter *p = nullptr;
        if (factory.log.pGraph == nullptr || FAILED(factory.log.pGraph->FindFilterByName(name, &p)))
            return false;
        p->Release();
        return true;
    }
};

class ViewerWine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

// Wine's EVR filter gives a display control but no mixer bitmap: Create fails there, holding
// the display control and not the filter.
TEST_F(ViewerWine, EvrWithoutMixerBitmapFailsCreate)
{
    ViewerGraphFactoryWin factory;
    TestHost host;
    HWND hWnd = hMakeWindow();
    std::unique_ptr<ViewerGraph> pGraph;
    ASSERT_EQ(factory.CreateGraph(hWnd, VIEWER_NOTIFY_MESSAGE, &pGraph), S_OK);
    {
        EVR evr(factory, host);
        EXPECT_EQ(evr.Create(pGraph.get(), hWnd), E_NOINTERFACE);
        EXPECT_TRUE(evr.IsReady());   // the display control was taken
        ViewerRect rc = {0, 0, 320, 200};
        EXPECT_EQ(evr.SetVideoPosition(hWnd, &rc), S_OK);
        EXPECT_EQ(evr.FinalizeGraphx(pGraph.get()), S_OK);   // no filter held
        EXPECT_TRUE(FAILED(evr.SetAlphaBitmap(&rc)));
    }
    pGraph->DetachNotify();
    pGraph.reset();
    DestroyWindow(hWnd);
}

TEST_F(ViewerWine, GraphRunsWithBothRenderersAndButtons)
{
    Composition c;
    int32_t hr = c.start();
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr << " " << (c.host.debug.empty() ? "" : c.host.debug.back());
    EXPECT_EQ(c.viewer->iGraphState(), VIEWER_GRAPH_RUNNING);
    const auto &log = c.factory.log;
    ASSERT_GE(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[0], "iSetExtraParam");
    EXPECT_EQ(log.calls[1], "iStartStreamSource");
    EXPECT_EQ(log.calls[2], "Run");
    EXPECT_EQ(log.exParam.iDummyAudioOutput, 1);
    EXPECT_EQ(log.callback.pvUserData, c.viewer.get());
    // Both pins connected to the renderers, which stay in the graph.
    for (FakePin *p : c.factory.pSource->m_apPins)
        EXPECT_NE(p->m_pPeer, nullptr) << (p->m_bVideo ? "video" : "audio");
    EXPECT_TRUE(c.inGraph(L"EVR"));
    EXPECT_TRUE(c.inGraph(L"Audio Renderer"));
    // The buttons below the video.
    HWND hSnap = c.button(VIEWER_SNAPSHOT_BUTTON_ID), hRec = c.button(VIEWER_RECORD_BUTTON_ID);
    ASSERT_NE(hSnap, nullptr);
    ASSERT_NE(hRec, nullptr);
    EXPECT_EQ(sText(hSnap), "SnapShot");
    EXPECT_EQ(sText(hRec), "Record Start");
    RECT rc = {};
    GetWindowRect(hRec, &rc);
    MapWindowPoints(HWND_DESKTOP, c.hWnd, (POINT *)&rc, 2);
    RECT client = {};
    GetClientRect(c.hWnd, &client);
    EXPECT_EQ(rc.left, 140);
    EXPECT_EQ(rc.right, 272);
    EXPECT_EQ(rc.bottom, client.bottom - 4);
}

TEST_F(ViewerWine, RecordButtonFollowsTheSourceReports)
{
    Composition c;
    HANDLE hContinue = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    c.factory.hContinue = hContinue;
    ASSERT_TRUE(SUCCEEDED(c.start()));
    HWND hRec = c.button(VIEWER_RECORD_BUTTON_ID);
    ASSERT_NE(hRec, nullptr);

    SendMessageA(hRec, BM_CLICK, 0, 0);   // the button's WM_COMMAND to the control
    EXPECT_TRUE(bPumpUntil([&] { return sText(hRec) == "Record Stop" && IsWindowEnabled(hRec); }));
    EXPECT_EQ(c.viewer->iRecordState(), 2);

    SendMessageA(hRec, BM_CLICK, 0, 0);
    EXPECT_TRUE(bPumpUntil([&] { return !IsWindowEnabled(hRec); }));   // state 3
    SetEvent(hContinue);
    EXPECT_TRUE(bPumpUntil([&] { return sText(hRec) == "Record Start" && IsWindowEnabled(hRec); }));
    EXPECT_EQ(c.viewer->iRecordState(), 0);
    const auto &calls = c.factory.log.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "iStartRecording"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "iTermRecording"), calls.end());
    c.viewer.reset();
    CloseHandle(hContinue);
}

TEST_F(ViewerWine, DoubleClickChangesThePlayInformation)
{
    Composition c;
    ASSERT_TRUE(SUCCEEDED(c.start()));
    SendMessageA(c.hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON | MK_CONTROL | MK_SHIFT, 0);
    EXPECT_TRUE(c.factory.log.changes.empty());
    SendMessageA(c.hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
    ASSERT_EQ(c.factory.log.changes.size(), 1u);
    EXPECT_EQ(c.factory.log.changes[0].iVideoPlayInfoStringSize, 24);
    EXPECT_EQ(c.factory.log.changes[0].iVideoPlayInfoStringSizeState, 1);
    EXPECT_EQ(c.viewer->iPlayInfoShown(), 1);
}

TEST_F(ViewerWine, AudioOnlySourceRemovesTheVideoRenderer)
{
    Composition c;
    c.factory.bVideo = false;
    ASSERT_TRUE(SUCCEEDED(c.start()));
    EXPECT_FALSE(c.inGraph(L"EVR"));
    EXPECT_TRUE(c.inGraph(L"Audio Renderer"));
    EXPECT_EQ(c.viewer->iGraphState(), VIEWER_GRAPH_RUNNING);
    EXPECT_FALSE(c.viewer->pstVideo()->IsReady());
}

TEST_F(ViewerWine, VideoOnlySourceRemovesTheAudioRenderer)
{
    Composition c;
    c.factory.bAudio = false;
    ASSERT_TRUE(SUCCEEDED(c.start()));
    EXPECT_TRUE(c.inGraph(L"EVR"));
    EXPECT_FALSE(c.inGraph(L"Audio Renderer"));
}

TEST_F(ViewerWine, DestroyingWhileRecordingEndsWithinASecond)
{
    Composition c;
    ASSERT_TRUE(SUCCEEDED(c.start()));
    HWND hRec = c.button(VIEWER_RECORD_BUTTON_ID);
    SendMessageA(hRec, BM_CLICK, 0, 0);
    ASSERT_TRUE(bPumpUntil([&] { return c.viewer->iRecordState() == 2; }));
    auto t0 = std::chrono::steady_clock::now();
    SetWindowLongPtrA(c.hWnd, GWLP_USERDATA, 0);
    c.viewer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(c.factory.log.calls.back(), "iStopStreamSource");
    EXPECT_EQ(c.factory.log.liveFilters.load(), 0);
    EXPECT_FALSE(IsWindow(hRec));
}

TEST_F(ViewerWine, NewFilesAreNeverOverwritten)
{
    char acDir[MAX_PATH] = {};
    ASSERT_GT(GetTempPathA(sizeof(acDir), acDir), 0u);
    std::string sName = std::string(acDir) + "qc_viewer_" + std::to_string(GetCurrentProcessId()) + ".bmp";
    DeleteFileA(sName.c_str());
    ViewerHostWin host;
    {
        std::unique_ptr<ViewerNewFile> pFile = host.CreateNewFile(sName.c_str());
        ASSERT_NE(pFile, nullptr);
        uint32_t uiWritten = 0;
        EXPECT_TRUE(pFile->Write("abc", 3, &uiWritten));
        EXPECT_EQ(uiWritten, 3u);
    }
    EXPECT_EQ(host.CreateNewFile(sName.c_str()), nullptr);
    WIN32_FILE_ATTRIBUTE_DATA st = {};
    ASSERT_TRUE(GetFileAttributesExA(sName.c_str(), GetFileExInfoStandard, &st));
    EXPECT_EQ(st.nFileSizeLow, 3u);   // the first file, untouched
    DeleteFileA(sName.c_str());
}

// OnDraw through GDI: white without a video, the button strip black under a running one.
TEST_F(ViewerWine, DrawingFillsWhiteOrTheBlackStrip)
{
    HDC hScreen = GetDC(nullptr);
    HDC hDc = CreateCompatibleDC(hScreen);
    HBITMAP hBmp = CreateCompatibleBitmap(hScreen, 640, 480);
    ReleaseDC(nullptr, hScreen);
    HGDIOBJ hOld = SelectObject(hDc, hBmp);
    ViewerCanvasWin canvas(hDc);
    {
        Composition idle;
        idle.viewer->OnDraw(&canvas, ViewerRect{0, 0, 640, 480});
        EXPECT_EQ(GetPixel(hDc, 10, 10), RGB(255, 255, 255));
        EXPECT_EQ(GetPixel(hDc, 10, 470), RGB(255, 255, 255));
    }
    {
        Composition running;
        ASSERT_TRUE(SUCCEEDED(running.start()));
        RECT all = {0, 0, 640, 480};
        FillRect(hDc, &all, (HBRUSH)GetStockObject(GRAY_BRUSH));
        running.viewer->OnDraw(&canvas, ViewerRect{0, 0, 640, 480});
        EXPECT_EQ(GetPixel(hDc, 10, 10), RGB(128, 128, 128));   // the video area is the renderer's
        EXPECT_EQ(GetPixel(hDc, 10, 439), RGB(128, 128, 128));
        EXPECT_EQ(GetPixel(hDc, 10, 441), RGB(0, 0, 0));
        EXPECT_EQ(GetPixel(hDc, 630, 479), RGB(0, 0, 0));
    }
    SelectObject(hDc, hOld);
    DeleteObject(hBmp);
    DeleteDC(hDc);
}

// --- the control's own composition: ViewerModeWin with the stand-in registered as the source's
// class in this process, so CoCreateInstance by the source's CLSID finds it -----------------

class SourceClass final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }   // static lifetime
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (pOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto *p = new FakeSource(log, true, true);
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    SourceLog log;
};

struct ControlWindow {
    ViewerModeWin *pMode = nullptr;
    std::vector<std::string> debug;
};

void vCollect(void *pv, const char *pcText)
{
    static_cast<ControlWindow *>(pv)->debug.push_back(pcText);
}

LRESULT CALLBACK lControlProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    auto *pCtl = (ControlWindow *)GetWindowLongPtrA(h, GWLP_USERDATA);
    if (pCtl != nullptr && pCtl->pMode != nullptr && pCtl->pMode->bOnMessage(msg, wp, lp))
        return 0;
    return DefWindowProcA(h, msg, wp, lp);
}

// Wine's EVR fails the start (no mixer bitmap) after the source was started: the error at
// level 1, no buttons, and destruction still stops the source within a second.
TEST_F(ViewerWine, ControlCompositionWithWineEvr)
{
    static SourceClass stClass;
    DWORD ulCookie = 0;
    ASSERT_EQ(CoRegisterClassObject(stViewerGuidToWin(CLSID_QuarelStreamSource), &stClass, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &ulCookie),
              S_OK);
    WNDCLASSA wc = {};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = lControlProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "QuarelControlTest";
    RegisterClassA(&wc);
    HWND hWnd = CreateWindowExA(0, "QuarelControlTest", "control", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(hWnd, nullptr);
    ControlWindow ctl;
    SetWindowLongPtrA(hWnd, GWLP_USERDATA, (LONG_PTR)&ctl);

    ViewerParam param = {};
    ViewerExParam exParam = {};
    param.iRecordButton = 1;
    param.iSnapShotButton = 1;
    param.iMessageBoxLevel = 1;
    param.iMessageBoxLevelState = 1;
    auto pMode = std::make_unique<ViewerModeWin>(&param, &exParam, vCollect, &ctl);
    ctl.pMode = pMode.get();
    EXPECT_EQ(pMode->OnCreate(hWnd), E_NOINTERFACE);
    ASSERT_FALSE(ctl.debug.empty());
    EXPECT_EQ(ctl.debug.back(), "CvelmarCtrl::iCreatePluginViewer() = NG");
    EXPECT_EQ(GetDlgItem(hWnd, VIEWER_SNAPSHOT_BUTTON_ID), nullptr);
    EXPECT_EQ(GetDlgItem(hWnd, VIEWER_RECORD_BUTTON_ID), nullptr);
    const auto &calls = stClass.log.calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "iSetExtraParam");
    EXPECT_EQ(calls[1], "iStartStreamSource");
    EXPECT_EQ(stClass.log.exParam.iDummyAudioOutput, 1);

    // The graph stays after the failed start: the buttons' commands and the double-click still
    // reach the source; other messages are the control's.
    EXPECT_TRUE(pMode->bOnMessage(WM_COMMAND, MAKEWPARAM(VIEWER_RECORD_BUTTON_ID, BN_CLICKED), 0));
    EXPECT_EQ(calls.back(), "iStartRecording");
    EXPECT_TRUE(pMode->bOnMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, 0));
    EXPECT_EQ(stClass.log.changes.size(), 1u);
    EXPECT_FALSE(pMode->bOnMessage(WM_COMMAND, MAKEWPARAM(3, BN_CLICKED), 0));
    EXPECT_FALSE(pMode->bOnMessage(WM_PAINT, 0, 0));

    auto t0 = std::chrono::steady_clock::now();
    ctl.pMode = nullptr;
    pMode.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(calls.back(), "iStopStreamSource");
    EXPECT_EQ(stClass.log.liveFilters.load(), 0);
    DestroyWindow(hWnd);
    CoRevokeClassObject(ulCookie);
}

int iThreadCount()
{
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 te = {};
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = Thread32First(h, &te); ok; ok = Thread32Next(h, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId())
            n++;
    CloseHandle(h);
    return n;
}

// Handles in use: GetProcessHandleCount where it counts (wine's answers 0); else the value of a
// fresh handle, which grows when handles leak (the lowest free slot is handed out first).
int iHandleCount()
{
    DWORD ul = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &ul) && ul != 0)
        return (int)ul;
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(h);
    return (int)((uintptr_t)h / 4);
}

void vCycle()
{
    Composition c;
    ASSERT_TRUE(SUCCEEDED(c.start()));
    HWND hRec = c.button(VIEWER_RECORD_BUTTON_ID);
    SendMessageA(hRec, BM_CLICK, 0, 0);
    ASSERT_TRUE(bPumpUntil([&] { return c.viewer->iRecordState() == 2; }));
    SetWindowLongPtrA(c.hWnd, GWLP_USERDATA, 0);
    c.viewer.reset();
}

TEST_F(ViewerWine, CyclesLeaveThreadsAndHandlesAtBaseline)
{
    vCycle();   // wine starts its own worker threads and caches once
    int iThreads = iThreadCount(), iHandles = iHandleCount();
    std::printf("baseline: %d threads, %d handles\n", iThreads, iHandles);
    ASSERT_GT(iThreads, 0);
    for (int i = 0; i < 20; i++)
        vCycle();
    // Threads that wine's renderers end on their own get a bounded moment to go.
    EXPECT_TRUE(bPumpUntil([&] { return iThreadCount() <= iThreads; }, 3000)) << iThreadCount() << " > " << iThreads;
    EXPECT_TRUE(bPumpUntil([&] { return iHandleCount() <= iHandles + 4; }, 3000)) << iHandleCount() << " vs " << iHandles;
}

}  // namespace
