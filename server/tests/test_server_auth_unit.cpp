// The system password check and the authentication callback, in process, against fake
// /etc/passwd and /etc/shadow bind-mounted in a private mount namespace (fake_accounts.h):
// every crypt method by its stored form, the account-line lookup, stored fields that must
// never pass, the callback's decision for each mode and credential kind on a work area filled
// as the engine fills it, the exact challenges, fresh nonces, and no secret in any output.
//
// Passwords and hashes are compared with EXPECT_TRUE so that a failing test never prints them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base64.h"
#include "fake_accounts.h"
#include "jt_common_param.h"
#include "jt_server_auth.h"
#include "jt_server_passwd.h"
#include "rtsp_analyze.h"
#include "rtsp_auth.h"
#include "wrapper_sys.h"

// The server's configuration hash, which the callback reads (normally made by main).
conf_hash_tbl *pvHashTbl = nullptr;

namespace {

using fake_accounts::bWriteAccounts;
using fake_accounts::strHash;

const char *const kPassword = "Corr3ct-horse";
const char *const kDigestPassword = "Dig3st-secret";
const char *const kUrl = "rtsp://127.0.0.1:27554/live";

std::string strB64(const std::string &str)
{
    std::vector<char> v(BASE64_ENC_LEN(str.size()));
    base64_enc(reinterpret_cast<const unsigned char *>(str.data()), static_cast<int>(str.size()), v.data());
    return v.data();
}

std::string strUnB64(const std::string &str)
{
    std::vector<unsigned char> v(str.size() + 1);
    int iLen = base64_dec(str.c_str(), static_cast<int>(str.size()), v.data(), v.size());
    return iLen < 0 ? std::string() : std::string(reinterpret_cast<char *>(v.data()), static_cast<size_t>(iLen));
}

// Loads a configuration (key=value lines) as the server's hash.
void vConfigure(const std::string &strText)
{
    jt_vCommonDestroyHash(pvHashTbl);
    pvHashTbl = nullptr;
    std::string strPath = fake_accounts::strTempFile("conf", "/tmp");
    ASSERT_FALSE(strPath.empty());
    ASSERT_TRUE(fake_accounts::bWriteFile(strPath, strText));
    pvHashTbl = jt_pvCommonCreateHash(strPath.c_str(), 30);
    unlink(strPath.c_str());
    ASSERT_NE(pvHashTbl, nullptr);
}

std::string strConfig(int iMode, const char *pcDomain = nullptr, bool bPassword = true)
{
    std::string str = "RTSP_AUTH_MODE=" + std::to_string(iMode) + "\nDIGEST_OPT_REALM=camera\n";
    if (bPassword) {
        str += "RTSP_AUTH_PW=" + strB64(kDigestPassword) + "\n";
    }
    if (pcDomain != nullptr) {
        str += std::string("DIGEST_OPT_DOMAIN=") + pcDomain + "\n";
    }
    return str;
}

// ---- a connection's work area driven as the engine drives it --------------------------------

int iParseHeader(rtsp_workarea *pstWork, const std::string &strLine)
{
    std::vector<char> v(strLine.begin(), strLine.end());
    v.push_back('\0');
    return rtsp_header_parse(pstWork, v.data(), static_cast<int>(strLine.size()), nullptr);
}

std::unique_ptr<rtsp_workarea> pstNewWork(uint8_t ucState)
{
    auto pst = std::make_unique<rtsp_workarea>();
    pst->ucState = ucState;
    rtsp_workarea_init(pst.get());
    return pst;
}

struct Outcome {
    int iRet;
    int iKind;              // the block's mode after the callback
    std::string strHeader;  // WWW-Authenticate line of a refusal
};

// One request: its Authorization line (or none) parsed into the work area, the credentials
// prepared, the callback called, the challenge line built and the credentials cleared.
Outcome stRequest(rtsp_workarea *pstWork, int iMethod, const std::string &strAuthLine)
{
    rtsp_workarea_init(pstWork);
    snprintf(pstWork->acUrl, sizeof(pstWork->acUrl), "%s", kUrl);
    if (!strAuthLine.empty()) {
        EXPECT_EQ(iParseHeader(pstWork, strAuthLine), 1);
    }
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        if (rtsp_auth_basic_base64dec(pstAuth->acBasic, pstAuth->acUser, pstAuth->acPassword) < 0) {
            pstAuth->acUser[0] = '\0';
            pstAuth->acPassword[0] = '\0';
        }
    } else if (pstAuth->iMode == RTSP_AUTH_DIGEST) {
        snprintf(pstAuth->acUser, sizeof(pstAuth->acUser), "%s", pstAuth->acAnsUser);
        pstAuth->iDigestMethod = iMethod;
    }
    pstAuth->iRequestMethod = iMethod;
    Outcome st{};
    st.iRet = iRTSPAuthCallBack(pstWork, pstWork->acUrl, &pstAuth->iMode, pstAuth, pstAuth->acUser);
    st.iKind = pstAuth->iMode;
    if (st.iRet < 0) {
        char acLine[RTSP_AUTH_WWW_BUF] = {};
        EXPECT_EQ(rtsp_auth_authenticate_header_create(pstAuth, acLine, sizeof(acLine)), 0);
        st.strHeader = acLine;
    }
    rtsp_auth_request_clear(pstAuth);
    return st;
}

std::string strBasicLine(const std::string &strUser, const std::string &strPassword)
{
    return "Authorization: Basic " + strB64(strUser + ":" + strPassword) + "\r\n";
}

// A client's Digest answer to the challenge line, for the method and the request URL.
std::string strDigestLine(const std::string &strChallenge, const char *pcUser, const char *pcPassword, int iMethod)
{
    auto pstClient = pstNewWork(0);
    snprintf(pstClient->stAuth.acUser, sizeof(pstClient->stAuth.acUser), "%s", pcUser);
    snprintf(pstClient->stAuth.acPassword, sizeof(pstClient->stAuth.acPassword), "%s", pcPassword);
    EXPECT_EQ(iParseHeader(pstClient.get(), strChallenge), 1);
    char acOut[2048] = {};
    int iSize = sizeof(acOut);
    EXPECT_EQ(rtsp_auth_authorization_header_create(&pstClient->stAuth, kUrl, iMethod, acOut, &iSize), 0);
    return acOut;
}

// The value of name="..." in a challenge line.
std::string strParam(const std::string &strLine, const std::string &strName)
{
    std::string strKey = " " + strName + "=\"";
    size_t ulStart = strLine.find(strKey);
    if (ulStart == std::string::npos) {
        return "";
    }
    ulStart += strKey.size();
    size_t ulEnd = strLine.find('"', ulStart);
    return ulEnd == std::string::npos ? std::string() : strLine.substr(ulStart, ulEnd - ulStart);
}

bool bAllOf(const std::string &str, const char *pcSet)
{
    return !str.empty() && str.find_first_not_of(pcSet) == std::string::npos;
}

const char *const kB64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// "%10.5f:" at the start of a decoded nonce or opaque: the time's text, or empty when the
// text does not have that form. *pstrRest receives what follows the colon.
std::string strTimePart(const std::string &strPlain, std::string *pstrRest)
{
    size_t ulColon = strPlain.find(':');
    if (ulColon == std::string::npos || ulColon < 10) {
        return "";
    }
    std::string strTime = strPlain.substr(0, ulColon);
    size_t ulDigits = strTime.find_first_not_of(' ');
    size_t ulDot = strTime.find('.');
    if (ulDigits == std::string::npos || ulDot == std::string::npos || ulDot == ulDigits ||
        strTime.size() - ulDot - 1 != 5 || !bAllOf(strTime.substr(ulDigits, ulDot - ulDigits), "0123456789") ||
        !bAllOf(strTime.substr(ulDot + 1), "0123456789")) {
        return "";
    }
    *pstrRest = strPlain.substr(ulColon + 1);
    return strTime;
}

std::string g_strShadowHash;   // kPassword for "alice" and "eve", method $6$
std::string g_strYesHash;      // kPassword for "bob", yescrypt in the passwd line itself

void vStandardAccounts()
{
    if (g_strShadowHash.empty()) {   // made once: yescrypt is slow on purpose
        g_strShadowHash = strHash("$6$", kPassword);
        g_strYesHash = strHash("$y$", kPassword);
    }
    ASSERT_FALSE(g_strShadowHash.empty());
    ASSERT_FALSE(g_strYesHash.empty());
    ASSERT_TRUE(bWriteAccounts("root:x:0:0:root:/root:/bin/sh\n"
                               "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                               "bob:" + g_strYesHash + ":1001:1001::/home/bob:/bin/sh\n"
                               "eve:x:1002:1002::/home/eve:/bin/sh\n"
                               "ghost:x:1003:1003::/:/bin/false\n",
                               "root:*:19000:0:99999:7:::\n"
                               "alice:" + g_strShadowHash + ":19000:0:99999:7:::\n"
                               "eve:" + g_strShadowHash + ":19000:0:99999:7:::\n"));
}

// ---- the password check ------------------------------------------------------------------------

struct Method {
    const char *pcName;
    const char *pcPrefix;
    unsigned long ulRounds;
};

void PrintTo(const Method &st, std::ostream *pstOut)
{
    *pstOut << st.pcName;
}

class StoredHash : public ::testing::TestWithParam<Method> {};

// The whole stored hash is the setting, so methods with a cost field or four '$' fields
// (yescrypt, the Debian default) check like the rest.
TEST_P(StoredHash, RightPasswordPassesWrongOneDoesNot)
{
    std::string strStored = strHash(GetParam().pcPrefix, kPassword, GetParam().ulRounds);
    ASSERT_FALSE(strStored.empty()) << "the system's crypt lacks " << GetParam().pcPrefix;
    ASSERT_TRUE(bWriteAccounts("carol:x:1:1::/:/bin/sh\n", "carol:" + strStored + ":19000::::::\n"));
    EXPECT_EQ(jt_iCheckSystemPasswd("carol", kPassword), 0);
    EXPECT_EQ(jt_iCheckSystemPasswd("carol", "corr3ct-horse"), -1);
    EXPECT_EQ(jt_iCheckSystemPasswd("carol", ""), -1);
    std::string strLonger = std::string(kPassword) + "x";
    EXPECT_EQ(jt_iCheckSystemPasswd("carol", strLonger.c_str()), -1);
}

INSTANTIATE_TEST_SUITE_P(Methods, StoredHash,
                         ::testing::Values(Method{"Md5", "$1$", 0}, Method{"Sha256", "$5$", 0},
                                           Method{"Sha512", "$6$", 0}, Method{"Sha512Rounds", "$6$", 6000},
                                           Method{"Yescrypt", "$y$", 0}, Method{"Bcrypt", "$2b$", 5}),
                         [](const ::testing::TestParamInfo<Method> &st) { return std::string(st.param.pcName); });

// A passwd field of one character points to the shadow line; a longer one is the hash itself.
TEST(SystemPasswd, PasswdFieldChoosesTheFile)
{
    vStandardAccounts();
    char acLine[JT_PASSWD_LINE_SIZE];
    int iKind = 0;
    ASSERT_EQ(iGetUserLine("alice", acLine, &iKind), 0);
    EXPECT_EQ(iKind, 1);
    EXPECT_EQ(strncmp(acLine, "alice:$6$", 9), 0);
    ASSERT_EQ(iGetUserLine("bob", acLine, &iKind), 0);
    EXPECT_EQ(iKind, 2);
    EXPECT_EQ(strncmp(acLine, "bob:$y$", 7), 0);
    EXPECT_EQ(jt_iCheckSystemPasswd("alice", kPassword), 0);
    EXPECT_EQ(jt_iCheckSystemPasswd("bob", kPassword), 0);
    // In passwd with "x" but absent from shadow: no stored hash, no login.
    EXPECT_EQ(jt_iCheckSystemPasswd("ghost", kPassword), -2);
    EXPECT_EQ(iGetUserLine("ghost", acLine, &iKind), -1);
    EXPECT_EQ(acLine[0], '\0');
}

TEST(SystemPasswd, UserNameMustMatchTheWholeField)
{
    vStandardAccounts();
    for (const char *pcUser : {"alic", "alicee", "Alice", "alice:x", "", ":", "root:x:0"}) {
        EXPECT_EQ(jt_iCheckSystemPasswd(pcUser, kPassword), -2) << pcUser;
    }
    char acOut[8];
    ASSERT_EQ(jt_iGetPasswd("alice", acOut, sizeof(acOut)), 0);   // cut to the output
    EXPECT_EQ(strlen(acOut), 7U);
    EXPECT_EQ(jt_iGetPasswd(nullptr, acOut, sizeof(acOut)), -1);
    EXPECT_EQ(jt_iGetPasswd("alice", acOut, 0), -1);
}

// Stored fields that are not of the modular crypt form never pass, whatever the password.
TEST(SystemPasswd, LockedEmptyAndOldFormsNeverPass)
{
    std::string strHashOfEmpty = strHash("$6$", "");
    crypt_data stData{};
    std::string strDes = crypt_r(kPassword, "ab", &stData);   // old DES form, if the system has it
    for (const std::string &strField : {std::string(""), std::string("!"), std::string("*"),
                                        std::string("!") + strHash("$6$", kPassword), std::string("*LK*"), strDes}) {
        ASSERT_TRUE(bWriteAccounts("dave:x:1:1::/:/bin/sh\n", "dave:" + strField + ":19000::::::\n"));
        EXPECT_EQ(jt_iCheckSystemPasswd("dave", kPassword), -1);
        EXPECT_EQ(jt_iCheckSystemPasswd("dave", ""), -1);
        EXPECT_EQ(jt_iCheckSystemPasswd("dave", strField.c_str()), -1);
        ASSERT_TRUE(bWriteAccounts("dave:" + strField + ":1:1::/:/bin/sh\n", ""));   // the same in passwd
        EXPECT_EQ(jt_iCheckSystemPasswd("dave", kPassword), strField.size() == 1 ? -2 : -1);
        EXPECT_EQ(jt_iCheckSystemPasswd("dave", ""), strField.size() == 1 ? -2 : -1);
    }
    // An empty password passes only against a hash of the empty password.
    ASSERT_TRUE(bWriteAccounts("dave:x:1:1::/:/bin/sh\n", "dave:" + strHashOfEmpty + ":19000::::::\n"));
    EXPECT_EQ(jt_iCheckSystemPasswd("dave", ""), 0);
}

// A line longer than the reader's buffer is skipped whole: its tail (here a comment field that
// ends in a forged account line) is never taken for a line of its own.
TEST(SystemPasswd, OverlongLineTailIsNotAnAccount)
{
    std::string strForged = "mallory:" + strHash("$6$", kPassword) + ":0:0::/root:/bin/sh";
    std::string strHead = "eve:x:1002:1002:";
    std::string strLong = strHead + std::string(JT_PASSWD_LINE_SIZE - 1 - strHead.size(), 'A') + strForged;
    std::string strCarol = strHash("$5$", kPassword);
    // The longest line that fits (1022 characters and LF) is read.
    std::string strFits = "carol:" + strCarol + ":1:1:";
    strFits += std::string(JT_PASSWD_LINE_SIZE - 2 - strFits.size() - 10, 'B') + ":/:/bin/sh";
    ASSERT_EQ(strFits.size(), static_cast<size_t>(JT_PASSWD_LINE_SIZE - 2));
    ASSERT_TRUE(bWriteAccounts(strLong + "\n" + strFits + "\n", ""));
    EXPECT_EQ(jt_iCheckSystemPasswd("mallory", kPassword), -2);
    EXPECT_EQ(jt_iCheckSystemPasswd("eve", kPassword), -2);
    EXPECT_EQ(jt_iCheckSystemPasswd("carol", kPassword), 0);
    // The same forged tail in the shadow file after an over-long line.
    ASSERT_TRUE(bWriteAccounts("mallory:x:0:0::/:/bin/sh\n",
                               "eve:" + std::string(JT_PASSWD_LINE_SIZE - 1 - 4, 'C') + strForged + "\n"));
    EXPECT_EQ(jt_iCheckSystemPasswd("mallory", kPassword), -2);
}

// ---- the callback ------------------------------------------------------------------------------

class AuthCallback : public ::testing::Test {
protected:
    // The client's cnonce is made from a UUID, drawn under the dispatch lock.
    static void SetUpTestSuite() { ASSERT_EQ(os_cre_disp(), 0); }
    static void TearDownTestSuite()
    {
        os_del_disp();
        jt_vCommonDestroyHash(pvHashTbl);
        pvHashTbl = nullptr;
    }
    void SetUp() override { vStandardAccounts(); }
};

TEST_F(AuthCallback, ModeZeroPassesEverythingSilently)
{
    vConfigure(strConfig(0));
    auto pstWork = pstNewWork(1);
    ::testing::internal::CaptureStdout();
    Outcome st = stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, "");
    Outcome stWrong = stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strBasicLine("alice", "wrong"));
    std::string strOut = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.iRet, 0);
    EXPECT_EQ(stWrong.iRet, 0);
    EXPECT_EQ(strOut, "");
}

enum class Creds { None, BasicRight, BasicWrong, BasicUnknown, DigestRight, DigestWrong, DigestUnknown };

struct Decision {
    const char *pcName;
    int iMode;
    Creds eCreds;
    int iRet;   // expected result; a refusal asks for Basic in mode 1 and for Digest in 2 and 3
};

void PrintTo(const Decision &st, std::ostream *pstOut)
{
    *pstOut << st.pcName;
}

class AuthDecision : public AuthCallback, public ::testing::WithParamInterface<Decision> {};

TEST_P(AuthDecision, PassesOrChallenges)
{
    const Decision &stCase = GetParam();
    vConfigure(strConfig(stCase.iMode, "/live"));
    auto pstWork = pstNewWork(1);
    // Digest answers need a challenge issued on this connection; mode 1 never issues one, so
    // there the client answers one the server did not send.
    std::string strChallenge = "WWW-Authenticate: Digest realm=\"camera\", nonce=\"bm90LWlzc3VlZA==\"\r\n";
    if (stCase.iMode >= 2) {
        Outcome stFirst = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
        ASSERT_EQ(stFirst.iRet, -1);
        strChallenge = stFirst.strHeader;
    }
    std::string strLine;
    switch (stCase.eCreds) {
    case Creds::None: break;
    case Creds::BasicRight: strLine = strBasicLine("alice", kPassword); break;
    case Creds::BasicWrong: strLine = strBasicLine("alice", "Corr3ct-hors"); break;
    case Creds::BasicUnknown: strLine = strBasicLine("nobody", kPassword); break;
    case Creds::DigestRight: strLine = strDigestLine(strChallenge, "alice", kDigestPassword, RTSP_METHOD_DESCRIBE); break;
    case Creds::DigestWrong: strLine = strDigestLine(strChallenge, "alice", kPassword, RTSP_METHOD_DESCRIBE); break;
    case Creds::DigestUnknown:
        strLine = strDigestLine(strChallenge, "nobody", kDigestPassword, RTSP_METHOD_DESCRIBE);
        break;
    }
    testing::internal::CaptureStdout();
    Outcome st = stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strLine);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.iRet, stCase.iRet);
    EXPECT_NE(strOut.find("!!! RTSP : AUTHENTICATION !!!\n"), std::string::npos);
    if (st.iRet == 0) {
        return;
    }
    if (stCase.iMode == 1) {
        EXPECT_EQ(st.iKind, RTSP_AUTH_BASIC);
        EXPECT_EQ(st.strHeader, "WWW-Authenticate: Basic realm=\"/\"\r\n");
        return;
    }
    // Every Digest refusal, unknown user included, gets a fresh challenge.
    EXPECT_EQ(st.iKind, RTSP_AUTH_DIGEST);
    EXPECT_NE(strParam(st.strHeader, "nonce"), strParam(strChallenge, "nonce"));
    EXPECT_EQ(strParam(st.strHeader, "realm"), "camera");
}

std::vector<Decision> vDecisions()
{
    std::vector<Decision> v;
    const struct {
        Creds e;
        const char *pcName;
    } astCreds[] = {{Creds::None, "None"},
                    {Creds::BasicRight, "BasicRight"},
                    {Creds::BasicWrong, "BasicWrong"},
                    {Creds::BasicUnknown, "BasicUnknownUser"},
                    {Creds::DigestRight, "DigestRight"},
                    {Creds::DigestWrong, "DigestWrong"},
                    {Creds::DigestUnknown, "DigestUnknownUser"}};
    static std::vector<std::string> vNames;   // the cases keep pointers into it
    vNames.reserve(32);
    for (int iMode = 1; iMode <= 3; ++iMode) {
        for (const auto &st : astCreds) {
            bool bPass = (iMode == 1 && st.e == Creds::BasicRight) || (iMode >= 2 && st.e == Creds::DigestRight);
            vNames.push_back("Mode" + std::to_string(iMode) + st.pcName);
            v.push_back({vNames.back().c_str(), iMode, st.e, bPass ? 0 : -1});
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(ModesByCredentials, AuthDecision, ::testing::ValuesIn(vDecisions()),
                         [](const ::testing::TestParamInfo<Decision> &st) { return std::string(st.param.pcName); });

// The nonce is Base64 of "%10.5f:%s": the time and an 18-character per-process text.
void vExpectNonce(const std::string &strNonce, const std::string &strText)
{
    ASSERT_TRUE(bAllOf(strNonce, kB64Chars)) << strNonce;
    std::string strPlain = strUnB64(strNonce);
    std::string strRest;
    std::string strTime = strTimePart(strPlain, &strRest);
    ASSERT_FALSE(strTime.empty()) << strPlain;
    EXPECT_NEAR(std::stod(strTime), static_cast<double>(time(nullptr)), 5.0);
    EXPECT_EQ(strRest.size(), static_cast<size_t>(JT_SERVER_NONCE_TEXT_LEN));
    EXPECT_TRUE(bAllOf(strRest, "0123456789abcdef")) << strRest;
    if (!strText.empty()) {
        EXPECT_EQ(strRest, strText);
    }
}

TEST_F(AuthCallback, ModeTwoChallengeHoldsRealmAndNonceOnly)
{
    vConfigure(strConfig(2, "/live"));
    auto pstWork = pstNewWork(1);
    Outcome st = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    std::string strNonce = strParam(st.strHeader, "nonce");
    EXPECT_EQ(st.strHeader, "WWW-Authenticate: Digest realm=\"camera\", nonce=\"" + strNonce + "\"\r\n");
    vExpectNonce(strNonce, "");
}

TEST_F(AuthCallback, ModeThreeChallengeAddsAlgorithmQopOpaqueAndDomain)
{
    vConfigure(strConfig(3, "/live"));
    auto pstWork = pstNewWork(1);
    Outcome st = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    std::string strNonce = strParam(st.strHeader, "nonce");
    std::string strOpaque = strParam(st.strHeader, "opaque");
    EXPECT_EQ(st.strHeader, "WWW-Authenticate: Digest realm=\"camera\", nonce=\"" + strNonce +
                                "\", algorithm=MD5, qop=\"auth\", opaque=\"" + strOpaque + "\", domain=\"/live\"\r\n");
    vExpectNonce(strNonce, "");
    ASSERT_TRUE(bAllOf(strOpaque, kB64Chars)) << strOpaque;
    std::string strRandom;
    EXPECT_FALSE(strTimePart(strUnB64(strOpaque), &strRandom).empty());
    EXPECT_TRUE(bAllOf(strRandom, "0123456789")) << strRandom;
    // Without DIGEST_OPT_DOMAIN there is no domain.
    vConfigure(strConfig(3));
    st = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    EXPECT_EQ(st.strHeader, "WWW-Authenticate: Digest realm=\"camera\", nonce=\"" + strParam(st.strHeader, "nonce") +
                                "\", algorithm=MD5, qop=\"auth\", opaque=\"" + strParam(st.strHeader, "opaque") +
                                "\"\r\n");
}

// Refusals in a row never repeat a nonce or an opaque, and the text after the time is the
// same random text throughout the process.
TEST_F(AuthCallback, EveryRefusalGetsAFreshNonceAndOpaque)
{
    vConfigure(strConfig(3));
    auto pstWork = pstNewWork(1);
    std::set<std::string> setNonces;
    std::set<std::string> setOpaques;
    std::string strText;
    constexpr int kRounds = 500;
    for (int i = 0; i < kRounds; ++i) {
        Outcome st = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
        std::string strNonce = strParam(st.strHeader, "nonce");
        setNonces.insert(strNonce);
        setOpaques.insert(strParam(st.strHeader, "opaque"));
        if (i == 0) {
            strText = strUnB64(strNonce).substr(strUnB64(strNonce).find(':') + 1);
        }
        vExpectNonce(strNonce, strText);
    }
    EXPECT_EQ(setNonces.size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(setOpaques.size(), static_cast<size_t>(kRounds));
}

// Only the last nonce issued on the connection is accepted, and the answer must be for this
// request's URI.
TEST_F(AuthCallback, AnswerMustBelongToTheLastChallengeAndTheRequest)
{
    vConfigure(strConfig(2));
    auto pstWork = pstNewWork(1);
    Outcome stOld = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    Outcome stNew = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    std::string strStale = strDigestLine(stOld.strHeader, "alice", kDigestPassword, RTSP_METHOD_DESCRIBE);
    Outcome st = stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strStale);
    EXPECT_EQ(st.iRet, -1);
    std::string strFresh = strDigestLine(st.strHeader, "alice", kDigestPassword, RTSP_METHOD_DESCRIBE);
    std::string strOtherUri = strFresh;
    strOtherUri.replace(strOtherUri.find("uri=\"") + 5, strlen(kUrl), "rtsp://127.0.0.1:27554/othe");
    EXPECT_EQ(stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strOtherUri).iRet, -1);
    // The refusal above renewed the nonce: answer the newest challenge.
    Outcome stLast = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    std::string strRight = strDigestLine(stLast.strHeader, "alice", kDigestPassword, RTSP_METHOD_SETUP);
    EXPECT_EQ(stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strRight).iRet, -1);   // digest of another method
    stLast = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    strRight = strDigestLine(stLast.strHeader, "alice", kDigestPassword, RTSP_METHOD_DESCRIBE);
    EXPECT_EQ(stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strRight).iRet, 0);
    // Mode 3 answers (qop auth, nonce count) pass as well.
    vConfigure(strConfig(3, "/live"));
    stLast = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
    strRight = strDigestLine(stLast.strHeader, "bob", kDigestPassword, RTSP_METHOD_PLAY);
    EXPECT_NE(strRight.find("qop=\"auth\""), std::string::npos);
    EXPECT_EQ(stRequest(pstWork.get(), RTSP_METHOD_PLAY, strRight).iRet, 0);
}

// No Digest login with an empty password: without RTSP_AUTH_PW (start-up refuses that, but
// the callback does not rely on it) or with one that decodes to nothing, even the answer made
// over the empty password is refused.
TEST_F(AuthCallback, DigestWithoutConfiguredPasswordNeverPasses)
{
    for (const std::string &strConf : {strConfig(2, nullptr, false), strConfig(2, nullptr, false) + "RTSP_AUTH_PW=\n",
                                       strConfig(3, nullptr, false) + "RTSP_AUTH_PW====\n"}) {
        vConfigure(strConf);
        auto pstWork = pstNewWork(1);
        Outcome st = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
        for (const char *pcPassword : {"", kDigestPassword}) {
            std::string strLine = strDigestLine(st.strHeader, "alice", pcPassword, RTSP_METHOD_DESCRIBE);
            st = stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strLine);
            EXPECT_EQ(st.iRet, -1);
            EXPECT_EQ(st.iKind, RTSP_AUTH_DIGEST);
        }
    }
}

TEST_F(AuthCallback, NullArgumentsAreRefused)
{
    vConfigure(strConfig(0));
    auto pstWork = pstNewWork(1);
    int iKind = 0;
    EXPECT_EQ(iRTSPAuthCallBack(nullptr, kUrl, &iKind, &pstWork->stAuth, ""), -1);
    EXPECT_EQ(iRTSPAuthCallBack(pstWork.get(), nullptr, &iKind, &pstWork->stAuth, ""), -1);
    EXPECT_EQ(iRTSPAuthCallBack(pstWork.get(), kUrl, nullptr, &pstWork->stAuth, ""), -1);
    EXPECT_EQ(iRTSPAuthCallBack(pstWork.get(), kUrl, &iKind, nullptr, ""), -1);
    EXPECT_EQ(iRTSPAuthCallBack(pstWork.get(), kUrl, &iKind, &pstWork->stAuth, nullptr), -1);
}

// Every path, refused and accepted, in every mode: the output shows no password, no Base64
// form of one, no stored hash and no salt. A user name's control characters are not echoed.
TEST_F(AuthCallback, OutputHoldsNoSecret)
{
    testing::internal::CaptureStdout();
    for (int iMode = 0; iMode <= 3; ++iMode) {
        vConfigure(strConfig(iMode, "/live"));
        auto pstWork = pstNewWork(1);
        Outcome st = stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "");
        std::string strChallenge = iMode >= 2 ? st.strHeader : "WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"\r\n";
        for (const char *pcUser : {"alice", "bob", "nobody", "ghost", "ev\x1b[2Je"}) {
            for (const char *pcPassword : {kPassword, kDigestPassword, "Wr0ng-pass"}) {
                stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE, strBasicLine(pcUser, pcPassword));
                if (strchr(pcUser, '\x1b') != nullptr) {
                    continue;   // not a valid header character: never reaches a Digest answer
                }
                st = stRequest(pstWork.get(), RTSP_METHOD_DESCRIBE,
                               strDigestLine(strChallenge, pcUser, pcPassword, RTSP_METHOD_DESCRIBE));
                if (iMode >= 2) {
                    strChallenge = st.iRet < 0 ? st.strHeader : stRequest(pstWork.get(), RTSP_METHOD_OPTIONS, "").strHeader;
                }
            }
        }
    }
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("[user:nobody]"), std::string::npos);
    EXPECT_NE(strOut.find("[user:ev?[2Je]"), std::string::npos);
    std::vector<std::string> vSecrets = {kPassword, kDigestPassword, "Wr0ng-pass", strB64(kDigestPassword),
                                         g_strShadowHash, g_strYesHash};
    for (const char *pcUser : {"alice", "bob"}) {
        for (const char *pcPassword : {kPassword, kDigestPassword}) {
            vSecrets.push_back(strB64(std::string(pcUser) + ":" + pcPassword));
        }
    }
    // The salts, and the digests without their salts.
    for (const std::string &strStored : {g_strShadowHash, g_strYesHash}) {
        size_t ulLast = strStored.rfind('$');
        size_t ulSalt = strStored.rfind('$', ulLast - 1);
        vSecrets.push_back(strStored.substr(ulSalt + 1, ulLast - ulSalt - 1));
        vSecrets.push_back(strStored.substr(ulLast + 1));
    }
    for (const std::string &strSecret : vSecrets) {
        EXPECT_TRUE(strOut.find(strSecret) == std::string::npos) << "a secret of " << strSecret.size()
                                                                 << " characters is in the output";
    }
}

int iRunTests(int iArgc, char **ppcArgv)
{
    ::testing::InitGoogleTest(&iArgc, ppcArgv);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int iArgc, char **ppcArgv)
{
    return fake_accounts::iRunWithFakeAccounts(iArgc, ppcArgv, iRunTests);
}
