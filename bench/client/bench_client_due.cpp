// Hand-off against due time of the client's playout loop, in process: a feeder thread files
// G.711 u-law 20 ms packets into a real RTP session at their arrival times (sent every 20 ms
// with seeded jitter 0..10 ms), while this thread runs the loop's iterations and sleeps between
// them as the program's loop does. After each iteration that handed units over, the time past
// the last unit's due time (the loop's own clock, sender-report mode without reports: the
// library's estimate) is kept. The decoder is the codec stand-in's fake back end, so the figure
// is the loop's wake-up against due, not a decoder's cost. -dl 0, 20 and 50 ms; beside them, the
// floor on this machine now: how late a bare 20 ms sleep wakes up, as often.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "jt_client.h"
#include "jt_common_rtp.h"
#include "jt_enc.h"
#include "rtp_rbuf.h"
#include "tq7_param.h"
#include "wrapper_sys.h"

namespace {

constexpr int kPackets = 500;   // 10 s of sound
constexpr int kJitterUs = 10000;

void on_event(rtp_session *, rtp_event *, void *) {}

struct Result {
    double dP50 = 0, dP99 = 0, dMax = 0;
    uint64_t ullPlayed = 0, ullDropped = 0;
};

Result run(int iDelayMs)
{
    uint16_t usPort = 0;
    rtp_session *pstSession = jt_pstCommonRtpSessionCreate("127.0.0.1", &usPort, "127.0.0.1", 9, 1, 64000, 1 << 20,
                                                           on_event, "PCMU", 0, 0);
    if (pstSession == nullptr) {
        fprintf(stderr, "no RTP session\n");
        exit(1);
    }
    std::vector<uint8_t> vFrame(JT_CLIENT_FRAME_BUF), vAmr(JT_CLIENT_FRAME_BUF);
    jt_client_play st{};
    st.pstSession = pstSession;
    st.ulSsrc = 0x5EED;
    st.iCodec = JT_CLIENT_CODEC_ULAW;
    st.bTsMode = false;
    st.dDelay = iDelayMs / 1000.0;
    st.dThreshold = jt_dClientThreshold(JT_CLIENT_CODEC_ULAW, 3, 8000);
    st.pucFrame = vFrame.data();
    st.pucAmr = vAmr.data();
    st.iSid = jt_iClientDecoderOpen(JT_CLIENT_CODEC_ULAW, "ulawd.par", 8000, 1);
    if (st.iSid < 0) {
        fprintf(stderr, "no decoder\n");
        exit(1);
    }
    std::atomic<bool> bFed{false};
    std::thread thFeed([&] {
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> dist(0, kJitterUs);
        const int64_t llT0 = mono_us() + 20000;
        int64_t llLast = 0;
        for (int i = 0; i < kPackets; ++i) {
            const int64_t llAt = std::max(llT0 + static_cast<int64_t>(i) * 20000 + dist(rng), llLast);
            sleep_until_us(llAt);
            llLast = llAt;
            const uint16_t usSeq = static_cast<uint16_t>(i + 1);
            const uint32_t ulTs = static_cast<uint32_t>(i) * 160;
            std::vector<uint8_t> v = {0x80, 0x00, static_cast<uint8_t>(usSeq >> 8), static_cast<uint8_t>(usSeq),
                                      static_cast<uint8_t>(ulTs >> 24), static_cast<uint8_t>(ulTs >> 16),
                                      static_cast<uint8_t>(ulTs >> 8), static_cast<uint8_t>(ulTs), 0x00, 0x00, 0x5E, 0xED};
            v.resize(12 + 160, 0xFF);
            rtp_data_input(pstSession, v.data(), static_cast<int>(v.size()));
        }
        bFed = true;
    });
    std::vector<double> vPast;
    const int64_t llEnd = mono_us() + static_cast<int64_t>(kPackets) * 20000 + 2000000;
    while (mono_us() < llEnd && !(bFed && st.ullPlayed + st.ullDropped >= kPackets)) {
        const uint64_t ullBefore = st.ullPlayed;
        int64_t llWait = 0;
        jt_iClientPlayStep(&st, &llWait);
        if (st.ullPlayed > ullBefore) {
            vPast.push_back((rtp_session_time(pstSession) - st.dLastDue) * 1000.0);
        }
        if (llWait > 0) {
            timespec stW{static_cast<time_t>(llWait / 1000000), static_cast<long>(llWait % 1000000) * 1000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &stW, nullptr);
        }
    }
    thFeed.join();
    Result r;
    r.ullPlayed = st.ullPlayed;
    r.ullDropped = st.ullDropped;
    std::sort(vPast.begin(), vPast.end());
    if (!vPast.empty()) {
        r.dP50 = vPast[vPast.size() / 2];
        r.dP99 = vPast[std::min(vPast.size() - 1, vPast.size() * 99 / 100)];
        r.dMax = vPast.back();
    }
    jt_vClientDecoderClose(st.iCodec, st.iSid);
    jt_vCommonRtpSessionDestroy(pstSession);
    return r;
}

// How late clock_nanosleep wakes up from kPackets sleeps of 20 ms: p50, p99, max in ms.
Result bare_sleeps()
{
    std::vector<double> v;
    for (int i = 0; i < kPackets; ++i) {
        const int64_t llDue = mono_us() + 20000;
        timespec stW{0, 20000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &stW, nullptr);
        v.push_back(static_cast<double>(mono_us() - llDue) / 1000.0);
    }
    std::sort(v.begin(), v.end());
    Result r;
    r.dP50 = v[v.size() / 2];
    r.dP99 = v[v.size() * 99 / 100];
    r.dMax = v.back();
    return r;
}

}  // namespace

int main()
{
    char acTmpl[] = "/tmp/qcbenchdue_XXXXXX";
    const char *pcRoot = mkdtemp(acTmpl);
    if (pcRoot == nullptr) {
        return 1;
    }
    const std::string strRoot = pcRoot, strBin = strRoot + "/app/bin";
    std::filesystem::create_directories(strBin);
    std::filesystem::create_directories(strRoot + "/conf/codec");
    std::filesystem::copy_file(QC_SOURCE_DIR "/conf/codec/ulawd.par", strRoot + "/conf/codec/ulawd.par");
    if (chdir(strBin.c_str()) != 0 || os_cre_disp() != 0) {
        return 1;
    }
    jt_para_set_program_dir((strBin + "/").c_str());
    setenv("TQ7_BACKEND", "fake", 1);
    if (jt_dec_init() != 0) {
        fprintf(stderr, "decoder library did not start\n");
        return 1;
    }
    printf("G.711 20 ms packets, %d packets, arrival jitter 0..%d ms (seed 42), fake decoder back end\n", kPackets,
           kJitterUs / 1000);
    printf("%5s %8s %8s %16s %16s %16s\n", "-dl", "played", "dropped", "past due p50 ms", "past due p99 ms",
           "past due max ms");
    for (int iMs : {0, 20, 50}) {
        const Result r = run(iMs);
        printf("%5d %8llu %8llu %16.3f %16.3f %16.3f\n", iMs, static_cast<unsigned long long>(r.ullPlayed),
               static_cast<unsigned long long>(r.ullDropped), r.dP50, r.dP99, r.dMax);
        fflush(stdout);
    }
    const Result b = bare_sleeps();
    printf("%5s %8s %8s %16.3f %16.3f %16.3f\n", "sleep", "-", "-", b.dP50, b.dP99, b.dMax);
    jt_dec_exit();
    std::error_code ec;
    std::filesystem::remove_all(strRoot, ec);
    return 0;
}
