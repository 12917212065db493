// The filter base (IBaseFilter over a pin list), the push-source filter that owns its pins,
// and the pin enumerator.
#include "dshow_base.h"
#include "dshow_enum.h"

#include <algorithm>
#include <cwchar>
#include <new>

namespace {

// A filter's pins; a change of the filter's pin list makes Next and Skip answer
// VFW_E_ENUM_OUT_OF_SYNC until Reset.
struct PinList {
    using Owner = CBaseFilter;
    using Item = IPin *;
    static const IID &Iid() { return IID_IEnumPins; }
    // Stored by an enumerator and compared in its Next and Skip. The count starts at 1, so if one
    // pin is added after an enumerator was made at version 1, the filter answers 2 and that
    // enumerator is out of sync until Reset.
    static LONG Version(CBaseFilter *pFilter) { return pFilter->GetPinVersion(); }
    // A position past INT_MAX turns negative in the cast, so the filter's GetPin has to answer
    // null for negative indexes as well as for those past the end.
    static bool Has(CBaseFilter *pFilter, ULONG ulPos) { return pFilter->GetPin(static_cast<int>(ulPos)) != nullptr; }
    static bool Fetch(CBaseFilter *pFilter, ULONG ulPos, IPin **ppPin)
    {
        CBasePin *pPin = pFilter->GetPin(static_cast<int>(ulPos));
        if (pPin == nullptr) {
            return false;
        }
        *ppPin = pPin;
        // GetPin hands out a bare pointer, so the reference the caller will release is taken here.
        pPin->AddRef();
        return true;
    }
};

using CEnumPins = CEnumList<PinList, IEnumPins>;

}   // namespace

// ---- CBaseFilter ----

CBaseFilter::CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock)
{
}

// Only the clock is released, because the graph and sink pointers carry no reference. The filter
// lock is not taken: in a CSource it is a member of the derived class and is already destroyed by
// now.
CBaseFilter::~CBaseFilter()
{
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IBaseFilter) {
        return GetInterface(static_cast<IBaseFilter *>(this), ppv);
    }
    if (riid == IID_IMediaFilter) {
        return GetInterface(static_cast<IMediaFilter *>(this), ppv);
    }
    if (riid == IID_IPersist) {
        return GetInterface(static_cast<IPersist *>(this), ppv);
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID *pClsID)
{
    if (pClsID == nullptr) {
        return E_POINTER;
    }
    *pClsID = m_clsid;
    return S_OK;
}

// Every connected pin is made inactive even after one fails. The first failure is returned, but
// the state still becomes Stopped. Inactive runs with the filter lock held, and stopping joins a
// pin's streaming thread, so code on that thread must not wait for this lock.
STDMETHODIMP CBaseFilter::Stop()
{
    CAutoLock lk(m_pLock);
    HRESULT hr = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); i++) {
            CBasePin *pPin = GetPin(i);
            if (pPin->IsConnected()) {
                const HRESULT hrPin = pPin->Inactive();
                if (FAILED(hrPin) && SUCCEEDED(hr)) {
                    hr = hrPin;
                }
            }
        }
    }
    m_State = State_Stopped;
    return hr;
}

STDMETHODIMP CBaseFilter::Pause()
{
    CAutoLock lk(m_pLock);
    // Pins are activated only when leaving Stopped. Going from Running to Paused changes the state
    // alone, as the pins are already active.
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); i++) {
            CBasePin *pPin = GetPin(i);
            if (pPin->IsConnected()) {
                const HRESULT hr = pPin->Active();
                if (FAILED(hr)) {
                    return hr;
                }
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart)
{
    CAutoLock lk(m_pLock);
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // A stopped filter passes through Pause first, so pins see Active before Run. Pause takes
        // the lock this thread already holds, which a critical section allows.
        const HRESULT hr = Pause();
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); i++) {
            CBasePin *pPin = GetPin(i);
            if (pPin->IsConnected()) {
                const HRESULT hr = pPin->Run(tStart);
                if (FAILED(hr)) {
                    return hr;
                }
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE *State)
{
    if (State == nullptr) {
        return E_POINTER;
    }
    *State = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock *pClock)
{
    CAutoLock lk(m_pLock);
    // The new clock gets its reference before the old one is released, so setting the same clock
    // again cannot drop its last reference in between.
    if (pClock != nullptr) {
        pClock->AddRef();
    }
    if (m_pClock != nullptr) {
        m_pClock->Release();
    }
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock **pClock)
{
    if (pClock == nullptr) {
        return E_POINTER;
    }
    CAutoLock lk(m_pLock);
    *pClock = m_pClock;
    // With no clock set the caller gets NULL and S_OK.
    if (m_pClock != nullptr) {
        m_pClock->AddRef();
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins **ppEnum)
{
    // The version is read at creation, so a later change of the pin list is noticed by the
    // enumerator.
    return CEnumPins::Create(this, 0, GetPinVersion(), ppEnum);
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin **ppPin)
{
    if (Id == nullptr || ppPin == nullptr) {
        return E_POINTER;
    }
    CAutoLock lk(m_pLock);
    for (int i = 0; i < GetPinCount(); i++) {
        CBasePin *pPin = GetPin(i);
        // The match is on the pin's name, case-sensitive, and the first pin wins when names
        // repeat.
        if (wcscmp(pPin->Name(), Id) == 0) {
            return GetInterface(static_cast<IPin *>(pPin), reinterpret_cast<void **>(ppPin));
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO *pInfo)
{
    if (pInfo == nullptr) {
        return E_POINTER;
    }
    // wcsncpy writes no terminator when the source fills the count, so the last element is set
    // separately.
    wcsncpy(pInfo->achName, m_wszName, MAX_FILTER_NAME - 1);
    pInfo->achName[MAX_FILTER_NAME - 1] = 0;
    pInfo->pGraph = m_pGraph;
    // The caller owns this reference and must release pGraph when it is not NULL.
    if (m_pGraph != nullptr) {
        m_pGraph->AddRef();
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName)
{
    CAutoLock lk(m_pLock);
    m_pGraph = pGraph;
    m_pSink = nullptr;
    if (pGraph != nullptr) {
        // The sink is kept without a reference, as the graph itself: holding one would keep
        // the graph alive through its own filter.
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void **>(&m_pSink)))) {
            m_pSink->Release();
        } else {
            m_pSink = nullptr;
        }
    }
    m_wszName[0] = 0;
    if (pName != nullptr) {
        wcsncpy(m_wszName, pName, MAX_FILTER_NAME - 1);
        m_wszName[MAX_FILTER_NAME - 1] = 0;
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR *)
{
    return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2)
{
    IMediaEventSink *pSink = m_pSink;
    if (pSink == nullptr) {
        return E_NOTIMPL;
    }
    if (EventCode == EC_COMPLETE || EventCode == EC_ERRORABORT) {
        // The graph counts completions per filter.
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter *>(this));
    }
    return pSink->Notify(EventCode, EventParam1, EventParam2);
}

// ---- CSource ----

CSource::CSource(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT *) : CSource(pName, pUnk, clsid) {}

// The base receives the address of m_cStateLock before that member is constructed, so the
// CBaseFilter constructor may store the pointer but must not lock it. Pin list and filter state
// then share one lock.
CSource::CSource(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid) : CBaseFilter(pName, pUnk, &m_cStateLock, clsid) {}

CSource::~CSource()
{
    // Each pin removes itself from the list as it goes.
    while (!m_paStreams.empty()) {
        // The loop ends only because the pin's destructor shrinks the vector through RemovePin; an
        // iterator held across the delete would be invalidated.
        delete m_paStreams.back();
    }
}

int CSource::GetPinCount()
{
    CAutoLock lk(&m_cStateLock);
    return static_cast<int>(m_paStreams.size());
}

// The pin comes back without a reference, and any index outside the list gives null.
CBasePin *CSource::GetPin(int n)
{
    CAutoLock lk(&m_cStateLock);
    return n >= 0 && n < static_cast<int>(m_paStreams.size()) ? m_paStreams[static_cast<size_t>(n)] : nullptr;
}

HRESULT CSource::AddPin(CSourceStream *pStream)
{
    CAutoLock lk(&m_cStateLock);
    // A failed allocation in push_back becomes an HRESULT here, and the version stays as it was
    // because the list did not change.
    try {
        m_paStreams.push_back(pStream);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    IncrementPinVersion();
    return S_OK;
}

// Takes the pin off the list without deleting it. An unknown pin gives S_FALSE, which still passes
// SUCCEEDED, and leaves the version alone.
HRESULT CSource::RemovePin(CSourceStream *pStream)
{
    CAutoLock lk(&m_cStateLock);
    auto it = std::find(m_paStreams.begin(), m_paStreams.end(), pStream);
    if (it == m_paStreams.end()) {
        return S_FALSE;
    }
    m_paStreams.erase(it);
    IncrementPinVersion();
    return S_OK;
}
