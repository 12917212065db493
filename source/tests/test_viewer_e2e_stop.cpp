// zuview against scripted cameras that hold its start back or offer nothing it can play: a
// DESCRIBE never answered, answered a byte at a time, a body shorter than its Content-Length,
// a tunnel whose POST connection closes; Ctrl-C or SIGTERM ends zuview within two seconds. An
// SDP without media or with an audio clock no codec uses ends it with the reason printed.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "scripted_peer.h"
#include "server_process.h"

namespace {

using client_test::now_ms;

// What the scripted camera does once it has read the DESCRIBE. Silent and Drip both fall to the
// default branch of the switch; Drip is served later, one byte per pass of the wait loop.
// PostClosed needs iProtocol 3, because connection 1 exists only there.
enum class Serve { Silent, Drip, ShortBody, PostClosed, Sdp };

struct StopCase {
    const char *pcName;
    int iProtocol;
    Serve eServe;
    const char *pcSdp;   // Serve::Sdp
    int iSignal;         // sent once the DESCRIBE is in; 0: none
    const char *pcText;  // zuview prints it
};

void PrintTo(const StopCase &c, std::ostream *pst) { *pst << c.pcName; }

// Content-Length is taken from the body, so this reply is complete. CSeq is fixed at 1, so it can
// only answer the first request of a session.
std::string ok_reply(const std::string &strBody)
{
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
}

class ZuviewStart : public ::testing::TestWithParam<StopCase> {};

TEST_P(ZuviewStart, EndsPromptlyWithItsReason)
{
    const StopCase &c = GetParam();
    client_test::ScriptedPeer peer;
    const std::string strHost = "127.0.0.1:" + std::to_string(peer.port());
    ServerProcess zuview;
    ASSERT_TRUE(zuview.start(QC_ZUVIEW_BIN, {"caSourceAddress=127.0.0.1",
                                             "caUrl=" + std::string(c.iProtocol == 3 ? "http://" : "rtsp://") + strHost +
                                                 "/stream",
                                             "iProtocol=" + std::to_string(c.iProtocol), "seconds=5"}));
    int iReq = 0;
    ASSERT_EQ(peer.accept_conn(10000), 0);
    // The tunnel uses two connections: 0 is answered first and later carries the replies, 1
    // carries the requests. That is why the DESCRIBE is read from connection iReq while every
    // reply goes to 0.
    if (c.iProtocol == 3) {
        ASSERT_FALSE(peer.read_message(0, 10000).empty());
        peer.send(0, "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\n\r\n");
        ASSERT_EQ(peer.accept_conn(10000), 1);
        ASSERT_FALSE(peer.read_message(1, 10000).empty());
        iReq = 1;
    }
    ASSERT_NE(peer.read_message(iReq, 10000, c.iProtocol == 3).find("DESCRIBE"), std::string::npos);
    // The header line never ends, so the reply stays incomplete however much of it arrives. It has
    // 433 bytes; at up to 50 ms a byte it outlasts the two seconds allowed after a signal.
    const std::string strDrip = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Pad: " + std::string(400, 'a');
    switch (c.eServe) {
    case Serve::ShortBody:
        // Only the 5 bytes of the v=0 line follow, of 4000 announced, and the connection stays
        // open.
        peer.send(0, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: 4000\r\n\r\nv=0\r\n");
        break;
    case Serve::PostClosed:
        peer.shut(1);
        break;
    case Serve::Sdp:
        peer.send(0, ok_reply(c.pcSdp));
        break;
    default:
        break;
    }
    // Taken just before the signal, so the limit measures the reaction to it and not the
    // connection set-up.
    const int64_t llStart = now_ms();
    if (c.iSignal != 0) {
        zuview.signal(c.iSignal);
    }
    int iExit = -1;
    // -1 stands for still running. If the time runs out iExit keeps it, and the check for status 1
    // below fails.
    for (size_t i = 0; iExit == -1 && now_ms() - llStart < (c.iSignal != 0 ? 2000 : 10000); ++i) {
        if (c.eServe == Serve::Drip && i < strDrip.size()) {
            peer.send(0, strDrip.substr(i, 1));
        }
        iExit = zuview.waitExit(50);
    }
    EXPECT_EQ(iExit, 1) << zuview.output();
    // Signalled and refused starts share status 1, so only the text tells that the run ended for
    // the expected reason.
    EXPECT_NE(zuview.output().find(c.pcText), std::string::npos) << zuview.output();
}

// Session lines only, with no m= line, so there is no track to set up.
const char *const kNoMedia = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\na=control:*\r\n";
// The rtpmap gives a clock rate of 1, which must come back in the message as 1[Hz].
const char *const kAac1Hz = "v=0\r\ns=x\r\nt=0 0\r\na=control:*\r\nm=audio 0 RTP/AVP 96\r\n"
                            "a=rtpmap:96 mpeg4-generic/1/1\r\na=fmtp:96 streamtype=5;profile-level-id=15;mode=AAC-hbr;"
                            "config=1408;sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:trackID=1\r\n";
const char *const kStopped = "stopped before the stream started";

INSTANTIATE_TEST_SUITE_P(
    , ZuviewStart,
    ::testing::Values(StopCase{"describe_never_answered", 1, Serve::Silent, nullptr, SIGINT, kStopped},
                      StopCase{"describe_dripped", 1, Serve::Drip, nullptr, SIGTERM, kStopped},
                      StopCase{"body_shorter_than_announced", 2, Serve::ShortBody, nullptr, SIGINT, kStopped},
                      StopCase{"tunnel_post_closed", 3, Serve::PostClosed, nullptr, SIGINT, kStopped},
                      StopCase{"sdp_without_media", 1, Serve::Sdp, kNoMedia, 0, "no video or audio track"},
                      StopCase{"audio_clock_of_1hz", 1, Serve::Sdp, kAac1Hz, 0, "Audio Decoder param 1[Hz]"}),
    [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.pcName); });

}  // namespace
