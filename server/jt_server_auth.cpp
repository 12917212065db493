// The server's authentication callback: Basic against the system accounts, Digest against the
// configured password, and the challenges (nonce, opaque) of a refusal. Runs on the engine's
// task; the nonce clock is guarded by its own mutex. No line printed here shows a password,
// its Base64 form, a stored hash or a salt.
#include "jt_server_auth.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base64.h"
#include "jt_common_debug.h"
#include "jt_common_param.h"
#include "jt_server.h"
#include "jt_server_basic.h"
#include "jt_server_passwd.h"
#include "rtsp_auth.h"
#include "rtsp_server.h"
#include "timestamp.h"
#include "wrapper_sys.h"

namespace {

constexpr int kPlainMax = 255;            // Base64 input texts of nonce and opaque
constexpr int kPasswordBuf = 1024;        // decoded RTSP_AUTH_PW
constexpr long long kTicksPerSecond = 100000;   // the nonce's time has five decimals

std::mutex g_mtxNonce;
long long g_llLastNonceTick = 0;          // guarded by g_mtxNonce

// Random text that follows the time inside every nonce of this process: it keeps nonces of
// two runs (or two cameras) apart even when their clocks agree. Empty when no entropy.
const std::string &strNonceText()
{
    static const std::string strText = [] {
        unsigned char aucRandom[JT_SERVER_NONCE_TEXT_LEN / 2];
        if (os_get_entropy(aucRandom, sizeof(aucRandom)) < 0) {
            return std::string();
        }
        char acHex[JT_SERVER_NONCE_TEXT_LEN + 1];
        for (size_t i = 0; i < sizeof(aucRandom); ++i) {
            snprintf(acHex + 2 * i, 3, "%02x", aucRandom[i]);
        }
        return std::string(acHex);
    }();
    return strText;
}

// Base64 of pcPlain (iLen bytes) into pcOut of iSize bytes. 0; -1 when it does not fit.
int iEncode(const char *pcPlain, int iLen, char *pcOut, int iSize)
{
    if (iLen < 0 || iLen > kPlainMax || BASE64_ENC_LEN(iLen) > iSize) {
        return -1;
    }
    base64_enc(reinterpret_cast<const unsigned char *>(pcPlain), iLen, pcOut);
    return 0;
}

// A fresh nonce: Base64 of "%10.5f:%s" (time, per-process text). The time is taken in steps
// of 10 us and never repeats within the process, so two refusals in a row always differ.
int iNonceCreate(char *pcOut, int iSize)
{
    const std::string &strText = strNonceText();
    if (strText.empty()) {
        return -1;
    }
    long long llTick = std::llround(getTIME() * static_cast<double>(kTicksPerSecond));
    {
        std::lock_guard<std::mutex> stLock(g_mtxNonce);
        if (llTick <= g_llLastNonceTick) {
            llTick = g_llLastNonceTick + 1;
        }
        g_llLastNonceTick = llTick;
    }
    char acTime[32];
    snprintf(acTime, sizeof(acTime), "%lld.%05lld", llTick / kTicksPerSecond, llTick % kTicksPerSecond);
    char acPlain[kPlainMax + 1];
    int iLen = snprintf(acPlain, sizeof(acPlain), "%10s:%s", acTime, strText.c_str());
    return iEncode(acPlain, iLen, pcOut, iSize);
}

// A fresh opaque: Base64 of "%10.5f:%ld" (time, a random non-negative long).
int iOpaqueCreate(char *pcOut, int iSize)
{
    uint64_t ullRandom = 0;
    if (os_get_entropy(&ullRandom, sizeof(ullRandom)) < 0) {
        return -1;
    }
    long lRandom = static_cast<long>(ullRandom & static_cast<uint64_t>(LONG_MAX));
    char acPlain[kPlainMax + 1];
    int iLen = snprintf(acPlain, sizeof(acPlain), "%10.5f:%ld", getTIME(), lRandom);
    return iEncode(acPlain, iLen, pcOut, iSize);
}

// Copies a configuration text, cut to the field.
void vCopyKey(const char *pcKey, char *pcOut, size_t ulSize)
{
    const char *pcValue = jt_pcCommonFindHashStr(pcKey, pvHashTbl);
    snprintf(pcOut, ulSize, "%s", pcValue != nullptr ? pcValue : "");
}

// Modes 2 and 3 with Digest credentials received.
bool bDigestPasses(const char *pcUrl, rtsp_auth_info *pstAuth, const char *pcUser)
{
    char acStored[JT_PASSWD_LINE_SIZE];
    int iFound = jt_iGetPasswd(pcUser, acStored, sizeof(acStored));
    explicit_bzero(acStored, sizeof(acStored));   // only the account's existence counts here
    if (iFound < 0) {
        JT_ERR("[user:%s]", jt_strLoggableUser(pcUser).c_str());
        return false;
    }
    const char *pcEncoded = jt_pcCommonFindHashStr("RTSP_AUTH_PW", pvHashTbl);
    unsigned char aucPassword[kPasswordBuf] = {};
    int iLen = pcEncoded == nullptr
                   ? -1
                   : base64_dec(pcEncoded, static_cast<int>(strnlen(pcEncoded, kPasswordBuf)), aucPassword,
                                sizeof(aucPassword));
    // No empty-password Digest login: start-up requires the key, and a value that decodes to
    // nothing is refused here as well.
    if (iLen <= 0 || aucPassword[0] == '\0') {
        explicit_bzero(aucPassword, sizeof(aucPassword));
        JT_ERR("[RTSP_AUTH_PW]");
        return false;
    }
    bool bPass = false;
    int iRet = rtsp_auth_digest_info_check(pstAuth, pcUrl);
    if (iRet != 0) {
        JT_ERR("[rtsp_auth_digest_info_check():%d]", iRet);
    } else if ((iRet = rtsp_auth_check(pstAuth, reinterpret_cast<const char *>(aucPassword))) != 0) {
        JT_ERR("[rtsp_auth_check():%d]", iRet);
    } else {
        bPass = true;
    }
    explicit_bzero(aucPassword, sizeof(aucPassword));
    return bPass;
}

// Writes a Digest challenge: realm and a fresh nonce; in mode 3 also opaque, MD5, qop auth
// and the configured domain. Mode 2 sends realm and nonce only.
void vDigestChallenge(rtsp_auth_info *pstAuth, int iMode)
{
    pstAuth->iMode = RTSP_AUTH_DIGEST;
    pstAuth->acOpaque[0] = '\0';
    pstAuth->iAlgorithm = RTSP_AUTH_ALG_NONE;
    pstAuth->ucQop = 0;
    pstAuth->iStale = 0;
    memset(pstAuth->aacDomain, 0, sizeof(pstAuth->aacDomain));
    if (iMode == 3) {
        if (iOpaqueCreate(pstAuth->acOpaque, sizeof(pstAuth->acOpaque)) < 0) {
            pstAuth->acOpaque[0] = '\0';
            JT_ERR("[opaque]");
        }
        pstAuth->iAlgorithm = RTSP_AUTH_ALG_MD5;
        pstAuth->ucQop = RTSP_AUTH_QOP_AUTH;
        vCopyKey("DIGEST_OPT_DOMAIN", pstAuth->aacDomain[0], sizeof(pstAuth->aacDomain[0]));
    }
    vCopyKey("DIGEST_OPT_REALM", pstAuth->acRealm, sizeof(pstAuth->acRealm));
    if (iNonceCreate(pstAuth->acNonce, sizeof(pstAuth->acNonce)) < 0) {
        pstAuth->acNonce[0] = '\0';   // an empty nonce matches no answer
        JT_ERR("[nonce]");
    }
}

}  // namespace

std::string jt_strLoggableUser(const char *pcUser)
{
    std::string str;
    for (const char *pc = pcUser; *pc != '\0' && str.size() < RTSP_AUTH_NAME_MAX; ++pc) {
        unsigned char uc = static_cast<unsigned char>(*pc);
        str += (uc < 0x20 || uc >= 0x7F) ? '?' : static_cast<char>(uc);
    }
    return str;
}

int iRTSPAuthCallBack(rtsp_workarea *pstWork, const char *pcUrl, int *piAuthKind, rtsp_auth_info *pstAuth,
                      const char *pcUser)
{
    if (pstWork == nullptr || pcUrl == nullptr || piAuthKind == nullptr || pstAuth == nullptr ||
        pcUser == nullptr) {
        JT_ERR("[argument:NULL]");
        return -1;
    }
    int iMode = jt_iCommonFindHashInt("RTSP_AUTH_MODE", pvHashTbl);
    if (iMode <= 0) {
        return 0;
    }
    puts("!!! RTSP : AUTHENTICATION !!!");
    if (iMode == 1) {
        if (*piAuthKind == RTSP_AUTH_BASIC) {
            // The hash runs on a worker: the request waits for its verdict, other connections
            // do not.
            int iVerdict = jt_iBasicVerify(pstWork->acSessionId, pstWork->acPeerAddr, pcUser, pstAuth->acPassword);
            if (iVerdict == JT_BASIC_LATER) {
                return RTSP_AUTH_LATER;
            }
            if (iVerdict == JT_BASIC_PASS) {
                return 0;
            }
        }
        *piAuthKind = RTSP_AUTH_BASIC;
        return -1;
    }
    if (iMode > 3) {
        JT_ERR("[RTSP_AUTH_MODE(%d)]", iMode);
        return -1;
    }
    if (*piAuthKind == RTSP_AUTH_DIGEST && bDigestPasses(pcUrl, pstAuth, pcUser)) {
        return 0;
    }
    vDigestChallenge(pstAuth, iMode);   // also sets *piAuthKind: it is pstAuth's mode
    *piAuthKind = RTSP_AUTH_DIGEST;
    return -1;
}
