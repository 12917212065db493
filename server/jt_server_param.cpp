// Configuration key checks of the streaming server (jt_iServerChkParam). Runs once on the
// main thread before any socket, table or thread exists; keeps no state.
//
// Messages name the key and, for texts, only the length: no value of a secret key
// (RTSP_AUTH_PW) is ever printed.
#include "jt_server_param.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base64.h"
#include "jt_common_debug.h"
#include "token.h"

namespace {

constexpr int kPortListMax = 16;
constexpr int kPortListTextMax = 2048;   // the list reader's limit

enum class Absent { Allowed, Message, ErrLine };

const char *const kFunc = "jt_iServerChkParam";

// A text key whose length must lie in iMin..iMax when present.
bool bChkText(const conf_hash_tbl *pstHash, const char *pcKey, int iMin, int iMax, Absent eAbsent)
{
    const char *pcValue = jt_pcCommonFindHashStr(pcKey, pstHash);
    if (pcValue == nullptr) {
        if (eAbsent == Absent::Message) {
            printf("Server:Parameter error:[%s]\n", pcKey);
        } else if (eAbsent == Absent::ErrLine) {
            JT_ERR_FN(kFunc, "[%s]", pcKey);
        }
        return eAbsent == Absent::Allowed;
    }
    int iLen = static_cast<int>(strnlen(pcValue, INT_MAX));
    if (iLen < iMin || iLen > iMax) {
        printf("Server:Parameter error:[%s(Number of characters %d)]\n", pcKey, iLen);
        return false;
    }
    return true;
}

// An integer key read strictly. Absent: *pbPresent false (and *piValue -1, the value the
// messages show for a missing key). Malformed: false, with the value that a plain base-10
// read would give in *piValue for the message.
bool bReadInt(const conf_hash_tbl *pstHash, const char *pcKey, int *piValue, bool *pbPresent)
{
    int iRet = jt_iCommonFindHashIntStrict(pcKey, pstHash, piValue);
    *pbPresent = iRet != 0;
    if (iRet == 0) {
        *piValue = -1;
        return true;
    }
    if (iRet < 0) {
        *piValue = jt_iCommonFindHashInt(pcKey, pstHash);
        return false;
    }
    return true;
}

// A required integer key within iMin..iMax; message "[KEY(%d)]".
bool bChkInt(const conf_hash_tbl *pstHash, const char *pcKey, int iMin, int iMax, int *piValue)
{
    bool bPresent = false;
    bool bWellFormed = bReadInt(pstHash, pcKey, piValue, &bPresent);
    if (!bPresent || !bWellFormed || *piValue < iMin || *piValue > iMax) {
        printf("Server:Parameter error:[%s(%d)]\n", pcKey, *piValue);
        return false;
    }
    return true;
}

// A port range pair: MAX and MIN each 1..65535, MIN below MAX.
bool bChkRange(const conf_hash_tbl *pstHash, const char *pcMaxKey, const char *pcMinKey, const char *pcName)
{
    int iMax = 0;
    int iMin = 0;
    if (!bChkInt(pstHash, pcMaxKey, 1, 65535, &iMax) || !bChkInt(pstHash, pcMinKey, 1, 65535, &iMin)) {
        return false;
    }
    if (iMin >= iMax) {
        printf("Server:Parameter error:[%s and %s of the %s are illegal]\n", pcMaxKey, pcMinKey, pcName);
        return false;
    }
    return true;
}

// Every non-empty field among the first 16 of the list is a whole number.
bool bListWellFormed(const char *pcList)
{
    size_t ulLen = strnlen(pcList, kPortListTextMax + 1);
    std::unique_ptr<char[]> pcCopy(new char[ulLen + 1]);
    memcpy(pcCopy.get(), pcList, ulLen);
    pcCopy[ulLen] = '\0';
    char *apcFields[kPortListMax];
    int iCount = kPortListMax;
    split_field(apcFields, &iCount, ',', pcCopy.get(), static_cast<int>(ulLen) + 1);
    for (int i = 0; i < iCount; ++i) {
        if (apcFields[i][0] == '\0') {
            continue;
        }
        char *pcEnd = nullptr;
        errno = 0;
        long lValue = strtol(apcFields[i], &pcEnd, 10);
        if (errno != 0 || *pcEnd != '\0' || pcEnd == apcFields[i] || lValue > INT_MAX || lValue < INT_MIN) {
            return false;
        }
    }
    return true;
}

// A comma list of 1..16 ports (empty fields skipped), each 1..65535.
bool bChkPortList(const conf_hash_tbl *pstHash, const char *pcKey)
{
    const char *pcList = jt_pcCommonFindHashStr(pcKey, pstHash);
    if (pcList == nullptr) {
        printf("Server:Parameter error:[%s]\n", pcKey);
        return false;
    }
    int aiPorts[kPortListMax];
    int iCount = jt_iCommonGetDelimitedInt(pcList, static_cast<int>(strnlen(pcList, INT_MAX)), ',', aiPorts,
                                           kPortListMax);
    if (iCount <= 0 || !bListWellFormed(pcList)) {
        printf("Server:Parameter error:[%s(%s)]\n", pcKey, pcList);
        return false;
    }
    for (int i = 0; i < iCount; ++i) {
        if (aiPorts[i] < 1 || aiPorts[i] > 65535) {
            printf("Server:Parameter error:[%s(%d)]\n", pcKey, aiPorts[i]);
            return false;
        }
    }
    return true;
}

bool bChkContact(const conf_hash_tbl *pstHash)
{
    if (jt_pcCommonFindHashStr("EMAIL_ADDR", pstHash) == nullptr &&
        jt_pcCommonFindHashStr("PHONE_NUMBER", pstHash) == nullptr) {
        puts("Server:Parameter error:[Both the EMAIL_ADDR and the PHONE_NUMBER are the unsettings]");
        return false;
    }
    return bChkText(pstHash, "EMAIL_ADDR", 1, 63, Absent::Allowed) &&
           bChkText(pstHash, "PHONE_NUMBER", 1, 63, Absent::Allowed);
}

// RTSP_AUTH_PW must be the Base64 form (RFC 4648) of a non-empty password without NUL bytes,
// so that no typing slip becomes an empty or cut password. Padding is optional: the
// configuration reader ends a value at its next '='. The decoded text is wiped.
bool bChkPasswordForm(const conf_hash_tbl *pstHash)
{
    const char *pcValue = jt_pcCommonFindHashStr("RTSP_AUTH_PW", pstHash);
    size_t ulLen = strcspn(pcValue, "=");
    bool bOk = ulLen % 4 != 1 && strspn(pcValue + ulLen, "=") == strlen(pcValue + ulLen);
    for (size_t i = 0; bOk && i < ulLen; ++i) {
        unsigned char uc = static_cast<unsigned char>(pcValue[i]);
        bOk = isalnum(uc) != 0 || uc == '+' || uc == '/';
    }
    unsigned char aucPassword[64] = {};
    int iDecoded = bOk ? base64_dec(pcValue, static_cast<int>(ulLen), aucPassword, sizeof(aucPassword)) : -1;
    bOk = iDecoded > 0 && strnlen(reinterpret_cast<char *>(aucPassword), sizeof(aucPassword)) ==
                              static_cast<size_t>(iDecoded);
    explicit_bzero(aucPassword, sizeof(aucPassword));
    if (!bOk) {
        puts("Server:Parameter error:[RTSP_AUTH_PW(not the Base64 form of a password)]");
    }
    return bOk;
}

bool bChkAuth(const conf_hash_tbl *pstHash)
{
    int iMode = 0;
    if (!bChkInt(pstHash, "RTSP_AUTH_MODE", 0, 3, &iMode)) {
        return false;
    }
    if (iMode < 2) {
        return true;   // no Digest keys without Digest
    }
    // The Digest password is required: without it the only Digest login would be over the
    // empty password.
    if (!bChkText(pstHash, "DIGEST_OPT_REALM", 1, 63, Absent::Message) ||
        !bChkText(pstHash, "RTSP_AUTH_PW", 1, 44, Absent::Message) || !bChkPasswordForm(pstHash)) {
        return false;
    }
    return iMode < 3 || bChkText(pstHash, "DIGEST_OPT_DOMAIN", 1, 255, Absent::Allowed);
}

// SESSION_TIMEOUT: absent, -1 (none), 0 or 2..3600. RTP_MTU: absent, 0 or 1500..8192.
bool bChkOptionalInts(const conf_hash_tbl *pstHash)
{
    int iValue = 0;
    bool bPresent = false;
    bool bWellFormed = bReadInt(pstHash, "SESSION_TIMEOUT", &iValue, &bPresent);
    if (bPresent && (!bWellFormed || iValue == 1 || iValue < -1 || iValue > 3600)) {
        printf("Server:Parameter error:[RTSP_TIMEOUT(%d)] \n", iValue);
        return false;
    }
    bWellFormed = bReadInt(pstHash, "RTP_MTU", &iValue, &bPresent);
    if (bPresent && (!bWellFormed || (iValue != 0 && (iValue < 1500 || iValue > 8192)))) {
        printf("Server:Parameter error:[RTP_MTU(%d)] \n", iValue);
        return false;
    }
    return true;
}

}  // namespace

int jt_iServerChkParam(const conf_hash_tbl *pstHash, int iFamily)
{
    if (pstHash == nullptr) {
        JT_ERR("[hash:NULL]");
        return -1;
    }
    if (iFamily != 4 && iFamily != 6 && iFamily != 0) {
        JT_ERR("[family:%d]", iFamily);
        return -1;
    }
    const Absent eV4 = iFamily == 4 ? Absent::Message : Absent::Allowed;
    const Absent eV6 = iFamily == 6 ? Absent::Message : Absent::Allowed;
    const Absent eMc4 = iFamily != 6 ? Absent::Message : Absent::Allowed;
    const Absent eMc6 = iFamily != 4 ? Absent::Message : Absent::Allowed;
    int iValue = 0;
    bool bOk = bChkText(pstHash, "SESSION_NAME", 1, 63, Absent::ErrLine) &&
               bChkText(pstHash, "USER_NAME", 1, 63, Absent::ErrLine) &&
               (iFamily != 4 || bChkText(pstHash, "SRCIP", 0, 64, eV4)) &&
               (iFamily == 6 || bChkText(pstHash, "MCAST_ADDR", 0, 64, eMc4)) &&
               (iFamily != 6 || bChkText(pstHash, "SRCIP6", 0, 64, eV6)) &&
               (iFamily == 4 || bChkText(pstHash, "MCAST_ADDR6", 0, 64, eMc6)) &&
               bChkRange(pstHash, "MPORT_MAX", "MPORT_MIN", "MPORT") &&
               bChkRange(pstHash, "UPORT_MAX", "UPORT_MIN", "UPORT") &&
               bChkInt(pstHash, "TTL", 1, 255, &iValue) && bChkPortList(pstHash, "RTSP_PORT") &&
               bChkInt(pstHash, "RTSP_SESSION_MAX", 0, 256, &iValue) && bChkPortList(pstHash, "HTTP_PORT") &&
               bChkContact(pstHash) && bChkAuth(pstHash) && bChkOptionalInts(pstHash);
    return bOk ? 0 : -1;
}

int jt_iServerChkConfFile(const char *pcPath, const conf_hash_tbl *pstHash)
{
    if (pcPath == nullptr || pstHash == nullptr) {
        JT_ERR("[argument:NULL]");
        return -1;
    }
    if (jt_pcCommonFindHashStr("RTSP_AUTH_PW", pstHash) == nullptr) {
        return 0;
    }
    struct stat stFile {};
    if (stat(pcPath, &stFile) != 0) {
        JT_ERR("[stat:%d]", errno);
        return -1;
    }
    if ((stFile.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        puts("Server:Parameter error:[RTSP_AUTH_PW(the configuration file is readable by group or others; "
             "chmod 600 it)]");
        return -1;
    }
    return 0;
}
