// The session table of a stream server (one entry per RTP session served) and the OPTIONS
// callback, shared by the camera's server and the browser control's audio server. The table
// holds JT_SERVER_SESSION_MAX entries; a server may use fewer (jt_vServerSessionLimitSet).
//
// Threads: set, free, get and the in-use count take the process-wide dispatch lock (send
// threads read their entry); finds and user counts belong to the engine's task.
#pragma once

struct rtp_session;
struct rtsp_workarea;

#define JT_SERVER_SESSION_MAX 1280      // session table entries (= RTP session slots)
#define JT_SERVER_SESSION_URL_SIZE 256  // SETUP URL with its terminator

// One entry of the session table.
struct ServerUserSession {
    int iInUse;                                  // 1 or 0
    rtp_session *pstRtp;                         // the track's RTP session
    char caUrl[JT_SERVER_SESSION_URL_SIZE];      // SETUP URL of the track
    int iUsers;                                  // SETUPs sharing the session (multicast viewers)
};

// Entries this server uses, 1 to JT_SERVER_SESSION_MAX (another value: all). Set before the
// first session; the audio server uses 256.
void jt_vServerSessionLimitSet(int iEntries);
int jt_iServerSessionLimit(void);
// Clears every entry of the table.
void jt_vServerSessionTableInit(void);
// Under the dispatch lock the first free entry takes the session, the URL (255 characters at
// most) and one user. Its index; -1 when full or on a null argument.
int jt_iServerSessionSet(rtp_session *pstRtp, const char *pcUrl);
// Under the dispatch lock clears the entry; an index outside the table is ignored.
void jt_vServerSessionFree(int iIndex);
// The entry's RTP session; null (with an [ERR] line for an index outside the table) when none.
rtp_session *jt_stServerSessionGet(int iIndex);
// Index of the entry holding the session; -1 with an [ERR] line.
int jt_iServerSessionFind(const rtp_session *pstRtp);
// Index of the first entry in use whose URL equals pcUrl in its first 255 characters; -1.
int jt_iServerSessionFindUrl(const char *pcUrl);
// Users + 1 (bad index ignored); users - 1 returning the new count (-1 for a bad index).
void jt_vServerSessionCountUp(int iIndex);
int jt_iServerSessionCountDown(int iIndex);
// Entries in use (status report and leak checks).
int jt_iServerSessionInUseCount(void);

// OPTIONS: 0 (the engine answers 200 with its Public list); -1 on a null argument.
int iRTSPOptionsCallBack(rtsp_workarea *pstWork, const char *pcUrl);
