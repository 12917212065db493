// Streaming server fan-out benchmark driver: N UDP viewers (1, 16, 64, 256 by default) of one
// 1280x720 30 fps H.264 stream, served by the server process and by GStreamer's RTSP server
// (gst_h264_reference.py), one after the other. Both serve the same pre-encoded access units:
// one libx264 file made per run, handed to our server through the codec stand-in's
// TQ7_H264_FILE (so no encoder runs) and to GStreamer remuxed into Matroska; GStreamer's RTP
// packets are made as large as the largest one our server sent.
//
// Two modes:
// - loopback (default): everything on 127.0.0.1. Per N and server: access units per viewer
//   (min..max) against the expected count, RTP sequence gaps, the server's CPU time per second
//   in total and per viewer (total/N), our per-viewer CPU over GStreamer's at the same N, and
//   the spread of each access unit over the viewers: from its first packet at any viewer to its
//   last packet at the last viewer (p50, p99). On loopback the receivers' half of the network
//   stack runs in the sending process, so it is counted as the server's CPU.
// - --sink drop: the server runs in a network namespace of its own, the viewers' RTSP clients
//   (this process) in another, joined by a veth pair. UDP segmentation offload is off on the
//   server's end, so a GSO datagram is cut into packets in software, as for a network card
//   without it. An ingress filter on the viewers' end (netfilter's netdev ingress hook: this
//   kernel has no tc drop action) drops and counts every RTP and RTCP datagram to the viewers'
//   ports, so the server's CPU is its own send path. The servers and the floor's sender run on
//   one CPU, as with --pin. Loss check: the viewers receive before
//   the filter is put in and after it is taken out, so each viewer's stream has one sequence
//   gap whose size is what the filter dropped for it; the sum of the gaps must equal the
//   filter's RTP count exactly (a packet lost anywhere else makes a gap larger than the count).
//   Namespaces (qcbsrv_<pid>, qcbview_<pid>) and the veth pair are made and removed here; only
//   10.215.0.1 (server) and 10.215.0.2 (viewers) are used, both inside them.
// Before each repeat of the servers at a viewer count, bench_udp_floor takes one turn of the
// kernel's floor for it in the same mode (through the sink, or to receivers of its own on
// loopback), and right after each measurement of our server one more turn of the floor it is
// held against, so that the floor and the servers take turns as they are measured. Our
// server's line shows the median of its CPU over the mean of the two turns around it, the
// others' their CPU over the median of those means: in drop mode the floor that gathers
// each datagram from a header and a payload piece, one GSO datagram per viewer from a socket
// connected to it; on loopback the one GSO datagram from one socket per viewer. Then, in both
// modes, over the floor of one GSO datagram per viewer, in one piece, from a socket connected
// to it: the shape of our server's sends to the viewers of a shared frame (the frame's packets
// laid out whole once, each viewer's headers written there before its send).
// The floor sends as many datagrams per access unit as our server sends a viewer of this
// stream, measured first with one viewer (with 1472 bytes each, the floor's are never the
// smaller ones).
// With repeats, each server is started anew per measurement; CPU and spread are the medians,
// access units the extremes and gaps the largest count of any repeat.
//
// --pin: the servers (and the floor's sender) run on one CPU, the first of this process's, the
// viewers (and the floor's receivers) on the others, so that every sender is measured on the
// same CPU and no receiver shares it (bench_common.h).
//
// --callgrind (with --sink drop): our server alone, under valgrind's callgrind, which counts the
// instructions the process runs in user space (the kernel's are not counted). Its counters are
// zeroed as the filter goes in and dumped as it comes out, so the instructions per datagram are
// the server's over the filter's count of the same stretch. The codec stand-in's frame fetch
// (tq7_cl_venc_get_stream_data, which hands out each access unit where a pre-encoded file holds
// it, as the camera's encoder hands out its own buffer) is left out. No CPU figure: callgrind
// runs the code many times slower.
// Up to about 128 viewers: beyond, the slowed server answers the last SETUPs too late.
// The server runs with bench_hwy_timer preloaded (bench_hwy_timer.cpp says why).
//
// Usage: bench_server [--sink drop] [--pin] [--callgrind] [seconds per measurement, default 5]
//                     [viewer counts, default 1,16,64,256] [repeats, default 1]
//
// Threads: the main thread only; one epoll loop receives every viewer's RTP socket.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "bench_common.h"
#include "stream_camera.h"
#include "stream_rtsp_client.h"

using namespace stream_test;

namespace {

// What a shell command prints on its standard output (empty when it cannot be started).
std::string command_output(const char *pcCmd)
{
    std::string strOut;
    FILE *pf = popen(pcCmd, "r");
    if (pf != nullptr) {
        char ac[4096];
        size_t n;
        while ((n = fread(ac, 1, sizeof(ac), pf)) > 0) {
            strOut.append(ac, n);
        }
        pclose(pf);
    }
    return strOut;
}

const char *const kUsage =
    "usage: bench_server [--sink drop] [--pin] [--callgrind] [seconds] [viewer counts] [repeats]\n"
    "  seconds        measuring time per server and viewer count (default 5)\n"
    "  viewer counts  comma list (default 1,16,64,256)\n"
    "  repeats        measurements per server and count, each on a new server (default 1)\n"
    "  --sink drop    server and viewers in two network namespaces; the viewers' end drops and\n"
    "                 counts the media, so the figure is the server's own send path (root);\n"
    "                 the servers and the floor's sender on one CPU, as with --pin\n"
    "  --pin          servers (and the floor's sender) on one CPU, viewers on the others\n"
    "  --callgrind    with --sink drop: our server's user-space instructions per datagram, under\n"
    "                 valgrind's callgrind (up to about 128 viewers)\n";

constexpr int kBenchRtsp = 25454;   // below the ephemeral range; the stream tests use 25554..
constexpr uint32_t kSinkServer = 0x0AD70001;   // 10.215.0.1, the server's veth end (drop mode)
constexpr uint32_t kSinkViewer = 0x0AD70002;   // 10.215.0.2, the viewers' veth end

// The drop sink: two namespaces and a veth pair for this process's life, removed on every path
// out of main. This process moves into the viewers' namespace; the servers are started in the
// server's with "ip netns exec", which execs in place (the pid measured is the server's).
class Sink {
public:
    Sink()
        : m_strSrv("qcbsrv_" + std::to_string(getpid())), m_strView("qcbview_" + std::to_string(getpid())),
          m_strVa("qcbva" + std::to_string(getpid())), m_strVb("qcbvb" + std::to_string(getpid()))
    {
        m_bOk = run("ip netns add " + m_strSrv) == 0 && run("ip netns add " + m_strView) == 0 &&
                run("ip link add " + m_strVa + " netns " + m_strSrv + " type veth peer name " + m_strVb + " netns " + m_strView) == 0 &&
                run("ip -n " + m_strSrv + " addr add 10.215.0.1/24 dev " + m_strVa) == 0 &&
                run("ip -n " + m_strView + " addr add 10.215.0.2/24 dev " + m_strVb) == 0 &&
                run("ip -n " + m_strSrv + " link set lo up") == 0 && run("ip -n " + m_strView + " link set lo up") == 0 &&
                run("ip -n " + m_strSrv + " link set " + m_strVa + " up") == 0 &&
                run("ip -n " + m_strView + " link set " + m_strVb + " up") == 0 &&
                run("ip netns exec " + m_strSrv + " ethtool -K " + m_strVa + " tx-udp-segmentation off") == 0 &&
                // No receive aggregation in front of the filter: it counts datagrams as sent.
                run("ip netns exec " + m_strView + " ethtool -K " + m_strVb + " gro off") == 0 &&
                enter();
    }
    ~Sink()
    {
        run("ip netns del " + m_strSrv + " 2>/dev/null");
        run("ip netns del " + m_strView + " 2>/dev/null");
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    bool ok() const { return m_bOk; }
    // The command line prefix that runs a program in the server's namespace.
    std::vector<std::string> in_server() const { return {"/usr/sbin/ip", "netns", "exec", m_strSrv}; }

    // Puts the dropping filter in, with fresh counters.
    bool drop()
    {
        return nft("table netdev qcsink {\n chain ingress {\n  type filter hook ingress device " + m_strVb +
                   " priority 0;\n  ip protocol udp udp dport & 1 == 0 counter drop comment \"rtp\"\n"
                   "  ip protocol udp udp dport & 1 == 1 counter drop comment \"rtcp\"\n }\n}\n");
    }
    // Lets everything through again (a rule in front of the counting ones, so their counters
    // stop at once), reads the counters and removes the filter.
    bool pass(long *plRtp, long *plRtpBytes, long *plRtcp)
    {
        if (!nft("insert rule netdev qcsink ingress accept\n")) {
            return false;
        }
        const std::string strOut = command_output("nft -j list table netdev qcsink");
        nft("delete table netdev qcsink\n");
        return counter(strOut, "rtp", plRtp, plRtpBytes) && counter(strOut, "rtcp", plRtcp, nullptr);
    }

private:
    bool enter()
    {
        int iFd = open(("/run/netns/" + m_strView).c_str(), O_RDONLY | O_CLOEXEC);
        bool bOk = iFd >= 0 && setns(iFd, CLONE_NEWNET) == 0;
        if (iFd >= 0) {
            close(iFd);
        }
        return bOk;
    }
    static bool nft(const std::string &strRules)
    {
        FILE *pf = popen("nft -f -", "w");
        if (pf == nullptr) {
            return false;
        }
        fputs(strRules.c_str(), pf);
        return pclose(pf) == 0;
    }
    // The counter of the rule with this comment in nft's JSON listing.
    static bool counter(const std::string &strJson, const std::string &strComment, long *plPackets, long *plBytes)
    {
        size_t p = strJson.find("\"comment\": \"" + strComment + "\"");
        const std::string strPackets = "\"counter\": {\"packets\": ", strBytes = "\"bytes\": ";
        size_t c = p == std::string::npos ? p : strJson.find(strPackets, p);
        if (c == std::string::npos) {
            return false;
        }
        c += strPackets.size();
        *plPackets = std::atol(strJson.c_str() + c);
        size_t b = strJson.find(strBytes, c);
        if (plBytes != nullptr && b != std::string::npos) {
            *plBytes = std::atol(strJson.c_str() + b + strBytes.size());
        }
        return true;
    }

    std::string m_strSrv, m_strView, m_strVa, m_strVb;
    bool m_bOk = false;
};

// --callgrind: our server under valgrind's callgrind, its counters zeroed and dumped by
// callgrind_control. A dump is a file in the run's folder, named for the pid and the dump.
class Callgrind {
public:
    explicit Callgrind(const std::string &strDir) : m_strDir(strDir)
    {
        m_strValgrind = command_output("command -v valgrind");
        m_strValgrind.erase(m_strValgrind.find_last_not_of("\r\n") + 1);
    }
    bool ok() const { return !m_strValgrind.empty() && run("command -v callgrind_control >/dev/null") == 0; }
    // What comes before the server's own command line: valgrind, with the preload that lets it
    // start the server (bench_hwy_timer.cpp).
    std::vector<std::string> prefix() const
    {
        return {"/usr/bin/env", std::string("LD_PRELOAD=") + BENCH_HWY_TIMER_LIB, m_strValgrind, "--tool=callgrind",
                "--callgrind-out-file=" + m_strDir + "/callgrind.%p"};
    }
    bool zero(pid_t pid) const { return run("callgrind_control -z " + std::to_string(pid) + " >/dev/null 2>&1") == 0; }
    // The instructions counted since the zero (the server's first and only dump), less those of
    // the calls to the codec stand-in's frame fetch; -1 if none.
    double dump(pid_t pid) const
    {
        if (run("callgrind_control -d " + std::to_string(pid) + " >/dev/null 2>&1") != 0) {
            return -1;
        }
        // The summary line comes early in the dump, and "totals:" last.
        const std::string strFile = m_strDir + "/callgrind." + std::to_string(pid) + ".1";
        std::string strDump;
        if (!wait_for(
                [&] {
                    strDump = read_file(strFile);
                    return strDump.find("\ntotals:") != std::string::npos;
                },
                10000)) {
            return -1;
        }
        const size_t p = strDump.find("\nsummary: ");
        return p == std::string::npos ? -1 : std::atof(strDump.c_str() + p + 10) - called(strDump, "tq7_cl_venc_get_stream_data");
    }

private:
    // The inclusive instructions of the dump's calls to the function strFn: each call is a
    // "cfn=" line naming the callee (a name's first use gives it a number, "(n) name", later
    // uses the number alone), a "calls=" line and a line whose last number is the call's cost.
    static double called(const std::string &strDump, const std::string &strFn)
    {
        std::map<std::string, std::string> mNames;
        std::istringstream in(strDump);
        std::string strLine;
        bool bOurs = false;
        double dCost = 0;
        while (std::getline(in, strLine)) {
            if (strLine.rfind("fn=", 0) == 0 || strLine.rfind("cfn=", 0) == 0) {
                const size_t b = strLine.find('('), e = strLine.find(')');
                if (b == std::string::npos || e == std::string::npos) {
                    bOurs = strLine[0] == 'c' && strLine.compare(strLine.find('=') + 1, std::string::npos, strFn) == 0;
                    continue;
                }
                const std::string strId = strLine.substr(b, e - b + 1);
                if (e + 2 < strLine.size()) {
                    mNames[strId] = strLine.substr(e + 2);
                }
                bOurs = strLine[0] == 'c' && mNames[strId] == strFn;
            } else if (bOurs && strLine.rfind("calls=", 0) == 0 && std::getline(in, strLine)) {
                dCost += std::atof(strLine.c_str() + strLine.find_last_of(' ') + 1);
                bOurs = false;
            }
        }
        return dCost;
    }

    std::string m_strDir;
    std::string m_strValgrind;
};

double now_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The CPU time of a process in seconds, to the nanosecond (its utime and stime in /proc count
// whole clock ticks, a tenth of a small server's CPU over a few seconds); 0 once it is gone.
double cpu_seconds(pid_t pid)
{
    clockid_t clk;
    timespec st{};
    if (clock_getcpuclockid(pid, &clk) != 0 || clock_gettime(clk, &st) != 0) {
        return 0;
    }
    return static_cast<double>(st.tv_sec) + static_cast<double>(st.tv_nsec) / 1e9;
}

// --pin: the senders' CPUs, and all of this process's (the viewers run on the rest).
bool g_bPin = false;
cpu_set_t g_stSendCpus, g_stAllCpus;

pid_t spawn(const std::vector<std::string> &vArgs, const std::string &cwd)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (g_bPin && sched_setaffinity(0, sizeof(g_stSendCpus), &g_stSendCpus) != 0) {
            _exit(126);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        int iNull = open("/dev/null", O_WRONLY);
        dup2(iNull, STDOUT_FILENO);
        dup2(iNull, STDERR_FILENO);
        std::vector<char *> v;
        for (const std::string &s : vArgs) {
            v.push_back(const_cast<char *>(s.c_str()));
        }
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    int iStatus = 0;
    if (!wait_for([&] { return waitpid(pid, &iStatus, WNOHANG) == pid; }, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
    }
}

bool answers(int iPort, const std::string &url, uint32_t ulHost)
{
    return wait_for(
        [&] {
            RtspClient c(iPort, 0, ulHost);
            return c.connected() && c.call("OPTIONS", url, "", 1000).iStatus == 200;
        },
        20000);
}

// The child answers on the port, and is still running: an answer from another process on the
// same port (another run of this benchmark) would be measured in place of the child. A child
// that exited is reaped and *pPid set to -1, so nobody signals its id again.
bool started(pid_t *pPid, int iPort, const std::string &url, uint32_t ulHost)
{
    if (!answers(iPort, url, ulHost)) {
        fprintf(stderr, "%s: no answer\n", url.c_str());
        return false;
    }
    if (waitpid(*pPid, nullptr, WNOHANG) != 0) {
        *pPid = -1;
        fprintf(stderr, "%s: the server exited at start; the port is another process's\n", url.c_str());
        return false;
    }
    return true;
}

// One viewer: its RTSP connection and its RTP/RTCP sockets.
struct Viewer {
    std::unique_ptr<RtspClient> pstRtsp;
    int iRtp = -1;
    int iRtcp = -1;
    int iLastSeq = -1;
    long lGaps = 0;
    long lFrames = 0;
    long lPackets = 0;   // in the window (loopback)
    long lMaxPacket = 0;
    long lMissing = 0;   // packets the sequence numbers skipped, over the viewer's whole life
    int iGen = -1;       // the receive generation of the last packet (drop mode: 1 = after the filter)
    ~Viewer()
    {
        if (iRtp >= 0) {
            close(iRtp);
        }
        if (iRtcp >= 0) {
            close(iRtcp);
        }
    }
};

bool udp_pair(Viewer &v, uint32_t ulAddr)
{
    for (int iTry = 0; iTry < 100; iTry++) {
        int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in st{};
        st.sin_family = AF_INET;
        st.sin_addr.s_addr = htonl(ulAddr);
        socklen_t l = sizeof(st);
        // An address the viewers' end lacks fails every try alike.
        if (a < 0 || bind(a, reinterpret_cast<sockaddr *>(&st), sizeof(st)) != 0) {
            const int iErr = errno;
            if (a >= 0) {
                close(a);
            }
            errno = iErr;
            return false;
        }
        getsockname(a, reinterpret_cast<sockaddr *>(&st), &l);
        int iPort = ntohs(st.sin_port);
        if ((iPort & 1) == 0) {
            int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            st.sin_port = htons(static_cast<uint16_t>(iPort + 1));
            if (bind(b, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0) {
                int iBuf = 1 << 20;
                setsockopt(a, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
                v.iRtp = a;
                v.iRtcp = b;
                return true;
            }
            close(b);
        }
        close(a);
    }
    errno = EADDRINUSE;   // no free pair in as many tries
    return false;
}

int port_of(int iSock)
{
    sockaddr_in st{};
    socklen_t l = sizeof(st);
    getsockname(iSock, reinterpret_cast<sockaddr *>(&st), &l);
    return ntohs(st.sin_port);
}

// The SETUP URL of the description's video media.
std::string setup_url(const std::string &url, const std::string &sdp)
{
    size_t m = sdp.find("m=video");
    size_t c = sdp.find("a=control:", m == std::string::npos ? 0 : m);
    if (c == std::string::npos) {
        return url;
    }
    std::string ctl = sdp.substr(c + 10, sdp.find_first_of("\r\n", c) - c - 10);
    return ctl.rfind("rtsp://", 0) == 0 ? ctl : url + "/" + ctl;
}

struct Result {
    long lGaps = 0;
    long lMinFrames = 0;
    long lMaxFrames = 0;
    long lMaxPacket = 0;  // largest RTP packet (datagram) any viewer received
    long lDropped = 0;    // drop mode: RTP datagrams and bytes (IP headers included) the filter
    long lDroppedBytes = 0;   // dropped, RTCP datagrams it dropped, and the packets the
    long lRtcp = 0;       // viewers' sequence numbers skipped
    long lMissing = 0;
    long lNotResumed = 0; // viewers that got nothing after the filter was taken out
    double dCpuPerSec = 0;
    double dPerAu = 0;   // RTP packets per access unit to a viewer in the window
    double dInstructions = -1;   // --callgrind: counted while the filter was in
    double dP50 = 0;
    double dP99 = 0;
    bool bOk = false;
};

Result measure(int iPort, const std::string &url, pid_t pid, int iViewers, double dSeconds, Sink *pSink,
               const Callgrind *pCg = nullptr)
{
    Result r;
    const uint32_t ulHost = pSink != nullptr ? kSinkServer : INADDR_LOOPBACK;
    std::vector<std::unique_ptr<Viewer>> vViewers;
    for (int i = 0; i < iViewers; i++) {
        auto pv = std::make_unique<Viewer>();
        pv->pstRtsp = std::make_unique<RtspClient>(iPort, 0, ulHost);
        if (!udp_pair(*pv, pSink != nullptr ? kSinkViewer : INADDR_LOOPBACK)) {
            fprintf(stderr, "viewer %d has no RTP and RTCP port pair: %s\n", i, strerror(errno));
            return r;
        }
        Reply d = pv->pstRtsp->call("DESCRIBE", url, "Accept: application/sdp\r\n", 10000);
        int iRtpPort = port_of(pv->iRtp);
        std::string tr = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(iRtpPort) + "-" + std::to_string(iRtpPort + 1) + "\r\n";
        if (d.iStatus != 200 || pv->pstRtsp->call("SETUP", setup_url(url, d.strBody), tr, 10000).iStatus != 200 ||
            pv->pstRtsp->call("PLAY", url, "", 10000).iStatus != 200) {
            fprintf(stderr, "viewer %d could not start (%d)\n", i, d.iStatus);
            return r;
        }
        vViewers.push_back(std::move(pv));
    }
    int iEp = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < vViewers.size(); i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(iEp, EPOLL_CTL_ADD, vViewers[i]->iRtp, &ev);
    }
    // Settle: every viewer has started receiving (and past its first IDR).
    double dEnd = now_ms() + 1500;
    std::vector<epoll_event> vEv(512);
    static uint8_t auc[65536];  // whole datagrams, to find the largest
    int iGen = 0;
    auto pump = [&](bool bRecord, std::map<uint32_t, std::pair<double, double>> *pmSpread) {
        int n = epoll_wait(iEp, vEv.data(), static_cast<int>(vEv.size()), 10);
        double t = now_ms();
        for (int k = 0; k < n; k++) {
            Viewer &v = *vViewers[vEv[k].data.u64];
            ssize_t l;
            while ((l = recv(v.iRtp, auc, sizeof(auc), 0)) >= 12) {
                v.lMaxPacket = std::max(v.lMaxPacket, static_cast<long>(l));
                int iSeq = auc[2] << 8 | auc[3];
                uint32_t ulTs = static_cast<uint32_t>(auc[4]) << 24 | auc[5] << 16 | auc[6] << 8 | auc[7];
                bool bMarker = (auc[1] & 0x80) != 0;
                if (v.iLastSeq >= 0) {
                    v.lMissing += (iSeq - v.iLastSeq - 1) & 0xFFFF;
                }
                v.iGen = iGen;
                if (bRecord) {
                    if (v.iLastSeq >= 0 && iSeq != ((v.iLastSeq + 1) & 0xFFFF)) {
                        v.lGaps++;
                    }
                    v.lFrames += bMarker ? 1 : 0;
                    v.lPackets++;
                    auto &pr = (*pmSpread)[ulTs];
                    if (pr.first == 0) {
                        pr.first = t;
                    }
                    if (bMarker) {
                        pr.second = std::max(pr.second, t);
                    }
                }
                v.iLastSeq = iSeq;
            }
        }
    };
    while (now_ms() < dEnd) {
        pump(false, nullptr);
    }
    if (pSink != nullptr) {
        // Every viewer has a sequence number from before the filter, so its one gap is measured.
        bool bAll = std::all_of(vViewers.begin(), vViewers.end(), [](auto &pv) { return pv->iLastSeq >= 0; });
        if (pCg != nullptr && !pCg->zero(pid)) {
            fprintf(stderr, "callgrind_control could not zero the server's counters\n");
            close(iEp);
            return r;
        }
        if (!bAll || !pSink->drop()) {
            fprintf(stderr, "the drop filter could not be put in (all viewers receiving: %d)\n", bAll);
            close(iEp);
            return r;
        }
        // What was queued before the filter, read now: it is not the window's.
        dEnd = now_ms() + 300;
        while (now_ms() < dEnd) {
            pump(false, nullptr);
        }
    }
    std::map<uint32_t, std::pair<double, double>> mSpread;
    double dCpu0 = cpu_seconds(pid);
    double t0 = now_ms();
    dEnd = t0 + dSeconds * 1000;
    while (now_ms() < dEnd) {
        pump(pSink == nullptr, &mSpread);
    }
    double dCpu = cpu_seconds(pid) - dCpu0;
    double dWall = (now_ms() - t0) / 1000;
    if (pSink != nullptr) {
        // The counters are dumped just before the filter comes out as they were zeroed just
        // before it went in, so the two stretches differ by about one filter change each end.
        const double dInstructions = pCg != nullptr ? pCg->dump(pid) : -1;
        if (!pSink->pass(&r.lDropped, &r.lDroppedBytes, &r.lRtcp)) {
            fprintf(stderr, "the drop filter's counters could not be read\n");
            close(iEp);
            return r;
        }
        if (pCg != nullptr && dInstructions < 0) {
            fprintf(stderr, "callgrind_control could not dump the server's counters\n");
            close(iEp);
            return r;
        }
        r.dInstructions = dInstructions;
        // Each viewer's gap closes with its first packet after the filter.
        iGen = 1;
        wait_for(
            [&] {
                pump(false, nullptr);
                return std::all_of(vViewers.begin(), vViewers.end(), [](auto &pv) { return pv->iGen == 1; });
            },
            5000);
        for (auto &pv : vViewers) {
            r.lMissing += pv->lMissing;
            r.lNotResumed += pv->iGen == 1 ? 0 : 1;
        }
    }
    close(iEp);
    r.lMinFrames = 1L << 40;
    for (auto &pv : vViewers) {
        r.lGaps += pv->lGaps;
        r.lMinFrames = std::min(r.lMinFrames, pv->lFrames);
        r.lMaxFrames = std::max(r.lMaxFrames, pv->lFrames);
        r.lMaxPacket = std::max(r.lMaxPacket, pv->lMaxPacket);
    }
    std::vector<double> vSpread;
    for (auto &[ts, pr] : mSpread) {
        if (pr.second > 0) {
            vSpread.push_back(pr.second - pr.first);
        }
    }
    // The first and last access units of the window are cut by it.
    if (vSpread.size() > 4) {
        vSpread.erase(vSpread.begin());
        vSpread.pop_back();
    }
    std::sort(vSpread.begin(), vSpread.end());
    if (!vSpread.empty()) {
        r.dP50 = vSpread[vSpread.size() / 2];
        r.dP99 = vSpread[std::min(vSpread.size() - 1, vSpread.size() * 99 / 100)];
    }
    r.dCpuPerSec = dCpu / dWall;
    long lPackets = 0, lFrames = 0;
    for (auto &pv : vViewers) {
        lPackets += pv->lPackets;
        lFrames += pv->lFrames;
    }
    r.dPerAu = pSink != nullptr ? static_cast<double>(r.lDropped) / (30 * dWall * iViewers)
                                : static_cast<double>(lPackets) / static_cast<double>(std::max(1L, lFrames));
    r.bOk = true;
    return r;
}

// The repeats of one server at one viewer count, folded into one line's figures.
struct Summary {
    std::vector<double> vCpu;  // per repeat, % of one core
    std::vector<double> vP50, vP99;
    std::vector<double> vInstructions;   // --callgrind: per datagram, per repeat
    long lMinFrames = 1L << 40;
    long lMaxFrames = 0;
    long lGaps = 0;
    long lMaxPacket = 0;
    long lDropped = 0, lDroppedBytes = 0, lRtcp = 0, lMissing = 0, lNotResumed = 0;   // drop mode, summed
    int iMismatch = 0;   // drop mode: repeats whose filter count and viewers' gaps differ
    int iOk = 0;

    void add(const Result &r)
    {
        lDropped += r.lDropped;
        lDroppedBytes += r.lDroppedBytes;
        lRtcp += r.lRtcp;
        lMissing += r.lMissing;
        lNotResumed += r.lNotResumed;
        iMismatch += r.lMissing != r.lDropped || r.lNotResumed != 0 ? 1 : 0;
        vCpu.push_back(r.dCpuPerSec * 100);
        if (r.dInstructions >= 0 && r.lDropped > 0) {
            vInstructions.push_back(r.dInstructions / static_cast<double>(r.lDropped));
        }
        vP50.push_back(r.dP50);
        vP99.push_back(r.dP99);
        lMinFrames = std::min(lMinFrames, r.lMinFrames);
        lMaxFrames = std::max(lMaxFrames, r.lMaxFrames);
        lGaps = std::max(lGaps, r.lGaps);
        lMaxPacket = std::max(lMaxPacket, r.lMaxPacket);
        iOk++;
    }
    double cpu() const { return bench_median(vCpu); }
};

// The CPU (% of one core) of a floor mode in bench_udp_floor's output: the line that starts with
// the mode's name. 0 when it is not there.
double floor_cpu(const std::string &strOut, const std::string &strMode)
{
    for (size_t p = 0; p < strOut.size();) {
        size_t e = strOut.find('\n', p);
        const std::string strLine = strOut.substr(p, e == std::string::npos ? std::string::npos : e - p);
        size_t c = strLine.find(": CPU ");
        if (strLine.rfind(strMode, 0) == 0 && c != std::string::npos) {
            return std::atof(strLine.c_str() + c + 6);
        }
        p = e == std::string::npos ? strOut.size() : e + 1;
    }
    return 0;
}

// A floor a server is held against, its name and CPU (0: none measured), and the server's
// ratios to it per repeat when the floor was measured around each of them (empty: the
// server's CPU over dCpu).
struct Floor {
    const char *pcName;
    double dCpu;
    std::vector<double> vRatio = {};
};
using Floors = std::vector<Floor>;

void print(const char *pcWho, int iViewers, const Summary &s, double dSeconds, const Summary *pRef, bool bDrop,
           const Floors &vFloors = {})
{
    if (s.iOk == 0) {
        printf("%-9s %4d viewers: no measurement\n", pcWho, iViewers);
        fflush(stdout);
        return;
    }
    const std::string strReadings = bench_readings(s.vCpu, 1, " %.2f");
    std::string strRatio;
    if (pRef && pRef->iOk > 0 && pRef->cpu() > 0) {
        char ac[64];
        snprintf(ac, sizeof(ac), ", per-viewer CPU %.2fx gst-rtsp's", s.cpu() / pRef->cpu());
        strRatio = ac;
    }
    for (const Floor &stFloor : vFloors) {
        char ac[160];
        if (!stFloor.vRatio.empty()) {
            snprintf(ac, sizeof(ac), ", %.2fx%s the %s floor around it", bench_median(stFloor.vRatio),
                     bench_readings(stFloor.vRatio, 1, " %.2f").c_str(), stFloor.pcName);
            strRatio += ac;
        } else if (stFloor.dCpu > 0) {
            snprintf(ac, sizeof(ac), ", %.2fx the %s floor", s.cpu() / stFloor.dCpu, stFloor.pcName);
            strRatio += ac;
        }
    }
    if (bDrop) {
        printf("%-9s %4d viewers: CPU %.2f %%%s, %.3f %%/viewer%s; filter dropped %ld RTP (%ld bytes, %.0f per packet) "
               "against %ld skipped by the viewers' sequence numbers: %s, %ld RTCP\n",
               pcWho, iViewers, s.cpu(), strReadings.c_str(), s.cpu() / iViewers, strRatio.c_str(), s.lDropped, s.lDroppedBytes,
               s.lDropped > 0 ? static_cast<double>(s.lDroppedBytes) / static_cast<double>(s.lDropped) : 0.0, s.lMissing,
               s.iMismatch == 0 ? "none missing" : (std::to_string(s.iMismatch) + " repeat(s) MISMATCH, " +
                                                    std::to_string(s.lNotResumed) + " viewer(s) silent after").c_str(),
               s.lRtcp);
        fflush(stdout);
        return;
    }
    printf("%-9s %4d viewers: AU/viewer %ld..%ld of %.0f, seq gaps %ld, CPU %.2f %%%s, %.3f %%/viewer%s, "
           "spread p50 %.2f ms p99 %.2f ms\n",
           pcWho, iViewers, s.lMinFrames, s.lMaxFrames, dSeconds * 30, s.lGaps, s.cpu(), strReadings.c_str(),
           s.cpu() / iViewers, strRatio.c_str(), bench_median(s.vP50), bench_median(s.vP99));
    fflush(stdout);
}

// --callgrind: our server's instructions per datagram, with each repeat's reading.
void print_instructions(int iViewers, const Summary &s)
{
    if (s.vInstructions.empty()) {
        printf("server    %4d viewers: no count\n", iViewers);
    } else {
        printf("server    %4d viewers: %.1f instructions per datagram%s in user space (callgrind, the codec stand-in's "
               "frame fetch left out); filter dropped %ld RTP: %s\n",
               iViewers, bench_median(s.vInstructions), bench_readings(s.vInstructions, 1, " %.1f").c_str(), s.lDropped,
               s.iMismatch == 0 ? "none missing" : "MISMATCH");
    }
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    // Every word after the options is a number; anything else (--help) gets the usage, not a run.
    for (int i = 1; i < argc; ++i) {
        const std::string str = argv[i];
        if (str == "--pin" || str == "--callgrind" || (!str.empty() && str.find_first_not_of("0123456789.,") == std::string::npos)) {
            continue;
        }
        if (str == "--sink" && i + 1 < argc) {
            ++i;   // its value is checked with the options
            continue;
        }
        const bool bHelp = str == "--help" || str == "-h";
        fputs(kUsage, bHelp ? stdout : stderr);
        return bHelp ? 0 : 2;
    }
    std::unique_ptr<Sink> pstSink;
    cpu_set_t stViewCpus;
    bool bPin = false;
    bool bCallgrind = false;
    for (bool bFlag = true; bFlag && argc > 1;) {
        bFlag = false;
        if (argc > 2 && std::string(argv[1]) == "--sink") {
            if (std::string(argv[2]) != "drop") {
                fprintf(stderr, "bench_server: unknown sink \"%s\" (only \"drop\")\n", argv[2]);
                return 2;
            }
            pstSink = std::make_unique<Sink>();
            if (!pstSink->ok()) {
                fprintf(stderr, "bench_server: the namespaces, veth pair or offload switch could not be set up (root, iproute2, ethtool)\n");
                return 1;
            }
            argc -= 2;
            argv += 2;
            bFlag = true;
        } else if (std::string(argv[1]) == "--pin") {
            bPin = true;
            argc--;
            argv++;
            bFlag = true;
        } else if (std::string(argv[1]) == "--callgrind") {
            bCallgrind = true;
            argc--;
            argv++;
            bFlag = true;
        }
    }
    const bool bDrop = pstSink != nullptr;
    if (bCallgrind && !bDrop) {
        fprintf(stderr, "bench_server: --callgrind needs --sink drop, whose filter counts the datagrams\n");
        return 2;
    }
    // In drop mode the senders always share one CPU (see --pin), where there are two to split.
    if (bPin || (bDrop && !bCallgrind)) {
        g_bPin = sched_getaffinity(0, sizeof(g_stAllCpus), &g_stAllCpus) == 0 && bench_split_cpus(&g_stSendCpus, &stViewCpus) &&
                 sched_setaffinity(0, sizeof(stViewCpus), &stViewCpus) == 0;
        if (bPin && !g_bPin) {
            fprintf(stderr, "bench_server: --pin needs at least two CPUs\n");
            return 2;
        }
        for (int c = 0; g_bPin && c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &g_stSendCpus)) {
                printf("servers and the floor's sender on CPU %d, viewers on the other %d\n", c, CPU_COUNT(&stViewCpus));
                fflush(stdout);
            }
        }
    }
    const std::string strHost = bDrop ? "10.215.0.1" : "127.0.0.1";
    const uint32_t ulHost = bDrop ? kSinkServer : INADDR_LOOPBACK;
    double dSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::vector<int> vCounts = {1, 16, 64, 256};
    if (argc > 2) {
        vCounts.clear();
        std::istringstream in(argv[2]);
        std::string s;
        while (std::getline(in, s, ',')) {
            vCounts.push_back(std::atoi(s.c_str()));
        }
    }
    const int iRepeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    // The floor, measured around each repeat of our server; its CPU a median too.
    const std::string strFloorBin = std::string(BENCH_UDP_FLOOR_BIN) + (g_bPin ? " --pin" : "");
    char tmpl[] = "/tmp/qcbench_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/app/bin");
    std::filesystem::create_directories(root + "/conf/codec");
    std::filesystem::copy_file(QC_SERVER_BIN, root + "/app/bin/server");
    write_file(root + "/conf/codec/h264_720.par",
               "codec=h264\nthreadNum=1\nwidth=1280\nheight=720\ntargetBitrate=4000000\nframeRate=30\nprofileAndLevel=0x4d28\n"
               "refreshRate=30\noption=0\nbufferFrameNum=3\ninitialQp=28\nminQp=10\nmaxQp=51\nintraDeltaQp=0\nmbAdjustedQp=0\n"
               "roiControl=0\nroiX1=0\nroiY1=0\nroiWidth1=0\nroiHeight1=0\nroiDeltaQp1=0\nroiX2=0\nroiY2=0\nroiWidth2=0\n"
               "roiHeight2=0\nroiDeltaQp2=0\nuserDataId=1\nuserDataSize=0\nuserData=00\nspsPpsHeader=1\nh264PrmControl=0\n");
    write_file(root + "/conf/server.conf",
               "SESSION_NAME=Bench\nUSER_NAME=bench\nSRCIP=" + strHost + "\nMCAST_ADDR=239.255.42.9\nMCAST_ADDR6=ff15::42:9\n"
               "MPORT_MIN=26800\nMPORT_MAX=26899\nUPORT_MIN=27000\nUPORT_MAX=28999\nTTL=4\nRTSP_PORT=" +
                   std::to_string(kBenchRtsp) + "\nHTTP_PORT=" + std::to_string(kBenchRtsp + 1) +
                   "\nRTSP_SESSION_MAX=256\nEMAIL_ADDR=b@localhost\nRTSP_AUTH_MODE=0\nSESSION_TIMEOUT=0\nRTP_MTU=1500\n");
    // One pre-encoded stream for both servers, long enough that GStreamer (which plays it once,
    // from the first viewer's PLAY) still sends when the last of 256 viewers has started and the
    // window ends: 720p30 at about 4 Mbit/s, an IDR picture
    // every 30 with SPS/PPS in front (a joining viewer of either server waits for the next one),
    // one slice and no B-frames as the camera's encoder makes them. The raw Annex B file feeds
    // the codec stand-in; the same bytes in Matroska (timestamps at 30 fps) feed GStreamer.
    const std::string h264 = root + "/ref.h264";
    const std::string mkv = root + "/ref.mkv";
    const std::string strLength = std::to_string(static_cast<int>(dSeconds) + 25);
    if (run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t " + strLength +
            " -c:v libx264 -preset veryfast "
            "-pix_fmt yuv420p -b:v 4M -maxrate 4M -bufsize 4M -g 30 -keyint_min 30 -sc_threshold 0 -bf 0 "
            "-x264-params repeat-headers=1:slices=1 -f h264 " + h264) != 0 ||
        run("ffmpeg -nostdin -loglevel error -y -framerate 30 -f h264 -i " + h264 + " -c copy " + mkv) != 0) {
        fprintf(stderr, "ffmpeg could not make the reference stream\n");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        return 1;
    }
    setenv("TQ7_BACKEND", "real", 1);
    setenv("TQ7_H264_FILE", h264.c_str(), 1);
    const std::string ours = "rtsp://" + strHost + ":" + std::to_string(kBenchRtsp) + "/unicast/h264:h264_720.par";
    const std::string ref = "rtsp://" + strHost + ":" + std::to_string(kBenchRtsp + 2) + "/h264";
    std::vector<std::string> vPrefix = bDrop ? pstSink->in_server() : std::vector<std::string>{};
    std::unique_ptr<Callgrind> pstCg;
    if (bCallgrind) {
        pstCg = std::make_unique<Callgrind>(root);
        if (!pstCg->ok()) {
            fprintf(stderr, "bench_server: --callgrind needs valgrind and callgrind_control\n");
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            return 1;
        }
    }
    auto with_prefix = [&](std::vector<std::string> v) {
        v.insert(v.begin(), vPrefix.begin(), vPrefix.end());
        return v;
    };
    auto start_ours = [&] {
        std::vector<std::string> vOurs = {root + "/app/bin/server", "-f", "../../conf/server.conf", "-af", "4"};
        if (pstCg != nullptr) {
            const std::vector<std::string> vCg = pstCg->prefix();
            vOurs.insert(vOurs.begin(), vCg.begin(), vCg.end());
        }
        return spawn(with_prefix(vOurs), root + "/app/bin");
    };
    // Our stream's RTP packets per access unit, which the floor sends as many of: one viewer of
    // our server for at least 10 s (an IDR access unit has several times the others' packets).
    double dPerAu = 12;
    if (!bCallgrind) {
        pid_t pid = start_ours();
        if (started(&pid, kBenchRtsp, ours, ulHost)) {
            const Result r = measure(kBenchRtsp, ours, pid, 1, std::max(dSeconds, 10.0), pstSink.get());
            if (r.bOk && r.dPerAu >= 1 && r.dPerAu <= 44) {
                dPerAu = r.dPerAu;
            }
        }
        stop(pid);
        printf("our stream: %.2f RTP packets per access unit to a viewer; the floor sends as many\n", dPerAu);
    }
    char acPerAu[32];
    snprintf(acPerAu, sizeof(acPerAu), " %.3f", dPerAu);
    // The floor's mode each server is held against: its name, and the readings it lends the floor.
    const int iFloorMode = bDrop ? 4 : 2;
    const char *const pcFloor = bDrop ? "two-piece GSO" : "per-viewer-socket GSO";
    long lOurMaxPacket = 0;
    for (int n : vCounts) {
        // One turn of the floor for n viewers (all modes, or only the one given by "--mode M"):
        // its output, empty with --callgrind (no CPU figures to hold against it). In drop mode
        // through the same sink: datagrams of 1472 bytes, as many per access unit as our stream
        // has, to each of n viewers, 30 times a second, from the server's namespace. The floor
        // splits all of this process's CPUs itself, as the servers and viewers have them.
        auto floor_turn = [&](const std::string &strMode) -> std::string {
            if (bCallgrind) {
                return "";
            }
            std::string strCmd = strFloorBin + strMode + " " + std::to_string(n) + " " + std::to_string(dSeconds) + acPerAu;
            if (bDrop) {
                std::string strPrefix;
                for (const std::string &a : vPrefix) {
                    strPrefix += a + " ";
                }
                if (!pstSink->drop()) {
                    return "";
                }
                strCmd = strPrefix + strCmd + " 10.215.0.2";
            }
            if (g_bPin) {
                sched_setaffinity(0, sizeof(g_stAllCpus), &g_stAllCpus);
            }
            const std::string strOut = command_output(strCmd.c_str());
            if (g_bPin) {
                sched_setaffinity(0, sizeof(stViewCpus), &stViewCpus);
            }
            if (bDrop) {
                long l1 = 0, l2 = 0, l3 = 0;
                pstSink->pass(&l1, &l2, &l3);
            }
            return strOut;
        };
        Summary stOurs, stRef;
        std::vector<double> avFloor[kBenchFloorModes];
        std::vector<double> vAround, vRatio;   // the held-against floor around each of our measurements
        for (int k = 0; k < iRepeats; k++) {
            // The floor's turn of this repeat, right before our server's, and of the mode our
            // server is held against right after it, so that a slow stretch of the machine falls
            // on both alike.
            const std::string strFloor = floor_turn("");
            for (int m = 0; m < kBenchFloorModes; m++) {
                const double dPct = floor_cpu(strFloor, kBenchFloorMode[m]);
                if (dPct > 0) {
                    avFloor[m].push_back(dPct);
                }
            }
            pid_t pid = start_ours();
            Result stOne;
            if (started(&pid, kBenchRtsp, ours, ulHost)) {
                stOne = measure(kBenchRtsp, ours, pid, n, dSeconds, pstSink.get(), pstCg.get());
                if (stOne.bOk) {
                    stOurs.add(stOne);
                    lOurMaxPacket = std::max(lOurMaxPacket, stOne.lMaxPacket);
                }
            }
            stop(pid);
            const double dBefore = floor_cpu(strFloor, kBenchFloorMode[iFloorMode]);
            const double dAfter = stOne.bOk && dBefore > 0
                                      ? floor_cpu(floor_turn(" --mode " + std::to_string(iFloorMode)), kBenchFloorMode[iFloorMode])
                                      : 0;
            if (dAfter > 0) {
                vAround.push_back((dBefore + dAfter) / 2);
                vRatio.push_back(stOne.dCpuPerSec * 100 / vAround.back());
            }
            if (lOurMaxPacket == 0 || bCallgrind) {
                continue;  // no packet size to match yet, or our server alone
            }
            pid = spawn(with_prefix({"/usr/bin/python3", std::string(BENCH_SERVER_DIR) + "/gst_h264_reference.py",
                                     std::to_string(kBenchRtsp + 2), mkv, std::to_string(lOurMaxPacket), strHost}),
                        "");
            if (started(&pid, kBenchRtsp + 2, ref, ulHost)) {
                Result r = measure(kBenchRtsp + 2, ref, pid, n, dSeconds, pstSink.get());
                if (r.bOk) {
                    stRef.add(r);
                }
            }
            stop(pid);
        }
        if (bCallgrind) {
            print_instructions(n, stOurs);
            continue;
        }
        // Then the floor of the shape the viewers' sends of a shared frame have: each run of
        // segments one piece, from a socket connected to the viewer.
        const double dAround = bench_median(vAround);
        const Floors vFloors = {{pcFloor, dAround > 0 ? dAround : bench_median(avFloor[iFloorMode])},
                                {"connected GSO", bench_median(avFloor[3])}};
        Floors vOurFloors = vFloors;
        vOurFloors[0].vRatio = vRatio;
        if (n == vCounts.front()) {
            printf("RTP packets: largest from server %ld bytes (gst-rtsp's mtu), largest from gst-rtsp %ld bytes\n", lOurMaxPacket,
                   stRef.lMaxPacket);
        }
        print("server", n, stOurs, dSeconds, &stRef, bDrop, vOurFloors);
        print("gst-rtsp", n, stRef, dSeconds, nullptr, bDrop, vFloors);
        if (!avFloor[iFloorMode].empty()) {
            const std::string strFloor = bench_floor_report(avFloor, n, 30.0 * n * dPerAu);
            for (size_t p = 0; p < strFloor.size();) {
                const size_t e = strFloor.find('\n', p);
                printf("floor     %s\n", strFloor.substr(p, e - p).c_str());
                p = e + 1;
            }
        }
        if (!vAround.empty()) {
            printf("floor     %s around our server (the mean of its turns before and after): CPU %.2f %%%s\n",
                   kBenchFloorMode[iFloorMode], dAround, bench_readings(vAround, 1, " %.2f").c_str());
        }
        fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
