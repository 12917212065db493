// The browser control (CvelmarCtrl): what a container needs to embed it, hand its params over,
// activate it in place, draw and destroy it. The behaviour lives in the portable cores: the
// param intake (control_param.h), the audio server (audio_server_win.h) and the viewer mode
// (plugin_viewer_win.h); this class only translates COM and window messages into them.
//
// Apartment-threaded: every method and window message comes on the page's window thread.
#include "zuplugin.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "audio_server_win.h"
#include "control_param.h"
#include "control_reg.h"
#include "plugin_viewer_win.h"

namespace {

// Embeds one COM object in a web page and turns the container's calls into a child window that
// runs either an audio server or a viewer. A container first hands over params (Load or InitNew,
// through exchange into m_stParams), then a verb reaches activate, whose CreateWindowExA triggers
// WM_CREATE and on_create, which picks the mode from iMode. Params therefore have to arrive before
// activation to have an effect on that choice. deactivate undoes the window and the viewer but
// leaves the server running; the destructor stops that one. The server and the viewer both hold
// pointers into m_stParams.
const char kWindowClass[] = "ZuPluginControl";

// Reads a param of the container's property bag as text in the system code page.
struct BagSource {
    // May be null, as exchange passes it for InitNew and the stream Load; each lookup then reports
    // the param as absent.
    IPropertyBag *pBag;
    IErrorLog *pLog;
    // Owns the bytes behind the pointer pcBagLookup returns, so that pointer is good until the
    // next lookup or the end of the exchange, whichever comes first.
    std::string strText;   // the last text handed out
};

// Returns null for a param that is absent or cannot be turned into text, and an empty string for
// one that is present but empty, so the param intake can tell the two apart.
const char *pcBagLookup(const char *pcName, void *pvUser)
{
    auto *pst = static_cast<BagSource *>(pvUser);
    if (pst->pBag == nullptr) {
        return nullptr;
    }
    // Room for 63 characters and the terminator; a longer name makes the conversion return 0 and
    // counts as absent.
    wchar_t awcName[64];
    if (MultiByteToWideChar(CP_ACP, 0, pcName, -1, awcName, 64) == 0) {
        return nullptr;
    }
    VARIANT v;
    VariantInit(&v);
    // The type set before Read tells the bag which type is wanted. A bag may still answer with
    // another one, which the conversion below deals with.
    v.vt = VT_BSTR;
    if (FAILED(pst->pBag->Read(awcName, &v, pst->pLog))) {
        return nullptr;
    }
    // Converts in place, so a number such as 2 held as VT_I4 becomes the text "2". On failure the
    // variant keeps its old value, hence the VariantClear.
    if (v.vt != VT_BSTR && FAILED(VariantChangeType(&v, &v, 0, VT_BSTR))) {
        VariantClear(&v);
        return nullptr;
    }
    // A null BSTR is a valid empty string and SysStringLen gives 0 for it. WideCharToMultiByte
    // fails on a length of 0, so that case skips both calls and leaves the text empty.
    const int iWide = static_cast<int>(SysStringLen(v.bstrVal));
    const int iBytes = iWide > 0 ? WideCharToMultiByte(CP_ACP, 0, v.bstrVal, iWide, nullptr, 0, nullptr, nullptr) : 0;
    // The first call measured the bytes and this makes room for them. With an explicit length no
    // terminator is counted or written; the string supplies its own. In a double-byte code page 3
    // wide characters can need 6 bytes, so iWide itself would not do as the size.
    pst->strText.assign(static_cast<size_t>(iBytes), '\0');
    if (iBytes > 0) {
        WideCharToMultiByte(CP_ACP, 0, v.bstrVal, iWide, pst->strText.data(), iBytes, nullptr, nullptr);
    }
    VariantClear(&v);
    return pst->strText.c_str();
}

// One reference count serves all these bases. Several of them derive from IUnknown separately, so
// a cast from this class straight to IUnknown is ambiguous and has to go through a chosen base.
class CvelmarCtrl final : public IOleObject,
                          public IOleInPlaceObject,
                          public IOleInPlaceActiveObject,
                          public IOleControl,
                          public IViewObject2,
                          public IPersistPropertyBag,
                          public IPersistStreamInit,
                          public IDispatch,
                          public IProvideClassInfo2,
                          public IConnectionPointContainer,
                          public ISpecifyPropertyPages {
public:
    // Passing the address of m_stParams works because that member is declared, and so constructed,
    // before m_stServer. Both counts go up here and come down at the end of the destructor, which
    // holds the DLL in memory for the object's whole life.
    CvelmarCtrl() : m_stServer(&m_stParams, vZuMessageBox, nullptr)
    {
        vZuObjectUp();
        iControlCountUp();
        // Units of 0.01 mm, so 50 mm by 30 mm: at 96 dpi 5000 * 96 / 2540 gives about 189 pixels
        // by 113. It stands until the container calls SetExtent.
        m_stExtent = SIZEL{5000, 3000};   // HIMETRIC
    }
    ~CvelmarCtrl()
    {
        // Comes first because it still needs the in-place site and the window, and ends the viewer
        // that reads m_stParams. The server is stopped next, while the params it points to still
        // exist.
        deactivate();
        m_stServer.Destroy();
        set_site(nullptr);
        if (m_pAdvise != nullptr) {
            m_pAdvise->Release();
        }
        if (m_pViewSink != nullptr) {
            m_pViewSink->Release();
        }
        if (m_pTypeLib != nullptr) {
            m_pTypeLib->Release();
        }
        iControlCountDown();
        // Last, since from this point DllCanUnloadNow may answer S_OK.
        vZuObjectDown();
    }

    // ---- IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_lRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is copied to a local because the member is gone after delete this.
        const ULONG ul = --m_lRef;
        if (ul == 0) {
            delete this;
        }
        return ul;
    }

    // ---- IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite *pSite) override
    {
        set_site(pSite);
        return S_OK;
    }
    STDMETHODIMP GetClientSite(IOleClientSite **ppSite) override
    {
        if (ppSite == nullptr) {
            return E_POINTER;
        }
        *ppSite = m_pSite;
        if (m_pSite != nullptr) {
            m_pSite->AddRef();
        }
        return S_OK;
    }
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    // The save option is ignored, as there is nothing to save. A running server outlasts Close and
    // ends with the object.
    STDMETHODIMP Close(DWORD) override
    {
        deactivate();
        return S_OK;
    }
    STDMETHODIMP SetMoniker(DWORD, IMoniker *) override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker **) override { return E_NOTIMPL; }
    STDMETHODIMP InitFromData(IDataObject *, BOOL, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject **) override { return E_NOTIMPL; }
    // The verbs that show or activate share one path, as the control has no separate UI-active
    // state. Hiding keeps the window, so the viewer or server goes on working behind it.
    STDMETHODIMP DoVerb(LONG lVerb, LPMSG, IOleClientSite *, LONG, HWND hParent, LPCRECT pRect) override
    {
        switch (lVerb) {
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_INPLACEACTIVATE:
        case OLEIVERB_UIACTIVATE:
            return activate(hParent, pRect);
        case OLEIVERB_HIDE:
            if (m_hWnd != nullptr) {
                ShowWindow(m_hWnd, SW_HIDE);
            }
            return S_OK;
        case OLEIVERB_PROPERTIES:
            return show_properties(hParent);
        default:
            // A success code, so a caller testing with FAILED does not see an unknown verb as an
            // error.
            return OLEOBJ_S_INVALIDVERB;
        }
    }
    STDMETHODIMP EnumVerbs(IEnumOLEVERB **) override { return OLEOBJ_E_NOVERBS; }
    STDMETHODIMP Update() override { return S_OK; }
    STDMETHODIMP IsUpToDate() override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID *pClsid) override { return GetClassID(pClsid); }
    STDMETHODIMP GetUserType(DWORD ulForm, LPOLESTR *ppsz) override { return OleRegGetUserType(CLSID_velmar, ulForm, ppsz); }
    // Remembers the size for GetExtent and does not touch the window; its pixels change through
    // SetObjectRects.
    STDMETHODIMP SetExtent(DWORD ulAspect, SIZEL *pSize) override
    {
        if (ulAspect != DVASPECT_CONTENT || pSize == nullptr) {
            return E_FAIL;
        }
        m_stExtent = *pSize;
        return S_OK;
    }
    STDMETHODIMP GetExtent(DWORD ulAspect, SIZEL *pSize) override
    {
        if (ulAspect != DVASPECT_CONTENT || pSize == nullptr) {
            return E_FAIL;
        }
        *pSize = m_stExtent;
        return S_OK;
    }
    STDMETHODIMP Advise(IAdviseSink *pSink, DWORD *pulConn) override
    {
        // The holder is made at the first Advise. Until then Unadvise and EnumAdvise have nothing
        // to forward to and answer with an error.
        if (m_pAdvise == nullptr && FAILED(CreateOleAdviseHolder(&m_pAdvise))) {
            return E_FAIL;
        }
        return m_pAdvise->Advise(pSink, pulConn);
    }
    STDMETHODIMP Unadvise(DWORD ulConn) override
    {
        return m_pAdvise != nullptr ? m_pAdvise->Unadvise(ulConn) : OLE_E_NOCONNECTION;
    }
    STDMETHODIMP EnumAdvise(IEnumSTATDATA **ppEnum) override
    {
        return m_pAdvise != nullptr ? m_pAdvise->EnumAdvise(ppEnum) : E_FAIL;
    }
    STDMETHODIMP GetMiscStatus(DWORD, DWORD *pulStatus) override
    {
        if (pulStatus == nullptr) {
            return E_POINTER;
        }
        *pulStatus = CONTROL_MISC_STATUS;
        return S_OK;
    }
    STDMETHODIMP SetColorScheme(LOGPALETTE *) override { return E_NOTIMPL; }

    // ---- IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject
    STDMETHODIMP GetWindow(HWND *phWnd) override
    {
        if (phWnd == nullptr) {
            return E_POINTER;
        }
        *phWnd = m_hWnd;
        // A failure here tells the container that the control is not in place, the normal state
        // before activate and after deactivate.
        return m_hWnd != nullptr ? S_OK : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP InPlaceDeactivate() override
    {
        deactivate();
        return S_OK;
    }
    STDMETHODIMP UIDeactivate() override { return S_OK; }
    STDMETHODIMP SetObjectRects(LPCRECT pPos, LPCRECT) override
    {
        if (pPos != nullptr && m_hWnd != nullptr) {
            // The rectangle holds edges in the parent's client coordinates, while MoveWindow takes
            // a size: left 10 and right 330 make a width of 320. The clip rectangle is ignored.
            MoveWindow(m_hWnd, pPos->left, pPos->top, pPos->right - pPos->left, pPos->bottom - pPos->top, TRUE);
        }
        return S_OK;
    }
    STDMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(LPMSG) override { return S_FALSE; }
    STDMETHODIMP OnFrameWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnDocWindowActivate(BOOL) override { return S_OK; }
    STDMETHODIMP ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }

    // ---- IOleControl
    STDMETHODIMP GetControlInfo(CONTROLINFO *pInfo) override
    {
        if (pInfo == nullptr) {
            return E_POINTER;
        }
        *pInfo = CONTROLINFO{};
        // With the rest zero the container sees no accelerator table, so no key is routed to
        // OnMnemonic on the control's account.
        pInfo->cb = sizeof(CONTROLINFO);
        return S_OK;
    }
    STDMETHODIMP OnMnemonic(MSG *) override { return S_OK; }
    STDMETHODIMP OnAmbientPropertyChange(DISPID) override { return S_OK; }
    STDMETHODIMP FreezeEvents(BOOL) override { return S_OK; }

    // ---- IViewObject, IViewObject2: a white face (the video, when there is one, is drawn by
    // the renderer into the window).
    STDMETHODIMP Draw(DWORD, LONG, void *, DVTARGETDEVICE *, HDC, HDC hdcDraw, LPCRECTL pBounds, LPCRECTL,
                      BOOL (STDMETHODCALLTYPE *)(ULONG_PTR), ULONG_PTR) override
    {
        if (hdcDraw == nullptr || pBounds == nullptr) {
            return E_INVALIDARG;
        }
        // RECTL and RECT are distinct types, so the edges are copied one by one.
        const RECT st{pBounds->left, pBounds->top, pBounds->right, pBounds->bottom};
        draw(hdcDraw, st);
        return S_OK;
    }
    STDMETHODIMP GetColorSet(DWORD, LONG, void *, DVTARGETDEVICE *, HDC, LOGPALETTE **) override { return S_FALSE; }
    STDMETHODIMP Freeze(DWORD, LONG, void *, DWORD *) override { return E_NOTIMPL; }
    STDMETHODIMP Unfreeze(DWORD) override { return E_NOTIMPL; }
    // Holds a single sink: a new one replaces the old, and null disconnects. The new sink gains
    // its reference before the old one loses its own, so passing the same sink again cannot free
    // it in between.
    STDMETHODIMP SetAdvise(DWORD ulAspects, DWORD ulFlags, IAdviseSink *pSink) override
    {
        if (pSink != nullptr) {
            pSink->AddRef();
        }
        if (m_pViewSink != nullptr) {
            m_pViewSink->Release();
        }
        m_pViewSink = pSink;
        m_ulViewAspects = ulAspects;
        m_ulViewFlags = ulFlags;
        return S_OK;
    }
    // Each output may be null when the caller does not want it. A sink handed out carries its own
    // reference, which the caller releases.
    STDMETHODIMP GetAdvise(DWORD *pulAspects, DWORD *pulFlags, IAdviseSink **ppSink) override
    {
        if (pulAspects != nullptr) {
            *pulAspects = m_ulViewAspects;
        }
        if (pulFlags != nullptr) {
            *pulFlags = m_ulViewFlags;
        }
        if (ppSink != nullptr) {
            *ppSink = m_pViewSink;
            if (m_pViewSink != nullptr) {
                m_pViewSink->AddRef();
            }
        }
        return S_OK;
    }
    // The IViewObject2 form of the question; the piece index and target device make no difference
    // to the size, so it shares the IOleObject answer.
    STDMETHODIMP GetExtent(DWORD ulAspect, LONG, DVTARGETDEVICE *, LPSIZEL pSize) override
    {
        return GetExtent(ulAspect, pSize);
    }

    // ---- IPersist, IPersistPropertyBag, IPersistStreamInit: the params are read once, at the
    // first exchange; the control keeps no persistent properties, so saves write nothing.
    STDMETHODIMP GetClassID(CLSID *pClsid) override
    {
        if (pClsid == nullptr) {
            return E_POINTER;
        }
        *pClsid = CLSID_velmar;
        return S_OK;
    }
    STDMETHODIMP InitNew() override
    {
        // With no bag each lookup comes back empty-handed, so the exchange still runs and has no
        // page values to take.
        exchange(nullptr, nullptr);
        return S_OK;
    }
    STDMETHODIMP Load(IPropertyBag *pBag, IErrorLog *pLog) override
    {
        if (pBag == nullptr) {
            return E_POINTER;
        }
        exchange(pBag, pLog);
        return S_OK;
    }
    STDMETHODIMP Save(IPropertyBag *pBag, BOOL, BOOL) override { return pBag != nullptr ? S_OK : E_POINTER; }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(LPSTREAM pStream) override
    {
        if (pStream == nullptr) {
            return E_POINTER;
        }
        // The stream is not read; this start is equivalent to InitNew.
        exchange(nullptr, nullptr);
        return S_OK;
    }
    STDMETHODIMP Save(LPSTREAM pStream, BOOL) override { return pStream != nullptr ? S_OK : E_POINTER; }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER *pSize) override
    {
        if (pSize == nullptr) {
            return E_POINTER;
        }
        // Zero matches the Save methods, which write no bytes.
        pSize->QuadPart = 0;
        return S_OK;
    }

    // ---- IDispatch over the type library's _Dvelmar: AboutBox only.
    STDMETHODIMP GetTypeInfoCount(UINT *pu) override
    {
        if (pu == nullptr) {
            return E_POINTER;
        }
        *pu = 1;
        return S_OK;
    }
    // Index 0 is the one valid index, in line with the count of 1 above. The output is cleared
    // first so that a bad index leaves null behind.
    STDMETHODIMP GetTypeInfo(UINT uIndex, LCID, ITypeInfo **ppInfo) override
    {
        if (ppInfo == nullptr) {
            return E_POINTER;
        }
        *ppInfo = nullptr;
        if (uIndex != 0) {
            return DISP_E_BADINDEX;
        }
        return type_info(DIID__Dvelmar, ppInfo);
    }
    // Names are resolved from the type library, so a method added there gets an id here, but
    // Invoke has to be extended by hand before a call to it works.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *ppszNames, UINT uNames, LCID, DISPID *plIds) override
    {
        ITypeInfo *pInfo = nullptr;
        HRESULT hr = type_info(DIID__Dvelmar, &pInfo);
        if (SUCCEEDED(hr)) {
            hr = pInfo->GetIDsOfNames(ppszNames, uNames, plIds);
            pInfo->Release();
        }
        return hr;
    }
    STDMETHODIMP Invoke(DISPID lId, REFIID, LCID, WORD usFlags, DISPPARAMS *pParams, VARIANT *, EXCEPINFO *,
                        UINT *) override
    {
        // usFlags is a bit mask. Script engines may send method and property-get together, 1 | 2 =
        // 3, and testing the method bit accepts that, where comparing for equality would refuse
        // it.
        if (lId != DISPID_ABOUTBOX || (usFlags & DISPATCH_METHOD) == 0) {
            return DISP_E_MEMBERNOTFOUND;
        }
        if (pParams != nullptr && pParams->cArgs != 0) {
            return DISP_E_BADPARAMCOUNT;
        }
        // m_hWnd is null while the control is not in place; the box then gets no parent window. As
        // the box is modal, the caller waits until it is closed.
        vZuAboutBox(m_hWnd);
        return S_OK;
    }

    // ---- IProvideClassInfo, IProvideClassInfo2
    STDMETHODIMP GetClassInfo(ITypeInfo **ppInfo) override
    {
        if (ppInfo == nullptr) {
            return E_POINTER;
        }
        // Asks by the class's own id, which yields the description of the coclass, whereas
        // GetTypeInfo gives that of the dispatch interface.
        return type_info(CLSID_velmar, ppInfo);
    }
    STDMETHODIMP GetGUID(DWORD ulKind, GUID *pGuid) override
    {
        if (pGuid == nullptr) {
            return E_POINTER;
        }
        if (ulKind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
            return E_INVALIDARG;
        }
        *pGuid = DIID__DvelmarEvents;
        return S_OK;
    }

    // ---- IConnectionPointContainer: the event interface has no events, so nobody connects.
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints **ppEnum) override
    {
        if (ppEnum != nullptr) {
            *ppEnum = nullptr;
        }
        return E_NOTIMPL;
    }
    STDMETHODIMP FindConnectionPoint(REFIID, IConnectionPoint **ppCp) override
    {
        if (ppCp == nullptr) {
            return E_POINTER;
        }
        *ppCp = nullptr;
        return CONNECT_E_NOCONNECTION;
    }

    // ---- ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID *pPages) override
    {
        if (pPages == nullptr) {
            return E_POINTER;
        }
        // The array passes to the caller, who frees it with CoTaskMemFree, so it has to come from
        // the COM allocator. show_properties below is one such caller.
        pPages->pElems = static_cast<GUID *>(CoTaskMemAlloc(sizeof(GUID)));
        if (pPages->pElems == nullptr) {
            pPages->cElems = 0;
            return E_OUTOFMEMORY;
        }
        pPages->pElems[0] = CLSID_velmarPropPage;
        pPages->cElems = 1;
        return S_OK;
    }

    // Public so that bRegisterWindowClass, a free function, can take its address.
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

private:
    // The new reference is taken before the old one is dropped, so setting the current site again
    // cannot destroy it. Null just lets go of the site, as the destructor does.
    void set_site(IOleClientSite *pSite)
    {
        if (pSite != nullptr) {
            pSite->AddRef();
        }
        if (m_pSite != nullptr) {
            m_pSite->Release();
        }
        m_pSite = pSite;
    }
    void exchange(IPropertyBag *pBag, IErrorLog *pLog)
    {
        // Lives on the stack for one exchange, and the text it hands out goes with it; a param
        // that is to be kept has to be copied during the call.
        BagSource st{pBag, pLog, {}};
        iControlParamExchange(&m_stParams, pcBagLookup, &st, vZuMessageBox, nullptr);
    }
    // Loads the library at the first request and keeps it until the destructor, so later requests
    // skip the file. The caller owns the reference put in ppInfo.
    HRESULT type_info(REFGUID guid, ITypeInfo **ppInfo)
    {
        if (m_pTypeLib == nullptr) {
            const HRESULT hr = hrZuLoadTypeLib(&m_pTypeLib);
            if (FAILED(hr)) {
                return hr;
            }
        }
        return m_pTypeLib->GetTypeInfoOfGuid(guid, ppInfo);
    }
    HRESULT activate(HWND hParent, LPCRECT pRect);
    void deactivate();
    HRESULT show_properties(HWND hParent);
    LRESULT on_create();
    void debug(int iKind, const char *pcText) { vControlDebug(&m_stParams, iKind, pcText, vZuMessageBox, nullptr); }
    // The viewer's face (the video, the button strip), or white without a viewer.
    void draw(HDC hdc, const RECT &stBounds)
    {
        if (m_pViewer != nullptr) {
            m_pViewer->OnDraw(hdc, stBounds);
        } else {
            FillRect(hdc, &stBounds, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        }
    }
    // The viewer's traces and errors, already filtered by its message-box level.
    static void viewer_debug(void *, const char *pcText) { vZuMessageBox(pcText, nullptr); }

    // Starts at 1, the creator's own reference, which hrZuCreateControl gives back once the caller
    // has its interface.
    std::atomic<ULONG> m_lRef{1};
    IOleClientSite *m_pSite = nullptr;
    // Non-null means that OnInPlaceDeactivate is still owed to the container; deactivate pays that
    // debt and clears it.
    IOleInPlaceSite *m_pInPlaceSite = nullptr;   // while in place
    IOleAdviseHolder *m_pAdvise = nullptr;
    IAdviseSink *m_pViewSink = nullptr;
    DWORD m_ulViewAspects = 0, m_ulViewFlags = 0;
    ITypeLib *m_pTypeLib = nullptr;
    SIZEL m_stExtent{};
    // Set in WM_CREATE, before CreateWindowExA has returned, and null again after deactivate.
    // activate takes a non-null value to mean already in place.
    HWND m_hWnd = nullptr;
    // Has to stay above m_stServer and m_pViewer: members are destroyed in reverse order, so the
    // params outlive both of their users.
    ControlParams m_stParams;
    PluginServer m_stServer;                      // mode 2
    std::unique_ptr<ViewerModeWin> m_pViewer;     // mode 1, from WM_CREATE on
};

// Pairs an interface id with a cast, because each base has its own address and method table inside
// the object. A bare this turned into void * would hand the caller the wrong table for all but the
// base at the start.
struct QiEntry {
    const IID *piid;
    void *(*pfCast)(CvelmarCtrl *);
};

// Which base answers for which interface (IUnknown, IOleWindow and IPersist through the first
// base that has them).
const QiEntry kQi[] = {
    {&IID_IUnknown, [](CvelmarCtrl *p) -> void * { return static_cast<IOleObject *>(p); }},
    {&IID_IOleObject, [](CvelmarCtrl *p) -> void * { return static_cast<IOleObject *>(p); }},
    {&IID_IOleWindow, [](CvelmarCtrl *p) -> void * { return static_cast<IOleInPlaceObject *>(p); }},
    {&IID_IOleInPlaceObject, [](CvelmarCtrl *p) -> void * { return static_cast<IOleInPlaceObject *>(p); }},
    {&IID_IOleInPlaceActiveObject, [](CvelmarCtrl *p) -> void * { return static_cast<IOleInPlaceActiveObject *>(p); }},
    {&IID_IOleControl, [](CvelmarCtrl *p) -> void * { return static_cast<IOleControl *>(p); }},
    {&IID_IViewObject, [](CvelmarCtrl *p) -> void * { return static_cast<IViewObject2 *>(p); }},
    {&IID_IViewObject2, [](CvelmarCtrl *p) -> void * { return static_cast<IViewObject2 *>(p); }},
    {&IID_IPersist, [](CvelmarCtrl *p) -> void * { return static_cast<IPersistPropertyBag *>(p); }},
    {&IID_IPersistPropertyBag, [](CvelmarCtrl *p) -> void * { return static_cast<IPersistPropertyBag *>(p); }},
    {&IID_IPersistStreamInit, [](CvelmarCtrl *p) -> void * { return static_cast<IPersistStreamInit *>(p); }},
    {&IID_IDispatch, [](CvelmarCtrl *p) -> void * { return static_cast<IDispatch *>(p); }},
    {&DIID__Dvelmar, [](CvelmarCtrl *p) -> void * { return static_cast<IDispatch *>(p); }},
    {&IID_IProvideClassInfo, [](CvelmarCtrl *p) -> void * { return static_cast<IProvideClassInfo2 *>(p); }},
    {&IID_IProvideClassInfo2, [](CvelmarCtrl *p) -> void * { return static_cast<IProvideClassInfo2 *>(p); }},
    {&IID_IConnectionPointContainer, [](CvelmarCtrl *p) -> void * { return static_cast<IConnectionPointContainer *>(p); }},
    {&IID_ISpecifyPropertyPages, [](CvelmarCtrl *p) -> void * { return static_cast<ISpecifyPropertyPages *>(p); }},
};

// Scans the table in order and stops at the first match. IUnknown has a fixed row, so it yields
// the same pointer whichever interface is asked, which is how COM callers compare identity.
STDMETHODIMP CvelmarCtrl::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    for (const QiEntry &e : kQi) {
        if (riid == *e.piid) {
            *ppv = e.pfCast(this);
            // The reference belongs to the caller and is taken before the pointer is handed back.
            AddRef();
            return S_OK;
        }
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

bool bRegisterWindowClass()
{
    WNDCLASSA st{};
    // A second control on the page finds the class already there; registering the same name again
    // would fail.
    if (GetClassInfoA(g_hZuModule, kWindowClass, &st)) {
        return true;
    }
    // Without this style Windows sends no WM_LBUTTONDBLCLK, and the viewer's double-click toggle
    // in WndProc would not fire.
    st.style = CS_DBLCLKS;
    st.lpfnWndProc = CvelmarCtrl::WndProc;
    st.hInstance = g_hZuModule;
    st.hCursor = LoadCursor(nullptr, IDC_ARROW);
    st.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    st.lpszClassName = kWindowClass;
    return RegisterClassA(&st) != 0;
}

// The Properties verb: the container's own property frame when its site offers one, else the
// system's modal frame over the control's (empty) page, owned by the container's top window.
HRESULT CvelmarCtrl::show_properties(HWND hParent)
{
    IOleControlSite *pCtlSite = nullptr;
    if (m_pSite != nullptr && SUCCEEDED(m_pSite->QueryInterface(IID_IOleControlSite, reinterpret_cast<void **>(&pCtlSite)))) {
        const HRESULT hr = pCtlSite->ShowPropertyFrame();
        pCtlSite->Release();
        // A site may offer the interface and still refuse, for instance with E_NOTIMPL; the code
        // then goes on to the system's frame.
        if (SUCCEEDED(hr)) {
            return S_OK;
        }
    }
    HWND hOwner = hParent != nullptr ? hParent : m_hWnd;
    // hParent may be a child deep inside the page. A modal frame disables its owner, so the top
    // window is taken to block the whole page window and not just a part.
    if (hOwner != nullptr && GetAncestor(hOwner, GA_ROOT) != nullptr) {
        hOwner = GetAncestor(hOwner, GA_ROOT);
    }
    CAUUID stPages{};
    HRESULT hr = GetPages(&stPages);
    if (FAILED(hr)) {
        return hr;
    }
    LPOLESTR pwcName = nullptr;
    hr = OleRegGetUserType(CLSID_velmar, USERCLASSTYPE_FULL, &pwcName);
    if (SUCCEEDED(hr)) {
        // The frame takes an array of IUnknown pointers; going through IDispatch picks one of the
        // bases and settles the ambiguity.
        IUnknown *pUnk = static_cast<IDispatch *>(this);
        hr = OleCreatePropertyFrame(hOwner, 0, 0, pwcName, 1, &pUnk, stPages.cElems, stPages.pElems, LOCALE_USER_DEFAULT,
                                    0, nullptr);
        CoTaskMemFree(pwcName);
    }
    // Reached on success and failure alike, as GetPages has already given this method the array.
    // The name is freed above only when it was obtained.
    CoTaskMemFree(stPages.pElems);
    return SUCCEEDED(hr) ? S_OK : E_FAIL;
}

// Brings the control in place in a fixed order: ask the site, tell it, create the window. A second
// call while the window exists succeeds and changes nothing; a call without a client site fails.
HRESULT CvelmarCtrl::activate(HWND hParent, LPCRECT pRect)
{
    if (m_hWnd != nullptr) {
        return S_OK;
    }
    if (m_pSite == nullptr) {
        return E_UNEXPECTED;
    }
    IOleInPlaceSite *pSite = nullptr;
    if (FAILED(m_pSite->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void **>(&pSite)))) {
        return E_NOINTERFACE;
    }
    // Compared with S_OK because a site refuses with S_FALSE, which FAILED would let through.
    if (pSite->CanInPlaceActivate() != S_OK) {
        pSite->Release();
        return E_FAIL;
    }
    // From here on each way out that fails has to call OnInPlaceDeactivate, or the container would
    // go on counting the control as active.
    pSite->OnInPlaceActivate();
    // Without a rectangle the window starts at zero size and waits for SetObjectRects.
    RECT stPos{0, 0, 0, 0};
    if (pRect != nullptr) {
        stPos = *pRect;
    }
    if (hParent == nullptr) {
        pSite->GetWindow(&hParent);
    }
    if (!bRegisterWindowClass()) {
        pSite->OnInPlaceDeactivate();
        pSite->Release();
        return E_FAIL;
    }
    // Takes over the local's reference without another AddRef. It is recorded before the window is
    // created, since WM_CREATE runs inside that call.
    m_pInPlaceSite = pSite;
    // WM_CREATE starts the mode's machinery (on_create).
    m_hWnd = CreateWindowExA(0, kWindowClass, "", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, stPos.left,
                             stPos.top, stPos.right - stPos.left, stPos.bottom - stPos.top, hParent, nullptr,
                             g_hZuModule, this);
    if (m_hWnd == nullptr) {
        m_pInPlaceSite = nullptr;
        pSite->OnInPlaceDeactivate();
        pSite->Release();
        return E_FAIL;
    }
    return S_OK;
}

// May be called repeatedly and in any state, as Close, InPlaceDeactivate and the destructor all
// come here; each step is skipped when there is nothing to undo.
void CvelmarCtrl::deactivate()
{
    // The viewer lives with the window: it stops the source first (whose threads still report
    // to the Record button and the renderer), then releases the graph and deletes its buttons,
    // all before the window they draw into goes.
    m_pViewer.reset();
    if (m_hWnd != nullptr) {
        // Sends WM_NCDESTROY before it returns, so WndProc has dropped its pointer to this object
        // by the time the handle is cleared.
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_pInPlaceSite != nullptr) {
        // Told last, when the window is gone. Clearing the pointer afterwards keeps a later call
        // from reporting it twice.
        m_pInPlaceSite->OnInPlaceDeactivate();
        m_pInPlaceSite->Release();
        m_pInPlaceSite = nullptr;
    }
}

// Returns 0 on each path, because -1 from WM_CREATE would make CreateWindowExA fail; a mode that
// does not start thus leaves a plain window. An iMode other than the server's leads to the viewer.
LRESULT CvelmarCtrl::on_create()
{
    if (m_stParams.iMode == CONTROL_MODE_SERVER) {
        // Runs for each new window, while deactivate leaves the server alone, so activating the
        // control again calls Create a second time on the same object.
        if (m_stServer.Create() != 0) {
            debug(CONTROL_DEBUG_ERROR, "CvelmarCtrl::iCreatePluginServer() = NG");
        }
        return 0;
    }
    // The viewer takes the play-information flag and the dummy audio output default from the
    // records, starts, and shows "CvelmarCtrl::iCreatePluginViewer() = NG" itself on failure;
    // the window stays either way (white, without buttons).
    if (m_pViewer == nullptr) {
        // Stored in the member before OnCreate runs, so messages arriving during the start already
        // find the viewer.
        m_pViewer = std::make_unique<ViewerModeWin>(&m_stParams.stViewer, &m_stParams.stViewerEx, viewer_debug);
        m_pViewer->OnCreate(m_hWnd);
    }
    return 0;
}

// Ties the window to its object through GWLP_USERDATA. The pointer is null before WM_NCCREATE and
// after WM_NCDESTROY, so each use checks it first.
LRESULT CALLBACK CvelmarCtrl::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_NCCREATE) {
        auto *pst = reinterpret_cast<CREATESTRUCTA *>(lParam);
        // lpCreateParams is the this that activate gave to CreateWindowExA. The message then goes
        // on to DefWindowProcA, whose result lets the creation continue.
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pst->lpCreateParams));
    }
    auto *p = reinterpret_cast<CvelmarCtrl *>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    switch (uMsg) {
    case WM_CREATE:
        if (p != nullptr) {
            // CreateWindowExA has not returned yet, so activate has not stored the handle, and
            // on_create needs it for the viewer.
            p->m_hWnd = hWnd;
            return p->on_create();
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT st;
        // BeginPaint marks the area as painted; without it Windows would send WM_PAINT again and
        // again. It also clips the drawing to the damaged part, so handing the full client area to
        // draw costs little.
        HDC hdc = BeginPaint(hWnd, &st);
        if (p != nullptr) {
            RECT stClient{};
            GetClientRect(hWnd, &stClient);
            p->draw(hdc, stClient);
        } else {
            FillRect(hdc, &st.rcPaint, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        }
        EndPaint(hWnd, &st);
        return 0;
    }
    case WM_COMMAND:
    case WM_LBUTTONDBLCLK:
        // The SnapShot and Record buttons, and the play-information toggle.
        if (p != nullptr && p->m_pViewer != nullptr && p->m_pViewer->bOnMessage(uMsg, wParam, lParam)) {
            return 0;
        }
        // What the viewer does not claim gets the default handling.
        break;
    case WM_NCDESTROY:
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        break;
    default:
        break;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

}  // namespace

// The object starts with one reference, QueryInterface makes it two and Release brings it back to
// one, the caller's. If riid is not supported, Release takes it from 1 to 0 and the object deletes
// itself.
HRESULT hrZuCreateControl(REFIID riid, void **ppv)
{
    auto *p = new (std::nothrow) CvelmarCtrl();
    if (p == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
}
