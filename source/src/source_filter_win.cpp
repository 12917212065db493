// ZuSource's COM shell: the DirectShow filter QuarelStreamSource with its video and audio
// output pins, over the portable core (source_filter.h), and the factory template that the
// DLL's entry points and registration use. Every decision is the core's; this file translates
// DirectShow's records and HRESULTs.
//
// Locks: the core's filter lock is CSource's state lock; the process-wide lock guards the count
// of live filters and the dispatch lock's creation and deletion.
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>

#include <memory>
#include <new>

#include "dshow_base.h"

#include <dvdmedia.h>
#include "source_filter.h"
#include "source_overlay_win.h"
#include "wrapper_sys.h"
#include "zusource_clsid_win.h"

namespace {

CCritSec g_csFilters;   // made when the library is loaded, deleted when it is unloaded
// Goes up in the filter's constructor and down in its destructor. With two filters alive, the
// first one made creates the dispatch lock (count 0 to 1), and deleting either leaves it in place
// (2 to 1); the last one out deletes it.
int g_iFilters = 0;     // guarded by g_csFilters

// The core's debug sink. The box is modal, so the thread that emits a trace stands still until the
// box is dismissed.
void message_box(void *, const char *pcText)
{
    MessageBoxA(nullptr, pcText, "ZuSource", MB_OK);
}

// pv is the address of the filter's m_cStateLock, set in the constructor. A CCritSec can be
// entered again by the thread that holds it, so the core may take this lock inside a call that
// already has it, as decide_buffers does.
void lock_crit(void *pv)
{
    static_cast<CCritSec *>(pv)->Lock();
}

void unlock_crit(void *pv)
{
    static_cast<CCritSec *>(pv)->Unlock();
}

// Starts from a zeroed record, so a major type or subtype not matched below stays Other, the
// enumerators' zero value. Major type and subtype are matched independently; a mixed pair such as
// Video with Pcm reaches the core as it is.
SourceMediaType translate(const CMediaType *pmt)
{
    SourceMediaType st{};
    if (*pmt->Type() == MEDIATYPE_Video) {
        st.eMajor = SourceMajor::Video;
    } else if (*pmt->Type() == MEDIATYPE_Audio) {
        st.eMajor = SourceMajor::Audio;
    }
    if (*pmt->Subtype() == MEDIASUBTYPE_RGB32) {
        st.eSubtype = SourceSubtype::Rgb32;
    } else if (*pmt->Subtype() == MEDIASUBTYPE_PCM) {
        st.eSubtype = SourceSubtype::Pcm;
    }
    st.bFixedSize = pmt->IsFixedSize();
    st.bHasFormat = pmt->Format() != nullptr;
    st.ulSubtypeData1 = pmt->Subtype()->Data1;
    st.ulFormatData1 = pmt->FormatType()->Data1;
    // The length is tested before the cast, because a format block may be shorter than its type
    // claims; iHeight then stays 0. The height is passed on with its sign.
    if (*pmt->FormatType() == FORMAT_VideoInfo && pmt->FormatLength() >= sizeof(VIDEOINFOHEADER)) {
        st.iHeight = reinterpret_cast<const VIDEOINFOHEADER *>(pmt->Format())->bmiHeader.biHeight;
    }
    return st;
}

// The row pitch in pixels of a type the renderer attached to a sample: biWidth of its video
// format, 0 when the type has none.
int pitch_of(const AM_MEDIA_TYPE *pmt)
{
    if (pmt->pbFormat == nullptr) {
        return 0;
    }
    // The two header versions keep bmiHeader at different offsets, so the cast has to follow
    // formattype. A type with biWidth 704 gives a pitch of 704 pixels, even if the pin was
    // connected with a width of 640.
    if (pmt->formattype == FORMAT_VideoInfo && pmt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        return reinterpret_cast<const VIDEOINFOHEADER *>(pmt->pbFormat)->bmiHeader.biWidth;
    }
    if (pmt->formattype == FORMAT_VideoInfo2 && pmt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        return reinterpret_cast<const VIDEOINFOHEADER2 *>(pmt->pbFormat)->bmiHeader.biWidth;
    }
    return 0;
}

// The part both pins share: buffers asked of the allocator, the sample's translation.
HRESULT decide_buffers(SourcePinCore *pCore, CCritSec *pLock, const CMediaType &mtConnected, IMemAllocator *pAlloc,
                       ALLOCATOR_PROPERTIES *pRequest)
{
    if (pAlloc == nullptr || pRequest == nullptr) {
        return E_POINTER;
    }
    // pLock is the pin's m_pLock, which CSourceStream sets to the filter's state lock. It stays
    // held through SetProperties, so the request and the judgement of the answer belong together.
    CAutoLock lk(pLock);
    // Stays 0, the core's value for an unknown image size, unless the connected type carries a
    // complete VIDEOINFOHEADER.
    int iImage = 0;
    if (*mtConnected.FormatType() == FORMAT_VideoInfo && mtConnected.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
        iImage = static_cast<int>(reinterpret_cast<const VIDEOINFOHEADER *>(mtConnected.Format())->bmiHeader.biSizeImage);
    }
    int iCount = 0;
    int iSize = 0;
    pCore->vBufferRequest(iImage, &iCount, &iSize);
    pRequest->cBuffers = iCount;
    pRequest->cbBuffer = iSize;
    ALLOCATOR_PROPERTIES stActual{};
    const HRESULT hr = pAlloc->SetProperties(pRequest, &stActual);
    // The grant is judged against the size asked for, not against the buffer count. If 640 x 480
    // at 4 bytes a pixel was asked for, that is 1228800 bytes, and a smaller cbBuffer is a failure
    // even when SetProperties succeeded.
    return SourcePinCore::iDecideBufferSize(hr, iSize, stActual.cbBuffer);
}

// Runs on the pin's streaming thread and takes no filter lock. A result other than S_OK goes
// straight back to CSourceStream's loop, which delivers the sample on S_OK and ends the stream on
// S_FALSE.
HRESULT fill(SourcePinCore *pCore, IMediaSample *pSample)
{
    if (pSample == nullptr) {
        return E_POINTER;
    }
    BYTE *pData = nullptr;
    if (FAILED(pSample->GetPointer(&pData))) {
        return E_FAIL;
    }
    SourceSample st{pData, static_cast<int>(pSample->GetSize()), 0, 0};
    AM_MEDIA_TYPE *pmt = nullptr;
    // GetMediaType answers S_FALSE with no type when the format has not changed, hence the exact
    // test for S_OK. A returned type is a copy that the caller must free, so the pitch is read
    // before DeleteMediaType.
    if (pSample->GetMediaType(&pmt) == S_OK && pmt != nullptr) {
        st.iPitch = pitch_of(pmt);
        DeleteMediaType(pmt);
    }
    const HRESULT hr = pCore->iFillBuffer(&st);
    if (hr != S_OK) {
        return hr;
    }
    pSample->SetActualDataLength(st.iActual);
    // Start and end are both 0 on each delivered sample, so the stamps neither space nor order the
    // stream.
    REFERENCE_TIME tStart = 0;
    REFERENCE_TIME tEnd = 0;
    pSample->SetTime(&tStart, &tEnd);
    pSample->SetSyncPoint(TRUE);
    return S_OK;
}

// The video pin's one media type (RGB32) from its core's format record.
void set_media_type(const SourceVideoFormat &stFmt, VIDEOINFO *pvi, CMediaType *pmt)
{
    pvi->bmiHeader.biSize = stFmt.biSize;
    pvi->bmiHeader.biWidth = stFmt.biWidth;
    pvi->bmiHeader.biHeight = stFmt.biHeight;
    pvi->bmiHeader.biPlanes = stFmt.biPlanes;
    pvi->bmiHeader.biBitCount = stFmt.biBitCount;
    pvi->bmiHeader.biCompression = BI_RGB;
    pvi->bmiHeader.biSizeImage = stFmt.biSizeImage;
    pmt->SetType(&MEDIATYPE_Video);
    pmt->SetFormatType(&FORMAT_VideoInfo);
    pmt->SetTemporalCompression(FALSE);
    pmt->SetSubtype(&MEDIASUBTYPE_RGB32);
    // A non-zero sample size also marks the type as fixed-size, which translate() reads back as
    // bFixedSize when the type comes to CheckMediaType.
    pmt->SetSampleSize(stFmt.biSizeImage);
}

// The audio pin's one media type (PCM); 18 bytes of format: the WAVEFORMATEX with its cbSize.
void set_media_type(const SourceAudioFormat &stFmt, WAVEFORMATEX *pwf, CMediaType *pmt)
{
    pwf->wFormatTag = stFmt.wFormatTag;
    pwf->nChannels = stFmt.nChannels;
    pwf->nSamplesPerSec = stFmt.nSamplesPerSec;
    pwf->nAvgBytesPerSec = stFmt.nAvgBytesPerSec;
    pwf->nBlockAlign = stFmt.nBlockAlign;
    pwf->wBitsPerSample = stFmt.wBitsPerSample;
    pwf->cbSize = stFmt.cbSize;
    pmt->SetType(&MEDIATYPE_Audio);
    pmt->SetSubtype(&MEDIASUBTYPE_PCM);
    pmt->SetFormatType(&FORMAT_WaveFormatEx);
    pmt->SetTemporalCompression(FALSE);
    // For PCM the sample size is one block, all channels of one frame: 16-bit mono gives 2 bytes,
    // 16-bit stereo 4. The buffer size is settled separately in decide_buffers.
    pmt->SetSampleSize(stFmt.nBlockAlign);
}

// What both output pins translate for their core: the sample fill, the one media type (its
// format block a Format record), the type check and the buffer request.
template <class Core, class Format>
class SourcePin : public CSourceStream {
public:
    // The CSourceStream constructor adds the pin to the filter's list and reports failure through
    // phr. The pin borrows pCore, so it must be deleted before the core object that owns it.
    SourcePin(LPCWSTR pObjectName, HRESULT *phr, CSource *pFilter, Core *pCore)
        : CSourceStream(pObjectName, phr, pFilter, L"Out"), m_pCore(pCore)
    {
    }

    HRESULT FillBuffer(IMediaSample *pSample) override { return fill(m_pCore, pSample); }

    HRESULT GetMediaType(int iPosition, CMediaType *pmt) override
    {
        if (pmt == nullptr) {
            return E_POINTER;
        }
        if (iPosition < 0) {
            return E_INVALIDARG;
        }
        // VFW_S_NO_MORE_ITEMS is a success code that ends the enumeration; position 0 is the one
        // type offered.
        if (iPosition > 0) {
            return VFW_S_NO_MORE_ITEMS;
        }
        // The type of stFmt, together with Format, selects the video or audio overload of
        // set_media_type. The format buffer belongs to pmt once allocated, so nothing is freed
        // here.
        const auto stFmt = m_pCore->stMediaType();
        auto *pFormat = reinterpret_cast<Format *>(pmt->AllocFormatBuffer(sizeof(Format)));
        if (pFormat == nullptr) {
            return E_OUTOFMEMORY;
        }
        set_media_type(stFmt, pFormat, pmt);
        return S_OK;
    }

    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        if (pmt == nullptr) {
            return E_POINTER;
        }
        const SourceMediaType st = translate(pmt);
        return m_pCore->iCheckMediaType(&st);
    }

    HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) override
    {
        return decide_buffers(m_pCore, m_pLock, m_mt, pAlloc, pRequest);
    }

private:
    Core *m_pCore;
};

class QuarelStreamSourceVideoPin final : public SourcePin<SourceVideoPinCore, VIDEOINFO> {
public:
    QuarelStreamSourceVideoPin(HRESULT *phr, CSource *pFilter, SourceVideoPinCore *pCore)
        : SourcePin(L"QuarelStreamSourceVideoPin", phr, pFilter, pCore)
    {
    }
    // Ends the worker thread while SourcePin's overrides are still in place; left to the base
    // destructor, the thread could call FillBuffer on an object half torn down. Inactive takes the
    // state lock, which the filter's destructor already holds on the same thread.
    ~QuarelStreamSourceVideoPin() override { Inactive(); }
};

class QuarelStreamSourceAudioPin final : public SourcePin<SourceAudioPinCore, WAVEFORMATEX> {
public:
    QuarelStreamSourceAudioPin(HRESULT *phr, CSource *pFilter, SourceAudioPinCore *pCore)
        : SourcePin(L"QuarelStreamSourceAudioPin", phr, pFilter, pCore)
    {
    }
    ~QuarelStreamSourceAudioPin() override { Inactive(); }
};

// Control calls go to m_core, which calls back through the private SourceShell base to have pins
// made. Data takes the other way: the pins' streaming threads pull from the pin cores that m_core
// owns.
class QuarelStreamSource : public CSource,
                           public IQuarelStreamSourceControl,
                           public IQuarelStreamSourceExtraControl,
                           private SourceShell {
public:
    static CUnknown *CALLBACK CreateInstance(LPUNKNOWN pUnk, HRESULT *phr)
    {
        auto *p = new (std::nothrow) QuarelStreamSource(pUnk);
        *phr = p != nullptr ? S_OK : E_OUTOFMEMORY;
        return p;
    }

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // The cast picks the base subobject whose vtable the client expects; GetInterface stores
        // that pointer and adds the reference.
        if (riid == IID_IQuarelStreamSourceControl) {
            return GetInterface(static_cast<IQuarelStreamSourceControl *>(this), ppv);
        }
        if (riid == IID_IQuarelStreamSourceExtraControl) {
            return GetInterface(static_cast<IQuarelStreamSourceExtraControl *>(this), ppv);
        }
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }

    // A live source cannot cue: paused answers VFW_S_CANT_CUE.
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override
    {
        const HRESULT hr = CBaseFilter::GetState(dwMSecs, State);
        // State is read after a successful call only, as the && skips it otherwise.
        return QuarelStreamSourceCore::iGetStateResult(hr, SUCCEEDED(hr) && *State == State_Paused);
    }

    STDMETHODIMP iStartStreamSource(ViewerParam *pstViewerParam, ViewerCallback *callback) override
    {
        return m_core.iStartStreamSource(pstViewerParam, callback);
    }
    STDMETHODIMP iStopStreamSource() override { return m_core.iStopStreamSource(); }
    STDMETHODIMP iStartRecording() override { return m_core.iStartRecording(); }
    STDMETHODIMP iTermRecording() override { return m_core.iTermRecording(); }
    STDMETHODIMP iSetExtraParam(ViewerExParam *pstViewerExParam) override
    {
        return m_core.iSetExtraParam(pstViewerExParam);
    }
    STDMETHODIMP iChangeParam(ViewerParam *pstViewerParam) override { return m_core.iChangeParam(pstViewerParam); }

private:
    explicit QuarelStreamSource(LPUNKNOWN pUnk)
        : CSource(QUAREL_SOURCE_NAME, pUnk, CLSID_QuarelStreamSource),
          m_core(this, stViewerDefaultSeams(), nullptr, ViewerDebugSink{message_box, nullptr},
                 SourceLockSeam{lock_crit, unlock_crit, &m_cStateLock})
    {
        CAutoLock lk(&g_csFilters);
        if (g_iFilters++ == 0) {
            os_cre_disp();
        }
    }

    ~QuarelStreamSource() override
    {
        // A viewer left running would call the pin stop on this freed filter from its thread.
        m_core.vShutdown();
        {
            CAutoLock lk(&m_cStateLock);
            const bool bTrace = m_core.iDebugLevel() >= 5;
            // The pins are deleted here rather than left to CSource, whose destructor runs after
            // m_core and its pin cores are gone. Each pin takes itself off CSource's list as it
            // dies, so it is not deleted twice.
            if (m_pVideoPin != nullptr) {
                delete m_pVideoPin;
                if (bTrace) {
                    message_box(nullptr, "QuarelStreamSourceVideoPin::~QuarelStreamSourceVideoPin");
                }
            }
            if (m_pAudioPin != nullptr) {
                delete m_pAudioPin;
                if (bTrace) {
                    message_box(nullptr, "QuarelStreamSourceAudioPin::~QuarelStreamSourceAudioPin()");
                }
            }
            m_pVideoPin = nullptr;
            m_pAudioPin = nullptr;
        }
        // The state lock was released with the block above, so the two locks are not held together
        // here.
        CAutoLock lk(&g_csFilters);
        if (--g_iFilters == 0) {
            os_del_disp();
        }
    }

    // SourceShell
    int iAddPin(SourcePinCore *pPin, bool bVideo) override
    {
        // Receives the result of the pin's constructor, which can fail although the allocation
        // succeeded. bVideo must match the real type of pPin, since the static_casts below check
        // nothing.
        HRESULT hr = S_OK;
        CSourceStream *p = nullptr;
        if (bVideo) {
            p = m_pVideoPin = new (std::nothrow) QuarelStreamSourceVideoPin(&hr, this, static_cast<SourceVideoPinCore *>(pPin));
        } else {
            p = m_pAudioPin = new (std::nothrow) QuarelStreamSourceAudioPin(&hr, this, static_cast<SourceAudioPinCore *>(pPin));
        }
        if (p == nullptr) {
            return -1;
        }
        if (FAILED(hr)) {
            // Deleting the pin also removes it from the filter's list. The member is cleared so
            // that the filter's destructor does not delete it again.
            delete p;
            (bVideo ? m_pVideoPin : m_pAudioPin) = nullptr;
            return -1;
        }
        return 0;
    }
    std::unique_ptr<SourceOverlayLayer> pMakeOverlayLayer() override { return pMakeSourceOverlayLayer(); }

    CSourceStream *m_pVideoPin = nullptr;   // owned (also in CSource's list); filter lock
    CSourceStream *m_pAudioPin = nullptr;
    // Its constructor receives this object as the shell and the address of m_cStateLock, which
    // exists by then because base classes are built before members.
    QuarelStreamSourceCore m_core;
};

// Registration data only: one output pin with major type video, GUID_NULL standing for an
// unspecified subtype. The pins of a running filter come from iAddPin.
const AMOVIESETUP_MEDIATYPE kPinTypes[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {{const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1,
                                  kPinTypes}};
const AMOVIESETUP_FILTER kFilter = {&CLSID_QuarelStreamSource, QUAREL_SOURCE_NAME, QUAREL_SOURCE_MERIT, 1, kPins};

}   // namespace

// The DirectShow base classes look up g_Templates and g_cTemplates by these exact names, so both
// must stay outside the unnamed namespace.
CFactoryTemplate g_Templates[] = {
    {QUAREL_SOURCE_NAME, &CLSID_QuarelStreamSource, QuarelStreamSource::CreateInstance, nullptr, &kFilter},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
