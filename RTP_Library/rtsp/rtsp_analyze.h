// RTSP message layer: the work area holding everything parsed from one message of a
// connection (rtsp_workarea), the parsers of request lines, status lines and header lines, the
// RTP-Info entries, the RTSP status texts, status-line writing and session ids.
//
// Threads: a work area belongs to the one thread serving its connection (the engine's task or
// the client's thread); no lock guards it. The connections it points at carry their own send
// locks (rtsp_net.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "http_analyze.h"
#include "queue.h"
#include "rtsp_auth.h"
#include "rtsp_header.h"
#include "rtsp_net.h"
#include "wrapper_sys.h"

struct sdp_analyze;
struct rtsp_server_callbacks;

#define RTSP_URL_MAX 256
#define RTSP_ADDR_MAX 65
#define RTSP_SESSION_MAX 32
#define RTSP_MAX_HEADERS 32
#define RTSP_CHANNELS 5
#define RTSP_PROTO_RTSP 100   // protocol code of rtsp_status_line_make; HTTP uses its version code
#define RTSP_STATUS_LINE_MAX 64

enum rtsp_method {
    RTSP_METHOD_DESCRIBE = 0,
    RTSP_METHOD_ANNOUNCE = 1,
    RTSP_METHOD_GET_PARAMETER = 2,
    RTSP_METHOD_OPTIONS = 3,
    RTSP_METHOD_PAUSE = 4,
    RTSP_METHOD_PLAY = 5,
    RTSP_METHOD_RECORD = 6,
    RTSP_METHOD_REDIRECT = 7,
    RTSP_METHOD_SETUP = 8,
    RTSP_METHOD_SET_PARAMETER = 9,
    RTSP_METHOD_TEARDOWN = 10,
    RTSP_METHOD_NO_REPLY = 11,   // a message consumed that needs no reply (the engine's code)
    RTSP_METHOD_UNKNOWN = 12,
};

enum rtsp_transport_kind { RTSP_TRANS_NONE = 0, RTSP_TRANS_UDP = 1, RTSP_TRANS_TCP = 2, RTSP_TRANS_HTTP = 3 };
enum rtsp_range_kind { RTSP_RANGE_NONE = 0, RTSP_RANGE_NPT = 1, RTSP_RANGE_CLOCK = 2 };
#define RTSP_NPT_ABSENT (-1.0)
#define RTSP_NPT_NOW (-2.0)

struct rtsp_rtp_info {
    queue_node stLink;
    char acUrl[RTSP_URL_MAX];
    int iSeq;
    uint32_t ulRtpTime;
};

struct rtsp_workarea {
    char acSessionId[RTSP_SESSION_MAX];       // server: random id fixed at creation; client: adopted
    rtsp_conn *pstConn;                       // connection requests arrive on (client: are sent on)
    rtsp_conn *pstReplyConn;                  // client, interleaved/tunnel: loopback reply source
    uint8_t aucChannel[RTSP_CHANNELS];        // interleaved RTP channels handed out
    uint8_t aucChannelMark[RTSP_CHANNELS];    // channel + 1 while in use; equal to channel when free
    char acLocalAddr[RTSP_ADDR_MAX];
    char acPeerAddr[RTSP_ADDR_MAX];
    queue stStreams;                          // server: rtsp_stream entries made by SETUP
    const rtsp_server_callbacks *pstCallbacks;
    uint8_t ucState;                          // 0 client; server 1 init, 2 ready, 3 playing
    sdp_analyze *pstSdp;                      // server: SDP of the last DESCRIBE
    uint8_t ucMulticast;
    http_workarea *pstHttp;                   // tunnel connections only
    int iSessionTimeout;                      // seconds; <= 0: no timeout in the Session header
    uint8_t ucTransportKind;                  // rtsp_transport_kind
    rtsp_auth_info stAuth;
    os_timeval stLastActivity;
    queue stRtpInfo;                          // rtsp_rtp_info of the last RTP-Info header
    int iCSeq;                                // server: request's CSeq (-1 until parsed); client: next
    char acContentBase[RTSP_URL_MAX];
    rtsp_header_list stRecvHeaders;           // every header line of the message being read
    rtsp_header_list stExtraHeaders;          // client: extra request headers; server: extra reply headers
    int iStatus;                              // server: status of the reply being built (0 none)
    // Per-message fields, cleared by rtsp_workarea_init.
    char acContentType[64];
    char acUrl[RTSP_URL_MAX];                 // request URL, one trailing '/' removed
    char acReason[RTSP_URL_MAX];
    char acUserAgent[128];                    // first word only
    char acSource[RTSP_ADDR_MAX];             // Transport source=
    char acDestination[RTSP_ADDR_MAX];        // Transport destination=
    uint32_t ulSsrc;                          // Transport ssrc= (hex)
    uint16_t usClientPort;                    // first of client_port= or interleaved=
    uint16_t usServerPort;                    // first of server_port=
    uint8_t ucTransMulticast;                 // Transport holds the word multicast
    uint16_t usPort;                          // first of port=
    int iTtl;                                 // Transport ttl=
    char acSession[RTSP_SESSION_MAX];         // Session header up to ';'
    double dTransportOptions;                 // x-Transport-Options value after '='
    int iContentLength;
    char acPublic[RTSP_URL_MAX];
    int iSessionTimeoutRecv;                  // timeout= of the Session header
    int iRangeKind;                           // rtsp_range_kind
    double dNptStart;                         // seconds; -1 absent or invalid, -2 "now"
    double dNptEnd;
    char acClockStart[32];
    char acClockEnd[32];
    char acAccept[RTSP_URL_MAX];
};

struct rtsp_respline {
    int iCode;
    const char *pcReason;
};
// Status texts of RTSP; the table ends with a row of code 0.
extern const rtsp_respline rtsp_respline_list[];

// Clears the per-message fields (Content-Type through Accept above; range kind 0, npt -1);
// keeps the connection state, authentication block, CSeq and lists.
void rtsp_workarea_init(rtsp_workarea *pstWork);
// Request line "METHOD URL RTSP/1.0": the method code 0..10; -2 not three fields or unknown
// method, -3 another version, -4 a URL longer than 255 characters. The URL is stored with one
// trailing '/' removed. The line is split in place.
int rtsp_request_parse(rtsp_workarea *pstWork, char *pcLine, int iLen);
// Status line "RTSP/1.0 code reason": the code; -12 malformed, -13 version, -14 reason too long.
int rtsp_reply_parse(rtsp_workarea *pstWork, char *pcLine, int iLen);
// One header line into the work area and, when pstList is given, a copy into the list first.
// 0 at the empty line, 1 after a header, -1 malformed or no memory, -2 the list already holds
// 32 headers, -3 the copy failed. Authorization is read only on a server record (state != 0),
// WWW-Authenticate only on a client record (state 0).
int rtsp_header_parse(rtsp_workarea *pstWork, char *pcLine, int iLen, rtsp_header_list *pstList);
// 0 for a byte 32..126, TAB, CR or LF; -1 otherwise.
int rtsp_header_char_check(int iChar);
// Empties the RTP-Info list (frees the entries).
void rtsp_rtp_info_clear(rtsp_workarea *pstWork);

// Writes "version code reason\r\n": "RTSP/1.0" and the RTSP table for protocol code 100,
// "HTTP/1.0" for 10100 and "HTTP/1.1" otherwise with the HTTP table. Returns the length; -1
// for a NULL buffer, a code the table does not hold, or a line that does not fit iSize.
int rtsp_status_line_make(int iCode, int iProtocol, char *pcOut, size_t ulSize);

// A new session id: 64 random bits as 16 lower-case hex digits (pcOut: RTSP_SESSION_MAX
// bytes). Ids are not derived from addresses so they cannot be guessed. 0; -1 on NULL.
int rtsp_session_id_create(char *pcOut);
