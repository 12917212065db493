// Parsers of the RTSP/HTTP message layer: request, status and header lines (Transport, Range,
// Session, RTP-Info, authentication), their result codes at the boundaries, the header list,
// status lines, and the requests captured from ffmpeg, ffprobe, GStreamer and curl.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_analyze.h"
#include "rtsp_analyze.h"

namespace {

std::unique_ptr<rtsp_workarea> new_work(uint8_t ucState)
{
    auto pst = std::make_unique<rtsp_workarea>();
    pst->ucState = ucState;
    rtsp_workarea_init(pst.get());
    return pst;
}

// Runs a parser on a writable copy of the text (the parsers split in place and write a NUL at
// the given length).
int run_parse(const std::function<int(char *, int)> &fParse, const std::string &stText)
{
    std::vector<char> vBuf(stText.begin(), stText.end());
    vBuf.push_back('\0');
    return fParse(vBuf.data(), static_cast<int>(stText.size()));
}

int parse_header(rtsp_workarea *pstWork, const std::string &stLine, rtsp_header_list *pstList = nullptr)
{
    return run_parse([&](char *pc, int iLen) { return rtsp_header_parse(pstWork, pc, iLen, pstList); }, stLine);
}

// A header line for a failure message: credentials never reach the test output.
std::string shown(const std::string &stLine)
{
    return stLine.rfind("Authorization", 0) == 0 ? std::string("Authorization: (hidden)") : stLine;
}

struct LineCase {
    std::string stLine;
    int iExpect;
    std::string stUrl;   // expected stored URL when the parse succeeds
};

}  // namespace

TEST(RtspRequestLine, ResultCodesAndUrl)
{
    const std::string stUrl255 = "rtsp://h/" + std::string(246, 'a');
    const std::string stUrl256 = stUrl255 + "b";
    ASSERT_EQ(stUrl255.size(), 255u);
    const std::vector<LineCase> vCases = {
        {"DESCRIBE rtsp://h/s RTSP/1.0\r\n", 0, "rtsp://h/s"},
        {"ANNOUNCE rtsp://h/s RTSP/1.0\r\n", 1, "rtsp://h/s"},
        {"GET_PARAMETER rtsp://h/s RTSP/1.0\r\n", 2, "rtsp://h/s"},
        {"OPTIONS * RTSP/1.0\r\n", 3, "*"},
        {"PAUSE rtsp://h/s RTSP/1.0\n", 4, "rtsp://h/s"},
        {"PLAY rtsp://h/s/ RTSP/1.0\r\n", 5, "rtsp://h/s"},
        {"RECORD rtsp://h/s RTSP/1.0\r\n", 6, "rtsp://h/s"},
        {"REDIRECT rtsp://h/s RTSP/1.0\r\n", 7, "rtsp://h/s"},
        {"SETUP rtsp://h/s/trackID=1 RTSP/1.0\r\n", 8, "rtsp://h/s/trackID=1"},
        {"SET_PARAMETER rtsp://h/s RTSP/1.0\r\n", 9, "rtsp://h/s"},
        {"TEARDOWN rtsp://h/s// RTSP/1.0\r\n", 10, "rtsp://h/s/"},   // only one '/' goes
        {"SETUP " + stUrl255 + " RTSP/1.0\r\n", 8, stUrl255},
        {"SETUP " + stUrl256 + " RTSP/1.0\r\n", -4, ""},
        {"SETUP rtsp://h/s RTSP/2.0\r\n", -3, ""},
        {"SETUP rtsp://h/s HTTP/1.0\r\n", -3, ""},
        {"FETCH rtsp://h/s RTSP/1.0\r\n", -2, ""},
        {"describe rtsp://h/s RTSP/1.0\r\n", -2, ""},
        {"PLAY rtsp://h/s\r\n", -2, ""},
        {"PLAY a b RTSP/1.0\r\n", -2, ""},
        {"\r\n", -2, ""},
        {"", -2, ""},
    };
    for (const auto &stCase : vCases) {
        auto pstWork = new_work(1);
        int iRet = run_parse([&](char *pc, int iLen) { return rtsp_request_parse(pstWork.get(), pc, iLen); },
                             stCase.stLine);
        EXPECT_EQ(iRet, stCase.iExpect) << stCase.stLine;
        if (iRet >= 0) {
            EXPECT_EQ(std::string(pstWork->acUrl), stCase.stUrl) << stCase.stLine;
        }
    }
}

TEST(RtspStatusLine, ResultCodesAndReason)
{
    const std::string stReason255(255, 'r');
    const std::vector<LineCase> vCases = {
        {"RTSP/1.0 200 OK\r\n", 200, "OK"},
        {"RTSP/1.0 454 Session Not Found\r\n", 454, "Session Not Found"},
        {"RTSP/1.0 401\r\n", 401, ""},
        {"RTSP/1.0 200 " + stReason255 + "\r\n", 200, stReason255},
        {"RTSP/1.0 200 " + stReason255 + "x\r\n", -14, ""},
        {"RTSP/1.1 200 OK\r\n", -13, ""},
        {"HTTP/1.0 200 OK\r\n", -13, ""},
        {"RTSP/1.0\r\n", -12, ""},
        {"RTSP/1.0 OK 200\r\n", -12, ""},
        {"RTSP/1.0 20x OK\r\n", -12, ""},
        {"\r\n", -12, ""},
    };
    for (const auto &stCase : vCases) {
        auto pstWork = new_work(0);
        int iRet = run_parse([&](char *pc, int iLen) { return rtsp_reply_parse(pstWork.get(), pc, iLen); },
                             stCase.stLine);
        EXPECT_EQ(iRet, stCase.iExpect) << stCase.stLine;
        if (iRet >= 0) {
            EXPECT_EQ(std::string(pstWork->acReason), stCase.stUrl);
        }
    }
}

TEST(HttpRequestLine, ResultCodesVersionAndUrl)
{
    const std::string stUrl255 = "/" + std::string(254, 'p');
    struct Case {
        std::string stLine;
        int iExpect;
        int iVersion;
        std::string stUrl;
    };
    const std::vector<Case> vCases = {
        {"GET /stream HTTP/1.0\r\n", 100, HTTP_VERSION_10, "/stream"},
        {"POST /stream/ HTTP/1.1\r\n", 101, HTTP_VERSION_11, "/stream"},
        {"OPTIONS * HTTP/1.1\r\n", 102, HTTP_VERSION_11, "*"},
        {"HEAD / HTTP/1.0\r\n", 103, HTTP_VERSION_10, ""},
        {"PUT /x HTTP/1.0\r\n", 104, HTTP_VERSION_10, "/x"},
        {"DELETE /x HTTP/1.0\r\n", 105, HTTP_VERSION_10, "/x"},
        {"TRACE /x HTTP/1.0\r\n", 106, HTTP_VERSION_10, "/x"},
        {"CONNECT /x HTTP/1.0\r\n", 107, HTTP_VERSION_10, "/x"},
        {"GET " + stUrl255 + " HTTP/1.0\r\n", 100, HTTP_VERSION_10, stUrl255},
        {"GET " + stUrl255 + "q HTTP/1.0\r\n", -104, 0, ""},
        {"GET /x HTTP/2.0\r\n", -103, 0, ""},
        {"GET /x RTSP/1.0\r\n", -103, 0, ""},
        {"PATCH /x HTTP/1.1\r\n", -102, 0, ""},
        {"GET /x\r\n", -102, 0, ""},
        {"GET /x HTTP/1.1 extra\r\n", -102, 0, ""},
    };
    for (const auto &stCase : vCases) {
        http_workarea stHttp{};
        int iRet = run_parse([&](char *pc, int iLen) { return http_request_parse(&stHttp, pc, iLen); }, stCase.stLine);
        EXPECT_EQ(iRet, stCase.iExpect) << stCase.stLine;
        if (iRet >= 0) {
            EXPECT_EQ(stHttp.iVersion, stCase.iVersion) << stCase.stLine;
            EXPECT_EQ(std::string(stHttp.acUrl), stCase.stUrl) << stCase.stLine;
        }
    }
}

TEST(HttpStatusLine, ResultCodesVersionAndReason)
{
    struct Case {
        std::string stLine;
        int iExpect;
        int iVersion;
    };
    const std::vector<Case> vCases = {
        {"HTTP/1.0 200 OK\r\n", 200, HTTP_VERSION_10},
        {"HTTP/1.1 404 Not Found\r\n", 404, HTTP_VERSION_11},
        {"HTTP/1.1 200 " + std::string(255, 'r') + "\r\n", 200, HTTP_VERSION_11},
        {"HTTP/1.1 200 " + std::string(256, 'r') + "\r\n", -204, 0},
        {"HTTP/2 200 OK\r\n", -203, 0},
        {"RTSP/1.0 200 OK\r\n", -203, 0},
        {"HTTP/1.0\r\n", -202, 0},
        {"HTTP/1.0 OK\r\n", -202, 0},
    };
    for (const auto &stCase : vCases) {
        http_workarea stHttp{};
        int iRet = run_parse([&](char *pc, int iLen) { return http_reply_parse(&stHttp, pc, iLen); }, stCase.stLine);
        EXPECT_EQ(iRet, stCase.iExpect) << stCase.stLine;
        if (iRet >= 0) {
            EXPECT_EQ(stHttp.iVersion, stCase.iVersion);
        }
    }
}

TEST(RtspHeaderLine, FieldsOfEveryHeader)
{
    using Check = std::function<void(const rtsp_workarea &)>;
    struct Case {
        uint8_t ucState;
        std::string stLine;
        int iExpect;
        Check fCheck;
    };
    const std::string st63(63, 'c');
    const std::vector<Case> vCases = {
        {1, "\r\n", 0, nullptr},
        {1, "\n", 0, nullptr},
        {1, "No colon here\r\n", -1, nullptr},
        {1, ": value\r\n", -1, nullptr},
        {1, "X-Unknown: whatever\r\n", 1, nullptr},
        {1, "CSeq: 42\r\n", 1, [](const rtsp_workarea &w) { EXPECT_EQ(w.iCSeq, 42); }},
        {1, "cseq:7\n", 1, [](const rtsp_workarea &w) { EXPECT_EQ(w.iCSeq, 7); }},
        {1, "Content-Length: 120\r\n", 1, [](const rtsp_workarea &w) { EXPECT_EQ(w.iContentLength, 120); }},
        {1, "Content-Length: 99999999999\r\n", 1, [](const rtsp_workarea &w) { EXPECT_GT(w.iContentLength, 0); }},
        {1, "Content-Type: " + st63 + "\r\n", 1,
         [&](const rtsp_workarea &w) { EXPECT_EQ(std::string(w.acContentType), st63); }},
        {1, "Content-Type: " + st63 + "d\r\n", 1, [](const rtsp_workarea &w) { EXPECT_STREQ(w.acContentType, ""); }},
        {0, "Content-Base: rtsp://h/s/\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_STREQ(w.acContentBase, "rtsp://h/s/"); }},
        {0, "Public: DESCRIBE, SETUP, TEARDOWN, PLAY\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_STREQ(w.acPublic, "DESCRIBE, SETUP, TEARDOWN, PLAY"); }},
        {1, "Accept: application/sdp\r\n", 1, [](const rtsp_workarea &w) { EXPECT_STREQ(w.acAccept, "application/sdp"); }},
        {1, "Accept: " + std::string(256, 'a') + "\r\n", 1, [](const rtsp_workarea &w) { EXPECT_STREQ(w.acAccept, ""); }},
        {1, "User-Agent: VLC media player\r\n", 1, [](const rtsp_workarea &w) { EXPECT_STREQ(w.acUserAgent, "VLC"); }},
        {1, "User-Agent: GStreamer/1.22.0\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_STREQ(w.acUserAgent, "GStreamer/1.22.0"); }},
        // Session
        {0, "Session: 1234abcd5678ef00;timeout=60\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_STREQ(w.acSession, "1234abcd5678ef00");
             EXPECT_EQ(w.iSessionTimeoutRecv, 60);
         }},
        {1, "Session: 47112344\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_STREQ(w.acSession, "47112344");
             EXPECT_EQ(w.iSessionTimeoutRecv, 0);
         }},
        {1, "Session: " + std::string(31, 's') + "\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_EQ(std::strlen(w.acSession), 31u); }},
        {1, "Session: " + std::string(32, 's') + "\r\n", 1, [](const rtsp_workarea &w) { EXPECT_STREQ(w.acSession, ""); }},
        // Range
        {1, "Range: npt=0.000-\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.iRangeKind, RTSP_RANGE_NPT);
             EXPECT_DOUBLE_EQ(w.dNptStart, 0.0);
             EXPECT_DOUBLE_EQ(w.dNptEnd, -1.0);
         }},
        {1, "Range: npt=10-20.5\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_DOUBLE_EQ(w.dNptStart, 10.0);
             EXPECT_DOUBLE_EQ(w.dNptEnd, 20.5);
         }},
        {1, "Range: npt=now-\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_DOUBLE_EQ(w.dNptStart, -2.0);
             EXPECT_DOUBLE_EQ(w.dNptEnd, -1.0);
         }},
        {1, "Range: npt=1:02:03.5-\r\n", 1, [](const rtsp_workarea &w) { EXPECT_DOUBLE_EQ(w.dNptStart, 3723.5); }},
        {1, "Range: npt=1-2-3\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.iRangeKind, RTSP_RANGE_NPT);
             EXPECT_DOUBLE_EQ(w.dNptStart, -1.0);
             EXPECT_DOUBLE_EQ(w.dNptEnd, -1.0);
         }},
        {1, "Range: npt=1:2-x\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_DOUBLE_EQ(w.dNptStart, -1.0);
             EXPECT_DOUBLE_EQ(w.dNptEnd, -1.0);
         }},
        {1, "Range: clock=19961108T142300Z-19961108T143520Z;x\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.iRangeKind, RTSP_RANGE_CLOCK);
             EXPECT_STREQ(w.acClockStart, "19961108T142300Z");
             EXPECT_STREQ(w.acClockEnd, "19961108T143520Z");
         }},
        {1, "Range: smpte=10:07:00-\r\n", 1, [](const rtsp_workarea &w) { EXPECT_EQ(w.iRangeKind, RTSP_RANGE_NONE); }},
        // Transport
        {1, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.ucTransportKind, RTSP_TRANS_UDP);
             EXPECT_EQ(w.usClientPort, 5000);
             EXPECT_EQ(w.ucTransMulticast, 0);
         }},
        {1, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.ucTransportKind, RTSP_TRANS_TCP);
             EXPECT_EQ(w.usClientPort, 2);
         }},
        {1, "Transport: RTP/AVP/UDP;unicast;client_port=6000-6001\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_EQ(w.ucTransportKind, RTSP_TRANS_UDP); }},
        // Alternatives: only the first (the client's preference) is read.
        {1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=4000-4001\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.ucTransportKind, RTSP_TRANS_TCP);
             EXPECT_EQ(w.usClientPort, 0);
         }},
        {0, "Transport: RTP/AVP;multicast;destination=232.1.2.3;port=5000-5001;ttl=16\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.ucTransMulticast, 1);
             EXPECT_STREQ(w.acDestination, "232.1.2.3");
             EXPECT_EQ(w.usPort, 5000);
             EXPECT_EQ(w.iTtl, 16);
         }},
        {0, "Transport: RTP/AVP;unicast;client_port=5000-5001;source=10.0.0.9;server_port=6970-6971;ssrc=1A2B3C4D\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_STREQ(w.acSource, "10.0.0.9");
             EXPECT_EQ(w.usServerPort, 6970);
             EXPECT_EQ(w.ulSsrc, 0x1A2B3C4Du);
         }},
        {0, "Transport: RTP/AVP;destination=" + std::string(65, '1') + ";client_port=70000-70001\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_STREQ(w.acDestination, "");
             EXPECT_EQ(w.usClientPort, 0);
         }},
        {1, "Transport: rtp/avp;unicast\r\n", 1,   // profile names are case-sensitive
         [](const rtsp_workarea &w) { EXPECT_EQ(w.ucTransportKind, RTSP_TRANS_NONE); }},
        {1, "x-Transport-Options: late-tolerance=0.400000\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_DOUBLE_EQ(w.dTransportOptions, 0.4); }},
        {1, "x-Transport-Options: garbage\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_DOUBLE_EQ(w.dTransportOptions, 0.0); }},
        // Authentication headers are read on their side only.
        {1, "Authorization: Basic dmlld2VyOnNlY3JldA==\r\n", 1,
         [](const rtsp_workarea &w) {
             EXPECT_EQ(w.stAuth.iMode, RTSP_AUTH_BASIC);
             EXPECT_STREQ(w.stAuth.acBasic, "dmlld2VyOnNlY3JldA==");
         }},
        {1, "Authorization: Basic " + std::string(89, 'Q') + "\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_STREQ(w.stAuth.acBasic, ""); }},
        {0, "Authorization: Basic dmlld2VyOnNlY3JldA==\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_EQ(w.stAuth.iMode, RTSP_AUTH_NONE); }},
        {1, "Authorization: NTLM abc\r\n", 1, [](const rtsp_workarea &w) { EXPECT_EQ(w.stAuth.iMode, RTSP_AUTH_OTHER); }},
        {1, "Authorization: \r\n", 1, [](const rtsp_workarea &w) { EXPECT_EQ(w.stAuth.iMode, RTSP_AUTH_NONE); }},
        {1,
         "Authorization: Digest username=\"viewer\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://h/s\", "
         "response=\"6629fae49393a05397450978507c4ef1\", algorithm=\"MD5\", qop=auth, nc=0000000a, cnonce=\"c,n\", "
         "opaque=\"op\"\r\n",
         1,
         [](const rtsp_workarea &w) {
             const rtsp_auth_info &a = w.stAuth;
             EXPECT_EQ(a.iMode, RTSP_AUTH_DIGEST);
             EXPECT_STREQ(a.acAnsUser, "viewer");
             EXPECT_STREQ(a.acAnsRealm, "cam");
             EXPECT_STREQ(a.acAnsNonce, "abc");
             EXPECT_STREQ(a.acAnsUri, "rtsp://h/s");
             EXPECT_EQ(std::strlen(a.acAnsResponse), 32u);
             EXPECT_EQ(a.iAnsAlgorithm, RTSP_AUTH_ALG_MD5);   // quoted algorithm still understood
             EXPECT_EQ(a.iAnsQop, 1);
             EXPECT_EQ(a.ulNonceCount, 10u);
             EXPECT_STREQ(a.acAnsCnonce, "c,n");   // ',' inside quotes does not split
             EXPECT_STREQ(a.acAnsOpaque, "op");
         }},
        {0, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth,auth-int\", algorithm=MD5-sess, "
            "stale=TRUE, domain=\"/a /b\", opaque=\"o\"\r\n",
         1,
         [](const rtsp_workarea &w) {
             const rtsp_auth_info &a = w.stAuth;
             EXPECT_EQ(a.iMode, RTSP_AUTH_DIGEST);
             EXPECT_STREQ(a.acRealm, "cam");
             EXPECT_STREQ(a.acNonce, "n1");
             EXPECT_EQ(a.ucQop, RTSP_AUTH_QOP_AUTH | RTSP_AUTH_QOP_AUTH_INT);
             EXPECT_EQ(a.iAlgorithm, RTSP_AUTH_ALG_MD5_SESS);
             EXPECT_EQ(a.iStale, 2);
             EXPECT_STREQ(a.aacDomain[0], "/a");
             EXPECT_STREQ(a.aacDomain[1], "/b");
             EXPECT_STREQ(a.acOpaque, "o");
             EXPECT_EQ(a.ulNonceCount, 1u);
         }},
        {1, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_EQ(w.stAuth.iMode, RTSP_AUTH_NONE); }},
        {0, "WWW-Authenticate: Basic realm=\"/\"\r\n", 1,
         [](const rtsp_workarea &w) { EXPECT_EQ(w.stAuth.iMode, RTSP_AUTH_BASIC); }},
    };
    for (const auto &stCase : vCases) {
        auto pstWork = new_work(stCase.ucState);
        EXPECT_EQ(parse_header(pstWork.get(), stCase.stLine), stCase.iExpect) << shown(stCase.stLine);
        if (stCase.fCheck) {
            SCOPED_TRACE(shown(stCase.stLine));
            stCase.fCheck(*pstWork);
        }
        rtsp_rtp_info_clear(pstWork.get());
    }
}

TEST(RtspHeaderLine, TransportKindIsKeptOnceSet)
{
    auto pstWork = new_work(1);
    EXPECT_EQ(parse_header(pstWork.get(), "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"), 1);
    EXPECT_EQ(parse_header(pstWork.get(), "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"), 1);
    EXPECT_EQ(pstWork->ucTransportKind, RTSP_TRANS_TCP);
    pstWork->ucTransportKind = RTSP_TRANS_HTTP;   // a tunnel connection stays a tunnel
    EXPECT_EQ(parse_header(pstWork.get(), "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"), 1);
    EXPECT_EQ(pstWork->ucTransportKind, RTSP_TRANS_HTTP);
}

TEST(RtspHeaderLine, RtpInfoEntriesReplaceTheList)
{
    auto pstWork = new_work(0);
    EXPECT_EQ(parse_header(pstWork.get(), "RTP-Info: url=rtsp://h/s/old;seq=9\r\n"), 1);
    EXPECT_EQ(parse_header(pstWork.get(),
                           "RTP-Info: url=rtsp://h/s/trackID=1;seq=17;rtptime=4294967295,"
                           "url=trackID=2;seq=5;rtptime=100,junk\r\n"),
              1);
    ASSERT_EQ(pstWork->stRtpInfo.count, 2);
    auto *pstFirst = reinterpret_cast<rtsp_rtp_info *>(pstWork->stRtpInfo.first);
    auto *pstSecond = reinterpret_cast<rtsp_rtp_info *>(pstFirst->stLink.next);
    EXPECT_STREQ(pstFirst->acUrl, "rtsp://h/s/trackID=1");
    EXPECT_EQ(pstFirst->iSeq, 17);
    EXPECT_EQ(pstFirst->ulRtpTime, 4294967295u);
    EXPECT_STREQ(pstSecond->acUrl, "trackID=2");
    EXPECT_EQ(pstSecond->ulRtpTime, 100u);
    rtsp_rtp_info_clear(pstWork.get());
    EXPECT_EQ(pstWork->stRtpInfo.count, 0);
}

TEST(RtspHeaderLine, ListTakesThirtyTwoHeadersAndRefusesTheNext)
{
    auto pstWork = new_work(1);
    rtsp_header_list stList{};
    rtsp_header_init(&stList);
    for (int i = 0; i < RTSP_MAX_HEADERS; i++) {
        EXPECT_EQ(parse_header(pstWork.get(), "X-H" + std::to_string(i) + ": v\r\n", &stList), 1);
    }
    EXPECT_EQ(parse_header(pstWork.get(), "CSeq: 5\r\n", &stList), -2);
    EXPECT_EQ(pstWork->iCSeq, 0);   // refused before it was read
    EXPECT_EQ(parse_header(pstWork.get(), "\r\n", &stList), 0);
    EXPECT_EQ(stList.stQueue.count, RTSP_MAX_HEADERS);
    rtsp_header_node *pstNode = rtsp_header_get_next(&stList, nullptr);
    ASSERT_NE(pstNode, nullptr);
    EXPECT_STREQ(pstNode->pcName, "X-H0");   // the name as received
    rtsp_header_destroy(&stList);
}

TEST(RtspHeaderList, SetDeleteAndLines)
{
    rtsp_header_list stList{};
    rtsp_header_init(&stList);
    char acBuf[256];
    EXPECT_EQ(rtsp_header_make_lines(&stList, acBuf, sizeof(acBuf)), 0);
    EXPECT_EQ(rtsp_header_set(&stList, "Server", "Linux/6 Vy-ORB"), 0);
    EXPECT_EQ(rtsp_header_set(&stList, "Session\r\n", "abc\r\nInjected: yes"), 0);
    EXPECT_EQ(rtsp_header_set(&stList, "Empty", ""), 0);
    EXPECT_EQ(rtsp_header_set(&stList, "\r\n", "v"), -1);
    EXPECT_EQ(rtsp_header_set(&stList, nullptr, "v"), -1);
    EXPECT_EQ(rtsp_header_set(nullptr, "n", "v"), -1);
    const std::string stExpect = "Server: Linux/6 Vy-ORB\r\nSession: abc\r\nEmpty:\r\n";
    EXPECT_EQ(rtsp_header_make_lines(&stList, acBuf, sizeof(acBuf)), static_cast<int>(stExpect.size()));
    EXPECT_EQ(std::string(acBuf), stExpect);
    // A line that would reach the buffer size is refused.
    EXPECT_EQ(rtsp_header_make_lines(&stList, acBuf, static_cast<int>(stExpect.size())), -1);
    EXPECT_EQ(rtsp_header_make_lines(&stList, acBuf, static_cast<int>(stExpect.size()) + 1),
              static_cast<int>(stExpect.size()));
    EXPECT_EQ(rtsp_header_delete(&stList, "session"), 0);
    EXPECT_EQ(rtsp_header_delete(&stList, "Session"), -1);
    EXPECT_EQ(rtsp_header_make_lines(&stList, acBuf, sizeof(acBuf)), static_cast<int>(std::strlen("Server: Linux/6 Vy-ORB\r\nEmpty:\r\n")));
    // The tail can be deleted and the list still appends after the new tail.
    EXPECT_EQ(rtsp_header_delete(&stList, "Empty"), 0);
    EXPECT_EQ(rtsp_header_set(&stList, "CSeq", "3"), 0);
    EXPECT_EQ(rtsp_header_make_lines(&stList, acBuf, sizeof(acBuf)), static_cast<int>(std::strlen("Server: Linux/6 Vy-ORB\r\nCSeq: 3\r\n")));
    EXPECT_STREQ(acBuf, "Server: Linux/6 Vy-ORB\r\nCSeq: 3\r\n");
    rtsp_header_destroy(&stList);
    EXPECT_EQ(rtsp_header_get_next(&stList, nullptr), nullptr);
    rtsp_header_destroy(nullptr);
}

TEST(RtspStatusLineMake, TablesAndVersions)
{
    char acLine[RTSP_STATUS_LINE_MAX];
    struct Case {
        int iCode;
        int iProto;
        const char *pcExpect;
    };
    const Case astCases[] = {
        {454, RTSP_PROTO_RTSP, "RTSP/1.0 454 Session Not Found\r\n"},
        {200, RTSP_PROTO_RTSP, "RTSP/1.0 200 OK\r\n"},
        {551, RTSP_PROTO_RTSP, "RTSP/1.0 551 Option not supported\r\n"},
        {200, HTTP_VERSION_10, "HTTP/1.0 200 OK\r\n"},
        {415, HTTP_VERSION_11, "HTTP/1.1 415 Unsupported Media Type\r\n"},
        {203, 0, "HTTP/1.1 203 Non-Authoratative Information\r\n"},
        {250, HTTP_VERSION_10, nullptr},   // RTSP-only code
        {307, RTSP_PROTO_RTSP, nullptr},   // HTTP-only code
        {999, RTSP_PROTO_RTSP, nullptr},
        {0, RTSP_PROTO_RTSP, nullptr},
    };
    for (const auto &stCase : astCases) {
        int iRet = rtsp_status_line_make(stCase.iCode, stCase.iProto, acLine, sizeof(acLine));
        if (stCase.pcExpect == nullptr) {
            EXPECT_EQ(iRet, -1) << stCase.iCode;
        } else {
            EXPECT_EQ(iRet, static_cast<int>(std::strlen(stCase.pcExpect)));
            EXPECT_STREQ(acLine, stCase.pcExpect);
        }
    }
    EXPECT_EQ(rtsp_status_line_make(200, RTSP_PROTO_RTSP, nullptr, 10), -1);
    EXPECT_EQ(rtsp_status_line_make(200, RTSP_PROTO_RTSP, acLine, 17), -1);   // 17 characters need 18 bytes
    int iRows = 0;
    while (http_respline_list[iRows].iCode != 0) {
        iRows++;
    }
    EXPECT_EQ(iRows, 43);
}

TEST(RtspHeaderCharCheck, PrintableTabCrLfOnly)
{
    for (int c = 0; c < 256; c++) {
        bool bOk = (c >= 32 && c <= 126) || c == '\t' || c == '\r' || c == '\n';
        EXPECT_EQ(rtsp_header_char_check(c), bOk ? 0 : -1) << c;
    }
}

TEST(RtspWorkarea, InitClearsMessageFieldsAndKeepsConnectionState)
{
    auto pstWork = new_work(2);
    std::strcpy(pstWork->acSessionId, "0123456789abcdef");
    std::strcpy(pstWork->acContentBase, "rtsp://h/s");
    pstWork->iCSeq = 9;
    pstWork->ucTransportKind = RTSP_TRANS_TCP;
    parse_header(pstWork.get(), "Transport: RTP/AVP/TCP;interleaved=4-5;ssrc=01020304\r\n");
    parse_header(pstWork.get(), "Session: abc;timeout=9\r\n");
    parse_header(pstWork.get(), "Range: npt=3-4\r\n");
    parse_header(pstWork.get(), "Accept: */*\r\n");
    rtsp_workarea_init(pstWork.get());
    EXPECT_EQ(pstWork->usClientPort, 0);
    EXPECT_EQ(pstWork->ulSsrc, 0u);
    EXPECT_STREQ(pstWork->acSession, "");
    EXPECT_EQ(pstWork->iSessionTimeoutRecv, 0);
    EXPECT_EQ(pstWork->iRangeKind, RTSP_RANGE_NONE);
    EXPECT_DOUBLE_EQ(pstWork->dNptStart, -1.0);
    EXPECT_DOUBLE_EQ(pstWork->dNptEnd, -1.0);
    EXPECT_STREQ(pstWork->acAccept, "");
    EXPECT_STREQ(pstWork->acSessionId, "0123456789abcdef");
    EXPECT_STREQ(pstWork->acContentBase, "rtsp://h/s");
    EXPECT_EQ(pstWork->iCSeq, 9);
    EXPECT_EQ(pstWork->ucState, 2);
    EXPECT_EQ(pstWork->ucTransportKind, RTSP_TRANS_TCP);
}

TEST(RtspSessionId, SixteenRandomHexDigits)
{
    ASSERT_EQ(os_cre_disp(), 0);   // the fallback generator takes the dispatch lock
    char acA[RTSP_SESSION_MAX];
    char acB[RTSP_SESSION_MAX];
    ASSERT_EQ(rtsp_session_id_create(acA), 0);
    ASSERT_EQ(rtsp_session_id_create(acB), 0);
    EXPECT_EQ(std::strlen(acA), 16u);
    EXPECT_EQ(std::strspn(acA, "0123456789abcdef"), 16u);
    EXPECT_STRNE(acA, acB);
    EXPECT_EQ(rtsp_session_id_create(nullptr), -1);
    os_del_disp();
}

TEST(HttpHeaderLine, TunnelHeadersAndReplyHolder)
{
    http_workarea stHttp{};
    auto parse = [&](const std::string &st) {
        return run_parse([&](char *pc, int iLen) { return http_header_parse(&stHttp, pc, iLen); }, st);
    };
    EXPECT_EQ(parse("x-sessioncookie: f5639015432fba81\r\n"), 1);
    EXPECT_EQ(parse("Accept: application/x-rtsp-tunnelled\r\n"), 1);
    EXPECT_EQ(parse("Content-Type: application/x-rtsp-tunnelled\r\n"), 1);
    EXPECT_EQ(parse("Pragma: no-cache\r\n"), 1);
    EXPECT_EQ(parse("Cache-Control: no-cache\r\n"), 1);
    EXPECT_EQ(parse("Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n"), 1);
    EXPECT_EQ(parse("X-Server-IP-Address: " + std::string(64, '1') + "\r\n"), 1);
    EXPECT_EQ(parse("Accept: " + std::string(64, 'a') + "\r\n"), 1);   // too long: kept as it was
    EXPECT_EQ(parse("bogus line\r\n"), -1);
    EXPECT_EQ(parse("\r\n"), 0);
    EXPECT_STREQ(stHttp.acCookie, "f5639015432fba81");
    EXPECT_STREQ(stHttp.acAccept, "application/x-rtsp-tunnelled");
    EXPECT_STREQ(stHttp.acContentType, "application/x-rtsp-tunnelled");
    EXPECT_STREQ(stHttp.acPragma, "no-cache");
    EXPECT_STREQ(stHttp.acCacheControl, "no-cache");
    EXPECT_STREQ(stHttp.acExpires, "Sun, 9 Jan 1972 00:00:00 GMT");
    EXPECT_EQ(std::strlen(stHttp.acServerIp), 64u);

    EXPECT_EQ(parse("X-REPLYSOCK: -3\r\n"), -1);
    EXPECT_EQ(parse("X-REPLYSOCK: none\r\n"), -1);
    EXPECT_EQ(stHttp.pstReplyHolder, nullptr);
    EXPECT_EQ(parse("X-REPLYSOCK: 17\r\n"), 1);
    EXPECT_EQ(parse("X-ReplySock: 18\r\n"), 1);   // a second line replaces the first holder
    ASSERT_NE(stHttp.pstReplyHolder, nullptr);
    EXPECT_EQ(stHttp.pstReplyHolder->iSock, 18);
    EXPECT_EQ(stHttp.pstReplyHolder->iFamily, 0);
    EXPECT_NE(stHttp.pstReplyHolder->pstSendLock, nullptr);

    http_workarea_init(&stHttp);
    EXPECT_STREQ(stHttp.acAccept, "");
    EXPECT_STREQ(stHttp.acServerIp, "");
    EXPECT_STREQ(stHttp.acCookie, "f5639015432fba81");   // kept: it pairs the tunnel
    EXPECT_NE(stHttp.pstReplyHolder, nullptr);
    rtsp_conn_destroy(stHttp.pstReplyHolder);
}

// --- requests captured from real clients ---------------------------------------------------------

namespace {

struct Captured {
    std::string stName;     // file name
    std::string stMethod;   // from the file name
    std::string stText;
};

std::vector<Captured> captured_requests()
{
    std::vector<Captured> v;
    const std::filesystem::path stDir = std::filesystem::path(QC_SOURCE_DIR) / "RTP_Library/tests/fixtures/rtsp";
    for (const auto &stEntry : std::filesystem::directory_iterator(stDir)) {
        const std::string stName = stEntry.path().filename().string();
        if (stEntry.path().extension() != ".txt") {
            continue;
        }
        std::ifstream stIn(stEntry.path(), std::ios::binary);
        std::stringstream stSs;
        stSs << stIn.rdbuf();
        std::string stMethod = stEntry.path().stem().string();
        stMethod = stMethod.substr(stMethod.find_last_of('_') + 1);
        if (stMethod == "PARAMETER") {   // SET_PARAMETER / GET_PARAMETER
            stMethod = stName.substr(0, stName.rfind("_PARAMETER"));
            stMethod = stMethod.substr(stMethod.find_last_of('_') + 1) + "_PARAMETER";
        }
        v.push_back({stName, stMethod, stSs.str()});
    }
    return v;
}

std::vector<std::string> split_lines(const std::string &stText)
{
    std::vector<std::string> v;
    size_t ulPos = 0;
    while (ulPos < stText.size()) {
        size_t ulEnd = stText.find('\n', ulPos);
        if (ulEnd == std::string::npos) {
            v.push_back(stText.substr(ulPos));
            break;
        }
        v.push_back(stText.substr(ulPos, ulEnd - ulPos + 1));
        ulPos = ulEnd + 1;
    }
    return v;
}

int method_code(const std::string &stMethod)
{
    static const char *const apc[] = {"DESCRIBE", "ANNOUNCE", "GET_PARAMETER", "OPTIONS", "PAUSE", "PLAY",
                                      "RECORD", "REDIRECT", "SETUP", "SET_PARAMETER", "TEARDOWN"};
    for (int i = 0; i < 11; i++) {
        if (stMethod == apc[i]) {
            return i;
        }
    }
    if (stMethod == "GET") {
        return HTTP_METHOD_GET;
    }
    if (stMethod == "POST") {
        return HTTP_METHOD_POST;
    }
    return -100;
}

}  // namespace

TEST(RtspCapturedRequests, EveryClientRequestParses)
{
    const auto vRequests = captured_requests();
    ASSERT_GE(vRequests.size(), 20u);
    int iSetupUdp = 0, iSetupTcp = 0, iPlayOnBase = 0, iTunnel = 0;
    for (const auto &stReq : vRequests) {
        SCOPED_TRACE(stReq.stName);
        const auto vLines = split_lines(stReq.stText);
        ASSERT_GE(vLines.size(), 2u);
        const int iCode = method_code(stReq.stMethod);
        if (iCode >= HTTP_METHOD_GET) {
            http_workarea stHttp{};
            EXPECT_EQ(run_parse([&](char *pc, int iLen) { return http_request_parse(&stHttp, pc, iLen); }, vLines[0]),
                      iCode);
            size_t i = 1;
            for (; i < vLines.size(); i++) {
                int iRet = run_parse([&](char *pc, int iLen) { return http_header_parse(&stHttp, pc, iLen); }, vLines[i]);
                if (iRet == 0) {
                    break;
                }
                EXPECT_EQ(iRet, 1) << vLines[i];
            }
            EXPECT_LT(i, vLines.size());
            EXPECT_EQ(std::strlen(stHttp.acCookie), 16u);
            EXPECT_STREQ(iCode == HTTP_METHOD_GET ? stHttp.acAccept : stHttp.acContentType,
                         "application/x-rtsp-tunnelled");
            iTunnel++;
            continue;
        }
        auto pstWork = new_work(1);
        rtsp_header_list stList{};
        rtsp_header_init(&stList);
        EXPECT_EQ(run_parse([&](char *pc, int iLen) { return rtsp_request_parse(pstWork.get(), pc, iLen); }, vLines[0]),
                  iCode);
        size_t i = 1;
        for (; i < vLines.size(); i++) {
            int iRet = parse_header(pstWork.get(), vLines[i], &stList);
            if (iRet == 0) {
                break;
            }
            EXPECT_EQ(iRet, 1) << shown(vLines[i]);
        }
        EXPECT_LT(i, vLines.size()) << "no empty line";
        EXPECT_GT(pstWork->iCSeq, 0);
        EXPECT_EQ(pstWork->iContentLength, 0);
        EXPECT_EQ(pstWork->acUrl[std::strlen(pstWork->acUrl) - 1] == '/', false);
        if (iCode == RTSP_METHOD_SETUP) {
            if (pstWork->ucTransportKind == RTSP_TRANS_UDP) {
                EXPECT_GT(pstWork->usClientPort, 1023);
                iSetupUdp++;
            } else {
                EXPECT_EQ(pstWork->ucTransportKind, RTSP_TRANS_TCP);
                iSetupTcp++;
            }
        }
        if (iCode == RTSP_METHOD_PLAY && vLines[0].find("/stream/ RTSP") != std::string::npos) {
            EXPECT_EQ(std::string(pstWork->acUrl).substr(std::strlen(pstWork->acUrl) - 7), "/stream");
            iPlayOnBase++;
        }
        if (iCode == RTSP_METHOD_PLAY || iCode == RTSP_METHOD_TEARDOWN) {
            EXPECT_STREQ(pstWork->acSession, "1234abcd5678ef00");
        }
        rtsp_header_destroy(&stList);
    }
    EXPECT_GE(iSetupUdp, 2);
    EXPECT_GE(iSetupTcp, 2);
    EXPECT_GE(iPlayOnBase, 1);
    EXPECT_EQ(iTunnel, 2);
}
