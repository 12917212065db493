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

// The first of iCount consecutive ports of one socket type (even first) that bind on the
// wildcard now. They are drawn below the kernel's ephemeral range (32768 on), so the churn of
// other tests' outgoing connections and port-0 sockets cannot take them between this check and
// the server's bind, and outside the fixed ports of the camera's stream and load tests.
inline int free_range(int iType, int iCount)
{
    constexpr int kBandFirst = 20000, kBandEnd = 32768;
    constexpr int kFixedFirst = 25500, kFixedEnd = 28000;
    std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     static_cast<unsigned>(getpid()));
    for (int iTry = 0; iTry < 200; ++iTry) {
        const int iBase = kBandFirst + 2 * static_cast<int>(rng() % ((kBandEnd - kBandFirst - iCount) / 2));
        if (iBase + iCount > kFixedFirst && iBase < kFixedEnd) {
            continue;
        }
        bool bFree = true;
        for (int i = 0; bFree && i < iCount; ++i) {
            const int iSock = socket(AF_INET, iType | SOCK_CLOEXEC, 0);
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
        iUnicastMin = free_range(SOCK_DGRAM, iUnicastPorts);
        const int iMcMin = free_range(SOCK_DGRAM, 8);
        mapParams = {
            {"caSdpSessionName", "mic"}, {"caSdpUserName", "dev"}, {"caSdpEmailAddress", "dev@example.invalid"},
            {"caMulticastAddress4", "239.9.8.7"}, {"caMulticastAddress6", "ff15::9:8"},
            {"iUnicastPortMin", std::to_string(iUnicastMin)},
            {"iUnicastPortMax", std::to_string(iUnicastMin + iUnicastPorts - 1)},
            {"iMulticastPortMin", std::to_string(iMcMin)}, {"iMulticastPortMax", std::to_string(iMcMin + 7)},
            {"iTtl", "1"}, {"iSessionTimeout", "60"},
            {"iRtspSessionMax", "256"}, {"iMessageBoxLevel", "1"},
        };
    }
    ~Rig() { stop(); }

    // 1 serving, 0 the start-up refused, -1 no answer. When the listening ports were taken
    // since they were picked, the start is tried again on fresh ones.
    int start()
    {
        int iResult = -1;
        for (int iTry = 0; iTry < 5; ++iTry) {
            const int iBase = free_range(SOCK_STREAM, 2);
            iRtspPort = iBase;
            iHttpPort = iBase + 1;
            mapParams["caRtspServerPort"] = std::to_string(iRtspPort);
            mapParams["caHttpServerPort"] = std::to_string(iHttpPort);
            const size_t ulSeen = stDebug.text().size();
            iResult = start_once();
            if (iResult != 0 || stDebug.text().find("rtsp_server_start() = NG", ulSeen) == std::string::npos) {
                break;
            }
            stop();
        }
        return iResult;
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
    int start_once()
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
    std::string url(const std::string &strPath, const char *pcHost = "127.0.0.1") const
    {
        return std::string("rtsp://") + pcHost + ":" + std::to_string(iRtspPort) + "/" + strPath;
    }
};

}  // namespace audiorig
