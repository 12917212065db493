// Playout benchmark of the audio client against GStreamer: a small RTSP server of this program
// sends G.711 u-law in 20 ms packets (each payload numbered) with seeded send jitter over UDP to
// the client program (-dl D) and to rtspsrc latency=L ! rtppcmudepay ! mulawdec (gst_probe.py),
// D and L 0, 10, 20, 50 and 100 ms. Per run: send-to-hand-off latency p50/p99, units not handed
// over (late drops), output jitter (standard deviation of the hand-off intervals) and CPU per
// stream. The client's hand-offs come from the codec stand-in's decoder log (CRC-32 per unit),
// GStreamer's from a probe on the decoder's sink pad; all times are CLOCK_MONOTONIC. The
// client's hand-off against its own due time is bench_client_due's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"

namespace {

// Also the length of vSent and of the seen flags in stats, and the total from which drops are
// counted, so both players are measured against the same number.
constexpr int kPackets = 250;        // 5 s of sound
constexpr int kJitterMs = 10;        // send jitter, uniform 0..10 ms, seed 42
// One byte per sample: 160 bytes are 20 ms at 8000 Hz, which is also the RTP timestamp step in
// send_stream.
constexpr int kPayload = 160;

// Bitwise reflected CRC-32 with all-ones start and final complement. It has to give the same value
// as the CRC column of the decoder log, because run_client finds a packet's number by it.
uint32_t crc32_of(const uint8_t *puc, size_t ul)
{
    uint32_t ulCrc = 0xFFFFFFFFu;
    for (size_t i = 0; i < ul; ++i) {
        ulCrc ^= puc[i];
        for (int k = 0; k < 8; ++k) {
            // The mask 0 - (low bit) is all ones when the bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            ulCrc = (ulCrc >> 1) ^ (0xEDB88320u & (0u - (ulCrc & 1u)));
        }
    }
    return ~ulCrc;
}

// Packet i as it travels: its number big-endian in the first four bytes, the rest 0xFF. Packet 200
// starts 00 00 00 C8. The number makes the payloads differ, so a unit can be recognised after the
// hand-off by its CRC or by these bytes.
std::vector<uint8_t> payload(int i)
{
    std::vector<uint8_t> v(kPayload, 0xFF);
    v[0] = static_cast<uint8_t>(i >> 24);
    v[1] = static_cast<uint8_t>(i >> 16);
    v[2] = static_cast<uint8_t>(i >> 8);
    v[3] = static_cast<uint8_t>(i);
    return v;
}

// One RTSP session of one player: answers OPTIONS, DESCRIBE, SETUP, PLAY, GET/SET_PARAMETER and
// TEARDOWN; at PLAY the sender thread starts.
class Server {
public:
    Server()
    {
        // Bound to port 0 on loopback, so the kernel picks a free port and getsockname reads it
        // back. Since listening starts here, a player spawned later can connect even before
        // serve() runs.
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t iLen = sizeof(st);
        bind(m_iListen, reinterpret_cast<sockaddr *>(&st), sizeof(st));
        listen(m_iListen, 4);
        getsockname(m_iListen, reinterpret_cast<sockaddr *>(&st), &iLen);
        m_iPort = ntohs(st.sin_port);
        // The packets go from the port the SETUP reply names, as a player takes its camera's only.
        m_iUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // getsockname left the TCP port in st; zero asks for a fresh port for the UDP socket.
        st.sin_port = 0;
        iLen = sizeof(st);
        bind(m_iUdp, reinterpret_cast<sockaddr *>(&st), sizeof(st));
        getsockname(m_iUdp, reinterpret_cast<sockaddr *>(&st), &iLen);
        m_iUdpPort = ntohs(st.sin_port);
    }
    ~Server()
    {
        close(m_iListen);
        close(m_iUdp);
    }
    int port() const { return m_iPort; }
    // Send instant of each packet in mono_us time, indexed by packet number. The sender thread
    // writes it; stats reads it only after the thread running serve() has been joined.
    std::vector<int64_t> vSent = std::vector<int64_t>(kPackets, 0);
    // Set after the last packet is sent, and polled by run_client and run_gst while serve() is
    // still running in its own thread.
    std::atomic<bool> bDone{false};

    // Serves one connection until TEARDOWN or iMs.
    void serve(int iMs)
    {
        pollfd stP{m_iListen, POLLIN, 0};
        if (poll(&stP, 1, iMs) <= 0) {
            return;
        }
        const int iConn = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        // The session's time counts from the accept, not from the call, so waiting for the player
        // and serving it may each take up to iMs.
        const int64_t llEnd = mono_us() + static_cast<int64_t>(iMs) * 1000;
        std::string strIn;
        int iClientPort = 0;
        std::thread thSend;
        while (mono_us() < llEnd) {
            // A request is complete at its blank line. Until then each pass reads more bytes;
            // whatever follows the blank line stays in strIn for the next pass.
            size_t ul = strIn.find("\r\n\r\n");
            if (ul == std::string::npos) {
                pollfd st{iConn, POLLIN, 0};
                // The short 100 ms wait lets the loop look at llEnd again when the player is
                // silent.
                if (poll(&st, 1, 100) <= 0) {
                    continue;
                }
                char ac[4096];
                ssize_t l = recv(iConn, ac, sizeof(ac), 0);
                if (l <= 0) {
                    break;
                }
                strIn.append(ac, static_cast<size_t>(l));
                continue;
            }
            std::string strReq = strIn.substr(0, ul + 4);
            strIn.erase(0, ul + 4);
            std::string strMethod = strReq.substr(0, strReq.find(' '));
            std::string strCseq = "1";
            size_t ulC = strReq.find("CSeq:");
            if (ulC != std::string::npos) {
                // atoi skips the blank after the colon and stops at the line end, so "CSeq: 3" is
                // echoed as 3. Without the header the reply carries 1.
                strCseq = std::to_string(atoi(strReq.c_str() + ulC + 5));
            }
            const std::string strBase = "rtsp://127.0.0.1:" + std::to_string(m_iPort) + "/audio";
            std::string strReply = "RTSP/1.0 200 OK\r\nCSeq: " + strCseq + "\r\n";
            if (strMethod == "OPTIONS") {
                strReply += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n\r\n";
            } else if (strMethod == "DESCRIBE") {
                const std::string strSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                           "a=control:" + strBase + "\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                                           "a=control:" + strBase + "/track1\r\n";
                strReply += "Content-Base: " + strBase + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                            std::to_string(strSdp.size()) + "\r\n\r\n" + strSdp;
            } else if (strMethod == "SETUP") {
                size_t ulP = strReq.find("client_port=");
                // 12 is the length of "client_port="; atoi stops at the dash, so
                // "client_port=5000-5001" gives 5000. PLAY sends to this port, hence SETUP has to
                // come first.
                iClientPort = ulP != std::string::npos ? atoi(strReq.c_str() + ulP + 12) : 0;
                strReply += "Session: 1234;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=" +
                            std::to_string(iClientPort) + "-" + std::to_string(iClientPort + 1) +
                            ";server_port=" + std::to_string(m_iUdpPort) + "-" + std::to_string(m_iUdpPort + 1) +
                            "\r\n\r\n";
            } else if (strMethod == "PLAY") {
                // seq and rtptime must agree with the first packet of send_stream, which has
                // sequence number 1 and timestamp 0.
                strReply += "Session: 1234\r\nRTP-Info: url=" + strBase + "/track1;seq=1;rtptime=0\r\n\r\n";
                thSend = std::thread([this, iClientPort] { send_stream(iClientPort); });
            } else {
                strReply += "Session: 1234\r\n\r\n";
            }
            // MSG_NOSIGNAL turns a write to a player that has already gone into an error return;
            // otherwise SIGPIPE would end the whole benchmark.
            send(iConn, strReply.data(), strReply.size(), MSG_NOSIGNAL);
            if (strMethod == "TEARDOWN") {
                break;
            }
        }
        // The sender uses this object, and destroying a joinable std::thread ends the program.
        // serve() therefore returns only after all packets are sent, even when the player leaves
        // early.
        if (thSend.joinable()) {
            thSend.join();
        }
        close(iConn);
    }

private:
    void send_stream(int iPort)
    {
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_port = htons(static_cast<uint16_t>(iPort));
        st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The fixed seed repeats the same jitter sequence in every run, so both players and all
        // delays face the same send pattern.
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> dist(0, kJitterMs * 1000);
        const int64_t llT0 = mono_us() + 20000;
        int64_t llLast = 0;
        for (int i = 0; i < kPackets; ++i) {
            // Jitter is added to the nominal instant and does not accumulate: packet 3 with 7 ms
            // of jitter leaves at llT0 + 67 ms. The maximum keeps the send order; it would take
            // effect only if the jitter could exceed the 20 ms spacing.
            const int64_t llAt = std::max(llT0 + static_cast<int64_t>(i) * 20000 + dist(rng), llLast);
            sleep_until_us(llAt);
            // RTP header: version 2 without padding, extension or CSRC, payload type 0 (PCMU),
            // sequence number i + 1, then the timestamp filled in below and a constant SSRC.
            std::vector<uint8_t> v = {0x80, 0x00, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1),
                                      0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
            // The timestamp follows the nominal 160-sample grid, not the jittered send time, so a
            // player can tell jitter from media time.
            const uint32_t ulTs = static_cast<uint32_t>(i) * 160;
            v[4] = static_cast<uint8_t>(ulTs >> 24);
            v[5] = static_cast<uint8_t>(ulTs >> 16);
            v[6] = static_cast<uint8_t>(ulTs >> 8);
            v[7] = static_cast<uint8_t>(ulTs);
            std::vector<uint8_t> p = payload(i);
            v.insert(v.end(), p.begin(), p.end());
            // Taken right before sendto rather than copied from llAt, so a late wake-up of this
            // thread is not charged to the player's latency.
            vSent[static_cast<size_t>(i)] = mono_us();
            sendto(m_iUdp, v.data(), v.size(), 0, reinterpret_cast<sockaddr *>(&st), sizeof(st));
            llLast = llAt;
        }
        bDone = true;
    }

    int m_iListen = -1;
    int m_iPort = 0;
    int m_iUdp = -1;
    int m_iUdpPort = 0;
};

// Starts argv in its own process with stdout into a file: the pid.
pid_t spawn(const std::vector<std::string> &v, const std::string &strOut)
{
    fflush(stdout);   // the child must not repeat what the parent has buffered
    pid_t pid = fork();
    if (pid == 0) {
        FILE *pf = freopen(strOut.c_str(), "w", stdout);
        (void)pf;
        std::vector<char *> a;
        // The pointers refer to the strings in v, which live until execv replaces the process;
        // execv needs the closing null pointer and does no PATH search, so v[0] is a full path.
        for (const auto &s : v) {
            a.push_back(const_cast<char *>(s.c_str()));
        }
        a.push_back(nullptr);
        execv(a[0], a.data());
        // Reached only if execv failed. _exit leaves without running the exit handlers and stream
        // flushes inherited from the parent.
        _exit(127);
    }
    return pid;
}

// utime + stime of a process in seconds.
double cpu_sec(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself contain blanks or parentheses, so fields are
    // counted from the last ')'. No such character, as when the file cannot be read, gives 0.
    size_t ul = s.rfind(')');
    if (ul == std::string::npos) {
        return 0;
    }
    std::istringstream in(s.substr(ul + 2));
    std::string tok;
    unsigned long long ullU = 0, ullS = 0;
    // The text after ") " begins with field 3; fields 14 and 15 are user and system time in clock
    // ticks. With 100 ticks per second, 30 + 20 ticks give 0.5 s.
    for (int i = 3; i <= 15 && in >> tok; ++i) {
        if (i == 14) {
            ullU = std::stoull(tok);
        } else if (i == 15) {
            ullS = std::stoull(tok);
        }
    }
    return static_cast<double>(ullU + ullS) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Latencies and jitter are in milliseconds; dCpu is a fraction of one core, which main prints as a
// percentage.
struct Result {
    double dP50 = 0, dP99 = 0, dJitter = 0, dCpu = 0;
    int iDropped = 0;
};

// vHand holds (packet number, hand-off time in microseconds) in output order, with -1 for a unit
// that matches no packet.
Result stats(const std::vector<int64_t> &vSent, const std::vector<std::pair<int, int64_t>> &vHand, double dCpu)
{
    Result r;
    std::vector<double> vLat;
    std::vector<bool> vSeen(kPackets, false);
    for (const auto &[i, llUs] : vHand) {
        // Only the first hand-off of a known packet gives a latency, so repeats and unknown units
        // cannot hide a drop: 247 distinct packets leave 3 dropped.
        if (i >= 0 && i < kPackets && !vSeen[static_cast<size_t>(i)]) {
            vSeen[static_cast<size_t>(i)] = true;
            vLat.push_back(static_cast<double>(llUs - vSent[static_cast<size_t>(i)]) / 1000.0);
        }
    }
    r.iDropped = kPackets - static_cast<int>(vLat.size());
    std::sort(vLat.begin(), vLat.end());
    if (!vLat.empty()) {
        r.dP50 = vLat[vLat.size() / 2];
        // With 250 latencies p50 is element 125 and p99 element 247 of the sorted list.
        r.dP99 = vLat[std::min(vLat.size() - 1, vLat.size() * 99 / 100)];
    }
    double dSum = 0, dSq = 0;
    int n = 0;
    // Intervals run over every hand-off, including repeats and unknown units; a dropped unit shows
    // up as one longer interval.
    for (size_t k = 1; k < vHand.size(); ++k) {
        const double d = static_cast<double>(vHand[k].second - vHand[k - 1].second) / 1000.0;
        dSum += d;
        dSq += d * d;
        n++;
    }
    if (n > 1) {
        const double dMean = dSum / n;
        // Mean of squares minus square of the mean: intervals of 10 and 30 ms give 500 - 400 =
        // 100, so 10 ms. The maximum keeps a tiny negative rounding result away from sqrt.
        r.dJitter = std::sqrt(std::max(0.0, dSq / n - dMean * dMean));
    }
    r.dCpu = dCpu;
    return r;
}

Result run_client(const std::string &strTree, int iDelayMs)
{
    Server srv;
    const std::string strLog = strTree + "/adec.log";
    // A log left by the previous delay must not be read as this run's hand-offs.
    std::filesystem::remove(strLog);
    // env changes into app/bin, sets the variables and then execs the client in the same process,
    // so pid is the client's own for cpu_sec and kill. The relative configuration path resolves
    // from that directory.
    const std::vector<std::string> v = {"/usr/bin/env", "-C", strTree + "/app/bin", "TQ7_BACKEND=real",
                                        "TQ7_ADEC_LOG=" + strLog, "./client", "-f", "../../conf/client.conf", "-df",
                                        "ulawd.par", "-ip", "127.0.0.1", "-url",
                                        "rtsp://127.0.0.1:" + std::to_string(srv.port()) + "/audio", "-sp", "1",
                                        "-dl", std::to_string(iDelayMs)};
    const int64_t llStart = mono_us();
    pid_t pid = spawn(v, strTree + "/client.out");
    std::thread th([&] { srv.serve(30000); });
    // Gives up after 20 s, so a player that never reaches PLAY does not block this loop.
    while (!srv.bDone && mono_us() - llStart < 20000000) {
        sleep_until_us(mono_us() + 20000);
    }
    // Leaves the last packets their playout delay plus 300 ms before the player is stopped;
    // otherwise the tail would count as dropped.
    sleep_until_us(mono_us() + (iDelayMs + 300) * 1000);
    // Has to be read before the kill, since the /proc entry goes away once the process is reaped.
    // The wall time runs from just before the spawn, so start-up is included.
    const double dCpu = cpu_sec(pid) / (static_cast<double>(mono_us() - llStart) / 1e6);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The player's end closes its connection, which ends serve(); after the join vSent is no
    // longer written.
    th.join();
    std::map<uint32_t, int> mCrc;
    for (int i = 0; i < kPackets; ++i) {
        std::vector<uint8_t> p = payload(i);
        mCrc[crc32_of(p.data(), p.size())] = i;
    }
    std::vector<std::pair<int, int64_t>> vHand;
    std::ifstream f(strLog);
    long long llUs;
    unsigned uH, uLen, uVal, uCrc;
    std::string line;
    while (std::getline(f, line)) {
        // Only the first field, the time, and the last, the CRC in hex, are used; a line without
        // all five fields is skipped.
        if (sscanf(line.c_str(), "%lld %u %u %u %x", &llUs, &uH, &uLen, &uVal, &uCrc) == 5) {
            auto it = mCrc.find(uCrc);
            vHand.emplace_back(it != mCrc.end() ? it->second : -1, llUs);
        }
    }
    return stats(srv.vSent, vHand, dCpu);
}

Result run_gst(const std::string &strTree, int iLatencyMs)
{
    Server srv;
    const int64_t llStart = mono_us();
    const std::string strOut = strTree + "/gst.out";
    pid_t pid = spawn({"/usr/bin/python3", QC_BENCH_DIR "/gst_probe.py",
                       "rtsp://127.0.0.1:" + std::to_string(srv.port()) + "/audio", std::to_string(iLatencyMs)},
                      strOut);
    std::thread th([&] { srv.serve(30000); });
    while (!srv.bDone && mono_us() - llStart < 20000000) {
        sleep_until_us(mono_us() + 20000);
    }
    sleep_until_us(mono_us() + (iLatencyMs + 300) * 1000);
    const double dCpu = cpu_sec(pid) / (static_cast<double>(mono_us() - llStart) / 1e6);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    th.join();
    std::vector<std::pair<int, int64_t>> vHand;
    std::ifstream f(strOut);
    std::string line;
    while (std::getline(f, line)) {
        long long llUs = 0;
        char acHex[16] = "";
        // The probe's lines carry a time and up to eight hex digits, taken directly as the packet
        // number: 000000c8 is packet 200. Other output in the file does not match and is skipped.
        if (sscanf(line.c_str(), "H %lld %8s", &llUs, acHex) == 2) {
            vHand.emplace_back(static_cast<int>(strtoul(acHex, nullptr, 16)), llUs);
        }
    }
    return stats(srv.vSent, vHand, dCpu);
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/qcbenchclient_XXXXXX";
    const std::string strTree = mkdtemp(tmpl);
    // The tree mirrors what the client's "../../conf" expects when it is started in app/bin.
    std::filesystem::create_directories(strTree + "/app/bin");
    std::filesystem::create_directories(strTree + "/conf/codec");
    std::filesystem::copy_file(QC_CLIENT_BIN, strTree + "/app/bin/client");
    std::filesystem::copy_file(QC_SOURCE_DIR "/conf/codec/ulawd.par", strTree + "/conf/codec/ulawd.par");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the client starts.
    std::ofstream(strTree + "/conf/client.conf") << "RTP_PORT=46930\n";
    chmod((strTree + "/conf/client.conf").c_str(), 0600);
    printf("G.711 20 ms packets, %d packets, send jitter 0..%d ms (seed 42)\n", kPackets, kJitterMs);
    printf("%-10s %5s %9s %9s %8s %11s %8s\n", "player", "D/L", "p50 ms", "p99 ms", "dropped", "jitter ms", "CPU %");
    for (int iMs : {0, 10, 20, 50, 100}) {
        Result c = run_client(strTree, iMs);
        printf("%-10s %5d %9.2f %9.2f %8d %11.2f %8.2f\n", "client", iMs, c.dP50, c.dP99, c.iDropped, c.dJitter,
               c.dCpu * 100);
        Result g = run_gst(strTree, iMs);
        printf("%-10s %5d %9.2f %9.2f %8d %11.2f %8.2f\n", "gstreamer", iMs, g.dP50, g.dP99, g.iDropped, g.dJitter,
               g.dCpu * 100);
        // Shows each pair of rows as soon as it is measured, also when stdout is a pipe or file.
        fflush(stdout);
    }
    std::error_code ec;
    // With the error_code overload a failed removal does not throw after the results are printed.
    std::filesystem::remove_all(strTree, ec);
    return 0;
}
