// RTSP client engine, tunnel messages (see http_client.h).
#include "http_client.h"

#include <cstdio>
#include <cstring>

#include "http_analyze.h"
#include "uuid.h"
#include "wrapper_sys.h"

// Reads the status line, then headers until the parser reports their end, and returns the status.
// All lines share the one deadline http_get set, so a server sending slowly line by line cannot
// extend the wait.
int http_reply(rtsp_client *pstClient)
{
    http_workarea *pstHttp = pstClient->stWork.pstHttp;
    rtsp_conn *pstConn = pstClient->pstGetConn;
    if (pstHttp == nullptr || pstConn == nullptr) {
        return -1;
    }
    http_workarea_init(pstHttp);
    char acLine[HTTP_CLIENT_LINE_MAX];
    int iLen = rtsp_client_recvline(pstConn, acLine, sizeof(acLine), &pstClient->stStop, pstClient->llReplyDeadlineUs);
    if (iLen < 0) {
        return iLen == -2 ? HTTP_CLIENT_ELINE : HTTP_CLIENT_ECLOSED;
    }
    int iStatus = http_reply_parse(pstHttp, acLine, iLen);
    // The parser's own negative codes go to the caller unchanged.
    if (iStatus < 0) {
        return iStatus;
    }
    for (int iLines = 0;; iLines++) {
        // At most 64 lines are read after the status line, the one that ends the headers included,
        // so an endless reply stops here.
        if (iLines == HTTP_CLIENT_HEADERS_MAX) {
            return RTSP_CLIENT_EHEADER;
        }
        iLen = rtsp_client_recvline(pstConn, acLine, sizeof(acLine), &pstClient->stStop, pstClient->llReplyDeadlineUs);
        if (iLen < 0) {
            return iLen == -2 ? HTTP_CLIENT_ELINE : HTTP_CLIENT_ECLOSED;
        }
        int iRet = http_header_parse(pstHttp, acLine, iLen);
        if (iRet == 0) {
            return iStatus;
        }
        if (iRet < 0) {
            return RTSP_CLIENT_EHEADER;
        }
    }
}

int http_get(rtsp_client *pstClient, const char *pcPath)
{
    if (pstClient == nullptr || pcPath == nullptr || pstClient->stWork.pstHttp == nullptr) {
        return -1;
    }
    http_workarea *pstHttp = pstClient->stWork.pstHttp;
    // Sixteen hex digits, kept in the work area because http_post must send the same value for the
    // server to pair the two connections. So http_get has to come first.
    std::snprintf(pstHttp->acCookie, sizeof(pstHttp->acCookie), "%08x%08x", create_rand32(), create_rand32());
    char acMsg[RTSP_CLIENT_LINE_MAX];
    int iLen = std::snprintf(acMsg, sizeof(acMsg),
                             "GET %s HTTP/1.0\r\nx-sessioncookie: %s\r\nAccept: application/x-rtsp-tunnelled\r\n"
                             "Pragma: no-cache\r\nCache-Control: no-cache\r\nUser-Agent: %s\r\n\r\n",
                             pcPath, pstHttp->acCookie, OS_PRODUCT_TOKEN);
    // snprintf returns the length the full text needs, so a request cut short by a long path is
    // never sent.
    if (iLen < 0 || iLen >= static_cast<int>(sizeof(acMsg))) {
        return RTSP_CLIENT_ENOMEM;
    }
    // Set before sending, so time spent in the send counts against the reply.
    pstClient->llReplyDeadlineUs = rtsp_client_deadline(pstClient->iReplyTimeoutMs);
    if (sendbuf(pstClient->pstGetConn, acMsg, iLen) != iLen) {
        return HTTP_CLIENT_ECLOSED;
    }
    return http_reply(pstClient);
}

int http_post(rtsp_client *pstClient, const char *pcPath)
{
    if (pstClient == nullptr || pcPath == nullptr || pstClient->stWork.pstHttp == nullptr) {
        return -1;
    }
    char acMsg[RTSP_CLIENT_LINE_MAX];
    // The Content-Length is nominal: no body is sent here, and the client-to-server data follows
    // later on this connection.
    int iLen = std::snprintf(acMsg, sizeof(acMsg),
                             "POST %s HTTP/1.0\r\nx-sessioncookie: %s\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                             "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Length: 32767\r\n"
                             "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\nUser-Agent: %s\r\n\r\n",
                             pcPath, pstClient->stWork.pstHttp->acCookie, OS_PRODUCT_TOKEN);
    if (iLen < 0 || iLen >= static_cast<int>(sizeof(acMsg))) {
        return -1;
    }
    // Goes out on the request connection, not on pstGetConn; a partial send counts as a failure.
    return sendbuf(pstClient->stWork.pstConn, acMsg, iLen) == iLen ? 0 : -1;
}
