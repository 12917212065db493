// Digest challenge texts (nonce and opaque) and the constant-time text compare, shared by the
// camera's server and the browser control's audio server.
//
// Threads: any; the nonce clock is guarded by its own mutex so that every engine instance of a
// process draws from it.
#include "jt_server_challenge.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base64.h"
#include "timestamp.h"
#include "wrapper_sys.h"

namespace {

constexpr int kPlainMax = 255;            // Base64 input texts of nonce and opaque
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

}  // namespace

// A fresh nonce: Base64 of "%10.5f:%s" (time, per-process text). The time is taken in steps
// of 10 us and never repeats within the process, so two refusals in a row always differ.
int jt_iServerNonceCreate(char *pcOut, int iSize)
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
int jt_iServerOpaqueCreate(char *pcOut, int iSize)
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

bool jt_bServerEqualConstTime(const char *pcA, const char *pcB)
{
    size_t ulLenA = strlen(pcA);
    size_t ulLenB = strlen(pcB);
    unsigned uiDiff = ulLenA == ulLenB ? 0U : 1U;
    size_t ulLen = ulLenA < ulLenB ? ulLenA : ulLenB;
    for (size_t i = 0; i < ulLen; ++i) {
        uiDiff |= static_cast<unsigned char>(pcA[i] ^ pcB[i]);
    }
    return uiDiff == 0;
}
