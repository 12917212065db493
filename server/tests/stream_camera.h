// Test harness of the streaming server end to end: a staged camera tree in a temporary folder
// (app/bin/server copied from the build, conf/server.conf, conf/codec/ with the stream fixtures,
// the frames-per-packet files in app/bin where the server runs), the server started there on
// the real codec back end (optionally inside a network namespace), the status socket as the
// leak oracle, and peer commands run under timeout(1).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"
#include "tq7_vuza.h"

namespace stream_test {

// Listening ports of the stream tests (below the ephemeral range; no other test uses them):
// RTSP kRtspPort + k and HTTP kHttpPort + k, for the first k whose two ports are free, so that
// servers of test runs in other build folders on the same machine do not collide.
constexpr int kRtspPort = 25554;
constexpr int kHttpPort = 25580;
constexpr int kPortSlots = 20;

// True when a TCP socket can listen on 127.0.0.1:iPort now.
inline bool tcp_port_free(int iPort)
{
    int iSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_port = htons(static_cast<uint16_t>(iPort));
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bFree = bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
    close(iSock);
    return bFree;
}
constexpr int kStartMs = 15000;

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// An analytics data file: the 128-byte header (fourCC, payload size at 84) and the payload.
inline std::string dat_bytes(const char *pcFourCC, const std::string &strPayload)
{
    std::string s(128, '\0');
    memcpy(&s[0], pcFourCC, 4);
    uint32_t ul = static_cast<uint32_t>(strPayload.size());
    for (int i = 0; i < 4; ++i) {
        s[84 + i] = static_cast<char>(ul >> (8 * i));
    }
    return s + strPayload;
}

// The data files the detector fixtures name, in the tree's analytics data folder.
inline void write_vuza_data(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    std::string ramp(612, '\0');
    for (size_t i = 0; i < ramp.size(); i++) {
        ramp[i] = static_cast<char>(i + 3);
    }
    static_assert(TQ7_VAL_OD_VMF_SIZE == 612, "VMF payload size");
    TQ7_VAL_OD_CTRL_MASK stMask{};
    stMask.ulMaskAreaNum = 1;
    stMask.astMaskArea[0].ulMaskNodeNum = 3;
    for (int i = 0; i < 3; ++i) {
        stMask.astMaskArea[0].astMaskNode[i] = {10 * (i + 1), 20 * (i + 1)};
    }
    std::string strMask(reinterpret_cast<const char *>(&stMask), sizeof(stMask));
    write_file(dir + "/fd.ded", dat_bytes("VDED", ramp.substr(0, 100)));
    write_file(dir + "/fd.wnd", dat_bytes("VWND", ramp.substr(0, 84)));
    write_file(dir + "/od.vmf", dat_bytes("VVMF", ramp));
    write_file(dir + "/od_mask.dat", dat_bytes("VMSK", strMask));
    write_file(dir + "/od_det.dat", dat_bytes("VMSK", strMask));
}

// Runs a shell command; its exit status (-1 when it did not exit normally).
inline int run(const std::string &cmd)
{
    int iRet = std::system(cmd.c_str());
    return WIFEXITED(iRet) ? WEXITSTATUS(iRet) : -1;
}

// Waits until pred() holds, polling every 20 ms, at most iMs.
template <class F>
bool wait_for(F pred, int iMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Power of the tone frequency against the whole signal (Goertzel), 0..1.
inline double tone_share(const std::vector<int16_t> &v, double dRate, double dHz)
{
    if (v.empty()) {
        return 0;
    }
    double dCoeff = 2 * std::cos(2 * M_PI * dHz / dRate);
    double s1 = 0, s2 = 0, dTotal = 0;
    for (int16_t s : v) {
        double s0 = s + dCoeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        dTotal += static_cast<double>(s) * s;
    }
    double dPower = s1 * s1 + s2 * s2 - dCoeff * s1 * s2;
    return dTotal > 0 ? 2 * dPower / (dTotal * static_cast<double>(v.size())) : 0;
}

inline std::vector<int16_t> read_s16(const std::string &path)
{
    std::string s = read_file(path);
    std::vector<int16_t> v(s.size() / 2);
    if (!v.empty()) {   // a stream without sound leaves the file empty, and v.data() null
        memcpy(v.data(), s.data(), v.size() * 2);
    }
    return v;
}

// One line per frame of ffmpeg's framemd5 output: its pts.
inline std::vector<long long> framemd5_pts(const std::string &path)
{
    std::vector<long long> v;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        long long llStream = 0, llDts = 0, llPts = 0;
        if (sscanf(line.c_str(), "%lld, %lld, %lld", &llStream, &llDts, &llPts) == 3) {
            v.push_back(llPts);
        }
    }
    return v;
}

class Camera {
public:
    // Configuration keys on top of the defaults (value "" removes a key).
    using Keys = std::vector<std::pair<std::string, std::string>>;

    explicit Camera(const Keys &vMods = {}, std::string strNetns = "") : m_strNetns(std::move(strNetns))
    {
        char tmpl[] = "/tmp/qcstream_XXXXXX";
        char *pc = mkdtemp(tmpl);
        EXPECT_NE(pc, nullptr);
        m_strRoot = pc != nullptr ? pc : "/tmp/qcstream_fallback";
        std::filesystem::create_directories(m_strRoot + "/app/bin");
        std::filesystem::create_directories(m_strRoot + "/conf/codec");
        std::filesystem::copy_file(QC_SERVER_BIN, bin_dir() + "/server");
        for (const auto &e : std::filesystem::directory_iterator(std::string(QC_SOURCE_DIR) + "/server/tests/fixtures/stream")) {
            std::filesystem::copy_file(e.path(), m_strRoot + "/conf/codec/" + e.path().filename().string());
        }
        write_vuza_data(m_strRoot + "/conf/data/vuza");
        for (const char *pcName : {"ulaw", "alaw", "g726_40", "g726_32", "g726_24", "g726_16"}) {
            write_file(bin_dir() + "/fnum_" + pcName + ".txt", "2\n");
        }
        // FFmpeg's AMR decoder (also behind GStreamer's avdec_amrnb) decodes only the first
        // frame of a multi-frame packet, so the AMR track is played one frame per packet.
        write_file(bin_dir() + "/fnum_amr.txt", "1\n");
        for (int k = 0; k < kPortSlots; k++) {
            if (tcp_port_free(kRtspPort + k) && tcp_port_free(kHttpPort + k)) {
                m_iRtspPort = kRtspPort + k;
                m_iHttpPort = kHttpPort + k;
                break;
            }
        }
        write_file(bin_dir() + "/fnum_aac.txt", "3\n");
        Keys vConf = {
            {"SESSION_NAME", "Stream Test"}, {"USER_NAME", "tester"},       {"SRCIP", "127.0.0.1"},
            {"SRCIP6", "::1"},               {"MCAST_ADDR", "239.255.42.7"}, {"MCAST_ADDR6", "ff15::42:7"},
            {"MPORT_MIN", "25600"},          {"MPORT_MAX", "25699"},         {"UPORT_MIN", "25700"},
            {"UPORT_MAX", "25999"},          {"TTL", "4"},                   {"RTSP_PORT", std::to_string(m_iRtspPort)},
            {"HTTP_PORT", std::to_string(m_iHttpPort)}, {"RTSP_SESSION_MAX", "16"}, {"EMAIL_ADDR", "cam@localhost"},
            {"RTSP_AUTH_MODE", "0"},         {"SESSION_TIMEOUT", "60"},     {"RTP_MTU", "1500"},
        };
        for (const auto &[k, v] : vMods) {
            bool bFound = false;
            for (auto &kv : vConf) {
                if (kv.first == k) {
                    kv.second = v;
                    bFound = true;
                }
            }
            if (!bFound) {
                vConf.emplace_back(k, v);
            }
        }
        std::string text;
        for (const auto &[k, v] : vConf) {
            if (!v.empty()) {
                text += k + "=" + v + "\n";
            }
        }
        write_file(m_strRoot + "/conf/server.conf", text);
    }
    ~Camera()
    {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    std::string bin_dir() const { return m_strRoot + "/app/bin"; }
    const std::string &root() const { return m_strRoot; }

    // Starts the server in app/bin on the real codec back end; true once its engine runs.
    bool start()
    {
        setenv("TQ7_BACKEND", "real", 1);   // both stand-ins: the codec and the analytics library
        char caOld[4096];
        if (getcwd(caOld, sizeof(caOld)) == nullptr || chdir(bin_dir().c_str()) != 0) {
            return false;
        }
        std::vector<std::string> vArgs = {"-f", "../../conf/server.conf", "-af", m_strFamily};
        bool bStarted;
        if (m_strNetns.empty()) {
            bStarted = m_stProc.start(bin_dir() + "/server", vArgs);
        } else {
            std::vector<std::string> vNs = {"netns", "exec", m_strNetns};
            for (const std::string &str : program_command(bin_dir() + "/server")) {
                vNs.push_back(str);
            }
            vNs.insert(vNs.end(), vArgs.begin(), vArgs.end());
            bStarted = m_stProc.start("/usr/sbin/ip", vNs);
        }
        EXPECT_EQ(chdir(caOld), 0);
        m_bRunning = bStarted && m_stProc.waitFor("#### [Server RTSPD Start!!!]", kStartMs);
        return m_bRunning;
    }

    // SIGTERM and the orderly exit status 0.
    int stop()
    {
        if (!m_bRunning) {
            return 0;
        }
        m_bRunning = false;
        m_stProc.signal(SIGTERM);
        return m_stProc.waitExit(10000);
    }

    // The sanitizer's report in the output (from its first banner), "" when there is none.
    std::string sanitizer_report() const
    {
        for (const char *pc : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error"}) {
            size_t p = output().find(pc);
            if (p != std::string::npos) {
                return output().substr(p, 6000);
            }
        }
        return "";
    }

    // Waits until the output holds the text (from byte ulFrom on).
    bool wait_output(const std::string &s, int iMs, size_t ulFrom = 0) { return m_stProc.waitFor(s, iMs, ulFrom); }
    const std::string &output() const { return m_stProc.output(); }
    // The server's process (ip netns exec and the emulator become the program in place).
    pid_t pid() const { return m_stProc.pid(); }
    // Reads the output that is waiting, so that a long run never fills the pipe (the server
    // would block on its next progress line).
    void drain() { m_stProc.waitFor(std::string(1, '\x01'), 5); }
    // Waits until the output holds the text at least n times.
    bool wait_count(const std::string &s, size_t n, int iMs)
    {
        return wait_for(
            [&] {
                m_stProc.waitFor(std::string(1, '\x01'), 20);   // reads whatever came meanwhile
                return count(s) >= n;
            },
            iMs);
    }
    size_t count(const std::string &s) const
    {
        size_t n = 0;
        for (size_t p = output().find(s); p != std::string::npos; p = output().find(s, p + 1)) {
            n++;
        }
        return n;
    }

    // Sends "app:status" and returns the report printed for it; asked up to three times (another
    // server on this machine may hold the fixed socket path for a moment). "" when none came.
    std::string status()
    {
        for (int iTry = 0; iTry < 3; iTry++) {
            std::string report = status_once();
            if (!report.empty()) {
                return report;
            }
        }
        return "";
    }

    std::string status_once()
    {
        size_t ulFrom = output().size();
        const std::string strSend = "app:status";
        bool bSent = false;
        for (int i = 0; i < 50 && !bSent; i++) {
            int iSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un st{};
            st.sun_family = AF_UNIX;
            strncpy(st.sun_path, "/tmp/server_ipc_sockd_msg", sizeof(st.sun_path) - 1);
            if (connect(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0) {
                bSent = send(iSock, strSend.data(), strSend.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strSend.size());
            }
            close(iSock);
            if (!bSent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!bSent || !wait_output("### Enc Close   count", 2000, ulFrom)) {
            return "";
        }
        // The id lines follow the counters in the same flushed report; read what the pipe holds.
        m_stProc.waitFor(std::string(1, '\x01'), 50);
        return output().substr(ulFrom);
    }

    // The leak oracle: every counter pair balanced and no encoder id recorded, within iMs.
    // A report is asked again until then (another server on this machine may hold the fixed
    // socket path for a moment).
    void expect_clean(int iMs = 8000)
    {
        std::string report;
        bool bClean = wait_for(
            [&] {
                report = status();
                return !report.empty() && balanced(report) && report.find(" ID=[") == std::string::npos &&
                       report.find(" ID  =[") == std::string::npos;
            },
            iMs);
        EXPECT_TRUE(bClean) << report;
    }

    static bool balanced(const std::string &report)
    {
        for (const char *pcKey : {"GetPara count = ", "Open    count = ", "Close   count = "}) {
            size_t p = report.find(pcKey);
            if (p == std::string::npos) {
                return false;
            }
            long a = -1, b = -2;
            if (sscanf(report.c_str() + p + strlen(pcKey), "%ld,%ld", &a, &b) != 2 || a != b) {
                return false;
            }
        }
        return true;
    }

    // The address family given to the server with -af ("4", "6" or "0") and the host that url()
    // names (an IPv6 literal in brackets); set before start().
    void set_family(const std::string &strFamily, const std::string &strHost)
    {
        m_strFamily = strFamily;
        m_strHost = strHost;
    }

    std::string url(const std::string &path, bool bHttp = false) const
    {
        return "rtsp://" + m_strHost + ":" + std::to_string(bHttp ? m_iHttpPort : m_iRtspPort) + "/" + path;
    }
    int rtsp_port() const { return m_iRtspPort; }
    int http_port() const { return m_iHttpPort; }

private:
    std::string m_strRoot;
    std::string m_strNetns;
    std::string m_strFamily = "4";
    std::string m_strHost = "127.0.0.1";
    int m_iRtspPort = kRtspPort;
    int m_iHttpPort = kHttpPort;
    ServerProcess m_stProc;
    bool m_bRunning = false;
};

}  // namespace stream_test
