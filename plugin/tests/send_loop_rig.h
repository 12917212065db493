// A send loop on a real RTP session towards a test receiver on loopback: the session-table
// entry with its mailbox and stop flag, the tone device, and a manual clock that the test steps
// in lock-step with the loop (a step is taken only once the loop sleeps on the clock).
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio_capture.h"
#include "jt_common_mbx.h"
#include "jt_common_rtp.h"
#include "jt_server_send_func.h"
#include "wrapper_sys.h"

namespace looptest {

inline void init_dispatch()
{
    static const bool bDone = [] {
        os_cre_disp();
        return true;
    }();
    (void)bDone;
}

class ManualClock : public AudioClock {
public:
    int64_t NowUs() override
    {
        std::lock_guard<std::mutex> l(m_mtx);
        return m_llNow;
    }
    void SleepUntilUs(int64_t llUs) override
    {
        std::unique_lock<std::mutex> l(m_mtx);
        while (m_llNow < llUs && !m_bReleased) {
            m_bSleeping = true;
            m_ullSleepEpoch = m_ullEpoch;
            m_cv.notify_all();
            m_cv.wait(l);
        }
        m_bSleeping = false;
    }
    // Waits (at most 5 s) until the loop sleeps on the clock since the last step, then moves
    // the clock on. False on the time-out.
    bool step(int64_t llUs)
    {
        std::unique_lock<std::mutex> l(m_mtx);
        if (!m_cv.wait_for(l, std::chrono::seconds(5), [&] { return m_bSleeping && m_ullSleepEpoch == m_ullEpoch; })) {
            return false;
        }
        m_llNow += llUs;
        ++m_ullEpoch;
        m_cv.notify_all();
        return true;
    }
    // Waits (at most 5 s) until the loop sleeps on the clock since the last step.
    bool wait_asleep()
    {
        std::unique_lock<std::mutex> l(m_mtx);
        return m_cv.wait_for(l, std::chrono::seconds(5), [&] { return m_bSleeping && m_ullSleepEpoch == m_ullEpoch; });
    }
    // Every sleep returns at once from now on.
    void release()
    {
        std::lock_guard<std::mutex> l(m_mtx);
        m_bReleased = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    int64_t m_llNow = 1000000;
    uint64_t m_ullEpoch = 0, m_ullSleepEpoch = 0;
    bool m_bSleeping = false, m_bReleased = false;
};

struct RtpIn {
    uint8_t ucPt = 0;
    bool bMarker = false;
    uint16_t usSeq = 0;
    uint32_t ulTs = 0;
    std::vector<uint8_t> vPayload;
};

// A UDP receiver on 127.0.0.1 (port chosen by the system).
class Receiver {
public:
    Receiver()
    {
        // RTP goes to an even port (RFC 3550 11): ask the system until it gives one.
        for (int i = 0; i < 64 && (m_usPort == 0 || (m_usPort & 1)); ++i) {
            if (m_iSock >= 0) {
                close(m_iSock);
            }
            m_iSock = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(m_iSock, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socklen_t l = sizeof a;
            getsockname(m_iSock, reinterpret_cast<sockaddr *>(&a), &l);
            m_usPort = ntohs(a.sin_port);
        }
        int iBuf = 4 << 20;
        setsockopt(m_iSock, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof iBuf);
    }
    ~Receiver() { close(m_iSock); }
    uint16_t port() const { return m_usPort; }
    int fd() const { return m_iSock; }
    // The next RTP packet within iWaitMs; false when none came.
    bool next(RtpIn *pstOut, int iWaitMs)
    {
        pollfd p{m_iSock, POLLIN, 0};
        if (poll(&p, 1, iWaitMs) != 1) {
            return false;
        }
        uint8_t auc[9000];
        const ssize_t n = recv(m_iSock, auc, sizeof auc, 0);
        if (n < 12 || (auc[0] >> 6) != 2) {
            return false;
        }
        pstOut->ucPt = auc[1] & 0x7F;
        pstOut->bMarker = (auc[1] & 0x80) != 0;
        pstOut->usSeq = static_cast<uint16_t>(auc[2] << 8 | auc[3]);
        pstOut->ulTs = static_cast<uint32_t>(auc[4]) << 24 | auc[5] << 16 | auc[6] << 8 | auc[7];
        const int iHead = 12 + 4 * (auc[0] & 0x0F);
        pstOut->vPayload.assign(auc + iHead, auc + n);
        return true;
    }

private:
    int m_iSock = -1;
    uint16_t m_usPort = 0;
};

inline AudioCapture *make_tone(void *pvRig);

// One send loop, its entry and its RTP session towards a Receiver.
class Rig {
public:
    // pcEncoding/iPt as SETUP gives them; iMaxPacket 0 = 8192.
    Rig(const char *pcEncoding, int iPt, uint16_t usDestPort, AudioClock *pstClock, int iMaxPacket = 0)
    {
        init_dispatch();
        uint16_t usLocal = 0;
        m_stEntry.pstSession = jt_pstCommonRtpSessionCreate("127.0.0.1", &usLocal, "127.0.0.1", usDestPort, 0, 64000, 0,
                                                            on_event, pcEncoding, iPt, iMaxPacket);
        vAudioSendTsBase(m_stEntry.pstSession);
        m_stEntry.iMbx = os_acre_mbx();
        m_stEntry.bStop.store(false);
        m_stEntry.pfCreateCapture = make_tone;
        m_stEntry.pvCaptureUser = this;
        m_stEntry.pstClock = pstClock;
    }
    ~Rig()
    {
        stop();
        if (m_stEntry.iMbx >= 0) {
            jt_iCommonMbxDestroy(m_stEntry.iMbx);
        }
        jt_vCommonRtpSessionDestroy(m_stEntry.pstSession);
    }
    bool ok() const { return m_stEntry.pstSession != nullptr && m_stEntry.iMbx >= 0; }
    void start(os_task_ptr_func pfLoop, int iBitRate, int iFrames, int iRate, int iChannels)
    {
        auto *pstArg = static_cast<AudioSendArg *>(os_malloc(sizeof(AudioSendArg)));
        *pstArg = {&m_stEntry, iBitRate, iFrames, iRate, iChannels};
        m_th = std::thread(pfLoop, pstArg);
    }
    void play() { jt_iCommonMbxSend(m_stEntry.iMbx, "play", 5); }
    // Stops and joins the loop: the milliseconds the join took.
    int64_t stop()
    {
        if (!m_th.joinable()) {
            return 0;
        }
        const auto t0 = std::chrono::steady_clock::now();
        vAudioSendStop(&m_stEntry);
        if (m_pfRelease) {
            m_pfRelease();
        }
        m_th.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    // Called during stop after the flag is set (a manual clock releases its sleepers).
    void on_stop(void (*pf)()) { m_pfRelease = pf; }
    AudioSendEntry &entry() { return m_stEntry; }

private:
    static void on_event(rtp_session *, rtp_event *, void *) {}
    AudioSendEntry m_stEntry{};
    std::thread m_th;
    void (*m_pfRelease)() = nullptr;
};

inline AudioCapture *make_tone(void *pvRig)
{
    auto *pRig = static_cast<Rig *>(pvRig);
    return new AudioCapturePaced(pRig->entry().pstClock ? pRig->entry().pstClock : pstAudioClockSteady());
}

// AU sizes of an RFC 3640 AAC-hbr payload (13-bit size, 3-bit index), and where the data begins.
inline std::vector<int> aac_au_sizes(const std::vector<uint8_t> &v, size_t *pulData)
{
    std::vector<int> vSizes;
    if (v.size() < 2) {
        return vSizes;
    }
    const int iBits = v[0] << 8 | v[1];
    const size_t ulHead = 2 + static_cast<size_t>((iBits + 7) / 8);
    for (int i = 0; i < iBits / 16 && 2 + 2 * static_cast<size_t>(i) + 1 < v.size(); ++i) {
        vSizes.push_back((v[2 + 2 * i] << 5) | (v[3 + 2 * i] >> 3));
    }
    *pulData = ulHead;
    return vSizes;
}

}  // namespace looptest
