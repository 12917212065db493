// Replies as the client engine reads them, each fed whole and cut in two at every byte, over
// RTSP (kind 1) and through the interleave relay (kind 2): every negative result at its
// boundary, CSeq after 2xx, 401 and 404, the session checks, the SETUP results, DESCRIBE
// bodies and the RTP-Info lookup.
#include <gtest/gtest.h>

#include <functional>

#include "client_rig.h"

using client_test::Rig;

namespace {

// Plays the server's side of one client call per reply. A row of cases() names the call, the reply
// bytes and the wanted result; run_op() makes the call on a second thread while the test thread
// waits for the request and sends the reply cut at one position. The call writes its outputs into
// an Out, which the row's check reads together with the client's state once the call has returned.
// Each cut gets its own Rig, so CSeq, session and connection start afresh. Two further tests cover
// replies that follow each other on one connection and the zone suffix of a SETUP destination.
enum Op { DESCRIBE, SETUP, PLAY, KEEPALIVE };

// Some initial values are inputs: SETUP is called with port 5002 and channel 4, the numbers that
// the unicast and interleaved replies repeat. The -1 values differ from every result the checks
// expect, so a field left unwritten shows up even where 0 is wanted.
struct Out {
    char acBase[256] = "";
    char acType[64] = "";
    // One byte more than the largest body the client accepts, 4096.
    char acBody[4097] = "";
    int iLen = -1;
    int iPort = 5002;
    // Room for a destination of 64 characters and its NUL, the length that the "setup source of
    // 64" row fills completely.
    char acDest[65] = "";
    int iChannel = 4;
    int iTtl = -1;
    int iTimeout = -1;
};

// Rows are filled by position, so the order of the fields matters. A row may stop after check, and
// the remaining fields then take the defaults given here.
struct ReplyCase {
    const char *pcName;
    Op eOp;
    std::string strReply;
    int iWant;
    // May be null, in which case the return value alone decides. An ASSERT inside it leaves just
    // the lambda, not the test.
    std::function<void(const Out &, rtsp_client *)> check;
    const char *pcSession = "";   // session id the client holds before the request
    bool bKindOneOnly = false;    // UDP transport replies
    bool bClose = false;          // the server closes after the reply bytes
};

// Gives each header its own name: headers(2) is "X-H0: v" and "X-H1: v", each with its CR LF.
std::string headers(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "X-H" + std::to_string(i) + ": v\r\n";
    }
    return s;
}

// A header line of exactly iLen bytes with its CR LF.
std::string line_of(int iLen)
{
    // The 10 is 8 bytes of "X-Long: " plus CR LF, so line_of(2047) holds 2037 letters. iLen must
    // be at least 10, or the unsigned subtraction wraps to a huge length.
    return "X-Long: " + std::string(static_cast<size_t>(iLen) - 10, 'a') + "\r\n";
}

std::vector<ReplyCase> cases()
{
    // Already holds one header, CSeq, which is why the rows that count headers write their own
    // status line.
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    std::vector<ReplyCase> v = {
        {"status malformed", PLAY, "RTSP/1.0 2x0 OK\r\n\r\n", RTSP_CLIENT_ESTATUS, nullptr},
        {"other version", PLAY, "RTSP/2.0 200 OK\r\n\r\n", RTSP_CLIENT_EVERSION, nullptr},
        {"reason 255", PLAY, "RTSP/1.0 200 " + std::string(255, 'r') + "\r\n\r\n", 200, nullptr},
        {"reason 256", PLAY, "RTSP/1.0 200 " + std::string(256, 'r') + "\r\n\r\n", RTSP_CLIENT_EREASON, nullptr},
        {"line 2047", PLAY, ok + line_of(2047) + "\r\n", 200, nullptr},
        {"line 2048", PLAY, ok + line_of(2048) + "\r\n", RTSP_CLIENT_ELINE, nullptr},
        {"header without colon", PLAY, ok + "Bogus\r\n\r\n", RTSP_CLIENT_ESTATUS, nullptr},
        {"32 headers", PLAY, "RTSP/1.0 200 OK\r\n" + headers(32) + "\r\n", 200, nullptr},
        {"33 headers", PLAY, "RTSP/1.0 200 OK\r\n" + headers(33) + "\r\n", RTSP_CLIENT_EHEADER, nullptr},
        {"closed in headers", PLAY, ok + "Session: 1", RTSP_CLIENT_ECONN, nullptr, "", false, true},
        {"closed in body", DESCRIBE, ok + "Content-Length: 10\r\n\r\n12345", RTSP_CLIENT_ECONN, nullptr, "", false, true},
        {"cseq after 200", KEEPALIVE, ok + "\r\n", 200, [](const Out &, rtsp_client *c) { EXPECT_EQ(c->stWork.iCSeq, 2); }},
        {"cseq after 404", KEEPALIVE, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n", 404,
         [](const Out &, rtsp_client *c) { EXPECT_EQ(c->stWork.iCSeq, 1); }},
        {"other session", PLAY, ok + "Session: xyz\r\n\r\n", RTSP_CLIENT_ESESSION, nullptr, "abc"},
        {"same session", PLAY, ok + "Session: abc;timeout=60\r\n\r\n", 200, nullptr, "abc"},
        {"no session header", KEEPALIVE, ok + "\r\n", 200, nullptr, "abc"},
        {"404 with other session", PLAY, "RTSP/1.0 404 Not Found\r\nSession: xyz\r\n\r\n", 404, nullptr, "abc"},
        {"setup other session", SETUP, ok + "Session: xyz\r\nTransport: RTP/AVP/TCP;interleaved=4-5\r\n\r\n",
         RTSP_CLIENT_ESESSION, nullptr, "abc"},
        {"setup unicast with source", SETUP,
         ok + "Session: s1;timeout=45\r\nTransport: RTP/AVP;unicast;client_port=5002-5003;source=10.1.2.3;"
              "server_port=7002-7003\r\n\r\n",
         200,
         [](const Out &o, rtsp_client *c) {
             EXPECT_EQ(o.iPort, 5002);
             // Over UDP the channel output carries the server's port: the 4 passed in is replaced
             // by 7002 from server_port.
             EXPECT_EQ(o.iChannel, 7002);
             EXPECT_STREQ(o.acDest, "10.1.2.3");
             // Unicast sets the TTL to 0 rather than leaving the caller's -1.
             EXPECT_EQ(o.iTtl, 0);
             EXPECT_EQ(o.iTimeout, 45);
             EXPECT_STREQ(c->stWork.acSessionId, "s1");
             EXPECT_EQ(c->stWork.ucMulticast, 0);
         },
         "", true},
        {"setup unicast without source", SETUP,
         ok + "Session: s1\r\nTransport: RTP/AVP;unicast;client_port=5002-5003;server_port=7002-7003\r\n\r\n", 200,
         [](const Out &o, rtsp_client *) {
             // With no source in the Transport line, the address of the connected server is used
             // instead.
             EXPECT_STREQ(o.acDest, "127.0.0.1");
             EXPECT_EQ(o.iTimeout, 0);
         },
         "", true},
        {"setup multicast", SETUP,
         ok + "Session: s1\r\nTransport: RTP/AVP;multicast;destination=239.1.2.3;port=6000-6001;ttl=9\r\n\r\n", 200,
         [](const Out &o, rtsp_client *c) {
             // The group's port replaces both the 5002 and the 4 that were passed in, since a
             // multicast reply has a single port pair.
             EXPECT_EQ(o.iPort, 6000);
             EXPECT_EQ(o.iChannel, 6000);
             EXPECT_STREQ(o.acDest, "239.1.2.3");
             EXPECT_EQ(o.iTtl, 9);
             EXPECT_EQ(c->stWork.ucMulticast, 1);
         }},
        {"setup source of 64", SETUP,
         ok + "Transport: RTP/AVP;unicast;client_port=5002-5003;source=" + std::string(64, 'h') + "\r\n\r\n", 200,
         [](const Out &o, rtsp_client *) { EXPECT_EQ(std::string(o.acDest), std::string(64, 'h')); }, "", true},
        {"setup interleaved", SETUP, ok + "Session: s1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n\r\n", 200,
         [](const Out &o, rtsp_client *c) {
             // Through the relay there is no UDP port, so 5002 becomes 0 and the channel is the
             // first of interleaved=4-5. Kind 1 asks for UDP, so just its destination is compared.
             if (c->iKind != 1) {
                 EXPECT_EQ(o.iPort, 0);
                 EXPECT_EQ(o.iChannel, 4);
             }
             EXPECT_STREQ(o.acDest, "127.0.0.1");
         }},
        {"describe 4096", DESCRIBE,
         ok + "Content-Type: application/sdp\r\nContent-Base: rtsp://h/a/\r\nContent-Length: 4096\r\n\r\n" +
             std::string(4095, 's') + "E",
         200,
         [](const Out &o, rtsp_client *) {
             EXPECT_EQ(o.iLen, 4096);
             // The 'E' is the last of the 4096 bytes, so finding it at index 4095 shows that the
             // body arrived to its end and unshifted.
             EXPECT_EQ(o.acBody[4095], 'E');
             EXPECT_STREQ(o.acType, "application/sdp");
             EXPECT_STREQ(o.acBase, "rtsp://h/a/");
         }},
        {"describe 4097", DESCRIBE, ok + "Content-Length: 4097\r\n\r\n", RTSP_CLIENT_EBODY, nullptr},
        {"describe empty", DESCRIBE, ok + "Content-Length: 0\r\n\r\n", 200,
         [](const Out &o, rtsp_client *) {
             EXPECT_EQ(o.iLen, 0);
             EXPECT_EQ(o.acBody[0], '\0');
         }},
        {"rtp-info both ways", PLAY,
         ok + "RTP-Info: url=trackID=1;seq=5;rtptime=77,url=rtsp://h/a/trackID=2/x;seq=6;rtptime=88\r\n\r\n", 200,
         [](const Out &, rtsp_client *c) {
             // The two lookups match in opposite directions: the stored "trackID=1" is the tail of
             // the URL asked for, while the URL asked for with trackID=2 is the beginning of the
             // stored one, which goes on with "/x".
             const rtsp_rtp_info *p1 = rtsp_get_rtp_info(c, "rtsp://h/a/trackID=1");
             const rtsp_rtp_info *p2 = rtsp_get_rtp_info(c, "rtsp://h/a/trackID=2");
             ASSERT_NE(p1, nullptr);
             ASSERT_NE(p2, nullptr);
             EXPECT_EQ(p1->ulRtpTime, 77u);
             EXPECT_EQ(p2->iSeq, 6);
             EXPECT_EQ(rtsp_get_rtp_info(c, "rtsp://h/a/trackID=3"), nullptr);
         }},
    };
    return v;
}

// KEEPALIVE takes the default branch, as a keep-alive is a SET_PARAMETER. The outputs are written
// through pointers into *o, so o has to outlive the call.
int run_op(rtsp_client *c, Op eOp, const std::string &u, Out *o)
{
    switch (eOp) {
    case DESCRIBE:
        return rtsp_describe(c, u.c_str(), o->acBase, o->acType, &o->iLen, o->acBody);
    case SETUP:
        return rtsp_setup(c, u.c_str(), &o->iPort, o->acDest, &o->iChannel, &o->iTtl, &o->iTimeout);
    case PLAY:
        return rtsp_play(c, u.c_str());
    default:
        return rtsp_set_parameter(c, u.c_str());
    }
}

class ReplyTable : public ::testing::TestWithParam<int> {};

// Under wine every socket call of the relay costs about 0.1 ms, and the relay reads header
// lines a byte per call: there kind 2 takes every seventh cut (every cut is taken natively,
// through the same relay code).
#ifdef _WIN32
constexpr size_t kRelayCutStride = 7;
#else
constexpr size_t kRelayCutStride = 1;
#endif

TEST_P(ReplyTable, WholeAndSplitAtEveryByte)
{
    for (const ReplyCase &rc : cases()) {
        if (rc.bKindOneOnly && GetParam() != 1) {
            continue;
        }
        // A cut at 0 has nothing before it, so the first round is the reply sent whole.
        for (size_t ulSplit = 0; ulSplit < rc.strReply.size(); ulSplit++) {
            SCOPED_TRACE(std::string(rc.pcName) + " split at " + std::to_string(ulSplit));
            Rig rig;
            ASSERT_TRUE(rig.open(GetParam()));
            // Put straight into the client's state, and before the call starts, because the second
            // thread reads it from then on.
            std::snprintf(rig.pstClient->stWork.acSessionId, RTSP_SESSION_MAX, "%s", rc.pcSession);
            Out o;
            const std::string u = rig.url("a");
            // The call blocks until its reply comes, so it needs its own thread. fut is declared
            // after rig, o and u and is therefore destroyed first; its destructor waits for the
            // call, so an early return from an ASSERT can't leave the thread with dangling
            // references.
            auto fut = std::async(std::launch::async, [&] { return run_op(rig.pstClient, rc.eOp, u, &o); });
            // The reply goes out after the request has been read, so the client gets it as an
            // answer and not as early bytes.
            ASSERT_FALSE(rig.peer.read_message(rig.iReq).empty());
            rig.peer.send(rig.iRep, rc.strReply, ulSplit);
            // These replies stop in the middle of the headers or the body; the end of the stream
            // is what turns the wait for more bytes into RTSP_CLIENT_ECONN.
            if (rc.bClose) {
                rig.peer.shut(rig.iRep);
            }
            ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_EQ(fut.get(), rc.iWant);
            if (rc.check) {
                // Follows fut.get(), so the other thread is done with o and the client.
                rc.check(o, rig.pstClient);
            }
            // Stops at the first failing cut, including one found by an ASSERT inside check;
            // otherwise one broken row would report again for its other cuts.
            if (::testing::Test::HasFailure()) {
                return;
            }
            // Past the status line and the first headers, a cut inside a long run of the same
            // bytes (padding, a body) shows nothing new: those are sampled.
            if (ulSplit > 160 && ulSplit + 40 < rc.strReply.size()) {
                // With the loop's own step this moves 13 bytes, from cut 161 to 174 for example.
                // Once no more than 40 bytes remain, single steps resume.
                ulSplit += 12;
            }
            if (GetParam() == 2) {
                // One less than the stride, as the loop adds the last step: a stride of 7 gives
                // cuts 0, 7, 14, and a stride of 1 adds nothing.
                ulSplit += kRelayCutStride - 1;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReplyTable, ::testing::Values(1, 2));

// The next reply after a body that was read and dropped (a 401 with a text, a keep-alive
// reply with one) is parsed from its own status line.
TEST(Replies, BodiesOfEveryReplyAreConsumed)
{
    Rig rig;
    ASSERT_TRUE(rig.open(1));
    // With credentials the client answers the 401 by itself, so one call has to get past both
    // bodies.
    ASSERT_EQ(rtsp_set_auth(rig.pstClient, "u", "p"), 0);
    const std::string u = rig.url("a");
    const std::string strBody = "RTSP/1.0 500 Inner\r\n\r\n";   // a body that looks like a reply
    const std::string r401 = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: " +
                             std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    const std::string r200 = "RTSP/1.0 200 OK\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    EXPECT_EQ(rig.exchange([&] { return rtsp_set_parameter(rig.pstClient, u.c_str()); }, {r401, r200}), 200);
    // The status tells whether the keep-alive's body is gone: if its bytes were still in the
    // stream, this PLAY would read 500 from them.
    EXPECT_EQ(rig.exchange([&] { return rtsp_play(rig.pstClient, u.c_str()); }, {"RTSP/1.0 200 OK\r\n\r\n"}), 200);
}

// A link-local IPv6 server: the destination carries the connection's zone, within 64 characters.
TEST(Replies, SetupDestinationCarriesZone)
{
    // The zone "%7" takes two characters: 62 + 2 = 64 just fits, while 63 + 2 = 65 must be refused
    // instead of cut short.
    for (int iSourceLen : {62, 63}) {
        Rig rig(AF_INET6);
        rig.iKind = 1;
        rig.pstClient = rtsp_client_create("::1", rig.peer.port());
        ASSERT_NE(rig.pstClient, nullptr);
        ASSERT_EQ(rig.peer.accept_conn(), 0);
        // ::1 has no zone of its own. The suffix is this number in decimal, not an interface name.
        rig.pstClient->stWork.pstConn->ulScopeId = 7;   // as a link-local connection would have
        Out o;
        const std::string r = "RTSP/1.0 200 OK\r\nTransport: RTP/AVP;unicast;client_port=5002-5003;source=" +
                              std::string(static_cast<size_t>(iSourceLen), 'h') + "\r\n\r\n";
        int iRet = rig.exchange([&] { return run_op(rig.pstClient, SETUP, "rtsp://[::1]/a", &o); }, {r});
        if (iSourceLen == 62) {
            EXPECT_EQ(iRet, 200);
            EXPECT_EQ(std::string(o.acDest), std::string(62, 'h') + "%7");
        } else {
            EXPECT_EQ(iRet, RTSP_CLIENT_ENOMEM);
        }
    }
}

}  // namespace
