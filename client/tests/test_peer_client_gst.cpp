// The client program against GStreamer's RTSP server (gst-rtsp-server through Debian's
// python3): PCMU, PCMA, AMR, G.726-32 and AAC at 48 kHz, each over UDP, interleaved and the
// tunnel; Basic and Digest over all three; a 4 s session time-out kept alive every 2 s.
#include <gtest/gtest.h>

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
            // Over UDP the first sender report moves the play times (the library's margin takes
            // the step and decays): a pause of about 150 ms, made up later, so a longer run.
            client_test::play_and_check(tree, url(iPort, iSp), iSp, c.pcDecFile, iSp == 1 ? 5.0 : 2.0);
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
                client_test::play_and_check(tree, url(iPort, iSp), iSp, "ulawd.par", 1.0, {"-pm", "2"});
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
