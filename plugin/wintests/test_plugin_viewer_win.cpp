// The viewer mode under wine with the real stream source: the controller and the Windows shell
// with wine's FilterGraph, DirectSound renderer and EVR, wine's NullRenderer standing in for the
// EVR where the graph must run (wine's EVR has no mixer bitmap and its presenter crashes on
// Run), and ZuSource.dll registered in the prefix, playing our `server` on loopback.
// zusource_live.py starts the server and passes its RTSP port as the first plain argument; it
// fails the run unless the server saw a TEARDOWN for every PLAY.
#include <gtest/gtest.h>

#include <windows.h>
#define NO_DSHOW_STRSAFE
#include <dshow.h>
#include <d3d9.h>   // evr9.h names Direct3D 9 types
#include <evr9.h>
#include <mmreg.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "plugin_viewer_win.h"

namespace {

// The server's streams (the codec fixtures it was staged with): H.264 320x240 and AAC at 16 kHz.
const char *const kAv = "unicast/h264:h264_320.par+aac:aac.par";
const char *const kVideoOnly = "unicast/h264:h264_320.par";
const char *const kAudioOnly = "unicast/aac:aac.par";

int g_iRtsp = 0;             // the server's RTSP port, 0 without the runner
std::string g_strRecordDir;  // the recordings' folder, without its last backslash

std::string strWinPath(const std::string &strUnix)
{
    std::string s = "Z:" + strUnix;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Deletes the folder's files (one level: the recorder writes no subfolder).
void vEmptyFolder(const std::string &strDir)
{
    WIN32_FIND_DATAA st{};
    HANDLE h = FindFirstFileA((strDir + "\\*").c_str(), &st);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(st.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileA((strDir + "\\" + st.cFileName).c_str());
    } while (FindNextFileA(h, &st));
    FindClose(h);
}

// ZuSource.dll registered in the prefix for the whole run (the control finds the source by its
// CLSID), the server's port from the arguments, and a folder for the recordings.
class SourceRegistration final : public ::testing::Environment {
public:
    void SetUp() override
    {
        for (int i = 1; i < __argc && g_iRtsp == 0; i++) {
            const int iPort = std::atoi(__argv[i]);
            g_iRtsp = iPort > 0 && iPort < 65536 ? iPort : 0;
        }
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_hDll = LoadLibraryExA(strWinPath(QC_ZUSOURCE_DLL).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_NE(m_hDll, nullptr);
        ASSERT_NE(pfEntry("DllRegisterServer"), nullptr);
        ASSERT_NE(pfEntry("DllUnregisterServer"), nullptr);
        ASSERT_EQ(pfEntry("DllRegisterServer")(), S_OK);
        m_bRegistered = true;
        char acTemp[MAX_PATH] = {};
        GetTempPathA(sizeof(acTemp), acTemp);
        g_strRecordDir = std::string(acTemp) + "qcviewer_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(g_strRecordDir.c_str(), nullptr);
    }
    void TearDown() override
    {
        vEmptyFolder(g_strRecordDir);
        RemoveDirectoryA(g_strRecordDir.c_str());
        if (m_bRegistered) {
            EXPECT_EQ(pfEntry("DllUnregisterServer")(), S_OK);
        }
        if (m_hDll != nullptr)
            FreeLibrary(m_hDll);
        CoUninitialize();
    }

private:
    using DllEntry = HRESULT(WINAPI *)();
    DllEntry pfEntry(const char *pcName)
    {
        return reinterpret_cast<DllEntry>(reinterpret_cast<void *>(GetProcAddress(m_hDll, pcName)));
    }
    HMODULE m_hDll = nullptr;
    bool m_bRegistered = false;
};
::testing::Environment *const g_pstRegistration = ::testing::AddGlobalTestEnvironment(new SourceRegistration);

// --- the composition ------------------------------------------------------------------------

const ViewerGuid kNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// The overlay layers the source handed over (callback type 1), on its video pin's thread: for
// each, whether the play information's text (drawn in RGB(0xCC, 0, 0)) is on it.
class LayerLog {
public:
    void vAdd(bool bText)
    {
        std::lock_guard<std::mutex> l(m_mtx);
        m_vText.push_back(bText);
    }
    size_t ulCount()
    {
        std::lock_guard<std::mutex> l(m_mtx);
        return m_vText.size();
    }
    // A layer after the first ulFrom ones with (or without) the text.
    bool bLayerSince(size_t ulFrom, bool bText)
    {
        std::lock_guard<std::mutex> l(m_mtx);
        for (size_t i = ulFrom; i < m_vText.size(); i++)
            if (m_vText[i] == bText)
                return true;
        return false;
    }

private:
    std::mutex m_mtx;
    std::vector<bool> m_vText;
};

// Copies the layer's device context into a top-down 32-bit DIB and looks for the text's red.
bool bLayerHasText(HDC hLayer, const RECT &stSrc)
{
    const int iW = stSrc.right - stSrc.left, iH = stSrc.bottom - stSrc.top;
    if (iW <= 0 || iH <= 0)
        return false;
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = iW;
    bi.bmiHeader.biHeight = -iH;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void *pvBits = nullptr;
    HBITMAP hBmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &pvBits, nullptr, 0);
    HDC hDc = CreateCompatibleDC(nullptr);
    bool bText = false;
    if (hBmp != nullptr && hDc != nullptr) {
        HGDIOBJ hOld = SelectObject(hDc, hBmp);
        BitBlt(hDc, 0, 0, iW, iH, hLayer, stSrc.left, stSrc.top, SRCCOPY);
        GdiFlush();
        const auto *pucPixel = static_cast<const uint8_t *>(pvBits);   // B, G, R, x
        for (int i = 0; i < iW * iH && !bText; i++, pucPixel += 4)
            bText = pucPixel[2] >= 0x80 && pucPixel[1] < 0x50 && pucPixel[0] < 0x50;
        SelectObject(hDc, hOld);
    }
    if (hDc != nullptr)
        DeleteDC(hDc);
    if (hBmp != nullptr)
        DeleteObject(hBmp);
    return bText;
}

// Wine's NullRenderer in the EVR's place: added under the EVR's name, removed when unconnected;
// it takes the overlay layers as the EVR's mixer would and logs them.
class NullVideoRenderer final : public BaseVideoRenderer {
public:
    NullVideoRenderer(ViewerGraphFactory &f, LayerLog &log) : m_factory(f), m_log(log) {}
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
    int32_t SetAlphaBitmap(const void *pv) override
    {
        const auto *pst = static_cast<const MFVideoAlphaBitmap *>(pv);
        if (!pst->GetBitmapFromDC || pst->bitmap.hdc == nullptr)
            return E_INVALIDARG;
        m_log.vAdd(bLayerHasText(pst->bitmap.hdc, pst->params.rcSrc));
        return S_OK;
    }

private:
    ViewerGraphFactory &m_factory;
    LayerLog &m_log;
    std::unique_ptr<ViewerFilter> m_pFilter;
};

// The real factory; it remembers the graph it made (the viewer owns it).
class TestFactory final : public ViewerGraphFactoryWin {
public:
    int32_t CreateGraph(void *pvWindow, uint32_t uiMessage, std::unique_ptr<ViewerGraph> *ppOut) override
    {
        int32_t hr = ViewerGraphFactoryWin::CreateGraph(pvWindow, uiMessage, ppOut);
        pGraph = SUCCEEDED(hr) ? ppOut->get() : nullptr;
        return hr;
    }
    ViewerGraph *pGraph = nullptr;
};

// The real host, with the message box replaced by a list (a modal box would wait for a click).
class TestHost final : public ViewerHostWin {
public:
    void Debug(const char *pcText) override { debug.push_back(pcText); }
    std::vector<std::string> debug;
};

BaseVideoRenderer *pstNewNullRenderer(void *pvLog, ViewerGraphFactory *f, ViewerHost *)
{
    return new NullVideoRenderer(*f, *static_cast<LayerLog *>(pvLog));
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

// Serves this thread's messages until the condition holds (bounded): the source's session
// thread reports the recorder's end to the Record button, a window of this thread.
bool bPumpUntil(const std::function<bool()> &fnDone, int iTimeoutMs = 10000)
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

void vSetText(char *pcField, size_t ulSize, int32_t *piState, const std::string &s)
{
    std::snprintf(pcField, ulSize, "%s", s.c_str());
    *piState = VIEWER_PARAM_GIVEN;
}

// A page's params for one of the server's streams: both buttons, errors at level 1, recordings
// into the test's folder.
void vLiveParam(ViewerParam *p, const char *pcStream)
{
    vSetText(p->caSourceAddress, sizeof(p->caSourceAddress), &p->iSourceAddressState, "127.0.0.1");
    vSetText(p->caUrl, sizeof(p->caUrl), &p->iUrlState, "rtsp://127.0.0.1:" + std::to_string(g_iRtsp) + "/" + pcStream);
    vSetText(p->caRecordPath, sizeof(p->caRecordPath), &p->iRecordPathState, g_strRecordDir);
    p->iProtocol = 1;   // RTP over UDP
    p->iProtocolState = VIEWER_PARAM_GIVEN;
    p->iSnapShotButton = 1;
    p->iSnapShotButtonState = VIEWER_PARAM_GIVEN;
    p->iRecordButton = 1;
    p->iRecordButtonState = VIEWER_PARAM_GIVEN;
    p->iMessageBoxLevel = 1;
    p->iMessageBoxLevelState = VIEWER_PARAM_GIVEN;
}

// A window with the viewer mode on one of the server's streams.
struct Composition {
    TestFactory factory;
    TestHost host;
    LayerLog layers;
    ViewerParam param{};
    ViewerExParam exParam{};
    HWND hWnd = nullptr;
    std::unique_ptr<PluginViewer> viewer;

    explicit Composition(const char *pcStream = kAv)
    {
        vLiveParam(&param, pcStream);
        hWnd = hMakeWindow();
        viewer = std::make_unique<PluginViewer>(PluginViewerHost{&factory, &host, pstNewNullRenderer, &layers}, &param,
                                                &exParam);
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, (LONG_PTR)viewer.get());
    }
    ~Composition()
    {
        destroy();
        DestroyWindow(hWnd);
    }
    int32_t start()
    {
        RECT rc = {};
        GetClientRect(hWnd, &rc);
        ViewerRect client = {rc.left, rc.top, rc.right, rc.bottom};
        return viewer->iStartViewerMode(&client, hWnd);
    }
    void destroy()
    {
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        viewer.reset();
    }
    std::string why() const { return host.debug.empty() ? "" : host.debug.back(); }
    // Pictures are shown: a layer without text came (the first picture's says it is buffering).
    bool playing()
    {
        return bPumpUntil([&] { return layers.bLayerSince(0, false); });
    }
    HWND button(int id) { return GetDlgItem(hWnd, id); }
    // The filter of that name in the graph (a reference), or null.
    IBaseFilter *filter(const char *pcName)
    {
        std::unique_ptr<ViewerGraph2> pGraph2;
        std::unique_ptr<ViewerFilter> pFilter;
        if (factory.pGraph == nullptr || FAILED(factory.pGraph->QueryGraph2(&pGraph2)) ||
            FAILED(pGraph2->FindFilterByName(pcName, &pFilter)) || !pFilter)
            return nullptr;
        IBaseFilter *p = pstFilterOfWin(pFilter.get());
        p->AddRef();
        return p;
    }
    bool inGraph(const char *pcName)
    {
        IBaseFilter *p = filter(pcName);
        if (p != nullptr)
            p->Release();
        return p != nullptr;
    }
};

// What the source's connected output pins carry.
struct SourcePins {
    int iPins = 0, iConnected = 0;
    LONG lVideoWidth = 0, lVideoHeight = 0;   // RGB32 video
    DWORD ulAudioHz = 0;                      // 16-bit PCM
    WORD usAudioChannels = 0;
};

SourcePins stSourcePins(Composition &c)
{
    SourcePins st;
    IBaseFilter *pSource = c.filter(VIEWER_SOURCE_FILTER_NAME);
    IEnumPins *pEnum = nullptr;
    if (pSource == nullptr || FAILED(pSource->EnumPins(&pEnum))) {
        if (pSource != nullptr)
            pSource->Release();
        return st;
    }
    IPin *pPin = nullptr;
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
        st.iPins++;
        AM_MEDIA_TYPE mt = {};
        if (pPin->ConnectionMediaType(&mt) == S_OK) {
            st.iConnected++;
            if (mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_RGB32 && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
                const auto *pvi = reinterpret_cast<const VIDEOINFOHEADER *>(mt.pbFormat);
                st.lVideoWidth = pvi->bmiHeader.biWidth;
                st.lVideoHeight = pvi->bmiHeader.biHeight;
            } else if (mt.majortype == MEDIATYPE_Audio && mt.subtype == MEDIASUBTYPE_PCM &&
                       mt.cbFormat >= sizeof(WAVEFORMATEX)) {
                const auto *pwf = reinterpret_cast<const WAVEFORMATEX *>(mt.pbFormat);
                st.ulAudioHz = pwf->nSamplesPerSec;
                st.usAudioChannels = pwf->nChannels;
            }
            CoTaskMemFree(mt.pbFormat);
            if (mt.pUnk != nullptr)
                mt.pUnk->Release();
        }
        pPin->Release();
    }
    pEnum->Release();
    pSource->Release();
    return st;
}

class ViewerWine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }
    // The tests that play the server's streams run through its runner.
    static bool bServer() { return g_iRtsp != 0; }
};

#define NEEDS_SERVER()                                                                      \
    do {                                                                                    \
        if (!bServer())                                                                     \
            GTEST_SKIP() << "needs the server's RTSP port (run through zusource_live.py)"; \
    } while (0)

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

// The source's pins as the server's stream offers them, each rendered and the graph running (the
// pictures reach the renderer): a stream without audio still has the silent audio pin, because
// the control's extra parameters (dummy audio output) reached the source before its start; a
// stream without video leaves the video renderer unconnected, and it leaves the graph.
TEST_F(ViewerWine, StreamsRenderAsTheServerOffersThem)
{
    NEEDS_SERVER();
    struct Case {
        const char *pcStream;
        LONG lWidth;     // 0: no video pin
        DWORD ulHz;      // the audio pin's rate
    } astCases[] = {{kAv, 320, 16000}, {kVideoOnly, 320, 8000}, {kAudioOnly, 0, 16000}};
    for (const Case &t : astCases) {
        SCOPED_TRACE(t.pcStream);
        Composition c(t.pcStream);
        int32_t hr = c.start();
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr << " " << c.why();
        EXPECT_EQ(c.viewer->iGraphState(), VIEWER_GRAPH_RUNNING);
        if (t.lWidth != 0) {
            EXPECT_TRUE(c.playing());
        }
        EXPECT_EQ(c.exParam.iDummyAudioOutput, 1);
        const SourcePins st = stSourcePins(c);
        EXPECT_EQ(st.iPins, t.lWidth != 0 ? 2 : 1);
        EXPECT_EQ(st.iConnected, st.iPins);
        EXPECT_EQ(st.lVideoWidth, t.lWidth);
        EXPECT_EQ(st.lVideoHeight, t.lWidth != 0 ? -240 : 0);   // top-down
        EXPECT_EQ(st.ulAudioHz, t.ulHz);
        EXPECT_EQ(st.usAudioChannels, 1);
        EXPECT_EQ(c.inGraph(VIEWER_EVR_FILTER_NAME), t.lWidth != 0);
        EXPECT_EQ(c.viewer->pstVideo()->IsReady(), t.lWidth != 0);
        EXPECT_TRUE(c.inGraph(VIEWER_AUDIO_RENDERER_NAME));
        EXPECT_TRUE(c.host.debug.empty()) << c.why();
    }
}

std::string strRead(const std::string &strPath)
{
    std::string s;
    if (FILE *pf = std::fopen(strPath.c_str(), "rb")) {
        char ac[4096];
        size_t ul;
        while ((ul = std::fread(ac, 1, sizeof(ac), pf)) > 0)
            s.append(ac, ul);
        std::fclose(pf);
    }
    return s;
}

uint64_t ullFileSize(const std::string &strPath)
{
    WIN32_FILE_ATTRIBUTE_DATA st = {};
    if (!GetFileAttributesExA(strPath.c_str(), GetFileExInfoStandard, &st))
        return 0;
    return ((uint64_t)st.nFileSizeHigh << 32) | st.nFileSizeLow;
}

// The one recording's base path (folder and name), once its description is written.
std::string strRecordingBase()
{
    WIN32_FIND_DATAA st{};
    HANDLE h = FindFirstFileA((g_strRecordDir + "\\*.txt").c_str(), &st);
    if (h == INVALID_HANDLE_VALUE)
        return "";
    FindClose(h);
    std::string s = st.cFileName;
    return g_strRecordDir + "\\" + s.substr(0, s.size() - 4);
}

// The frame count of a track's index (its header's word at offset 20, written at the close).
uint32_t uiIndexFrames(const std::string &strIdx)
{
    const std::string s = strRead(strIdx);
    uint32_t ui = 0;
    if (s.size() >= 32)
        std::memcpy(&ui, s.data() + 20, sizeof(ui));
    return ui;
}

// The buttons below the video; Record starts and stops the source's recorder, and the button
// follows its reports only: states 1 and 2 come while the click is handled, 3 with the stop
// click, and 0 from the source's session thread once the pins have let go of the files.
TEST_F(ViewerWine, ButtonsAndTheRecorderThroughTheSource)
{
    NEEDS_SERVER();
    vEmptyFolder(g_strRecordDir);
    Composition c;
    int32_t hr = c.start();
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr << " " << c.why();
    HWND hSnap = c.button(VIEWER_SNAPSHOT_BUTTON_ID), hRec = c.button(VIEWER_RECORD_BUTTON_ID);
    ASSERT_NE(hSnap, nullptr);
    ASSERT_NE(hRec, nullptr);
    EXPECT_EQ(sText(hSnap), "SnapShot");
    EXPECT_EQ(sText(hRec), "Record Start");
    RECT client = {};
    GetClientRect(c.hWnd, &client);
    for (auto [h, left, right] : {std::tuple{hSnap, 4, 132}, std::tuple{hRec, 140, 272}}) {
        RECT rc = {};
        GetWindowRect(h, &rc);
        MapWindowPoints(HWND_DESKTOP, c.hWnd, (POINT *)&rc, 2);
        EXPECT_EQ(rc.left, left);
        EXPECT_EQ(rc.right, right);
        EXPECT_EQ(rc.top, client.bottom - 36);
        EXPECT_EQ(rc.bottom, client.bottom - 4);
    }

    // The recorder takes the session's tracks once the session plays.
    ASSERT_TRUE(c.playing());
    SendMessageA(hRec, BM_CLICK, 0, 0);   // the button's WM_COMMAND to the control
    EXPECT_EQ(sText(hRec), "Record Stop");
    EXPECT_TRUE(IsWindowEnabled(hRec));
    EXPECT_EQ(c.viewer->iRecordState(), 2);
    const std::string strBase = strRecordingBase();
    ASSERT_FALSE(strBase.empty());
    // Both tracks have frames in their files before the stop.
    EXPECT_TRUE(bPumpUntil([&] { return ullFileSize(strBase + "_v.dat") > 0 && ullFileSize(strBase + "_a.dat") > 0; }));

    SendMessageA(hRec, BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(hRec));   // terminating
    EXPECT_TRUE(bPumpUntil([&] { return IsWindowEnabled(hRec) && sText(hRec) == "Record Start"; }));
    EXPECT_EQ(c.viewer->iRecordState(), 0);

    // The recording is the server's H.264 and AAC as received, closed with its frame counts.
    const std::string strInfo = strRead(strBase + ".txt");
    EXPECT_NE(strInfo.find("VIDEO_CODEC = H264\n"), std::string::npos) << strInfo;
    EXPECT_NE(strInfo.find("AUDIO_CODEC = AAC\n"), std::string::npos) << strInfo;
    EXPECT_GT(uiIndexFrames(strBase + "_v.idx"), 0u);
    EXPECT_GT(uiIndexFrames(strBase + "_a.idx"), 0u);
    EXPECT_TRUE(c.host.debug.empty()) << c.why();
}

// A double-click switches the play information, which the source draws on the overlay layer it
// hands over: a layer with the text after the first, one without after the second.
// Ctrl+Shift+double-click is not a switch.
TEST_F(ViewerWine, DoubleClickSwitchesThePlayInformationOnTheLayer)
{
    NEEDS_SERVER();
    Composition c(kVideoOnly);
    ASSERT_TRUE(SUCCEEDED(c.start())) << c.why();
    ASSERT_TRUE(c.playing());
    SendMessageA(c.hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON | MK_CONTROL | MK_SHIFT, 0);
    EXPECT_EQ(c.viewer->iPlayInfoShown(), 0);

    size_t ulFrom = c.layers.ulCount();
    SendMessageA(c.hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
    EXPECT_EQ(c.viewer->iPlayInfoShown(), 1);
    EXPECT_TRUE(bPumpUntil([&] { return c.layers.bLayerSince(ulFrom, true); })) << c.layers.ulCount() << " layers";

    ulFrom = c.layers.ulCount();
    SendMessageA(c.hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, 0);
    EXPECT_EQ(c.viewer->iPlayInfoShown(), 0);
    EXPECT_TRUE(bPumpUntil([&] { return c.layers.bLayerSince(ulFrom, false); })) << c.layers.ulCount() << " layers";
}

// Destruction during a recording: the source is stopped first (its session thread closes the
// recording and reports to the Record button, which still exists), all within a second.
TEST_F(ViewerWine, DestroyingWhileRecordingEndsWithinASecond)
{
    NEEDS_SERVER();
    Composition c;
    ASSERT_TRUE(SUCCEEDED(c.start())) << c.why();
    ASSERT_TRUE(c.playing());
    HWND hRec = c.button(VIEWER_RECORD_BUTTON_ID);
    SendMessageA(hRec, BM_CLICK, 0, 0);
    ASSERT_EQ(c.viewer->iRecordState(), 2);
    auto t0 = std::chrono::steady_clock::now();
    c.destroy();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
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
    if (bServer()) {
        Composition running(kVideoOnly);
        ASSERT_TRUE(SUCCEEDED(running.start())) << running.why();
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

// --- the control's own composition: ViewerModeWin with wine's EVR ----------------------------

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
// level 1 and no buttons. The graph stays: the Record command reaches the source's recorder,
// whose reports come back through the callback record, and the double-click its play
// information; other messages are the control's. Destruction stops the source within a second.
TEST_F(ViewerWine, ControlCompositionWithWineEvr)
{
    NEEDS_SERVER();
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
    vLiveParam(&param, kAv);
    auto pMode = std::make_unique<ViewerModeWin>(&param, &exParam, vCollect, &ctl);
    ctl.pMode = pMode.get();
    EXPECT_EQ(pMode->OnCreate(hWnd), E_NOINTERFACE);
    EXPECT_EQ(ctl.debug, std::vector<std::string>{"CvelmarCtrl::iCreatePluginViewer() = NG"});
    EXPECT_EQ(GetDlgItem(hWnd, VIEWER_SNAPSHOT_BUTTON_ID), nullptr);
    EXPECT_EQ(GetDlgItem(hWnd, VIEWER_RECORD_BUTTON_ID), nullptr);
    EXPECT_EQ(exParam.iDummyAudioOutput, 1);

    EXPECT_TRUE(pMode->bOnMessage(WM_COMMAND, MAKEWPARAM(VIEWER_RECORD_BUTTON_ID, BN_CLICKED), 0));
    EXPECT_EQ(pMode->Viewer().iRecordState(), 2);
    EXPECT_TRUE(pMode->bOnMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, 0));
    EXPECT_EQ(pMode->Viewer().iPlayInfoShown(), 1);
    EXPECT_FALSE(pMode->bOnMessage(WM_COMMAND, MAKEWPARAM(3, BN_CLICKED), 0));
    EXPECT_FALSE(pMode->bOnMessage(WM_PAINT, 0, 0));

    auto t0 = std::chrono::steady_clock::now();
    ctl.pMode = nullptr;
    pMode.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    DestroyWindow(hWnd);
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

// Start, record, destroy while recording. One renderer only: with wine's NullRenderer and its
// DirectSound renderer both playing in one graph, one advise thread of a quartz clock (and its
// handles) stays behind per graph, although every reference to both renderers is released and
// no object of ZuSource.dll is left; either renderer alone leaves nothing. The page asks for no
// dummy audio output, so the video-only stream gives the source one pin and the audio renderer
// leaves the graph.
void vCycle()
{
    Composition c(kVideoOnly);
    c.exParam.iDummyAudioOutputState = VIEWER_PARAM_GIVEN;   // 0
    ASSERT_TRUE(SUCCEEDED(c.start())) << c.why();
    ASSERT_FALSE(c.inGraph(VIEWER_AUDIO_RENDERER_NAME));
    ASSERT_TRUE(c.playing());
    SendMessageA(c.button(VIEWER_RECORD_BUTTON_ID), BM_CLICK, 0, 0);
    ASSERT_EQ(c.viewer->iRecordState(), 2);
}

TEST_F(ViewerWine, CyclesLeaveThreadsAndHandlesAtBaseline)
{
    NEEDS_SERVER();
    vCycle();   // wine starts its own worker threads and caches once
    int iThreads = iThreadCount(), iHandles = iHandleCount();
    std::printf("baseline: %d threads, %d handles\n", iThreads, iHandles);
    ASSERT_GT(iThreads, 0);
    for (int i = 0; i < 20 && !HasFatalFailure(); i++)
        vCycle();
    // Threads that wine's renderers end on their own get a bounded moment to go.
    EXPECT_TRUE(bPumpUntil([&] { return iThreadCount() <= iThreads; }, 3000)) << iThreadCount() << " > " << iThreads;
    EXPECT_TRUE(bPumpUntil([&] { return iHandleCount() <= iHandles + 4; }, 3000)) << iHandleCount() << " vs " << iHandles;
}

}  // namespace
