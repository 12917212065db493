// Request rate of the server with 16 clients that hold valid credentials: mode 0 (no login)
// against Basic mode (system accounts, yescrypt at Debian's default cost). Each client keeps
// one connection and sends OPTIONS back to back for the measured time. Runs the server process
// in a private mount namespace with fake account files (root needed), on ports 27700/27701.
// A plain driver; never run by ctest.
//   bench_basic [seconds=5] [clients=16]
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "fake_accounts.h"
#include "stream_camera.h"
#include "stream_rtsp_client.h"

namespace {

const char *const kUser = "viewer";
const char *const kPassword = "SysPw7xQ";
constexpr int kPort = 27700;

std::string basic_header()
{
    std::string str = std::string(kUser) + ":" + kPassword;
    std::vector<char> v(BASE64_ENC_LEN(str.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(str.data()), static_cast<int>(str.size()), v.data());
    return std::string("Authorization: Basic ") + v.data() + "\r\n";
}

// Requests per second of iClients clients over dSeconds; -1 when the server did not start.
double rate(int iMode, int iClients, double dSeconds)
{
    stream_test::Camera cam({{"RTSP_AUTH_MODE", std::to_string(iMode)},
                             {"RTSP_PORT", std::to_string(kPort)},
                             {"HTTP_PORT", std::to_string(kPort + 1)},
                             {"RTSP_SESSION_MAX", "64"}});
    if (!cam.start()) {
        return -1;
    }
    const std::string strUrl = "rtsp://127.0.0.1:" + std::to_string(kPort) + "/unicast/ulaw:ulaw.par";
    const std::string strAuth = iMode == 1 ? basic_header() : "";
    std::atomic<long> lDone{0};
    std::atomic<bool> bGo{false}, bStop{false};
    std::vector<std::thread> v;
    for (int c = 0; c < iClients; ++c) {
        v.emplace_back([&] {
            stream_test::RtspClient cl(kPort);
            // The first request pays the login's hash; the measure starts after it.
            if (cl.call("OPTIONS", strUrl, strAuth, 30000).iStatus != 200) {
                return;
            }
            while (!bGo.load()) {
                std::this_thread::yield();
            }
            while (!bStop.load()) {
                if (cl.call("OPTIONS", strUrl, strAuth, 5000).iStatus != 200) {
                    return;
                }
                lDone++;
            }
        });
    }
    // The server prints a line per authenticated request: its output is read all along, so a
    // full pipe never holds it up.
    auto drain_for = [&](double dFor) {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::duration<double>(dFor);
        while (std::chrono::steady_clock::now() < tEnd) {
            cam.drain();
        }
    };
    drain_for(2.0);   // the logins
    bGo = true;
    const auto t0 = std::chrono::steady_clock::now();
    drain_for(dSeconds);
    long lCount = lDone.load();
    const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bStop = true;
    for (std::thread &th : v) {
        th.join();
    }
    cam.stop();
    return static_cast<double>(lCount) / dElapsed;
}

int run(int iArgc, char **ppcArgv)
{
    const double dSeconds = iArgc > 1 ? std::atof(ppcArgv[1]) : 5.0;
    const int iClients = iArgc > 2 ? std::atoi(ppcArgv[2]) : 16;
    if (!fake_accounts::bWriteAccounts(std::string(kUser) + ":x:1000:1000::/home/viewer:/bin/sh\n",
                                       std::string(kUser) + ":" + fake_accounts::strHash("$y$", kPassword) +
                                           ":19000:0:99999:7:::\n")) {
        std::fprintf(stderr, "bench_basic: cannot write the fake account files\n");
        return 1;
    }
    const double d0 = rate(0, iClients, dSeconds);
    const double d1 = rate(1, iClients, dSeconds);
    std::printf("clients %d, %.1f s each: mode 0 %.0f requests/s, Basic %.0f requests/s (%.2fx of mode 0)\n", iClients,
                dSeconds, d0, d1, d0 > 0 ? d1 / d0 : 0.0);
    return d0 > 0 && d1 > 0 ? 0 : 1;
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    return fake_accounts::iRunWithFakeAccounts(iArgc, ppcArgv, run);
}
