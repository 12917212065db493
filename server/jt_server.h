// Process-wide state of the streaming server and its start-up, status socket and shut-down.
//
// Threads: everything here except the encoder counters is written by the main thread before
// the engine starts and only read afterwards (by the engine's callbacks). The counters are
// incremented by the engine's task while the main thread may print them, so they are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "jt_common_param.h"
#include "rtsp_server.h"

#define JT_SERVER_ADDR_SIZE 65                           // numeric address text, terminator included
#define JT_SERVER_IPC_PATH "/tmp/server_ipc_sockd_msg"   // local status socket
#define JT_SERVER_IPC_MSG_SIZE 256
#define JT_SERVER_CONF_BUCKETS 30
#define JT_SERVER_CONF_NAME_MAX 63

extern conf_hash_tbl *pvHashTbl;                  // the -f file, for the whole run
extern char caSrvAddr[JT_SERVER_ADDR_SIZE];       // source address; empty for family 0
extern char caMcAddr4[JT_SERVER_ADDR_SIZE];       // MCAST_ADDR
extern char caMcAddr6[JT_SERVER_ADDR_SIZE];       // MCAST_ADDR6
extern int iRtspSessionUserMax;                   // RTSP_SESSION_MAX
extern rtsp_server_ports stRTSPServerPtbl;        // listening ports
extern rtsp_server *pstRtspServerInfo;            // the running engine instance, or NULL

// Encoder calls begun and returned: parameter queries, opens and closes.
extern std::atomic<uint32_t> gulEncGetParaStart, gulEncGetParaEnd;
extern std::atomic<uint32_t> gulEncOpenStart, gulEncOpenEnd;
extern std::atomic<uint32_t> gulEncCloseStart, gulEncCloseEnd;

// The whole life of the server process: checks, start-up, status socket until an end signal,
// shut-down. 0 after an orderly stop; -1 on any failure before the engine runs (the engine's
// own failed start included).
int jt_iServerMain(int iArgc, char **ppcArgv);

// The status report (encoder counters, then every entry in use of the five id tables).
void jt_vServerStatusPrint(FILE *pstOut);

// 1 when the received bytes are the status request "app:status" (with or without its
// terminating zero; nothing else may follow before a zero), else 0.
int jt_iServerIsStatusRequest(const char *pcMsg, int iLen);
