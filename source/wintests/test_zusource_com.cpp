// ZuSource.dll under wine: registration with regsvr32 and its removal, the filter's entry read
// back through IFilterMapper2, the IFilterMapper fallback, unload rules, COM identity and
// aggregation, and the control calls' HRESULTs.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "dshow_base.h"
#include "viewer_fixtures.h"
#include "zusource_clsid_win.h"

namespace {

const wchar_t kClsidText[] = L"{648EFA70-D2D7-4866-8C7E-3780A5B1CE29}";

// The DLL is expected beside the test program: C:\t\tests.exe gives C:\t\ZuSource.dll. Without a
// backslash find_last_of returns npos, npos + 1 wraps to 0, and the bare file name is left.
std::wstring dll_path()
{
    wchar_t wsz[MAX_PATH];
    GetModuleFileNameW(nullptr, wsz, MAX_PATH);
    std::wstring s(wsz);
    return s.substr(0, s.find_last_of(L'\\') + 1) + L"ZuSource.dll";
}

// Returns the child's exit code, 0xFFFFFFFF when it could not be started, or 0xFFFFFFFE when it
// has not ended after 60 seconds. Both values differ from the 0 the tests expect.
DWORD run(const std::wstring &strCommand)
{
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it needs a modifiable copy.
    std::wstring str = strCommand;
    if (!CreateProcessW(nullptr, str.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return 0xFFFFFFFF;
    }
    DWORD dwCode = 0xFFFFFFFE;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &dwCode);
    }
    // CreateProcessW hands over two handles, and both must be closed; closing them does not end
    // the process.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return dwCode;
}

// /s keeps regsvr32 from showing a message box, which would hold an unattended run until the
// timeout. The quotes keep a path with spaces in one argument.
DWORD regsvr32(bool bRegister)
{
    return run(std::wstring(L"regsvr32.exe /s ") + (bRegister ? L"" : L"/u ") + L"\"" + dll_path() + L"\"");
}

// A REG_SZ value, or "<none>".
std::wstring reg_text(const std::wstring &strKey, const wchar_t *pName)
{
    wchar_t wsz[512];
    // The size is in bytes, not characters: 1024 for this buffer.
    DWORD cb = sizeof(wsz);
    if (RegGetValueW(HKEY_CLASSES_ROOT, strKey.c_str(), pName, RRF_RT_REG_SZ, nullptr, wsz, &cb) != ERROR_SUCCESS) {
        return L"<none>";
    }
    return wsz;
}

// Tells only whether the key can be opened for reading; the handle is not kept.
bool reg_key(const std::wstring &strKey)
{
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, strKey.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(h);
    return true;
}

// Cuts each character to one byte, which is right for ASCII text only. It lets gtest print the
// compared values as readable strings.
std::string narrow(const std::wstring &w)
{
    return std::string(w.begin(), w.end());
}

// The name and data stay empty when the entry is found but the property is missing or of another
// type.
struct Found {
    bool bFound = false;
    std::wstring strName;
    std::vector<BYTE> vData;   // FilterData
};

// The filter as IFilterMapper2 finds it among output pins of {MEDIATYPE_Video, GUID_NULL}
// with at least the merit.
Found find_filter(DWORD dwMerit)
{
    Found st;
    IFilterMapper2 *pMapper = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void **>(&pMapper)))) {
        return st;
    }
    // One pair of major type and subtype; GUID_NULL as subtype leaves the subtype open.
    const GUID aTypes[2] = {MEDIATYPE_Video, GUID_NULL};
    IEnumMoniker *pEnum = nullptr;
    // Asks for filters with an output pin of this type and puts no condition on input pins. The
    // pointer is tested besides the HRESULT, so a success without an enumerator counts as not
    // found.
    if (SUCCEEDED(pMapper->EnumMatchingFilters(&pEnum, 0, FALSE, dwMerit, FALSE, 0, nullptr, nullptr, nullptr, FALSE,
                                               TRUE, 1, aTypes, nullptr, nullptr)) &&
        pEnum != nullptr) {
        IMoniker *pMoniker = nullptr;
        // The limit of 1000 ends the loop even if the enumerator never reports its end.
        for (int i = 0; i < 1000 && pEnum->Next(1, &pMoniker, nullptr) == S_OK; i++) {
            IPropertyBag *pBag = nullptr;
            if (SUCCEEDED(pMoniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void **>(&pBag)))) {
                VARIANT v;
                VariantInit(&v);
                // The variant's type is checked before bstrVal is read, since the members share
                // storage. Case is ignored because the hexadecimal digits of a CLSID may be
                // written either way.
                if (SUCCEEDED(pBag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR && _wcsicmp(v.bstrVal, kClsidText) == 0) {
                    st.bFound = true;
                    VARIANT vName;
                    VariantInit(&vName);
                    if (SUCCEEDED(pBag->Read(L"FriendlyName", &vName, nullptr)) && vName.vt == VT_BSTR) {
                        st.strName = vName.bstrVal;
                    }
                    // VariantClear frees the string, so the name had to be copied before it.
                    VariantClear(&vName);
                    VARIANT vData;
                    VariantInit(&vData);
                    if (SUCCEEDED(pBag->Read(L"FilterData", &vData, nullptr)) && vData.vt == (VT_ARRAY | VT_UI1)) {
                        void *pv = nullptr;
                        SafeArrayAccessData(vData.parray, &pv);
                        // The array holds single bytes, so the element count of its first
                        // dimension is the length in bytes. The copy is made while the array is
                        // locked and before VariantClear destroys it.
                        st.vData.assign(static_cast<BYTE *>(pv), static_cast<BYTE *>(pv) + vData.parray->rgsabound[0].cElements);
                        SafeArrayUnaccessData(vData.parray);
                    }
                    VariantClear(&vData);
                }
                VariantClear(&v);
                pBag->Release();
            }
            pMoniker->Release();
        }
        pEnum->Release();
    }
    pMapper->Release();
    return st;
}

// Reads four bytes in the machine's order; memcpy needs no alignment. An offset too near the end
// gives 0: with 16 bytes, offset 12 is read but offset 16 is not.
DWORD dword_at(const std::vector<BYTE> &v, size_t ulOff)
{
    DWORD dw = 0;
    if (ulOff + 4 <= v.size()) {
        memcpy(&dw, v.data() + ulOff, 4);
    }
    return dw;
}

class Com : public ::testing::Test {
protected:
    // SUCCEEDED also accepts S_FALSE, which still has to be balanced by CoUninitialize. Objects
    // local to a test body are destroyed before TearDown, so COM is still up for their clean-up.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(Com, Regsvr32RoundTripAndTheFilterEntry)
{
    ASSERT_EQ(regsvr32(true), 0u);
    const std::wstring strKey = std::wstring(L"CLSID\\") + kClsidText;
    EXPECT_EQ(narrow(reg_text(strKey, nullptr)), "Quarel Streaming Source");
    // Windows paths ignore case, so the registered path may differ from dll_path() in case only.
    EXPECT_EQ(_wcsicmp(reg_text(strKey + L"\\InprocServer32", nullptr).c_str(), dll_path().c_str()), 0)
        << narrow(reg_text(strKey + L"\\InprocServer32", nullptr));
    EXPECT_EQ(narrow(reg_text(strKey + L"\\InprocServer32", L"ThreadingModel")), "Both");

    const Found st = find_filter(QUAREL_SOURCE_MERIT);
    ASSERT_TRUE(st.bFound);
    EXPECT_EQ(narrow(st.strName), "Quarel Streaming Source");
    // The registered data: version 2, the merit, one pin, an output pin with one type.
    ASSERT_GE(st.vData.size(), 16u);
    EXPECT_EQ(dword_at(st.vData, 0), 2u);
    EXPECT_EQ(dword_at(st.vData, 4), static_cast<DWORD>(QUAREL_SOURCE_MERIT));
    EXPECT_EQ(dword_at(st.vData, 8), 1u);
    // The pin's record starts after the 16-byte header, so its flags are at 20 and its type count
    // at 28. The size check above covers the header only; for shorter data dword_at gives 0 and
    // these two expectations fail.
    EXPECT_EQ(dword_at(st.vData, 16 + 4), static_cast<DWORD>(REG_PINFLAG_B_OUTPUT));
    EXPECT_EQ(dword_at(st.vData, 16 + 12), 1u);
    // A threshold one above the registered merit must leave the filter out, which shows that the
    // stored merit is the one the mapper compares.
    EXPECT_FALSE(find_filter(QUAREL_SOURCE_MERIT + 1).bFound);
    EXPECT_TRUE(reg_key(L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + std::wstring(kClsidText)));

    ASSERT_EQ(regsvr32(false), 0u);
    EXPECT_FALSE(reg_key(strKey));
    // A threshold of 0 excludes nothing by merit, so not finding the filter means its entry is
    // gone.
    EXPECT_FALSE(find_filter(0).bFound);
    EXPECT_FALSE(reg_key(L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + std::wstring(kClsidText)));
}

// The same templates through the legacy mapper, as the helper falls back to it.
TEST_F(Com, LegacyFilterMapperFallback)
{
    // This runs in the test's own process, without regsvr32 or the DLL.
    ASSERT_EQ(DShowRegisterTemplates(TRUE, FALSE), S_OK);
    const std::wstring strKey = std::wstring(L"CLSID\\") + kClsidText;
    EXPECT_EQ(narrow(reg_text(strKey, nullptr)), "Quarel Streaming Source");
    EXPECT_TRUE(reg_key(std::wstring(L"Filter\\") + kClsidText));
    // Here the pins and their types are nested keys below the CLSID, not one block of binary data,
    // so each level can be checked by name.
    EXPECT_TRUE(reg_key(strKey + L"\\Pins\\Output"));
    EXPECT_TRUE(reg_key(strKey + L"\\Pins\\Output\\Types\\{73646976-0000-0010-8000-00AA00389B71}"));
    ASSERT_EQ(DShowRegisterTemplates(FALSE, FALSE), S_OK);
    EXPECT_FALSE(reg_key(strKey));
    EXPECT_FALSE(reg_key(std::wstring(L"Filter\\") + kClsidText));
}

// A minimal outer object that aggregates the filter.
class Outer : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        // Other interfaces come from the inner object's own unknown, so m_pInner must be set
        // before this is reached.
        return m_pInner->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    // The count never deletes the object, because the test keeps it on the stack.
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    IUnknown *m_pInner = nullptr;
    std::atomic<ULONG> m_cRef{1};
};

struct Registered {
    // EXPECT is used because gtest's ASSERT returns from the function, which a constructor does
    // not allow. The destructor also unregisters when an ASSERT leaves the test early.
    Registered() { EXPECT_EQ(regsvr32(true), 0u); }
    ~Registered() { regsvr32(false); }
};

TEST_F(Com, IdentityAggregationAndUnload)
{
    Registered reg;
    // The test's own reference keeps the DLL mapped, so pfCanUnload stays callable even if COM
    // lets its reference go.
    HMODULE hDll = LoadLibraryW(dll_path().c_str());
    ASSERT_NE(hDll, nullptr);
    auto pfCanUnload = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(hDll, "DllCanUnloadNow")));
    ASSERT_NE(pfCanUnload, nullptr);

    IBaseFilter *pFilter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QuarelStreamSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void **>(&pFilter)),
              S_OK);
    EXPECT_EQ(pfCanUnload(), S_FALSE);
    IQuarelStreamSourceControl *pControl = nullptr;
    IQuarelStreamSourceExtraControl *pExtra = nullptr;
    ASSERT_EQ(pFilter->QueryInterface(IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl)), S_OK);
    ASSERT_EQ(pFilter->QueryInterface(IID_IQuarelStreamSourceExtraControl, reinterpret_cast<void **>(&pExtra)), S_OK);
    IUnknown *apUnk[3] = {};
    pFilter->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&apUnk[0]));
    pControl->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&apUnk[1]));
    pExtra->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&apUnk[2]));
    // COM identity: asking any interface of one object for IUnknown must give the same pointer.
    EXPECT_EQ(apUnk[0], apUnk[1]);
    EXPECT_EQ(apUnk[0], apUnk[2]);
    for (IUnknown *p : apUnk) {
        p->Release();
    }
    CLSID clsid{};
    EXPECT_EQ(pFilter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_QuarelStreamSource);
    void *pv = nullptr;
    EXPECT_EQ(pFilter->QueryInterface(IID_IMemInputPin, &pv), E_NOINTERFACE);
    pExtra->Release();
    pControl->Release();
    // The other interfaces are released first, so 0 here shows that no reference was left over.
    // Only then may the DLL report that it can unload.
    EXPECT_EQ(pFilter->Release(), 0u);
    EXPECT_EQ(pfCanUnload(), S_OK);

    // Aggregated: the outer object's unknown is every interface's unknown.
    Outer stOuter;
    // COM lets an aggregating caller ask for IUnknown only, so another interface has to be
    // refused.
    EXPECT_EQ(CoCreateInstance(CLSID_QuarelStreamSource, &stOuter, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &pv),
              CLASS_E_NOAGGREGATION);
    // This is the inner object's own unknown, which controls its lifetime; the outer object has to
    // keep it and release it last.
    ASSERT_EQ(CoCreateInstance(CLSID_QuarelStreamSource, &stOuter, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void **>(&stOuter.m_pInner)),
              S_OK);
    ASSERT_EQ(stOuter.QueryInterface(IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl)), S_OK);
    IUnknown *pOuterSeen = nullptr;
    pControl->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&pOuterSeen));
    EXPECT_EQ(pOuterSeen, static_cast<IUnknown *>(&stOuter));
    pOuterSeen->Release();
    pControl->Release();
    EXPECT_EQ(stOuter.m_pInner->Release(), 0u);

    // A lock on the server keeps it loaded.
    IClassFactory *pFactory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_QuarelStreamSource, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void **>(&pFactory)),
              S_OK);
    // The lock belongs to the server, not to this factory object: it outlasts the factory's
    // release, and another factory object takes it back below.
    pFactory->LockServer(TRUE);
    pFactory->Release();
    EXPECT_EQ(pfCanUnload(), S_FALSE);
    ASSERT_EQ(CoGetClassObject(CLSID_QuarelStreamSource, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void **>(&pFactory)),
              S_OK);
    pFactory->LockServer(FALSE);
    pFactory->Release();
    EXPECT_EQ(pfCanUnload(), S_OK);
    // Released only after the last call through pfCanUnload, whose code lies in the DLL.
    FreeLibrary(hDll);
}

TEST_F(Com, ControlCallResults)
{
    Registered reg;
    IBaseFilter *pFilter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_QuarelStreamSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void **>(&pFilter)),
              S_OK);
    IQuarelStreamSourceControl *pControl = nullptr;
    IQuarelStreamSourceExtraControl *pExtra = nullptr;
    pFilter->QueryInterface(IID_IQuarelStreamSourceControl, reinterpret_cast<void **>(&pControl));
    pFilter->QueryInterface(IID_IQuarelStreamSourceExtraControl, reinterpret_cast<void **>(&pExtra));

    // Level 0: the filter shows no message box.
    ViewerParam stParam = viewtest::good_param(0);
    ViewerCallback stCallback{};
    // Each pointer is passed as null in turn with the other one valid, so neither check can hide
    // the other.
    EXPECT_EQ(pControl->iStartStreamSource(nullptr, &stCallback), E_INVALIDARG);
    EXPECT_EQ(pControl->iStartStreamSource(&stParam, nullptr), E_INVALIDARG);
    EXPECT_EQ(pExtra->iSetExtraParam(nullptr), E_INVALIDARG);
    EXPECT_EQ(pExtra->iChangeParam(nullptr), E_INVALIDARG);
    EXPECT_EQ(pControl->iStartRecording(), S_OK);   // no viewer
    EXPECT_EQ(pControl->iTermRecording(), S_OK);
    EXPECT_EQ(pExtra->iChangeParam(&stParam), S_OK);
    ViewerExParam stEx{0, 0, 1, VIEWER_PARAM_GIVEN};
    EXPECT_EQ(pExtra->iSetExtraParam(&stEx), S_OK);

    // Nobody listens on the camera's port: the media configuration fails, the viewer stays
    // (a second start is refused) until the stop.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname tells which.
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int iLen = sizeof(stAddr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)), 0);
    getsockname(s, reinterpret_cast<sockaddr *>(&stAddr), &iLen);
    closesocket(s);   // a port that was just free
    char acUrl[64];
    snprintf(acUrl, sizeof(acUrl), "rtsp://127.0.0.1:%u/stream", ntohs(stAddr.sin_port));
    VT_TEXT(stParam, Url, acUrl);
    EXPECT_EQ(pControl->iStartStreamSource(&stParam, &stCallback), E_FAIL);
    EXPECT_EQ(pControl->iStartStreamSource(&stParam, &stCallback), E_FAIL);
    IEnumPins *pEnum = nullptr;
    IPin *pPin = nullptr;
    ASSERT_EQ(pFilter->EnumPins(&pEnum), S_OK);
    // S_FALSE means fewer pins than asked for, so there is no pin to release.
    EXPECT_EQ(pEnum->Next(1, &pPin, nullptr), S_FALSE);   // no pins
    pEnum->Release();
    EXPECT_EQ(pControl->iStopStreamSource(), S_OK);
    // A stop with nothing running also succeeds, so callers need not track the state.
    EXPECT_EQ(pControl->iStopStreamSource(), S_OK);

    // Paused, the live source says it cannot cue.
    FILTER_STATE st = State_Running;
    EXPECT_EQ(pFilter->Pause(), S_OK);
    // The timeout of 0 asks without waiting. VFW_S_CANT_CUE is a success code, so SUCCEEDED alone
    // could not tell it from S_OK.
    EXPECT_EQ(pFilter->GetState(0, &st), VFW_S_CANT_CUE);
    EXPECT_EQ(st, State_Paused);
    EXPECT_EQ(pFilter->Stop(), S_OK);
    EXPECT_EQ(pFilter->GetState(0, &st), S_OK);
    EXPECT_EQ(st, State_Stopped);

    pExtra->Release();
    pControl->Release();
    EXPECT_EQ(pFilter->Release(), 0u);
}

}   // namespace
