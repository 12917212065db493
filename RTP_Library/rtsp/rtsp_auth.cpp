// Basic and Digest access authentication for RTSP (RFC 2617; RFC 2069 when no qop is used).
// A block belongs to one connection's work area and is touched only by the thread serving the
// connection; no lock. Nothing here prints: secrets never reach a log.
#include "rtsp_auth.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <strings.h>

#include "base64.h"
#include "md5.h"
#include "rtsp_analyze.h"
#include "rtsp_text.h"
#include "token.h"
#include "uuid.h"

#define AUTH_WORK_TEXT 2048   // room for the texts hashed into a response

static const char *const g_apcMethodNames[] = {
    "DESCRIBE", "ANNOUNCE", "GET_PARAMETER", "OPTIONS", "PAUSE", "PLAY",
    "RECORD", "REDIRECT", "SETUP", "SET_PARAMETER", "TEARDOWN",
};

const char *rtsp_auth_method_name(int iMethod)
{
    if (iMethod < 0 || iMethod > 10) {
        return nullptr;
    }
    return g_apcMethodNames[iMethod];
}

// --- Basic ----------------------------------------------------------------------------------

int rtsp_auth_basic_base64enc(char *pcOut, const char *pcUser, const char *pcPassword)
{
    if (pcOut == nullptr || pcUser == nullptr || pcPassword == nullptr) {
        return -1;
    }
    if (std::strlen(pcUser) > 32 || std::strlen(pcPassword) > 32) {
        return -1;
    }
    char acPlain[2 * 32 + 2];
    int iLen = snprintf(acPlain, sizeof(acPlain), "%s:%s", pcUser, pcPassword);
    int iRet = -1;
    if (iLen > 0 && BASE64_ENC_LEN(iLen) <= RTSP_AUTH_BASIC_MAX) {
        iRet = base64_enc(reinterpret_cast<const unsigned char *>(acPlain), iLen, pcOut) > 0 ? 0 : -1;
    }
    os_secure_zero(acPlain, sizeof(acPlain));
    return iRet;
}

int rtsp_auth_basic_base64dec(const char *pcCred, char *pcUser, char *pcPassword)
{
    if (pcCred == nullptr || pcUser == nullptr || pcPassword == nullptr) {
        return -1;
    }
    pcUser[0] = '\0';
    pcPassword[0] = '\0';
    size_t ulLen = std::strlen(pcCred);
    if (ulLen > RTSP_AUTH_BASIC_MAX - 1) {
        return -1;
    }
    unsigned char aucPlain[RTSP_AUTH_BASIC_MAX];
    int iRet = -1;
    int iDec = base64_dec(pcCred, static_cast<int>(ulLen), aucPlain, sizeof(aucPlain));
    if (iDec >= 0) {
        aucPlain[iDec] = '\0';
        char *pcText = reinterpret_cast<char *>(aucPlain);
        char *pcColon = std::strchr(pcText, ':');
        const char *pcPass = "";
        if (pcColon != nullptr) {
            *pcColon = '\0';
            pcPass = pcColon + 1;
        }
        if (std::strlen(pcText) <= 32 && std::strlen(pcPass) <= 32) {
            std::strcpy(pcUser, pcText);
            std::strcpy(pcPassword, pcPass);
            iRet = 0;
        }
    }
    os_secure_zero(aucPlain, sizeof(aucPlain));
    return iRet;
}

// --- Digest response -------------------------------------------------------------------------

// H(text) of a formatted text into pcOut (33 bytes); -1 when the text reaches AUTH_WORK_TEXT.
static int hash_text(char *pcOut, const char *pcFormat, ...) __attribute__((format(printf, 2, 3)));
static int hash_text(char *pcOut, const char *pcFormat, ...)
{
    char acText[AUTH_WORK_TEXT];
    va_list stArgs;
    va_start(stArgs, pcFormat);
    int iLen = vsnprintf(acText, sizeof(acText), pcFormat, stArgs);
    va_end(stArgs);
    int iRet = -1;
    if (iLen >= 0 && iLen < static_cast<int>(sizeof(acText))) {
        MD5Hash(pcOut, acText, iLen);   // never empty: every hashed text holds a ':'
        iRet = 0;
    }
    os_secure_zero(acText, sizeof(acText));   // may hold the password
    return iRet;
}

int rtsp_auth_digest_response_val_create(const rtsp_auth_info *pstAuth, const char *pcUser,
                                         const char *pcPassword, char *pcOut)
{
    if (pstAuth == nullptr || pcUser == nullptr || pcPassword == nullptr || pcOut == nullptr) {
        return -1;
    }
    const char *pcMethod = rtsp_auth_method_name(pstAuth->iDigestMethod);
    if (pcMethod == nullptr) {
        return -1;
    }
    // auth-int hashes the entity body into HA2; answering it with the plain form would accept
    // a response computed over something else, so it is refused.
    if (pstAuth->iAnsQop == 2) {
        return -1;
    }
    char acHa1[33];
    char acHa2[33];
    int iRet = hash_text(acHa1, "%s:%s:%s", pcUser, pstAuth->acAnsRealm, pcPassword);
    if (iRet == 0 && pstAuth->iAnsAlgorithm == RTSP_AUTH_ALG_MD5_SESS) {
        char acBase[33];
        std::memcpy(acBase, acHa1, sizeof(acBase));
        iRet = hash_text(acHa1, "%s:%s:%s", acBase, pstAuth->acAnsNonce, pstAuth->acAnsCnonce);
        os_secure_zero(acBase, sizeof(acBase));
    }
    if (iRet == 0) {
        iRet = hash_text(acHa2, "%s:%s", pcMethod, pstAuth->acAnsUri);
    }
    if (iRet == 0) {
        if (pstAuth->iAnsQop == 1) {
            iRet = hash_text(pcOut, "%s:%s:%08x:%s:auth:%s", acHa1, pstAuth->acAnsNonce, pstAuth->ulNonceCount,
                             pstAuth->acAnsCnonce, acHa2);
        } else {
            iRet = hash_text(pcOut, "%s:%s:%s", acHa1, pstAuth->acAnsNonce, acHa2);
        }
    }
    os_secure_zero(acHa1, sizeof(acHa1));
    return iRet;
}

// --- header lines ------------------------------------------------------------------------------

// Appends formatted text at *piLen; -1 (nothing more written) when it does not fit iSize.
static int append(char *pcOut, int iSize, int *piLen, const char *pcFormat, ...) __attribute__((format(printf, 4, 5)));
static int append(char *pcOut, int iSize, int *piLen, const char *pcFormat, ...)
{
    int iRoom = iSize - *piLen;
    if (iRoom <= 0) {
        return -1;
    }
    va_list stArgs;
    va_start(stArgs, pcFormat);
    int iLen = vsnprintf(pcOut + *piLen, static_cast<size_t>(iRoom), pcFormat, stArgs);
    va_end(stArgs);
    if (iLen < 0 || iLen >= iRoom) {
        pcOut[*piLen] = '\0';
        return -1;
    }
    *piLen += iLen;
    return 0;
}

static const char *algorithm_text(int iAlgorithm)
{
    if (iAlgorithm == RTSP_AUTH_ALG_MD5) {
        return ", algorithm=MD5";
    }
    if (iAlgorithm == RTSP_AUTH_ALG_MD5_SESS) {
        return ", algorithm=MD5-sess";
    }
    return "";
}

int rtsp_auth_authenticate_header_create(const rtsp_auth_info *pstAuth, char *pcOut, int iSize)
{
    if (pstAuth == nullptr || pcOut == nullptr || iSize <= 0) {
        return -1;
    }
    if (pstAuth->iMode != RTSP_AUTH_BASIC && pstAuth->iMode != RTSP_AUTH_DIGEST) {
        return 1;
    }
    int iLen = 0;
    pcOut[0] = '\0';
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        return append(pcOut, iSize, &iLen, "WWW-Authenticate: Basic realm=\"/\"\r\n");
    }
    if (append(pcOut, iSize, &iLen, "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"", pstAuth->acRealm,
               pstAuth->acNonce) != 0 ||
        append(pcOut, iSize, &iLen, "%s", algorithm_text(pstAuth->iAlgorithm)) != 0) {
        return -1;
    }
    const char *pcQop = "";
    if ((pstAuth->ucQop & (RTSP_AUTH_QOP_AUTH | RTSP_AUTH_QOP_AUTH_INT)) == (RTSP_AUTH_QOP_AUTH | RTSP_AUTH_QOP_AUTH_INT)) {
        pcQop = ", qop=\"auth,auth-int\"";
    } else if (pstAuth->ucQop & RTSP_AUTH_QOP_AUTH) {
        pcQop = ", qop=\"auth\"";
    } else if (pstAuth->ucQop & RTSP_AUTH_QOP_AUTH_INT) {
        pcQop = ", qop=\"auth-int\"";
    }
    if (append(pcOut, iSize, &iLen, "%s", pcQop) != 0) {
        return -1;
    }
    if (pstAuth->acOpaque[0] != '\0' && append(pcOut, iSize, &iLen, ", opaque=\"%s\"", pstAuth->acOpaque) != 0) {
        return -1;
    }
    const char *pcStale = pstAuth->iStale == 2 ? ", stale=true" : (pstAuth->iStale == 1 ? ", stale=false" : "");
    if (append(pcOut, iSize, &iLen, "%s", pcStale) != 0) {
        return -1;
    }
    bool bFirst = true;
    for (const auto &acDomain : pstAuth->aacDomain) {
        if (acDomain[0] == '\0') {
            continue;
        }
        if (append(pcOut, iSize, &iLen, "%s%s", bFirst ? ", domain=\"" : " ", acDomain) != 0) {
            return -1;
        }
        bFirst = false;
    }
    if (!bFirst && append(pcOut, iSize, &iLen, "\"") != 0) {
        return -1;
    }
    return append(pcOut, iSize, &iLen, "\r\n");
}

int rtsp_auth_authorization_header_create(rtsp_auth_info *pstAuth, const char *pcUri, int iMethod, char *pcOut,
                                          int *piSize)
{
    if (pstAuth == nullptr || pcUri == nullptr || pcOut == nullptr || piSize == nullptr || *piSize <= 0) {
        return -1;
    }
    if (pstAuth->iMode != RTSP_AUTH_BASIC && pstAuth->iMode != RTSP_AUTH_DIGEST) {
        return 1;
    }
    int iSize = *piSize;
    int iLen = 0;
    pcOut[0] = '\0';
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        if (pstAuth->acBasic[0] == '\0' || append(pcOut, iSize, &iLen, "Authorization: Basic %s\r\n", pstAuth->acBasic) != 0) {
            return -1;
        }
        *piSize = iLen;
        return 0;
    }
    if (rtsp_auth_method_name(iMethod) == nullptr || std::strlen(pcUri) >= sizeof(pstAuth->acAnsUri)) {
        return -1;
    }
    pstAuth->iDigestMethod = iMethod;
    std::strcpy(pstAuth->acAnsUri, pcUri);
    std::memcpy(pstAuth->acAnsRealm, pstAuth->acRealm, sizeof(pstAuth->acAnsRealm));
    std::memcpy(pstAuth->acAnsNonce, pstAuth->acNonce, sizeof(pstAuth->acAnsNonce));
    pstAuth->iAnsAlgorithm = pstAuth->iAlgorithm;
    pstAuth->iAnsQop = (pstAuth->ucQop & RTSP_AUTH_QOP_AUTH) ? 1 : 0;
    if (append(pcOut, iSize, &iLen, "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\"",
               pstAuth->acUser, pstAuth->acAnsRealm, pstAuth->acAnsNonce, pstAuth->acAnsUri) != 0 ||
        append(pcOut, iSize, &iLen, "%s", algorithm_text(pstAuth->iAnsAlgorithm)) != 0) {
        return -1;
    }
    if (pstAuth->iAnsQop == 1) {
        char acUuid[UUID_TEXT_LEN + 1];
        create_uuid(acUuid);
        MD5Hash(pstAuth->acAnsCnonce, acUuid, static_cast<int>(std::strlen(acUuid)));
        if (append(pcOut, iSize, &iLen, ", qop=\"auth\", nc=%08x, cnonce=\"%s\"", pstAuth->ulNonceCount,
                   pstAuth->acAnsCnonce) != 0) {
            return -1;
        }
    } else {
        pstAuth->acAnsCnonce[0] = '\0';
    }
    std::memcpy(pstAuth->acAnsOpaque, pstAuth->acOpaque, sizeof(pstAuth->acAnsOpaque));
    if (pstAuth->acAnsOpaque[0] != '\0' &&
        append(pcOut, iSize, &iLen, ", opaque=\"%s\"", pstAuth->acAnsOpaque) != 0) {
        return -1;
    }
    char acResponse[33];
    if (rtsp_auth_digest_response_val_create(pstAuth, pstAuth->acUser, pstAuth->acPassword, acResponse) != 0) {
        return -1;
    }
    int iRet = append(pcOut, iSize, &iLen, ", response=\"%s\"\r\n", acResponse);
    os_secure_zero(acResponse, sizeof(acResponse));
    if (iRet != 0) {
        return -1;
    }
    *piSize = iLen;
    pstAuth->ulNonceCount++;
    return 0;
}

// --- checks ----------------------------------------------------------------------------------

// Compares two texts of at most ulMax bytes without an early exit on the first difference,
// so the time taken does not tell how much of a guess was right.
static bool equal_const_time(const char *pcA, const char *pcB, size_t ulMax)
{
    size_t ulLenA = strnlen(pcA, ulMax);
    size_t ulLenB = strnlen(pcB, ulMax);
    unsigned int uiDiff = static_cast<unsigned int>(ulLenA ^ ulLenB);
    for (size_t i = 0; i < ulMax; i++) {
        unsigned char ucA = i < ulLenA ? static_cast<unsigned char>(pcA[i]) : 0;
        unsigned char ucB = i < ulLenB ? static_cast<unsigned char>(pcB[i]) : 0;
        uiDiff |= static_cast<unsigned int>(ucA ^ ucB);
    }
    return uiDiff == 0;
}

int rtsp_auth_check(rtsp_auth_info *pstAuth, const char *pcPassword)
{
    if (pstAuth == nullptr || pcPassword == nullptr) {
        return -1;
    }
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        return equal_const_time(pstAuth->acPassword, pcPassword, RTSP_AUTH_NAME_MAX) ? 0 : -1;
    }
    if (pstAuth->iMode != RTSP_AUTH_DIGEST) {
        return -1;
    }
    bool bSameNonce = std::strcmp(pstAuth->acAcceptedNonce, pstAuth->acAnsNonce) == 0;
    if (pstAuth->iAnsQop == 1) {
        uint32_t ulLast = bSameNonce ? pstAuth->ulAcceptedNc : 0;
        if (pstAuth->acAnsCnonce[0] == '\0' || pstAuth->ulNonceCount <= ulLast) {
            return -1;   // a replayed (or reordered) answer
        }
    }
    char acExpected[33];
    if (rtsp_auth_digest_response_val_create(pstAuth, pstAuth->acAnsUser, pcPassword, acExpected) != 0) {
        return -1;
    }
    char acReceived[RTSP_AUTH_RESPONSE_MAX];
    for (size_t i = 0; i < sizeof(acReceived); i++) {
        acReceived[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(pstAuth->acAnsResponse[i])));
    }
    bool bMatch = equal_const_time(acExpected, acReceived, sizeof(acExpected));
    os_secure_zero(acExpected, sizeof(acExpected));
    if (!bMatch) {
        return -1;
    }
    if (pstAuth->iAnsQop == 1) {
        std::memcpy(pstAuth->acAcceptedNonce, pstAuth->acAnsNonce, sizeof(pstAuth->acAcceptedNonce));
        pstAuth->ulAcceptedNc = pstAuth->ulNonceCount;
    }
    return 0;
}

// Length without one trailing '/'.
static size_t len_without_slash(const char *pcText)
{
    size_t ulLen = std::strlen(pcText);
    return (ulLen > 0 && pcText[ulLen - 1] == '/') ? ulLen - 1 : ulLen;
}

int rtsp_auth_digest_info_check(const rtsp_auth_info *pstAuth, const char *pcRequestUri)
{
    if (pstAuth == nullptr || pcRequestUri == nullptr) {
        return -1;
    }
    if (pstAuth->acRealm[0] == '\0' || std::strcmp(pstAuth->acRealm, pstAuth->acAnsRealm) != 0) {
        return -1;
    }
    if (pstAuth->acNonce[0] == '\0' || std::strcmp(pstAuth->acNonce, pstAuth->acAnsNonce) != 0) {
        return -1;
    }
    size_t ulAns = len_without_slash(pstAuth->acAnsUri);
    size_t ulReq = len_without_slash(pcRequestUri);
    if (ulAns == 0 || ulAns > ulReq) {
        return -1;
    }
    // The answer may name the request URI itself or the aggregate it belongs to (a client that
    // authenticated the presentation URL and then sets up its streams).
    return std::strncmp(pstAuth->acAnsUri, pcRequestUri, ulAns) == 0 ? 0 : -1;
}

void rtsp_auth_request_clear(rtsp_auth_info *pstAuth)
{
    if (pstAuth == nullptr) {
        return;
    }
    os_secure_zero(pstAuth->acUser, sizeof(pstAuth->acUser));
    os_secure_zero(pstAuth->acPassword, sizeof(pstAuth->acPassword));
    os_secure_zero(pstAuth->acBasic, sizeof(pstAuth->acBasic));
    pstAuth->iMode = RTSP_AUTH_NONE;
}

// --- parameter parsers -----------------------------------------------------------------------

void rtsp_auth_answer_clear(rtsp_auth_info *pstAuth)
{
    pstAuth->acAnsUser[0] = '\0';
    pstAuth->acAnsUri[0] = '\0';
    pstAuth->acAnsResponse[0] = '\0';
    pstAuth->acAnsCnonce[0] = '\0';
    pstAuth->ulNonceCount = 0;
    pstAuth->acAnsRealm[0] = '\0';
    pstAuth->acAnsNonce[0] = '\0';
    pstAuth->acAnsOpaque[0] = '\0';
    pstAuth->iAnsAlgorithm = RTSP_AUTH_ALG_NONE;
    pstAuth->iAnsQop = 0;
}

void rtsp_auth_challenge_clear(rtsp_auth_info *pstAuth)
{
    std::memset(pstAuth->aacDomain, 0, sizeof(pstAuth->aacDomain));
    pstAuth->iStale = 0;
    pstAuth->acRealm[0] = '\0';
    pstAuth->acNonce[0] = '\0';
    pstAuth->acOpaque[0] = '\0';
    pstAuth->iAlgorithm = RTSP_AUTH_ALG_NONE;
    pstAuth->ucQop = 0;
}

// Splits "name=value" at the first '=', upper-cases the name and removes every '"' from the
// value. false when there is no '='.
static bool auth_param(char *pcParam, char **ppcName, char **ppcValue)
{
    char *pcValue = rtsp_text_cut(pcParam, '=');
    if (pcValue == nullptr) {
        return false;
    }
    char *pcName = rtsp_text_trim(pcParam);
    for (char *pc = pcName; *pc != '\0'; pc++) {
        *pc = static_cast<char>(std::toupper(static_cast<unsigned char>(*pc)));
    }
    int iLen = static_cast<int>(std::strlen(pcValue));
    delete_char(pcValue, &iLen, '"');
    *ppcName = pcName;
    *ppcValue = pcValue;
    return true;
}

static int algorithm_code(const char *pcValue)
{
    if (strcasecmp(pcValue, "MD5") == 0) {
        return RTSP_AUTH_ALG_MD5;
    }
    if (strcasecmp(pcValue, "MD5-sess") == 0) {
        return RTSP_AUTH_ALG_MD5_SESS;
    }
    return RTSP_AUTH_ALG_NONE;
}

void rtsp_Authorization_parse(rtsp_workarea *pstWork, char *pcParam)
{
    char *pcName = nullptr;
    char *pcValue = nullptr;
    if (pstWork == nullptr || pcParam == nullptr || !auth_param(pcParam, &pcName, &pcValue)) {
        return;
    }
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    if (std::strcmp(pcName, "ALGORITHM") == 0) {
        pstAuth->iAnsAlgorithm = algorithm_code(pcValue);
    } else if (std::strcmp(pcName, "CNONCE") == 0) {
        rtsp_text_store(pstAuth->acAnsCnonce, sizeof(pstAuth->acAnsCnonce), pcValue);
    } else if (std::strcmp(pcName, "NONCE") == 0) {
        rtsp_text_store(pstAuth->acAnsNonce, sizeof(pstAuth->acAnsNonce), pcValue);
    } else if (std::strcmp(pcName, "NC") == 0) {
        pstAuth->ulNonceCount = static_cast<uint32_t>(std::strtoul(pcValue, nullptr, 16));
    } else if (std::strcmp(pcName, "OPAQUE") == 0) {
        rtsp_text_store(pstAuth->acAnsOpaque, sizeof(pstAuth->acAnsOpaque), pcValue);
    } else if (std::strcmp(pcName, "QOP") == 0) {
        if (strcasecmp(pcValue, "auth") == 0) {
            pstAuth->iAnsQop = 1;
        } else if (strcasecmp(pcValue, "auth-int") == 0) {
            pstAuth->iAnsQop = 2;
        }
    } else if (std::strcmp(pcName, "REALM") == 0) {
        rtsp_text_store(pstAuth->acAnsRealm, sizeof(pstAuth->acAnsRealm), pcValue);
    } else if (std::strcmp(pcName, "RESPONSE") == 0) {
        rtsp_text_store(pstAuth->acAnsResponse, sizeof(pstAuth->acAnsResponse), pcValue);
    } else if (std::strcmp(pcName, "URI") == 0) {
        rtsp_text_store(pstAuth->acAnsUri, sizeof(pstAuth->acAnsUri), pcValue);
    } else if (std::strcmp(pcName, "USERNAME") == 0) {
        rtsp_text_store(pstAuth->acAnsUser, sizeof(pstAuth->acAnsUser), pcValue);
    }
}

void rtsp_Authenticate_parse(rtsp_workarea *pstWork, char *pcParam)
{
    char *pcName = nullptr;
    char *pcValue = nullptr;
    if (pstWork == nullptr || pcParam == nullptr || !auth_param(pcParam, &pcName, &pcValue)) {
        return;
    }
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    if (std::strcmp(pcName, "ALGORITHM") == 0) {
        pstAuth->iAlgorithm = algorithm_code(pcValue);
    } else if (std::strcmp(pcName, "DOMAIN") == 0) {
        char *pcSave = nullptr;
        int i = 0;
        for (char *pcUri = strtok_r(pcValue, " ", &pcSave); pcUri != nullptr && i < RTSP_AUTH_DOMAINS;
             pcUri = strtok_r(nullptr, " ", &pcSave)) {
            if (rtsp_text_store(pstAuth->aacDomain[i], sizeof(pstAuth->aacDomain[i]), pcUri) == 0) {
                i++;
            }
        }
    } else if (std::strcmp(pcName, "NONCE") == 0) {
        rtsp_text_store(pstAuth->acNonce, sizeof(pstAuth->acNonce), pcValue);
    } else if (std::strcmp(pcName, "OPAQUE") == 0) {
        rtsp_text_store(pstAuth->acOpaque, sizeof(pstAuth->acOpaque), pcValue);
    } else if (std::strcmp(pcName, "QOP") == 0) {
        char *apcQop[2];
        int iCount = rtsp_text_split(pcValue, ',', apcQop, 2);
        for (int i = 0; i < iCount; i++) {
            if (strcasecmp(apcQop[i], "auth") == 0) {
                pstAuth->ucQop |= RTSP_AUTH_QOP_AUTH;
            } else if (strcasecmp(apcQop[i], "auth-int") == 0) {
                pstAuth->ucQop |= RTSP_AUTH_QOP_AUTH_INT;
            }
        }
    } else if (std::strcmp(pcName, "REALM") == 0) {
        rtsp_text_store(pstAuth->acRealm, sizeof(pstAuth->acRealm), pcValue);
    } else if (std::strcmp(pcName, "STALE") == 0) {
        pstAuth->iStale = strcasecmp(pcValue, "TRUE") == 0 ? 2 : (strcasecmp(pcValue, "FALSE") == 0 ? 1 : 0);
    }
}
