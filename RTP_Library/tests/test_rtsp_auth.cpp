// Basic and Digest authentication: credentials both ways, Digest responses against MD5 computed
// independently (coreutils md5sum), the exact WWW-Authenticate and Authorization texts, the
// server checks on answers captured from ffmpeg, GStreamer (RFC 2069 form) and curl, nonce
// counting, replay refusal and the clearing of credentials.
//
// Secrets (passwords, Basic credential text, Digest responses) are compared with EXPECT_TRUE so
// that a failing test never prints them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "rtsp_analyze.h"
#include "rtsp_auth.h"
#include "wrapper_sys.h"

namespace {

// MD5 of a text as 32 lower-case hex digits, computed by md5sum (not by the library's MD5).
std::string md5sum(const std::string &stText)
{
    char acPath[] = "/tmp/qc_md5_XXXXXX";
    int iFd = mkstemp(acPath);
    if (iFd < 0) {
        return "";
    }
    bool bOk = write(iFd, stText.data(), stText.size()) == static_cast<ssize_t>(stText.size());
    close(iFd);
    std::string stOut;
    if (bOk) {
        std::string stCmd = std::string("md5sum ") + acPath;
        if (FILE *pf = popen(stCmd.c_str(), "r")) {
            char acBuf[64] = {};
            if (fgets(acBuf, sizeof(acBuf), pf) != nullptr) {
                stOut.assign(acBuf, 32);
            }
            pclose(pf);
        }
    }
    unlink(acPath);
    return stOut;
}

std::string expected_response(const std::string &stUser, const std::string &stRealm, const std::string &stPassword,
                              const std::string &stMethod, const std::string &stUri, const std::string &stNonce,
                              bool bSess, int iQop, unsigned uNc, const std::string &stCnonce)
{
    std::string stHa1 = md5sum(stUser + ":" + stRealm + ":" + stPassword);
    if (bSess) {
        stHa1 = md5sum(stHa1 + ":" + stNonce + ":" + stCnonce);
    }
    std::string stHa2 = md5sum(stMethod + ":" + stUri);
    if (iQop == 1) {
        char acNc[9];
        snprintf(acNc, sizeof(acNc), "%08x", uNc);
        return md5sum(stHa1 + ":" + stNonce + ":" + acNc + ":" + stCnonce + ":auth:" + stHa2);
    }
    return md5sum(stHa1 + ":" + stNonce + ":" + stHa2);
}

int parse_header(rtsp_workarea *pstWork, const std::string &stLine)
{
    std::vector<char> v(stLine.begin(), stLine.end());
    v.push_back('\0');
    return rtsp_header_parse(pstWork, v.data(), static_cast<int>(stLine.size()), nullptr);
}

std::unique_ptr<rtsp_workarea> new_work(uint8_t ucState)
{
    auto pst = std::make_unique<rtsp_workarea>();
    pst->ucState = ucState;
    rtsp_workarea_init(pst.get());
    return pst;
}

bool all_zero(const char *pc, size_t ul)
{
    for (size_t i = 0; i < ul; i++) {
        if (pc[i] != 0) {
            return false;
        }
    }
    return true;
}

class RtspAuth : public ::testing::Test {
protected:
    // create_uuid (fresh cnonce) draws under the dispatch lock.
    static void SetUpTestSuite() { ASSERT_EQ(os_cre_disp(), 0); }
    static void TearDownTestSuite() { os_del_disp(); }
};

}  // namespace

TEST_F(RtspAuth, BasicCredentialsBothWays)
{
    char acCred[RTSP_AUTH_BASIC_MAX];
    char acUser[RTSP_AUTH_NAME_MAX];
    char acPass[RTSP_AUTH_NAME_MAX];
    ASSERT_EQ(rtsp_auth_basic_base64enc(acCred, "viewer", "secret"), 0);
    EXPECT_TRUE(std::string(acCred) == "dmlld2VyOnNlY3JldA==");
    ASSERT_EQ(rtsp_auth_basic_base64dec(acCred, acUser, acPass), 0);
    EXPECT_STREQ(acUser, "viewer");
    EXPECT_TRUE(std::string(acPass) == "secret");

    const std::string st32(32, 'u');
    const std::string st33(33, 'u');
    EXPECT_EQ(rtsp_auth_basic_base64enc(acCred, st32.c_str(), st32.c_str()), 0);
    EXPECT_EQ(std::strlen(acCred), 88u);
    EXPECT_EQ(rtsp_auth_basic_base64dec(acCred, acUser, acPass), 0);
    EXPECT_EQ(rtsp_auth_basic_base64enc(acCred, st33.c_str(), "p"), -1);
    EXPECT_EQ(rtsp_auth_basic_base64enc(acCred, "u", st33.c_str()), -1);
    EXPECT_EQ(rtsp_auth_basic_base64enc(nullptr, "u", "p"), -1);
    // "uuu...(33):p" encoded by hand: the decoder refuses the over-long user.
    EXPECT_EQ(rtsp_auth_basic_base64dec("dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dTpw", acUser, acPass), -1);
    // No ':' gives the whole text as user and an empty password; a ':' in the password stays.
    EXPECT_EQ(rtsp_auth_basic_base64dec("dmlld2Vy", acUser, acPass), 0);   // "viewer"
    EXPECT_STREQ(acUser, "viewer");
    EXPECT_STREQ(acPass, "");
    EXPECT_EQ(rtsp_auth_basic_base64dec("YTpiOmM=", acUser, acPass), 0);   // "a:b:c"
    EXPECT_STREQ(acUser, "a");
    EXPECT_TRUE(std::string(acPass) == "b:c");
    EXPECT_EQ(rtsp_auth_basic_base64dec(std::string(89, 'Q').c_str(), acUser, acPass), -1);
    EXPECT_EQ(rtsp_auth_basic_base64dec(nullptr, acUser, acPass), -1);
}

TEST_F(RtspAuth, DigestResponseMatchesIndependentMd5)
{
    // The oracle itself reproduces the example of RFC 2617 section 3.5.
    EXPECT_TRUE(expected_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                  "dcd98b7102dd2f0e8b11d0f600bfb0c093", false, 1, 1, "0a4f113b") ==
                "6629fae49393a05397450978507c4ef1");
    struct Case {
        int iMethod;
        const char *pcMethod;
        int iAlgorithm;
        int iQop;
        unsigned uNc;
        const char *pcCnonce;
    };
    const Case astCases[] = {
        {RTSP_METHOD_DESCRIBE, "DESCRIBE", RTSP_AUTH_ALG_NONE, 0, 0, ""},          // RFC 2069 form
        {RTSP_METHOD_SETUP, "SETUP", RTSP_AUTH_ALG_MD5, 0, 0, ""},
        {RTSP_METHOD_PLAY, "PLAY", RTSP_AUTH_ALG_MD5, 1, 1, "0a4f113b"},
        {RTSP_METHOD_TEARDOWN, "TEARDOWN", RTSP_AUTH_ALG_MD5, 1, 0x1a, "OWRmMTU2NmVmMjg2YzMxNDFlMWIyNWU2ZGY4NWZlOTE="},
        {RTSP_METHOD_OPTIONS, "OPTIONS", RTSP_AUTH_ALG_MD5_SESS, 1, 2, "0a4f113b"},
        {RTSP_METHOD_SET_PARAMETER, "SET_PARAMETER", RTSP_AUTH_ALG_MD5_SESS, 0, 0, "c"},
        {RTSP_METHOD_GET_PARAMETER, "GET_PARAMETER", RTSP_AUTH_ALG_NONE, 0, 0, ""},
    };
    for (const auto &stCase : astCases) {
        SCOPED_TRACE(stCase.pcMethod);
        rtsp_auth_info stAuth{};
        std::strcpy(stAuth.acAnsRealm, "testrealm@host.com");
        std::strcpy(stAuth.acAnsNonce, "dcd98b7102dd2f0e8b11d0f600bfb0c0");
        std::strcpy(stAuth.acAnsUri, "rtsp://192.0.2.1/stream/trackID=1");
        std::strcpy(stAuth.acAnsCnonce, stCase.pcCnonce);
        stAuth.iDigestMethod = stCase.iMethod;
        stAuth.iAnsAlgorithm = stCase.iAlgorithm;
        stAuth.iAnsQop = stCase.iQop;
        stAuth.ulNonceCount = stCase.uNc;
        char acOut[33];
        ASSERT_EQ(rtsp_auth_digest_response_val_create(&stAuth, "Mufasa", "Circle Of Life", acOut), 0);
        const std::string stExpect =
            expected_response("Mufasa", "testrealm@host.com", "Circle Of Life", stCase.pcMethod, stAuth.acAnsUri,
                              stAuth.acAnsNonce, stCase.iAlgorithm == RTSP_AUTH_ALG_MD5_SESS, stCase.iQop, stCase.uNc,
                              stCase.pcCnonce);
        ASSERT_EQ(stExpect.size(), 32u);
        EXPECT_TRUE(stExpect == acOut);
    }
    rtsp_auth_info stAuth{};
    char acOut[33];
    stAuth.iAnsQop = 2;   // auth-int: refused, never answered in the plain form
    EXPECT_EQ(rtsp_auth_digest_response_val_create(&stAuth, "u", "p", acOut), -1);
    stAuth.iAnsQop = 0;
    stAuth.iDigestMethod = 11;
    EXPECT_EQ(rtsp_auth_digest_response_val_create(&stAuth, "u", "p", acOut), -1);
    stAuth.iDigestMethod = -1;
    EXPECT_EQ(rtsp_auth_digest_response_val_create(&stAuth, "u", "p", acOut), -1);
    EXPECT_EQ(rtsp_auth_digest_response_val_create(nullptr, "u", "p", acOut), -1);
}

TEST_F(RtspAuth, WwwAuthenticateTextForEveryChallenge)
{
    struct Case {
        int iMode;
        int iAlgorithm;
        uint8_t ucQop;
        const char *pcOpaque;
        int iStale;
        std::vector<std::string> vDomains;
        const char *pcExpect;   // NULL: result 1, nothing written
    };
    const std::vector<Case> vCases = {
        {RTSP_AUTH_BASIC, 0, 0, "", 0, {}, "WWW-Authenticate: Basic realm=\"/\"\r\n"},
        {RTSP_AUTH_DIGEST, 0, 0, "", 0, {}, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\"\r\n"},
        {RTSP_AUTH_DIGEST, RTSP_AUTH_ALG_MD5, RTSP_AUTH_QOP_AUTH, "", 0, {},
         "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\", algorithm=MD5, qop=\"auth\"\r\n"},
        {RTSP_AUTH_DIGEST, RTSP_AUTH_ALG_MD5_SESS, RTSP_AUTH_QOP_AUTH_INT, "", 1, {},
         "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\", algorithm=MD5-sess, qop=\"auth-int\", stale=false\r\n"},
        {RTSP_AUTH_DIGEST, RTSP_AUTH_ALG_MD5, RTSP_AUTH_QOP_AUTH | RTSP_AUTH_QOP_AUTH_INT, "5ccc069c", 2, {"/a"},
         "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\", algorithm=MD5, qop=\"auth,auth-int\", "
         "opaque=\"5ccc069c\", stale=true, domain=\"/a\"\r\n"},
        {RTSP_AUTH_DIGEST, 0, 0, "o", 0, {"", "rtsp://h/a", "", "/b"},
         "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\", opaque=\"o\", domain=\"rtsp://h/a /b\"\r\n"},
        {RTSP_AUTH_NONE, 0, 0, "", 0, {}, nullptr},
        {RTSP_AUTH_OTHER, 0, 0, "", 0, {}, nullptr},
    };
    for (const auto &stCase : vCases) {
        rtsp_auth_info stAuth{};
        stAuth.iMode = stCase.iMode;
        std::strcpy(stAuth.acRealm, "cam");
        std::strcpy(stAuth.acNonce, "n0");
        stAuth.iAlgorithm = stCase.iAlgorithm;
        stAuth.ucQop = stCase.ucQop;
        std::strcpy(stAuth.acOpaque, stCase.pcOpaque);
        stAuth.iStale = stCase.iStale;
        for (size_t i = 0; i < stCase.vDomains.size(); i++) {
            std::strcpy(stAuth.aacDomain[i], stCase.vDomains[i].c_str());
        }
        char acOut[RTSP_AUTH_WWW_BUF];
        int iRet = rtsp_auth_authenticate_header_create(&stAuth, acOut, sizeof(acOut));
        if (stCase.pcExpect == nullptr) {
            EXPECT_EQ(iRet, 1);
            continue;
        }
        ASSERT_EQ(iRet, 0);
        EXPECT_STREQ(acOut, stCase.pcExpect);
        // Exactly the text and its NUL fit; one byte less does not.
        const int iNeed = static_cast<int>(std::strlen(stCase.pcExpect)) + 1;
        EXPECT_EQ(rtsp_auth_authenticate_header_create(&stAuth, acOut, iNeed), 0);
        EXPECT_EQ(rtsp_auth_authenticate_header_create(&stAuth, acOut, iNeed - 1), -1);
    }
    rtsp_auth_info stAuth{};
    stAuth.iMode = RTSP_AUTH_BASIC;
    char acOut[8];
    EXPECT_EQ(rtsp_auth_authenticate_header_create(&stAuth, acOut, 0), -1);
    EXPECT_EQ(rtsp_auth_authenticate_header_create(nullptr, acOut, 8), -1);
}

TEST_F(RtspAuth, AuthorizationTextBasicAndDigestWithoutQop)
{
    auto pstWork = new_work(0);
    rtsp_auth_info &stAuth = pstWork->stAuth;
    std::strcpy(stAuth.acUser, "viewer");
    std::strcpy(stAuth.acPassword, "secret");
    ASSERT_EQ(rtsp_auth_basic_base64enc(stAuth.acBasic, "viewer", "secret"), 0);
    char acOut[1024];
    int iSize = sizeof(acOut);
    EXPECT_EQ(rtsp_auth_authorization_header_create(&stAuth, "rtsp://h/s", RTSP_METHOD_DESCRIBE, acOut, &iSize), 1);

    ASSERT_EQ(parse_header(pstWork.get(), "WWW-Authenticate: Basic realm=\"/\"\r\n"), 1);
    iSize = sizeof(acOut);
    ASSERT_EQ(rtsp_auth_authorization_header_create(&stAuth, "rtsp://h/s", RTSP_METHOD_DESCRIBE, acOut, &iSize), 0);
    EXPECT_TRUE(std::string(acOut) == "Authorization: Basic dmlld2VyOnNlY3JldA==\r\n");
    EXPECT_EQ(iSize, static_cast<int>(std::strlen(acOut)));

    ASSERT_EQ(parse_header(pstWork.get(), "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\", opaque=\"xyz\"\r\n"), 1);
    iSize = sizeof(acOut);
    ASSERT_EQ(rtsp_auth_authorization_header_create(&stAuth, "rtsp://h/s/trackID=1", RTSP_METHOD_SETUP, acOut, &iSize), 0);
    const std::string stResponse = expected_response("viewer", "cam", "secret", "SETUP", "rtsp://h/s/trackID=1",
                                                     "abc123", false, 0, 0, "");
    const std::string stExpect =
        "Authorization: Digest username=\"viewer\", realm=\"cam\", nonce=\"abc123\", uri=\"rtsp://h/s/trackID=1\", "
        "opaque=\"xyz\", response=\"" + stResponse + "\"\r\n";
    EXPECT_TRUE(stExpect == acOut);
    EXPECT_EQ(iSize, static_cast<int>(stExpect.size()));

    // No room: refused, and the count does not move.
    const uint32_t ulNc = stAuth.ulNonceCount;
    iSize = static_cast<int>(stExpect.size());
    EXPECT_EQ(rtsp_auth_authorization_header_create(&stAuth, "rtsp://h/s/trackID=1", RTSP_METHOD_SETUP, acOut, &iSize), -1);
    EXPECT_EQ(stAuth.ulNonceCount, ulNc);
    iSize = sizeof(acOut);
    EXPECT_EQ(rtsp_auth_authorization_header_create(&stAuth, "rtsp://h/s", 11, acOut, &iSize), -1);
    EXPECT_EQ(rtsp_auth_authorization_header_create(&stAuth, nullptr, 0, acOut, &iSize), -1);
}

TEST_F(RtspAuth, AuthorizationWithQopCountsPerNonce)
{
    auto pstWork = new_work(0);
    rtsp_auth_info &stAuth = pstWork->stAuth;
    std::strcpy(stAuth.acUser, "viewer");
    std::strcpy(stAuth.acPassword, "Circle Of Life");
    ASSERT_EQ(parse_header(pstWork.get(), "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", "
                                          "algorithm=MD5-sess\r\n"),
              1);
    const std::regex stForm("Authorization: Digest username=\"viewer\", realm=\"cam\", nonce=\"(n[12])\", "
                            "uri=\"rtsp://h/s\", algorithm=MD5-sess, qop=\"auth\", nc=([0-9a-f]{8}), "
                            "cnonce=\"([0-9a-f]{32})\", response=\"([0-9a-f]{32})\"\r\n");
    auto build = [&](std::string *pstNonce, std::string *pstNc) {
        char acOut[1024];
        int iSize = sizeof(acOut);
        if (rtsp_auth_authorization_header_create(&stAuth, "rtsp://h/s", RTSP_METHOD_PLAY, acOut, &iSize) != 0) {
            return false;
        }
        std::smatch stM;
        std::string stText(acOut);
        if (!std::regex_match(stText, stM, stForm)) {
            return false;
        }
        *pstNonce = stM[1];
        *pstNc = stM[2];
        unsigned uNc = static_cast<unsigned>(std::stoul(stM[2], nullptr, 16));
        return stM[4] == expected_response("viewer", "cam", "Circle Of Life", "PLAY", "rtsp://h/s", stM[1], true, 1, uNc,
                                           stM[3]);
    };
    std::string stNonce, stNc;
    ASSERT_TRUE(build(&stNonce, &stNc));
    EXPECT_EQ(stNc, "00000001");
    ASSERT_TRUE(build(&stNonce, &stNc));
    EXPECT_EQ(stNc, "00000002");
    // The same nonce again (a stale=false re-challenge) keeps counting.
    ASSERT_EQ(parse_header(pstWork.get(), "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\", "
                                          "algorithm=MD5-sess\r\n"),
              1);
    ASSERT_TRUE(build(&stNonce, &stNc));
    EXPECT_EQ(stNc, "00000003");
    // A new nonce starts again at 1.
    ASSERT_EQ(parse_header(pstWork.get(), "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", "
                                          "algorithm=MD5-sess, stale=true\r\n"),
              1);
    ASSERT_TRUE(build(&stNonce, &stNc));
    EXPECT_EQ(stNonce, "n2");
    EXPECT_EQ(stNc, "00000001");
}

namespace {

struct CapturedAnswer {
    std::string stFile;
    int iMethod;
    std::string stRequestUri;
    std::string stAuthLine;
};

std::vector<CapturedAnswer> captured_answers()
{
    std::vector<CapturedAnswer> v;
    const auto stDir = std::filesystem::path(QC_SOURCE_DIR) / "RTP_Library/tests/fixtures/rtsp";
    for (const auto &stEntry : std::filesystem::directory_iterator(stDir)) {
        std::ifstream stIn(stEntry.path(), std::ios::binary);
        std::string stLine, stFirst, stAuth;
        while (std::getline(stIn, stLine)) {
            if (stFirst.empty()) {
                stFirst = stLine;
            }
            if (stLine.rfind("Authorization: Digest", 0) == 0) {
                stAuth = stLine + "\n";
            }
        }
        if (stAuth.empty()) {
            continue;
        }
        std::istringstream stSs(stFirst);
        std::string stMethod, stUri;
        stSs >> stMethod >> stUri;
        int iMethod = stMethod == "DESCRIBE" ? RTSP_METHOD_DESCRIBE
                      : stMethod == "OPTIONS" ? RTSP_METHOD_OPTIONS
                      : stMethod == "SETUP"   ? RTSP_METHOD_SETUP
                      : stMethod == "PLAY"    ? RTSP_METHOD_PLAY
                                              : RTSP_METHOD_TEARDOWN;
        if (stUri.size() > 1 && stUri.back() == '/') {
            stUri.pop_back();   // the engine stores the request URL without one trailing '/'
        }
        v.push_back({stEntry.path().filename().string(), iMethod, stUri, stAuth});
    }
    return v;
}

// A server work area that issued the capture script's challenge and parsed the answer line.
std::unique_ptr<rtsp_workarea> server_with_answer(const CapturedAnswer &stAns)
{
    auto pstWork = new_work(1);
    std::strcpy(pstWork->stAuth.acRealm, "cam");
    std::strcpy(pstWork->stAuth.acNonce, "dcd98b7102dd2f0e8b11d0f600bfb0c0");
    parse_header(pstWork.get(), stAns.stAuthLine);
    pstWork->stAuth.iDigestMethod = stAns.iMethod;
    pstWork->stAuth.iRequestMethod = stAns.iMethod;
    return pstWork;
}

}  // namespace

TEST_F(RtspAuth, ServerAcceptsCapturedClientAnswersAndRefusesReplay)
{
    const auto vAnswers = captured_answers();
    bool bGst = false, bFfmpeg = false, bCurl = false;
    for (const auto &stAns : vAnswers) {
        SCOPED_TRACE(stAns.stFile);
        auto pstWork = server_with_answer(stAns);
        rtsp_auth_info &stAuth = pstWork->stAuth;
        ASSERT_EQ(stAuth.iMode, RTSP_AUTH_DIGEST);
        EXPECT_EQ(rtsp_auth_digest_info_check(&stAuth, stAns.stRequestUri.c_str()), 0);
        EXPECT_EQ(rtsp_auth_check(&stAuth, "Circle Of Life wrong"), -1);
        EXPECT_EQ(rtsp_auth_check(&stAuth, "Circle Of Life"), 0);
        if (stAuth.iAnsQop == 1) {
            // The same answer again on this connection is a replay.
            EXPECT_EQ(rtsp_auth_check(&stAuth, "Circle Of Life"), -1);
            bFfmpeg |= stAns.stFile.rfind("ffmpeg", 0) == 0;
            bCurl |= stAns.stFile.rfind("curl", 0) == 0 && std::strlen(stAuth.acAnsCnonce) == 44;
        } else {
            bGst |= stAns.stFile.rfind("gst", 0) == 0;
        }
    }
    EXPECT_TRUE(bGst) << "GStreamer's RFC 2069 answer";
    EXPECT_TRUE(bFfmpeg) << "ffmpeg's qop=auth answer";
    EXPECT_TRUE(bCurl) << "curl's 44-character cnonce";
}

TEST_F(RtspAuth, ClientAnswersRoundTripThroughTheServerCheck)
{
    auto pstClient = new_work(0);
    std::strcpy(pstClient->stAuth.acUser, "viewer");
    std::strcpy(pstClient->stAuth.acPassword, "pw");
    ASSERT_EQ(parse_header(pstClient.get(), "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n9\", qop=\"auth\"\r\n"), 1);
    auto pstServer = new_work(1);
    std::strcpy(pstServer->stAuth.acRealm, "cam");
    std::strcpy(pstServer->stAuth.acNonce, "n9");
    std::vector<std::string> vLines;
    for (int i = 0; i < 3; i++) {
        char acOut[1024];
        int iSize = sizeof(acOut);
        ASSERT_EQ(rtsp_auth_authorization_header_create(&pstClient->stAuth, "rtsp://h/s", RTSP_METHOD_PLAY, acOut, &iSize), 0);
        vLines.push_back(acOut);
    }
    auto check = [&](const std::string &stLine) {
        parse_header(pstServer.get(), stLine);
        pstServer->stAuth.iDigestMethod = RTSP_METHOD_PLAY;
        return rtsp_auth_check(&pstServer->stAuth, "pw");
    };
    EXPECT_EQ(check(vLines[0]), 0);
    EXPECT_EQ(check(vLines[1]), 0);
    EXPECT_EQ(check(vLines[0]), -1);   // an older count
    EXPECT_EQ(check(vLines[1]), -1);   // the same count
    EXPECT_EQ(check(vLines[2]), 0);
    // An answer with auth-int is refused, not checked in the form without its body hash.
    std::string stInt = vLines[2];
    stInt.replace(stInt.find("qop=\"auth\""), 10, "qop=\"auth-int\"");
    EXPECT_EQ(check(stInt), -1);
    // qop=auth without cnonce is refused.
    EXPECT_EQ(check("Authorization: Digest username=\"viewer\", realm=\"cam\", nonce=\"n9\", uri=\"rtsp://h/s\", "
                    "qop=auth, nc=00000009, response=\"00000000000000000000000000000000\"\r\n"),
              -1);
}

TEST_F(RtspAuth, DigestInfoCheckBindsAnswerToChallengeAndRequest)
{
    struct Case {
        const char *pcRealm;
        const char *pcNonce;
        const char *pcAnsRealm;
        const char *pcAnsNonce;
        const char *pcAnsUri;
        const char *pcRequest;
        int iExpect;
    };
    const Case astCases[] = {
        {"cam", "n", "cam", "n", "rtsp://h/s", "rtsp://h/s", 0},
        {"cam", "n", "cam", "n", "rtsp://h/s/", "rtsp://h/s", 0},              // trailing '/' of the answer
        {"cam", "n", "cam", "n", "rtsp://h/s", "rtsp://h/s/trackID=1", 0},     // aggregate answer for a stream
        {"cam", "n", "cam", "n", "rtsp://h/s/trackID=1", "rtsp://h/s", -1},    // answer for more than was asked
        {"cam", "n", "cam", "n", "h/s", "rtsp://h/s", -1},                     // inside, but not a prefix
        {"cam", "n", "cam", "n", "", "rtsp://h/s", -1},
        {"cam", "n", "cam", "m", "rtsp://h/s", "rtsp://h/s", -1},
        {"cam", "n", "other", "n", "rtsp://h/s", "rtsp://h/s", -1},
        {"", "n", "", "n", "rtsp://h/s", "rtsp://h/s", -1},
        {"cam", "", "cam", "", "rtsp://h/s", "rtsp://h/s", -1},
    };
    for (const auto &stCase : astCases) {
        rtsp_auth_info stAuth{};
        std::strcpy(stAuth.acRealm, stCase.pcRealm);
        std::strcpy(stAuth.acNonce, stCase.pcNonce);
        std::strcpy(stAuth.acAnsRealm, stCase.pcAnsRealm);
        std::strcpy(stAuth.acAnsNonce, stCase.pcAnsNonce);
        std::strcpy(stAuth.acAnsUri, stCase.pcAnsUri);
        EXPECT_EQ(rtsp_auth_digest_info_check(&stAuth, stCase.pcRequest), stCase.iExpect)
            << stCase.pcAnsUri << " for " << stCase.pcRequest;
    }
    EXPECT_EQ(rtsp_auth_digest_info_check(nullptr, "x"), -1);
}

TEST_F(RtspAuth, BasicCheckAndCredentialsClearedAfterEveryRequest)
{
    for (const char *pcPassword : {"secret", "wrong"}) {
        auto pstWork = new_work(1);
        rtsp_auth_info &stAuth = pstWork->stAuth;
        ASSERT_EQ(parse_header(pstWork.get(), "Authorization: Basic dmlld2VyOnNlY3JldA==\r\n"), 1);
        ASSERT_EQ(rtsp_auth_basic_base64dec(stAuth.acBasic, stAuth.acUser, stAuth.acPassword), 0);
        const int iExpect = std::strcmp(pcPassword, "secret") == 0 ? 0 : -1;
        EXPECT_EQ(rtsp_auth_check(&stAuth, pcPassword), iExpect);
        rtsp_auth_request_clear(&stAuth);   // accepted or not
        EXPECT_EQ(stAuth.iMode, RTSP_AUTH_NONE);
        EXPECT_TRUE(all_zero(stAuth.acUser, sizeof(stAuth.acUser)));
        EXPECT_TRUE(all_zero(stAuth.acPassword, sizeof(stAuth.acPassword)));
        EXPECT_TRUE(all_zero(stAuth.acBasic, sizeof(stAuth.acBasic)));
        EXPECT_EQ(rtsp_auth_check(&stAuth, ""), -1);   // nothing left to match
    }
    rtsp_auth_info stAuth{};
    stAuth.iMode = RTSP_AUTH_OTHER;
    EXPECT_EQ(rtsp_auth_check(&stAuth, ""), -1);
    rtsp_auth_request_clear(nullptr);
}

namespace {

std::string regex_escape(const std::string &st)
{
    static const std::regex stSpecial(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(st, stSpecial, R"(\$&)");
}

}  // namespace

// Every combination of the challenge options: the server's exact line, the client's reading of
// it, the client's exact answer, and the server's check of that answer.
TEST_F(RtspAuth, EveryDigestChallengeCombinationRoundTrips)
{
    const char *const apcAlg[] = {"", ", algorithm=MD5", ", algorithm=MD5-sess"};
    const char *const apcQop[] = {"", ", qop=\"auth\"", ", qop=\"auth-int\"", ", qop=\"auth,auth-int\""};
    const char *const apcStale[] = {"", ", stale=false", ", stale=true"};
    int iCombos = 0;
    for (int iAlg = 0; iAlg < 3; iAlg++) {
        for (int iQop = 0; iQop < 4; iQop++) {
            for (int iOpaque = 0; iOpaque < 2; iOpaque++) {
                for (int iStale = 0; iStale < 3; iStale++) {
                    for (int iDomain = 0; iDomain < 2; iDomain++) {
                        SCOPED_TRACE(testing::Message() << iAlg << iQop << iOpaque << iStale << iDomain);
                        auto pstServer = new_work(1);
                        rtsp_auth_info &stSrv = pstServer->stAuth;
                        stSrv.iMode = RTSP_AUTH_DIGEST;
                        std::strcpy(stSrv.acRealm, "cam");
                        std::strcpy(stSrv.acNonce, "n0");
                        stSrv.iAlgorithm = iAlg;
                        stSrv.ucQop = static_cast<uint8_t>(iQop);
                        std::strcpy(stSrv.acOpaque, iOpaque ? "op" : "");
                        stSrv.iStale = iStale;
                        if (iDomain) {
                            std::strcpy(stSrv.aacDomain[0], "/a");
                            std::strcpy(stSrv.aacDomain[1], "rtsp://h/b");
                        }
                        char acWww[RTSP_AUTH_WWW_BUF];
                        ASSERT_EQ(rtsp_auth_authenticate_header_create(&stSrv, acWww, sizeof(acWww)), 0);
                        const std::string stWww = std::string("WWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\"") +
                                                  apcAlg[iAlg] + apcQop[iQop] + (iOpaque ? ", opaque=\"op\"" : "") +
                                                  apcStale[iStale] + (iDomain ? ", domain=\"/a rtsp://h/b\"" : "") +
                                                  "\r\n";
                        EXPECT_EQ(std::string(acWww), stWww);

                        auto pstClient = new_work(0);
                        rtsp_auth_info &stCli = pstClient->stAuth;
                        std::strcpy(stCli.acUser, "viewer");
                        std::strcpy(stCli.acPassword, "pw");
                        ASSERT_EQ(parse_header(pstClient.get(), acWww), 1);
                        EXPECT_EQ(stCli.iAlgorithm, iAlg);
                        EXPECT_EQ(stCli.ucQop, iQop);
                        EXPECT_EQ(stCli.iStale, iStale);
                        EXPECT_STREQ(stCli.acOpaque, iOpaque ? "op" : "");
                        EXPECT_STREQ(stCli.aacDomain[1], iDomain ? "rtsp://h/b" : "");

                        char acAuth[1024];
                        int iSize = sizeof(acAuth);
                        ASSERT_EQ(rtsp_auth_authorization_header_create(&stCli, "rtsp://h/s", RTSP_METHOD_DESCRIBE,
                                                                        acAuth, &iSize), 0);
                        const bool bQopAuth = (iQop & RTSP_AUTH_QOP_AUTH) != 0;
                        const std::string stForm =
                            regex_escape(std::string("Authorization: Digest username=\"viewer\", realm=\"cam\", "
                                                     "nonce=\"n0\", uri=\"rtsp://h/s\"") + apcAlg[iAlg]) +
                            (bQopAuth ? R"(, qop="auth", nc=00000001, cnonce="[0-9a-f]{32}")" : "") +
                            (iOpaque ? regex_escape(", opaque=\"op\"") : "") + R"(, response="[0-9a-f]{32}"\r\n)";
                        EXPECT_TRUE(std::regex_match(std::string(acAuth), std::regex(stForm)));

                        ASSERT_EQ(parse_header(pstServer.get(), acAuth), 1);
                        stSrv.iDigestMethod = RTSP_METHOD_DESCRIBE;
                        EXPECT_EQ(rtsp_auth_digest_info_check(&stSrv, "rtsp://h/s"), 0);
                        EXPECT_EQ(rtsp_auth_check(&stSrv, "pw"), 0);
                        iCombos++;
                    }
                }
            }
        }
    }
    EXPECT_EQ(iCombos, 144);
}
