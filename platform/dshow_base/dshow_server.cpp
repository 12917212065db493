// The in-process server around the module's factory templates: the class factory, the DLL
// entry points' work, and registration of the COM server keys and the filters.
#include "dshow_base.h"

#include <cwchar>
#include <new>

// Creates COM objects from the table g_Templates and adds or removes their registry entries. A
// class request is matched by CLSID, wrapped in a CClassFactory, and that factory calls the
// template's creation function. Live objects, live factories and server locks are counted
// separately, and the DLL may unload only when all three are zero. Registration walks the same
// table, writing the CLSID keys before the filter mapper entries and removing them in the opposite
// order. Process attach must come first, because the registered path is derived from g_hInst.
HINSTANCE g_hInst = nullptr;

namespace {

// Goes up and down with LockServer calls, so a client can keep the DLL loaded without holding an
// object.
std::atomic<LONG> g_lServerLocks{0};
std::atomic<LONG> g_lFactories{0};

// "{xxxxxxxx-...}" of a CLSID.
bool clsid_text(const CLSID &clsid, WCHAR (&wsz)[40])
{
    // The text is 38 characters plus a terminator, 39 in all, and fits the 40. StringFromGUID2
    // returns 0 when it does not fit.
    return StringFromGUID2(clsid, wsz, 40) > 0;
}

HRESULT set_string(HKEY hKey, LPCWSTR pName, LPCWSTR pValue)
{
    // The registry wants bytes with the terminator counted: "Both" gives (4 + 1) * 2 = 10. A null
    // pName sets the key's default value.
    const DWORD cb = static_cast<DWORD>((wcslen(pValue) + 1) * sizeof(WCHAR));
    const LONG l = RegSetValueExW(hKey, pName, 0, REG_SZ, reinterpret_cast<const BYTE *>(pValue), cb);
    return HRESULT_FROM_WIN32(l);
}

// HKCR\CLSID\{clsid} = name, InprocServer32 = the module's path, ThreadingModel "Both".
HRESULT register_server(const CFactoryTemplate &t)
{
    WCHAR wszClsid[40];
    WCHAR wszPath[MAX_PATH];
    if (!clsid_text(*t.m_ClsID, wszClsid)) {
        return E_FAIL;
    }
    const DWORD n = GetModuleFileNameW(g_hInst, wszPath, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, and registering it would point
    // COM at a wrong file.
    if (n == 0 || n >= MAX_PATH) {
        return E_FAIL;
    }
    WCHAR wszKey[80];
    swprintf(wszKey, 80, L"CLSID\\%ls", wszClsid);
    HKEY hKey = nullptr;
    // Opens the key if it already exists, so registering again overwrites the old values.
    LONG l = RegCreateKeyExW(HKEY_CLASSES_ROOT, wszKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr);
    if (l != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(l);
    }
    HRESULT hr = set_string(hKey, nullptr, t.m_Name);
    HKEY hServer = nullptr;
    if (SUCCEEDED(hr)) {
        l = RegCreateKeyExW(hKey, L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &hServer, nullptr);
        hr = HRESULT_FROM_WIN32(l);
    }
    // hServer is open only if this test passes, so it is closed inside the block; hKey is closed
    // on both paths.
    if (SUCCEEDED(hr)) {
        hr = set_string(hServer, nullptr, wszPath);
        if (SUCCEEDED(hr)) {
            hr = set_string(hServer, L"ThreadingModel", L"Both");
        }
        RegCloseKey(hServer);
    }
    RegCloseKey(hKey);
    return hr;
}

HRESULT unregister_server(const CFactoryTemplate &t)
{
    WCHAR wszClsid[40];
    if (!clsid_text(*t.m_ClsID, wszClsid)) {
        return E_FAIL;
    }
    WCHAR wszKey[80];
    swprintf(wszKey, 80, L"CLSID\\%ls", wszClsid);
    // Deletes the subkeys too, InprocServer32 among them. A key that is already gone counts as
    // success, so removal can be repeated.
    const LONG l = RegDeleteTreeW(HKEY_CLASSES_ROOT, wszKey);
    return l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(l);
}

HRESULT register_filter2(IFilterMapper2 *pMapper, const AMOVIESETUP_FILTER &f, BOOL bRegister)
{
    if (!bRegister) {
        const HRESULT hr = pMapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *f.clsID);
        // Nothing registered is no failure when removing.
        return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
    }
    REGFILTER2 rf2{};
    // Version 1 tells the mapper to read the cPins and rgPins members of the structure's union.
    rf2.dwVersion = 1;
    rf2.dwMerit = f.dwMerit;
    rf2.cPins = f.nPins;
    rf2.rgPins = f.lpPin;
    return pMapper->RegisterFilter(*f.clsID, f.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
}

// The older mapper takes the filter, its pins and their types in separate calls. A pin with two
// media types needs one RegisterPin and then two RegisterPinType calls, which refer to the pin by
// its name.
HRESULT register_filter1(IFilterMapper *pMapper, const AMOVIESETUP_FILTER &f, BOOL bRegister)
{
    if (!bRegister) {
        const HRESULT hr = pMapper->UnregisterFilter(*f.clsID);
        return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
    }
    HRESULT hr = pMapper->RegisterFilter(*f.clsID, f.strName, f.dwMerit);
    for (UINT i = 0; SUCCEEDED(hr) && i < f.nPins; i++) {
        const AMOVIESETUP_PIN &p = f.lpPin[i];
        hr = pMapper->RegisterPin(*f.clsID, p.strName, p.bRendered, p.bOutput, p.bZero, p.bMany,
                                  p.clsConnectsToFilter != nullptr ? *p.clsConnectsToFilter : CLSID_NULL,
                                  p.strConnectsToPin);
        for (UINT j = 0; SUCCEEDED(hr) && j < p.nMediaTypes; j++) {
            hr = pMapper->RegisterPinType(*f.clsID, p.strName, *p.lpMediaType[j].clsMajorType,
                                          *p.lpMediaType[j].clsMinorType);
        }
    }
    // Drops the entries made before the failing call, so no half-described filter remains.
    if (FAILED(hr)) {
        pMapper->UnregisterFilter(*f.clsID);
    }
    return hr;
}

HRESULT register_filters(BOOL bRegister, BOOL bMapper2)
{
    IUnknown *pUnk = nullptr;
    // The class and the interface ID are chosen by the same flag. The casts in the loop below
    // depend on this, since pUnk really holds the interface asked for here.
    HRESULT hr = CoCreateInstance(bMapper2 ? CLSID_FilterMapper2 : CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER,
                                  bMapper2 ? IID_IFilterMapper2 : IID_IFilterMapper, reinterpret_cast<void **>(&pUnk));
    if (FAILED(hr)) {
        return hr;
    }
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; i++) {
        const AMOVIESETUP_FILTER *pSetup = g_Templates[i].m_pAMovieSetup_Filter;
        // A template without filter data is a plain COM class, for which the CLSID keys are
        // enough.
        if (pSetup == nullptr) {
            continue;
        }
        hr = bMapper2 ? register_filter2(static_cast<IFilterMapper2 *>(pUnk), *pSetup, bRegister)
                      : register_filter1(static_cast<IFilterMapper *>(pUnk), *pSetup, bRegister);
    }
    pUnk->Release();
    return hr;
}

}   // namespace

LONG DShowServerLockCount()
{
    return g_lServerLocks.load();
}

// ---- class factory ----

CClassFactory::CClassFactory(const CFactoryTemplate *pTemplate) : m_pTemplate(pTemplate) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        return GetInterface(this, ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef()
{
    // Counted on the first reference, not in the constructor, and uncounted in Release when the
    // last one goes.
    if (++m_cRef == 1) {
        g_lFactories++;
    }
    return static_cast<ULONG>(m_cRef.load());
}

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    // Kept in a local because the member must not be read after the delete.
    const LONG l = --m_cRef;
    if (l == 0) {
        g_lFactories--;
        delete this;
    }
    return static_cast<ULONG>(l);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **pv)
{
    if (pv == nullptr) {
        return E_POINTER;
    }
    *pv = nullptr;
    // An aggregated object hands its outer object only its non-delegating unknown.
    if (pUnkOuter != nullptr && riid != IID_IUnknown) {
        return CLASS_E_NOAGGREGATION;
    }
    HRESULT hr = S_OK;
    // The creation function may return an object and still report a failure in hr, so both are
    // checked.
    CUnknown *pObj = m_pTemplate->m_lpfnNew(pUnkOuter, &hr);
    if (pObj == nullptr) {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        // No reference has been taken yet, so the object is deleted directly.
        delete pObj;
        return hr;
    }
    // A temporary reference held across the query. If the query succeeds, its own reference keeps
    // the object alive after the release; if it fails, the release destroys the object.
    pObj->NonDelegatingAddRef();
    hr = pObj->NonDelegatingQueryInterface(riid, pv);
    pObj->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    if (fLock) {
        g_lServerLocks++;
    } else {
        g_lServerLocks--;
    }
    return S_OK;
}

// ---- DLL entry points ----

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID)
{
    if (ulReason == DLL_PROCESS_ATTACH) {
        g_hInst = hInstance;
        // Only process attach and detach are handled, so thread notifications would be wasted
        // calls.
        DisableThreadLibraryCalls(hInstance);
    }
    if (ulReason == DLL_PROCESS_ATTACH || ulReason == DLL_PROCESS_DETACH) {
        for (int i = 0; i < g_cTemplates; i++) {
            if (g_Templates[i].m_lpfnInit != nullptr) {
                // Receives TRUE on attach and FALSE on detach. It runs under the loader lock, so
                // such a function must not load libraries or wait for threads.
                g_Templates[i].m_lpfnInit(ulReason == DLL_PROCESS_ATTACH, g_Templates[i].m_ClsID);
            }
        }
    }
    return TRUE;
}

STDAPI DShowDllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv)
{
    if (pv == nullptr) {
        return E_POINTER;
    }
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; i++) {
        if (*g_Templates[i].m_ClsID == rClsID) {
            auto *p = new (std::nothrow) CClassFactory(&g_Templates[i]);
            if (p == nullptr) {
                return E_OUTOFMEMORY;
            }
            // This reference passes to the caller and also raises the factory count that blocks
            // unloading.
            p->AddRef();
            *pv = static_cast<IClassFactory *>(p);
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DShowDllCanUnloadNow()
{
    // Pins and other CUnknown objects are in the object count, but factories are not, hence their
    // own counter.
    return DShowObjectCount() == 0 && g_lFactories.load() == 0 && g_lServerLocks.load() == 0 ? S_OK : S_FALSE;
}

// ---- registration ----

HRESULT DShowRegisterTemplates(BOOL bRegister, BOOL bMapper2)
{
    HRESULT hr = S_OK;
    if (bRegister) {
        // Stops at the first failure and leaves the keys already written in place.
        for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; i++) {
            hr = register_server(g_Templates[i]);
        }
        if (SUCCEEDED(hr)) {
            hr = register_filters(TRUE, bMapper2);
        }
        return hr;
    }
    hr = register_filters(FALSE, bMapper2);
    // Removal carries on past errors to clear as much as it can, and returns the first error met.
    for (int i = 0; i < g_cTemplates; i++) {
        const HRESULT hrKey = unregister_server(g_Templates[i]);
        if (FAILED(hrKey) && SUCCEEDED(hr)) {
            hr = hrKey;
        }
    }
    return hr;
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister)
{
    // S_FALSE, for a thread already initialised, is a success too and needs its CoUninitialize. A
    // failure must not be balanced by one.
    const HRESULT hrInit = CoInitialize(nullptr);
    IUnknown *pProbe = nullptr;
    // Created only to learn whether the newer mapper exists; if not, registration takes the
    // IFilterMapper route.
    const BOOL bMapper2 = SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                                     IID_IFilterMapper2, reinterpret_cast<void **>(&pProbe)));
    if (pProbe != nullptr) {
        pProbe->Release();
    }
    const HRESULT hr = DShowRegisterTemplates(bRegister, bMapper2);
    if (SUCCEEDED(hrInit)) {
        CoUninitialize();
    }
    return hr;
}
