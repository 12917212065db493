// Stream sessions of the streaming server: the six RTSP engine callbacks that turn requests
// into encoder sessions, RTP sessions and sender threads (OPTIONS, DESCRIBE, connection end,
// SETUP, PLAY, TEARDOWN), and the session table of the tracks being served (one slot per RTP
// session, with the slot's mailbox, end flag, sender thread and encoding name).
//
// Threads: every callback runs on the engine's task (rtspd), one request at a time. The
// table's set and free take the process-wide dispatch lock because the sender threads read
// their slot's entry (jt_stServerSessionGet) while they run. The end flags are atomic: written
// by TEARDOWN and by the sender when it ends, read by the sender every frame; the mailbox and
// the join order the hand-over. Lock order: dispatch lock alone (never held across a call out).
#pragma once

#include <atomic>
#include <cstdint>

#include "jt_server_table.h"
#include "rtsp_server.h"
#include "wrapper_sys.h"

struct rtp_session;
struct rtp_event;

#define JT_SERVER_CODEC_NAME_SIZE 32    // encoding name with its terminator
#define JT_SERVER_SEND_STACK (64 * 1024)
#define JT_SERVER_MBOX_PLAY "play"      // mailbox messages, sent with their terminating zero
#define JT_SERVER_MBOX_STOP "stop"
#define JT_SERVER_MBOX_MSG_SIZE 5
#define JT_SERVER_SDES_CNAME "qzpun lybpd"

// Start record of a sender thread; made by SETUP, freed by the thread after its first
// mailbox message.
struct ServerSendStart {
    int iSlot;
    int iEncoderId;
    char caConfig[128];
};

// Per-slot state, indexed like the session table. iMboxId, stThdId and cCodecNameTbl are
// written by the engine's task before the sender starts and after it has been joined.
extern int iMboxId[JT_SERVER_SESSION_MAX];
extern std::atomic<int> iEnd[JT_SERVER_SESSION_MAX];
extern os_task_t stThdId[JT_SERVER_SESSION_MAX];
extern char cCodecNameTbl[JT_SERVER_SESSION_MAX][JT_SERVER_CODEC_NAME_SIZE];

// --- session table: jt_server_table.h --------------------------------------------------------
// Clears every entry and the per-slot state above (start-up).
void jt_vServerSessionInit(void);

// --- engine callbacks (engine's task) ------------------------------------------------------
int iRTSPStartCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast, int *piSessionTimeout,
                       char *pcSdp, int iSdpSize);
void vRTSPEndCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast);
rtp_session *pstRTSPOpenCallBack(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                 uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                 const char *pcDestAddr, uint16_t usDestPort, int iTtl, uint8_t ucPayloadType,
                                 int iClockRate, const char *pcEncodingName);
int iRTSPSendCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
int iRTSPCloseCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);

// RTP event callback of every session the server opens: prints the event's name. The server
// sets no event mask, so nothing reaches it in normal running.
void vRtpCallBack(rtp_session *pstRtp, rtp_event *pstEvent, void *pvArg);

// Client connections of the running engine, a tunnel's two connections counted once;
// pstExclude (may be null) is not counted. -1 without an engine instance.
int jt_iServerConnectionCount(const rtsp_workarea *pstExclude);
// Connections with a DESCRIBE recorded and not yet ended (leak checks).
int jt_iServerDescribedCount(void);
