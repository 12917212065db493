// Minimal DirectShow base classes, written from the interface declarations of mingw-w64's
// headers (strmif.h, amvideo.h, uuids.h): a non-delegating unknown that can be aggregated, a
// filter with its pin list, a push source with output pins that agree a media type with their
// peer, negotiate the peer's allocator (else CLSID_MemoryAllocator) and run a streaming thread,
// media-type helpers, the class factory and DLL entry points, and filter registration.
//
// Threads and locks: a filter's state (graph, clock, run state, pin list) is guarded by the
// filter lock the filter was made with; a pin's connection by the same lock. The streaming
// thread of an output pin is started by Pause from Stopped and joined by Stop; it calls
// FillBuffer without any lock of the base classes held.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <strmif.h>
#include <amvideo.h>
#include <uuids.h>
#include <vfwmsgs.h>
#include <evcode.h>

#include <atomic>
#include <vector>

// ---- locks ----

class CCritSec {
public:
    CCritSec() { InitializeCriticalSection(&m_cs); }
    ~CCritSec() { DeleteCriticalSection(&m_cs); }
    CCritSec(const CCritSec &) = delete;
    CCritSec &operator=(const CCritSec &) = delete;
    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class CAutoLock {
public:
    explicit CAutoLock(CCritSec *p) : m_p(p) { m_p->Lock(); }
    ~CAutoLock() { m_p->Unlock(); }
    CAutoLock(const CAutoLock &) = delete;
    CAutoLock &operator=(const CAutoLock &) = delete;

private:
    CCritSec *m_p;
};

// ---- COM objects ----

// The unknown of an object that may be aggregated: its own reference count and interfaces,
// reached by the outer unknown (the object itself when it is not aggregated).
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Live objects of the module, for DllCanUnloadNow.
LONG DShowObjectCount();
LONG DShowServerLockCount();

class CUnknown : public INonDelegatingUnknown {
public:
    // pUnk: the outer unknown, NULL when not aggregated.
    CUnknown(LPCWSTR pName, LPUNKNOWN pUnk);
    virtual ~CUnknown();
    CUnknown(const CUnknown &) = delete;
    CUnknown &operator=(const CUnknown &) = delete;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;
    LPUNKNOWN GetOwner() const { return m_pUnknown; }

protected:
    std::atomic<LONG> m_cRef{0};

private:
    LPUNKNOWN m_pUnknown;
};

// The IUnknown slots of an object's interfaces, forwarding to its outer unknown.
#define DECLARE_IUNKNOWN                                                                         \
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override                               \
    {                                                                                            \
        return GetOwner()->QueryInterface(riid, ppv);                                            \
    }                                                                                            \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                      \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Hands out pUnk with a reference: S_OK, or E_POINTER for a NULL ppv.
HRESULT GetInterface(LPUNKNOWN pUnk, void **ppv);

// ---- media types ----

void FreeMediaType(AM_MEDIA_TYPE &mt);
void DeleteMediaType(AM_MEDIA_TYPE *pmt);
// A copy in task memory (what IEnumMediaTypes hands out): NULL when out of memory.
AM_MEDIA_TYPE *CreateMediaType(const AM_MEDIA_TYPE *pSrc);
HRESULT CopyMediaType(AM_MEDIA_TYPE *pDest, const AM_MEDIA_TYPE *pSrc);

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    CMediaType(const CMediaType &rt);
    explicit CMediaType(const AM_MEDIA_TYPE &rt);
    ~CMediaType();
    CMediaType &operator=(const CMediaType &rt);
    CMediaType &operator=(const AM_MEDIA_TYPE &rt);
    bool operator==(const CMediaType &rt) const;

    const GUID *Type() const { return &majortype; }
    const GUID *Subtype() const { return &subtype; }
    const GUID *FormatType() const { return &formattype; }
    BYTE *Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    bool IsFixedSize() const { return bFixedSizeSamples != FALSE; }
    bool IsValid() const { return majortype != GUID_NULL; }
    void SetType(const GUID *p) { majortype = *p; }
    void SetSubtype(const GUID *p) { subtype = *p; }
    void SetFormatType(const GUID *p) { formattype = *p; }
    void SetTemporalCompression(BOOL b) { bTemporalCompression = b; }
    void SetSampleSize(ULONG ul);
    // A zeroed format block of the size: its address, or NULL when out of memory.
    BYTE *AllocFormatBuffer(ULONG cb);
    // Partial types (GUID_NULL parts) match any value there.
    bool MatchesPartial(const CMediaType *pPartial) const;
    bool IsPartiallySpecified() const;
    void InitMediaType();
};

// ---- filter and pins ----

class CBasePin;

// A filter with a pin list kept by the derived class.
class CBaseFilter : public CUnknown, public IBaseFilter {
public:
    CBaseFilter(LPCWSTR pName, LPUNKNOWN pUnk, CCritSec *pLock, REFCLSID clsid);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;

    virtual int GetPinCount() = 0;
    virtual CBasePin *GetPin(int n) = 0;

    // IPersist
    STDMETHODIMP GetClassID(CLSID *pClsID) override;
    // IMediaFilter
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;
    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
    STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
    STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR *pVendorInfo) override;

    // Sends an event to the graph's event sink when the filter is in a graph.
    HRESULT NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
    CCritSec *pStateLock() const { return m_pLock; }
    // A counter that changes whenever the pin list changes (for the pin enumerators).
    LONG GetPinVersion() const { return m_lPinVersion.load(); }
    void IncrementPinVersion() { m_lPinVersion++; }

protected:
    FILTER_STATE m_State = State_Stopped;
    IReferenceClock *m_pClock = nullptr;   // held
    REFERENCE_TIME m_tStart = 0;
    CLSID m_clsid;
    CCritSec *m_pLock;
    WCHAR m_wszName[MAX_FILTER_NAME] = {};
    IFilterGraph *m_pGraph = nullptr;      // not held: the graph holds the filter
    IMediaEventSink *m_pSink = nullptr;    // not held, as the graph
    std::atomic<LONG> m_lPinVersion{1};
};

// An output or input pin's common part: connection, media type agreement, IPin.
class CBasePin : public CUnknown, public IPin {
public:
    CBasePin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
    // A pin's references are its filter's.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // What the derived pin decides.
    virtual HRESULT CheckMediaType(const CMediaType *pmt) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType *pMediaType);
    virtual HRESULT SetMediaType(const CMediaType *pmt);
    virtual HRESULT CompleteConnect(IPin *pReceivePin);
    virtual HRESULT BreakConnect();

    // IPin
    STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP ReceiveConnection(IPin *pConnector, const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin **pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR *Id) override;
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin **apPin, ULONG *nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // The filter's run state changes.
    virtual HRESULT Active() { return S_OK; }
    virtual HRESULT Inactive() { return S_OK; }
    virtual HRESULT Run(REFERENCE_TIME) { return S_OK; }

    bool IsConnected() const { return m_Connected != nullptr; }
    IPin *GetConnected() const { return m_Connected; }
    LPCWSTR Name() const { return m_pName; }
    CBaseFilter *Filter() const { return m_pFilter; }

protected:
    // Tries one type with the receiving pin: S_OK or the failure.
    HRESULT AttemptConnection(IPin *pReceivePin, const CMediaType *pmt);
    // Tries the types of an enumerator that match the partial type.
    HRESULT TryMediaTypes(IPin *pReceivePin, const CMediaType *pmt, IEnumMediaTypes *pEnum);

    CBaseFilter *m_pFilter;
    CCritSec *m_pLock;
    WCHAR *m_pName;
    PIN_DIRECTION m_dir;
    IPin *m_Connected = nullptr;   // held
    CMediaType m_mt;               // the connection's type
};

// An output pin that delivers into its peer's IMemInputPin through an agreed allocator.
class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(LPCWSTR pObjectName, CBaseFilter *pFilter, CCritSec *pLock, HRESULT *phr, LPCWSTR pName);
    ~CBaseOutputPin() override;

    // Asks the allocator for buffers (SetProperties): S_OK or a failure.
    virtual HRESULT DecideBufferSize(IMemAllocator *pAlloc, ALLOCATOR_PROPERTIES *pRequest) = 0;

    HRESULT CompleteConnect(IPin *pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    HRESULT GetDeliveryBuffer(IMediaSample **ppSample);
    HRESULT Deliver(IMediaSample *pSample);
    HRESULT DeliverEndOfStream();

protected:
    // The peer's allocator when it offers one and it takes our sizes, else a new memory
    // allocator; the peer is told either way.
    HRESULT DecideAllocator(IMemInputPin *pPin, IMemAllocator **ppAlloc);

    IMemAllocator *m_pAllocator = nullptr;   // held while connected
    IMemInputPin *m_pInputPin = nullptr;     // held while connected
};

// A push source's output pin: a streaming thread that fills samples and delivers them from
// Pause until Stop. FillBuffer's S_FALSE ends the stream with EndOfStream; a failure ends it
// with EndOfStream and EC_ERRORABORT.
class CSourceStream : public CBaseOutputPin {
public:
    CSourceStream(LPCWSTR pObjectName, HRESULT *phr, class CSource *pFilter, LPCWSTR pName);
    ~CSourceStream() override;

    virtual HRESULT FillBuffer(IMediaSample *pSample) = 0;

    HRESULT Active() override;
    HRESULT Inactive() override;
    STDMETHODIMP QueryId(LPWSTR *Id) override;

protected:
    static DWORD WINAPI ThreadEntry(LPVOID pv);
    void DoBufferProcessingLoop();

    CSource *m_pSourceFilter;
    HANDLE m_hThread = nullptr;
    std::atomic<bool> m_bStopThread{false};
};

// A filter whose pins are CSourceStream pins it owns; each pin adds itself on construction.
class CSource : public CBaseFilter {
public:
    CSource(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT *phr);
    CSource(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    // Deletes the pins that are left.
    ~CSource() override;

    int GetPinCount() override;
    CBasePin *GetPin(int n) override;
    HRESULT AddPin(CSourceStream *pStream);
    HRESULT RemovePin(CSourceStream *pStream);

protected:
    CCritSec m_cStateLock;
    std::vector<CSourceStream *> m_paStreams;   // owned; guarded by m_cStateLock
};

// ---- class factory, DLL entry points, registration ----

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
struct AMOVIESETUP_FILTER {
    const CLSID *clsID;
    const WCHAR *strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN *lpPin;
};

typedef CUnknown *(CALLBACK *LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT *phr);
typedef void(CALLBACK *LPFNInitRoutine)(BOOL bLoading, const CLSID *rclsid);

struct CFactoryTemplate {
    const WCHAR *m_Name;
    const CLSID *m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;
};

// The module's templates, defined by the DLL.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const CFactoryTemplate *pTemplate);
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Aggregation only through IID_IUnknown (CLASS_E_NOAGGREGATION otherwise).
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **pv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

private:
    virtual ~CClassFactory() = default;
    std::atomic<LONG> m_cRef{0};
    const CFactoryTemplate *m_pTemplate;
};

// The module handle recorded by DllEntryPoint (the DLL's DllMain forwards to it).
extern HINSTANCE g_hInst;
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
STDAPI DShowDllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv);
STDAPI DShowDllCanUnloadNow();

// Registers (TRUE) or removes (FALSE) every template: the COM server keys (InprocServer32 of
// the module's path, ThreadingModel "Both"), then the filter through IFilterMapper2 in the
// legacy filter category, falling back to IFilterMapper when IFilterMapper2 is not there.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);
// The same with the mapper chosen (the fallback can be driven on its own): bMapper2 FALSE
// uses IFilterMapper.
HRESULT DShowRegisterTemplates(BOOL bRegister, BOOL bMapper2);
