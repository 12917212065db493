// A test renderer for RGB32 video whose allocator, from its sixth sample on, hands out samples
// that carry a new media type with wider rows (a renderer's dynamic format change, as a video
// renderer asks for its surface's pitch). Every buffer is filled with kWideMarker before it is
// handed out, so that the bytes a source leaves between lines can be seen.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "dshow_base.h"

// Shows whether a source follows a row pitch that changes while it streams. On connection the pin
// derives the wide type from the accepted one, then offers a WideAllocator made from it, so
// ReceiveConnection has to come before GetAllocator. The source takes marked buffers from that
// allocator and delivers them to the pin, which judges each one by its length and the markers left
// in it. The results gather under a mutex, and a test reads them through seen() while the stream
// runs.
constexpr BYTE kWideMarker = 0xCD;

// Wraps a memory allocator: larger buffers for the wide rows, and the new type on samples.
class WideAllocator final : public IMemAllocator {
public:
    // Takes over the caller's reference to pInner without adding one. The media type is copied
    // with its format pointer, not the block behind it.
    WideAllocator(IMemAllocator *pInner, const AM_MEDIA_TYPE &mtWide, LONG cbWide)
        : m_pInner(pInner), m_mtWide(mtWide), m_cbWide(cbWide)
    {
    }
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            return GetInterface(this, ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_cRef); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because the member no longer exists after delete.
        const LONG l = --m_cRef;
        if (l == 0) {
            m_pInner->Release();
            delete this;
        }
        return static_cast<ULONG>(l);
    }
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *pRequest, ALLOCATOR_PROPERTIES *pActual) override
    {
        // Changes a copy, so the caller's request stays as it was. Raising the size now matters
        // because the later switch allocates nothing: a 320 x 240 picture needs 307200 bytes, in
        // wide rows 384 * 240 * 4 = 368640.
        ALLOCATOR_PROPERTIES st = *pRequest;
        st.cbBuffer = std::max(st.cbBuffer, m_cbWide);
        return m_pInner->SetProperties(&st, pActual);
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *p) override { return m_pInner->GetProperties(p); }
    STDMETHODIMP Commit() override { return m_pInner->Commit(); }
    STDMETHODIMP Decommit() override { return m_pInner->Decommit(); }
    STDMETHODIMP GetBuffer(IMediaSample **pp, REFERENCE_TIME *pStart, REFERENCE_TIME *pEnd, DWORD dwFlags) override
    {
        const HRESULT hr = m_pInner->GetBuffer(pp, pStart, pEnd, dwFlags);
        // A failed call has no sample to fill and is not counted.
        if (FAILED(hr)) {
            return hr;
        }
        BYTE *p = nullptr;
        (*pp)->GetPointer(&p);
        // GetSize is the buffer's capacity, not the length of its data, so the room for the wide
        // rows is marked too.
        memset(p, kWideMarker, static_cast<size_t>((*pp)->GetSize()));
        // The type is attached once, to the sixth sample. Later samples carry none, so the source
        // has to remember the change.
        if (++m_iHandedOut == 6) {
            (*pp)->SetMediaType(&m_mtWide);
        }
        return hr;
    }
    STDMETHODIMP ReleaseBuffer(IMediaSample *) override { return E_NOTIMPL; }   // samples go home by themselves

private:
    // Private, so that only Release can destroy the object.
    ~WideAllocator() = default;
    // Starts at 0; GetAllocator adds the first reference straight after creation.
    std::atomic<LONG> m_cRef{0};
    IMemAllocator *m_pInner;
    AM_MEDIA_TYPE m_mtWide;   // its format block belongs to the renderer
    LONG m_cbWide;
    int m_iHandedOut = 0;
};

class WideRenderer;

class WideInputPin final : public CBasePin, public IMemInputPin {
public:
    WideInputPin(CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr)
        : CBasePin(L"WideInputPin", pFilter, pLock, phr, L"In", PINDIR_INPUT)
    {
    }

    // IUnknown is inherited through both bases; the macro gives one set of its methods that serves
    // both.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IMemInputPin) {
            return GetInterface(static_cast<IMemInputPin *>(this), ppv);
        }
        return CBasePin::NonDelegatingQueryInterface(riid, ppv);
    }

    // The length check guards the cast to VIDEOINFOHEADER in ReceiveConnection. S_FALSE is a
    // success code, so callers must compare with S_OK and not use SUCCEEDED.
    HRESULT CheckMediaType(const CMediaType *pmt) override
    {
        return *pmt->Type() == MEDIATYPE_Video && *pmt->Subtype() == MEDIASUBTYPE_RGB32 &&
                       *pmt->FormatType() == FORMAT_VideoInfo && pmt->FormatLength() >= sizeof(VIDEOINFOHEADER)
                   ? S_OK
                   : S_FALSE;
    }

    STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override
    {
        CAutoLock lk(m_pLock);
        if (m_Connected != nullptr) {
            return VFW_E_ALREADY_CONNECTED;
        }
        const CMediaType mt(*pmt);
        if (CheckMediaType(&mt) != S_OK) {
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        m_Connected = pConnector;
        // The pin keeps the connector, so it needs a reference of its own.
        m_Connected->AddRef();
        m_mt = mt;
        // The wide type: the same picture in rows of width + 64 pixels.
        m_mtWide = mt;
        // The assignment copied the format block, so changing it here leaves m_mt as agreed.
        auto *pvi = reinterpret_cast<VIDEOINFOHEADER *>(m_mtWide.Format());
        m_iWidth = pvi->bmiHeader.biWidth;
        // The height of a top-down picture is negative: -240 becomes 240 rows.
        m_iHeight = -pvi->bmiHeader.biHeight;
        pvi->bmiHeader.biWidth = m_iWidth + 64;
        pvi->bmiHeader.biSizeImage = static_cast<DWORD>((m_iWidth + 64) * m_iHeight * 4);
        m_mtWide.SetSampleSize(pvi->bmiHeader.biSizeImage);
        return S_OK;
    }

    STDMETHODIMP EndOfStream() override { return S_OK; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

    // IMemInputPin
    STDMETHODIMP GetAllocator(IMemAllocator **pp) override
    {
        IMemAllocator *pInner = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                            reinterpret_cast<void **>(&pInner));
        if (FAILED(hr)) {
            return hr;
        }
        // Size and type come from the connection; before it, width and height are still 0.
        auto *p = new WideAllocator(pInner, m_mtWide, static_cast<LONG>((m_iWidth + 64) * m_iHeight * 4));
        p->AddRef();
        *pp = p;
        // The caller owns the reference added above; this copy serves NotifyAllocator alone.
        m_pHanded = p;
        return S_OK;
    }
    STDMETHODIMP NotifyAllocator(IMemAllocator *pAlloc, BOOL) override
    {
        // True when the source settled on the allocator this pin handed out last, the one that
        // marks buffers and changes the type.
        m_bOwnAllocator = pAlloc == m_pHanded;
        return S_OK;
    }
    STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) override { return E_NOTIMPL; }
    STDMETHODIMP Receive(IMediaSample *pSample) override
    {
        BYTE *p = nullptr;
        pSample->GetPointer(&p);
        const int iLen = pSample->GetActualDataLength();
        const int iWide = (m_iWidth + 64) * 4;
        Seen st{iLen, true, false};
        // Wide samples are known by their exact length. For others the flags keep their starting
        // values, padding kept and no picture, and say nothing about the content.
        if (iLen == iWide * m_iHeight) {
            // Wide rows: the 64 pixels after each line are the source's to leave alone.
            for (int y = 0; y < m_iHeight; y++) {
                const BYTE *pRow = p + static_cast<size_t>(y) * iWide;
                // For a width of 320 these are bytes 1280 to 1535 of the row; one changed byte
                // clears the flag for the whole sample.
                for (int x = m_iWidth * 4; x < iWide; x++) {
                    st.bPaddingKept = st.bPaddingKept && pRow[x] == kWideMarker;
                }
                for (int x = 0; x < m_iWidth * 4; x++) {
                    // One byte other than the marker is enough to show that the source wrote into
                    // the picture area.
                    st.bPicture = st.bPicture || pRow[x] != kWideMarker;
                }
            }
        }
        // Locked only for the append, so a reader does not wait for the scan.
        std::lock_guard<std::mutex> lk(m_mtx);
        m_vSeen.push_back(st);
        return S_OK;
    }
    STDMETHODIMP ReceiveMultiple(IMediaSample **pp, long n, long *pDone) override
    {
        *pDone = 0;
        for (long i = 0; i < n; i++) {
            const HRESULT hr = Receive(pp[i]);
            // Stops at the first sample not accepted; *pDone then counts those before it.
            if (hr != S_OK) {
                return hr;
            }
            (*pDone)++;
        }
        return S_OK;
    }
    STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

    struct Seen {
        int iLen;
        bool bPaddingKept;
        bool bPicture;
    };
    // Returns a copy, so the caller can go through it while more samples arrive.
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_vSeen;
    }
    int iWidth() const { return m_iWidth; }
    int iHeight() const { return m_iHeight; }
    bool bOwnAllocator() const { return m_bOwnAllocator; }

private:
    CMediaType m_mtWide;
    int m_iWidth = 0;
    int m_iHeight = 0;
    bool m_bOwnAllocator = false;
    IMemAllocator *m_pHanded = nullptr;   // not held: only compared
    std::mutex m_mtx;
    std::vector<Seen> m_vSeen;
};

class WideRenderer final : public CBaseFilter {
public:
    // The pin is given the addresses of m_cs and m_hr, so both are declared before it and are
    // constructed first.
    WideRenderer() : CBaseFilter(L"WideRenderer", nullptr, &m_cs, GUID_NULL), m_pin(this, &m_cs, &m_hr) {}
    int GetPinCount() override { return 1; }
    CBasePin *GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    // The pin is part of the renderer and is returned without a new reference, so the caller must
    // keep the renderer alive while using it.
    WideInputPin &pin() { return m_pin; }

private:
    CCritSec m_cs;
    HRESULT m_hr = S_OK;
    WideInputPin m_pin;
};
