// Capture to send: N G.711 send loops at once (default 32) on the tone device and the steady
// clock, each to its own loopback receiver. Latency is taken from the moment a packet's last
// block is due on the device to the packet's arrival; CPU is each loop thread's own time and the
// whole process's (RTP session threads and the receiver included), as a share of one core.
//   bench_audio_send [loops] [seconds] [frames per packet]
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "send_loop_rig.h"

namespace {

struct Probe {
    std::atomic<int64_t> llStartUs{0};     // device start on the steady clock
    std::atomic<int64_t> llThreadCpuNs{0}; // loop thread CPU time at its end
};

int64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The tone device that records when capture started and, at its stop, the loop thread's CPU.
class ProbePaced : public AudioCapturePaced {
public:
    explicit ProbePaced(Probe *p) : AudioCapturePaced(pstAudioClockSteady()), m_p(p) {}
    int Start() override
    {
        m_p->llStartUs = pstAudioClockSteady()->NowUs();
        return AudioCapturePaced::Start();
    }
    void Stop() override
    {
        if (m_p->llThreadCpuNs.load() == 0) {
            m_p->llThreadCpuNs = thread_cpu_ns();
        }
        AudioCapturePaced::Stop();
    }

private:
    Probe *m_p;
};

std::vector<std::unique_ptr<Probe>> g_vProbes;
std::vector<looptest::Rig *> g_vRigs;

AudioCapture *make_probe(void *pvRig)
{
    for (size_t i = 0; i < g_vRigs.size(); ++i) {
        if (g_vRigs[i] == pvRig) {
            return new ProbePaced(g_vProbes[i].get());
        }
    }
    return nullptr;
}

double process_cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    const int iLoops = argc > 1 ? std::max(1, atoi(argv[1])) : 32;
    const int iSeconds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;
    const int iFrames = argc > 3 ? std::max(1, std::min(9, atoi(argv[3]))) : 5;
    looptest::init_dispatch();
    std::vector<std::unique_ptr<looptest::Receiver>> vRx;
    std::vector<std::unique_ptr<looptest::Rig>> vRigs;
    for (int i = 0; i < iLoops; ++i) {
        vRx.push_back(std::make_unique<looptest::Receiver>());
        vRigs.push_back(std::make_unique<looptest::Rig>("PCMU", 0, vRx.back()->port(), nullptr));
        g_vProbes.push_back(std::make_unique<Probe>());
        g_vRigs.push_back(vRigs.back().get());
        if (!vRigs.back()->ok()) {
            fprintf(stderr, "session %d did not open\n", i);
            return 1;
        }
        vRigs.back()->entry().pfCreateCapture = make_probe;
    }
    std::vector<int64_t> vLatencyUs;
    vLatencyUs.reserve(static_cast<size_t>(iLoops * iSeconds * 60));
    std::vector<int64_t> vFirstTs(static_cast<size_t>(iLoops), -1);
    std::atomic<bool> bRun{true};
    // One receiver thread over every socket.
    std::thread thRx([&] {
        std::vector<pollfd> vPoll;
        for (auto &r : vRx) {
            vPoll.push_back({r->fd(), POLLIN, 0});
        }
        while (bRun) {
            if (poll(vPoll.data(), vPoll.size(), 100) <= 0) {
                continue;
            }
            const int64_t llNow = pstAudioClockSteady()->NowUs();
            for (int i = 0; i < iLoops; ++i) {
                if (!(vPoll[static_cast<size_t>(i)].revents & POLLIN)) {
                    continue;
                }
                looptest::RtpIn p;
                while (vRx[static_cast<size_t>(i)]->next(&p, 0)) {
                    int64_t &llFirst = vFirstTs[static_cast<size_t>(i)];
                    if (llFirst < 0) {
                        llFirst = p.ulTs;
                    }
                    const int64_t llBlock = static_cast<uint32_t>(p.ulTs - static_cast<uint32_t>(llFirst)) / 160;
                    const int64_t llDue = g_vProbes[static_cast<size_t>(i)]->llStartUs + (llBlock + iFrames) * 20000;
                    vLatencyUs.push_back(llNow - llDue);
                }
            }
        }
    });
    const double dCpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iLoops; ++i) {
        vRigs[static_cast<size_t>(i)]->start(vServerSendLoopUlaw, 64000, iFrames, 8000, 1);
        vRigs[static_cast<size_t>(i)]->play();
    }
    std::this_thread::sleep_for(std::chrono::seconds(iSeconds));
    for (auto &r : vRigs) {
        r->stop();
    }
    const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double dCpu = process_cpu_s() - dCpu0;
    bRun = false;
    thRx.join();
    std::sort(vLatencyUs.begin(), vLatencyUs.end());
    auto pct = [&](double q) {
        return vLatencyUs.empty() ? 0 : vLatencyUs[static_cast<size_t>(q * static_cast<double>(vLatencyUs.size() - 1))];
    };
    double dLoopCpu = 0;
    for (auto &p : g_vProbes) {
        dLoopCpu += static_cast<double>(p->llThreadCpuNs.load()) / 1e9;
    }
    printf("loops %d, %d s, %d frames per packet, %zu packets\n", iLoops, iSeconds, iFrames, vLatencyUs.size());
    printf("block due -> arrival: p50 %lld us, p90 %lld us, p99 %lld us, max %lld us\n", (long long)pct(0.5),
           (long long)pct(0.9), (long long)pct(0.99), (long long)pct(1.0));
    printf("CPU per loop thread: %.3f %% of a core; whole process per loop (receiver included): %.3f %%\n",
           100.0 * dLoopCpu / iLoops / dWall, 100.0 * dCpu / iLoops / dWall);
    // For scale: a thread that polls with 1 ms sleeps, doing nothing else, for 2 s.
    int64_t llSleepCpuNs = 0;
    std::thread thSleep([&] {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        llSleepCpuNs = thread_cpu_ns();
    });
    thSleep.join();
    printf("a bare 1 ms sleep loop: %.3f %% of a core\n", 100.0 * static_cast<double>(llSleepCpuNs) / 2e9);
    return 0;
}
