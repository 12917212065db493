// HTTP side of RTSP-over-HTTP tunnelling: request, status and header line parsers over one
// connection's http_workarea, and the HTTP status texts. Runs on the thread that serves the
// connection; no lock. Lines are split in place.
#include "http_analyze.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "rtsp_net.h"
#include "rtsp_text.h"

// Turns HTTP lines, one per call, into fields of an http_workarea. Each parser checks its
// arguments, lets an rtsp_text splitter cut the line into pieces inside the caller's buffer, then
// validates those pieces and stores them. The server clears the work area first, parses the
// request line next, then feeds header lines until one returns 0. Results come back as positive
// codes, while negative ones keep request faults (-10x) apart from status line faults (-20x).
const http_respline http_respline_list[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoratative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {510, "Not Extended"},
    {0, nullptr},
};

// The order must follow enum http_method, because the index is added to HTTP_METHOD_GET: "OPTIONS"
// at index 2 gives 102. A new method also needs the loop bound in http_request_parse raised.
static const char *const g_apcHttpMethods[] = {
    "GET", "POST", "OPTIONS", "HEAD", "PUT", "DELETE", "TRACE", "CONNECT",
};

// Clearing the first byte is enough, as the fields are read as C strings. iVersion is also left as
// it was until a request or status line parses.
void http_workarea_init(http_workarea *pstHttp)
{
    if (pstHttp == nullptr) {
        return;
    }
    pstHttp->acServerIp[0] = '\0';
    pstHttp->acUrl[0] = '\0';
    pstHttp->acReason[0] = '\0';
    pstHttp->acAccept[0] = '\0';
    pstHttp->acContentType[0] = '\0';
    pstHttp->acPragma[0] = '\0';
    pstHttp->acCacheControl[0] = '\0';
    pstHttp->acExpires[0] = '\0';
}

// The match is exact and case-sensitive, so "http/1.1" gives -1, which each caller turns into its
// own version error.
static int http_version_code(const char *pcVersion)
{
    if (std::strcmp(pcVersion, "HTTP/1.0") == 0) {
        return HTTP_VERSION_10;
    }
    if (std::strcmp(pcVersion, "HTTP/1.1") == 0) {
        return HTTP_VERSION_11;
    }
    return -1;
}

int http_request_parse(http_workarea *pstHttp, char *pcLine, int iLen)
{
    if (pstHttp == nullptr || pcLine == nullptr || iLen < 0) {
        return -102;
    }
    char *apcField[3];
    if (rtsp_text_request_fields(pcLine, iLen, apcField) != 3) {
        return -102;
    }
    int iMethod = -1;
    for (int i = 0; i < 8; i++) {
        if (std::strcmp(apcField[0], g_apcHttpMethods[i]) == 0) {
            iMethod = HTTP_METHOD_GET + i;
            break;
        }
    }
    if (iMethod < 0) {
        return -102;
    }
    int iVersion = http_version_code(apcField[2]);
    if (iVersion < 0) {
        return -103;
    }
    // Stored only after method and version have passed, so a line refused for either leaves the
    // earlier URL in place.
    if (rtsp_text_store_url(pstHttp->acUrl, apcField[1]) != 0) {
        return -104;
    }
    pstHttp->iVersion = iVersion;
    return iMethod;
}

int http_reply_parse(http_workarea *pstHttp, char *pcLine, int iLen)
{
    if (pstHttp == nullptr || pcLine == nullptr || iLen < 0) {
        return -202;
    }
    char *pcVersion = nullptr;
    char *pcReason = nullptr;
    int iCode = rtsp_text_status_fields(pcLine, iLen, &pcVersion, &pcReason);
    if (iCode < 0) {
        return -202;
    }
    int iVersion = http_version_code(pcVersion);
    if (iVersion < 0) {
        return -203;
    }
    // strlen leaves out the terminator: 255 characters still fit the 256-byte field, 256 are
    // refused. This check is what bounds the strcpy below.
    if (std::strlen(pcReason) >= sizeof(pstHttp->acReason)) {
        return -204;
    }
    std::strcpy(pstHttp->acReason, pcReason);
    pstHttp->iVersion = iVersion;
    return iCode;
}

int http_header_parse(http_workarea *pstHttp, char *pcLine, int iLen)
{
    if (pstHttp == nullptr || pcLine == nullptr || iLen < 0) {
        return -1;
    }
    char *pcName = nullptr;
    char *pcValue = nullptr;
    int iRet = rtsp_text_header_fields(pcLine, iLen, &pcName, &pcValue);
    if (iRet <= 0) {
        return iRet;
    }
    // Header names are case-insensitive, so the name is raised in place and the names compared
    // below must be upper case. The unsigned char cast keeps bytes above 127 valid for toupper.
    for (char *pc = pcName; *pc != '\0'; pc++) {
        *pc = static_cast<char>(std::toupper(static_cast<unsigned char>(*pc)));
    }
    // Built on each call because the pointers lead into this connection's work area; each size
    // travels with its field since acServerIp is one byte longer than the others.
    struct {
        const char *pcName;
        char *pcField;
        size_t ulSize;
    } const astFields[] = {
        {"ACCEPT", pstHttp->acAccept, sizeof(pstHttp->acAccept)},
        {"CACHE-CONTROL", pstHttp->acCacheControl, sizeof(pstHttp->acCacheControl)},
        {"CONTENT-TYPE", pstHttp->acContentType, sizeof(pstHttp->acContentType)},
        {"EXPIRES", pstHttp->acExpires, sizeof(pstHttp->acExpires)},
        {"PRAGMA", pstHttp->acPragma, sizeof(pstHttp->acPragma)},
        {"X-SESSIONCOOKIE", pstHttp->acCookie, sizeof(pstHttp->acCookie)},
        {"X-SERVER-IP-ADDRESS", pstHttp->acServerIp, sizeof(pstHttp->acServerIp)},
    };
    for (const auto &stField : astFields) {
        if (std::strcmp(pcName, stField.pcName) == 0) {
            rtsp_text_store(stField.pcField, stField.ulSize, pcValue);
            return 1;
        }
    }
    if (std::strcmp(pcName, "X-REPLYSOCK") == 0) {
        char *pcEnd = nullptr;
        long lSock = std::strtol(pcValue, &pcEnd, 10);
        // Rejects a value without digits, and keeps the cast to int lossless where long has 64
        // bits.
        if (pcEnd == pcValue || lSock < 0 || lSock > 0x7fffffffL) {
            return -1;
        }
        // Created before the old holder is destroyed, so a failure here keeps the earlier one. The
        // number is only recorded; the server checks it against its connection table before
        // replying through it.
        rtsp_conn *pstHolder = rtsp_conn_create(static_cast<int>(lSock), 0, 0);
        if (pstHolder == nullptr) {
            return -1;
        }
        rtsp_conn_destroy(pstHttp->pstReplyHolder);   // a repeated line replaces the earlier holder
        pstHttp->pstReplyHolder = pstHolder;
    }
    // Unknown headers land here too and are skipped without an error.
    return 1;
}
