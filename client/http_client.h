// RTSP client engine, tunnel messages: the GET that opens the server-to-client half of an
// RTSP-over-HTTP tunnel (and its reply), and the POST that opens the client-to-server half.
// The connections themselves are opened by rtspi_client.h.
//
// Threads: the client's caller thread only.
#pragma once

#include "rtsp_client.h"

#define HTTP_CLIENT_LINE_MAX 1024   // GET reply line with its end
#define HTTP_CLIENT_HEADERS_MAX 64  // header lines of a GET reply at most

enum http_client_result {
    HTTP_CLIENT_ECLOSED = -201,     // the GET connection closed, failed, timed out or stopped
    HTTP_CLIENT_ELINE = -205,       // a GET reply line too long
};

// Makes a new session cookie, sends the GET for pcPath on the GET connection and reads its
// reply: the HTTP status code; -20 a header line refused (or too many), -201, -205, or the
// status parser's -202..-204. The reply's X-Server-IP-Address stays in the HTTP work area.
int http_get(rtsp_client *pstClient, const char *pcPath);
// Sends the POST for pcPath with the same cookie on the request connection; no reply is
// awaited. 0; -1 when the message cannot be made or sent.
int http_post(rtsp_client *pstClient, const char *pcPath);
// Reads the GET reply (status line and headers): as http_get.
int http_reply(rtsp_client *pstClient);
