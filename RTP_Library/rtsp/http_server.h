// HTTP side of the RTSP server engine: reading the messages of a connection accepted on an
// HTTP port (the tunnel's GET and POST requests, the Base64 request stream of a paired POST,
// the '$' frames a client may send on either side), pairing GET and POST by x-sessioncookie,
// and the reply connection of a tunnel.
//
// Threads: the instance's task only; no lock (the socket table and work areas are the task's).
#pragma once

#include <cstdint>

#include "rtsp_server.h"

// Result of taking one message out of a connection's buffered input.
#define HTTP_SERVER_NEED_MORE 1000   // no complete message yet
#define HTTP_SERVER_NO_MEMORY (-2)   // a reply header could not be stored

// The other connection of the instance whose HTTP area carries the same non-empty cookie;
// NULL when pstWork has no HTTP area, an empty cookie, or there is none.
rtsp_workarea *http_server_find_session(rtsp_server *pstServer, rtsp_workarea *pstWork);

// Takes the next message of an HTTP connection out of its buffered input. Returns an RTSP
// method code (paired POST), an HTTP method code 100..107 (not paired), 11 for a message
// consumed without reply, HTTP_SERVER_NEED_MORE, or a fault code (-1, -101 .. -105, -2, -5 ..
// -8). The work area's received-header list is filled for RTSP requests.
int http_server_req_recv(rtsp_server *pstServer, rtsp_workarea *pstWork, rtsp_header_list *pstList);

// Where replies of this connection go: the GET partner (or the connection its X-REPLYSOCK
// named) for a paired POST; the X-REPLYSOCK connection or the connection itself otherwise.
// NULL when a named reply connection is gone.
rtsp_conn *http_server_reply_conn(rtsp_server *pstServer, rtsp_workarea *pstWork);

// Tunnel set-up requests. Each returns the status to answer (0: no reply) and sets *pbClose
// when the connection must close after it; GET adds its headers to pstReply, and returns
// HTTP_SERVER_NO_MEMORY when one of them could not be stored (the caller answers 500).
int http_server_get(rtsp_server *pstServer, rtsp_workarea *pstWork, rtsp_header_list *pstReply, bool *pbClose);
int http_server_post(rtsp_server *pstServer, rtsp_workarea *pstWork, bool *pbClose);

// --- shared with rtsp_server.cpp ---------------------------------------------------------------
// Scans a byte stream for one complete message: RTSP_SERVER_MSG_* below, with *piLen the
// message's length (frame: header + payload; text: up to and including the empty line).
#define RTSP_SERVER_MSG_NONE 0      // need more bytes
#define RTSP_SERVER_MSG_FRAME 1     // a '$' frame
#define RTSP_SERVER_MSG_TEXT 2      // a request (request line and headers)
#define RTSP_SERVER_MSG_LONGLINE (-6)
#define RTSP_SERVER_MSG_BIGFRAME (-1)
int rtsp_server_msg_scan(const uint8_t *pucBuf, int iLen, int *piLen);
// Parses a complete RTSP request (pcMsg, iLen) into the work area: the method code or a fault
// code (-2, -3, -4, -5, -7, -8).
int rtsp_server_req_parse(rtsp_workarea *pstWork, const char *pcMsg, int iLen);
// Removes iLen bytes from the front of a buffer.
void rtsp_server_consume(uint8_t *pucBuf, int *piLen, int iLen);
