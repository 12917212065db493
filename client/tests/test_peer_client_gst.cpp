// The client program against GStreamer's RTSP server (gst-rtsp-server through Debian's
// python3): PCMU, PCMA, AMR, G.726-32 and AAC at 48 kHz, each over UDP, interleaved and the
// tunnel; Basic and Digest over all three; a 4 s session time-out kept alive every 2 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "client_process.h"

using client_test::ClientTree;

namespace {

// gst-rtsp-server on a free port for the codec: its port, or 0.
int start_gst(ServerProcess &proc, const std::string &strCodec, const std::vector<std::string> &vExtra = {})
{
    std::vector<std::string> v = {QC_CLIENT_TESTS "/gst_rtsp_peer.py", "--codec", strCodec, "--freq", "1000"};
    v.insert(v.end(), vExtra.begin(), vExtra.end());
    if (!proc.start("/usr/bin/python3", v) || !proc.waitFor("READY ", 20000) ||
        !proc.waitFor("\n", 5000, proc.output().find("READY "))) {
        return 0;
    }
    return std::stoi(proc.output().substr(proc.output().find("READY ") + 6));
}

std::string url(int iPort, int iSp)
{
    return std::string(iSp == 3 ? "http://" : "rtsp://") + "127.0.0.1:" + std::to_string(iPort) + "/audio";
}

TEST(ClientGst, EveryCodecOverEveryKind)
{
    const struct {
        const char *pcCodec;
        const char *pcDecFile;
    } kCodecs[] = {{"pcmu", "ulawd.par"}, {"pcma", "alawd.par"}, {"amr", "amrd.par"}, {"g726", "g726_32d.par"},
                   {"aac", "aacd.par"}};
    ClientTree tree;
    for (const auto &c : kCodecs) {
        ServerProcess gst;
        const int iPort = start_gst(gst, c.pcCodec);
        ASSERT_GT(iPort, 0) << gst.output();
        for (int iSp : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.pcCodec) + " -sp " + std::to_string(iSp));
            // GStreamer sends its first packet at PLAY and the next ones a packet's length (128 ms)
            // later: with the default late threshold of 3 frames (60 ms) a frame of the start
            // would be dropped, so -th 10. Over UDP the first sender report moves the play
            // times (the library's margin takes the step and decays): a pause of about 150 ms,
            // made up later, so a longer run.
            client_test::play_and_check(tree, url(iPort, iSp), iSp, c.pcDecFile, iSp == 1 ? 5.0 : 2.0, {"-th", "10"});
        }
        gst.signal(SIGTERM);
        EXPECT_EQ(gst.waitExit(10000), 0);
    }
}

TEST(ClientGst, BasicAndDigestOverEveryKind)
{
    ClientTree tree;
    tree.write_conf({{"RTSP_AUTH_ID", "viewer"}, {"RTSP_AUTH_PW", "s3cret"}});
    for (const char *pcAuth : {"basic", "digest"}) {
        ServerProcess gst;
        const int iPort = start_gst(gst, "pcmu", {"--auth", pcAuth, "--user", "viewer", "--password", "s3cret"});
        ASSERT_GT(iPort, 0) << gst.output();
        for (int iSp : {1, 2, 3}) {
            SCOPED_TRACE(std::string(pcAuth) + " -sp " + std::to_string(iSp));
            const std::string strOut =
                client_test::play_and_check(tree, url(iPort, iSp), iSp, "ulawd.par", 3.0, {"-pm", "2", "-th", "10"});
            EXPECT_EQ(strOut.find("s3cret"), std::string::npos);
            EXPECT_EQ(strOut.find("dmlld2VyOnMzY3JldA=="), std::string::npos);   // Base64 of viewer:s3cret
        }
        gst.signal(SIGTERM);
        EXPECT_EQ(gst.waitExit(10000), 0);
    }
}

// A 4 s session time-out: SET_PARAMETER every 2 s, and the stream plays on past the time-out.
TEST(ClientGst, KeepAliveEveryHalfTimeout)
{
    ClientTree tree;
    ServerProcess gst;
    const int iPort = start_gst(gst, "pcmu", {"--timeout", "4"});
    ASSERT_GT(iPort, 0) << gst.output();
    client_test::play_and_check(tree, url(iPort, 1), 1, "ulawd.par", 7.0);
    gst.waitFor("never printed", 200);
    std::vector<double> v;
    std::istringstream in(gst.output());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SET_PARAMETER ", 0) == 0) {
            v.push_back(std::stod(line.substr(14)));
        }
    }
    ASSERT_GE(v.size(), 3u) << gst.output();
    for (size_t i = 1; i < v.size(); ++i) {
        EXPECT_NEAR(v[i] - v[i - 1], 2.0, 0.15) << i;
    }
    gst.signal(SIGTERM);
    EXPECT_EQ(gst.waitExit(10000), 0);
}

}  // namespace

namespace {

// The wall clock of the client steps +1 h and then -1 h mid-stream (libfaketime reading its
// offset from a file; the monotonic clock is left alone), in the sender-report and the
// timestamp mode: nothing dropped and no gap over half a second in what is handed over after the
// steps (a step taken for the stream's would leave every frame an hour late or early),
// SET_PARAMETER every 2 s throughout. The client runs with the paths' late threshold, and the
// gap's bound is as loose: a busy machine has held its play thread for over 100 ms.
TEST(ClientGst, WallClockStepsChangeNothing)
{
    for (const char *pcMode : {"1", "2"}) {
        SCOPED_TRACE(std::string("-pm ") + pcMode);
        ClientTree tree;
        ServerProcess gst;
        const int iPort = start_gst(gst, "pcmu", {"--timeout", "4"});
        ASSERT_GT(iPort, 0) << gst.output();
        const std::string strOffset = tree.root() + "/faketime";
        std::ofstream(strOffset) << "+0\n";
        std::vector<std::string> vEnv = {"LD_PRELOAD=" QC_FAKETIME_LIB,
                                         "FAKETIME_TIMESTAMP_FILE=" + strOffset, "FAKETIME_NO_CACHE=1",
                                         "FAKETIME_DONT_FAKE_MONOTONIC=1"};
#if defined(__SANITIZE_ADDRESS__)
        // The preloaded library comes ahead of the sanitizer's runtime, which would refuse to start.
        vEnv.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
        ServerProcess proc;
        ASSERT_TRUE(client_test::start_client(
            proc, tree,
            {"-df", "ulawd.par", "-ip", "127.0.0.1", "-url", url(iPort, 1), "-sp", "1", "-pm", pcMode, "-th",
             client_test::kPathThreshold},
            vEnv));
        ASSERT_TRUE(proc.waitFor("|   Audio play", 15000)) << proc.output();
        // Seconds of sound in the WAV file, waited for with a bound.
        auto wait_sound = [&](double dSec) {
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < tEnd) {
                proc.waitFor(std::string(1, '\x01'), 50);
                int iRate = 0;
                if (static_cast<double>(client_test::read_wav(tree.wav(), &iRate).size()) >= dSec * 8000) {
                    return true;
                }
            }
            return false;
        };
        // After GStreamer's first sender report (its first RTCP interval is 2.5 s at most 1.5
        // times): the step it makes in the sender-report mode is not the wall clock's.
        ASSERT_TRUE(wait_sound(5.0));
        const long long llStepUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch()).count();
        std::ofstream(strOffset) << "+3600\n";
        ASSERT_TRUE(wait_sound(7.0));
        std::ofstream(strOffset) << "-3600\n";
        ASSERT_TRUE(wait_sound(9.5));
        proc.signal(SIGTERM);
        EXPECT_EQ(proc.waitExit(3000), 0) << proc.output();
        std::vector<client_test::AdecLine> v = client_test::read_adec_log(tree.adec_log());
        ASSERT_GT(v.size(), 20u);
        double dWorst = 0;
        for (size_t i = 1; i < v.size(); ++i) {
            if (v[i].llUs < llStepUs - 500000) {
                continue;   // the start-up (first sender report) is another test's matter
            }
            const double dGap = static_cast<double>(v[i].llUs - v[i - 1].llUs) / 1e6 - v[i - 1].uLen / 8000.0;
            dWorst = std::max(dWorst, dGap);
            EXPECT_EQ(v[i].uValue, 0u) << i;
        }
        EXPECT_LT(dWorst, 0.5);
        gst.signal(SIGTERM);
        EXPECT_EQ(gst.waitExit(10000), 0);
        std::vector<double> vKeep;
        std::istringstream in(gst.output());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SET_PARAMETER ", 0) == 0) {
                vKeep.push_back(std::stod(line.substr(14)));
            }
        }
        ASSERT_GE(vKeep.size(), 3u) << gst.output();
        for (size_t i = 1; i < vKeep.size(); ++i) {
            EXPECT_NEAR(vKeep[i] - vKeep[i - 1], 2.0, 0.15) << i;
        }
    }
}

}  // namespace
