// ZuPlugin.dll under wine: regsvr32 writes and removes the identity table and the type library,
// the SELFREG failures, DllCanUnloadNow; and a page-like container (client and in-place sites, a
// property bag) that embeds the control by ProgID with param elements, reads the message boxes
// it shows (dialog class #32770) and closes them.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <ocidl.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control_reg.h"

namespace {

const CLSID kClsid = {0xE6593C73, 0xD3E1, 0x4735, {0x81, 0xFA, 0xC1, 0x21, 0x2B, 0xE9, 0xAD, 0x81}};
const IID kLibId = {0x231DA0A2, 0x25E6, 0x4536, {0x8D, 0xC6, 0xD6, 0x2D, 0x9B, 0x7D, 0x06, 0xDC}};
const IID kDispIid = {0x32E4A3F6, 0x5782, 0x4C81, {0xAE, 0x5C, 0x0D, 0xFF, 0x60, 0xBC, 0x67, 0x22}};

std::string strWinPath(const std::string &strUnix)
{
    std::string s = "Z:" + strUnix;
    for (char &c : s) {
        c = c == '/' ? '\\' : c;
    }
    return s;
}
const std::string kDll = strWinPath(QC_ZUPLUGIN_DLL);
const std::string kSourceDll = strWinPath(QC_ZUSOURCE_DLL);

// The RTSP port of the `server` that zusource_live.py started, which it passes as the first
// plain argument (gtest leaves arguments that are not its flags in place); 0 without it.
int iLiveRtspPort()
{
    for (int i = 1; i < __argc; i++) {
        const int iPort = atoi(__argv[i]);
        if (iPort > 0 && iPort < 65536) {
            return iPort;
        }
    }
    return 0;
}

// Established TCP connections of this machine to the loopback port (the source's RTSP
// connection; the source closes it when it stops, after the TEARDOWN).
int iConnectionsTo(int iPort)
{
    // The table is the whole host's (wine reads it from Linux): right after the native tests it
    // holds thousands of closing connections, so the buffer grows to the size asked for.
    std::vector<unsigned char> buf(1 << 16);
    ULONG ulSize = static_cast<ULONG>(buf.size());
    DWORD dwRet = ERROR_INSUFFICIENT_BUFFER;
    for (int i = 0; i < 4 && dwRet == ERROR_INSUFFICIENT_BUFFER; i++) {
        buf.resize(std::max<size_t>(buf.size(), ulSize) + 4096);
        ulSize = static_cast<ULONG>(buf.size());
        dwRet = GetTcpTable(reinterpret_cast<MIB_TCPTABLE *>(buf.data()), &ulSize, FALSE);
    }
    if (dwRet != NO_ERROR) {
        return -1;
    }
    const auto *pst = reinterpret_cast<const MIB_TCPTABLE *>(buf.data());
    int iCount = 0;
    for (DWORD i = 0; i < pst->dwNumEntries; i++) {
        const MIB_TCPROW &row = pst->table[i];
        iCount += row.dwState == MIB_TCP_STATE_ESTAB && ntohs(static_cast<u_short>(row.dwRemotePort)) == iPort;
    }
    return iCount;
}

int iRun(const std::string &strCmd)
{
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::string s = strCmd;
    if (!CreateProcessA(nullptr, s.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD ul = 99;
    GetExitCodeProcess(pi.hProcess, &ul);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(ul);
}

bool bKeyExists(const char *pcKey)
{
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, pcKey, 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(h);
    return true;
}

std::string strRegValue(const char *pcKey, const char *pcName)
{
    char ac[1024] = "";
    DWORD ul = sizeof(ac);
    if (RegGetValueA(HKEY_CLASSES_ROOT, pcKey, pcName, RRF_RT_REG_SZ, nullptr, ac, &ul) != ERROR_SUCCESS) {
        return "<none>";
    }
    return ac;
}

// Reads and closes every dialog (#32770) of this process: "title|text" per box, in order.
class BoxReader {
public:
    BoxReader() : m_thread([this] { run(); }) {}
    ~BoxReader()
    {
        m_bStop = true;
        m_thread.join();
    }
    std::vector<std::string> boxes()
    {
        std::lock_guard<std::mutex> l(m_mtx);
        return m_v;
    }

private:
    static BOOL CALLBACK bChild(HWND h, LPARAM lp)
    {
        char ac[4096] = "";
        char acClass[32] = "";
        GetClassNameA(h, acClass, sizeof(acClass));
        GetWindowTextA(h, ac, sizeof(ac));
        auto *ps = reinterpret_cast<std::string *>(lp);
        if (_stricmp(acClass, "Static") == 0 && strlen(ac) > ps->size()) {
            *ps = ac;
        }
        return TRUE;
    }
    static BOOL CALLBACK bTop(HWND h, LPARAM lp)
    {
        auto *p = reinterpret_cast<BoxReader *>(lp);
        DWORD ulPid = 0;
        GetWindowThreadProcessId(h, &ulPid);
        char acClass[32] = "";
        GetClassNameA(h, acClass, sizeof(acClass));
        if (ulPid != GetCurrentProcessId() || strcmp(acClass, "#32770") != 0 || !IsWindowVisible(h)) {
            return TRUE;
        }
        if (p->m_setSeen.count(h) != 0) {
            // Closed already: a message wakes the dialog's modal loop, which otherwise notices
            // its end only with the next message that happens to come (seconds under wine).
            PostMessageA(h, WM_NULL, 0, 0);
            return TRUE;
        }
        p->m_setSeen.insert(h);
        char acTitle[256] = "";
        GetWindowTextA(h, acTitle, sizeof(acTitle));
        std::string strText;
        EnumChildWindows(h, bChild, reinterpret_cast<LPARAM>(&strText));
        {
            std::lock_guard<std::mutex> l(p->m_mtx);
            p->m_v.push_back(std::string(acTitle) + "|" + strText);
        }
        PostMessageA(h, WM_COMMAND, IDOK, 0);
        return TRUE;
    }
    void run()
    {
        while (!m_bStop) {
            EnumWindows(bTop, reinterpret_cast<LPARAM>(this));
            Sleep(20);
        }
    }
    std::atomic<bool> m_bStop{false};
    std::mutex m_mtx;
    std::vector<std::string> m_v;
    std::set<HWND> m_setSeen;
    std::thread m_thread;
};

HWND g_hHost = nullptr;   // made and destroyed by the fixture

// The page: a property bag of params, and the client and in-place sites over a host window.
class Page final : public IOleClientSite, public IOleInPlaceSite, public IPropertyBag {
public:
    // The page's window is the test's one host window (a top-level window costs about 2 s to
    // take down under wine).
    explicit Page(std::map<std::wstring, std::wstring> mapParams) : m_hWnd(g_hHost), m_map(std::move(mapParams)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
            *ppv = static_cast<IOleClientSite *>(this);
        } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
            *ppv = static_cast<IOleInPlaceSite *>(this);
        } else if (riid == IID_IPropertyBag) {
            *ppv = static_cast<IPropertyBag *>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker **) override { return E_NOTIMPL; }
    STDMETHODIMP GetContainer(IOleContainer **pp) override
    {
        *pp = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    STDMETHODIMP GetWindow(HWND *ph) override
    {
        *ph = m_hWnd;
        return S_OK;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame **ppFrame, IOleInPlaceUIWindow **ppDoc, LPRECT pPos, LPRECT pClip,
                                  LPOLEINPLACEFRAMEINFO) override
    {
        *ppFrame = nullptr;
        *ppDoc = nullptr;
        *pPos = *pClip = RECT{10, 10, 330, 250};
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }
    // An absent param fails the read, as a page without that param element does.
    STDMETHODIMP Read(LPCOLESTR pszName, VARIANT *pv, IErrorLog *) override
    {
        auto it = m_map.find(pszName);
        if (it == m_map.end()) {
            return E_INVALIDARG;
        }
        VariantClear(pv);
        pv->vt = VT_BSTR;
        pv->bstrVal = SysAllocString(it->second.c_str());
        return S_OK;
    }
    STDMETHODIMP Write(LPCOLESTR, VARIANT *) override { return S_OK; }

    HWND m_hWnd;
    std::map<std::wstring, std::wstring> m_map;
};

std::wstring ws(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

class ZuPlugin : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
        ASSERT_EQ(iRun("regsvr32.exe /s \"" + kDll + "\""), 0);
        g_hHost = CreateWindowExA(0, "STATIC", "page", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(g_hHost, nullptr);
    }
    void TearDown() override
    {
        DestroyWindow(g_hHost);
        g_hHost = nullptr;
        OleUninitialize();
    }

    // Embeds a control by ProgID with the params, loads them (and a second bag when given),
    // activates it in place. A box the control shows on this thread is read and closed before
    // this returns.
    IOleObject *embed(Page &page, IPropertyBag *pSecond = nullptr, bool bActivate = true)
    {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"VELMAR.velmarCtrl.1", &clsid), S_OK);
        IOleObject *pObj = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject, reinterpret_cast<void **>(&pObj)),
                  S_OK);
        if (pObj == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(pObj->SetClientSite(&page), S_OK);
        IPersistPropertyBag *pBag = nullptr;
        EXPECT_EQ(pObj->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void **>(&pBag)), S_OK);
        EXPECT_EQ(pBag->Load(&page, nullptr), S_OK);
        if (pSecond != nullptr) {
            EXPECT_EQ(pBag->Load(pSecond, nullptr), S_OK);
        }
        pBag->Release();
        if (!bActivate) {
            return pObj;
        }
        RECT st{10, 10, 330, 250};
        EXPECT_EQ(pObj->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &page, 0, page.m_hWnd, &st), S_OK);
        return pObj;
    }
    // The control's own window (null when it has none).
    static HWND window_of(IOleObject *pObj)
    {
        IOleWindow *pWin = nullptr;
        HWND h = nullptr;
        if (SUCCEEDED(pObj->QueryInterface(IID_IOleWindow, reinterpret_cast<void **>(&pWin)))) {
            pWin->GetWindow(&h);
            pWin->Release();
        }
        return h;
    }
    static void destroy(IOleObject *pObj)
    {
        pObj->Close(OLECLOSE_NOSAVE);
        pObj->SetClientSite(nullptr);
        EXPECT_EQ(pObj->Release(), 0u);
    }
};

TEST_F(ZuPlugin, RegistrationWritesAndRemovesTheIdentity)
{
    for (size_t i = 0; i < g_ulControlRegCount; ++i) {
        const ControlRegEntry &e = g_astControlReg[i];
        char ac[1024];
        iControlRegExpand(e.pcData, kDll.c_str(), ac, sizeof(ac));
        EXPECT_EQ(strRegValue(e.pcKey, e.pcName), std::string(ac)) << e.pcKey;
    }
    EXPECT_TRUE(bKeyExists("TypeLib\\{231DA0A2-25E6-4536-8DC6-D62D9B7D06DC}\\1.0"));
    ITypeLib *pLib = nullptr;
    ASSERT_EQ(LoadRegTypeLib(kLibId, 1, 0, LOCALE_NEUTRAL, &pLib), S_OK);
    ITypeInfo *pInfo = nullptr;
    ASSERT_EQ(pLib->GetTypeInfoOfGuid(kDispIid, &pInfo), S_OK);
    OLECHAR acName[] = L"AboutBox";
    LPOLESTR pName = acName;
    DISPID lId = 0;
    EXPECT_EQ(pInfo->GetIDsOfNames(&pName, 1, &lId), S_OK);
    EXPECT_EQ(lId, -552);
    pInfo->Release();
    pLib->Release();

    ASSERT_EQ(iRun("regsvr32.exe /u /s \"" + kDll + "\""), 0);
    for (size_t i = 0; i < g_ulControlRegRootCount; ++i) {
        EXPECT_FALSE(bKeyExists(g_apcControlRegRoots[i])) << g_apcControlRegRoots[i];
    }
    EXPECT_FALSE(bKeyExists("TypeLib\\{231DA0A2-25E6-4536-8DC6-D62D9B7D06DC}\\1.0"));
}

TEST_F(ZuPlugin, EntriesFailuresAndUnloading)
{
    HMODULE h = LoadLibraryA(kDll.c_str());
    ASSERT_NE(h, nullptr);
    // Through void * : FARPROC's own type says nothing about the entries' signatures.
    auto pfReg = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(h, "DllRegisterServer")));
    auto pfUnreg = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(h, "DllUnregisterServer")));
    auto pfCanUnload = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(h, "DllCanUnloadNow")));
    auto pfGet = reinterpret_cast<HRESULT(WINAPI *)(REFCLSID, REFIID, void **)>(
        reinterpret_cast<void *>(GetProcAddress(h, "DllGetClassObject")));
    ASSERT_TRUE(pfReg && pfUnreg && pfCanUnload && pfGet);
    const struct {
        const char *pcFault;
        HRESULT hr;
    } kFaults[] = {{"typelib", SELFREG_E_TYPELIB}, {"class", SELFREG_E_CLASS}};
    for (const auto &f : kFaults) {
        SetEnvironmentVariableA("ZUPLUGIN_REG_FAULT", f.pcFault);
        _putenv_s("ZUPLUGIN_REG_FAULT", f.pcFault);
        EXPECT_EQ(pfReg(), f.hr) << f.pcFault;
        EXPECT_EQ(pfUnreg(), f.hr) << f.pcFault;
    }
    _putenv_s("ZUPLUGIN_REG_FAULT", "");
    EXPECT_EQ(pfReg(), S_OK);

    EXPECT_EQ(pfCanUnload(), S_OK);
    IClassFactory *pFactory = nullptr;
    ASSERT_EQ(pfGet(kClsid, IID_IClassFactory, reinterpret_cast<void **>(&pFactory)), S_OK);
    IUnknown *pA = nullptr, *pB = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void **>(&pA)), S_OK);
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void **>(&pB)), S_OK);
    EXPECT_EQ(pfCanUnload(), S_FALSE);
    pA->Release();
    EXPECT_EQ(pfCanUnload(), S_FALSE);   // the second control still lives
    pB->Release();
    EXPECT_EQ(pfCanUnload(), S_OK);
    pFactory->LockServer(TRUE);
    EXPECT_EQ(pfCanUnload(), S_FALSE);
    pFactory->LockServer(FALSE);
    EXPECT_EQ(pfCanUnload(), S_OK);
    FreeLibrary(h);
}

// The param cases: the level-5 dump, shown once at the first exchange (before any window),
// shows what each rule stored. A message box costs about 2 s under wine, so each control
// carries several cases; the rules' every bound is tested natively as well.
TEST_F(ZuPlugin, ParamCasesThroughTheDump)
{
    const std::string a64(64, 'a'), a65(65, 'a');
    using Params = std::map<std::wstring, std::wstring>;
    const struct {
        Params mapParams;
        std::vector<std::string> vExpect;   // lines of the dump
    } kCases[] = {
        // iMode absent; an 11-character integer; a 64-character address; a 7-character colour;
        // an empty text (as absent).
        {{{L"iProtocol", L"-2147483648"}, {L"caSourceAddress", ws(a64)}, {L"caFdColor", L"#00FF00"}, {L"caUrl", L""}},
         {"caSourceAddress=" + a64 + "\n", "\niProtocol=-2147483648\n", "\ncaFdColor=#00FF00\n", "\ncaUrl=\n"}},
        // iMode 3; 12 characters; 65; 8: each too long, so empty or 0.
        {{{L"iMode", L"3"}, {L"iProtocol", L"000000000012"}, {L"caSourceAddress", ws(a65)}, {L"caFdColor", L"#00FF000"}},
         {"caSourceAddress=\n", "\niProtocol=0\n", "\ncaFdColor=\n"}},
        {{{L"iMode", L""}}, {"caSourceAddress=\n"}},
        {{{L"iMode", L"000000000002"}}, {"caSourceAddress=\n"}},
        {{{L"iMode", L"2"}, {L"caRtspServerPort", L"554,8554"}}, {"caSourceAddress4=\n", "\ncaRtspServerPort=554,8554\n"}},
    };
    for (const auto &c : kCases) {
        Params m = c.mapParams;
        m[L"iMessageBoxLevel"] = L"5";
        Page page(m);
        // A later exchange with other params changes nothing and shows nothing.
        Page other(Params{{L"iMode", L"2"}, {L"iMessageBoxLevel", L"5"}, {L"caFdColor", L"#FFFFFF"}});
        BoxReader r;
        IOleObject *pObj = embed(page, &other, false);
        ASSERT_NE(pObj, nullptr);
        const std::vector<std::string> v = r.boxes();
        destroy(pObj);
        ASSERT_EQ(v.size(), 1u);
        const std::string strDump = v[0];
        EXPECT_EQ(strDump.rfind("Debug|" + c.vExpect[0], 0), 0u) << strDump;
        for (const std::string &s : c.vExpect) {
            EXPECT_NE(strDump.find(s), std::string::npos) << s << " in " << strDump;
        }
        EXPECT_EQ(strDump.substr(strDump.size() - 19), "\niMessageBoxLevel=5");
        EXPECT_EQ(strDump.find("#FFFFFF"), std::string::npos);
    }
}

// Without iMessageBoxLevel nothing is ever shown; with 1 only the viewer's failure. The control
// without a stream source stays white.
TEST_F(ZuPlugin, ViewerModeWithoutSourceIsAWhiteControl)
{
    {
        Page page(std::map<std::wstring, std::wstring>{{L"caUrl", L"rtsp://192.0.2.1/stream"}});
        BoxReader r;
        IOleObject *pObj = embed(page);
        ASSERT_NE(pObj, nullptr);
        EXPECT_TRUE(r.boxes().empty());
        destroy(pObj);
    }
    Page page(std::map<std::wstring, std::wstring>{{L"iMessageBoxLevel", L"1"}});
    BoxReader r;
    IOleObject *pObj = embed(page);
    ASSERT_NE(pObj, nullptr);
    EXPECT_EQ(r.boxes(), std::vector<std::string>{"Debug|CvelmarCtrl::iCreatePluginViewer() = NG"});
    HWND hCtl = window_of(pObj);
    ASSERT_NE(hCtl, nullptr);
    // The drawn face, through IViewObject::Draw into a memory bitmap.
    IViewObject *pView = nullptr;
    ASSERT_EQ(pObj->QueryInterface(IID_IViewObject, reinterpret_cast<void **>(&pView)), S_OK);
    HDC hdc = CreateCompatibleDC(nullptr);
    HBITMAP hbm = CreateCompatibleBitmap(GetDC(nullptr), 32, 32);
    HGDIOBJ hOld = SelectObject(hdc, hbm);
    PatBlt(hdc, 0, 0, 32, 32, BLACKNESS);
    RECTL st{0, 0, 32, 32};
    EXPECT_EQ(pView->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, hdc, &st, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(GetPixel(hdc, 16, 16) & 0xFFFFFF, 0xFFFFFFu);
    SelectObject(hdc, hOld);
    DeleteObject(hbm);
    DeleteDC(hdc);
    pView->Release();
    destroy(pObj);
}

// Viewer mode with the real stream source against `server` on loopback (zusource_live.py
// starts it and fails the run unless it saw a PLAY, and a TEARDOWN for every PLAY).
// Wine's EVR hands out no mixer-bitmap service, so the start fails after the source started:
// the control stays without buttons, and its destruction must still stop the source, quickly.
// The extra params reach the source before its start: the metadata update interval, which only
// iSetExtraParam hands over and which the source checks as iStartStreamSource starts its
// session, refuses 10001 in the source's own message (and the server sees no session), while
// 10000 passes and the server sees the PLAY, which the source sends only when it was started
// with the callback record (without one it starts nothing).
TEST_F(ZuPlugin, ViewerModeLiveSourceIsStoppedOnDestroy)
{
    const int iRtsp = iLiveRtspPort();
    if (iRtsp == 0) {
        GTEST_SKIP() << "needs the server's RTSP port (run through zusource_live.py)";
    }
    HMODULE hSource = LoadLibraryExA(kSourceDll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(hSource, nullptr);
    auto pfRegister = reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(hSource, "DllRegisterServer")));
    auto pfUnregister =
        reinterpret_cast<HRESULT(WINAPI *)()>(reinterpret_cast<void *>(GetProcAddress(hSource, "DllUnregisterServer")));
    ASSERT_NE(pfRegister, nullptr);
    ASSERT_NE(pfUnregister, nullptr);
    ASSERT_EQ(pfRegister(), S_OK);
    const std::string strNg = "Debug|CvelmarCtrl::iCreatePluginViewer() = NG";
    const struct {
        const wchar_t *pcInterval;
        std::vector<std::string> vBoxes;
        int iConnections;   // the source's RTSP connections while the control lives
    } astCases[] = {{L"10001", {"ZuSource|Viewer:Argument error:[INTELLI_MIN_UPDATE(time 10001)]", strNg}, 0},
                    {L"10000", {strNg}, 1}};
    for (const auto &c : astCases) {
        SCOPED_TRACE(testing::Message() << "iIntelliMinUpdateInterval " << c.pcInterval);
        // Level 1: errors only (traces would show a message box per step, about a second each
        // under wine, and hold the source's threads on them).
        Page page(std::map<std::wstring, std::wstring>{
            {L"caSourceAddress", L"127.0.0.1"},
            {L"caUrl", L"rtsp://127.0.0.1:" + std::to_wstring(iRtsp) + L"/unicast/h264:h264_320.par"},
            {L"iProtocol", L"1"},
            {L"iIntelliMinUpdateInterval", c.pcInterval},
            {L"iSnapShotButton", L"1"},
            {L"iRecordButton", L"1"},
            {L"iMessageBoxLevel", L"1"}});
        BoxReader r;
        IOleObject *pObj = embed(page);
        ASSERT_NE(pObj, nullptr);
        EXPECT_EQ(r.boxes(), c.vBoxes);
        HWND hCtl = window_of(pObj);
        ASSERT_NE(hCtl, nullptr);
        EXPECT_EQ(FindWindowExA(hCtl, nullptr, "BUTTON", nullptr), nullptr);
        EXPECT_EQ(iConnectionsTo(iRtsp), c.iConnections);
        const auto tStart = std::chrono::steady_clock::now();
        destroy(pObj);
        EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(1));
        // The source has stopped by then: its session is torn down and its connection closed.
        EXPECT_EQ(iConnectionsTo(iRtsp), 0);
        EXPECT_EQ(r.boxes().size(), c.vBoxes.size());
    }
    EXPECT_EQ(pfUnregister(), S_OK);
    FreeLibrary(hSource);
}

// AboutBox through IDispatch (DISPID -552 by name), the about dialog read and closed.
TEST_F(ZuPlugin, AboutBoxThroughDispatch)
{
    Page page(std::map<std::wstring, std::wstring>{});
    BoxReader r;
    IOleObject *pObj = embed(page);
    ASSERT_NE(pObj, nullptr);
    IDispatch *pDisp = nullptr;
    ASSERT_EQ(pObj->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&pDisp)), S_OK);
    OLECHAR acName[] = L"AboutBox";
    LPOLESTR pName = acName;
    DISPID lId = 0;
    ASSERT_EQ(pDisp->GetIDsOfNames(IID_NULL, &pName, 1, LOCALE_USER_DEFAULT, &lId), S_OK);
    EXPECT_EQ(lId, DISPID_ABOUTBOX);
    DISPPARAMS stNone{};
    EXPECT_EQ(pDisp->Invoke(lId, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &stNone, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(pDisp->Invoke(7, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &stNone, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(r.boxes(), std::vector<std::string>{"velmar Control version information|velmar Control, Version 1.0"});
    ISpecifyPropertyPages *pPages = nullptr;
    ASSERT_EQ(pObj->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void **>(&pPages)), S_OK);
    CAUUID stPages{};
    EXPECT_EQ(pPages->GetPages(&stPages), S_OK);
    ASSERT_EQ(stPages.cElems, 1u);
    CoTaskMemFree(stPages.pElems);
    pPages->Release();
    pDisp->Release();
    destroy(pObj);
}

// The Properties verb of a container without a property frame of its own: the system's modal
// frame over the empty page, titled with the control's name, closed with OK.
TEST_F(ZuPlugin, PropertiesVerbShowsThePage)
{
    Page page(std::map<std::wstring, std::wstring>{});
    BoxReader r;
    IOleObject *pObj = embed(page);
    ASSERT_NE(pObj, nullptr);
    RECT st{10, 10, 330, 250};
    EXPECT_EQ(pObj->DoVerb(OLEIVERB_PROPERTIES, nullptr, &page, 0, page.m_hWnd, &st), S_OK);
    const std::vector<std::string> v = r.boxes();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].substr(0, v[0].find('|')).find("velmar Control"), std::string::npos) << v[0];
    EXPECT_EQ(pObj->DoVerb(-100, nullptr, &page, 0, page.m_hWnd, &st), OLEOBJ_S_INVALIDVERB);
    destroy(pObj);
}

// Mode 2: the control serves the microphone; destroying it stops the server and frees the mutex.
TEST_F(ZuPlugin, ServerModeServesUntilDestroyed)
{
    WSADATA stWsa;
    WSAStartup(MAKEWORD(2, 2), &stWsa);
    // The RTSP and HTTP ports: two the system hands out (both held until both are read, so they
    // differ). A fixed port lies in Linux's ephemeral range, where the host's other connections
    // may hold it (the Windows tests' own loopback connections keep hundreds of ports there in
    // TIME_WAIT), and the server cannot start.
    auto bound = [](SOCKET sock) {
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock, reinterpret_cast<sockaddr *>(&st), sizeof(st));
        int iLen = sizeof(st);
        getsockname(sock, reinterpret_cast<sockaddr *>(&st), &iLen);
        return st;
    };
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    SOCKET sHttp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = bound(s);
    const sockaddr_in stHttp = bound(sHttp);
    closesocket(s);
    closesocket(sHttp);
    const std::wstring strPort = std::to_wstring(ntohs(a.sin_port));
    const int iBase = 42000 + 2 * static_cast<int>(GetCurrentProcessId() % 1000);
    Page page(std::map<std::wstring, std::wstring>{{L"iMode", L"2"},
               {L"caSdpSessionName", L"mic"},
               {L"caSdpUserName", L"dev"},
               {L"caSdpEmailAddress", L"a@b.invalid"},
               {L"caMulticastAddress4", L"239.215.0.9"},
               {L"caMulticastAddress6", L"ff15::215:9"},
               {L"iUnicastPortMin", std::to_wstring(iBase)},
               {L"iUnicastPortMax", std::to_wstring(iBase + 99)},
               {L"iMulticastPortMin", std::to_wstring(iBase + 100)},
               {L"iMulticastPortMax", std::to_wstring(iBase + 119)},
               {L"iTtl", L"1"},
               {L"caRtspServerPort", strPort},
               {L"caHttpServerPort", std::to_wstring(ntohs(stHttp.sin_port))},
               {L"iRtspSessionMax", L"4"}});
    BoxReader r;
    IOleObject *pObj = embed(page);
    ASSERT_NE(pObj, nullptr);
    auto connects = [&] {
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        const bool b = connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        closesocket(c);
        return b;
    };
    bool bUp = false;
    for (int i = 0; i < 250 && !(bUp = connects()); ++i) {
        Sleep(20);
    }
    EXPECT_TRUE(bUp);
    const auto t0 = std::chrono::steady_clock::now();
    destroy(pObj);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(connects());
    HANDLE hMutex = OpenMutexA(SYNCHRONIZE, FALSE, "PlugInServer");
    EXPECT_EQ(hMutex, nullptr);
    if (hMutex != nullptr) {
        CloseHandle(hMutex);
    }
    EXPECT_TRUE(r.boxes().empty());   // level 0
    WSACleanup();
}

}  // namespace
