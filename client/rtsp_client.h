// RTSP client engine, request layer: the client object, DESCRIBE, SETUP, PLAY,
// SET_PARAMETER, TEARDOWN and OPTIONS with their replies, the single retry after 401 with
// Basic or Digest credentials, and the session id kept between requests.
//
// Kinds: 1 RTSP over TCP with media over UDP (made here), 2 RTSP with interleaved media and
// 3 RTSP tunnelled in HTTP (made by rtspi_client.h, whose relay hands the replies back over a
// loopback connection).
//
// Threads: one caller thread issues the requests of a client; nothing here locks except the
// request connection's send lock, which RTP sessions attached in kinds 2 and 3 share for
// their '$' frames.
//
// Results: a status code 100..599, or one of the negative codes below. Callers treat any
// result of 400 or more read as unsigned as failure.
#pragma once

#include <cstdint>

#include "rtsp_analyze.h"
#include "rtsp_client_net.h"

enum rtsp_client_result {
    RTSP_CLIENT_ECONN = -11,       // reply connection closed, receive failed, timed out or stopped
    RTSP_CLIENT_ESTATUS = -12,     // status line malformed (or a header line refused as malformed)
    RTSP_CLIENT_EVERSION = -13,    // status line of another version than RTSP/1.0
    RTSP_CLIENT_EREASON = -14,     // reason phrase too long
    RTSP_CLIENT_ESESSION = -15,    // the reply names another session than the client's
    RTSP_CLIENT_ETEXT = -16,       // OPTIONS: the Public text does not fit
    RTSP_CLIENT_ENOMEM = -17,      // no memory, or a request or address that does not fit
    RTSP_CLIENT_EBODY = -18,       // DESCRIBE body longer than RTSP_CLIENT_BODY_MAX
    RTSP_CLIENT_ELINE = -19,       // reply line longer than RTSP_CLIENT_LINE_MAX
    RTSP_CLIENT_EHEADER = -20,     // header line refused (too many headers, or an HTTP header)
};

#define RTSP_CLIENT_KIND_UDP 1
#define RTSP_CLIENT_KIND_INTERLEAVED 2
#define RTSP_CLIENT_KIND_TUNNEL 3
#define RTSP_CLIENT_LINE_MAX 2048      // request buffer, and reply line with its end
#define RTSP_CLIENT_BODY_MAX 4096      // DESCRIBE body
#define RTSP_CLIENT_CONTENT_BASE 256
#define RTSP_CLIENT_CONTENT_TYPE 64
#define RTSP_CLIENT_DEST_MAX 65        // SETUP destination with its zone and NUL

struct rtspi_trans;

// The client object. The work area holds the session id, the connections, the
// authentication block, CSeq and the fields parsed from the last reply; acPeerAddr holds
// the numeric server address (default SETUP destination).
struct rtsp_client {
    rtsp_workarea stWork;
    int iKind;                      // RTSP_CLIENT_KIND_*
    rtsp_conn *pstGetConn;          // kind 3: the tunnel's GET connection (replies and media)
    rtspi_trans *pstTrans;          // kinds 2 and 3: the relay
    rtsp_client_stop stStop;        // caller's stop flag (none when pfStopped is NULL)
    int iReplyTimeoutMs;            // a reply must be whole this long after its request was sent
    int64_t llReplyDeadlineUs;      // os_monotonic_us at which the reply being read is given up
};

// --- life ------------------------------------------------------------------------------
// A kind-1 client connected to pcHost (at most 64 characters) and iPort; pstStop (may be
// NULL) is copied and ends later waits when set. NULL on any failure, nothing left open.
rtsp_client *rtsp_client_create(const char *pcHost, int iPort, const rtsp_client_stop *pstStop = nullptr);
// Frees the RTP-Info list, both header lists, the connection and the object (kind 1 only;
// kinds 2 and 3 go through rtspi_client_destroy). NULL ignored.
void rtsp_client_destroy(rtsp_client *pstClient);
// Credentials for a later 401: 0; -1 when an argument is missing, longer than 32 characters
// or the Basic text cannot be made.
int rtsp_set_auth(rtsp_client *pstClient, const char *pcUser, const char *pcPassword);

// --- requests (each retried once after a 401) --------------------------------------------
// After a 2xx reply: pcContentBase (RTSP_CLIENT_CONTENT_BASE) and pcContentType
// (RTSP_CLIENT_CONTENT_TYPE) copied out, *piLength the body length, the body read into
// pcBody (RTSP_CLIENT_BODY_MAX bytes; -18 when longer, -11 when it does not arrive whole).
int rtsp_describe(rtsp_client *pstClient, const char *pcUrl, char *pcContentBase, char *pcContentType, int *piLength,
                  char *pcBody);
// *piPort: local RTP port in (kind 1), local port out; pcDest: destination address out
// (RTSP_CLIENT_DEST_MAX, with the connection's IPv6 zone); *piChannel: interleaved channel in
// (kinds 2, 3), second value out (server port, multicast port or interleaved channel); *piTtl
// and *piTimeout out. -15 when the reply's session differs from the one adopted; -17 when the
// destination does not fit with its zone.
int rtsp_setup(rtsp_client *pstClient, const char *pcUrl, int *piPort, char *pcDest, int *piChannel, int *piTtl,
               int *piTimeout);
int rtsp_play(rtsp_client *pstClient, const char *pcUrl);            // RTP-Info kept
int rtsp_set_parameter(rtsp_client *pstClient, const char *pcUrl);   // session keep-alive
int rtsp_teardown(rtsp_client *pstClient, const char *pcUrl);
// -1 when the client, URL or output is missing or iSize negative; -16 when Public does not fit.
int rtsp_options(rtsp_client *pstClient, const char *pcUrl, char *pcPublic, int iSize);
// The first RTP-Info entry of the last PLAY reply whose url and pcUrl match (the shorter
// occurs inside the longer); NULL when none.
const rtsp_rtp_info *rtsp_get_rtp_info(rtsp_client *pstClient, const char *pcUrl);

// --- library-internal ----------------------------------------------------------------------
// Reads one reply's status line and headers (not its body): status code or a negative code;
// CSeq advances for a status below 400.
int rtsp_reply(rtsp_client *pstClient);
// The connection replies are read from (kind 1: the request connection; else the relay's).
rtsp_conn *rtsp_client_reply_conn(rtsp_client *pstClient);
// A zero-filled client of the kind on an open request connection (owned from then on);
// NULL when out of memory (the connection is then left to the caller).
rtsp_client *rtsp_client_alloc(int iKind, rtsp_conn *pstConn, const char *pcNumericHost,
                               const rtsp_client_stop *pstStop);
// Frees what rtsp_client_alloc made and the lists, not the connections.
void rtsp_client_free(rtsp_client *pstClient);
