// The RTSP server engine against real clients on loopback: ffmpeg and GStreamer's rtspsrc over
// UDP, TCP interleaved and the HTTP tunnel play the test host's PCMU tone and its H.264 clip
// (about 3 s each to keep CI short), and Basic/Digest authentication with ffmpeg, GStreamer and
// curl. Checks the audio length and tone, that the decoded pictures are the clip's own pictures
// in order with none missing, loss warnings, and that close and end callbacks balance.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine_test_host.h"

using namespace engine_host;

namespace {

std::string temp_dir()
{
    static std::string s = [] {
        std::string t = std::string(QC_BINARY_DIR) + "/engine_peers_XXXXXX";
        std::vector<char> v(t.begin(), t.end());
        v.push_back('\0');
        return std::string(mkdtemp(v.data()));
    }();
    return s;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs a shell command (bounded by timeout(1)); returns its exit status.
int run(const std::string &cmd)
{
    int iRet = std::system(cmd.c_str());
    return WIFEXITED(iRet) ? WEXITSTATUS(iRet) : -1;
}

struct Wav {
    double dSeconds = 0;
    double dToneHz = 0;
};

// 16-bit mono WAV at 8 kHz: length and the frequency from rising zero crossings.
Wav analyse(const std::string &path)
{
    std::string s = read_file(path);
    Wav w;
    size_t ul = s.find("data");
    if (ul == std::string::npos || s.size() < ul + 8) {
        return w;
    }
    const int16_t *ps = reinterpret_cast<const int16_t *>(s.data() + ul + 8);
    size_t ulSamples = (s.size() - ul - 8) / 2;
    w.dSeconds = ulSamples / 8000.0;
    int iCross = 0;
    for (size_t i = 1; i < ulSamples; i++) {
        if (ps[i - 1] < 0 && ps[i] >= 0) {
            iCross++;
        }
    }
    w.dToneHz = w.dSeconds > 0 ? iCross / w.dSeconds : 0;
    return w;
}

// iEnds connections ended (bOrMore: at least that many), and every opened stream closed.
void expect_balanced(int iEnds, bool bOrMore = false)
{
    EXPECT_TRUE(wait_for([&] { return bOrMore ? host().iEnds.load() >= iEnds : host().iEnds.load() == iEnds; }, 5000))
        << "ends " << host().iEnds.load();
    EXPECT_TRUE(wait_for([] { return host().iCloses.load() == host().iOpens.load(); }, 5000))
        << "opens " << host().iOpens.load() << " closes " << host().iCloses.load();
}

struct Play {
    const char *pcName;
    bool bGst;
    const char *pcTransport;   // ffmpeg -rtsp_transport / rtspsrc protocols; "http" the tunnel
};

}  // namespace

class EnginePeers : public ::testing::TestWithParam<Play> {};

TEST_P(EnginePeers, PlaysToneAndBalancesCallbacks)
{
    const Play &p = GetParam();
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    bool bHttp = std::strcmp(p.pcTransport, "http") == 0;
    std::string wav = temp_dir() + "/" + p.pcName + ".wav";
    std::string log = temp_dir() + "/" + p.pcName + ".log";
    std::string cmd;
    if (!p.bGst) {
        std::string url = "rtsp://127.0.0.1:" + std::to_string(bHttp ? srv.usHttp : srv.usRtsp) + "/tone";
        cmd = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y -rtsp_transport " + std::string(p.pcTransport) +
              " -i " + url + " -t 3 -ac 1 -ar 8000 -c:a pcm_s16le " + wav + " 2>" + log;
    } else {
        std::string url = bHttp ? "rtsph://127.0.0.1:" + std::to_string(srv.usHttp) + "/tone"
                                : "rtsp://127.0.0.1:" + std::to_string(srv.usRtsp) + "/tone";
        std::string proto = bHttp ? "" : std::string(" protocols=") + p.pcTransport;
        // 150 packets of 20 ms, then end of stream: a slow start on a busy machine takes nothing
        // from the recording (the time-out only bounds a run that never ends).
        cmd = "timeout -k 5 -s INT 20 gst-launch-1.0 -q -e rtspsrc location=" + url + proto +
              " latency=100 ! rtppcmudepay ! identity eos-after=150 ! mulawdec ! audioconvert ! audioresample ! "
              "audio/x-raw,format=S16LE,rate=8000,channels=1 ! wavenc ! filesink location=" + wav + " 2>" + log;
    }
    int iRet = run(cmd);
    std::string sLog = read_file(log);
    if (!p.bGst) {
        EXPECT_EQ(iRet, 0) << sLog;
    }
    Wav w = analyse(wav);
    const double dWant = 3.0;
    EXPECT_GT(w.dSeconds, dWant - 0.1) << sLog;
    EXPECT_LT(w.dSeconds, dWant + 0.6) << sLog;
    EXPECT_NEAR(w.dToneHz, 1000.0, 30.0);
    EXPECT_EQ(sLog.find("missed"), std::string::npos) << sLog;
    EXPECT_EQ(sLog.find("max delay"), std::string::npos) << sLog;
    EXPECT_EQ(host().iOpens.load(), 1);
    expect_balanced(1);
}

INSTANTIATE_TEST_SUITE_P(, EnginePeers,
                         ::testing::Values(Play{"ffmpeg_udp", false, "udp"}, Play{"ffmpeg_tcp", false, "tcp"},
                                           Play{"ffmpeg_http", false, "http"}, Play{"gst_udp", true, "udp"},
                                           Play{"gst_tcp", true, "tcp"}, Play{"gst_http", true, "http"}),
                         [](const ::testing::TestParamInfo<Play> &i) { return std::string(i.param.pcName); });

namespace {

// The hash column of an ffmpeg framemd5 file, one entry per picture.
std::vector<std::string> frame_hashes(const std::string &path)
{
    std::vector<std::string> v;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t ul = line.rfind(',');
        if (line.empty() || line[0] == '#' || ul == std::string::npos) {
            continue;
        }
        v.push_back(line.substr(line.find_first_not_of(' ', ul + 1)));
    }
    return v;
}

// The clip the host serves on "/video": 5 s of a moving test picture at 320x240 and 30 frames per
// second, an IDR picture every second, made with libx264 once per run; and its decoded pictures'
// hashes, against which every client's pictures are checked.
struct Clip {
    bool bOk = false;
    std::vector<std::string> hashes;
};

const Clip &clip()
{
    static Clip c = [] {
        Clip k;
        std::string h264 = temp_dir() + "/clip.h264";
        std::string md5 = temp_dir() + "/clip.md5";
        std::string cmd = "timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                          "testsrc=size=320x240:rate=30 -t 5 -pix_fmt yuv420p -c:v libx264 -preset veryfast "
                          "-bf 0 -g 30 -threads 1 -f h264 " + h264 + " && timeout 60 ffmpeg -nostdin -hide_banner "
                          "-loglevel error -y -i " + h264 + " -f framemd5 " + md5;
        k.bOk = run(cmd) == 0 && load_h264(h264);
        k.hashes = frame_hashes(md5);
        return k;
    }();
    return c;
}

}  // namespace

class EngineVideoPeers : public ::testing::TestWithParam<Play> {};

TEST_P(EngineVideoPeers, PlaysEveryPictureOfTheClipInOrder)
{
    const Play &p = GetParam();
    const Clip &c = clip();
    ASSERT_TRUE(c.bOk);
    ASSERT_EQ(c.hashes.size(), 150u);
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    bool bHttp = std::strcmp(p.pcTransport, "http") == 0;
    std::string md5 = temp_dir() + "/" + p.pcName + ".md5";
    std::string log = temp_dir() + "/" + p.pcName + ".log";
    std::string cmd;
    if (!p.bGst) {
        std::string url = "rtsp://127.0.0.1:" + std::to_string(bHttp ? srv.usHttp : srv.usRtsp) + "/video";
        cmd = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y -rtsp_transport " + std::string(p.pcTransport) +
              " -i " + url + " -t 3 -f framemd5 " + md5 + " 2>" + log;
    } else {
        // rtspsrc hands the access units over as they came; ffmpeg decodes them afterwards.
        std::string es = temp_dir() + "/" + p.pcName + ".h264";
        std::string url = bHttp ? "rtsph://127.0.0.1:" + std::to_string(srv.usHttp) + "/video"
                                : "rtsp://127.0.0.1:" + std::to_string(srv.usRtsp) + "/video";
        std::string proto = bHttp ? "" : std::string(" protocols=") + p.pcTransport;
        // 90 access units (3 s), then end of stream, as for the tone.
        cmd = "timeout -k 5 -s INT 20 gst-launch-1.0 -q -e rtspsrc location=" + url + proto +
              " latency=100 ! rtph264depay ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
              "identity eos-after=90 ! filesink location=" + es + " 2>" + log + "; timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y "
              "-i " + es + " -f framemd5 " + md5 + " 2>>" + log;
    }
    int iRet = run(cmd);
    std::string sLog = read_file(log);
    if (!p.bGst) {
        EXPECT_EQ(iRet, 0) << sLog;
    }
    std::vector<std::string> got = frame_hashes(md5);
    // 3 s at 30 pictures per second.
    const size_t ulMin = 88;
    const size_t ulMax = 91;
    EXPECT_GE(got.size(), ulMin) << sLog;
    EXPECT_LE(got.size(), ulMax) << sLog;
    // Every PLAY starts the clip at its first picture: the pictures received are the clip's in order.
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i], c.hashes[i % c.hashes.size()]) << "picture " << i << "\n" << sLog;
    }
    for (const char *pcWarn : {"missed", "max delay", "concealing", "corrupt", "error while decoding"}) {
        EXPECT_EQ(sLog.find(pcWarn), std::string::npos) << sLog;
    }
    EXPECT_EQ(host().iOpens.load(), 1);
    expect_balanced(1);
}

INSTANTIATE_TEST_SUITE_P(, EngineVideoPeers,
                         ::testing::Values(Play{"video_ffmpeg_udp", false, "udp"}, Play{"video_ffmpeg_tcp", false, "tcp"},
                                           Play{"video_ffmpeg_http", false, "http"}, Play{"video_gst_udp", true, "udp"},
                                           Play{"video_gst_tcp", true, "tcp"}, Play{"video_gst_http", true, "http"}),
                         [](const ::testing::TestParamInfo<Play> &i) { return std::string(i.param.pcName); });

struct AuthCase {
    const char *pcName;
    int iMode;
    const char *pcClient;   // ffmpeg, gst, curl
    const char *pcPassword;
    bool bPlays;
};

class EngineAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(EngineAuth, RightPasswordPlaysWrongGets401)
{
    const AuthCase &a = GetParam();
    reset();
    host().iAuthMode = a.iMode;
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    std::string port = std::to_string(srv.usRtsp);
    std::string log = temp_dir() + "/" + a.pcName + ".log";
    std::string wav = temp_dir() + "/" + a.pcName + ".wav";
    std::string cmd;
    std::string client = a.pcClient;
    if (client == "ffmpeg") {
        cmd = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y -rtsp_transport tcp -i rtsp://user:" +
              std::string(a.pcPassword) + "@127.0.0.1:" + port + "/tone -t 1 -ac 1 -ar 8000 -c:a pcm_s16le " + wav +
              " 2>" + log;
    } else if (client == "gst") {
        cmd = "timeout -k 5 -s INT 20 gst-launch-1.0 -q -e rtspsrc location=rtsp://127.0.0.1:" + port +
              "/tone protocols=tcp user-id=user user-pw=" + a.pcPassword +
              " ! rtppcmudepay ! identity eos-after=50 ! mulawdec ! audioconvert ! wavenc ! filesink location=" + wav + " 2>" + log;
    } else {
        cmd = std::string("timeout 20 curl -s -v ") + (a.iMode == AUTH_DIGEST ? "--digest" : "--basic") + " -u user:" +
              a.pcPassword + " -X OPTIONS rtsp://127.0.0.1:" + port + "/tone >" + log + " 2>&1";
    }
    int iRet = run(cmd);
    std::string sLog = read_file(log);
    if (client == "curl") {
        EXPECT_EQ(iRet, 0) << sLog;
        size_t ulLast = sLog.rfind("< RTSP/1.0 ");
        ASSERT_NE(ulLast, std::string::npos) << sLog;
        EXPECT_EQ(std::atoi(sLog.c_str() + ulLast + 11), a.bPlays ? 200 : 401) << sLog;
    } else if (a.bPlays) {
        EXPECT_GT(analyse(wav).dSeconds, 0.5) << sLog;
        EXPECT_EQ(host().iOpens.load(), 1);
    } else {
        EXPECT_EQ(host().iOpens.load(), 0) << "no stream without the password";
        if (client == "ffmpeg") {
            EXPECT_NE(iRet, 0);
            EXPECT_NE(sLog.find("401"), std::string::npos) << sLog;
        }
    }
    if (!a.bPlays) {
        EXPECT_GT(host().iAuthRefused.load(), 0);
    }
    // Each client makes a connection or more (GStreamer another after a 401), and a connection's
    // end may come after the client has exited: waited for, not read.
    expect_balanced(1, true);
}

INSTANTIATE_TEST_SUITE_P(
    , EngineAuth,
    ::testing::Values(AuthCase{"ffmpeg_basic_ok", AUTH_BASIC, "ffmpeg", "secret", true},
                      AuthCase{"ffmpeg_basic_bad", AUTH_BASIC, "ffmpeg", "wrong", false},
                      AuthCase{"ffmpeg_digest_ok", AUTH_DIGEST, "ffmpeg", "secret", true},
                      AuthCase{"ffmpeg_digest_bad", AUTH_DIGEST, "ffmpeg", "wrong", false},
                      AuthCase{"gst_basic_ok", AUTH_BASIC, "gst", "secret", true},
                      AuthCase{"gst_digest_ok", AUTH_DIGEST, "gst", "secret", true},
                      AuthCase{"gst_digest_bad", AUTH_DIGEST, "gst", "wrong", false},
                      AuthCase{"curl_basic_ok", AUTH_BASIC, "curl", "secret", true},
                      AuthCase{"curl_basic_bad", AUTH_BASIC, "curl", "wrong", false},
                      AuthCase{"curl_digest_ok", AUTH_DIGEST, "curl", "secret", true},
                      AuthCase{"curl_digest_bad", AUTH_DIGEST, "curl", "wrong", false}),
    [](const ::testing::TestParamInfo<AuthCase> &i) { return std::string(i.param.pcName); });
