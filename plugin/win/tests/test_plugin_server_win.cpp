// The control's audio server on Windows (under wine): the machine-wide mutex against a second
// process, the stop pipe written by another process, a stop right after creation, and handles
// and threads after many create and destroy cycles.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_server_win.h"
#include "control_param.h"
#include "param_file.h"

namespace {

// Texts nobody needs to read (a null sink would show message boxes, which block under a display).
void vIgnore(const char *, void *) {}

void vCollect(const char *pcText, void *pvUser)
{
    static_cast<std::vector<std::string> *>(pvUser)->push_back(pcText);
}

// A TCP port nobody listens on now (bound to port 0 and read back).
int iFreePort()
{
    WSADATA st;
    WSAStartup(MAKEWORD(2, 2), &st);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    int iLen = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &iLen);
    closesocket(s);
    WSACleanup();
    return ntohs(a.sin_port);
}

bool bConnects(int iPort)
{
    WSADATA st;
    WSAStartup(MAKEWORD(2, 2), &st);
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(iPort));
    const bool b = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    closesocket(s);
    WSACleanup();
    return b;
}

ParamMap stParams(int iRtsp, int iHttp, const char *pcLevel = "1")
{
    const int iBase = 40000 + 2 * static_cast<int>(GetCurrentProcessId() % 2000);
    return ParamMap{{"iMode", "2"},
                    {"caSdpSessionName", "mic"},
                    {"caSdpUserName", "dev"},
                    {"caSdpEmailAddress", "a@b.invalid"},
                    {"caMulticastAddress4", "239.215.0.9"},
                    {"caMulticastAddress6", "ff15::215:9"},
                    {"iUnicastPortMin", std::to_string(iBase)},
                    {"iUnicastPortMax", std::to_string(iBase + 199)},
                    {"iMulticastPortMin", std::to_string(iBase + 200)},
                    {"iMulticastPortMax", std::to_string(iBase + 219)},
                    {"iTtl", "1"},
                    {"iSessionTimeout", "60"},
                    {"caRtspServerPort", std::to_string(iRtsp)},
                    {"caHttpServerPort", std::to_string(iHttp)},
                    {"iRtspSessionMax", "8"},
                    {"iMessageBoxLevel", pcLevel}};
}

// The build tree's Linux path as the wine drive Z: sees it.
std::string strWinPath(const std::string &strUnix)
{
    std::string s = "Z:" + strUnix;
    for (char &c : s) {
        c = c == '/' ? '\\' : c;
    }
    return s;
}

std::string strSlurp(const std::string &strPath)
{
    std::ifstream f(strPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool bWaitFor(const std::function<bool()> &fn, int iMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > tEnd) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

int iThreadCount()
{
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 st{};
    st.dwSize = sizeof(st);
    int n = 0;
    for (BOOL b = Thread32First(h, &st); b; b = Thread32Next(h, &st)) {
        n += st.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(h);
    return n;
}

DWORD ulHandles()
{
    DWORD ul = 0;
    GetProcessHandleCount(GetCurrentProcess(), &ul);
    return ul;
}

struct ControlCount {
    ControlCount() { iControlCountUp(); }
    ~ControlCount() { iControlCountDown(); }
};

// A second process: the first serves on while the second is refused with the mutex's message;
// then a byte from this process into the pipe ends the first.
TEST(PluginServerWin, SecondProcessIsRefusedAndThePipeStopsTheFirst)
{
    ControlCount stCount;
    const int iRtsp = iFreePort(), iHttp = iFreePort();
    char acDir[MAX_PATH];
    GetTempPathA(sizeof(acDir), acDir);
    const std::string strParams = std::string(acDir) + "qc_plugin_server_" + std::to_string(GetCurrentProcessId());
    const std::string strLog = strParams + ".log";
    {
        std::ofstream f(strParams + ".params");
        for (const auto &kv : stParams(iRtsp, iHttp)) {
            f << kv.first << "=" << kv.second << "\n";
        }
    }
    std::string strCmd = "\"" + strWinPath(QC_WIN_MICSERVER) + "\" -p \"" + strParams + ".params\" -o \"" + strLog + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, strCmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << strCmd;
    // Whole log lines ("<ticks> serving"): the notice before the start also says "serving".
    auto bLogged = [&](const char *pcLine) { return strSlurp(strLog).find(std::string(" ") + pcLine + "\n") != std::string::npos; };
    bWaitFor([&] { return bLogged("serving") || bLogged("ended"); }, 30000);
    const bool bServing = bLogged("serving");
    if (!bServing) {
        TerminateProcess(pi.hProcess, 1);
    }
    ASSERT_TRUE(bServing) << strSlurp(strLog);

    ControlParams stCtl;
    ParamMap m = stParams(iFreePort(), iFreePort());
    std::vector<std::string> vShown;
    iControlParamExchange(&stCtl, pcParamMapLookup, &m, vCollect, &vShown);
    {
        PluginServer stServer(&stCtl, vCollect, &vShown);
        EXPECT_EQ(stServer.Create(), E_FAIL);
        EXPECT_FALSE(stServer.Holds());
    }
    ASSERT_EQ(vShown.size(), 1u);
    EXPECT_EQ(vShown[0], "CreateMutex() = ERROR_ALREADY_EXISTS(PID=" + std::to_string(GetCurrentProcessId()) + ")");
    EXPECT_TRUE(bConnects(iRtsp));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    EXPECT_EQ(iWriteStopPipe(), 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0)) << strSlurp(strLog);
    DWORD ulExit = 99;
    GetExitCodeProcess(pi.hProcess, &ulExit);
    EXPECT_EQ(ulExit, 0u) << strSlurp(strLog);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(iWriteStopPipe(), -1);   // no server, no pipe
    DeleteFileA((strParams + ".params").c_str());
    DeleteFileA(strLog.c_str());
}

// Destroyed right after creation: the thread may not have made its pipe yet, yet the stop ends
// it within 1 s; the mutex is free again afterwards.
TEST(PluginServerWin, DestroyRightAfterCreateEndsWithinOneSecond)
{
    ControlCount stCount;
    ControlParams stCtl;
    ParamMap m = stParams(iFreePort(), iFreePort());
    iControlParamExchange(&stCtl, pcParamMapLookup, &m, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        PluginServer stServer(&stCtl, vIgnore, nullptr);
        ASSERT_EQ(stServer.Create(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        stServer.Destroy();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_FALSE(stServer.Holds());
    }
    // The same control cannot take the mutex twice.
    PluginServer stServer(&stCtl, vIgnore, nullptr);
    ASSERT_EQ(stServer.Create(), 0);
    std::vector<std::string> vShown;
    ControlParams stLoud;
    ParamMap m2 = stParams(iFreePort(), iFreePort());
    iControlParamExchange(&stLoud, pcParamMapLookup, &m2, nullptr, nullptr);
    PluginServer stOther(&stLoud, vCollect, &vShown);
    EXPECT_EQ(stOther.Create(), E_FAIL);   // the process-wide mutex name is taken (by this process)
    EXPECT_EQ(vShown.size(), 1u);
}

TEST(PluginServerWin, CyclesLeaveHandlesAndThreadsAtBaseline)
{
    ControlCount stCount;
    ControlParams stCtl;
    ParamMap m = stParams(iFreePort(), iFreePort());
    iControlParamExchange(&stCtl, pcParamMapLookup, &m, nullptr, nullptr);
    auto cycle = [&](bool bServe) {
        PluginServer stServer(&stCtl, vIgnore, nullptr);
        ASSERT_EQ(stServer.Create(), 0);
        if (bServe) {
            ASSERT_EQ(iAudioServerWaitServing(10000), 1);
        }
        stServer.Destroy();
    };
    cycle(true);   // loads what the server loads once per process
    // Threads of wine's own (its services' helpers) may come and go a little later: settle.
    Sleep(200);
    const DWORD ulHandles0 = ulHandles();
    const int iThreads0 = iThreadCount();
    for (int i = 0; i < 50; ++i) {
        cycle(i % 2 == 0);
    }
    EXPECT_TRUE(bWaitFor([&] { return ulHandles() <= ulHandles0 && iThreadCount() <= iThreads0; }, 3000))
        << "handles " << ulHandles0 << " -> " << ulHandles() << ", threads " << iThreads0 << " -> " << iThreadCount();
}

}  // namespace
