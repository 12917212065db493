// Request bytes of the client engine, exactly as they reach the server: every method over
// kinds 1 to 3 with and without a session, Basic and Digest answers to a 401 (one retry with
// the same CSeq, never a third try), the tunnel's GET and POST, the Base64 size limit of the
// tunnel, and URLs passed through unchanged.
#include <gtest/gtest.h>

#include <regex>

#include "client_rig.h"
#include "md5.h"

using client_test::Rig;

namespace {

// Runs client calls against a scripted server and compares the requests it received with literal
// text. Most tests hand a call and its replies to rig.exchange(), which collects the requests in
// vReq. Within a test CSeq, session and credentials carry over from call to call, so the order of
// the calls decides the expected text. The RequestsByKind tests expect the same requests over all
// three kinds, apart from the Transport line. Digest answers are computed again here with md5()
// from values that param() picks out of the request. Refused calls are followed by
// extra_request(), which must find nothing sent.
const char kOk[] = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";

std::string md5(const std::string &s)
{
    // 32 hex digits and the NUL.
    char ac[33];
    MD5Hash(ac, s.data(), static_cast<int>(s.size()));
    return ac;
}

// The value of name="value" (or name=value) in an Authorization line.
std::string param(const std::string &strReq, const std::string &strName)
{
    // The quotes are optional, so nc=00000001 and username="viewer" both work, and a missing name
    // gives "". The name isn't anchored: asking for "nonce" could match inside "cnonce".
    std::smatch m;
    std::regex re(strName + "=\"?([^\",\r]*)\"?");
    return std::regex_search(strReq, m, re) ? m[1].str() : "";
}

class RequestsByKind : public ::testing::TestWithParam<int> {};

// One client goes through a whole session, so CSeq runs from 1 to 7 without a gap.
TEST_P(RequestsByKind, EveryMethodGolden)
{
    Rig rig;
    ASSERT_TRUE(rig.open(GetParam()));
    rtsp_client *c = rig.pstClient;
    const std::string u = rig.url("live/a");
    // What the request line names: inside the tunnel always the rtsp:// scheme.
    const std::string w = "rtsp://" + rig.host() + "/live/a";
    std::vector<std::string> vReq;
    char acBase[256], acType[64], acBody[4096];
    int iLen = -1;

    EXPECT_EQ(rig.exchange([&] { return rtsp_describe(c, u.c_str(), acBase, acType, &iLen, acBody); }, {kOk}, &vReq), 200);
    // kOk says CSeq: 1 for every request, yet the calls numbered 2 and up still return 200: the
    // client doesn't hold a reply's CSeq against its own.
    EXPECT_EQ(rig.exchange([&] { return rtsp_set_parameter(c, u.c_str()); }, {kOk}, &vReq), 200);
    int iPort = 5000, iChan = 0, iTtl = -1, iTimeout = -1;
    char acDest[65];
    // The reply has to fit what the kind asked for, UDP ports for kind 1 and interleaved channels
    // for the others. It also brings the session id that the following requests carry.
    const std::string strSetupReply = GetParam() == 1
        ? "RTSP/1.0 200 OK\r\nSession: 5EED;timeout=30\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;server_port=7000-7001\r\n\r\n"
        : "RTSP/1.0 200 OK\r\nSession: 5EED;timeout=30\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    // The inputs show up in the request as pairs: iPort 5000 as client_port=5000-5001, or iChan 0
    // as interleaved=0-1.
    EXPECT_EQ(rig.exchange([&] { return rtsp_setup(c, (u + "/track1").c_str(), &iPort, acDest, &iChan, &iTtl, &iTimeout); },
                           {strSetupReply}, &vReq), 200);
    EXPECT_EQ(rig.exchange([&] { return rtsp_play(c, u.c_str()); }, {kOk}, &vReq), 200);
    EXPECT_EQ(rig.exchange([&] { return rtsp_set_parameter(c, u.c_str()); }, {kOk}, &vReq), 200);
    EXPECT_EQ(rig.exchange([&] { return rtsp_teardown(c, u.c_str()); }, {kOk}, &vReq), 200);
    char acPublic[64];
    EXPECT_EQ(rig.exchange([&] { return rtsp_options(c, u.c_str(), acPublic, sizeof(acPublic)); }, {kOk}, &vReq), 200);

    const std::string strTransport = GetParam() == 1 ? "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"
                                                     : "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    // The first three requests have no Session line, because the id comes with the reply to the
    // third.
    const std::vector<std::string> vWant = {
        "DESCRIBE " + w + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\nUser-Agent: Vy-ORB\r\n\r\n",
        "SET_PARAMETER " + w + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Vy-ORB\r\n\r\n",
        "SETUP " + w + "/track1 RTSP/1.0\r\nCSeq: 3\r\n" + strTransport + "User-Agent: Vy-ORB\r\n\r\n",
        "PLAY " + w + " RTSP/1.0\r\nCSeq: 4\r\nSession: 5EED\r\nUser-Agent: Vy-ORB\r\n\r\n",
        "SET_PARAMETER " + w + " RTSP/1.0\r\nCSeq: 5\r\nSession: 5EED\r\nUser-Agent: Vy-ORB\r\n\r\n",
        "TEARDOWN " + w + " RTSP/1.0\r\nCSeq: 6\r\nSession: 5EED\r\nUser-Agent: Vy-ORB\r\n\r\n",
        "OPTIONS " + w + " RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: Vy-ORB\r\n\r\n",
    };
    // Comparing whole vectors also catches a missing, extra or reordered request.
    EXPECT_EQ(vReq, vWant);
    EXPECT_EQ(iTimeout, 30);
    // The id is still held after TEARDOWN, so the missing Session line in OPTIONS is a property of
    // that method and not of a cleared session.
    EXPECT_EQ(std::string(c->stWork.acSessionId), "5EED");
}

TEST_P(RequestsByKind, BasicAfter401SameCSeqThenAlways)
{
    Rig rig;
    ASSERT_TRUE(rig.open(GetParam()));
    rtsp_client *c = rig.pstClient;
    // The password contains a colon on purpose of the format: Basic joins user and password with
    // one, and the first colon is the separator, so the second must pass through as it is.
    ASSERT_EQ(rtsp_set_auth(c, "viewer", "pw:x"), 0);
    const std::string u = rig.url("a");
    std::vector<std::string> vReq;
    const char kChallenge[] = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
    // One call uses up both replies: the 401 leads to a second request, and the caller sees just
    // the final 200.
    EXPECT_EQ(rig.exchange([&] { return rtsp_play(c, u.c_str()); }, {kChallenge, kOk}, &vReq), 200);
    EXPECT_EQ(rig.exchange([&] { return rtsp_teardown(c, u.c_str()); }, {kOk}, &vReq), 200);
    ASSERT_EQ(vReq.size(), 3u);
    const std::string strAuth = "Authorization: Basic dmlld2VyOnB3Ong=\r\n";   // viewer:pw:x
    EXPECT_EQ(vReq[0].find("Authorization"), std::string::npos);
    EXPECT_NE(vReq[0].find("CSeq: 1\r\n"), std::string::npos);
    EXPECT_NE(vReq[1].find("CSeq: 1\r\n"), std::string::npos);
    // Authorization is the last header, directly after User-Agent and before the empty line.
    EXPECT_NE(vReq[1].find("User-Agent: Vy-ORB\r\n" + strAuth + "\r\n"), std::string::npos) << vReq[1];
    // The 200 moved CSeq on, and the credentials now go out at once, without waiting for another
    // 401.
    EXPECT_NE(vReq[2].find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_NE(vReq[2].find(strAuth), std::string::npos);
}

TEST_P(RequestsByKind, DigestResponsesWithAndWithoutQop)
{
    for (bool bQop : {false, true}) {
        Rig rig;
        ASSERT_TRUE(rig.open(GetParam()));
        rtsp_client *c = rig.pstClient;
        ASSERT_EQ(rtsp_set_auth(c, "viewer", "secret"), 0);
        const std::string u = rig.url("a");
        const std::string w = "rtsp://" + rig.host() + "/a";
        std::string strChallenge = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\"";
        // The two challenges lead to different response formulas: with qop the counter and the
        // client's nonce are hashed in, without it just the server's nonce is.
        strChallenge += bQop ? ", qop=\"auth\", opaque=\"op\", algorithm=MD5\r\n\r\n" : "\r\n\r\n";
        std::vector<std::string> vReq;
        char acBase[256], acType[64], acBody[4096];
        int iLen = 0;
        EXPECT_EQ(rig.exchange([&] { return rtsp_describe(c, u.c_str(), acBase, acType, &iLen, acBody); },
                               {strChallenge, kOk}, &vReq), 200);
        ASSERT_EQ(vReq.size(), 2u);
        const std::string &r = vReq[1];
        EXPECT_NE(r.find("CSeq: 1\r\n"), std::string::npos);
        EXPECT_EQ(param(r, "username"), "viewer");
        EXPECT_EQ(param(r, "uri"), w);
        std::string ha1 = md5("viewer:cam:secret");
        std::string ha2 = md5("DESCRIBE:" + w);
        // The cnonce is the client's own choice and can't be known beforehand, so it is read from
        // the request and put into the expected hash.
        std::string strWant = bQop ? md5(ha1 + ":n0nce:" + param(r, "nc") + ":" + param(r, "cnonce") + ":auth:" + ha2)
                                   : md5(ha1 + ":n0nce:" + ha2);
        EXPECT_EQ(param(r, "response"), strWant) << r;
        if (bQop) {
            // This is the first use of the server's nonce, so the count is 1, written as eight hex
            // digits.
            EXPECT_EQ(param(r, "nc"), "00000001");
            EXPECT_EQ(param(r, "opaque"), "op");
        }
    }
}

TEST_P(RequestsByKind, WrongPasswordTwo401sNoThirdTry)
{
    Rig rig;
    ASSERT_TRUE(rig.open(GetParam()));
    rtsp_client *c = rig.pstClient;
    ASSERT_EQ(rtsp_set_auth(c, "viewer", "wrong"), 0);
    const std::string u = rig.url("a");
    const char k401[] = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                        "Content-Length: 5\r\n\r\nnope!";
    std::vector<std::string> vReq;
    // A third 401 stands ready, so a third try would be answered and counted in vReq. The call
    // must end after two and hand the 401 to its caller.
    EXPECT_EQ(rig.exchange([&] { return rtsp_set_parameter(c, u.c_str()); }, {k401, k401, k401}, &vReq), 401);
    EXPECT_EQ(vReq.size(), 2u);
    EXPECT_EQ(rig.extra_request(), "");
    // A request that ends in 401 doesn't use up its number; the next one would be CSeq 1 again.
    EXPECT_EQ(c->stWork.iCSeq, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestsByKind, ::testing::Values(1, 2, 3));

TEST(TunnelRequests, GetAndPostOpenTheTunnel)
{
    Rig rig;
    ASSERT_TRUE(rig.open(3));
    std::smatch m;
    // The client makes up the cookie, so just its form is fixed, 16 lower-case hex digits. The
    // value found in the GET must return in the POST, as it is what ties the two connections
    // together.
    ASSERT_TRUE(std::regex_search(rig.strGet, m, std::regex("x-sessioncookie: ([0-9a-f]{16})\r\n")));
    const std::string strCookie = m[1].str();
    EXPECT_EQ(rig.strGet, "GET /a HTTP/1.0\r\nx-sessioncookie: " + strCookie +
                              "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
                              "User-Agent: Vy-ORB\r\n\r\n");
    EXPECT_EQ(rig.strPost, "POST /a HTTP/1.0\r\nx-sessioncookie: " + strCookie +
                               "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
                               "Cache-Control: no-cache\r\nContent-Length: 32767\r\n"
                               "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\nUser-Agent: Vy-ORB\r\n\r\n");
}

// Base64 turns 3 bytes into 4 characters: 1533 bytes give 2044, while 1534 start another group and
// give 2048.
TEST(TunnelRequests, Base64Limit1533Sent1534Refused)
{
    Rig rig;
    ASSERT_TRUE(rig.open(3));
    rtsp_client *c = rig.pstClient;
    const std::string u = rig.url("a");
    // "TEARDOWN <url> RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Vy-ORB\r\nX-Pad: <pad>\r\n\r\n"
    const size_t ulFixed = std::string("TEARDOWN rtsp://" + rig.host() + "/a RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Vy-ORB\r\n"
                                       "X-Pad: \r\n\r\n").size();
    // The padding fills the request up to the exact size: whatever ulFixed comes to, the total is
    // 1533.
    ASSERT_EQ(rtsp_header_set(&c->stWork.stExtraHeaders, "X-Pad", std::string(1533 - ulFixed, 'p').c_str()), 0);
    std::vector<std::string> vReq;
    // The 404 keeps CSeq at 1, so the next TEARDOWN has the same fixed part and ulFixed still
    // holds for it.
    EXPECT_EQ(rig.exchange([&] { return rtsp_teardown(c, u.c_str()); }, {"RTSP/1.0 404 Not Found\r\n\r\n"}, &vReq), 404);
    ASSERT_EQ(vReq.size(), 1u);
    EXPECT_EQ(vReq[0].size(), 1533u);
    // Takes the first X-Pad away, so that the next request's size is again ulFixed plus one
    // padding.
    rtsp_header_destroy(&c->stWork.stExtraHeaders);
    ASSERT_EQ(rtsp_header_set(&c->stWork.stExtraHeaders, "X-Pad", std::string(1534 - ulFixed, 'p').c_str()), 0);
    // Called without exchange(), as no reply will come: the size check has to return before
    // anything is sent.
    EXPECT_EQ(rtsp_teardown(c, u.c_str()), RTSP_CLIENT_ENOMEM);
    EXPECT_EQ(rig.extra_request(), "");
    EXPECT_EQ(c->stWork.iCSeq, 1);
}

// The POST follows the GET reply's X-Server-IP-Address only to an address of the host the
// caller named (or the GET's own peer), so credentials never go to a host nobody named.
TEST(TunnelRequests, PostAddressOnlyAmongTheNamedHostsAddresses)
{
    EXPECT_TRUE(rtsp_client_addr_of_host("127.0.0.1", AF_INET, "localhost", "10.9.9.9"));
    EXPECT_TRUE(rtsp_client_addr_of_host("127.0.0.2", AF_INET, "localhost", "127.0.0.2"));
    EXPECT_FALSE(rtsp_client_addr_of_host("127.0.0.2", AF_INET, "localhost", "127.0.0.1"));
    EXPECT_FALSE(rtsp_client_addr_of_host("::1", AF_INET, "localhost", "127.0.0.1"));
    EXPECT_FALSE(rtsp_client_addr_of_host("localhost", AF_INET, "localhost", "127.0.0.1"));
    EXPECT_FALSE(rtsp_client_addr_of_host("", AF_INET, "localhost", "127.0.0.1"));

    // Another local address, a name that isn't an address, and the GET's own address: in all three
    // cases the POST must arrive at 127.0.0.1.
    for (const char *pcNamed : {"127.0.0.2", "attacker.invalid", "127.0.0.1"}) {
        SCOPED_TRACE(pcNamed);
        client_test::dispatch_lock();
        client_test::ScriptedPeer peer(AF_INET, true);   // every local address: a followed POST would land here too
        const std::string strUrl = "http://127.0.0.1:" + std::to_string(peer.port()) + "/a";
        // Creating the client doesn't finish until the tunnel is open, so it runs on its own
        // thread while this one serves connection 0, the GET, and then accepts connection 1, the
        // POST.
        auto fut = std::async(std::launch::async,
                              [&] { return rtspi_client_create("127.0.0.1", peer.port(), strUrl.c_str()); });
        ASSERT_EQ(peer.accept_conn(), 0);
        ASSERT_FALSE(peer.read_message(0).empty());
        peer.send(0, std::string("HTTP/1.0 200 OK\r\nX-Server-IP-Address: ") + pcNamed + "\r\n\r\n");
        ASSERT_EQ(peer.accept_conn(), 1);
        sockaddr_in st{};
        socklen_t iLen = sizeof(st);
        ASSERT_EQ(os_sock_name(peer.sock(1), reinterpret_cast<sockaddr *>(&st), &iLen), 0);
        EXPECT_EQ(ntohl(st.sin_addr.s_addr), INADDR_LOOPBACK);   // 127.0.0.1, the GET's address
        rtsp_client *c = fut.get();
        ASSERT_NE(c, nullptr);
        rtspi_client_destroy(c);
    }
}

TEST(Requests, UrlWithPercentSentUnchanged)
{
    Rig rig;
    ASSERT_TRUE(rig.open(1));
    // "%25" and "%20" would change if the URL were decoded, and "%s%n" would be acted on if it
    // were used as a printf format. The host differs from the connected server too, which shows
    // that the request line follows the URL passed in.
    const std::string u = "rtsp://[fe80::1%25eth0]:554/a%20b/%s%n";
    std::vector<std::string> vReq;
    EXPECT_EQ(rig.exchange([&] { return rtsp_play(rig.pstClient, u.c_str()); }, {kOk}, &vReq), 200);
    ASSERT_EQ(vReq.size(), 1u);
    EXPECT_EQ(vReq[0].substr(0, vReq[0].find('\r')), "PLAY " + u + " RTSP/1.0");
}

TEST(Requests, TooLongRequestRefusedBeforeSending)
{
    Rig rig;
    ASSERT_TRUE(rig.open(1));
    rtsp_client *c = rig.pstClient;
    ASSERT_EQ(rtsp_header_set(&c->stWork.stExtraHeaders, "X-Pad", std::string(2100, 'p').c_str()), 0);
    // Kind 1 sends plain text, so this is the limit on the request itself and not the Base64 one.
    // No reply is scripted; the call must return by itself.
    EXPECT_EQ(rtsp_play(c, rig.url("a").c_str()), RTSP_CLIENT_ENOMEM);
    EXPECT_EQ(rig.extra_request(), "");
}

TEST(Requests, SetAuthRefusesLongOrMissing)
{
    Rig rig;
    ASSERT_TRUE(rig.open(1));
    // The limit is 32 characters for each of the two, and one value that is too long is enough to
    // refuse both. The last call has both exactly at the limit.
    EXPECT_EQ(rtsp_set_auth(rig.pstClient, std::string(33, 'u').c_str(), "p"), -1);
    EXPECT_EQ(rtsp_set_auth(rig.pstClient, "u", std::string(33, 'p').c_str()), -1);
    EXPECT_EQ(rtsp_set_auth(rig.pstClient, nullptr, "p"), -1);
    EXPECT_EQ(rtsp_set_auth(rig.pstClient, std::string(32, 'u').c_str(), std::string(32, 'p').c_str()), 0);
}

}  // namespace
