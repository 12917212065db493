// Runs the audio server in the test process on free loopback ports: the params as name=value
// pairs read through the page's rules, the Linux stop pipe, a debug sink that keeps every text,
// and the paced tone as microphone. Every server started is stopped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "audio_server.h"
#include "audio_server_posix.h"
#include "server_param.h"
#include "wrapper_sys.h"

namespace audiorig {

// A TCP port nobody listens on right now.
inline int free_tcp_port()
{
    int iSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t iLen = sizeof(st);
    bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st));
    getsockname(iSock, reinterpret_cast<sockaddr *>(&st), &iLen);
    close(iSock);
    return ntohs(st.sin_port);
}

// The first of iCount consecutive UDP ports (even first) that bind on the wildcard now.
inline int free_udp_range(int iCount)
{
    std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int iTry = 0; iTry < 200; ++iTry) {
        const int iBase = 20000 + 2 * static_cast<int>(rng() % 10000);
        bool bFree = true;
        for (int i = 0; bFree && i < iCount; ++i) {
            int iSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in st{};
            st.sin_family = AF_INET;
            st.sin_port = htons(static_cast<uint16_t>(iBase + i));
            bFree = bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
            close(iSock);
        }
        if (bFree) {
            return iBase;
        }
    }
    return -1;
}

inline int count_dir(const char *pcDir)
{
    int iCount = 0;
    if (DIR *pd = opendir(pcDir)) {
        while (readdir(pd) != nullptr) {
            ++iCount;
        }
        closedir(pd);
    }
    return iCount;
}

// Polls pred every 10 ms for up to iMs (state owned by other threads with no event to wait on).
template <class F> bool wait_until(F pred, int iMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class KeptDebug final : public AudioServerPlatform {
public:
    int NetStart() override { return 0; }
    void NetStop() override {}
    void Debug(const char *pcText) override
    {
        std::lock_guard<std::mutex> l(m_mtx);
        m_str += pcText;
        m_str += '\n';
    }
    std::string text()
    {
        std::lock_guard<std::mutex> l(m_mtx);
        return m_str;
    }

private:
    std::mutex m_mtx;
    std::string m_str;
};

inline AudioCapture *create_tone(void *)
{
    return new AudioCapturePaced(pstAudioClockSteady());
}

struct Rig {
    std::map<std::string, std::string> mapParams;
    int iRtspPort = 0, iHttpPort = 0, iUnicastMin = 0;
    KeptDebug stDebug;
    AudioStopPipe *pstStop = nullptr;
    bool bStarted = false;

    // The defaults every test starts from; iUnicastPorts consecutive unicast ports.
    explicit Rig(int iUnicastPorts = 40)
    {
        static std::once_flag once;
        std::call_once(once, [] { os_cre_disp(); });
        iRtspPort = free_tcp_port();
        iHttpPort = free_tcp_port();
        iUnicastMin = free_udp_range(iUnicastPorts);
        const int iMcMin = free_udp_range(8);
        mapParams = {
            {"caSdpSessionName", "mic"}, {"caSdpUserName", "dev"}, {"caSdpEmailAddress", "dev@example.invalid"},
            {"caMulticastAddress4", "239.9.8.7"}, {"caMulticastAddress6", "ff15::9:8"},
            {"iUnicastPortMin", std::to_string(iUnicastMin)},
            {"iUnicastPortMax", std::to_string(iUnicastMin + iUnicastPorts - 1)},
            {"iMulticastPortMin", std::to_string(iMcMin)}, {"iMulticastPortMax", std::to_string(iMcMin + 7)},
            {"iTtl", "1"}, {"iSessionTimeout", "60"},
            {"caRtspServerPort", std::to_string(iRtspPort)}, {"caHttpServerPort", std::to_string(iHttpPort)},
            {"iRtspSessionMax", "256"}, {"iMessageBoxLevel", "1"},
        };
    }
    ~Rig() { stop(); }

    // 1 serving, 0 the start-up refused, -1 no answer.
    int start()
    {
        ServerParam stParam;
        vServerParamRead(&stParam, [](const char *pcName, void *pv) -> const char * {
            auto *pm = static_cast<std::map<std::string, std::string> *>(pv);
            auto it = pm->find(pcName);
            return it != pm->end() ? it->second.c_str() : nullptr;
        }, &mapParams);
        pstStop = new AudioStopPipe();
        const AudioServerHost stHost{&stDebug, pstStop, create_tone, nullptr, nullptr};
        if (iStartServer(&stParam, &stHost) < 0) {
            delete pstStop;
            pstStop = nullptr;
            return -1;
        }
        bStarted = true;
        return iAudioServerWaitServing(10000);
    }
    void stop()
    {
        if (bStarted) {
            iStopServer();
            bStarted = false;
        }
        delete pstStop;
        pstStop = nullptr;
    }
    std::string url(const std::string &strPath, const char *pcHost = "127.0.0.1") const
    {
        return std::string("rtsp://") + pcHost + ":" + std::to_string(iRtspPort) + "/" + strPath;
    }
};

}  // namespace audiorig
