// RTSP message layer: request, status and header line parsers over one connection's work
// area, RTSP status texts and session ids. Runs on the thread that serves the connection (the
// engine's task or the client's thread); the work area has no lock. Lines are split in place.
#include "rtsp_analyze.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "rtsp_text.h"
#include "token.h"
#include "uuid.h"

const rtsp_respline rtsp_respline_list[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {250, "Low on Storage Space"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {451, "Parameter Not Understood"},
    {452, "Conference Not Found"},
    {453, "Not Enough Bandwidth"},
    {454, "Session Not Found"},
    {455, "Method Not Valid in This State"},
    {456, "Header Field Not Valid for Resource"},
    {457, "Invalid Range"},
    {458, "Parameter Is Read-Only"},
    {459, "Aggregate Operation Not Allowed"},
    {460, "Only Aggregate Operation Allowed"},
    {461, "Unsupported Transport"},
    {462, "Destination Unreachable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "RTSP Version not supported"},
    {551, "Option not supported"},
    {0, nullptr},
};

static const char *const g_apcRtspMethods[] = {
    "DESCRIBE", "ANNOUNCE", "GET_PARAMETER", "OPTIONS", "PAUSE", "PLAY",
    "RECORD", "REDIRECT", "SETUP", "SET_PARAMETER", "TEARDOWN",
};

void rtsp_workarea_init(rtsp_workarea *pstWork)
{
    if (pstWork == nullptr) {
        return;
    }
    pstWork->acContentType[0] = '\0';
    pstWork->acUrl[0] = '\0';
    pstWork->acReason[0] = '\0';
    pstWork->acUserAgent[0] = '\0';
    pstWork->acSource[0] = '\0';
    pstWork->acDestination[0] = '\0';
    pstWork->ulSsrc = 0;
    pstWork->usClientPort = 0;
    pstWork->usServerPort = 0;
    pstWork->ucTransMulticast = 0;
    pstWork->usPort = 0;
    pstWork->iTtl = 0;
    pstWork->acSession[0] = '\0';
    pstWork->dTransportOptions = 0.0;
    pstWork->iContentLength = 0;
    pstWork->acPublic[0] = '\0';
    pstWork->iSessionTimeoutRecv = 0;
    pstWork->iRangeKind = RTSP_RANGE_NONE;
    pstWork->dNptStart = RTSP_NPT_ABSENT;
    pstWork->dNptEnd = RTSP_NPT_ABSENT;
    pstWork->acClockStart[0] = '\0';
    pstWork->acClockEnd[0] = '\0';
    pstWork->acAccept[0] = '\0';
}

// --- request and status lines -----------------------------------------------------------

int rtsp_request_parse(rtsp_workarea *pstWork, char *pcLine, int iLen)
{
    if (pstWork == nullptr || pcLine == nullptr || iLen < 0) {
        return -2;
    }
    char *apcField[3];
    if (rtsp_text_request_fields(pcLine, iLen, apcField) != 3) {
        return -2;
    }
    int iMethod = -1;
    for (int i = 0; i <= RTSP_METHOD_TEARDOWN; i++) {
        if (std::strcmp(apcField[0], g_apcRtspMethods[i]) == 0) {
            iMethod = i;
            break;
        }
    }
    if (iMethod < 0) {
        return -2;
    }
    if (std::strcmp(apcField[2], "RTSP/1.0") != 0) {
        return -3;
    }
    if (rtsp_text_store_url(pstWork->acUrl, apcField[1]) != 0) {
        return -4;
    }
    return iMethod;
}

int rtsp_reply_parse(rtsp_workarea *pstWork, char *pcLine, int iLen)
{
    if (pstWork == nullptr || pcLine == nullptr || iLen < 0) {
        return -12;
    }
    char *pcVersion = nullptr;
    char *pcReason = nullptr;
    int iCode = rtsp_text_status_fields(pcLine, iLen, &pcVersion, &pcReason);
    if (iCode < 0) {
        return -12;
    }
    if (std::strcmp(pcVersion, "RTSP/1.0") != 0) {
        return -13;
    }
    if (std::strlen(pcReason) >= sizeof(pstWork->acReason)) {
        return -14;
    }
    std::strcpy(pstWork->acReason, pcReason);
    return iCode;
}

// --- header values ------------------------------------------------------------------------

// Seconds of one npt time: -1 empty or invalid, -2 "now".
static double npt_time(char *pcText)
{
    pcText = rtsp_text_trim(pcText);
    if (*pcText == '\0') {
        return RTSP_NPT_ABSENT;
    }
    if (std::strcmp(pcText, "now") == 0) {
        return RTSP_NPT_NOW;
    }
    if (pcText[std::strspn(pcText, "0123456789.")] == '\0') {
        double d = std::strtod(pcText, nullptr);
        return d < 0 ? RTSP_NPT_ABSENT : d;
    }
    if (pcText[std::strspn(pcText, "0123456789.:")] != '\0') {
        return RTSP_NPT_ABSENT;
    }
    char *apcPart[4];
    if (rtsp_text_split(pcText, ':', apcPart, 4) != 3) {
        return RTSP_NPT_ABSENT;
    }
    double d = std::strtod(apcPart[0], nullptr) * 3600.0 + std::strtod(apcPart[1], nullptr) * 60.0 +
               std::strtod(apcPart[2], nullptr);
    return d < 0 ? RTSP_NPT_ABSENT : d;
}

static void parse_range(rtsp_workarea *pstWork, char *pcValue)
{
    char *pcEq = std::strchr(pcValue, '=');
    if (pcEq == nullptr) {
        return;
    }
    *pcEq = '\0';
    char *pcUnit = rtsp_text_trim(pcValue);
    char *pcRange = pcEq + 1;
    if (std::strcmp(pcUnit, "npt") == 0) {
        pstWork->iRangeKind = RTSP_RANGE_NPT;
        char *pcDash = std::strchr(pcRange, '-');
        if (pcDash != nullptr && std::strchr(pcDash + 1, '-') != nullptr) {
            return;   // two '-': not a range we can read
        }
        if (pcDash != nullptr) {
            *pcDash = '\0';
            pstWork->dNptEnd = npt_time(pcDash + 1);
        }
        pstWork->dNptStart = npt_time(pcRange);
    } else if (std::strcmp(pcUnit, "clock") == 0) {
        pstWork->iRangeKind = RTSP_RANGE_CLOCK;
        char *pcDash = std::strchr(pcRange, '-');
        char *pcEnd = nullptr;
        if (pcDash != nullptr) {
            *pcDash = '\0';
            pcEnd = pcDash + 1;
        }
        pcRange = rtsp_text_trim(pcRange);
        rtsp_text_store(pstWork->acClockStart, sizeof(pstWork->acClockStart), pcRange);
        if (pcEnd != nullptr && std::isdigit(static_cast<unsigned char>(*pcEnd))) {
            pcEnd[std::strcspn(pcEnd, ";")] = '\0';
            rtsp_text_store(pstWork->acClockEnd, sizeof(pstWork->acClockEnd), rtsp_text_trim(pcEnd));
        }
    }
}

void rtsp_rtp_info_clear(rtsp_workarea *pstWork)
{
    if (pstWork == nullptr) {
        return;
    }
    while (void *pvNode = queue_detach(&pstWork->stRtpInfo)) {
        os_free(pvNode);
    }
    queue_init(&pstWork->stRtpInfo);
}

static int parse_rtp_info(rtsp_workarea *pstWork, char *pcValue)
{
    rtsp_rtp_info_clear(pstWork);
    char *pcSave = nullptr;
    for (char *pcEntry = strtok_r(pcValue, ",", &pcSave); pcEntry != nullptr;
         pcEntry = strtok_r(nullptr, ",", &pcSave)) {
        char *apcParam[3];
        int iCount = rtsp_text_split(pcEntry, ';', apcParam, 3);
        rtsp_rtp_info stInfo{};
        bool bAny = false;
        for (int i = 0; i < iCount; i++) {
            char *pcName = apcParam[i];
            char *pcVal = rtsp_text_cut(pcName, '=');
            if (pcVal == nullptr) {
                continue;
            }
            pcName = rtsp_text_trim(pcName);
            if (std::strcmp(pcName, "url") == 0) {
                bAny |= rtsp_text_store(stInfo.acUrl, sizeof(stInfo.acUrl), pcVal) == 0;
            } else if (std::strcmp(pcName, "seq") == 0) {
                stInfo.iSeq = static_cast<int>(std::strtol(pcVal, nullptr, 10));
                bAny = true;
            } else if (std::strcmp(pcName, "rtptime") == 0) {
                stInfo.ulRtpTime = static_cast<uint32_t>(std::strtoul(pcVal, nullptr, 10));
                bAny = true;
            }
        }
        if (!bAny) {
            continue;
        }
        auto *pstNode = static_cast<rtsp_rtp_info *>(os_malloc(sizeof(rtsp_rtp_info)));
        if (pstNode == nullptr) {
            rtsp_rtp_info_clear(pstWork);
            return -1;
        }
        *pstNode = stInfo;
        pstNode->stLink.next = nullptr;
        queue_attach(pstNode, &pstWork->stRtpInfo);
    }
    return 0;
}

static void parse_session(rtsp_workarea *pstWork, char *pcValue)
{
    char *apcPart[2];
    int iCount = rtsp_text_split(pcValue, ';', apcPart, 2);
    if (iCount < 1) {
        return;
    }
    rtsp_text_store(pstWork->acSession, sizeof(pstWork->acSession), rtsp_text_trim(apcPart[0]));
    if (iCount == 2) {
        char *pcParam = rtsp_text_trim(apcPart[1]);
        if (strncasecmp(pcParam, "timeout", 7) == 0) {
            char *pcEq = rtsp_text_trim(pcParam + 7);
            if (*pcEq == '=' && std::isdigit(static_cast<unsigned char>(*rtsp_text_trim(pcEq + 1)))) {
                pstWork->iSessionTimeoutRecv = static_cast<int>(std::strtol(pcEq + 1, nullptr, 10));
            }
        }
    }
}

// First number of a pair written "a-b" (or a lone number), as a port or channel.
static uint16_t first_of_pair(const char *pcValue)
{
    long lValue = std::strtol(pcValue, nullptr, 10);
    return (lValue < 0 || lValue > 65535) ? 0 : static_cast<uint16_t>(lValue);
}

static void parse_transport_param(rtsp_workarea *pstWork, char *pcParam)
{
    char *pcValue = rtsp_text_cut(pcParam, '=');
    char *pcName = rtsp_text_trim(pcParam);
    if (std::strcmp(pcName, "RTP/AVP/TCP") == 0) {
        if (pstWork->ucTransportKind == RTSP_TRANS_NONE) {
            pstWork->ucTransportKind = RTSP_TRANS_TCP;
        }
    } else if (std::strcmp(pcName, "RTP/AVP") == 0 || std::strcmp(pcName, "RTP/AVP/UDP") == 0) {
        if (pstWork->ucTransportKind == RTSP_TRANS_NONE) {
            pstWork->ucTransportKind = RTSP_TRANS_UDP;
        }
    } else if (std::strcmp(pcName, "multicast") == 0) {
        pstWork->ucTransMulticast = 1;
    } else if (pcValue == nullptr) {
        return;
    } else if (std::strcmp(pcName, "client_port") == 0 || std::strcmp(pcName, "interleaved") == 0) {
        pstWork->usClientPort = first_of_pair(pcValue);
    } else if (std::strcmp(pcName, "server_port") == 0) {
        pstWork->usServerPort = first_of_pair(pcValue);
    } else if (std::strcmp(pcName, "port") == 0) {
        pstWork->usPort = first_of_pair(pcValue);
    } else if (std::strcmp(pcName, "destination") == 0) {
        rtsp_text_store(pstWork->acDestination, sizeof(pstWork->acDestination), rtsp_text_trim(pcValue));
    } else if (std::strcmp(pcName, "source") == 0) {
        rtsp_text_store(pstWork->acSource, sizeof(pstWork->acSource), rtsp_text_trim(pcValue));
    } else if (std::strcmp(pcName, "ssrc") == 0) {
        pstWork->ulSsrc = static_cast<uint32_t>(std::strtoul(pcValue, nullptr, 16));
    } else if (std::strcmp(pcName, "ttl") == 0) {
        pstWork->iTtl = static_cast<int>(std::strtol(pcValue, nullptr, 10));
    }
}

static void parse_transport(rtsp_workarea *pstWork, char *pcValue)
{
    // Alternatives are separated by ','; the first is the one the client prefers, and the
    // only one read (mixing parameters of several would set up a transport nobody asked for).
    pcValue[std::strcspn(pcValue, ",")] = '\0';
    char *apcParam[64];
    int iCount = rtsp_text_split(pcValue, ';', apcParam, 64);
    for (int i = 0; i < iCount; i++) {
        parse_transport_param(pstWork, apcParam[i]);
    }
}

// Splits the parameter list after an authentication scheme at ',' outside quoted text.
static int split_auth_params(char *pcText, char **apcParts, int iMax)
{
    int iCount = iMax;
    split_field(apcParts, &iCount, ',', pcText, static_cast<int>(std::strlen(pcText)) + 1);
    return iCount;
}

// The scheme word at the start of an authentication value; *ppcRest gets the text after it.
static int auth_scheme(char *pcValue, char **ppcRest)
{
    char *pcScheme = rtsp_text_trim(pcValue);
    size_t ulWord = std::strcspn(pcScheme, " \t");
    char *pcRest = pcScheme + ulWord;
    if (*pcRest != '\0') {
        *pcRest++ = '\0';
    }
    *ppcRest = rtsp_text_trim(pcRest);
    if (*pcScheme == '\0') {
        return RTSP_AUTH_NONE;
    }
    if (strcasecmp(pcScheme, "Basic") == 0) {
        return RTSP_AUTH_BASIC;
    }
    if (strcasecmp(pcScheme, "Digest") == 0) {
        return RTSP_AUTH_DIGEST;
    }
    return RTSP_AUTH_OTHER;
}

static void parse_authorization(rtsp_workarea *pstWork, char *pcValue)
{
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    char *pcRest = nullptr;
    pstAuth->iMode = auth_scheme(pcValue, &pcRest);
    if (pstAuth->iMode == RTSP_AUTH_DIGEST) {
        rtsp_auth_answer_clear(pstAuth);
    }
    char *apcParts[64];
    int iCount = split_auth_params(pcRest, apcParts, 64);
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        if (iCount >= 1) {
            rtsp_text_store(pstAuth->acBasic, sizeof(pstAuth->acBasic), rtsp_text_trim(apcParts[0]));
        }
    } else if (pstAuth->iMode == RTSP_AUTH_DIGEST) {
        for (int i = 0; i < iCount; i++) {
            rtsp_Authorization_parse(pstWork, apcParts[i]);
        }
    }
}

static void parse_authenticate(rtsp_workarea *pstWork, char *pcValue)
{
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    char *pcRest = nullptr;
    pstAuth->iMode = auth_scheme(pcValue, &pcRest);
    if (pstAuth->iMode != RTSP_AUTH_DIGEST) {
        return;
    }
    rtsp_auth_challenge_clear(pstAuth);
    char *apcParts[64];
    int iCount = split_auth_params(pcRest, apcParts, 64);
    for (int i = 0; i < iCount; i++) {
        rtsp_Authenticate_parse(pstWork, apcParts[i]);
    }
    // A new nonce starts a new count (RFC 2617 3.2.2: nc counts requests per nonce).
    if (pstAuth->acAnsNonce[0] == '\0' || std::strcmp(pstAuth->acAnsNonce, pstAuth->acNonce) != 0) {
        pstAuth->ulNonceCount = 1;
    }
}

// --- header line --------------------------------------------------------------------------

int rtsp_header_parse(rtsp_workarea *pstWork, char *pcLine, int iLen, rtsp_header_list *pstList)
{
    if (pstWork == nullptr || pcLine == nullptr || iLen < 0) {
        return -1;
    }
    char *pcName = nullptr;
    char *pcValue = nullptr;
    int iRet = rtsp_text_header_fields(pcLine, iLen, &pcName, &pcValue);
    if (iRet <= 0) {
        return iRet;   // 0 the empty line, -1 no ':'
    }
    if (pstList != nullptr) {
        if (pstList->stQueue.count >= RTSP_MAX_HEADERS) {
            return -2;
        }
        if (rtsp_header_set(pstList, pcName, pcValue) != 0) {
            return -3;
        }
    }
    char acUpper[32];
    if (std::strlen(pcName) >= sizeof(acUpper)) {
        return 1;   // longer than every name we read
    }
    for (size_t i = 0;; i++) {
        acUpper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(pcName[i])));
        if (pcName[i] == '\0') {
            break;
        }
    }

    if (std::strcmp(acUpper, "ACCEPT") == 0) {
        rtsp_text_store(pstWork->acAccept, sizeof(pstWork->acAccept), pcValue);
    } else if (std::strcmp(acUpper, "AUTHORIZATION") == 0) {
        if (pstWork->ucState != 0) {
            parse_authorization(pstWork, pcValue);
        }
    } else if (std::strcmp(acUpper, "CSEQ") == 0) {
        pstWork->iCSeq = static_cast<int>(std::strtol(pcValue, nullptr, 10));
    } else if (std::strcmp(acUpper, "CONTENT-LENGTH") == 0) {
        long lLen = std::strtol(pcValue, nullptr, 10);
        // A length beyond int is no length we could honour; keep it positive so the caller refuses it.
        pstWork->iContentLength = lLen > 0x7fffffffL ? 0x7fffffff : static_cast<int>(lLen);
    } else if (std::strcmp(acUpper, "CONTENT-TYPE") == 0) {
        rtsp_text_store(pstWork->acContentType, sizeof(pstWork->acContentType), pcValue);
    } else if (std::strcmp(acUpper, "CONTENT-BASE") == 0) {
        rtsp_text_store(pstWork->acContentBase, sizeof(pstWork->acContentBase), pcValue);
    } else if (std::strcmp(acUpper, "PUBLIC") == 0) {
        rtsp_text_store(pstWork->acPublic, sizeof(pstWork->acPublic), pcValue);
    } else if (std::strcmp(acUpper, "RANGE") == 0) {
        parse_range(pstWork, pcValue);
    } else if (std::strcmp(acUpper, "RTP-INFO") == 0) {
        if (parse_rtp_info(pstWork, pcValue) != 0) {
            return -1;
        }
    } else if (std::strcmp(acUpper, "SESSION") == 0) {
        parse_session(pstWork, pcValue);
    } else if (std::strcmp(acUpper, "TRANSPORT") == 0) {
        parse_transport(pstWork, pcValue);
    } else if (std::strcmp(acUpper, "USER-AGENT") == 0) {
        pcValue[std::strcspn(pcValue, " \t")] = '\0';
        rtsp_text_store(pstWork->acUserAgent, sizeof(pstWork->acUserAgent), pcValue);
    } else if (std::strcmp(acUpper, "WWW-AUTHENTICATE") == 0) {
        if (pstWork->ucState == 0) {
            parse_authenticate(pstWork, pcValue);
        }
    } else if (std::strcmp(acUpper, "X-TRANSPORT-OPTIONS") == 0) {
        char *apcPart[3];
        if (rtsp_text_split(pcValue, '=', apcPart, 3) == 2) {
            pstWork->dTransportOptions = std::strtod(apcPart[1], nullptr);
        }
    }
    return 1;
}

int rtsp_header_char_check(int iChar)
{
    if ((iChar >= 32 && iChar <= 126) || iChar == '\t' || iChar == '\r' || iChar == '\n') {
        return 0;
    }
    return -1;
}

// --- status lines and session ids ------------------------------------------------------------

int rtsp_status_line_make(int iCode, int iProtocol, char *pcOut, size_t ulSize)
{
    if (pcOut == nullptr || ulSize == 0) {
        return -1;
    }
    const char *pcReason = nullptr;
    const char *pcVersion = nullptr;
    if (iProtocol == RTSP_PROTO_RTSP) {
        pcVersion = "RTSP/1.0";
        for (const rtsp_respline *pstRow = rtsp_respline_list; pstRow->iCode != 0; pstRow++) {
            if (pstRow->iCode == iCode) {
                pcReason = pstRow->pcReason;
                break;
            }
        }
    } else {
        pcVersion = iProtocol == HTTP_VERSION_10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const http_respline *pstRow = http_respline_list; pstRow->iCode != 0; pstRow++) {
            if (pstRow->iCode == iCode) {
                pcReason = pstRow->pcReason;
                break;
            }
        }
    }
    if (pcReason == nullptr) {
        return -1;
    }
    int iLen = snprintf(pcOut, ulSize, "%s %d %s\r\n", pcVersion, iCode, pcReason);
    if (iLen < 0 || static_cast<size_t>(iLen) >= ulSize) {
        pcOut[0] = '\0';
        return -1;
    }
    return iLen;
}

int rtsp_session_id_create(char *pcOut)
{
    if (pcOut == nullptr) {
        return -1;
    }
    uint32_t aulRand[2];
    if (os_get_entropy(aulRand, sizeof(aulRand)) != 0) {
        aulRand[0] = create_rand32();
        aulRand[1] = create_rand32();
    }
    snprintf(pcOut, RTSP_SESSION_MAX, "%08x%08x", aulRand[0], aulRand[1]);
    return 0;
}
