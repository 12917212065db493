// The client engine against GStreamer's RTSP server (gst-rtsp-server through Debian's
// python3): no authentication, Basic and Digest, each over RTSP with UDP media, interleaved
// and tunnelled in HTTP on the RTSP port. The server names itself in X-Server-IP-Address,
// shows ";timeout=30" and answers SET_PARAMETER without a Session header.
#include <gtest/gtest.h>

#include <csignal>

#include "peer_session.h"
#include "server_process.h"

namespace {

class GstPeer : public ::testing::TestWithParam<const char *> {};

TEST_P(GstPeer, EveryKindPlays)
{
    const std::string strAuth = GetParam();
    ServerProcess proc;
    ASSERT_TRUE(proc.start("/usr/bin/python3", {QC_CLIENT_TESTS "/gst_rtsp_peer.py", "--auth", strAuth, "--user",
                                                "viewer", "--password", "s3cret", "--timeout", "30"}));
    ASSERT_TRUE(proc.waitFor("READY ", 20000)) << proc.output();
    ASSERT_TRUE(proc.waitFor("\n", 5000, proc.output().find("READY ")));
    const int iPort = std::stoi(proc.output().substr(proc.output().find("READY ") + 6));
    for (int iKind : {1, 2, 3}) {
        SCOPED_TRACE("kind " + std::to_string(iKind));
        client_test::PeerRun r;
        r.iKind = iKind;
        r.iPort = iPort;
        r.strUrl = std::string(iKind == 3 ? "http://" : "rtsp://") + "127.0.0.1:" + std::to_string(iPort) + "/audio";
        if (strAuth != "none") {
            r.strUser = "viewer";
            r.strPassword = "s3cret";
            r.iExpectAuthMode = strAuth == "basic" ? 1 : 2;
        }
        r.iExpectTimeout = 30;
        r.bWantSenderReport = iKind != 1;   // the relay's share; UDP sender reports are the RTP library's
        client_test::run_peer_session(r);
        if (strAuth != "none") {
            client_test::run_wrong_password(r);
        }
    }
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitExit(10000), 0) << proc.output();
}

INSTANTIATE_TEST_SUITE_P(Auth, GstPeer, ::testing::Values("none", "basic", "digest"),
                         [](const ::testing::TestParamInfo<const char *> &st) { return std::string(st.param); });

}  // namespace
