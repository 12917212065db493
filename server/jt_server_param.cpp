// Configuration key checks of the streaming server (jt_iServerChkParam): one table of the keys
// (jt_server_conf_keys) walked in order. Runs once on the main thread before any socket, table
// or thread exists; keeps no state.
//
// Messages name the key and, for texts, only the length: no value of a secret key
// (RTSP_AUTH_PW) is ever printed.
#include "jt_server_param.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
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

// How a key of the table is checked.
enum class Form {
    Text,       // length iMin..iMax when present; eAbsent says what a missing key means
    Int,        // required whole number iMin..iMax; with pcBelow also below that key's value
    PortList,   // required comma list of 1..16 ports
    Contact,    // text, and this key or pcBelow must be present
    Password,   // text, and the Base64 form of a password
    Timeout,    // optional: absent, -1, 0 or 2..iMax
    Mtu,        // optional: absent, 0 or iMin..iMax
};

// Which address families check a key.
constexpr uint8_t kFam4 = 1, kFam6 = 2, kFam0 = 4, kFamAll = kFam4 | kFam6 | kFam0;

struct jt_server_conf_key {
    const char *pcKey;
    Form eForm;
    int iMin, iMax;
    Absent eAbsent;        // Text forms: a missing key
    uint8_t ucFamilies;    // the families that check it
    int iAuthModeMin;      // checked only when RTSP_AUTH_MODE is at least this
    const char *pcBelow;   // Int: the key whose value this one must stay below; Contact: the partner
    const char *pcRange;   // Int with pcBelow: the range's name in the message
};

// Checked in this order; the first failure ends the check.
const jt_server_conf_key jt_server_conf_keys[] = {
    {"SESSION_NAME", Form::Text, 1, 63, Absent::ErrLine, kFamAll, 0, nullptr, nullptr},
    {"USER_NAME", Form::Text, 1, 63, Absent::ErrLine, kFamAll, 0, nullptr, nullptr},
    {"SRCIP", Form::Text, 0, 64, Absent::Message, kFam4, 0, nullptr, nullptr},
    {"MCAST_ADDR", Form::Text, 0, 64, Absent::Message, kFam4 | kFam0, 0, nullptr, nullptr},
    {"SRCIP6", Form::Text, 0, 64, Absent::Message, kFam6, 0, nullptr, nullptr},
    {"MCAST_ADDR6", Form::Text, 0, 64, Absent::Message, kFam6 | kFam0, 0, nullptr, nullptr},
    {"MPORT_MAX", Form::Int, 1, 65535, Absent::Message, kFamAll, 0, nullptr, nullptr},
    {"MPORT_MIN", Form::Int, 1, 65535, Absent::Message, kFamAll, 0, "MPORT_MAX", "MPORT"},
    {"UPORT_MAX", Form::Int, 1, 65535, Absent::Message, kFamAll, 0, nullptr, nullptr},
    {"UPORT_MIN", Form::Int, 1, 65535, Absent::Message, kFamAll, 0, "UPORT_MAX", "UPORT"},
    {"TTL", Form::Int, 1, 255, Absent::Message, kFamAll, 0, nullptr, nullptr},
    {"RTSP_PORT", Form::PortList, 1, 65535, Absent::Message, kFamAll, 0, nullptr, nullptr},
    {"RTSP_SESSION_MAX", Form::Int, 0, 256, Absent::Message, kFamAll, 0, nullptr, nullptr},
    {"HTTP_PORT", Form::PortList, 1, 65535, Absent::Message, kFamAll, 0, nullptr, nullptr},
    {"EMAIL_ADDR", Form::Contact, 1, 63, Absent::Allowed, kFamAll, 0, "PHONE_NUMBER", nullptr},
    {"PHONE_NUMBER", Form::Text, 1, 63, Absent::Allowed, kFamAll, 0, nullptr, nullptr},
    {"RTSP_AUTH_MODE", Form::Int, 0, 3, Absent::Message, kFamAll, 0, nullptr, nullptr},
    // The Digest password is required: without it the only Digest login would be over the
    // empty password.
    {"DIGEST_OPT_REALM", Form::Text, 1, 63, Absent::Message, kFamAll, 2, nullptr, nullptr},
    {"RTSP_AUTH_PW", Form::Password, 1, 44, Absent::Message, kFamAll, 2, nullptr, nullptr},
    {"DIGEST_OPT_DOMAIN", Form::Text, 1, 255, Absent::Allowed, kFamAll, 3, nullptr, nullptr},
    {"SESSION_TIMEOUT", Form::Timeout, 2, 3600, Absent::Allowed, kFamAll, 0, nullptr, nullptr},
    {"RTP_MTU", Form::Mtu, 1500, 8192, Absent::Allowed, kFamAll, 0, nullptr, nullptr},
};

// An optional integer key; the message keeps the key's historical name (RTSP_TIMEOUT).
bool bChkOptionalInt(const conf_hash_tbl *pstHash, const jt_server_conf_key &stKey)
{
    int iValue = 0;
    bool bPresent = false;
    bool bWellFormed = bReadInt(pstHash, stKey.pcKey, &iValue, &bPresent);
    if (!bPresent) {
        return true;
    }
    bool bOk = bWellFormed;
    if (stKey.eForm == Form::Timeout) {
        bOk = bOk && (iValue == -1 || iValue == 0 || (iValue >= stKey.iMin && iValue <= stKey.iMax));
    } else {
        bOk = bOk && (iValue == 0 || (iValue >= stKey.iMin && iValue <= stKey.iMax));
    }
    if (!bOk) {
        printf("Server:Parameter error:[%s(%d)] \n", stKey.eForm == Form::Timeout ? "RTSP_TIMEOUT" : stKey.pcKey, iValue);
    }
    return bOk;
}

// One key of the table. *piAuthMode receives RTSP_AUTH_MODE when that key is checked.
bool bChkKey(const conf_hash_tbl *pstHash, const jt_server_conf_key &stKey, int *piAuthMode)
{
    int iValue = 0;
    switch (stKey.eForm) {
    case Form::Text:
        return bChkText(pstHash, stKey.pcKey, stKey.iMin, stKey.iMax, stKey.eAbsent);
    case Form::Int:
        if (!bChkInt(pstHash, stKey.pcKey, stKey.iMin, stKey.iMax, &iValue)) {
            return false;
        }
        if (std::strcmp(stKey.pcKey, "RTSP_AUTH_MODE") == 0) {
            *piAuthMode = iValue;
        }
        if (stKey.pcBelow != nullptr && iValue >= jt_iCommonFindHashInt(stKey.pcBelow, pstHash)) {
            printf("Server:Parameter error:[%s and %s of the %s are illegal]\n", stKey.pcBelow, stKey.pcKey, stKey.pcRange);
            return false;
        }
        return true;
    case Form::PortList:
        return bChkPortList(pstHash, stKey.pcKey);
    case Form::Contact:
        if (jt_pcCommonFindHashStr(stKey.pcKey, pstHash) == nullptr &&
            jt_pcCommonFindHashStr(stKey.pcBelow, pstHash) == nullptr) {
            puts("Server:Parameter error:[Both the EMAIL_ADDR and the PHONE_NUMBER are the unsettings]");
            return false;
        }
        return bChkText(pstHash, stKey.pcKey, stKey.iMin, stKey.iMax, stKey.eAbsent);
    case Form::Password:
        return bChkText(pstHash, stKey.pcKey, stKey.iMin, stKey.iMax, stKey.eAbsent) && bChkPasswordForm(pstHash);
    case Form::Timeout:
    case Form::Mtu:
        return bChkOptionalInt(pstHash, stKey);
    }
    return false;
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
    const uint8_t ucFamily = iFamily == 4 ? kFam4 : (iFamily == 6 ? kFam6 : kFam0);
    int iAuthMode = 0;
    bool bOk = true;
    for (const jt_server_conf_key &stKey : jt_server_conf_keys) {
        if ((stKey.ucFamilies & ucFamily) == 0 || iAuthMode < stKey.iAuthModeMin) {
            continue;
        }
        if (!bChkKey(pstHash, stKey, &iAuthMode)) {
            bOk = false;
            break;
        }
    }
    return bOk ? 0 : -1;
}

int jt_iServerWarnUnknownKeys(const conf_hash_tbl *pstHash)
{
    const char *apcKnown[sizeof(jt_server_conf_keys) / sizeof(jt_server_conf_keys[0])];
    int iKnown = 0;
    for (const jt_server_conf_key &stKey : jt_server_conf_keys) {
        apcKnown[iKnown++] = stKey.pcKey;
    }
    return jt_iCommonHashUnknownKeys(pstHash, apcKnown, iKnown, [](const char *pcKey, void *) {
        printf("Server:Parameter warning:[%s(unknown key, ignored)]\n", pcKey);
    }, nullptr);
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
