// ZuSource's filter live in wine's own filter graph: created through the registry, added under
// its name, started on a camera stream, its pins connected straight into qedit's SampleGrabber
// and on into a NullRenderer, run, then stopped. Run by zusource_live.py, which starts our
// `server` on loopback:
//   zusource_live.exe <rtsp port> <http port> <case>...
// A case is <protocol 1|2|3>,<path>,<fps>,<audio Hz>[,<stop|release|dummy|wide|cyclesN>] (Hz 0:
// no audio; with dummy, the silent pin's rate). Prints what it saw and exits 0 when every check
// passed, 1 otherwise.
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
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "viewer_param.h"
#include "wide_renderer.h"
#include "zusource_com_win.h"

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

    bool m_bVideo = true;
    bool m_bCountOnly = false;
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

// What the control's callback was handed (the overlay layer's record for type 1).
struct Callbacks {
    std::mutex mtx;
    std::vector<int> vTypes;
    int iBadLayers = 0;   // type-1 records whose fields or key colour were wrong
};

int callback(int iType, void *pvUser, void *pvData)
{
    auto *p = static_cast<Callbacks *>(pvUser);
    std::lock_guard<std::mutex> lk(p->mtx);
    p->vTypes.push_back(iType);
    if (iType == VIEWER_CALLBACK_OVERLAY) {
        const auto *pst = static_cast<const MFVideoAlphaBitmap *>(pvData);
        const MFVideoAlphaBitmapParams &r = pst->params;
        const bool bOk = pst->GetBitmapFromDC == TRUE && pst->bitmap.hdc != nullptr && r.dwFlags == 0x2A &&
                         r.clrSrcKey == 0x333333 && r.rcSrc.left == 0 && r.rcSrc.top == 0 && r.rcSrc.right == 320 &&
                         r.rcSrc.bottom == 240 && r.nrcDest.left == 0.0f && r.nrcDest.top == 0.0f &&
                         r.nrcDest.right == 1.0f && r.nrcDest.bottom == 1.0f && r.fAlpha == 1.0f &&
                         r.dwFilterMode == 0 && GetPixel(pst->bitmap.hdc, 5, 5) == 0x333333;
        p->iBadLayers += !bOk;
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
    ViewerCallback stCallback{&stCallbacks, callback};
    hr = pControl->iStartStreamSource(&stParam, &stCallback);
    CHECK(hr == S_OK, "iStartStreamSource 0x%08lx", hr);

    Grab astGrab[2];
    std::vector<IBaseFilter *> vFilters;
    IEnumPins *pEnum = nullptr;
    std::vector<IPin *> vPins;
    pSource->EnumPins(&pEnum);
    for (IPin *p = nullptr; pEnum->Next(1, &p, nullptr) == S_OK;) {
        vPins.push_back(p);
    }
    pEnum->Release();
    CHECK(vPins.size() == static_cast<size_t>((c.dFps > 0) + (c.iAudioHz > 0)), "%zu pins", vPins.size());
    for (IPin *pPin : vPins) {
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
        g.m_bCountOnly = bDummy;

        IBaseFilter *pGrabber = nullptr, *pNull = nullptr;
        CoCreateInstance(kClsidSampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void **>(&pGrabber));
        CoCreateInstance(kClsidNullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void **>(&pNull));
        CHECK(pGrabber != nullptr && pNull != nullptr, "qedit filters");
        if (pGrabber == nullptr || pNull == nullptr) {
            return;
        }
        vFilters.push_back(pGrabber);
        vFilters.push_back(pNull);
        pGraph->AddFilter(pGrabber, bVideo ? L"video grabber" : L"audio grabber");
        pGraph->AddFilter(pNull, bVideo ? L"video null" : L"audio null");
        ISampleGrabber *pSg = nullptr;
        hr = pGrabber->QueryInterface(kIidSampleGrabber, reinterpret_cast<void **>(&pSg));
        CHECK(hr == S_OK, "no ISampleGrabber");
        if (pSg == nullptr) {
            return;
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
                CHECK(static_cast<int>(pwf->nSamplesPerSec) == c.iAudioHz, "audio rate");
                CHECK(!bDummy || (pwf->nChannels == 1 && pwf->wBitsPerSample == 16), "silent output format");
            }
            CoTaskMemFree(stMt.pbFormat);
        }
        pIn->Release();
        pOut->Release();
        pNullIn->Release();
    }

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

    for (IPin *p : vPins) {
        p->Release();
    }
    pEvent->Release();
    pMc->Release();
    pExtra->Release();
    pControl->Release();
    for (IBaseFilter *p : vFilters) {
        pGraph->RemoveFilter(p);
        p->Release();
    }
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
