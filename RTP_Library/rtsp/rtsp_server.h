// RTSP server engine: up to 4 instances, each served by one task (rtspd) that owns a table of
// 321 sockets (end socket, 32 RTSP and 32 HTTP listeners, 256 client connections), waits on
// them with poll, reads every ready connection into its own buffer and handles a request once
// it is complete, answers through the host's seven callbacks, and sweeps idle connections.
//
// Threads: rtsp_server_init/start/stop/close_session are called from the host's threads and
// reach a running task only through its end socket; rtsp_server_list and server_tid are
// guarded by the dispatch lock (os_loc_disp). Everything else of an instance (socket table,
// work areas, streams, input buffers) is touched only by its own task.
// Callbacks: every one of the seven runs on the instance's task, outside the dispatch lock and
// outside any lock of the engine; while one runs the task serves no other socket. RTP sender
// threads write interleaved frames to a connection under its send lock, which every reply
// send of the engine also takes.
#pragma once

#include <atomic>
#include <cstdint>

#include "queue.h"
#include "rtsp_analyze.h"
#include "rtsp_net.h"
#include "wrapper_sys.h"

struct rtp_session;
struct rtsp_server;

#define RTSP_SERVER_INSTANCE_MAX 4
#define RTSP_SERVER_PORT_MAX 16        // per list: the first port and 15 further ones
#define RTSP_SERVER_FAIL_MAX 160       // the text of a listener that could not be opened
#define RTSP_SERVER_SLOTS 321
#define RTSP_SERVER_END_SLOT 0
#define RTSP_SERVER_RTSP_FIRST 1       // slots 1..32 RTSP listeners
#define RTSP_SERVER_HTTP_FIRST 33      // slots 33..64 HTTP listeners
#define RTSP_SERVER_CONN_FIRST 65      // slots 65..320 client connections
#define RTSP_SERVER_LISTENERS 32
#define RTSP_SERVER_TASK_STACK 0x40000
// Listen backlog: a queue of 5 drops SYNs during a burst of connects and the clients then
// stall a whole second in SYN retransmission; 64 absorbs bursts.
#define RTSP_SERVER_BACKLOG 64
#define RTSP_SERVER_SESSION_TIMEOUT 50 // seconds, a new connection's session time-out
#define RTSP_SERVER_SWEEP_MS 10000     // idle sweep period
#define RTSP_SERVER_FRAME_MAX 8196     // largest '$' payload accepted from a client
#define RTSP_SERVER_LINE_MAX 768       // request and header lines, LF included, stay below this
#define RTSP_SERVER_SDP_MAX 4096
#define RTSP_SERVER_INBUF (32 * 1024)  // per-connection input buffer (a whole request or frame)
#define RTSP_SERVER_ACCEPT_PAUSE_MS 100 // listeners rest this long when a connection can be neither taken nor shed

// Listening ports, passed by value; 0 marks an unused entry.
struct rtsp_server_ports {
    uint16_t usRtspPort;                                  // first RTSP port
    uint16_t usHttpPort;                                  // first HTTP (tunnel) port
    uint16_t ausRtspPorts[RTSP_SERVER_PORT_MAX - 1];      // further RTSP ports
    uint16_t ausHttpPorts[RTSP_SERVER_PORT_MAX - 1];      // further HTTP ports
};

// The host's seven callbacks. All run on the engine's task, one request at a time, without
// any engine lock held; pstWork->acSessionId (the first field) is the connection's session id.
// auth: every RTSP request at the method stage (also on a tunnel's POST). *piAuthKind is
//   pstAuth->iMode (in: 0 none, 1 Basic, 2 Digest, 3 other; the callback sets the scheme and
//   the challenge fields to send). >= 0 accept; < 0 refuse (401 with the challenge; 403 and
//   close when no challenge can be built); RTSP_AUTH_LATER: the answer is not known yet (a
//   slow check runs elsewhere): the request stays unread, the connection is not read, and
//   once rtsp_server_retry_session names the connection the request is served again from the
//   start, the callback included.
#define RTSP_AUTH_LATER (-1000)
typedef int (*rtsp_auth_callback)(rtsp_workarea *pstWork, const char *pcUrl, int *piAuthKind,
                                  rtsp_auth_info *pstAuth, const char *pcUser);
// options: OPTIONS. >= 0 answers 200 with Public; < 0 the preset status, else 500.
typedef int (*rtsp_options_callback)(rtsp_workarea *pstWork, const char *pcUrl);
// start: DESCRIBE. Writes the SDP into pcSdp (zero-filled, iSdpSize bytes); may set
//   *pucMulticast and *piSessionTimeout (seconds; <= 0 means no idle time-out). < 0: preset
//   status, else 404; >= 0 with an empty or unparsable SDP: 500.
typedef int (*rtsp_start_callback)(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast,
                                   int *piSessionTimeout, char *pcSdp, int iSdpSize);
// end: the connection's work area is going (after close for each remaining stream); once per
//   connection, and once per tunnel (the POST side).
typedef void (*rtsp_end_callback)(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast);
// open: SETUP of one stream. Returns the stream's RTP session; NULL: preset status, else 503.
typedef rtp_session *(*rtsp_open_callback)(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                           uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                           const char *pcDestAddr, uint16_t usDestPort, int iTtl,
                                           uint8_t ucPayloadType, int iClockRate, const char *pcEncodingName);
// send: PLAY, once per stream played. >= 0: the stream enters RTP-Info; < 0: preset, else 500.
typedef int (*rtsp_send_callback)(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
// close: TEARDOWN of a stream, and at connection end for each remaining stream (its result is
//   then ignored). 0 removes the stream; non-zero: preset status, else 500.
typedef int (*rtsp_close_callback)(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);

struct rtsp_server_callbacks {
    rtsp_auth_callback pfAuth;
    rtsp_options_callback pfOptions;
    rtsp_start_callback pfStart;     // DESCRIBE
    rtsp_end_callback pfEnd;         // connection gone
    rtsp_open_callback pfOpen;       // SETUP
    rtsp_send_callback pfSend;       // PLAY
    rtsp_close_callback pfClose;     // TEARDOWN
};

// One SETUP'd stream of a connection.
struct rtsp_stream {
    queue_node stLink;
    char acUrl[RTSP_URL_MAX];        // the SETUP URL after the presentation URL and its '/'
    rtp_session *pstRtp;             // what the open callback returned
    int iChannel;                    // interleaved RTP channel, -1 for UDP
};

// End socket message (host byte order).
struct rtsp_server_endsock {
    int32_t lType;                   // 1 stop, 2 close the connection of slot lValue, 3 serve its
    int32_t lValue;                  // request again (an authentication answer came)
};
#define RTSP_SERVER_END_STOP 1
#define RTSP_SERVER_END_CLOSE 2
#define RTSP_SERVER_END_RETRY 3

// Engine-side state of one client slot (input buffering, tunnel partner). Task only.
struct rtsp_server_io {
    uint8_t *pucIn;                  // raw bytes received, not yet consumed
    int iInLen;
    uint8_t *pucDec;                 // tunnel POST: decoded Base64 stream, not yet consumed
    int iDecLen;
    int iPartner;                    // tunnel partner's slot, 0 when none
    bool bLoopbackPeer;              // accepted from 127.0.0.1 or ::1
    bool bEof;                       // the peer closed its side
    bool bBlocked;                   // a complete request waits until the reply socket has room
    bool bAuthWait;                  // a request waits, unread, for its authentication answer
    int iHeldLen;                    // length of the request being served, consumed once served
    bool bHeldDec;                   // that request lies in pucDec (tunnel POST), not pucIn
};

struct rtsp_server {
    rtsp_conn astConn[RTSP_SERVER_SLOTS];       // socket -1: free slot
    rtsp_server_io astIo[RTSP_SERVER_SLOTS];
    int iMaxSock;                               // highest descriptor in the table
    char acBindAddr[RTSP_ADDR_MAX];             // numeric; empty: every family's wildcard
    uint16_t ausRtspPorts[RTSP_SERVER_PORT_MAX];
    uint16_t ausHttpPorts[RTSP_SERVER_PORT_MAX];
    rtsp_server_callbacks stCallbacks;          // every work area points here
    char acServerText[OS_VERSION_MAX];          // the Server header, made once at start
    std::atomic<int> iStartResult;              // 0 starting, 1 listening, -1 RTSP, -2 HTTP listener failed
    char acStartFail[RTSP_SERVER_FAIL_MAX];     // the task, before iStartResult: the listener that failed
    int iIndex;
    int iSpareFd;                               // kept open so that accept can shed a connection at EMFILE
    int64_t llAcceptPauseUntilUs;               // task only: listeners unwatched until then (out of
                                                // descriptors with no spare to shed with)
    int64_t llLastSweepUs;
    int iPlayRule;                              // RTSP_SERVER_PLAY_*; fixed at start
    char aacSessionIds[RTSP_SERVER_SLOTS][RTSP_SESSION_MAX];   // dispatch lock: ids for close_session
};

// Instances by index and their tasks; guarded by the dispatch lock.
extern rtsp_server *rtsp_server_list[RTSP_SERVER_INSTANCE_MAX];
extern os_task_t server_tid[RTSP_SERVER_INSTANCE_MAX];
// Hop limit given to the open callback for IPv6 (multicast); written before any start.
extern int ipv6_mcast_hoplimit;

// --- lifecycle -------------------------------------------------------------------------------
// Clears the instance list; once, before the first start, with no instance running.
void rtsp_server_init(void);
// Opens every listener on pcAddr (empty: the wildcard of each family present) and starts the
// instance's task. The index 0..3; -1 on a NULL argument, no first port, no free index, no
// memory, or a listener that cannot be opened (nothing is left open then).
int rtsp_server_start(const char *pcAddr, rtsp_server_ports stPorts, const rtsp_server_callbacks *pstCallbacks);
// PLAY rules. PER_STREAM: a stream URL plays that stream, the presentation URL every stream.
// AGGREGATE_ONLY (the browser control's audio server): a stream URL on a connection holding two
// or more streams is answered 460; any other PLAY plays every stream of the connection.
#define RTSP_SERVER_PLAY_PER_STREAM 0
#define RTSP_SERVER_PLAY_AGGREGATE_ONLY 1
// rtsp_server_start with a PLAY rule.
int rtsp_server_start_opt(const char *pcAddr, rtsp_server_ports stPorts, const rtsp_server_callbacks *pstCallbacks,
                          int iPlayRule);
// Why the calling thread's last start failed on a listener: "<address> port <n>: <the system's
// reason>" (e.g. "127.0.0.1 port 8554: Address already in use"); "" when that start listened or
// failed for another reason. The text stays valid until the thread's next start.
const char *rtsp_server_start_error(void);
// Stops the task (every connection destroyed with its callbacks) and frees the instance;
// returns after the task has ended. A free index or one above 3 is ignored.
void rtsp_server_stop(int iIndex);

// --- operations ------------------------------------------------------------------------------
// Asks the task to close the connection whose session id equals pcSessionId. 0; -1 on a bad
// or free index, NULL text or no such session.
int rtsp_server_close_session(int iIndex, const char *pcSessionId);
// Asks the task to serve again the request of the connection with this session id that waits
// for its authentication answer (RTSP_AUTH_LATER); a connection that does not wait ignores it.
// Any thread. 0 asked; -1 no such instance or connection.
int rtsp_server_retry_session(int iIndex, const char *pcSessionId);
// Sets the status the engine answers when the current callback fails. 0; -1 on NULL.
int rtsp_server_status_code_set(rtsp_workarea *pstWork, int iStatus);
// 0 when the URLs are equal; the length of the presentation URL plus the '/' characters that
// follow it when the request URL continues it after a '/'; -1 otherwise.
int is_aggregate(const char *pcPresentation, const char *pcRequest);

// --- task internals (rtsp_server.cpp, called by the task only) -------------------------------
// Serves one readable event of a connection: 1 keep it, anything else destroy it (with its
// tunnel partner).
int rtsp_thread(rtsp_server *pstServer, rtsp_workarea *pstWork);
// Destroys a connection's work area (streams closed, end callback) and closes its slot.
void rtsp_server_destroy(rtsp_server *pstServer, rtsp_workarea *pstWork);
// Destroys a connection together with its tunnel partner (the side holding streams first).
void rtsp_server_destroy_pair(rtsp_server *pstServer, rtsp_workarea *pstWork);
// The slot index of a work area's connection.
int rtsp_server_slot_of(const rtsp_server *pstServer, const rtsp_workarea *pstWork);

// Test seam: the idle sweep period in milliseconds (<= 0 restores 10 s). Any thread.
void rtsp_server_sweep_period_set(int iMs);
