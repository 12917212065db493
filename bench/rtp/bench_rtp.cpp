// RTP core benchmarks. Send: packets/s through rtp_send against a raw sendto loop, and the CPU
// time per packet of a 12-packet access unit sent packet by packet, as one batch with UDP GSO
// and as one batch with one message per packet. Receive:
// packets/s through the session thread and a reader against a raw receive loop, and loss at a
// paced 50,000 packets/s. Memory: heap held per buffered payload byte for 1400-byte packets.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <benchmark/benchmark.h>
#include "rtp.h"
#include "rtp_codec_video.h"
#include "rtp_net.h"
#include "rtp_rbuf.h"

namespace {

// Measures a library's RTP send and receive paths next to bare socket loops that move datagrams of
// the same size, so the difference is the library's own cost. Send benchmarks bind a receiver, let
// a background thread empty it, and time one packet or one access unit per iteration. Receive
// benchmarks start a sender thread, count what arrives and stop after 200 ms of silence. The
// memory benchmark feeds packets straight into a session and compares heap growth with the bytes
// buffered.
constexpr int kPayload = 1400;
constexpr int kRcvBuf = 8 << 20;

// Binds to port 0 so the kernel picks a free port, which getsockname then reads back for the
// caller. The caller owns the returned descriptor. With iRcvBuf at 0 the system's default receive
// buffer stays.
int udp_bound(uint16_t *pusPort, int iRcvBuf = 0)
{
    int iFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (iRcvBuf > 0) setsockopt(iFd, SOL_SOCKET, SO_RCVBUF, &iRcvBuf, sizeof(iRcvBuf));
    bind(iFd, (sockaddr *)&st, sizeof(st));
    socklen_t l = sizeof(st);
    getsockname(iFd, (sockaddr *)&st, &l);
    *pusPort = ntohs(st.sin_port);
    return iFd;
}

sockaddr_in loop_addr(uint16_t usPort)
{
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    st.sin_port = htons(usPort);
    return st;
}

// Drains a socket in the background so that the sender never meets a full queue.
struct drain {
    // The thread must stay the last member: members are initialised in declaration order, and its
    // lambda reads iFd and bStop as soon as it starts.
    int iFd;
    std::atomic<bool> bStop{false};
    std::thread t;
    explicit drain(int i) : iFd(i), t([this] {
        char ac[9000];
        while (!bStop) {
            pollfd p{iFd, POLLIN, 0};
            // The 50 ms timeout bounds how long an idle thread takes to notice bStop; the inner
            // loop empties the whole queue per wakeup.
            if (poll(&p, 1, 50) > 0) while (recv(iFd, ac, sizeof(ac), MSG_DONTWAIT) > 0) {}
        }
    }) {}
    ~drain() { bStop = true; t.join(); }
};

void BM_SendRaw(benchmark::State &state)
{
    uint16_t usPort = 0;
    int iRx = udp_bound(&usPort);
    drain stDrain(iRx);
    int iTx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in stTo = loop_addr(usPort);
    // 12 bytes stand in for the RTP header, so each datagram is 1412 bytes, as a 1400-byte payload
    // behind a plain RTP header would be.
    std::vector<uint8_t> v(12 + kPayload, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sendto(iTx, v.data(), v.size(), 0, (sockaddr *)&stTo, sizeof(stTo)));
    }
    state.SetItemsProcessed(state.iterations());
    close(iTx);
    close(iRx);
}
// Real time makes the packet rate a wall-clock figure.
BENCHMARK(BM_SendRaw)->MinTime(1.0)->UseRealTime();

void BM_SendRtp(benchmark::State &state)
{
    os_cre_disp();
    uint16_t usPort = 0;
    int iRx = udp_bound(&usPort);
    drain stDrain(iRx);
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 64000, 0, nullptr, &video_codec_tbl);
    std::vector<uint8_t> v(kPayload, 1);
    uint32_t ulTs = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtp_send(s, v.data(), kPayload, 1, ulTs += 3000, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
    rtp_session_close(s);
    close(iRx);
}
BENCHMARK(BM_SendRtp)->MinTime(1.0)->UseRealTime();

// One access unit of 12 packets of 1400 payload bytes per iteration, to a drained loopback
// receiver: 0 one sendto per packet, 1 a batch sent as GSO datagrams, 2 a batch sent one message
// per packet. Counter cpu_per_packet: the sending thread's CPU time per packet.
void BM_SendAccessUnit(benchmark::State &state)
{
    constexpr int kAuPackets = 12;
    os_cre_disp();
    int iMode = (int)state.range(0);
    // This switch takes no session, so it outlives the benchmark; it is turned on again at the end
    // for whatever runs next.
    rtp_net_set_gso(iMode != 2);
    uint16_t usPort = 0;
    int iRx = udp_bound(&usPort, kRcvBuf);
    drain stDrain(iRx);
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 64000, 0, nullptr, &video_codec_tbl);
    std::vector<uint8_t> v(kPayload, 1);
    uint32_t ulTs = 0;
    int iBad = 0;
    for (auto _ : state) {
        ulTs += 3000;
        if (iMode != 0) rtp_batch_begin(s);
        for (int i = 0; i < kAuPackets; ++i) {
            // Only the twelfth packet carries the marker, and all twelve share one timestamp,
            // which makes them one access unit. A return other than the payload size counts as a
            // failure.
            iBad += rtp_send(s, v.data(), kPayload, i == kAuPackets - 1, ulTs, nullptr) != kPayload;
        }
        // A flush that reports anything but 12 packets adds one failure, however many packets fell
        // short.
        if (iMode != 0) iBad += rtp_batch_flush(s) != kAuPackets;
    }
    state.SetItemsProcessed(state.iterations() * kAuPackets);
    // The rate is packets over the sending thread's CPU time, and kInvert turns it into seconds
    // per packet: 1000 iterations in 0.012 s give 12,000 / 0.012 = 1,000,000 per second, shown as
    // 1 us.
    state.counters["cpu_per_packet"] =
        benchmark::Counter(kAuPackets, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["failed"] = iBad;
    state.counters["gso_kept"] = rtp_net_gso();
    state.SetLabel(iMode == 0 ? "unbatched" : iMode == 1 ? "batch+GSO" : "batch, per-packet fallback");
    rtp_session_close(s);
    rtp_net_set_gso(true);
    close(iRx);
}

BENCHMARK(BM_SendAccessUnit)->Arg(0)->Arg(1)->Arg(2)->MinTime(1.0);

// A sender thread that blasts (or paces) count packets of 1400 bytes to a port.
void blast(uint16_t usPort, int iCount, int iRatePerSec, std::atomic<bool> *pbStop)
{
    int iTx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in stTo = loop_addr(usPort);
    std::vector<uint8_t> v(12 + kPayload, 0);
    // A minimal RTP header: version 2, then marker bit plus payload type 96, and SSRC 0x42, the
    // source BM_RecvRtp asks for. With the marker on every packet, each is a complete frame.
    v[0] = 0x80;
    v[1] = 0x80 | 96;
    v[11] = 0x42;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iCount && !*pbStop; ++i) {
        // The sequence number is the low 16 bits of i, so a run of 200,000 packets wraps three
        // times.
        v[2] = (uint8_t)(i >> 8);
        v[3] = (uint8_t)i;
        uint32_t ulTs = 3000u * (uint32_t)i;
        v[4] = (uint8_t)(ulTs >> 24), v[5] = (uint8_t)(ulTs >> 16), v[6] = (uint8_t)(ulTs >> 8), v[7] = (uint8_t)ulTs;
        sendto(iTx, v.data(), v.size(), 0, (sockaddr *)&stTo, sizeof(stTo));
        // Deadlines count from t0, not from the last send, so a late wakeup is caught up: at
        // 50,000 per second packet 1 is due at 20 us, packet 50 at 1 ms. The 64-bit cast keeps i *
        // 1000000 from overflowing int past i = 2147.
        if (iRatePerSec > 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)i * 1000000 / iRatePerSec));
    }
    close(iTx);
}

void BM_RecvRaw(benchmark::State &state)
{
    int iRate = (int)state.range(0);
    for (auto _ : state) {
        uint16_t usPort = 0;
        int iRx = udp_bound(&usPort, kRcvBuf);
        std::atomic<bool> bStop{false};
        // A paced run sends one second's worth of packets; rate 0 sends 200,000 unpaced.
        int iCount = iRate > 0 ? iRate : 200000;
        auto t0 = std::chrono::steady_clock::now();
        std::thread t(blast, usPort, iCount, iRate, &bStop);
        char ac[9000];
        int iGot = 0;
        for (;;) {
            pollfd p{iRx, POLLIN, 0};
            // 200 ms without a datagram ends the run, since lost packets make waiting for the full
            // count impossible.
            if (poll(&p, 1, 200) <= 0) break;
            while (recv(iRx, ac, sizeof(ac), MSG_DONTWAIT) > 0) iGot++;
        }
        t.join();
        // The closing 200 ms of silence is taken off, so it does not lower the rate.
        double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.2;
        state.SetIterationTime(dSec);
        state.counters["received"] = iGot;
        state.counters["lost"] = iCount - iGot;
        state.counters["pps"] = iGot / dSec;
        close(iRx);
    }
}
// One iteration is one whole run, timed by SetIterationTime, which manual timing requires.
BENCHMARK(BM_RecvRaw)->Arg(0)->Arg(50000)->Iterations(1)->UseManualTime();

void BM_RecvRtp(benchmark::State &state)
{
    os_cre_disp();
    int iRate = (int)state.range(0);
    for (auto _ : state) {
        rtp_session_opt stOpt{};
        stOpt.ulRcvBuf = kRcvBuf;
        rtp_session *s =
            rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 16 << 20, nullptr, &video_codec_tbl, &stOpt);
        std::atomic<bool> bStop{false};
        int iCount = iRate > 0 ? iRate : 200000;
        auto t0 = std::chrono::steady_clock::now();
        // The session was opened with local port 0, so the port to aim at is read from its network
        // state.
        std::thread t(blast, s->pstNet->usLocalPort, iCount, iRate, &bStop);
        std::vector<uint8_t> v(65536);
        int iGot = 0;
        auto tIdle = std::chrono::steady_clock::now();
        // The idle clock restarts whenever a pass takes a frame, giving the same 200 ms end as the
        // raw loop.
        while (std::chrono::steady_clock::now() - tIdle < std::chrono::milliseconds(200)) {
            int iMarker = 0;
            uint32_t ulTs = 0;
            // One lock covers a whole run of reads and is released before the sleep, so waiting
            // for packets never holds it.
            rtp_session_lock(s);
            int iTaken = 0;
            while (rtp_get_frame(s, 0x42, v.data(), (int)v.size(), &iMarker, &ulTs, nullptr) > 0) iTaken++;
            rtp_session_unlock(s);
            iGot += iTaken;
            if (iTaken > 0) tIdle = std::chrono::steady_clock::now();
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        t.join();
        double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.2;
        state.SetIterationTime(dSec);
        state.counters["received"] = iGot;
        state.counters["lost"] = iCount - iGot;
        state.counters["pps"] = iGot / dSec;
        rtp_session_close(s);
    }
}
BENCHMARK(BM_RecvRtp)->Arg(0)->Arg(50000)->Iterations(1)->UseManualTime();

// Heap held per buffered payload byte, 1400-byte packets, one frame each.
void BM_MemoryPerByte(benchmark::State &state)
{
    os_cre_disp();
    for (auto _ : state) {
        rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 64 << 20, nullptr, &video_codec_tbl);
        std::vector<uint8_t> v(12 + kPayload, 0);
        v[0] = 0x80;
        v[1] = 0x80 | 96;
        v[11] = 0x42;
        // Read after the session and the packet buffer exist, so neither counts as growth.
        size_t ulBefore = mallinfo2().uordblks;
        constexpr int kPackets = 10000;
        for (int i = 0; i < kPackets; ++i) {
            v[2] = (uint8_t)(i >> 8);
            v[3] = (uint8_t)i;
            uint32_t ulTs = 3000u * (uint32_t)i;
            v[4] = (uint8_t)(ulTs >> 24), v[5] = (uint8_t)(ulTs >> 16), v[6] = (uint8_t)(ulTs >> 8), v[7] = (uint8_t)ulTs;
            // Packets enter on this thread without a socket, so none can be lost on the way, and
            // no reader takes them out before the second reading.
            rtp_data_input(s, v.data(), (int)v.size());
        }
        size_t ulAfter = mallinfo2().uordblks;
        state.counters["buffered"] = s->lBuffered;
        // Growth of 15,400,000 bytes with 14,000,000 buffered would give 1.1.
        state.counters["heap_per_byte"] = (double)(ulAfter - ulBefore) / s->lBuffered;
        rtp_session_close(s);
    }
}
BENCHMARK(BM_MemoryPerByte)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
