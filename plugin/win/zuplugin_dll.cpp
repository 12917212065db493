// ZuPlugin.dll's entries: DllMain, the two class factories, DllGetClassObject, DllCanUnloadNow,
// and the registration of the type library and of the registry table (control_reg.h).
#include "zuplugin.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "control_reg.h"

// Gives COM its way into the module: it hands out factories, counts what keeps the DLL loaded and
// writes or removes the registry entries. DllMain stores the module handle first, and the path
// lookups depend on it. A class request goes from DllGetClassObject to one of two static factories
// and on to the create function that factory was given. Registration does the type library before
// the class keys and stops at the first error, without rolling back what is already written.
HINSTANCE g_hZuModule = nullptr;

// These ids identify the classes and interfaces to COM. The library and interface ids have to
// equal those in the embedded type library, or the lookups by id fail.
const CLSID CLSID_velmar = {0xE6593C73, 0xD3E1, 0x4735, {0x81, 0xFA, 0xC1, 0x21, 0x2B, 0xE9, 0xAD, 0x81}};
const CLSID CLSID_velmarPropPage = {0x44ABE7BA, 0x4D76, 0x4319, {0xA2, 0xD2, 0xAF, 0xB1, 0x79, 0x82, 0x30, 0x92}};
const IID LIBID_velmarLib = {0x231DA0A2, 0x25E6, 0x4536, {0x8D, 0xC6, 0xD6, 0x2D, 0x9B, 0x7D, 0x06, 0xDC}};
const IID DIID__Dvelmar = {0x32E4A3F6, 0x5782, 0x4C81, {0xAE, 0x5C, 0x0D, 0xFF, 0x60, 0xBC, 0x67, 0x22}};
const IID DIID__DvelmarEvents = {0x0BAC74CB, 0xC3AC, 0x4C7E, {0xB4, 0x0D, 0x21, 0x14, 0xDB, 0x1F, 0xF4, 0xFF}};

namespace {

// Counts controls, pages and whatever else calls vZuObjectUp; each call needs one matching
// vZuObjectDown.
std::atomic<long> g_lObjects{0};
std::atomic<long> g_lLocks{0};

// A class factory; static, so its own references do not keep the module.
class ZuFactory final : public IClassFactory {
public:
    // The function pointer is all that sets the two factories apart.
    explicit ZuFactory(HRESULT (*pfCreate)(REFIID, void **)) : m_pfCreate(pfCreate) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            // No AddRef, since the factory is static and its count means nothing.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed answers: a caller never sees 0, and nothing is deleted.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown *pOuter, REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        // An outer object is refused because the created objects have no separate inner IUnknown
        // to offer. On that path the output stays null.
        return pOuter != nullptr ? CLASS_E_NOAGGREGATION : m_pfCreate(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL bLock) override
    {
        vZuLock(bLock != FALSE);
        return S_OK;
    }

private:
    HRESULT (*m_pfCreate)(REFIID, void **);
};

ZuFactory g_stControlFactory(hrZuCreateControl);
ZuFactory g_stPageFactory(hrZuCreatePage);

// The module's full path. 0; -1 when it does not fit.
int iModulePath(char *pcOut, DWORD ulSize)
{
    const DWORD ul = GetModuleFileNameA(g_hZuModule, pcOut, ulSize);
    // A path that does not fit is cut and the buffer size returned, so with 260 bytes a result of
    // 260 means failure and 259 is the longest path accepted.
    return ul > 0 && ul < ulSize ? 0 : -1;
}

// A test seam: ZUPLUGIN_REG_FAULT=typelib or =class makes that step of (un)registration fail,
// so that a test sees the SELFREG codes without breaking the registry.
bool bFault(const char *pcStep)
{
    const char *pc = getenv("ZUPLUGIN_REG_FAULT");
    return pc != nullptr && strcmp(pc, pcStep) == 0;
}

HRESULT hrRegisterTypeLib(const char *pcModule)
{
    if (bFault("typelib")) {
        return SELFREG_E_TYPELIB;
    }
    wchar_t awcPath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, pcModule, -1, awcPath, MAX_PATH) == 0) {
        return SELFREG_E_TYPELIB;
    }
    ITypeLib *pLib = nullptr;
    // Loading with REGKIND_REGISTER also writes the registry entries; the library itself is not
    // needed afterwards, so its reference is dropped at once.
    if (FAILED(LoadTypeLibEx(awcPath, REGKIND_REGISTER, &pLib))) {
        return SELFREG_E_TYPELIB;
    }
    pLib->Release();
    return S_OK;
}

HRESULT hrRegisterClasses(const char *pcModule)
{
    if (bFault("class")) {
        return SELFREG_E_CLASS;
    }
    for (size_t i = 0; i < g_ulControlRegCount; ++i) {
        const ControlRegEntry &e = g_astControlReg[i];
        // Twice MAX_PATH, 520 bytes, leaves room for text around a full module path. An entry that
        // still does not fit ends the registration.
        char acData[2 * MAX_PATH];
        if (iControlRegExpand(e.pcData, pcModule, acData, sizeof(acData)) < 0) {
            return SELFREG_E_CLASS;
        }
        HKEY hKey = nullptr;
        if (RegCreateKeyExA(HKEY_CLASSES_ROOT, e.pcKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr) !=
            ERROR_SUCCESS) {
            return SELFREG_E_CLASS;
        }
        // The size of a REG_SZ value includes the terminator: "abc" is stored as 4 bytes.
        const LONG l = RegSetValueExA(hKey, e.pcName, 0, REG_SZ, reinterpret_cast<const BYTE *>(acData),
                                      static_cast<DWORD>(strlen(acData) + 1));
        // Closed before the result is checked, so a failed write does not leave the key open.
        RegCloseKey(hKey);
        if (l != ERROR_SUCCESS) {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

}  // namespace

void vZuObjectUp(void)
{
    ++g_lObjects;
}

void vZuObjectDown(void)
{
    --g_lObjects;
}

void vZuLock(bool bLock)
{
    if (bLock) {
        ++g_lLocks;
    } else {
        --g_lLocks;
    }
}

// REGKIND_NONE loads the library without touching the registry, so the control can describe itself
// even where registration of the library was not done.
HRESULT hrZuLoadTypeLib(ITypeLib **ppLib)
{
    char acModule[MAX_PATH];
    wchar_t awcPath[MAX_PATH];
    if (iModulePath(acModule, sizeof(acModule)) < 0 || MultiByteToWideChar(CP_ACP, 0, acModule, -1, awcPath, MAX_PATH) == 0) {
        return E_FAIL;
    }
    return LoadTypeLibEx(awcPath, REGKIND_NONE, ppLib);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD ulReason, LPVOID)
{
    if (ulReason == DLL_PROCESS_ATTACH) {
        g_hZuModule = hInstance;
        // DllMain acts on process attach alone, so the notices for each thread's start and end can
        // be switched off.
        DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

// Clears the output before comparing ids, so an unknown class leaves null along with its error.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (rclsid == CLSID_velmar) {
        return g_stControlFactory.QueryInterface(riid, ppv);
    }
    if (rclsid == CLSID_velmarPropPage) {
        return g_stPageFactory.QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT WINAPI DllCanUnloadNow(void)
{
    // S_FALSE keeps the DLL loaded. Factories held by a client do not count here; a client that
    // wants to keep one calls LockServer.
    return g_lObjects.load() == 0 && g_lLocks.load() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT WINAPI DllRegisterServer(void)
{
    char acModule[MAX_PATH];
    if (iModulePath(acModule, sizeof(acModule)) < 0) {
        return SELFREG_E_CLASS;
    }
    const HRESULT hr = hrRegisterTypeLib(acModule);
    // When the type library fails, the class keys are not written.
    return FAILED(hr) ? hr : hrRegisterClasses(acModule);
}

extern "C" HRESULT WINAPI DllUnregisterServer(void)
{
    if (bFault("typelib") ||
        FAILED(UnRegisterTypeLib(LIBID_velmarLib, 1, 0, LOCALE_NEUTRAL, sizeof(void *) == 8 ? SYS_WIN64 : SYS_WIN32))) {
        return SELFREG_E_TYPELIB;
    }
    if (bFault("class")) {
        return SELFREG_E_CLASS;
    }
    for (size_t i = 0; i < g_ulControlRegRootCount; ++i) {
        const LONG l = RegDeleteTreeA(HKEY_CLASSES_ROOT, g_apcControlRegRoots[i]);
        // A key that is already absent counts as removed, so a partly registered control can still
        // be cleared.
        if (l != ERROR_SUCCESS && l != ERROR_FILE_NOT_FOUND) {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}
