// Test harness of the client program: a camera tree (app/bin/client, conf/client.conf with
// owner-only rights, the decoder parameter files conf/codec/*d.par), the program started in
// app/bin through env(1) with its environment (real codec back end, TQ7_PCM_FILE and
// TQ7_ADEC_LOG into the tree), and readers of what it played: the WAV file and the decoder log.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "server_process.h"

namespace client_test {

using Keys = std::vector<std::pair<std::string, std::string>>;

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An even UDP port whose successor is free too (the RTP/RTCP pair of the client), probed at
// random in 12000..23998: below the ephemeral range, where connections of other tests would
// take ports at any time, and clear of the ports of the stream tests. 0 when none was found.
inline int free_rtp_port()
{
    static unsigned s_uSeed = static_cast<unsigned>(getpid()) * 2654435761u;
    for (int iTry = 0; iTry < 200; ++iTry) {
        s_uSeed = s_uSeed * 1103515245u + 12345u;
        const int iPort = 12000 + static_cast<int>((s_uSeed >> 8) % 6000) * 2;
        bool bFree = true;
        for (int k = 0; k < 2 && bFree; ++k) {
            int iS = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in stP{};
            stP.sin_family = AF_INET;
            stP.sin_port = htons(static_cast<uint16_t>(iPort + k));
            bFree = bind(iS, reinterpret_cast<sockaddr *>(&stP), sizeof(stP)) == 0;
            close(iS);
        }
        if (bFree) {
            return iPort;
        }
    }
    return 0;
}

// One line of the decoder log: monotonic microseconds, handle, length, caller value, CRC-32.
struct AdecLine {
    long long llUs;
    unsigned uHandle, uLen, uValue;
    unsigned uCrc;
};

inline std::vector<AdecLine> read_adec_log(const std::string &path)
{
    std::vector<AdecLine> v;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        AdecLine st{};
        if (sscanf(line.c_str(), "%lld %u %u %u %x", &st.llUs, &st.uHandle, &st.uLen, &st.uValue, &st.uCrc) == 5) {
            v.push_back(st);
        }
    }
    return v;
}

// The samples of a 16-bit mono WAV file and its rate (0 when the header is not one).
inline std::vector<int16_t> read_wav(const std::string &path, int *piRate)
{
    std::string s = slurp(path);
    *piRate = 0;
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(36, 4, "data") != 0) {
        return {};
    }
    uint32_t ulRate = 0, ulBytes = 0;
    memcpy(&ulRate, s.data() + 24, 4);
    memcpy(&ulBytes, s.data() + 40, 4);
    *piRate = static_cast<int>(ulRate);
    ulBytes = std::min<uint32_t>(ulBytes, static_cast<uint32_t>(s.size() - 44));
    std::vector<int16_t> v(ulBytes / 2);
    memcpy(v.data(), s.data() + 44, v.size() * 2);
    return v;
}

// Power of the frequency against the whole signal (Goertzel), 0..1.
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

class ClientTree {
public:
    // In the given camera tree (our server's), else in a new temporary one.
    explicit ClientTree(const std::string &strRoot = "")
    {
        if (strRoot.empty()) {
            char tmpl[] = "/tmp/qcclient_XXXXXX";
            char *pc = mkdtemp(tmpl);
            EXPECT_NE(pc, nullptr);
            m_strRoot = pc != nullptr ? pc : "/tmp/qcclient_fallback";
            m_bOwn = true;
        } else {
            m_strRoot = strRoot;
        }
        std::filesystem::create_directories(bin_dir());
        std::filesystem::create_directories(m_strRoot + "/conf/codec");
#ifdef QC_CLIENT_BIN
        std::filesystem::copy_file(QC_CLIENT_BIN, bin_dir() + "/client", std::filesystem::copy_options::overwrite_existing);
#endif
        for (const auto &e : std::filesystem::directory_iterator(std::string(QC_SOURCE_DIR) + "/conf/codec")) {
            const std::string name = e.path().filename().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, "d.par") == 0) {
                std::filesystem::copy_file(e.path(), m_strRoot + "/conf/codec/" + name,
                                           std::filesystem::copy_options::overwrite_existing);
            }
        }
        m_iRtpPort = free_rtp_port();
        write_conf({});
    }
    ~ClientTree()
    {
        if (m_bOwn) {
            std::error_code ec;
            std::filesystem::remove_all(m_strRoot, ec);
        }
    }
    ClientTree(const ClientTree &) = delete;
    ClientTree &operator=(const ClientTree &) = delete;

    // conf/client.conf: RTP_PORT (a free pair) and the given keys, mode 0600.
    void write_conf(const Keys &vKeys)
    {
        std::string text = "RTP_PORT=" + std::to_string(m_iRtpPort) + "\n";
        for (const auto &[k, v] : vKeys) {
            text += k + "=" + v + "\n";
        }
        std::ofstream(conf()) << text;
        chmod(conf().c_str(), 0600);
    }
    std::string bin_dir() const { return m_strRoot + "/app/bin"; }
    std::string conf() const { return m_strRoot + "/conf/client.conf"; }
    std::string wav() const { return m_strRoot + "/talk.wav"; }
    std::string adec_log() const { return m_strRoot + "/adec.log"; }
    const std::string &root() const { return m_strRoot; }
    int rtp_port() const { return m_iRtpPort; }

private:
    std::string m_strRoot;
    bool m_bOwn = false;
    int m_iRtpPort = 0;
};

// The program in app/bin with "-f ../../conf/client.conf" and the given arguments, on the real
// back end, writing the tree's WAV file and decoder log. vPrefix runs before it (faketime ...).
inline bool start_client(ServerProcess &proc, const ClientTree &tree, const std::vector<std::string> &vArgs,
                         const std::vector<std::string> &vEnv = {}, const std::vector<std::string> &vPrefix = {})
{
    std::filesystem::remove(tree.wav());
    std::filesystem::remove(tree.adec_log());
    std::vector<std::string> v = {"-C", tree.bin_dir(), "TQ7_BACKEND=real", "TQ7_PCM_FILE=" + tree.wav(),
                                  "TQ7_ADEC_LOG=" + tree.adec_log()};
    v.insert(v.end(), vEnv.begin(), vEnv.end());
    v.insert(v.end(), vPrefix.begin(), vPrefix.end());
    for (const std::string &str : program_command("./client", tree.bin_dir() + "/client")) {
        v.push_back(str);
    }
    v.push_back("-f");
    v.push_back("../../conf/client.conf");
    v.insert(v.end(), vArgs.begin(), vArgs.end());
    return proc.start("/usr/bin/env", v);
}

// What a played stream must show: the tone's share above 0.9, a length within 5 % of the time
// between the first and the last unit handed over (plus that unit), and no unit flagged.
inline void expect_tone(const ClientTree &tree, double dMinSec, const std::string &strContext)
{
    SCOPED_TRACE(strContext);
    int iRate = 0;
    std::vector<int16_t> v = read_wav(tree.wav(), &iRate);
    ASSERT_GT(iRate, 0) << "no WAV file";
    std::vector<AdecLine> vLog = read_adec_log(tree.adec_log());
    ASSERT_GE(vLog.size(), 2u);
    const double dWav = static_cast<double>(v.size()) / iRate;
    EXPECT_GE(dWav, dMinSec);
    // Skip the decoder's first 0.1 s (AAC priming) for the tone measure.
    std::vector<int16_t> vBody(v.begin() + std::min<size_t>(v.size(), static_cast<size_t>(iRate / 10)), v.end());
    EXPECT_GT(tone_share(vBody, iRate, 1000.0), 0.9);
    // The last unit lasts as long as the usual spacing of the hand-offs (their median).
    std::vector<long long> vGap;
    for (size_t i = 1; i < vLog.size(); ++i) {
        vGap.push_back(vLog[i].llUs - vLog[i - 1].llUs);
    }
    std::nth_element(vGap.begin(), vGap.begin() + static_cast<long>(vGap.size() / 2), vGap.end());
    const double dLastUnit = static_cast<double>(vGap[vGap.size() / 2]) / 1e6;
    const double dPlay = static_cast<double>(vLog.back().llUs - vLog.front().llUs) / 1e6 + dLastUnit;
    std::string strGaps;
    for (size_t i = 1; i < vLog.size(); ++i) {
        strGaps += std::to_string((vLog[i].llUs - vLog[i - 1].llUs) / 1000) + "/" + std::to_string(vLog[i].uLen) + " ";
    }
    EXPECT_NEAR(dWav, dPlay, dPlay * 0.05) << "units " << vLog.size() << ": ms/bytes " << strGaps;
    size_t ulFlagged = 0;
    for (const AdecLine &st : vLog) {
        ulFlagged += st.uValue != 0;
    }
    EXPECT_EQ(ulFlagged, 0u) << "ms/bytes " << strGaps;
}

// The client's fixed delay (-dl, ms) and late threshold (-th, frames) in the tests of the paths
// (codecs, transports, logins): half a second each. A machine busy with other tests can hold the
// sender for longer than the default 50 ms of delay, which covers a frame's late arrival, or the
// client's own play thread past a frame's due time by more than the default 3 frames (60 ms),
// which covers its late hand-off (a stall of 180 ms was seen); a frame that late is rightly
// dropped and flagged, which those tests' checks would count. The playout's timing has tests of
// its own. The first -th on the command line counts: a test that gives its own puts it first.
inline constexpr const char *kPathDelayMs = "500";
inline constexpr const char *kPathThreshold = "25";

// Plays the URL for about dSec seconds of sound (bounded) with the delay and threshold above,
// stops the client with SIGTERM and checks the exit within 1 s, the TEARDOWN and what was played.
// The client's output.
inline std::string play_and_check(const ClientTree &tree, const std::string &strUrl, int iSp, const char *pcDecFile,
                                  double dSec, const std::vector<std::string> &vExtra = {},
                                  const std::vector<std::string> &vPrefix = {})
{
    ServerProcess proc;
    std::vector<std::string> vArgs = {"-df", pcDecFile, "-ip", "127.0.0.1", "-url", strUrl, "-sp", std::to_string(iSp),
                                      "-dl", kPathDelayMs};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    vArgs.insert(vArgs.end(), {"-th", kPathThreshold});
    EXPECT_TRUE(start_client(proc, tree, vArgs, {}, vPrefix));
    if (!proc.waitFor("|   Audio play", 15000)) {
        ADD_FAILURE() << proc.output();
        return proc.output();
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(dSec * 1000) + 10000);
    bool bPlayed = false;
    while (!bPlayed && std::chrono::steady_clock::now() < tEnd) {
        proc.waitFor(std::string(1, '\x01'), 50);   // reads the output meanwhile
        int iRate = 0;
        const size_t ulSamples = read_wav(tree.wav(), &iRate).size();
        bPlayed = iRate > 0 && static_cast<double>(ulSamples) >= dSec * iRate;
    }
    EXPECT_TRUE(bPlayed) << proc.output();
    const auto tStop = std::chrono::steady_clock::now();
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(3000), 0) << proc.output();
    EXPECT_LT(std::chrono::steady_clock::now() - tStop, std::chrono::milliseconds(1000));
    EXPECT_NE(proc.output().find("TEARDOWN request OK!"), std::string::npos) << proc.output();
    EXPECT_NE(proc.output().find("|  Client Stop"), std::string::npos);
    expect_tone(tree, dSec * 0.9, strUrl);
    return proc.output();
}

}  // namespace client_test
