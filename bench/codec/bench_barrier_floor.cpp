// Floor for bench_codec_handoff: 64 threads in lock-step on a bare barrier, no session
// database and no codec. Per round: from the first thread leaving the barrier to the last,
// p50/p99/max - the part of the hand-off figure that waking 64 threads on this machine costs
// by itself. Modes: "condvar" (one mutex and condition variable, notify_all) and "futex"
// (a futex word; each woken thread wakes two more, as the session database does).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

static double now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void futex_op(std::atomic<uint32_t>* pWord, int iOp, uint32_t ulVal)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(pWord), iOp, ulVal, nullptr, nullptr, 0);
}

int main(int argc, char** argv)
{
    const int iThreads = 64;
    const int iRounds = argc > 1 ? atoi(argv[1]) : 2000;
    const bool bFutex = argc > 2 && strcmp(argv[2], "futex") == 0;
    std::mutex mtx;
    std::condition_variable cv;
    int iArrived = 0;            // mtx
    unsigned uRound = 0;         // mtx
    std::atomic<int> aArrived{0};
    std::atomic<uint32_t> aRound{0};
    std::atomic<int> aSleepers{0};
    auto futex_barrier = [&] {
        uint32_t ulSeen = aRound.load();
        if (aArrived.fetch_add(1) + 1 == iThreads) {
            aArrived.store(0);
            aRound.fetch_add(1);
            if (aSleepers.load() > 0) {
                futex_op(&aRound, FUTEX_WAKE_PRIVATE, 2);
            }
            return;
        }
        while (aRound.load() == ulSeen) {
            aSleepers.fetch_add(1);
            if (aRound.load() == ulSeen) {
                futex_op(&aRound, FUTEX_WAIT_PRIVATE, ulSeen);
            }
            aSleepers.fetch_sub(1);
        }
        if (aSleepers.load() > 0) {
            futex_op(&aRound, FUTEX_WAKE_PRIVATE, 2);
        }
    };
    auto condvar_barrier = [&] {
        std::unique_lock<std::mutex> lk(mtx);
        const unsigned uSeen = uRound;
        if (++iArrived == iThreads) {
            iArrived = 0;
            ++uRound;
            cv.notify_all();
        } else {
            cv.wait(lk, [&] { return uRound != uSeen; });
        }
    };
    std::vector<std::vector<double>> vLeft(iThreads, std::vector<double>(iRounds));
    std::vector<std::thread> vThreads;
    for (int t = 0; t < iThreads; ++t) {
        vThreads.emplace_back([&, t] {
            for (int r = 0; r < iRounds; ++r) {
                if (bFutex) {
                    futex_barrier();
                } else {
                    condvar_barrier();
                }
                vLeft[t][r] = now_us();
            }
        });
    }
    for (auto& th : vThreads) {
        th.join();
    }
    std::vector<double> vSpan;
    for (int r = 0; r < iRounds; ++r) {
        double dFirst = 1e300, dLast = 0;
        for (int t = 0; t < iThreads; ++t) {
            dFirst = std::min(dFirst, vLeft[t][r]);
            dLast = std::max(dLast, vLeft[t][r]);
        }
        vSpan.push_back(dLast - dFirst);
    }
    std::sort(vSpan.begin(), vSpan.end());
    printf("bare barrier (%s), %d threads, %d rounds: first to last leaving p50 %.1f us, p99 %.1f us, max %.1f us\n",
           bFutex ? "futex, woken threads wake two more" : "condvar, notify_all", iThreads, iRounds,
           vSpan[vSpan.size() / 2], vSpan[vSpan.size() * 99 / 100], vSpan.back());
    return 0;
}
