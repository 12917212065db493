// Payload-format benchmarks: packetise (rtp_send through the format, packets to a loopback sink)
// and depacketise (packets through the receive path and get_frame) a 1080p H.264 IDR access unit
// (~250 KB) and a 1080p JPEG picture (~300 KB). Counters: bytes/s of payload, heap allocations
// per received packet (malloc and calloc counted by interposition).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <jpeglib.h>
#include "rtp.h"
#include "rtp_codec_h264.h"
#include "rtp_codec_jpeg_onvif_ex.h"
#include "rtp_rbuf.h"

// --- allocation counter ---------------------------------------------------------------------------
static std::atomic<long> g_lAllocs{0};
// True only inside run_receive's measured window, so set-up and the benchmark library's own work
// between iterations are not counted. It applies to the whole process: allocations of any thread
// count while it is set.
static std::atomic<bool> g_bCount{false};
// glibc's own entry points. The replacements below forward to them, because calling malloc from
// within malloc would recurse without end.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
// Replaces malloc for the whole program, so operator new is counted as well where it is built on
// malloc, as in libstdc++. realloc is not replaced and not counted.
extern "C" void *malloc(size_t n)
{
    // Relaxed order is enough for a plain tally, as no other data is published through it.
    if (g_bCount.load(std::memory_order_relaxed)) g_lAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b)
{
    if (g_bCount.load(std::memory_order_relaxed)) g_lAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}

namespace {

void init_dispatch()
{
    // A function-local static is initialised once, even with several threads, so the set-up runs a
    // single time however many fixtures are built.
    static bool b = [] {
        os_cre_disp();
        return true;
    }();
    (void)b;
}

// A loopback UDP socket that receives the sender's packets (read by capture, or left to drop).
struct sink {
    int iFd = -1;
    uint16_t usPort = 0;
    sink()
    {
        // Tries the even ports from 41000 up to 59998 and stops at the first that binds, as usPort
        // is then no longer 0.
        for (uint16_t p = 41000; p < 60000 && usPort == 0; p += 2) {
            iFd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in st{};
            st.sin_family = AF_INET;
            st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            st.sin_port = htons(p);
            if (bind(iFd, (sockaddr *)&st, sizeof(st)) == 0) {
                usPort = p;
            } else {
                close(iFd);
                iFd = -1;
            }
        }
        // 16 MiB, so that a frame's whole burst of packets can wait until drain reads it.
        // SO_RCVBUFFORCE may exceed the system limit but needs CAP_NET_ADMIN; without it the
        // buffer keeps its default size.
        int iBuf = 16 << 20;
        setsockopt(iFd, SOL_SOCKET, SO_RCVBUFFORCE, &iBuf, sizeof(iBuf));
    }
    ~sink() { close(iFd); }
    // Returns one vector per datagram, in order of arrival, and stops as soon as the socket is
    // empty instead of waiting. The 9000 byte scratch buffer is well above the 1500 byte packet
    // limit set by fixture.
    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> vec;
        std::vector<uint8_t> v(9000);
        ssize_t n;
        while ((n = recv(iFd, v.data(), v.size(), MSG_DONTWAIT)) > 0) vec.emplace_back(v.begin(), v.begin() + n);
        return vec;
    }
};

std::vector<uint8_t> idr_nal()
{
    std::vector<uint8_t> v(250000);
    // A fixed seed gives the same bytes in each run, so results can be compared.
    uint32_t s = 7;
    for (auto &b : v) {
        s = s * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of this kind of generator repeat after short
        // periods.
        b = (uint8_t)(s >> 16);
    }
    // The NAL header: 0x65 & 0x1F is 5, the H.264 type of an IDR slice.
    v[0] = 0x65;
    return v;
}

std::vector<uint8_t> jpeg_1080p()
{
    jpeg_compress_struct c;
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char *pucOut = nullptr;
    unsigned long ulOut = 0;
    // Given a null buffer, libjpeg allocates and grows one itself with malloc, which is why free
    // releases it below.
    jpeg_mem_dest(&c, &pucOut, &ulOut);
    c.image_width = 1920;
    c.image_height = 1080;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Must follow the colour space, from which the defaults are derived, and come before the
    // quality, which it would reset.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> vecRow(1920 * 3);
    uint32_t s = 3;
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < 1920 * 3; ++x) {
            s = s * 1103515245u + 12345u;
            // A diagonal ramp plus noise of 0 to 31, so the picture does not compress to almost
            // nothing. The cast wraps: column 1919 of row 1079 gives 2998 / 8 = 374, plus 31 is
            // 405, stored as 149.
            vecRow[x] = (uint8_t)((x / 3 + c.next_scanline) / 8 + ((s >> 16) & 0x1F));
        }
        JSAMPROW p = vecRow.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // pucOut and ulOut are final only after jpeg_finish_compress, as the buffer may have moved
    // while it grew.
    std::vector<uint8_t> v(pucOut, pucOut + ulOut);
    free(pucOut);
    return v;
}

struct fixture {
    // Declared first, so its port is known when the constructor opens the sender, and it is
    // destroyed only after both sessions are closed.
    sink stSink;
    rtp_session *pstTx = nullptr;
    rtp_session *pstRx = nullptr;
    explicit fixture(_codec_tbl *pstCodec)
    {
        init_dispatch();
        rtp_session_opt stOpt{};
        stOpt.ulMaxPacket = 1500;
        pstTx = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", stSink.usPort, 0, 10000000, 0, nullptr, pstCodec,
                                     &stOpt);
        // Gets no packets from the sender over the network: run_receive feeds it by hand through
        // rtp_data_input.
        pstRx = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 10000000, 64 << 20, nullptr, pstCodec, nullptr);
    }
    ~fixture()
    {
        rtp_session_close(pstTx);
        rtp_session_close(pstRx);
    }
};

void run_send(benchmark::State &st, _codec_tbl *pstCodec, const std::vector<uint8_t> &v, void *pvArg)
{
    fixture f(pstCodec);
    uint32_t ulTs = 0;
    for (auto _ : st) {
        // 3000 ticks of RTP's 90 kHz video clock are one frame at 30 per second.
        int r = rtp_send(f.pstTx, v.data(), (int)v.size(), 1, ulTs += 3000, pvArg);
        if (r < 0) st.SkipWithError("send failed");
        // Emptying the sink is not part of packetising, so the clock stops for it; left undone,
        // the socket buffer would fill up.
        st.PauseTiming();
        f.stSink.drain();
        st.ResumeTiming();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)v.size());
}

// Packetises the frame once, captures the packets and replays them in each iteration with new
// header fields, so that the sender's cost stays out of the figures.
void run_receive(benchmark::State &st, _codec_tbl *pstCodec, const std::vector<uint8_t> &v, void *pvArg,
                 void *pvGetArg)
{
    fixture f(pstCodec);
    rtp_send(f.pstTx, v.data(), (int)v.size(), 1, 0, pvArg);
    std::vector<std::vector<uint8_t>> vecPkts = f.stSink.drain();
    std::vector<uint8_t> vecBuf(v.size() + 65536);
    uint16_t usSeq = 0;
    uint32_t ulTs = 0;
    long lPackets = 0, lAllocs = 0;
    // The captured packets carry the sender's SSRC, so the receiver has to be asked for the frame
    // under that one.
    uint32_t ulSsrc = f.pstTx->pstOwn->ulSsrc;
    for (auto _ : st) {
        ulTs += 3000;
        g_bCount = true;
        long lBefore = g_lAllocs.load();
        for (auto &p : vecPkts) {
            // Bytes 2 and 3 of an RTP header are the sequence number and bytes 4 to 7 the
            // timestamp, both big-endian. Without new values each replay would look like
            // duplicates of the first frame. 3000 is written as 00 00 0B B8, and usSeq wraps from
            // 65535 to 0 as RTP expects.
            p[2] = (uint8_t)(usSeq >> 8);
            p[3] = (uint8_t)usSeq++;
            for (int i = 0; i < 4; ++i) p[4 + i] = (uint8_t)(ulTs >> (24 - 8 * i));
            rtp_data_input(f.pstRx, p.data(), (int)p.size());
        }
        int iMarker = 0;
        uint32_t ulOutTs = 0;
        rtp_session_lock(f.pstRx);
        int r = rtp_get_frame(f.pstRx, ulSsrc, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulOutTs, pvGetArg);
        rtp_session_unlock(f.pstRx);
        // Read before counting is switched off, so the total covers both feeding the packets and
        // fetching the frame.
        lAllocs += g_lAllocs.load() - lBefore;
        g_bCount = false;
        lPackets += (long)vecPkts.size();
        if (r <= 0) st.SkipWithError("no frame");
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)v.size());
    st.counters["packets/frame"] = (double)vecPkts.size();
    st.counters["allocs/packet"] = lPackets ? (double)lAllocs / (double)lPackets : 0;
}

void BM_H264_Packetise(benchmark::State &st)
{
    // The library may call this function several times while it settles the iteration count;
    // static keeps the input from being built again.
    static std::vector<uint8_t> v = idr_nal();
    run_send(st, &h264_codec_tbl, v, nullptr);
}
void BM_H264_Depacketise(benchmark::State &st)
{
    static std::vector<uint8_t> v = idr_nal();
    // Created outside run_receive and destroyed after it returns, so it outlives the sessions that
    // use it.
    rtp_h264_priv *pstList = rtp_h264_create_priv();
    run_receive(st, &h264_codec_tbl, v, nullptr, pstList);
    rtp_h264_destroy_priv(nullptr, pstList);
}
void BM_Jpeg_Packetise(benchmark::State &st)
{
    static std::vector<uint8_t> v = jpeg_1080p();
    jpeg_settings s{80, (int)v.size() - 2};
    run_send(st, &jpeg_onvif_ex_codec_tbl, v, &s);
}
void BM_Jpeg_Depacketise(benchmark::State &st)
{
    static std::vector<uint8_t> v = jpeg_1080p();
    jpeg_settings s{80, (int)v.size() - 2};
    // The settings go to the sending side only; unlike H.264, fetching a JPEG frame is given no
    // argument here.
    run_receive(st, &jpeg_onvif_ex_codec_tbl, v, &s, nullptr);
}

BENCHMARK(BM_H264_Packetise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_H264_Depacketise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Jpeg_Packetise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Jpeg_Depacketise)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
