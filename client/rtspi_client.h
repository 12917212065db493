// RTSP client engine, interleave and tunnel relay: creates and destroys the clients whose
// media travel inside the TCP connection (kind 2, RTSP interleaved, RFC 2326 10.12) or inside
// an RTSP-over-HTTP tunnel (kind 3), runs one relay thread per such client, and attaches RTP
// sessions to it.
//
// The relay reads everything the server sends on that connection and splits it: replies go
// unchanged over a loopback TCP connection to the request layer (rtsp_client.h reads them
// there), '$' frames go without their 4-byte header as UDP datagrams to the local RTP or RTCP
// port of the session that owns the channel, whose receive thread reads them as from the
// network.
//
// Threads: the caller (create, requests, attach, detach, destroy), the relay thread, and the
// attached sessions' own threads. Lock: the process-wide dispatch lock guards the relay table
// (at most RTSPI_TABLE_MAX relays per process) and every slot; it must exist (os_cre_disp).
// The request connection's send lock is shared by requests and the sessions' '$' frames.
// The relay thread owns its sockets except the server connection, which it only reads and
// which the client closes after the thread was joined.
#pragma once

#include <cstdint>

#include "rtp.h"
#include "rtsp_client.h"

#define RTSPI_TABLE_MAX 4       // relays per process
#define RTSPI_SLOTS 5           // sessions per client
#define RTSPI_BUF_SIZE 8192     // receive and send buffer of a relay
#define RTSPI_STACK_SIZE (64 * 1024)
#define RTSPI_SELECT_MS 1000

// What the relay keeps of an attached session.
struct rtspi_trans_slot {
    rtp_session *pstSession;    // NULL: free
    int iRtpSock;               // -1: free
    int iRtcpSock;
    uint16_t usChannel;         // RTP channel; RTCP on channel + 1
    uint16_t usLocalPort;       // RTP port; RTCP on port + 1
};

enum rtspi_state {
    RTSPI_IDLE = 0,             // between items: '$' starts a frame, 'R' a reply, others are skipped
    RTSPI_FRAME_HEADER = 1,     // collecting '$', channel, 16-bit length
    RTSPI_FRAME_BODY = 2,       // collecting (or skipping) the payload
    RTSPI_STATUS_LINE = 3,      // collecting the reply's status line
    RTSPI_HEADER_LINE = 4,      // collecting header lines up to the empty one
    RTSPI_BODY = 5,             // passing the Content-Length body on
};

// One relay. Written by the creator before the thread starts; then the thread alone touches
// the state, buffers and its sockets; the slots are guarded by the dispatch lock.
struct rtspi_trans {
    os_task_t task;
    int iIndex;                 // entry in the relay table
    int iEndSock;               // wake-up socket on 127.0.0.1
    uint16_t usEndPort;
    int iPeerSock;              // relay's end of the loopback connection to the engine
    rtsp_conn *pstServer;       // where the server's stream arrives (read only, non-blocking)
    rtspi_trans_slot astSlot[RTSPI_SLOTS];
    long lBodyRemaining;        // of the reply passing through
    // receive side
    uint8_t *pucRecv;
    int iRecvLen;
    int iState;                 // rtspi_state
    bool bSkip;                 // the current frame is dropped whole
    long lFrameLeft;            // payload bytes of a dropped frame still to skip
    int iFrameSock;             // socket and port the current frame goes to
    uint16_t usFramePort;
    // send side (towards the engine): one piece at a time
    uint8_t *pucSend;
    int iSendLen;
    int iSendPos;
};

// --- life ------------------------------------------------------------------------------
// A client of kind 2 (pcUrl contains "rtsp://") or 3 ("http://"), connected to pcHost (at most
// 64 characters) and iPort, with its relay running. NULL on any failure, all partial work
// undone. pstStop (may be NULL) is copied and ends the client's waits when set.
rtsp_client *rtspi_client_create(const char *pcHost, int iPort, const char *pcUrl,
                                 const rtsp_client_stop *pstStop = nullptr);
// Stops the relay, closes the connections and frees the client. NULL ignored.
void rtspi_client_destroy(rtsp_client *pstClient);

// --- sessions --------------------------------------------------------------------------
// Switches the session to '$' frames on the connection the server's stream arrives on, with
// that connection's send lock, and gives it a slot: its index 0..4; -1 when all are used or an
// argument is missing. The session's remote port is its RTP channel.
int rtspi_client_session_add(rtsp_client *pstClient, rtp_session *pstSession);
// Kind 3 only: the session sends Base64 frames on the POST connection instead. Slot or -1.
int rtspi_client_session_add_http_post(rtsp_client *pstClient, rtp_session *pstSession);
// Frees the session's slot and puts the session back to UDP sending: the slot index, or -1.
int rtspi_client_session_del(rtsp_client *pstClient, rtp_session *pstSession);

// --- library-internal ----------------------------------------------------------------------
int rtspi_client_thread_create(rtsp_client *pstClient);   // 0, -1 (nothing left behind)
void rtspi_client_thread_destroy(rtsp_client *pstClient);
// One step of the state machine on a readable server connection: 0 go on, -1 stop.
int rtspi_client_recv(rtspi_trans *pstTrans, int iBufSize);
// One write of the pending piece to the engine: 0 go on, -1 stop.
int rtspi_client_trans(rtspi_trans *pstTrans, int iPeer);
// Socket and port for a frame channel (channel of a slot: RTP; channel + 1: RTCP): 0, -1.
int rtspi_client_session_find(rtspi_trans *pstTrans, int iChannel, int *piSock, uint16_t *pusPort);
// Relays alive in this process (for tests and diagnostics).
int rtspi_client_count(void);
