// ZuSource's filter live in wine's own filter graph: created through the registry, added under
// its name, started on a camera stream, its pins connected straight into qedit's SampleGrabber
// and on into a NullRenderer, run, then stopped. Run by zusource_live.py, which starts our
// `server` on loopback:
//   zusource_live.exe <rtsp port> <http port> <case>...
// A case is <protocol 1|2|3>,<path>,<fps>,<audio Hz>[,<stop|release|dummy|wide|record|overlay|cyclesN>]
// (Hz 0: no audio; with dummy, the silent pin's rate; overlay: a stream with the FD, OD and TA
// tracks, whose face box in the layer handed over must lie on the object of the picture it
// came with). Prints what it saw and exits 0 when every check passed, 1 otherwise.
#include <winsock2.h>
#include <windows.h>
#include <dshow.h>
#include <mmreg.h>
#include <qedit.h>
#include <d3d9.h>
#include <evr9.h>
#include <winternl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "recorder.h"
#include "viewer_param.h"
#include "wide_renderer.h"
#include "zusource_clsid_win.h"

namespace {

// qedit's filters (not declared by mingw-w64's qedit.h).
const CLSID kClsidSampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const CLSID kClsidNullRenderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
const IID kIidSampleGrabber = {0x6B652FFF, 0x11FE, 0x4FCE, {0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F}};
const IID kIidSampleGrabberCB = {0x0579154A, 0x2B53, 0x4994, {0xB0, 0xD0, 0xE7, 0x73, 0x14, 0x8E, 0xFF, 0x85}};

double now_s()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

int g_iFailures = 0;
#define CHECK(cond, ...)                              \
    do {                                              \
        if (!(cond)) {                                \
            printf("FAIL %s: ", #cond);               \
            printf(__VA_ARGS__);                      \
            printf("\n");                             \
            g_iFailures++;                            \
        }                                             \
    } while (0)

// A box in picture pixels, edges included.
struct Box {
    int l = 0, t = 0, r = -1, b = -1;
};

// What the control's callback was handed (the overlay layer's record for type 1).
struct Callbacks {
    std::mutex mtx;
    std::vector<int> vTypes;
    int iBadLayers = 0;   // type-1 records whose fields or key colour were wrong
    std::vector<int32_t> vRecordStates;   // type 2, in order
    // With metadata tracks: the face box found in the last layer handed over, for the picture
    // the pin delivers next on the same thread (the grabber's callback), and what was compared.
    bool bMeta = false;
    bool bBoxPending = false;
    Box stBox;
    int iBoxLayers = 0, iMaskLayers = 0, iBadBoxes = 0;
    int iCompared = 0, iOnObject = 0;
};

// The moving object of the camera's scene in an RGB32 picture: its pixels are the only ones far
// from grey (luma 225 with a red chroma; the background gradient and the digits are grey).
Box object_in(const BYTE *puc, int iWidth, int iHeight)
{
    Box st{iWidth, iHeight, -1, -1};
    for (int y = 0; y < iHeight; y++) {
        for (int x = 0; x < iWidth; x++) {
            const BYTE *p = puc + (static_cast<size_t>(y) * iWidth + x) * 4;   // B, G, R, X
            if (p[2] - p[0] > 48) {
                st.l = std::min(st.l, x);
                st.t = std::min(st.t, y);
                st.r = std::max(st.r, x);
                st.b = std::max(st.b, y);
            }
        }
    }
    return st;
}

// What one grabber saw.
class Grab : public ISampleGrabberCB {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == kIidSampleGrabberCB) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample *) override { return E_NOTIMPL; }
    STDMETHODIMP BufferCB(double, BYTE *pBuffer, LONG lLen) override
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        if (m_bVideo && m_pCallbacks != nullptr) {
            compare_box(pBuffer, lLen);
        }
        if (m_bVideo) {
            uint64_t h = 1469598103934665603ull;
            bool bZero = true;
            for (LONG i = 0; i < lLen; i++) {
                h = (h ^ pBuffer[i]) * 1099511628211ull;
                bZero = bZero && pBuffer[i] == 0;
            }
            m_vHash.push_back(h);
            m_vTime.push_back(now_s());
            m_vZero.push_back(bZero);
        } else if (m_bCountOnly) {
            // Silent output comes as fast as the graph takes it: counted, not kept.
            m_ulBuffers++;
            m_bAllSilent = m_bAllSilent && lLen == 2048 && std::all_of(pBuffer, pBuffer + lLen, [](BYTE b) { return b == 0; });
        } else {
            const auto *p = reinterpret_cast<const int16_t *>(pBuffer);
            m_vPcm.insert(m_vPcm.end(), p, p + lLen / 2);
        }
        return S_OK;
    }
    size_t buffers()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_ulBuffers;
    }
    size_t frames()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_vHash.size();
    }

    // The face box of the layer handed over with this picture against the object drawn in it:
    // the box shows the FD result at most one frame before the picture (the object moves up to
    // 5 pixels a frame here), the picture's edges are blurred by its coding.
    void compare_box(const BYTE *pBuffer, LONG lLen)
    {
        std::lock_guard<std::mutex> lk(m_pCallbacks->mtx);
        if (!m_pCallbacks->bBoxPending || lLen != m_iWidth * m_iHeight * 4) {
            m_pCallbacks->bBoxPending = false;
            return;
        }
        m_pCallbacks->bBoxPending = false;
        const Box o = object_in(pBuffer, m_iWidth, m_iHeight);
        const Box &f = m_pCallbacks->stBox;
        constexpr int kTolerance = 8;
        const bool bOn = o.r >= 0 && std::abs(f.l - o.l) <= kTolerance && std::abs(f.t - o.t) <= kTolerance &&
                         std::abs(f.r - std::min(o.r + 1, m_iWidth - 1)) <= kTolerance &&
                         std::abs(f.b - std::min(o.b + 1, m_iHeight - 1)) <= kTolerance;
        m_pCallbacks->iCompared++;
        m_pCallbacks->iOnObject += bOn;
        if (!bOn) {
            printf("face box (%d, %d)-(%d, %d), object (%d, %d)-(%d, %d)\n", f.l, f.t, f.r, f.b, o.l, o.t, o.r, o.b);
        }
    }

    bool m_bVideo = true;
    bool m_bCountOnly = false;
    Callbacks *m_pCallbacks = nullptr;   // with metadata tracks: the layers handed over
    int m_iWidth = 0, m_iHeight = 0;
    size_t m_ulBuffers = 0;
    bool m_bAllSilent = true;
    std::mutex m_mtx;
    std::vector<uint64_t> m_vHash;
    std::vector<double> m_vTime;
    std::vector<bool> m_vZero;
    std::vector<int16_t> m_vPcm;
};

// Share of the signal's power at dHz (Goertzel over the whole block).
double tone_share(const std::vector<int16_t> &v, double dRate, double dHz)
{
    if (v.empty()) {
        return 0;
    }
    const double w = 2 * 3.14159265358979323846 * dHz / dRate;
    const double c = 2 * cos(w);
    double s1 = 0, s2 = 0, dTotal = 0;
    for (int16_t x : v) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        dTotal += static_cast<double>(x) * x;
    }
    const double dPower = s1 * s1 + s2 * s2 - c * s1 * s2;
    return dTotal > 0 ? 2 * dPower / (static_cast<double>(v.size()) * dTotal) : 0;
}

IPin *pin_of(IBaseFilter *pFilter, PIN_DIRECTION dir)
{
    IEnumPins *pEnum = nullptr;
    IPin *pPin = nullptr;
    if (FAILED(pFilter->EnumPins(&pEnum))) {
        return nullptr;
    }
    while (pEnum->Next(1, &pPin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        pPin->QueryDirection(&d);
        if (d == dir) {
            break;
        }
        pPin->Release();
        pPin = nullptr;
    }
    pEnum->Release();
    return pPin;
}

// The face box in a 320 x 240 layer: the outline of the FD colour (yellow, 3 pixels wide) is
// the only thing in it with rows of 20 or more such pixels (the FD indicators are 14 wide; the
// case draws no labels). false when there is none, or when its left and right edges are not
// whole columns of the colour between the corners (a wide pen's corners are rounded). A box
// reaching the indicators' columns at the right (x from W - 66 on, drawn over the boxes) is
// not judged: *pst is then left with b = -1.
bool face_box(HDC hdc, Box *pst)
{
    constexpr int W = 320, H = 240;
    constexpr uint32_t kFd = 0xFFFF00;
    std::vector<uint32_t> v(W * H);
    BITMAPINFO stInfo{};
    stInfo.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    stInfo.bmiHeader.biWidth = W;
    stInfo.bmiHeader.biHeight = -H;
    stInfo.bmiHeader.biPlanes = 1;
    stInfo.bmiHeader.biBitCount = 32;
    stInfo.bmiHeader.biCompression = BI_RGB;
    HBITMAP hBitmap = static_cast<HBITMAP>(GetCurrentObject(hdc, OBJ_BITMAP));
    if (GetDIBits(hdc, hBitmap, 0, H, v.data(), &stInfo, DIB_RGB_COLORS) != H) {
        return false;
    }
    Box st{W, H, -1, -1};
    for (int y = 0; y < H; y++) {
        for (int x = 0, iRun = 0; x < W; x++) {
            iRun = (v[y * W + x] & 0xFFFFFF) == kFd ? iRun + 1 : 0;
            if (iRun == 20) {
                st.t = std::min(st.t, y);
                st.b = std::max(st.b, y);
                st.l = std::min(st.l, x - 19);
            }
            if (iRun >= 20) {
                st.r = std::max(st.r, x);
            }
        }
    }
    if (st.b < 0 || st.r >= W - 66) {
        return false;
    }
    *pst = st;
    constexpr int kPen = 3;
    if (st.b - st.t < 4 * kPen) {
        return false;
    }
    for (int y = st.t + kPen; y <= st.b - kPen; y++) {
        if ((v[y * W + st.l] & 0xFFFFFF) != kFd || (v[y * W + st.r] & 0xFFFFFF) != kFd) {
            return false;
        }
    }
    return true;
}

int callback(int iType, void *pvUser, void *pvData)
{
    auto *p = static_cast<Callbacks *>(pvUser);
    std::lock_guard<std::mutex> lk(p->mtx);
    p->vTypes.push_back(iType);
    if (iType == VIEWER_CALLBACK_OVERLAY) {
        const auto *pst = static_cast<const MFVideoAlphaBitmap *>(pvData);
        const MFVideoAlphaBitmapParams &r = pst->params;
        // A picture of OD mask cells shows them alone at alpha 0.3; anything else at 1.0. The
        // key colour is checked where no metadata can be drawn.
        const bool bMask = p->bMeta && r.fAlpha == 0.3f;
        const bool bOk = pst->GetBitmapFromDC == TRUE && pst->bitmap.hdc != nullptr && r.dwFlags == 0x2A &&
                         r.clrSrcKey == 0x333333 && r.rcSrc.left == 0 && r.rcSrc.top == 0 && r.rcSrc.right == 320 &&
                         r.rcSrc.bottom == 240 && r.nrcDest.left == 0.0f && r.nrcDest.top == 0.0f &&
                         r.nrcDest.right == 1.0f && r.nrcDest.bottom == 1.0f && (r.fAlpha == 1.0f || bMask) &&
                         r.dwFilterMode == 0 && (p->bMeta || GetPixel(pst->bitmap.hdc, 5, 5) == 0x333333);
        p->iBadLayers += !bOk;
        p->iMaskLayers += bMask;
        p->bBoxPending = false;
        if (p->bMeta && !bMask && pst->bitmap.hdc != nullptr) {
            Box st;
            if (face_box(pst->bitmap.hdc, &st)) {
                p->iBoxLayers++;
                p->stBox = st;
                p->bBoxPending = true;
            } else if (st.b >= 0) {
                p->iBadBoxes++;
                printf("not a face box: (%d, %d)-(%d, %d)\n", st.l, st.t, st.r, st.b);
            }
        }
    } else if (iType == VIEWER_CALLBACK_RECORD) {
        p->vRecordStates.push_back(*static_cast<const int32_t *>(pvData));
    }
    return 0;
}

void set_text(char *pc, size_t n, int32_t *piState, const char *pcText)
{
    memset(pc, 0, n);
    snprintf(pc, n / 2, "%s", pcText);
    *piState = VIEWER_PARAM_GIVEN;
}

struct Case {
    int iProtocol;
    std::string strPath;
    double dFps;
    int iAudioHz;
    std::string strMode;   // "stop" (iStopStreamSource), "release" (the graph let go without it), "cycles"
};

// This process's thread and handle counts as the system reports them (wine's server keeps both).
struct Counts {
    ULONG ulThreads = 0;
    ULONG ulHandles = 0;
};
Counts counts()
{
    Counts st;
    std::vector<BYTE> v(1 << 20);
    ULONG ulLen = 0;
    if (NtQuerySystemInformation(SystemProcessInformation, v.data(), static_cast<ULONG>(v.size()), &ulLen) != 0) {
        return st;
    }
    for (size_t ulOff = 0; ulOff < v.size();) {
        const auto *p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION *>(v.data() + ulOff);
        if (reinterpret_cast<ULONG_PTR>(p->UniqueProcessId) == GetCurrentProcessId()) {
            st.ulThreads = p->NumberOfThreads;
            st.ulHandles = p->HandleCount;
            break;
        }
        if (p->NextEntryOffset == 0) {
            break;
        }
        ulOff += p->NextEntryOffset;
    }
    return st;
}

// Connects each output pin of pSource straight into a SampleGrabber and on into a NullRenderer:
// video samples to astGrab[0], audio to astGrab[1] (counted only with bCountOnly). The pins and
// filters taken are kept in *pst for unwire. false when the graph could not be built.
struct Wiring {
    std::vector<IBaseFilter *> vFilters;
    std::vector<IPin *> vPins;
};
bool wire_pins(IGraphBuilder *pGraph, IBaseFilter *pSource, Grab *astGrab, bool bCountOnly, int iAudioHz, Wiring *pst)
{
    HRESULT hr = S_OK;
    IEnumPins *pEnum = nullptr;
    pSource->EnumPins(&pEnum);
    for (IPin *p = nullptr; pEnum->Next(1, &p, nullptr) == S_OK;) {
        pst->vPins.push_back(p);
    }
    pEnum->Release();
    for (IPin *pPin : pst->vPins) {
        PIN_INFO stInfo{};
        pPin->QueryPinInfo(&stInfo);
        stInfo.pFilter->Release();
        CHECK(wcscmp(stInfo.achName, L"Out") == 0, "pin name");
        IEnumMediaTypes *pTypes = nullptr;
        AM_MEDIA_TYPE *pmt = nullptr;
        pPin->EnumMediaTypes(&pTypes);
        pTypes->Next(1, &pmt, nullptr);
        pTypes->Release();
        const bool bVideo = pmt->majortype == MEDIATYPE_Video;
        Grab &g = astGrab[bVideo ? 0 : 1];
        g.m_bVideo = bVideo;
        g.m_bCountOnly = bCountOnly;

        IBaseFilter *pGrabber = nullptr, *pNull = nullptr;
        CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void **>(&pGrabber));
        CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void **>(&pNull));
        CHECK(pGrabber != nullptr && pNull != nullptr, "qedit filters");
        if (pGrabber == nullptr || pNull == nullptr) {
            return false;
        }
        pst->vFilters.push_back(pGrabber);
        pst->vFilters.push_back(pNull);
        pGraph->AddFilter(pGrabber, bVideo ? L"video grabber" : L"audio grabber");
        pGraph->AddFilter(pNull, bVideo ? L"video null" : L"audio null");
        ISampleGrabber *pSg = nullptr;
        hr = pGrabber->QueryInterface(kIidSampleGrabber, reinterpret_cast<void **>(&pSg));
        CHECK(hr == S_OK, "no ISampleGrabber");
        if (pSg == nullptr) {
            return false;
        }
        AM_MEDIA_TYPE stWant{};
        stWant.majortype = pmt->majortype;
        stWant.subtype = pmt->subtype;
        pSg->SetMediaType(&stWant);
        pSg->SetBufferSamples(FALSE);
        pSg->SetOneShot(FALSE);
        pSg->SetCallback(&g, 1);
        pSg->Release();
        CoTaskMemFree(pmt->pbFormat);
        CoTaskMemFree(pmt);

        IPin *pIn = pin_of(pGrabber, PINDIR_INPUT), *pOut = pin_of(pGrabber, PINDIR_OUTPUT);
        IPin *pNullIn = pin_of(pNull, PINDIR_INPUT);
        hr = pGraph->ConnectDirect(pPin, pIn, nullptr);
        CHECK(hr == S_OK, "connect source 0x%08lx", hr);
        hr = pGraph->ConnectDirect(pOut, pNullIn, nullptr);
        CHECK(hr == S_OK, "connect null 0x%08lx", hr);
        AM_MEDIA_TYPE stMt{};
        if (pPin->ConnectionMediaType(&stMt) == S_OK) {
            if (bVideo) {
                const auto *pvi = reinterpret_cast<const VIDEOINFOHEADER *>(stMt.pbFormat);
                printf("video %ldx%ld image %lu\n", pvi->bmiHeader.biWidth, pvi->bmiHeader.biHeight,
                       pvi->bmiHeader.biSizeImage);
                CHECK(pvi->bmiHeader.biHeight < 0 && stMt.subtype == MEDIASUBTYPE_RGB32, "top-down RGB32");
            } else {
                const auto *pwf = reinterpret_cast<const WAVEFORMATEX *>(stMt.pbFormat);
                printf("audio %lu Hz %u ch\n", pwf->nSamplesPerSec, pwf->nChannels);
                CHECK(static_cast<int>(pwf->nSamplesPerSec) == iAudioHz, "audio rate");
                CHECK(!bCountOnly || (pwf->nChannels == 1 && pwf->wBitsPerSample == 16), "silent output format");
            }
            CoTaskMemFree(stMt.pbFormat);
        }
        pIn->Release();
        pOut->Release();
        pNullIn->Release();
    }

    return true;
}

void unwire(IGraphBuilder *pGraph, Wiring *pst)
{
    for (IPin *p : pst->vPins) {
        p->Release();
    }
    for (IBaseFilter *p : pst->vFilters) {
        pGraph->RemoveFilter(p);
        p->Release();
    }
    pst->vPins.clear();
    pst->vFilters.clear();
}

// The video pin into a renderer that changes the row pitch on the sixth sample: the pictures
// after it arrive in the wider rows, the padding untouched.
void run_wide(int iRtsp, const Case &c)
{
    printf("== wide rows path=%s\n", c.strPath.c_str());
    IGraphBuilder *pGraph = nullptr;
    IBaseFilter *pSource = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void **>(&pGraph));
    CoCreateInstance(CLSID_QuarelStreamSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                     reinterpret_cast<void **>(&pSource));
    CHECK(pGraph != nullptr && pSource != nullptr, "graph and filter");
    if (pGraph == nullptr || pSource == nullptr) {
        return;
    }
    pGraph->AddFilter(pSource, QUAREL_SOURCE_NAME);
    auto *pRenderer = new WideRenderer();
    pRenderer->AddRef();
    pGraph->AddFilter(pRenderer, L"wide renderer");
    IQuarelStreamSourceControl *pControl = nullptr;
    pSource->QueryInterface(IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl));
    ViewerParam stParam{};
    char acUrl[256];
    snprintf(acUrl, sizeof(acUrl), "rtsp://127.0.0.1:%d/%s", iRtsp, c.strPath.c_str());
    set_text(stParam.caSourceAddress, sizeof(stParam.caSourceAddress), &stParam.iSourceAddressState, "127.0.0.1");
    set_text(stParam.caUrl, sizeof(stParam.caUrl), &stParam.iUrlState, acUrl);
    stParam.iProtocol = c.iProtocol;
    stParam.iProtocolState = VIEWER_PARAM_GIVEN;
    ViewerCallback stCallback{};
    HRESULT hr = pControl->iStartStreamSource(&stParam, &stCallback);
    CHECK(hr == S_OK, "iStartStreamSource 0x%08lx", hr);
    IPin *pOut = pin_of(pSource, PINDIR_OUTPUT);
    CHECK(pOut != nullptr, "no video pin");
    if (pOut != nullptr) {
        hr = pGraph->ConnectDirect(pOut, &pRenderer->pin(), nullptr);
        CHECK(hr == S_OK, "connect 0x%08lx", hr);
        CHECK(pRenderer->pin().bOwnAllocator(), "the renderer's allocator was not taken");
        IMediaControl *pMc = nullptr;
        pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&pMc));
        pMc->Run();
        const double dEnd = now_s() + 20;
        while (pRenderer->pin().seen().size() < 20 && now_s() < dEnd) {
            Sleep(50);
        }
        pControl->iStopStreamSource();
        pMc->Stop();
        pMc->Release();
        pOut->Release();
    }
    const std::vector<WideInputPin::Seen> v = pRenderer->pin().seen();
    const int iNarrow = pRenderer->pin().iWidth() * pRenderer->pin().iHeight() * 4;
    const int iWide = (pRenderer->pin().iWidth() + 64) * pRenderer->pin().iHeight() * 4;
    CHECK(v.size() >= 20, "%zu samples", v.size());
    int iWideOk = 0;
    for (size_t i = 0; i < v.size(); i++) {
        if (i == 0) {
            continue;   // the black first picture fills the whole sample
        }
        if (i < 5) {
            CHECK(v[i].iLen == iNarrow, "sample %zu: %d bytes before the change", i, v[i].iLen);
        } else if (i >= 6) {
            CHECK(v[i].iLen == iWide && v[i].bPaddingKept && v[i].bPicture, "sample %zu: %d bytes, padding %d, picture %d", i,
                  v[i].iLen, v[i].bPaddingKept, v[i].bPicture);
            iWideOk += v[i].iLen == iWide && v[i].bPaddingKept && v[i].bPicture;
        }
    }
    printf("%d pictures in %d-pixel rows\n", iWideOk, pRenderer->pin().iWidth() + 64);
    pControl->Release();
    pGraph->RemoveFilter(pRenderer);
    pGraph->RemoveFilter(pSource);
    pRenderer->Release();
    pSource->Release();
    pGraph->Release();
}

// Start and stop without a graph, again and again: afterwards the process holds the handles
// and threads it held after the first round.
void run_cycles(int iRtsp, const Case &c, int iCycles)
{
    printf("== %d start/stop cycles path=%s\n", iCycles, c.strPath.c_str());
    ViewerParam stParam{};
    char acUrl[256];
    snprintf(acUrl, sizeof(acUrl), "rtsp://127.0.0.1:%d/%s", iRtsp, c.strPath.c_str());
    set_text(stParam.caSourceAddress, sizeof(stParam.caSourceAddress), &stParam.iSourceAddressState, "127.0.0.1");
    set_text(stParam.caUrl, sizeof(stParam.caUrl), &stParam.iUrlState, acUrl);
    stParam.iProtocol = c.iProtocol;
    stParam.iProtocolState = VIEWER_PARAM_GIVEN;
    ViewerCallback stCallback{};
    Counts stBase;
    ULONG ulStreaming = 0;
    int iFailed = 0;
    for (int i = 0; i <= iCycles; i++) {
        IQuarelStreamSourceControl *pControl = nullptr;
        if (FAILED(CoCreateInstance(CLSID_QuarelStreamSource, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl)))) {
            iFailed++;
            continue;
        }
        iFailed += pControl->iStartStreamSource(&stParam, &stCallback) != S_OK;
        if (i == 0) {
            ulStreaming = counts().ulThreads;   // the session and its receive threads are counted
        }
        iFailed += pControl->iStopStreamSource() != S_OK;
        pControl->Release();
        if (i == 0) {
            stBase = counts();
        }
    }
    CHECK(iFailed == 0, "%d calls failed", iFailed);
    // Threads that were told to end may need a moment to be gone (bounded).
    const double dEnd = now_s() + 5;
    Counts st = counts();
    while ((st.ulThreads > stBase.ulThreads || st.ulHandles > stBase.ulHandles) && now_s() < dEnd) {
        Sleep(20);
        st = counts();
    }
    printf("handles %lu -> %lu, threads %lu -> %lu (%lu while streaming)\n", stBase.ulHandles, st.ulHandles,
           stBase.ulThreads, st.ulThreads, ulStreaming);
    CHECK(stBase.ulHandles > 0 && ulStreaming > stBase.ulThreads, "no counts");
    CHECK(st.ulHandles <= stBase.ulHandles, "handles %lu, were %lu", st.ulHandles, stBase.ulHandles);
    CHECK(st.ulThreads <= stBase.ulThreads, "threads %lu, were %lu", st.ulThreads, stBase.ulThreads);
}

// A graph holding the filter under its name, its pins wired into grabbers (wire_pins), the
// filter started with stParam. Release with vClose.
struct SourceGraph {
    IGraphBuilder *pGraph = nullptr;
    IBaseFilter *pSource = nullptr;
    IQuarelStreamSourceControl *pControl = nullptr;
    IMediaControl *pMc = nullptr;
    IMediaEvent *pEvent = nullptr;
    Wiring stWiring;
    Grab astGrab[2];
    Callbacks stCallbacks;

    bool bOpen(const ViewerParam &stParam, int iAudioHz)
    {
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                         reinterpret_cast<void **>(&pGraph));
        CoCreateInstance(CLSID_QuarelStreamSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void **>(&pSource));
        CHECK(pGraph != nullptr && pSource != nullptr, "graph and filter");
        if (pGraph == nullptr || pSource == nullptr) {
            return false;
        }
        pGraph->AddFilter(pSource, QUAREL_SOURCE_NAME);
        pSource->QueryInterface(IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl));
        pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&pMc));
        pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&pEvent));
        ViewerParam st = stParam;
        ViewerCallback stCallback{&stCallbacks, callback};
        const HRESULT hr = pControl->iStartStreamSource(&st, &stCallback);
        CHECK(hr == S_OK, "iStartStreamSource 0x%08lx", hr);
        return hr == S_OK && wire_pins(pGraph, pSource, astGrab, false, iAudioHz, &stWiring);
    }
    void vClose()
    {
        if (pControl != nullptr) {
            pControl->iStopStreamSource();
            pControl->Release();
        }
        if (pMc != nullptr) {
            pMc->Stop();
            pMc->Release();
        }
        if (pEvent != nullptr) {
            pEvent->Release();
        }
        if (pGraph != nullptr) {
            unwire(pGraph, &stWiring);
            pGraph->RemoveFilter(pSource);
        }
        if (pSource != nullptr) {
            pSource->Release();
        }
        if (pGraph != nullptr) {
            pGraph->Release();
        }
        pGraph = nullptr;
        pSource = nullptr;
        pControl = nullptr;
        pMc = nullptr;
        pEvent = nullptr;
    }
    std::vector<int32_t> vRecordStates()
    {
        std::lock_guard<std::mutex> lk(stCallbacks.mtx);
        return stCallbacks.vRecordStates;
    }
};

// Records of one track from its first IDR on: the pictures a player can decode.
size_t pictures_from_idr(const std::string &strDir, const char *pcName)
{
    RecordStream st = stRecordStreamEmpty();
    if (iOpenRecordStream(strDir.c_str(), pcName, &st) != 0) {
        return 0;
    }
    std::vector<uint8_t> v(2 * 1024 * 1024);
    size_t ulAll = 0, ulFromIdr = 0;
    bool bIdr = false;
    uint32_t ulSec, ulUsec, ulTs;
    for (int iLen; (iLen = iReadRecordFrame(&st, v.data(), static_cast<int>(v.size()), &ulSec, &ulUsec, &ulTs, nullptr,
                                            nullptr)) >= 0;) {
        // Annex-B: the NAL unit type follows each 00 00 01 start code.
        for (int i = 0; !bIdr && i + 3 < iLen; i++) {
            bIdr = v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1 && (v[i + 3] & 0x1F) == 5;
        }
        ulAll++;
        ulFromIdr += bIdr;
    }
    iCloseRecordFiles(&st);
    printf("%s: %zu records, %zu from the first IDR\n", pcName, ulAll, ulFromIdr);
    return ulFromIdr;
}

// Recording through the filter: the control's record button reaches the live viewer's recorder
// (callback type 2 reports 1, 2, 3, 0) which writes its files under a Windows folder given
// without its last backslash; a second filter given the description as caRecordFile plays them
// into the grabbers: every picture from the first IDR on once, after the black first picture,
// and the tone.
void run_record(int iRtsp, const Case &c)
{
    printf("== record protocol=%d path=%s\n", c.iProtocol, c.strPath.c_str());
    char acTemp[MAX_PATH];
    GetTempPathA(sizeof(acTemp), acTemp);
    const std::string strParent = std::string(acTemp) + "qczusource_" + std::to_string(GetCurrentProcessId());
    const std::string strDir = strParent + "\\record";
    CreateDirectoryA(strParent.c_str(), nullptr);
    CHECK(CreateDirectoryA(strDir.c_str(), nullptr), "folder %s", strDir.c_str());

    ViewerParam stLive{};
    char acUrl[256];
    snprintf(acUrl, sizeof(acUrl), "rtsp://127.0.0.1:%d/%s", iRtsp, c.strPath.c_str());
    set_text(stLive.caSourceAddress, sizeof(stLive.caSourceAddress), &stLive.iSourceAddressState, "127.0.0.1");
    set_text(stLive.caUrl, sizeof(stLive.caUrl), &stLive.iUrlState, acUrl);
    set_text(stLive.caRecordPath, sizeof(stLive.caRecordPath), &stLive.iRecordPathState, strDir.c_str());
    stLive.iProtocol = c.iProtocol;
    stLive.iProtocolState = VIEWER_PARAM_GIVEN;
    SourceGraph live;
    if (live.bOpen(stLive, c.iAudioHz)) {
        CHECK(SUCCEEDED(live.pMc->Run()), "Run");
        auto wait_pictures = [&](size_t ulCount) {
            const double dEnd = now_s() + 20;
            while (live.astGrab[0].frames() < ulCount && now_s() < dEnd) {
                Sleep(20);
            }
            return live.astGrab[0].frames() >= ulCount;
        };
        CHECK(wait_pictures(8), "no pictures before the recording");
        CHECK(live.pControl->iStartRecording() == S_OK, "iStartRecording");
        CHECK(live.pControl->iStartRecording() == E_FAIL, "a second iStartRecording while recording");
        // About two seconds: two IDR pictures at this stream's rate.
        CHECK(wait_pictures(live.astGrab[0].frames() + static_cast<size_t>(c.dFps * 2)), "no pictures while recording");
        CHECK(live.pControl->iTermRecording() == S_OK, "iTermRecording");
        // The session thread closes the files once both pins have let go.
        const double dEnd = now_s() + 5;
        while (live.vRecordStates().size() < 4 && now_s() < dEnd) {
            Sleep(20);
        }
    }
    const std::vector<int32_t> vStates = live.vRecordStates();
    std::string strStates;
    for (int32_t i : vStates) {
        strStates += std::to_string(i) + " ";
    }
    printf("record states %s\n", strStates.c_str());
    CHECK(vStates == (std::vector<int32_t>{1, 2, 3, 0}), "record states %s", strStates.c_str());
    live.vClose();

    // One recording: its description, replay page and the two tracks' files.
    WIN32_FIND_DATAA stFind{};
    std::string strTxt;
    HANDLE hFind = FindFirstFileA((strDir + "\\*.txt").c_str(), &stFind);
    if (hFind != INVALID_HANDLE_VALUE) {
        strTxt = stFind.cFileName;
        CHECK(!FindNextFileA(hFind, &stFind), "more than one description");
        FindClose(hFind);
    }
    CHECK(strTxt.size() == 23, "description '%s'", strTxt.c_str());
    RecordInfo stInfo{};
    const std::string strDirSep = strDir + "\\";
    CHECK(!strTxt.empty() && iReadRecordInfo(strDirSep.c_str(), strTxt.c_str(), &stInfo) == 0, "description unread");
    const std::string strBase = strTxt.substr(0, strTxt.size() > 4 ? strTxt.size() - 4 : 0);
    CHECK(stInfo.iVideoKind == 101 && strBase + "_v" == stInfo.caFile[RECORD_VIDEO], "video track %d '%s'",
          stInfo.iVideoKind, stInfo.caFile[RECORD_VIDEO]);
    CHECK(stInfo.iAudioKind == 208 && strBase + "_a" == stInfo.caFile[RECORD_AUDIO], "audio track %d '%s'",
          stInfo.iAudioKind, stInfo.caFile[RECORD_AUDIO]);
    for (const char *pc : {".html", "_v.idx", "_v.dat", "_a.idx", "_a.dat"}) {
        CHECK(GetFileAttributesA((strDirSep + strBase + pc).c_str()) != INVALID_FILE_ATTRIBUTES, "no %s", pc);
    }
    const size_t ulRecorded = pictures_from_idr(strDirSep, (strBase + "_v").c_str());
    CHECK(ulRecorded >= static_cast<size_t>(c.dFps), "%zu pictures recorded", ulRecorded);

    // The replay page's parameters: the folder (here with its last backslash) and the name. Late
    // pictures would be dropped on a loaded machine: the thresholds are the highest allowed, so
    // that the count is exact.
    ViewerParam stPlay{};
    set_text(stPlay.caRecordPath, sizeof(stPlay.caRecordPath), &stPlay.iRecordPathState, strDirSep.c_str());
    set_text(stPlay.caRecordFile, sizeof(stPlay.caRecordFile), &stPlay.iRecordFileState, strTxt.c_str());
    stPlay.iVideoPlayThreshold = stPlay.iAudioPlayThreshold = 10000;
    stPlay.iVideoPlayThresholdState = stPlay.iAudioPlayThresholdState = VIEWER_PARAM_GIVEN;
    SourceGraph play;
    if (!strTxt.empty() && play.bOpen(stPlay, c.iAudioHz)) {
        CHECK(play.stWiring.vPins.size() == 2, "%zu pins", play.stWiring.vPins.size());
        CHECK(SUCCEEDED(play.pMc->Run()), "Run");
        // Both tracks end at the end of their files, which ends both streams.
        long lCode = 0;
        const HRESULT hr = play.pEvent->WaitForCompletion(30000, &lCode);
        CHECK(hr == S_OK && lCode == EC_COMPLETE, "playback did not complete (0x%08lx, %ld)", hr, lCode);
        CHECK(play.pControl->iStartRecording() == S_OK && play.pControl->iTermRecording() == S_OK,
              "the player accepts the record button");
        Grab &g = play.astGrab[0];
        {
            std::lock_guard<std::mutex> lk(g.m_mtx);
            printf("played %zu pictures after the black one\n", g.m_vHash.empty() ? 0 : g.m_vHash.size() - 1);
            CHECK(!g.m_vZero.empty() && g.m_vZero[0], "the first picture is black");
            CHECK(g.m_vHash.size() == ulRecorded + 1, "%zu pictures played, %zu recorded", g.m_vHash.size(),
                  ulRecorded);
        }
        Grab &a = play.astGrab[1];
        std::lock_guard<std::mutex> lk(a.m_mtx);
        // The AAC decoder starts on the recording: its first frames settle first.
        const size_t n = a.m_vPcm.size();
        const double dShare = n > static_cast<size_t>(c.iAudioHz)
                                  ? tone_share(std::vector<int16_t>(a.m_vPcm.begin() + c.iAudioHz / 2, a.m_vPcm.end()),
                                               c.iAudioHz, 1000)
                                  : 0;
        printf("played pcm samples %zu, 1 kHz share %.3f\n", n, dShare);
        CHECK(dShare > 0.8, "%zu samples, tone share %.3f", n, dShare);
    }
    CHECK(play.vRecordStates().empty(), "the player recorded");
    play.vClose();

    hFind = FindFirstFileA((strDir + "\\*").c_str(), &stFind);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            DeleteFileA((strDirSep + stFind.cFileName).c_str());
        } while (FindNextFileA(hFind, &stFind));
        FindClose(hFind);
    }
    RemoveDirectoryA(strDir.c_str());
    RemoveDirectoryA(strParent.c_str());
}

void run_case(int iRtsp, int iHttp, const Case &c)
{
    printf("== case protocol=%d path=%s\n", c.iProtocol, c.strPath.c_str());
    IGraphBuilder *pGraph = nullptr;
    CHECK(SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void **>(&pGraph))),
          "no filter graph");
    if (pGraph == nullptr) {
        return;
    }
    IBaseFilter *pSource = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_QuarelStreamSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void **>(&pSource));
    CHECK(hr == S_OK, "create 0x%08lx", hr);
    if (pSource == nullptr) {
        pGraph->Release();
        return;
    }
    pGraph->AddFilter(pSource, QUAREL_SOURCE_NAME);
    IQuarelStreamSourceControl *pControl = nullptr;
    IQuarelStreamSourceExtraControl *pExtra = nullptr;
    pSource->QueryInterface(IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl));
    pSource->QueryInterface(IID_IQuarelStreamSourceExtraControl, reinterpret_cast<void **>(&pExtra));
    // The control finds the filter again by its name.
    IBaseFilter *pFound = nullptr;
    CHECK(pGraph->FindFilterByName(QUAREL_SOURCE_NAME, &pFound) == S_OK && pFound == pSource, "FindFilterByName");
    if (pFound != nullptr) {
        pFound->Release();
    }

    // "dummy": silent audio from a stream without sound, so a sound renderer always has input.
    const bool bDummy = c.strMode == "dummy";
    ViewerExParam stEx{0, 0, bDummy ? 1 : 0, bDummy ? VIEWER_PARAM_GIVEN : VIEWER_PARAM_ABSENT};
    pExtra->iSetExtraParam(&stEx);
    ViewerParam stParam{};
    char acUrl[256];
    snprintf(acUrl, sizeof(acUrl), "%s://127.0.0.1:%d/%s", c.iProtocol == 3 ? "http" : "rtsp",
             c.iProtocol == 3 ? iHttp : iRtsp, c.strPath.c_str());
    set_text(stParam.caSourceAddress, sizeof(stParam.caSourceAddress), &stParam.iSourceAddressState, "127.0.0.1");
    set_text(stParam.caUrl, sizeof(stParam.caUrl), &stParam.iUrlState, acUrl);
    stParam.iProtocol = c.iProtocol;
    stParam.iProtocolState = VIEWER_PARAM_GIVEN;
    Callbacks stCallbacks;
    const bool bOverlay = c.strMode == "overlay";
    if (bOverlay) {
        // No labels: the OD objects' texts lie over the face box's edges.
        stParam.iIntelliStringSize = 0;
        stParam.iIntelliStringSizeState = VIEWER_PARAM_GIVEN;
    }
    stCallbacks.bMeta = bOverlay;
    ViewerCallback stCallback{&stCallbacks, callback};
    hr = pControl->iStartStreamSource(&stParam, &stCallback);
    CHECK(hr == S_OK, "iStartStreamSource 0x%08lx", hr);

    Grab astGrab[2];
    Wiring stWiring;
    if (bOverlay) {
        astGrab[0].m_pCallbacks = &stCallbacks;
        astGrab[0].m_iWidth = 320;
        astGrab[0].m_iHeight = 240;
    }
    if (!wire_pins(pGraph, pSource, astGrab, bDummy, c.iAudioHz, &stWiring)) {
        return;
    }
    CHECK(stWiring.vPins.size() == static_cast<size_t>((c.dFps > 0) + (c.iAudioHz > 0)), "%zu pins",
          stWiring.vPins.size());

    IMediaControl *pMc = nullptr;
    IMediaEvent *pEvent = nullptr;
    pGraph->QueryInterface(IID_IMediaControl, reinterpret_cast<void **>(&pMc));
    pGraph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&pEvent));
    hr = pMc->Run();
    CHECK(SUCCEEDED(hr), "Run 0x%08lx", hr);
    // About four seconds of pictures (or of sound alone), bounded.
    const size_t ulWant = bDummy ? 3 : c.dFps > 0 ? static_cast<size_t>(c.dFps * 4) + 1 : 0;
    const double dEnd = now_s() + 20;
    const double dSoundEnd = now_s() + 4;
    while (now_s() < dEnd && (c.dFps > 0 ? astGrab[0].frames() < ulWant : now_s() < dSoundEnd)) {
        Sleep(50);
    }

    if (c.strMode == "stop" || bDummy) {
        const double dStop = now_s();
        hr = pControl->iStopStreamSource();
        CHECK(hr == S_OK, "iStopStreamSource 0x%08lx", hr);
        long lCode = 0;
        hr = pEvent->WaitForCompletion(2000, &lCode);
        const double dEnded = now_s() - dStop;
        printf("streams ended %.3f s after the stop (0x%08lx, %ld)\n", dEnded, hr, lCode);
        CHECK(hr == S_OK && lCode == EC_COMPLETE && dEnded < 1.0, "EC_COMPLETE within 1 s");
    }
    // "release": the graph stops and lets the filter go with its session still running; the
    // filter's end tears the session down (the server counts it).
    pMc->Stop();

    if (c.dFps > 0) {
        // The statistics line is composed at least with the first picture: the layer is
        // cleared to its colour key and handed over.
        std::lock_guard<std::mutex> lkc(stCallbacks.mtx);
        size_t ulLayers = 0;
        for (int i : stCallbacks.vTypes) {
            ulLayers += i == VIEWER_CALLBACK_OVERLAY;
        }
        printf("overlay layers handed over: %zu\n", ulLayers);
        CHECK(ulLayers >= 1 && stCallbacks.iBadLayers == 0, "%zu layers, %d wrong", ulLayers, stCallbacks.iBadLayers);
        if (bOverlay) {
            // About 60 pictures; a mask picture shows the cells alone, and boxes under the
            // indicators are left out: at least two seconds of the object's path remain.
            printf("layers with the face box %d, with mask cells %d; %d of %d face boxes on the object\n",
                   stCallbacks.iBoxLayers, stCallbacks.iMaskLayers, stCallbacks.iOnObject, stCallbacks.iCompared);
            CHECK(stCallbacks.iBoxLayers >= 10 && stCallbacks.iBadBoxes == 0, "%d face boxes, %d malformed",
                  stCallbacks.iBoxLayers, stCallbacks.iBadBoxes);
            CHECK(stCallbacks.iCompared >= 10 && stCallbacks.iOnObject == stCallbacks.iCompared,
                  "%d of %d face boxes on the object", stCallbacks.iOnObject, stCallbacks.iCompared);
        }
    }
    if (c.dFps > 0) {
        Grab &g = astGrab[0];
        std::lock_guard<std::mutex> lk(g.m_mtx);
        const size_t n = g.m_vHash.size();
        CHECK(n >= ulWant, "%zu pictures", n);
        if (n >= 3 && !bDummy) {
            CHECK(g.m_vZero[0], "the first picture is black");
            size_t ulChanged = 0;
            for (size_t i = 2; i < n; i++) {
                ulChanged += g.m_vHash[i] != g.m_vHash[i - 1];
            }
            CHECK(ulChanged * 10 >= (n - 2) * 9, "%zu of %zu pictures changed", ulChanged, n - 2);
            // The rate once playout runs: from the second real picture on.
            const double dSpan = g.m_vTime[n - 1] - g.m_vTime[2];
            const double dFps = (n - 3) / dSpan;
            printf("pictures %zu, %.2f per second\n", n, dFps);
            CHECK(std::fabs(dFps - c.dFps) <= c.dFps * 0.03, "rate %.2f, want %.2f", dFps, c.dFps);
        }
    }
    if (bDummy) {
        Grab &g = astGrab[1];
        std::lock_guard<std::mutex> lk(g.m_mtx);
        printf("silent buffers %zu\n", g.m_ulBuffers);
        CHECK(g.m_ulBuffers >= 4 && g.m_bAllSilent, "%zu buffers, all 2048 zero bytes: %d", g.m_ulBuffers, g.m_bAllSilent);
    } else if (c.iAudioHz > 0) {
        Grab &g = astGrab[1];
        std::lock_guard<std::mutex> lk(g.m_mtx);
        const size_t n = g.m_vPcm.size();
        printf("pcm samples %zu\n", n);
        CHECK(n > static_cast<size_t>(c.iAudioHz), "pcm %zu", n);
        if (n > static_cast<size_t>(c.iAudioHz)) {
            const std::vector<int16_t> vTail(g.m_vPcm.begin() + c.iAudioHz / 2, g.m_vPcm.end());
            const double dShare = tone_share(vTail, c.iAudioHz, 1000);
            printf("1 kHz share %.3f\n", dShare);
            CHECK(dShare > 0.8, "tone share %.3f", dShare);
        }
    }

    pEvent->Release();
    pMc->Release();
    pExtra->Release();
    pControl->Release();
    unwire(pGraph, &stWiring);
    pGraph->RemoveFilter(pSource);
    const ULONG ulLeft = pSource->Release();
    CHECK(ulLeft == 0, "filter references left: %lu", ulLeft);
    pGraph->Release();
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s <rtsp port> <http port> <protocol,path,fps,hz>...\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE hDll = LoadLibraryA("ZuSource.dll");
    auto pfRegister = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(hDll, "DllRegisterServer")));
    auto pfUnregister = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(hDll, "DllUnregisterServer")));
    if (pfRegister == nullptr || pfRegister() != S_OK) {
        printf("FAIL: ZuSource.dll does not register\n");
        return 1;
    }
    for (int i = 3; i < argc; i++) {
        Case c{};
        char acPath[200] = {};
        char acMode[16] = "stop";
        if (sscanf(argv[i], "%d,%199[^,],%lf,%d,%15s", &c.iProtocol, acPath, &c.dFps, &c.iAudioHz, acMode) < 4) {
            fprintf(stderr, "bad case %s\n", argv[i]);
            return 2;
        }
        c.strPath = acPath;
        c.strMode = acMode;
        if (c.strMode == "wide") {
            run_wide(atoi(argv[1]), c);
        } else if (c.strMode == "record") {
            run_record(atoi(argv[1]), c);
        } else if (c.strMode.rfind("cycles", 0) == 0) {
            run_cycles(atoi(argv[1]), c, atoi(acMode + 6));
        } else {
            run_case(atoi(argv[1]), atoi(argv[2]), c);
        }
    }
    pfUnregister();
    CoUninitialize();
    printf("%d failures\n", g_iFailures);
    return g_iFailures == 0 ? 0 : 1;
}
