// RTSP server engine over raw loopback sockets: every status the request handling answers,
// connection close rules, channel choice, RTP-Info, pipelining and byte-wise requests, the HTTP
// tunnel (pairing, refusals, Base64 requests, media on the GET side) and the loopback re-send
// of client RTCP frames.
#include <gtest/gtest.h>

#include <vector>

#include "base64.h"
#include "engine_test_host.h"

using namespace engine_host;

namespace {

// Expands the placeholders of a request or header template: {U} becomes the URL and {S} the
// session id. Each pass searches again from the start of the string, so neither value may contain
// its own placeholder or the loop would not end. An empty session just removes {S}.
std::string fill(std::string s, const std::string &url, const std::string &session)
{
    for (size_t ul; (ul = s.find("{U}")) != std::string::npos;) {
        s.replace(ul, 3, url);
    }
    for (size_t ul; (ul = s.find("{S}")) != std::string::npos;) {
        s.replace(ul, 3, session);
    }
    return s;
}

// One request and what is expected of its reply. Only StatusTable reads iStatus, pcHeader and
// bCloses; the other tests pass a Step to run_step() for its request text, put 0 in iStatus and
// check the returned reply themselves. The pointers are not owned, so the text must outlive the
// Step.
struct Step {
    const char *pcRequest;
    int iStatus;            // expected status; 0: no reply and the connection closes
    const char *pcHeader;   // "Name: value-part" that must appear, or nullptr
    bool bCloses;           // the connection closes after the reply
};

// A named sequence of steps that share one connection and one session id, so a later step can
// depend on the state an earlier one left, as the second SETUP of setup_twice_403 does.
struct Case {
    const char *pcName;
    std::vector<Step> steps;
};

const char *kDescribe = "DESCRIBE {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n";
// Asks for track 1 over UDP. Wherever it is used a DESCRIBE has gone before it on the same
// connection. It carries no Session header, so it also serves as the first SETUP, before an id is
// known.
const char *kSetupUdp = "SETUP {U}/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n";

// Builds the status table. The rows hold templates, since the server's port and the session id are
// known only when a step is run.
std::vector<Case> cases()
{
    std::string sLong(300, 'a');
    static std::string sUrl414 = "DESCRIBE rtsp://127.0.0.1/" + sLong + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // Static for the same reason. Here the URL is short and a single header line is long, 908
    // characters, so the expected answer is 400 and not 414.
    static std::string sLine400 = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: " + std::string(900, 'b') + "\r\n\r\n";
    // The rows fall into three groups. Ordinary refusals such as 404, 454, 455 or 501 leave the
    // connection open; 400, 413, 414 and 505 are answered and then the connection closes; an
    // unknown method, a request line of two words or a header without a colon closes it with no
    // reply at all. ANNOUNCE and GET_PARAMETER belong to the first group, unlike the made-up
    // FETCH.
    return {
        {"options", {{"OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n", 200, "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, SET_PARAMETER", false}}},
        {"cseq_echoed", {{"OPTIONS * RTSP/1.0\r\nCSeq: 42\r\n\r\n", 200, "CSeq: 42", false}}},
        {"describe", {{kDescribe, 200, "Content-Base: {U}/", false}}},
        {"describe_unknown_404", {{"DESCRIBE rtsp://127.0.0.1/nothing RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404, nullptr, false}}},
        {"accept_406", {{"DESCRIBE {U} RTSP/1.0\r\nCSeq: 1\r\nAccept: text/plain\r\n\r\n", 406, nullptr, false}}},
        {"session_454_keeps", {{"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nSession: 0123abcd\r\n\r\n", 454, nullptr, false},
                               {"OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", 200, nullptr, false}}},
        {"play_455", {{"PLAY {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455, "Allow: DESCRIBE, SETUP, SET_PARAMETER, OPTIONS", false}}},
        {"teardown_455", {{"TEARDOWN {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455, "Allow: DESCRIBE", false}}},
        {"setup_aggregate_459", {{kDescribe, 200, nullptr, false},
                                 {"SETUP {U} RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n", 459, nullptr, false}}},
        {"setup_profile_461", {{kDescribe, 200, nullptr, false},
                               {"SETUP {U}/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RAW/RAW/UDP;unicast\r\n\r\n", 461, nullptr, false}}},
        {"setup_multicast_462", {{kDescribe, 200, nullptr, false},
                                 {"SETUP {U}/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;multicast\r\n\r\n", 462, nullptr, false}}},
        {"setup_twice_403", {{kDescribe, 200, nullptr, false}, {kSetupUdp, 200, "Transport: RTP/AVP;unicast;client_port=40000-40001", false},
                             {kSetupUdp, 403, nullptr, false}}},
        {"setup_unknown_track_404", {{kDescribe, 200, nullptr, false},
                                     {"SETUP {U}/trackID=9 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n", 404, nullptr, false}}},
        {"body_413_closes", {{"SET_PARAMETER {U} RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nhello", 413, "CSeq: 1", true}}},
        {"url_414_closes", {{sUrl414.c_str(), 414, nullptr, true}}},
        {"line_400_closes", {{sLine400.c_str(), 400, nullptr, true}}},
        {"version_505_closes", {{"OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505, nullptr, true}}},
        {"announce_501", {{"ANNOUNCE {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501, nullptr, false}}},
        {"get_parameter_501", {{"GET_PARAMETER {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501, nullptr, false}}},
        {"set_parameter_200", {{"SET_PARAMETER {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n", 200, nullptr, false}}},
        {"unknown_method_closes", {{"FETCH {U} RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, nullptr, true}}},
        {"two_words_closes", {{"OPTIONS RTSP/1.0\r\n\r\n", 0, nullptr, true}}},
        {"header_without_colon_closes", {{"OPTIONS * RTSP/1.0\r\nbroken header\r\n\r\n", 0, nullptr, true}}},
    };
}

// Runs one step on an open connection; returns the reply.
std::string run_step(Reader &rd, const Step &st, const std::string &url, std::string *psSession)
{
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. After a failed send the reply is still read and the caller's own check reports it.
    EXPECT_TRUE(send_all(rd.iSock, fill(st.pcRequest, url, *psSession)));
    std::string m = rd.message();
    std::string s = header_of(m, "Session");
    // Keeps the id for the {S} of later steps, without its parameters: "abc;timeout=50" is stored
    // as "abc", and a value without ';' is stored whole. A reply lacking the header leaves the
    // earlier id in place.
    if (!s.empty()) {
        *psSession = s.substr(0, s.find(';'));
    }
    return m;
}

}  // namespace

TEST(RtspServer, StatusTable)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(srv.usRtsp) + "/tone";
    // Every case gets a new connection to the same server, so a case that ends in a close cannot
    // disturb the next one.
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.pcName);
        int iSock = connect_to(srv.usRtsp);
        ASSERT_GE(iSock, 0);
        Reader rd{iSock};
        std::string sSession;
        for (const Step &st : c.steps) {
            std::string m = run_step(rd, st, url, &sSession);
            // An empty string from message() stands for no reply, so a step with status 0 has no
            // headers to check.
            if (st.iStatus == 0) {
                EXPECT_EQ(m, "");
            } else {
                EXPECT_EQ(status_of(m), st.iStatus) << m;
                // rfind() with position 0 can match only at the start, so this tests for a prefix.
                EXPECT_EQ(m.rfind("RTSP/1.0 ", 0), 0u) << m;
                EXPECT_NE(m.find("\r\nServer: "), std::string::npos);
                if (st.pcHeader != nullptr) {
                    // The expected header goes through fill() as well, since Content-Base holds
                    // the URL with the port chosen at run time.
                    EXPECT_NE(m.find(fill(st.pcHeader, url, sSession)), std::string::npos) << m;
                }
            }
            if (st.bCloses) {
                EXPECT_TRUE(rd.closed()) << "connection should close";
            }
        }
        if (!c.steps.back().bCloses) {
            // Still served: the connection was kept.
            EXPECT_TRUE(send_all(iSock, "OPTIONS * RTSP/1.0\r\nCSeq: 99\r\n\r\n"));
            EXPECT_EQ(status_of(rd.message()), 200);
        }
        os_sock_close(iSock);
    }
    // The server handles the closed sockets in its own time, so the counters are polled. Equal
    // counts mean that each stream opened by a SETUP was closed although these cases never
    // complete a TEARDOWN.
    EXPECT_TRUE(wait_for([] { return host().iCloses.load() == host().iOpens.load(); }));
}

// Walks one connection through mixed UDP and TCP SETUPs, PLAY, and TEARDOWN of one stream and then
// of all. The order matters: the counts expected near the end are the sum of the earlier steps.
TEST(RtspServer, TransportPerSetupAndChannels)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(srv.usRtsp) + "/seven";
    int iSock = connect_to(srv.usRtsp);
    Reader rd{iSock};
    std::string sSession;
    Step d{kDescribe, 200, nullptr, false};
    ASSERT_EQ(status_of(run_step(rd, d, url, &sSession)), 200);
    // UDP first, then TCP on the same connection; both ask for channel 0.
    std::string m = run_step(rd, {kSetupUdp, 0, nullptr, false}, url, &sSession);
    ASSERT_EQ(status_of(m), 200) << m;
    // The client sent only its own ports, so server_port has to come from the server.
    EXPECT_NE(header_of(m, "Transport").find("server_port="), std::string::npos);
    EXPECT_NE(header_of(m, "Session").find(";timeout=50"), std::string::npos);
    std::vector<std::string> channels;
    // Six TCP requests, tracks 2 to 7, all asking for channels 0-1. Five are granted and the sixth
    // is refused with 500.
    for (int i = 2; i <= 7; i++) {
        std::string req = "SETUP {U}/trackID=" + std::to_string(i) +
                          " RTSP/1.0\r\nCSeq: 3\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
        // The Step borrows req's buffer, which is enough because run_step() is done with it before
        // req goes out of scope.
        m = run_step(rd, {req.c_str(), 0, nullptr, false}, url, &sSession);
        if (i < 7) {
            ASSERT_EQ(status_of(m), 200) << m;
            channels.push_back(header_of(m, "Transport"));
        } else {
            EXPECT_EQ(status_of(m), 500) << "a sixth interleaved stream has no channel slot";
        }
    }
    ASSERT_EQ(channels.size(), 5u);
    // The server moves a taken pair up to the next free one, so entry k gets channels 2k and 2k+1:
    // track 2 gets 0-1, track 3 gets 2-3 and track 6, at index 4, gets 8-9. The UDP stream uses up
    // no pair.
    EXPECT_EQ(channels[0].find("RTP/AVP/TCP;interleaved=0-1;ssrc="), 0u);
    EXPECT_EQ(channels[1].find("RTP/AVP/TCP;interleaved=2-3;ssrc="), 0u);
    EXPECT_EQ(channels[4].find("RTP/AVP/TCP;interleaved=8-9;ssrc="), 0u);
    // A SETUP without Transport after good ones: the kind is not carried over.
    m = run_step(rd, {"SETUP {U}/trackID=7 RTSP/1.0\r\nCSeq: 4\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    EXPECT_EQ(status_of(m), 461);
    // PLAY of one stream URL plays that stream only; of the aggregate, all, in one RTP-Info.
    m = run_step(rd, {"PLAY {U}/trackID=2 RTSP/1.0\r\nCSeq: 5\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    ASSERT_EQ(status_of(m), 200) << m;
    EXPECT_EQ(header_of(m, "RTP-Info").find("url=trackID=2;seq="), 0u);
    // RTP-Info separates its streams with commas, so no comma means a single stream.
    EXPECT_EQ(header_of(m, "RTP-Info").find(','), std::string::npos);
    int iFrames = 0;
    m = run_step(rd, {"PLAY {U}/ RTSP/1.0\r\nCSeq: 6\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    ASSERT_EQ(status_of(m), 200) << m;
    std::string info = header_of(m, "RTP-Info");
    // Five commas separate six entries: track 1 over UDP and tracks 2 to 6 over TCP. The refused
    // track 7 is not among them.
    EXPECT_EQ(std::count(info.begin(), info.end(), ','), 5) << info;
    EXPECT_NE(info.find("rtptime=12345"), std::string::npos);
    // Media arrives interleaved on this connection; TEARDOWN of one stream keeps the rest.
    rd.message(300, &iFrames);
    m = run_step(rd, {"TEARDOWN {U}/trackID=3 RTSP/1.0\r\nCSeq: 7\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    EXPECT_EQ(status_of(m), 200);
    // Only track 3 has been closed so far.
    EXPECT_EQ(host().iCloses.load(), 1);
    m = run_step(rd, {"TEARDOWN {U}/ RTSP/1.0\r\nCSeq: 8\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    EXPECT_EQ(status_of(m), 200);
    // The aggregate TEARDOWN closes the five streams that were left, which makes six with track 3.
    EXPECT_EQ(host().iCloses.load(), 6);
    // Six opens match the six SETUPs that were granted; the two refused ones for track 7 add
    // nothing.
    EXPECT_EQ(host().iOpens.load(), 6);
    // This still sends the id that run_step() stored earlier. With no stream left to play, the
    // answer expected is 455, the same as for a PLAY before any SETUP.
    m = run_step(rd, {"PLAY {U}/ RTSP/1.0\r\nCSeq: 9\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    EXPECT_EQ(status_of(m), 455);
    os_sock_close(iSock);
    // The end is counted once for the connection, not once for each of its six streams.
    EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 1; }));
}

// The audio server's rule: a stream URL while two streams are set up is refused with 460; a
// stream URL with one stream, or the presentation URL, plays every stream.
TEST(RtspServer, AggregateOnlyPlayRule)
{
    reset();
    // The flag changes only how PLAY treats a stream URL; DESCRIBE and SETUP are used just as in
    // the other tests.
    Server srv("127.0.0.1", RTSP_SERVER_PLAY_AGGREGATE_ONLY);
    ASSERT_GE(srv.iIndex, 0);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(srv.usRtsp) + "/seven";
    int iSock = connect_to(srv.usRtsp);
    Reader rd{iSock};
    std::string sSession;
    ASSERT_EQ(status_of(run_step(rd, {kDescribe, 200, nullptr, false}, url, &sSession)), 200);
    ASSERT_EQ(status_of(run_step(rd, {kSetupUdp, 0, nullptr, false}, url, &sSession)), 200);
    // With a single stream set up, its own URL is accepted. The same request is refused below,
    // once track 3 has been added.
    std::string m = run_step(rd, {"PLAY {U}/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nSession: {S}\r\n\r\n", 0, nullptr, false},
                             url, &sSession);
    ASSERT_EQ(status_of(m), 200) << m;
    EXPECT_EQ(header_of(m, "RTP-Info").find("url=trackID=1;seq="), 0u);
    m = run_step(rd, {"SETUP {U}/trackID=3 RTSP/1.0\r\nCSeq: 4\r\nSession: {S}\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
                      0, nullptr, false}, url, &sSession);
    ASSERT_EQ(status_of(m), 200) << m;
    m = run_step(rd, {"PLAY {U}/trackID=1 RTSP/1.0\r\nCSeq: 5\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    EXPECT_EQ(status_of(m), 460) << m;
    m = run_step(rd, {"PLAY {U} RTSP/1.0\r\nCSeq: 6\r\nSession: {S}\r\n\r\n", 0, nullptr, false}, url, &sSession);
    ASSERT_EQ(status_of(m), 200) << m;
    std::string info = header_of(m, "RTP-Info");
    // One comma means two entries, so the presentation URL played the UDP stream and the TCP
    // stream together.
    EXPECT_EQ(std::count(info.begin(), info.end(), ','), 1) << info;
    os_sock_close(iSock);
    EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 1; }));
}

TEST(RtspServer, PipelinedAndBytewiseRequests)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    int iSock = connect_to(srv.usRtsp);
    Reader rd{iSock};
    std::string three;
    for (int i = 1; i <= 3; i++) {
        three += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    }
    // All three requests go out before any reply is read. The server has to find where each one
    // ends in its input and answer in order, which the CSeq values 1, 2 and 3 show.
    ASSERT_TRUE(send_all(iSock, three));
    for (int i = 1; i <= 3; i++) {
        std::string m = rd.message();
        EXPECT_EQ(status_of(m), 200);
        EXPECT_EQ(header_of(m, "CSeq"), std::to_string(i));
    }
    // One byte per write, with a second client served in between.
    std::string req = "OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n";
    int iOther = connect_to(srv.usRtsp);
    Reader rdOther{iOther};
    for (size_t i = 0; i < req.size(); i++) {
        ASSERT_TRUE(send_all(iSock, req.substr(i, 1)));
        // The request has 32 bytes, so this runs after byte 17, when the server holds "OPTIONS *
        // RTSP/1." and must wait for more. A server that blocked on this client would never answer
        // the other one.
        if (i == req.size() / 2) {
            ASSERT_TRUE(send_all(iOther, "OPTIONS * RTSP/1.0\r\nCSeq: 77\r\n\r\n"));
            EXPECT_EQ(header_of(rdOther.message(), "CSeq"), "77");
        }
    }
    std::string m = rd.message();
    EXPECT_EQ(status_of(m), 200);
    EXPECT_EQ(header_of(m, "CSeq"), "10");
    os_sock_close(iOther);
    os_sock_close(iSock);
}

namespace {

// Encodes a request for the POST side of the tunnel. The result is cut to the length the encoder
// returns, so unused room in the buffer is not sent.
std::string b64(const std::string &s)
{
    std::vector<char> out(BASE64_ENC_LEN(s.size()));
    int n = base64_enc(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int>(s.size()), out.data());
    return std::string(out.data(), static_cast<size_t>(n));
}

// Opens the half of the tunnel that carries replies and media to the client. The cookie is what
// ties it to a later POST, so both must use the same one; the Accept value can be changed to
// provoke a refusal.
std::string get_req(const char *pcCookie, const char *pcAccept = "application/x-rtsp-tunnelled")
{
    return std::string("GET /tone HTTP/1.0\r\nx-sessioncookie: ") + pcCookie + "\r\nAccept: " + pcAccept +
           "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
}

// Opens the half that carries requests to the server. Content-Length is a fixed large number and
// not the size of what follows, because the requests are written later, piece by piece, on the
// open connection.
std::string post_req(const char *pcCookie, const char *pcType = "application/x-rtsp-tunnelled")
{
    return std::string("POST /tone HTTP/1.0\r\nx-sessioncookie: ") + pcCookie + "\r\nContent-Type: " + pcType +
           "\r\nContent-Length: 32767\r\n\r\n";
}

}  // namespace

// Takes a tunnel from pairing through DESCRIBE, SETUP and PLAY to its end. Requests are written to
// iPost and every reply is read through rdGet, so run_step(), which uses one socket for both,
// cannot serve here.
TEST(RtspServer, TunnelPlaysAndEndsOnce)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(srv.usHttp) + "/tone";
    int iGet = connect_to(srv.usHttp);
    Reader rdGet{iGet};
    ASSERT_TRUE(send_all(iGet, get_req("c00kie1")));
    std::string m = rdGet.message();
    EXPECT_EQ(m.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << m;
    EXPECT_EQ(header_of(m, "Content-Type"), "application/x-rtsp-tunnelled");
    EXPECT_EQ(header_of(m, "Pragma"), "no-cache");
    EXPECT_EQ(header_of(m, "Cache-Control"), "no-cache");
    int iPost = connect_to(srv.usHttp);
    // The POST and its first Base64 request in one segment.
    ASSERT_TRUE(send_all(iPost, post_req("c00kie1") + b64(fill(kDescribe, url, ""))));
    m = rdGet.message();
    ASSERT_EQ(status_of(m), 200) << m;
    // Only the GET itself was answered in HTTP; from here on its connection carries RTSP replies.
    EXPECT_EQ(m.rfind("RTSP/1.0 200", 0), 0u);
    std::string sSession;
    Step setup{"SETUP {U}/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", 0, nullptr, false};
    // Split a Base64 request across writes at an odd place.
    std::string enc = b64(fill(setup.pcRequest, url, ""));
    // Base64 works in groups of four characters, so five leave one character of the second group
    // behind. The decoder has to keep it until the next read, or the rest would decode wrongly.
    ASSERT_TRUE(send_all(iPost, enc.substr(0, 5)));
    ASSERT_TRUE(send_all(iPost, enc.substr(5)));
    m = rdGet.message();
    ASSERT_EQ(status_of(m), 200) << m;
    sSession = header_of(m, "Session").substr(0, header_of(m, "Session").find(';'));
    EXPECT_EQ(header_of(m, "Transport").find("RTP/AVP/TCP;interleaved=0-1"), 0u);
    ASSERT_TRUE(send_all(iPost, b64(fill("PLAY {U}/ RTSP/1.0\r\nCSeq: 3\r\nSession: {S}\r\n\r\n", url, sSession))));
    m = rdGet.message();
    ASSERT_EQ(status_of(m), 200) << m;
    // Media in plain '$' frames on the GET side.
    int iFrames = 0;
    rdGet.message(500, &iFrames);
    EXPECT_GT(iFrames, 5);
    // Client RTCP as a plain frame on the POST, and Base64-encoded: re-sent to the session.
    // An RTCP RR (version 2, PT 201, length 1, SSRC) is enough to make a member.
    const unsigned char aucRr[] = {'$', 1, 0, 8, 0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(send_all(iPost, std::string(reinterpret_cast<const char *>(aucRr), sizeof(aucRr))));
    rtp_session *pstRtp = nullptr;
    {
        // The server side can change the stream map while the test runs, so it is read under its
        // mutex. The block ends the lock before the wait below, which could otherwise hold up the
        // server.
        std::lock_guard<std::mutex> lk(host().mtx);
        ASSERT_EQ(host().streams.size(), 1u);
        pstRtp = host().streams.begin()->first;
    }
    EXPECT_TRUE(wait_for([&] { return rtp_get_session_participants(pstRtp) == 1; }));
    // A frame on a channel that is not the connection's ends the tunnel (both sides, one end).
    const unsigned char aucBad[] = {'$', 9, 0, 1, 0};
    ASSERT_TRUE(send_all(iPost, std::string(reinterpret_cast<const char *>(aucBad), sizeof(aucBad))));
    EXPECT_TRUE(rdGet.closed());
    // Two TCP connections made up the tunnel, yet one end and one stream close are expected.
    EXPECT_TRUE(wait_for([] { return host().iEnds.load() == 1 && host().iCloses.load() == 1; }));
    os_sock_close(iPost);
    os_sock_close(iGet);
    // Checked again after the client has closed both of its own sockets, which must not count as
    // another end.
    EXPECT_EQ(host().iEnds.load(), 1);
}

TEST(RtspServer, TunnelRefusals)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    // One refusal: up to two requests that prepare the state, each on its own connection, then the
    // request whose answer is checked. For post_to_paired_get_400 a GET and a POST with cookie k4
    // form a pair first, and a second POST with k4 is then refused.
    struct T {
        const char *pcName;
        std::string sFirstGet;   // sent first on its own connection (kept open), or ""
        std::string sSecondGet;  // a second GET/POST pair member, or ""
        std::string sRequest;
        int iStatus;
        bool bReply;
    };
    // The cookies differ from row to row, so a connection left from one row cannot pair with a
    // request of another.
    std::vector<T> table = {
        {"get_wrong_accept_406", "", "", get_req("k1", "text/html"), 406, true},
        {"post_wrong_type_415", get_req("k2"), "", post_req("k2", "text/plain"), 415, true},
        {"post_without_get_400", "", "", post_req("nobody"), 400, true},
        {"get_cookie_in_use_400", get_req("k3"), "", get_req("k3"), 400, true},
        {"post_to_paired_get_400", get_req("k4"), post_req("k4"), post_req("k4"), 400, true},
        {"http_put_501", "", "", "PUT /x HTTP/1.1\r\n\r\n", 501, true},
    };
    for (const T &t : table) {
        SCOPED_TRACE(t.pcName);
        std::vector<int> held;
        for (const std::string &s : {t.sFirstGet, t.sSecondGet}) {
            if (s.empty()) {
                continue;
            }
            int i = connect_to(srv.usHttp);
            held.push_back(i);
            ASSERT_TRUE(send_all(i, s));
            // Waiting for the GET's 200 makes sure its cookie is known before the next request
            // arrives on another connection. Without it the two could be handled in either order.
            if (s.rfind("GET", 0) == 0) {
                Reader r{i};
                ASSERT_EQ(status_of(r.message()), 200);
            }
        }
        int iSock = connect_to(srv.usHttp);
        Reader rd{iSock};
        ASSERT_TRUE(send_all(iSock, t.sRequest));
        std::string m = rd.message();
        EXPECT_EQ(status_of(m), t.iStatus) << m;
        EXPECT_EQ(m.rfind("HTTP/1.", 0), 0u);
        // The 501 row checks only the answer and leaves open what happens to the connection.
        if (t.iStatus != 501) {
            EXPECT_TRUE(rd.closed());
        }
        os_sock_close(iSock);
        // The helper connections are closed only after the check, since get_cookie_in_use_400
        // needs the first GET to be still alive.
        for (int i : held) {
            os_sock_close(i);
        }
    }
}

TEST(RtspServer, ReplySockOnlyFromLoopbackForOwnConnections)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    // Naming a descriptor that is not one of the instance's loopback connections (here the
    // standard input) gets no reply and the connection closes.
    int iSock = connect_to(srv.usHttp);
    Reader rd{iSock};
    // The extra header line stands in front of the request line. What follows is a valid GET that
    // would get a 200 by itself, so the silence can only come from the added line.
    ASSERT_TRUE(send_all(iSock, "X-REPLYSOCK: 0\r\n" + get_req("r1")));
    EXPECT_EQ(rd.message(1000), "");
    EXPECT_TRUE(rd.closed());
    os_sock_close(iSock);
}

TEST(RtspServer, StartStopAndInstances)
{
    // Four instances take up every index, so the fifth start below has to fail.
    Server a, b, c, d;
    ASSERT_GE(d.iIndex, 0);
    rtsp_server_ports stPorts{};
    stPorts.usRtspPort = free_port();
    EXPECT_EQ(rtsp_server_start("127.0.0.1", stPorts, callbacks()), -1) << "a fifth instance";
    // A port that is taken fails the start and frees the index.
    rtsp_server_stop(d.iIndex);
    // Records that d has been stopped by hand. Its index is free again and may be given to the
    // start further down.
    d.iIndex = -1;
    stPorts.usRtspPort = a.usRtsp;
    EXPECT_EQ(rtsp_server_start("127.0.0.1", stPorts, callbacks()), -1);
    stPorts.usRtspPort = free_port();
    // The other three instances still hold their indexes, so this succeeds only if the failed
    // start just before gave the fourth one back.
    int iIdx = rtsp_server_start("127.0.0.1", stPorts, callbacks());
    EXPECT_GE(iIdx, 0);
    rtsp_server_stop(iIdx);
    // Clears both port numbers; an instance with nothing to listen on is refused.
    stPorts = {};
    EXPECT_EQ(rtsp_server_start("127.0.0.1", stPorts, callbacks()), -1) << "no port";
    EXPECT_EQ(rtsp_server_start(nullptr, stPorts, callbacks()), -1);
    EXPECT_EQ(is_aggregate("rtsp://h/a", "rtsp://h/a"), 0);
    EXPECT_EQ(is_aggregate("rtsp://h/a", "rtsp://h/a//t1"), 12);
    // Sharing a prefix is not enough; without a slash after the presentation URL it is a different
    // resource.
    EXPECT_EQ(is_aggregate("rtsp://h/a", "rtsp://h/ab"), -1);
}

TEST(RtspServer, EndSocketIgnoresOtherSenders)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    // Find the end socket's port through the instance and send a stop from elsewhere.
    sockaddr_in stEnd{};
    socklen_t iLen = sizeof(stEnd);
    // Entry 0 of the connection table holds the end socket. Its address is read from the instance
    // because the test does not choose that port.
    ASSERT_EQ(os_sock_name(rtsp_server_list[srv.iIndex]->astConn[0].iSock, reinterpret_cast<sockaddr *>(&stEnd), &iLen), 0);
    int iUdp = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    rtsp_server_endsock stMsg{RTSP_SERVER_END_STOP, 0};
    // The message is well formed and complete, 8 bytes, so only its source address sets it apart
    // from a real stop.
    ASSERT_EQ(os_sock_sendto(iUdp, &stMsg, sizeof(stMsg), 0, reinterpret_cast<sockaddr *>(&stEnd), iLen), 8);
    os_sock_close(iUdp);
    int iSock = connect_to(srv.usRtsp);
    Reader rd{iSock};
    ASSERT_TRUE(send_all(iSock, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    EXPECT_EQ(status_of(rd.message()), 200) << "still serving";
    os_sock_close(iSock);
}

// A reply header that cannot be stored turns the reply into a 500 that closes the connection:
// no reply goes out lacking a header. Every allocation of the second OPTIONS is failed in turn.
TEST(RtspServer, ReplyHeaderThatCannotBeStoredAnswers500)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    int i500 = 0, iWhole = 0;
    testing::internal::CaptureStdout();
    // n is the number of allocations let through before one fails, so the sweep moves the failure
    // along the request. It must run past the last allocation for some replies to come out whole.
    for (int n = 0; n < 40; n++) {
        SCOPED_TRACE(n);
        int iSock = connect_to(srv.usRtsp);
        ASSERT_GE(iSock, 0);
        Reader rd{iSock};
        // The first request proves the connection accepted: nothing else allocates meanwhile.
        ASSERT_TRUE(send_all(iSock, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        ASSERT_EQ(status_of(rd.message()), 200);
        // Armed only after the first reply, so accepting the connection does not use up the count.
        os_malloc_fail_after(n);
        ASSERT_TRUE(send_all(iSock, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"));
        std::string m = rd.message();
        // Disarmed as soon as the reply is in, or the failure could strike the next connection's
        // first request.
        os_malloc_fail_after(-1);
        // Three outcomes are accepted: a 200 with all its headers, a 500 followed by a close, or
        // no reply at all, which is not counted. A 200 with a header missing is what must not
        // occur.
        if (status_of(m) == 200) {
            iWhole++;
            EXPECT_NE(m.find("\r\nCSeq: 2\r\n"), std::string::npos) << m;
            EXPECT_NE(m.find("\r\nServer: "), std::string::npos) << m;
            EXPECT_NE(m.find("\r\nPublic: DESCRIBE"), std::string::npos) << m;
        } else if (!m.empty()) {
            i500++;
            EXPECT_EQ(status_of(m), 500) << m;
            EXPECT_TRUE(rd.closed());
        }
        os_sock_close(iSock);
    }
    std::string sOut = testing::internal::GetCapturedStdout();
    // Both counters must have moved, otherwise the sweep missed either the failing or the complete
    // replies and proved nothing.
    EXPECT_GT(i500, 0);
    EXPECT_GT(iWhole, 0);
    EXPECT_NE(sOut.find("!!! Memory Empty !!!\n"), std::string::npos);
}

// Extra reply headers that do not fit the 2048-byte reply buffer give a 500 and a close.
TEST(RtspServer, ReplyLargerThanItsBufferAnswers500)
{
    reset();
    Server srv;
    ASSERT_GE(srv.iIndex, 0);
    struct Case {
        int iPad;
        int iStatus;
    } const aCases[] = {{1800, 200}, {2000, 500}};
    testing::internal::CaptureStdout();
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.iPad);
        // Set before the request is sent, since the pad is added while OPTIONS is being answered.
        host().iOptionsPad = c.iPad;
        int iSock = connect_to(srv.usRtsp);
        ASSERT_GE(iSock, 0);
        Reader rd{iSock};
        ASSERT_TRUE(send_all(iSock, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        std::string m = rd.message();
        EXPECT_EQ(status_of(m), c.iStatus) << m.substr(0, 80);
        if (c.iStatus == 500) {
            EXPECT_TRUE(rd.closed());
        } else {
            EXPECT_NE(m.find("\r\nX-Pad: ppp"), std::string::npos);
        }
        os_sock_close(iSock);
    }
    // The host object is shared by the tests, so the pad is taken back for whichever runs next.
    host().iOptionsPad = 0;
    EXPECT_NE(testing::internal::GetCapturedStdout().find("!!! Response Buffer Empty !!!\n"), std::string::npos);
}
