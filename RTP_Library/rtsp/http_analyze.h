// HTTP side of RTSP-over-HTTP tunnelling: the tunnel state of one HTTP connection
// (http_workarea), the parsers of HTTP request lines, status lines and header lines, and the
// HTTP status texts.
//
// Threads: an http_workarea belongs to the thread that serves its connection (the engine's
// task, or the client's thread); no lock.
#pragma once

#include <cstdint>

struct rtsp_conn;

#define HTTP_VERSION_10 10100
#define HTTP_VERSION_11 10101
#define HTTP_SHORT_MAX 64

enum http_method {
    HTTP_METHOD_GET = 100,
    HTTP_METHOD_POST = 101,
    HTTP_METHOD_OPTIONS = 102,
    HTTP_METHOD_HEAD = 103,
    HTTP_METHOD_PUT = 104,
    HTTP_METHOD_DELETE = 105,
    HTTP_METHOD_TRACE = 106,
    HTTP_METHOD_CONNECT = 107,
    HTTP_METHOD_UNKNOWN = 108,
};

enum http_kind { HTTP_KIND_NONE = 0, HTTP_KIND_GET = 1, HTTP_KIND_POST = 2 };

struct http_workarea {
    uint8_t ucPaired;                    // 1 once the GET and POST of one cookie are joined
    uint8_t ucKind;                      // http_kind
    char acCookie[HTTP_SHORT_MAX];       // x-sessioncookie
    rtsp_conn *pstReplyConn;             // POST side: where replies go
    rtsp_conn *pstReplyHolder;           // made from an X-REPLYSOCK line, else NULL (owned)
    char acServerIp[65];                 // X-Server-IP-Address (stored, not used)
    char acUrl[256];                     // request URL, one trailing '/' removed
    char acReason[256];                  // reason phrase of a status line (client)
    char acAccept[HTTP_SHORT_MAX];
    char acContentType[HTTP_SHORT_MAX];
    char acPragma[HTTP_SHORT_MAX];
    char acCacheControl[HTTP_SHORT_MAX];
    char acExpires[HTTP_SHORT_MAX];
    int iVersion;                        // HTTP_VERSION_10 or HTTP_VERSION_11
};

struct http_respline {
    int iCode;
    const char *pcReason;
};
// Status texts of HTTP; the table ends with a row of code 0.
extern const http_respline http_respline_list[];

// Clears X-Server-IP-Address, URL, reason and the five short headers; keeps cookie, kind,
// paired and the reply connections.
void http_workarea_init(http_workarea *pstHttp);
// Request line "METHOD URL HTTP/1.x": the method code 100..107; -102 when there are not three
// fields or the method is unknown, -103 another version, -104 a URL longer than 255.
int http_request_parse(http_workarea *pstHttp, char *pcLine, int iLen);
// Status line "HTTP/1.x code reason": the code; -202 malformed, -203 version, -204 reason too long.
int http_reply_parse(http_workarea *pstHttp, char *pcLine, int iLen);
// One header line: 0 at the empty line, 1 after a header, -1 malformed, a bad X-REPLYSOCK or
// no memory.
int http_header_parse(http_workarea *pstHttp, char *pcLine, int iLen);
