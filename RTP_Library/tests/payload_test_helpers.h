// Shared fixtures of the payload-format tests: a sending session whose packets are captured on a
// loopback socket, a receiving session fed with those packets (or hand-made ones) through the
// receive path, and helpers to start peer programs with a deadline.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include "rtp_net.h"
#include "rtp_test_helpers.h"

extern char **environ;

namespace paytest {

using rtptest::port_pair;
using rtptest::udp_sock;

// Room of a packet without extension or payload header for a maximum packet size (IPv4/UDP).
inline int room_for(int iMaxPacket) { return iMaxPacket - 28 - 12; }

// A sender whose packets land on a loopback socket (read by a capture thread, so that large
// frames never overrun the socket buffer), and a receiver fed through rtp_data_input.
struct loop {
    port_pair stPorts;
    rtp_session *pstTx = nullptr;
    rtp_session *pstRx = nullptr;
    std::mutex mtx;
    std::vector<std::vector<uint8_t>> vecGot;
    size_t ulTaken = 0;
    std::atomic<bool> bStop{false};
    std::thread thr;
    loop(_codec_tbl *pstCodec, int iMaxPacket, int iBudget = 16 << 20, _codec_tbl *pstRxCodec = nullptr)
    {
        rtptest::init_dispatch();
        rtp_session_opt stOpt{};
        stOpt.ulMaxPacket = (uint32_t)iMaxPacket;
        pstTx = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", stPorts.usPort, 0, 64000, 0, nullptr, pstCodec,
                                     &stOpt);
        pstRx = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, iBudget, nullptr,
                                     pstRxCodec ? pstRxCodec : pstCodec, nullptr);
        // Room for a whole large frame in the capture socket (forced where the process may).
        int iBuf = 8 << 20;
        if (setsockopt(stPorts.pstRtp->iFd, SOL_SOCKET, SO_RCVBUFFORCE, &iBuf, sizeof(iBuf)) != 0) {
            setsockopt(stPorts.pstRtp->iFd, SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
        }
        // Only the sender's own datagrams are kept: a stray one from another test that sent to a
        // port freed a moment ago must not count as a packet of the frame.
        const uint32_t ulTxSsrc = pstTx != nullptr && pstTx->pstOwn != nullptr ? pstTx->pstOwn->ulSsrc : 0;
        thr = std::thread([this, ulTxSsrc] {
            std::vector<uint8_t> v;
            while (!bStop.load()) {
                if (stPorts.pstRtp->recv(v, 20) >= 12 &&
                    (uint32_t)(v[8] << 24 | v[9] << 16 | v[10] << 8 | v[11]) == ulTxSsrc) {
                    std::lock_guard<std::mutex> g(mtx);
                    vecGot.push_back(v);
                }
            }
        });
    }
    ~loop()
    {
        bStop = true;
        thr.join();
        rtp_session_close(pstTx);
        rtp_session_close(pstRx);
    }
    loop(const loop &) = delete;
    loop &operator=(const loop &) = delete;
    // The datagrams sent since the last call: waits (bounded) until at least ulWant arrived and
    // the last one carries the marker bit (every frame the tests send ends with it), or, when
    // nothing is expected, until the socket has been quiet for 50 ms.
    std::vector<std::vector<uint8_t>> capture(size_t ulWant = 0)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t ulLast = (size_t)-1;
        auto tQuiet = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < tEnd) {
            size_t n;
            bool bMarker;
            {
                std::lock_guard<std::mutex> g(mtx);
                n = vecGot.size() - ulTaken;
                bMarker = n > 0 && vecGot.back().size() > 1 && (vecGot.back()[1] & 0x80);
            }
            if (n != ulLast) {
                ulLast = n;
                tQuiet = std::chrono::steady_clock::now();
            }
            auto tSilent = std::chrono::steady_clock::now() - tQuiet;
            if (n >= ulWant && ((n > 0 && bMarker) || tSilent > std::chrono::milliseconds(n == 0 ? 50 : 500))) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> g(mtx);
        std::vector<std::vector<uint8_t>> vec(vecGot.begin() + (long)ulTaken, vecGot.end());
        ulTaken = vecGot.size();
        return vec;
    }
    void feed(const std::vector<uint8_t> &v) const { rtp_data_input(pstRx, v.data(), (int)v.size()); }
    void feed(const std::vector<std::vector<uint8_t>> &vec) const
    {
        for (const auto &v : vec) feed(v);
    }
    // The SSRC of the packets' sender as the receiver knows it.
    uint32_t tx_ssrc() const { return pstTx->pstOwn->ulSsrc; }
};

// Payload of a captured packet (after the RTP header and extension).
inline std::vector<uint8_t> payload_of(const std::vector<uint8_t> &v)
{
    size_t n = 12 + 4 * (v[0] & 0x0F);
    if (v[0] & 0x10) n += 4 + 4 * rtptest::rd16(&v[n + 2]);
    return std::vector<uint8_t>(v.begin() + (long)n, v.end());
}
inline bool marker_of(const std::vector<uint8_t> &v) { return (v[1] & 0x80) != 0; }
inline bool has_ext(const std::vector<uint8_t> &v) { return (v[0] & 0x10) != 0; }

// Deterministic bytes.
inline std::vector<uint8_t> pattern(size_t n, uint32_t ulSeed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        ulSeed = ulSeed * 1103515245u + 12345u;
        v[i] = (uint8_t)(ulSeed >> 16);
    }
    return v;
}

// --- peer programs ---------------------------------------------------------------------------------
struct child {
    pid_t pid = -1;
    explicit child(const std::string &strCmd)
    {
        const char *argv[] = {"/bin/sh", "-c", strCmd.c_str(), nullptr};
        posix_spawnattr_t stAttr;
        posix_spawnattr_init(&stAttr);
        posix_spawnattr_setpgroup(&stAttr, 0);   // own group, so that a kill reaches the shell's child
        posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETPGROUP);
        if (posix_spawn(&pid, "/bin/sh", nullptr, &stAttr, (char **)argv, environ) != 0) pid = -1;
        posix_spawnattr_destroy(&stAttr);
    }
    // Exit status within iMs, else -1 (still running).
    int wait(int iMs)
    {
        auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
        while (pid > 0) {
            int iStatus = 0;
            pid_t r = waitpid(pid, &iStatus, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
            }
            if (std::chrono::steady_clock::now() > tEnd) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    // Asks the program to finish (SIGINT: ffmpeg and gst-launch -e close their outputs), then kills.
    int stop(int iMs = 5000)
    {
        if (pid <= 0) return -1;
        kill(-pid, SIGINT);
        int r = wait(iMs);
        if (r < 0 && pid > 0) {
            kill(-pid, SIGKILL);
            r = wait(2000);
        }
        return r;
    }
    ~child()
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            wait(2000);
        }
    }
    child(const child &) = delete;
    child &operator=(const child &) = delete;
};

// Runs a command to its end within iMs; its exit status, -1 on time-out.
inline int run(const std::string &strCmd, int iMs = 30000)
{
    child c(strCmd);
    int r = c.wait(iMs);
    return r;
}

// True once a UDP socket is bound to the port on this host (the peer is listening).
inline bool udp_port_bound(uint16_t usPort)
{
    for (const char *pcFile : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream f(pcFile);
        std::string strLine;
        char acHex[8];
        snprintf(acHex, sizeof(acHex), ":%04X", usPort);
        while (std::getline(f, strLine)) {
            // "  sl  local_address rem_address ...": the local address is the second field.
            std::istringstream is(strLine);
            std::string strSl, strLocal;
            is >> strSl >> strLocal;
            if (strLocal.size() > 5 && strLocal.compare(strLocal.size() - 5, 5, acHex) == 0) return true;
        }
    }
    return false;
}

inline std::vector<uint8_t> read_file(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string &strPath, const std::vector<uint8_t> &v)
{
    std::ofstream f(strPath, std::ios::binary);
    f.write((const char *)v.data(), (std::streamsize)v.size());
}
inline std::string read_text(const std::string &strPath)
{
    std::ifstream f(strPath);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A scratch directory removed at the end of the test.
struct scratch {
    std::string strDir;
    scratch()
    {
        char acTmpl[] = "/tmp/qc_payload_XXXXXX";
        strDir = mkdtemp(acTmpl) ? acTmpl : "/tmp";
    }
    ~scratch() { run("rm -rf '" + strDir + "'", 10000); }
    std::string operator/(const std::string &strName) const { return strDir + "/" + strName; }
};

// A member that sends BYE is removed (with its buffered frames) at the session thread's next
// pass; peers such as FFmpeg send BYE right after their last packet. The event callback of the
// receiving sessions (on_event) lets drain take the member's remaining frames on DEL_SRC, which
// fires before the removal.
inline std::mutex &hook_mutex()
{
    static std::mutex m;
    return m;
}
inline std::map<rtp_session *, std::function<void(uint32_t)>> &hooks()
{
    static std::map<rtp_session *, std::function<void(uint32_t)>> m;
    return m;
}
inline void on_event(rtp_session *pstSession, rtp_event *pstEvent, void *)
{
    if (pstEvent == nullptr || pstEvent->ulEvent != RTP_EVT_DEL_SRC || pstEvent->pvInfo == nullptr) return;
    std::lock_guard<std::mutex> g(hook_mutex());
    auto it = hooks().find(pstSession);
    if (it != hooks().end()) it->second(((rtp_source *)pstEvent->pvInfo)->ulSsrc);
}

// True when a UDP socket can bind the port on the wildcard address now, as FFmpeg and GStreamer
// bind theirs: a socket that holds the port on any one address (a multicast group, another
// loopback address) keeps it from them, though 127.0.0.1 may still be bound.
inline bool udp_wildcard_free(uint16_t usPort)
{
    const int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_ANY);
    st.sin_port = htons(usPort);
    const bool bFree = iFd >= 0 && bind(iFd, (sockaddr *)&st, sizeof(st)) == 0;
    if (iFd >= 0) close(iFd);
    return bFree;
}

// A free even port pair for a peer to bind (released before the peer starts). The search starts
// at a point that differs per process and call, so that tests running in parallel rarely pick
// the same pair in the moment between release and the peer's bind. The pairs lie below the
// kernel's ephemeral range (32768 on): there every port-0 bind of the tests beside this one,
// hundreds a second, may take the pair in that moment (FFmpeg then fails to bind), and under
// the fixed ports of the server rigs (25000 on).
inline uint16_t free_port_pair()
{
    constexpr unsigned kFirst = 12000, kEnd = 25000;
    static std::atomic<unsigned> uiCall{0};
    unsigned uiStart = kFirst + ((unsigned)getpid() * 7919u + uiCall.fetch_add(1) * 262u) % (kEnd - kFirst);
    for (unsigned p = uiStart & ~1u, n = 0; n < (kEnd - kFirst) / 2; ++n, p = p + 2 >= kEnd ? kFirst : p + 2) {
        if (udp_wildcard_free((uint16_t)p) && udp_wildcard_free((uint16_t)(p + 1))) return (uint16_t)p;
    }
    return 0;
}

// A receiving session on a port pair the library finds free (bound at once, no race).
inline rtp_session *open_receiver(_codec_tbl *pstCodec, int iBudget, uint16_t *pusPort, uint32_t ulRcvBuf = 0)
{
    rtp_session_opt stOpt{};
    stOpt.ulRcvBuf = ulRcvBuf ? ulRcvBuf : (uint32_t)-1;
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, iBudget, on_event, pstCodec, &stOpt);
    if (s != nullptr) *pusPort = s->pstNet->usLocalPort;
    return s;
}

// Receives frames from the session until fGet says it is done or iMs pass. fGet (called with the
// receive lock held) takes one frame: 1 taken, 0 the oldest frame is not ready, -1 done.
inline void drain(rtp_session *pstRx, int iMs, const std::function<int(uint32_t)> &fGet)
{
    {
        std::lock_guard<std::mutex> g(hook_mutex());
        hooks()[pstRx] = [&](uint32_t ulSsrc) {
            rtp_session_lock(pstRx);
            while (fGet(ulSsrc) == 1) {
            }
            rtp_session_unlock(pstRx);
        };
    }
    rtp_event_set(pstRx, RTP_EVT_DEL_SRC);
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    uint32_t ulSsrc = 0;
    while (std::chrono::steady_clock::now() < tEnd) {
        rtp_session_lock(pstRx);
        int r = fGet(ulSsrc);
        rtp_session_unlock(pstRx);
        if (r < 0) break;
        if (ulSsrc == 0) {
            uint32_t ul = 0;
            os_timeval stTo{0, 20000};
            if (rtp_get_ssrc(pstRx, &ul, 1, &stTo) == 1) ulSsrc = ul;
            continue;
        }
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    rtp_event_set(pstRx, 0);
    std::lock_guard<std::mutex> g(hook_mutex());
    hooks().erase(pstRx);
}

}  // namespace paytest
