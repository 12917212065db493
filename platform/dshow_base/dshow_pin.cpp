// Pins: IPin with media-type agreement, the media-type enumerator, the output pin's allocator
// negotiation and delivery, and the push source's streaming thread.
#include "dshow_base.h"
#include "dshow_enum.h"

#include <cwchar>
#include <new>

namespace {

// Connects pins, passes samples downstream and runs the thread that produces them.
// CBasePin::Connect picks candidate media types and hands each to AttemptConnection, which sets up
// both ends or undoes what it did. CBaseOutputPin hooks into that through CompleteConnect and
// BreakConnect to gain and drop the peer's IMemInputPin and an allocator. CSourceStream commits
// the allocator, then its thread repeats buffer, fill, deliver until it is stopped or the stream
// ends. Connection state is shared under the lock passed to the constructor, and connections
// change only while the filter is stopped.
WCHAR *dup_name(LPCWSTR p)
{
    const size_t n = p != nullptr ? wcslen(p) : 0;
    auto *pw = new (std::nothrow) WCHAR[n + 1];
    if (pw != nullptr) {
        if (n != 0) {
            wmemcpy(pw, p, n);
        }
        pw[n] = 0;
    }
    return pw;
}

// The types a pin offers (its GetMediaType positions); the list does not change.
struct MediaTypeList {
    using Owner = CBasePin;
    using Item = AM_MEDIA_TYPE *;
    static const IID &Iid() { return IID_IEnumMediaTypes; }
    static LONG Version(CBasePin *) { return 0; }
    static bool Has(CBasePin *pPin, ULONG ulPos)
    {
        // Only S_OK marks a valid position. Other success codes, such as VFW_S_NO_MORE_ITEMS, end
        // the list just as a failure does.
        CMediaType mt;
        return pPin->GetMediaType(static_cast<int>(ulPos), &mt) == S_OK;
    }
    static bool Fetch(CBasePin *pPin, ULONG ulPos, AM_MEDIA_TYPE **ppType)
    {
        CMediaType mt;
        if (pPin->GetMediaType(static_cast<int>(ulPos), &mt) != S_OK) {
            return false;
        }
        *ppType = CreateMediaType(&mt);
        // A failed allocation gives the same false as a position past the end. On success the
        // caller owns the type and frees it with DeleteMediaType.
        return *ppType != nullptr;
    }
};

using CEnumMediaTypes = CEnumList<MediaTypeList, IEnumMediaTypes>;

}   // namespace

// ---- CBasePin ----

CBasePin::CBasePin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_pFilter(pFilter), m_pLock(pLock), m_pName(dup_name(pName)), m_dir(dir)
{
    // The failure goes out through phr, because a constructor has no return value. Whoever creates
    // the pin must check it before using the object.
    if (m_pName == nullptr && phr != nullptr) {
        *phr = E_OUTOFMEMORY;
    }
}

CBasePin::~CBasePin()
{
    if (m_Connected != nullptr) {
        m_Connected->Release();
    }
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IPin) {
        return GetInterface(static_cast<IPin *>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// References to a pin are counted on its filter, so the inherited m_cRef stays untouched and a pin
// never deletes itself. The filter lives as long as somebody holds one of its pins.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef()
{
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease()
{
    return m_pFilter->Release();
}

// A pin that does not override this offers an empty list, so Connect goes on to the types the peer
// proposes.
HRESULT CBasePin::GetMediaType(int, CMediaType *)
{
    return E_UNEXPECTED;
}

HRESULT CBasePin::SetMediaType(const CMediaType *pmt)
{
    m_mt = *pmt;
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin *)
{
    return S_OK;
}

HRESULT CBasePin::BreakConnect()
{
    return S_OK;
}

// Tries one type. m_Connected must be null on entry, as it is overwritten without a release;
// Connect checks that, and a failed attempt restores it, so TryMediaTypes can call this
// repeatedly.
HRESULT CBasePin::AttemptConnection(IPin *pReceivePin, const CMediaType *pmt)
{
    HRESULT hr = CheckMediaType(pmt);
    // S_FALSE is a refusal too, although SUCCEEDED would let it pass. It is turned into a real
    // error code so that callers can test with FAILED.
    if (hr != S_OK) {
        return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Peer and type are stored before ReceiveConnection and CompleteConnect run, so both calls
    // already find this end set up.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(static_cast<IPin *>(this), pmt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr)) {
                return S_OK;
            }
            // The peer has accepted at this point and holds a connection of its own, which must be
            // taken back. When ReceiveConnection itself fails there is nothing to undo on that
            // side.
            pReceivePin->Disconnect();
        }
    }
    // Also reached when CompleteConnect never ran, so an override must cope with resources that
    // were not acquired.
    BreakConnect();
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt = CMediaType();
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CBasePin::TryMediaTypes(IPin *pReceivePin, const CMediaType *pmt, IEnumMediaTypes *pEnum)
{
    HRESULT hrLast = VFW_E_NO_ACCEPTABLE_TYPES;
    // The limit of 256 ends the search even if an enumerator never reports its end.
    for (int i = 0; i < 256; i++) {
        AM_MEDIA_TYPE *pType = nullptr;
        ULONG ul = 0;
        if (pEnum->Next(1, &pType, &ul) != S_OK || ul != 1) {
            break;
        }
        // The copy owns its format block, so the enumerator's type can be freed at once and no
        // exit from the loop has to do it.
        CMediaType mt(*pType);
        DeleteMediaType(pType);
        if (pmt != nullptr && !mt.MatchesPartial(pmt)) {
            continue;
        }
        const HRESULT hr = AttemptConnection(pReceivePin, &mt);
        if (SUCCEEDED(hr)) {
            return hr;
        }
        hrLast = hr;
    }
    return hrLast;
}

STDMETHODIMP CBasePin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt)
{
    if (pReceivePin == nullptr) {
        return E_POINTER;
    }
    // Held through the whole negotiation, so the check for an existing connection stays true until
    // the new one is made.
    CAutoLock lk(m_pLock);
    if (m_Connected != nullptr) {
        return VFW_E_ALREADY_CONNECTED;
    }
    FILTER_STATE st = State_Stopped;
    m_pFilter->GetState(0, &st);
    if (st != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    CMediaType mtPartial;
    if (pmt != nullptr) {
        mtPartial = *pmt;
        // A complete type is the caller's final word: it is tried once, with no fallback. A
        // partial type only filters the candidates below, and a null one lets each of them
        // through.
        if (!mtPartial.IsPartiallySpecified()) {
            return AttemptConnection(pReceivePin, &mtPartial);
        }
    }
    const CMediaType *pPartial = pmt != nullptr ? &mtPartial : nullptr;
    // Our own types first, then the ones the receiving pin proposes.
    HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
    IEnumMediaTypes *pEnum = nullptr;
    if (SUCCEEDED(EnumMediaTypes(&pEnum))) {
        hr = TryMediaTypes(pReceivePin, pPartial, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) {
            return hr;
        }
    }
    if (SUCCEEDED(pReceivePin->EnumMediaTypes(&pEnum))) {
        const HRESULT hrPeer = TryMediaTypes(pReceivePin, pPartial, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hrPeer)) {
            return hrPeer;
        }
    }
    // Whatever reason the last candidate failed for, the caller gets this one code.
    return VFW_E_NO_ACCEPTABLE_TYPES;
}

STDMETHODIMP CBasePin::ReceiveConnection(IPin *, const AM_MEDIA_TYPE *)
{
    // Only input pins receive connections.
    return E_UNEXPECTED;
}

// Undoes this end only; the peer needs its own Disconnect call, as AttemptConnection makes when it
// backs out. S_FALSE says that there was no connection.
STDMETHODIMP CBasePin::Disconnect()
{
    CAutoLock lk(m_pLock);
    if (m_Connected == nullptr) {
        return S_FALSE;
    }
    FILTER_STATE st = State_Stopped;
    m_pFilter->GetState(0, &st);
    if (st != State_Stopped) {
        return VFW_E_NOT_STOPPED;
    }
    // Runs while m_Connected is still valid, so an override can still reach the peer.
    BreakConnect();
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt = CMediaType();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin **pPin)
{
    if (pPin == nullptr) {
        return E_POINTER;
    }
    CAutoLock lk(m_pLock);
    *pPin = m_Connected;
    if (m_Connected == nullptr) {
        return VFW_E_NOT_CONNECTED;
    }
    // The reference belongs to the caller, who must release it.
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr) {
        return E_POINTER;
    }
    CAutoLock lk(m_pLock);
    if (m_Connected == nullptr) {
        // Zeroed so that a caller who frees the type in spite of the error finds no stray
        // pointers.
        memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO *pInfo)
{
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    pInfo->pFilter = m_pFilter;
    // PIN_INFO carries a counted filter pointer, which the caller has to release.
    m_pFilter->AddRef();
    pInfo->dir = m_dir;
    wcsncpy(pInfo->achName, m_pName, MAX_PIN_NAME - 1);
    // wcsncpy writes no terminator when the name fills the space, so a long name is cut and closed
    // here.
    pInfo->achName[MAX_PIN_NAME - 1] = 0;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION *pPinDir)
{
    if (pPinDir == nullptr) {
        return E_POINTER;
    }
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR *Id)
{
    if (Id == nullptr) {
        return E_POINTER;
    }
    // Bytes including the terminator: a three-letter name takes (3 + 1) * 2 = 8. The caller frees
    // the block with CoTaskMemFree.
    const size_t n = (wcslen(m_pName) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(n));
    if (*Id == nullptr) {
        return E_OUTOFMEMORY;
    }
    memcpy(*Id, m_pName, n);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE *pmt)
{
    if (pmt == nullptr) {
        return E_POINTER;
    }
    const CMediaType mt(*pmt);
    // Failures from CheckMediaType also become S_FALSE, as the question is only whether the type
    // would do.
    return CheckMediaType(&mt) == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes **ppEnum)
{
    return CEnumMediaTypes::Create(this, 0, 0, ppEnum);
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin **, ULONG *)
{
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream()
{
    return E_UNEXPECTED;   // an output pin is not sent end of stream
}

STDMETHODIMP CBasePin::BeginFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePin::EndFlush()
{
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double)
{
    return S_OK;
}

// ---- CBaseOutputPin ----

CBaseOutputPin::CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT)
{
}

CBaseOutputPin::~CBaseOutputPin()
{
    // Named with its class because a destructor does not reach overrides in derived classes. The
    // allocator and input interface go first; the base destructor then drops the peer.
    CBaseOutputPin::BreakConnect();
}

// Asks the peer for its allocator first and creates the standard memory allocator if any step with
// that one fails. On success the reference in ppAlloc passes to the caller.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc)
{
    ALLOCATOR_PROPERTIES prop{};
    pPin->GetAllocatorRequirements(&prop);   // optional: E_NOTIMPL leaves it zero
    // An alignment of 1 means no constraint, whereas 0 is no usable value for an allocator.
    if (prop.cbAlign == 0) {
        prop.cbAlign = 1;
    }
    IMemAllocator *pAlloc = nullptr;
    if (SUCCEEDED(pPin->GetAllocator(&pAlloc))) {
        if (SUCCEEDED(DecideBufferSize(pAlloc, &prop)) && SUCCEEDED(pPin->NotifyAllocator(pAlloc, FALSE))) {
            *ppAlloc = pAlloc;
            return S_OK;
        }
        pAlloc->Release();
        pAlloc = nullptr;
    }
    HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                  reinterpret_cast<void **>(&pAlloc));
    if (FAILED(hr)) {
        return hr;
    }
    hr = DecideBufferSize(pAlloc, &prop);
    if (SUCCEEDED(hr)) {
        hr = pPin->NotifyAllocator(pAlloc, FALSE);
    }
    if (FAILED(hr)) {
        pAlloc->Release();
        return hr;
    }
    *ppAlloc = pAlloc;
    return S_OK;
}

// A failure here makes AttemptConnection disconnect the peer and try the next type, so the members
// are left null for the BreakConnect that follows.
HRESULT CBaseOutputPin::CompleteConnect(IPin *pReceivePin)
{
    HRESULT hr = pReceivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void **>(&m_pInputPin));
    if (FAILED(hr)) {
        m_pInputPin = nullptr;
        return VFW_E_NO_TRANSPORT;
    }
    hr = DecideAllocator(m_pInputPin, &m_pAllocator);
    if (FAILED(hr)) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
        m_pAllocator = nullptr;
    }
    return hr;
}

// Each pointer is cleared after its release, so a second call, such as the destructor's after
// Disconnect, does nothing.
HRESULT CBaseOutputPin::BreakConnect()
{
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::Active()
{
    // GetBuffer fails on an allocator that is not committed, so this must come before the first
    // GetDeliveryBuffer.
    return m_pAllocator != nullptr ? m_pAllocator->Commit() : VFW_E_NO_ALLOCATOR;
}

HRESULT CBaseOutputPin::Inactive()
{
    return m_pAllocator != nullptr ? m_pAllocator->Decommit() : VFW_E_NO_ALLOCATOR;
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample **ppSample)
{
    return m_pAllocator != nullptr ? m_pAllocator->GetBuffer(ppSample, nullptr, nullptr, 0) : VFW_E_NO_ALLOCATOR;
}

HRESULT CBaseOutputPin::Deliver(IMediaSample *pSample)
{
    return m_pInputPin != nullptr ? m_pInputPin->Receive(pSample) : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndOfStream()
{
    // End of stream is a method of IPin and goes through m_Connected, while samples go through
    // IMemInputPin.
    return m_Connected != nullptr ? m_Connected->EndOfStream() : VFW_E_NOT_CONNECTED;
}

// ---- CSourceStream ----

CSourceStream::CSourceStream(LPCWSTR pObjectName, HRESULT *phr, CSource *pFilter, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pFilter, pFilter->pStateLock(), phr, pName), m_pSourceFilter(pFilter)
{
    // A successful AddPin leaves phr alone, so an error already reported by the base constructor
    // is kept.
    const HRESULT hr = pFilter->AddPin(this);
    if (FAILED(hr) && phr != nullptr) {
        *phr = hr;
    }
}

CSourceStream::~CSourceStream()
{
    // The thread works on this object, so it has to end before the pin leaves the filter and its
    // members are destroyed.
    CSourceStream::Inactive();
    m_pSourceFilter->RemovePin(this);
}

HRESULT CSourceStream::QueryId(LPWSTR *Id)
{
    return CBasePin::QueryId(Id);
}

HRESULT CSourceStream::Active()
{
    // A handle stays set even after the thread has ended by itself, so Inactive must run before
    // streaming can start again.
    if (m_hThread != nullptr) {
        return S_OK;
    }
    // Committed before the thread exists; otherwise its first GetDeliveryBuffer would fail and end
    // the loop.
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) {
        return hr;
    }
    m_bStopThread.store(false);
    m_hThread = CreateThread(nullptr, 0, ThreadEntry, this, 0, nullptr);
    if (m_hThread == nullptr) {
        CBaseOutputPin::Inactive();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The order is flag, decommit, wait. Waiting before the decommit could hang on a thread blocked in
// GetBuffer. Must not be called on the streaming thread, which would then wait for itself.
HRESULT CSourceStream::Inactive()
{
    if (m_hThread == nullptr) {
        return S_OK;
    }
    m_bStopThread.store(true);
    // Decommitting makes a GetBuffer that waits for a free sample return at once.
    const HRESULT hr = CBaseOutputPin::Inactive();
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    return hr;
}

DWORD WINAPI CSourceStream::ThreadEntry(LPVOID pv)
{
    // COM is set up per thread, and FillBuffer and the peer's Receive run on this one.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static_cast<CSourceStream *>(pv)->DoBufferProcessingLoop();
    CoUninitialize();
    return 0;
}

void CSourceStream::DoBufferProcessingLoop()
{
    while (!m_bStopThread.load()) {
        IMediaSample *pSample = nullptr;
        if (FAILED(GetDeliveryBuffer(&pSample))) {
            return;   // decommitted: the filter stops
        }
        // S_OK means a sample to deliver. Any other success code ends the stream normally, and a
        // failure ends it with EC_ERRORABORT as well.
        HRESULT hr = FillBuffer(pSample);
        if (hr == S_OK) {
            hr = Deliver(pSample);
            pSample->Release();
            if (hr != S_OK) {
                return;   // the peer wants no more samples (stopping, flushing or failed)
            }
            continue;
        }
        // The unfilled sample goes back to the allocator undelivered. Each path releases its
        // sample once, since a lost one would shrink the pool until GetBuffer blocks.
        pSample->Release();
        DeliverEndOfStream();
        if (FAILED(hr)) {
            m_pSourceFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        }
        return;
    }
}
