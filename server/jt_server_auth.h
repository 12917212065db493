// The server's authentication callback (slot 0 of its engine callback table): decides by
// RTSP_AUTH_MODE whether a request passes, and on a refusal fills the challenge the engine
// sends with its 401 (Basic, or Digest with a fresh nonce and, in mode 3, opaque, algorithm,
// qop and domain).
//
// Threads: runs on the engine's task, one request at a time, and reads the configuration hash
// (pvHashTbl), which nobody writes once the engine runs. The nonce clock is the module's only
// state; a mutex guards it so that more than one engine instance could share it.
#pragma once

#include <string>

struct rtsp_workarea;
struct rtsp_auth_info;

#define JT_SERVER_NONCE_TEXT_LEN 18   // per-process random text inside every nonce

// pcUrl is the request URI; piAuthKind points at pstAuth's mode (in: 1 Basic credentials
// received, 2 Digest credentials, else none; out on a refusal: 1 ask for Basic, 2 ask for
// Digest); pcUser is the user name the engine took from the credentials.
// 0 the request passes; -1 refused (also on a NULL argument, with an [ERR] line). An unknown
// user and a wrong password get the same refusal: in Digest modes both get a fresh challenge.
int iRTSPAuthCallBack(rtsp_workarea *pstWork, const char *pcUrl, int *piAuthKind, rtsp_auth_info *pstAuth,
                      const char *pcUser);

// The user name as it may appear in a log line: it arrives from the network, so control
// characters (which could forge log lines) are shown as '?'; at most the name field's length.
std::string jt_strLoggableUser(const char *pcUser);
