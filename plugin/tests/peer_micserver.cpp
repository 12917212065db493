// micserver, the audio server's Linux host program, against real players: FFmpeg over UDP, TCP
// and the HTTP tunnel and GStreamer's rtspsrc over UDP, TCP and rtsph://, every codec at once;
// logins with FFmpeg and GStreamer in each mode; and, between two network namespaces made here,
// the loopback-only default and a multicast URL read by two players.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "audio_server_rig.h"
#include "audio_test_helpers.h"
#include "payload_test_helpers.h"

namespace {

using paytest::child;

// Seconds that the test sleeps after the last player's PLAY, hence the least time that each of
// them plays.
const int kSeconds = 8;

// Joins bytes low first and scales to the range from -1 up to just under 1: the bytes 00 80 become
// -32768 and then -1.0. An odd last byte is dropped by the halved size.
std::vector<float> read_s16(const std::string &strPath)
{
    const std::vector<uint8_t> v = paytest::read_file(strPath);
    std::vector<float> o(v.size() / 2);
    for (size_t i = 0; i < o.size(); ++i) {
        o[i] = static_cast<int16_t>(v[2 * i] | v[2 * i + 1] << 8) / 32768.0f;
    }
    return o;
}

// A micserver process with its params file; pcPrefix runs it elsewhere (ip netns exec ...).
struct Micserver {
    std::string strOut;
    std::unique_ptr<child> pProc;
    // The exec replaces the shell that set up the redirection, so no shell stays between the child
    // object and the server. Output and errors go to one file, which the tests read while the
    // server is still running.
    Micserver(const paytest::scratch &d, const std::string &strParams, const std::string &strPrefix = "")
    {
        static int iRun = 0;
        // The counter runs over the whole test process, so two servers started in the same scratch
        // directory keep separate files. It is raised here and reused unchanged for the output's
        // name.
        const std::string strFile = d / ("server" + std::to_string(++iRun) + ".params");
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before the server is started on it.
        std::ofstream(strFile) << strParams;
        strOut = d / ("micserver" + std::to_string(iRun) + ".out");
        pProc = std::make_unique<child>("exec " + strPrefix + "'" QC_MICSERVER_BIN "' -p '" + strFile + "' > '" + strOut +
                                        "' 2>&1");
    }
    // Polls the output file for up to 15 s. A server that fails at start gives false only when
    // that time is over, and strOut then holds its reason.
    bool serving() const
    {
        return rtptest::wait_until([&] { return paytest::read_text(strOut).find("serving on") != std::string::npos; },
                                   15000);
    }
    ~Micserver()
    {
        if (pProc) {
            // Each test that uses a Micserver also checks here that it stops with exit status 0.
            // The check has to be an EXPECT, as the fatal ASSERT forms cannot be used in a
            // destructor.
            EXPECT_EQ(pProc->stop(5000), 0) << paytest::read_text(strOut);
        }
    }
};

// The process id spreads the UDP ranges of test processes running side by side. For process 12345,
// 12345 % 2000 is 345, so iBase is 30690: unicast takes 30690 to 30889 and multicast 30890 to
// 30909. The default message level is left out when strExtra brings its own, so the key is not
// written twice.
std::string params(int iRtsp, int iHttp, const std::string &strExtra = "")
{
    const int iBase = 30000 + 2 * (getpid() % 2000);
    return "caSdpSessionName=mic\ncaSdpUserName=dev\ncaSdpPhoneNumber=+1 555 0100\n"
           "caMulticastAddress4=239.215.0.9\ncaMulticastAddress6=ff15::215:9\n"
           "iUnicastPortMin=" + std::to_string(iBase) + "\niUnicastPortMax=" + std::to_string(iBase + 199) +
           "\niMulticastPortMin=" + std::to_string(iBase + 200) + "\niMulticastPortMax=" + std::to_string(iBase + 219) +
           "\niTtl=2\niSessionTimeout=60\ncaRtspServerPort=" + std::to_string(iRtsp) + "\ncaHttpServerPort=" +
           std::to_string(iHttp) + "\niRtspSessionMax=64\n" +
           (strExtra.find("iMessageBoxLevel") == std::string::npos ? "iMessageBoxLevel=1\n" : "") + strExtra;
}

int free_tcp()
{
    // Below the ephemeral range, where other tests' outgoing connections cannot take it before
    // micserver binds it.
    return audiorig::free_range(SOCK_STREAM, 1);
}

struct Codec {
    const char *pcUrl;      // the codec part of the URL
    int iRate;              // of the decoded output
    const char *pcGst;      // depayloader and decoder
    bool bGstGarbled;       // GStreamer 1.22 garbles G726-24/-40 in RFC 3551 packing: length only
    // Both AAC figures stand for 6144 samples, the 2048 of delay and 4096 of capture: 6144 / 16000
    // is 0.384 and 6144 / 48000 is 0.128.
    double dLatency;        // s: one packet's capture, plus AAC's encoder delay (2048 samples)
};
// The first entry is also the one the login test plays. Its byte counts there assume 8000 Hz, so
// another rate must not be moved to the front.
const Codec kCodecs[] = {
    {"ulaw", 8000, "rtppcmudepay ! mulawdec", false, 0.1},
    {"alaw", 8000, "rtppcmadepay ! alawdec", false, 0.1},
    {"g726-40", 8000, "rtpg726depay force-aal2=false ! avdec_g726", true, 0.1},
    {"g726-32", 8000, "rtpg726depay force-aal2=false ! avdec_g726", false, 0.1},
    {"g726-24", 8000, "rtpg726depay force-aal2=false ! avdec_g726", true, 0.1},
    {"g726-16", 8000, "rtpg726depay force-aal2=false ! avdec_g726", false, 0.1},
    {"amr", 8000, "rtpamrdepay ! amrnbdec", false, 0.1},
    {"aac:16000hz", 16000, "rtpmp4gdepay ! avdec_aac", false, 0.384},
    {"aac:16000hz_2ch", 16000, "rtpmp4gdepay ! avdec_aac", false, 0.384},
    {"aac", 48000, "rtpmp4gdepay ! avdec_aac", false, 0.128},
    {"aac:2ch_128000bps", 48000, "rtpmp4gdepay ! avdec_aac", false, 0.128},
};

struct PeerCase {
    const char *pcName;
    bool bGst;
    const char *pcTransport;   // ffmpeg's -rtsp_transport, or rtspsrc's protocols (http: rtsph://)
};

// The player's command writing mono S16LE at the codec's rate to strOut.
std::string player(const PeerCase &p, const Codec &c, int iRtsp, int iHttp, const std::string &strOut,
                   const std::string &strLog, const std::string &strAuth = "", const std::string &strFfLimit = "")
{
    // The tunnel is reached through the HTTP port by both players; every other transport goes to
    // the RTSP port.
    const bool bHttp = std::string(p.pcTransport) == "http";
    std::string strCodec = c.pcUrl;
    // FFmpeg 5.1 decodes only the first frame of a multi-frame AMR packet.
    if (!p.bGst && strCodec == "amr") {
        strCodec = "amr:1fr";
    }
    const std::string strPath = "127.0.0.1:" + std::to_string(bHttp ? iHttp : iRtsp) + "/unicast/" + strCodec;
    const std::string strRate = std::to_string(c.iRate);
    // strAuth has a different form for each player: for FFmpeg it is the user part of the URL with
    // its closing "@", for GStreamer a run of rtspsrc properties that starts with a space.
    // strFfLimit reaches FFmpeg only. The async resampling fills gaps in the timestamps, so the
    // output's length follows the stream's time. On the GStreamer side, -m prints the messages of
    // identity that the codec test searches for, and -e ends the stream properly when the player
    // is interrupted.
    if (!p.bGst) {
        return "ffmpeg -nostdin -v warning -rtsp_transport " + std::string(p.pcTransport) + " -i 'rtsp://" + strAuth +
               strPath + "' " + strFfLimit + " -af aresample=async=1 -ac 1 -ar " + strRate + " -f s16le -y '" + strOut + "' > '" + strLog +
               "' 2>&1";
    }
    // No jitter-buffer clock slaving: the output keeps the stream's own timestamps. A login's
    // refusal shows only in rtspsrc's debug lines.
    return std::string(strAuth.empty() ? "" : "GST_DEBUG=rtspsrc:5 ") + "gst-launch-1.0 -e -m rtspsrc buffer-mode=none location=" +
           std::string(bHttp ? "rtsph://" : "rtsp://") + strPath +
           (bHttp ? "" : std::string(" protocols=") + p.pcTransport) + strAuth + " ! " + c.pcGst +
           " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=" + strRate +
           " ! identity check-imperfect-timestamp=true check-imperfect-offset=true ! filesink location='" + strOut +
           "' > '" + strLog + "' 2>&1";
}

class MicserverPeers : public testing::TestWithParam<PeerCase> {};

// One server feeds a player for each entry of kCodecs at the same time. The test waits until all
// have started, lets them play, stops them one after another, and only then judges each output by
// its length, its log and the tone in it.
TEST_P(MicserverPeers, EveryCodecCarriesTheToneForThePlayTime)
{
    const PeerCase &p = GetParam();
    paytest::scratch d;
    const int iRtsp = free_tcp(), iHttp = free_tcp();
    Micserver ms(d, params(iRtsp, iHttp, "iMessageBoxLevel=9\n"));
    ASSERT_TRUE(ms.serving()) << paytest::read_text(ms.strOut);
    struct Run {
        const Codec *pc;
        std::string strOut, strLog;
        std::unique_ptr<child> pPeer;
    };
    std::vector<Run> vRuns;
    for (const Codec &c : kCodecs) {
        Run r{&c, d / (std::to_string(vRuns.size()) + ".raw"), d / (std::to_string(vRuns.size()) + ".log"), nullptr};
        r.pPeer = std::make_unique<child>(player(p, c, iRtsp, iHttp, r.strOut, r.strLog));
        // Run owns its process through a unique_ptr and can only be moved. The file names were
        // taken from the vector's size before this, so the first run writes 0.raw and 0.log.
        vRuns.push_back(std::move(r));
    }
    // The play time of each player runs from its PLAY (the server's trace) to its stop: the
    // first and the last PLAY bound it.
    auto plays = [&] {
        // The whole output is read and counted afresh on each poll, so the number only grows as
        // the server writes on.
        const std::string s = paytest::read_text(ms.strOut);
        int n = 0;
        for (size_t i = s.find("PLAY session"); i != std::string::npos; i = s.find("PLAY session", i + 1)) {
            ++n;
        }
        return n;
    };
    ASSERT_TRUE(rtptest::wait_until([&] { return plays() >= 1; }, 15000));
    const auto tFirst = std::chrono::steady_clock::now();
    // Waiting for as many PLAY lines as there are players means that the sleep below starts when
    // the slowest one is already playing.
    ASSERT_TRUE(rtptest::wait_until([&] { return plays() >= static_cast<int>(vRuns.size()); }, 15000));
    const auto tLast = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    std::vector<double> vMin, vMax;
    for (Run &r : vRuns) {
        // The time is taken per player and before its stop, because stopping one can take a while
        // during which the later ones go on playing. If the last PLAY came 1 s after the first,
        // the first player stopped has played between 8 and 9 s.
        const auto tStop = std::chrono::steady_clock::now();
        vMin.push_back(std::chrono::duration<double>(tStop - tLast).count());
        vMax.push_back(std::chrono::duration<double>(tStop - tFirst).count());
        r.pPeer->stop(10000);
    }
    size_t ulRun = 0;
    for (Run &r : vRuns) {
        const Codec &c = *r.pc;
        SCOPED_TRACE(std::string(p.pcName) + " " + c.pcUrl);
        const std::string strLog = paytest::read_text(r.strLog);
        const std::vector<float> v = read_s16(r.strOut);
        const double dSeconds = static_cast<double>(v.size()) / c.iRate;
        // For 8 to 9 s of ulaw the bounds are 8 * 0.97 - 0.1 = 7.66 s and 9 * 1.03 = 9.27 s. The
        // latency is taken off the lower bound only, since it can shorten the output but not
        // lengthen it.
        EXPECT_GE(dSeconds, vMin[ulRun] * 0.97 - c.dLatency) << strLog;
        EXPECT_LE(dSeconds, vMax[ulRun] * 1.03) << strLog;
        // Advanced before the checks that can skip the rest of the pass, so that the index stays
        // in step with vRuns.
        ++ulRun;
        EXPECT_FALSE(audiotest::player_log_tells_a_fault(strLog)) << strLog;
        // Matches what identity reports in GStreamer's log. The delta is in nanoseconds, and up to
        // 1000 is passed over as rounding: a single sample at 48000 Hz already lasts about 20833.
        static const std::regex kImperfect("imperfect-timestamp, delta=\\(gint64\\)(-?[0-9]+)");
        int iImperfect = 0;
        for (std::sregex_iterator it(strLog.begin(), strLog.end(), kImperfect), end; it != end; ++it) {
            iImperfect += std::abs(std::stoll((*it)[1].str())) > 1000 ? 1 : 0;
        }
        // rtspsrc's jitter buffer may re-base once when the first sender report arrives.
        EXPECT_LE(iImperfect, 1) << strLog;
        // More than one second of samples is needed for the window below. The subtraction there is
        // unsigned and would wrap round on a short output.
        ASSERT_GT(v.size(), static_cast<size_t>(c.iRate));
        if (p.bGst && c.bGstGarbled) {
            continue;
        }
        // The first half second and the last fifth are left out, which keeps start and end effects
        // from the measurement. The rest is cut to whole tenths of a second, each 100 periods of
        // the 1 kHz tone, as tone_share needs whole periods. With 64100 samples at 8000 Hz, 64100
        // - 4000 - 1600 is 58500, cut to 73 * 800 = 58400.
        const size_t ulFrom = static_cast<size_t>(c.iRate / 2);
        const size_t ulWin = static_cast<size_t>(c.iRate / 10);
        const size_t ulCount = (v.size() - ulFrom - static_cast<size_t>(c.iRate / 5)) / ulWin * ulWin;
        EXPECT_GT(audiotest::tone_share(v, 1, c.iRate, ulFrom, ulCount), 0.9);
    }
}

// The last argument makes pcName part of the test's name, so each must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Players, MicserverPeers,
                         testing::Values(PeerCase{"ffmpeg_udp", false, "udp"}, PeerCase{"ffmpeg_tcp", false, "tcp"},
                                         PeerCase{"ffmpeg_http", false, "http"}, PeerCase{"gst_udp", true, "udp"},
                                         PeerCase{"gst_tcp", true, "tcp"}, PeerCase{"gst_rtsph", true, "http"}),
                         [](const testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.pcName); });

// The parameter is the RTSP_AUTH_MODE written to the server's configuration file.
class MicserverLogin : public testing::TestWithParam<int> {};

TEST_P(MicserverLogin, FfmpegAndGstreamerPlayWithTheRightPasswordOnly)
{
    paytest::scratch d;
    const std::string strConf = d / "auth.conf";
    std::ofstream(strConf) << "RTSP_AUTH_MODE=" << GetParam()
                           << "\nRTSP_AUTH_ID=talker\nRTSP_AUTH_PW=s3cret-Pw\nDIGEST_OPT_REALM=mic\n";
    // Set before the server starts, because it refuses a password file that group or others can
    // read, as RefusesAPasswordFileOthersCanRead shows.
    ASSERT_EQ(chmod(strConf.c_str(), 0600), 0);
    const int iRtsp = free_tcp(), iHttp = free_tcp();
    // Held by pointer so that the test can stop the server before its own end and then read the
    // complete output.
    auto pMs = std::make_unique<Micserver>(d, params(iRtsp, iHttp, "caConfFile=" + strConf + "\n"));
    ASSERT_TRUE(pMs->serving()) << paytest::read_text(pMs->strOut);
    const Codec &c = kCodecs[0];
    const PeerCase kFf{"ffmpeg", false, "tcp"}, kGst{"gst", true, "tcp"};
    struct Try {
        const PeerCase *p;
        std::string strAuth;
        bool bPlays;
    };
    // A wrong password and, for FFmpeg, an unknown user are tried between good logins, so the
    // server must also go on accepting after it has refused someone.
    const Try kTries[] = {
        {&kFf, "talker:s3cret-Pw@", true},   {&kFf, "talker:wrong@", false},
        {&kFf, "other:s3cret-Pw@", false},   {&kGst, " user-id=talker user-pw=s3cret-Pw", true},
        {&kGst, " user-id=talker user-pw=wrong", false},
    };
    int i = 0;
    for (const Try &t : kTries) {
        SCOPED_TRACE(std::string(t.p->pcName) + " " + t.strAuth);
        // The counter is raised only in the second name, so the output and the log of one try
        // share a number.
        const std::string strOut = d / (std::to_string(i) + ".raw"), strLog = d / (std::to_string(i++) + ".log");
        // FFmpeg writes its output at the end: it plays 2 s and ends by itself.
        child peer(player(*t.p, c, iRtsp, iHttp, strOut, strLog, t.strAuth, "-t 2"));
        if (t.bPlays) {
            if (t.p->bGst) {
                // GStreamer gets no time limit and would play on, so the test waits for more than
                // 16000 bytes, one second of 16-bit mono at 8000 Hz, and then stops it.
                EXPECT_TRUE(rtptest::wait_until([&] { return paytest::read_file(strOut).size() > 16000; }, 15000))
                    << paytest::read_text(strLog);
                peer.stop(10000);
            } else {
                EXPECT_EQ(peer.wait(15000), 0) << paytest::read_text(strLog);
                // Two seconds at 8000 Hz and 2 bytes a sample are 32000 bytes; the tolerance of
                // 1600 is a tenth of a second.
                EXPECT_NEAR(paytest::read_file(strOut).size(), 32000u, 1600u);
            }
        } else {
            EXPECT_GT(peer.wait(15000), 0) << "the refused player ends by itself, with an error";
            const std::string strText = paytest::read_text(strLog);
            // The two players word the refusal differently. Asking for the 401 keeps a player that
            // failed for some other reason from passing as refused.
            EXPECT_TRUE(strText.find("401 Unauthorized") != std::string::npos ||
                        strText.find("response message 401") != std::string::npos)
                << strText;
            EXPECT_EQ(paytest::read_file(strOut).size(), 0u);
        }
    }
    // The path is copied because the next line destroys the object that holds it. That destruction
    // also waits for the server's exit, so what it prints while stopping is searched for the
    // password too.
    const std::string strServerOut = pMs->strOut;
    pMs.reset();
    EXPECT_EQ(paytest::read_text(strServerOut).find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, MicserverLogin, testing::Values(1, 2, 3));

TEST(MicserverStart, RefusesAPasswordFileOthersCanRead)
{
    paytest::scratch d;
    const std::string strConf = d / "auth.conf";
    std::ofstream(strConf) << "RTSP_AUTH_MODE=1\nRTSP_AUTH_ID=talker\nRTSP_AUTH_PW=s3cret-Pw\n";
    ASSERT_EQ(chmod(strConf.c_str(), 0644), 0);
    const std::string strFile = d / "p";
    std::ofstream(strFile) << params(free_tcp(), free_tcp(), "caConfFile=" + strConf + "\n");
    const std::string strLog = d / "log";
    // Exit status 1 stands for a start that failed, here and for the missing params file below.
    EXPECT_EQ(paytest::run("'" QC_MICSERVER_BIN "' -p '" + strFile + "' > '" + strLog + "' 2>&1", 10000), 1);
    EXPECT_NE(paytest::read_text(strLog).find("readable by group or others"), std::string::npos);
    EXPECT_EQ(paytest::run("'" QC_MICSERVER_BIN "' -p /nonexistent/p > /dev/null 2>&1", 10000), 1);
    // The params file still names the refused password file, so status 2 also shows that the bad
    // --tone value is turned down before that file matters.
    EXPECT_EQ(paytest::run("'" QC_MICSERVER_BIN "' --tone 0 -p '" + strFile + "' > /dev/null 2>&1", 10000), 2);
}

// A start that fails says what failed, and a server that could not take every address it was
// asked for does not say it serves: a port another program holds on 127.0.0.1 only (the
// default serves 127.0.0.1 and ::1), and a WAV file that is not there.
TEST(MicserverStart, SaysWhatFailed)
{
    paytest::scratch d;
    const int iRtsp = free_tcp();
    // Wrapping the socket closes it on every way out, including the early returns of the ASSERT
    // lines below.
    const struct Listener {
        int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Listener() { close(iFd); }
    } stBlock;
    const int iBlock = stBlock.iFd;
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(static_cast<uint16_t>(iRtsp));
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iBlock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(listen(iBlock, 1), 0);
    const std::string strFile = d / "p", strWav = d / "none.wav", strLog = d / "log";
    std::ofstream(strFile) << params(iRtsp, free_tcp());
    // Both cases use the same params, so the port is taken in the second one too. The missing WAV
    // file must be reported there all the same.
    const struct {
        std::string strArgs, strLine;
    } kCases[] = {
        {"", "rtsp_server_start() = NG: 127.0.0.1 port " + std::to_string(iRtsp) + ": Address already in use"},
        {" --wav '" + strWav + "'", "micserver: cannot read " + strWav + ": No such file or directory"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.strLine);
        EXPECT_EQ(paytest::run("'" QC_MICSERVER_BIN "' -p '" + strFile + "'" + c.strArgs + " > '" + strLog + "' 2>&1", 10000), 1);
        const std::string strOut = paytest::read_text(strLog);
        EXPECT_NE(strOut.find(c.strLine), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("serving on"), std::string::npos) << strOut;
    }
}

// Two namespaces joined by a veth pair with a route for the multicast groups; deleted on every
// path.
class NetnsPair {
public:
    // The process id keeps the names of parallel test runs apart. Creating namespaces needs root
    // rights; without them the first command fails and ok() is false.
    NetnsPair() : m_strA("qcmicA_" + std::to_string(getpid())), m_strB("qcmicB_" + std::to_string(getpid()))
    {
        // Linux allows 15 characters in an interface name. The four-letter prefix leaves room for
        // a process id of seven digits.
        const std::string va = "qcma" + std::to_string(getpid()), vb = "qcmb" + std::to_string(getpid());
        // The steps build on each other and the chain stops at the first that fails. The
        // constructor still completes in that case, so the destructor runs and removes whatever
        // had been made.
        m_bOk = paytest::run("ip netns add " + m_strA) == 0 && paytest::run("ip netns add " + m_strB) == 0 &&
                paytest::run("ip link add " + va + " netns " + m_strA + " type veth peer name " + vb + " netns " + m_strB) == 0 &&
                paytest::run("ip -n " + m_strA + " addr add 10.215.0.1/24 dev " + va) == 0 &&
                paytest::run("ip -n " + m_strB + " addr add 10.215.0.2/24 dev " + vb) == 0 &&
                paytest::run("ip -n " + m_strA + " link set " + va + " up") == 0 &&
                paytest::run("ip -n " + m_strB + " link set " + vb + " up") == 0 &&
                paytest::run("ip -n " + m_strA + " link set lo up") == 0 &&
                paytest::run("ip -n " + m_strB + " link set lo up") == 0 &&
                paytest::run("ip -n " + m_strA + " route add 224.0.0.0/4 dev " + va) == 0 &&
                paytest::run("ip -n " + m_strB + " route add 224.0.0.0/4 dev " + vb) == 0;
    }
    // Deleting a namespace that was never created only fails, and its message is thrown away. The
    // veth ends go with their namespaces.
    ~NetnsPair()
    {
        paytest::run("ip netns del " + m_strA + " 2>/dev/null");
        paytest::run("ip netns del " + m_strB + " 2>/dev/null");
    }
    bool ok() const { return m_bOk; }
    // The trailing space lets the result be put straight in front of a command.
    std::string a() const { return "ip netns exec " + m_strA + " "; }
    std::string b() const { return "ip netns exec " + m_strB + " "; }

private:
    std::string m_strA, m_strB;
    bool m_bOk = false;
};

// ffmpeg in a namespace for iSeconds of a URL: its exit status; the samples written.
int ffmpeg_in(const std::string &strPrefix, const std::string &strUrl, int iSeconds, const std::string &strOut,
              const std::string &strLog)
{
    // The URL's path decides the transport, since FFmpeg has to ask for multicast by itself.
    // Output is fixed at 8000 Hz mono, which the sample counts in the namespace test rely on.
    const char *pcTransport = strUrl.find("/multicast/") != std::string::npos ? "udp_multicast" : "udp";
    return paytest::run(strPrefix + "ffmpeg -nostdin -v warning -rtsp_transport " + pcTransport + " -i '" + strUrl + "' -t " +
                            std::to_string(iSeconds) + " -ac 1 -ar 8000 -f s16le -y '" + strOut + "' > '" + strLog +
                            "' 2>&1",
                        30000);
}

TEST(MicserverNamespaces, DefaultServesLoopbackOnlyAndAnExplicitModeZeroOpensIt)
{
    // Declared first so that it is destroyed last, after the servers running inside it have
    // stopped.
    NetnsPair ns;
    ASSERT_TRUE(ns.ok());
    paytest::scratch d;
    const std::string strOut = d / "o.raw", strLog = d / "o.log";
    {
        // The block ends the first server before the second one binds the same two ports. Fixed
        // numbers are possible because a namespace has ports of its own.
        Micserver ms(d, params(8554, 8080), ns.a());
        ASSERT_TRUE(ms.serving()) << paytest::read_text(ms.strOut);
        EXPECT_NE(ffmpeg_in(ns.b(), "rtsp://10.215.0.1:8554/unicast/ulaw", 1, strOut, strLog), 0)
            << "another namespace reached the server without a login";
        EXPECT_EQ(ffmpeg_in(ns.a(), "rtsp://127.0.0.1:8554/unicast/ulaw", 1, strOut, strLog), 0)
            << paytest::read_text(strLog);
        EXPECT_NE(ffmpeg_in(ns.a(), "rtsp://127.0.0.1:8554/multicast/ulaw", 1, strOut, strLog), 0);
        // Each run overwrites the log, so this looks at the multicast attempt alone: the loopback
        // default must answer it with 404, not merely fail.
        EXPECT_NE(paytest::read_text(strLog).find("404"), std::string::npos) << paytest::read_text(strLog);
    }
    const std::string strConf = d / "open.conf";
    std::ofstream(strConf) << "RTSP_AUTH_MODE=0\n";
    Micserver ms(d, params(8554, 8080, "caConfFile=" + strConf + "\n"), ns.a());
    ASSERT_TRUE(ms.serving()) << paytest::read_text(ms.strOut);
    EXPECT_EQ(ffmpeg_in(ns.b(), "rtsp://10.215.0.1:8554/unicast/ulaw", 1, strOut, strLog), 0)
        << paytest::read_text(strLog);
    // Two multicast readers: the first leaves after 2 s, the second keeps hearing the tone.
    const std::string strOut2 = d / "m2.raw", strLog2 = d / "m2.log";
    // Both readers run at once, this one on its own thread. It uses strOut and strLog by
    // reference, so they may be read only after the join.
    std::thread stFirst([&] { ffmpeg_in(ns.b(), "rtsp://10.215.0.1:8554/multicast/ulaw", 2, strOut, strLog); });
    const int iSecond = ffmpeg_in(ns.b(), "rtsp://10.215.0.1:8554/multicast/ulaw", 5, strOut2, strLog2);
    stFirst.join();
    EXPECT_EQ(iSecond, 0) << paytest::read_text(strLog2);
    const std::vector<float> v1 = read_s16(strOut), v2 = read_s16(strOut2);
    EXPECT_NEAR(v1.size() / 8000.0, 2.0, 0.1);
    EXPECT_NEAR(v2.size() / 8000.0, 5.0, 0.15);
    // 38000 samples are 4.75 s, which covers the window below; that ends at sample 24000 + 12000 =
    // 36000.
    ASSERT_GE(v2.size(), 38000u);
    // The window runs from 3 s to 4.5 s of the second reader's output, well after the first one's
    // 2 s, and spans 1500 whole periods of the tone.
    EXPECT_GT(audiotest::tone_share(v2, 1, 8000, 24000, 12000), 0.9) << "the tone after the first reader left";
}

}  // namespace
