// Basic verifications kept off the engine's task. The system's crypt takes a quarter of a
// second for a yescrypt hash; run on the engine's one task, every request of every viewer
// would wait behind it. Here:
// - a verified user and password are remembered (a keyed digest under a per-process random
//   key, never the password itself) for kBasicCacheSeconds, at most kBasicCacheMax of them, and
//   forgotten whenever "/etc/passwd" or "/etc/shadow" changes;
// - anything else is hashed by a small pool of workers; the request waits, unread, and the
//   engine serves it again when the verdict is there (RTSP_AUTH_LATER and
//   rtsp_server_retry_session). Peers take turns in the queue, and each peer has a bounded
//   number of checks queued, so one client looping wrong passwords delays nobody else much.
//
// Threads: jt_iBasicVerify runs on the engine's task; the workers are this module's own. One
// mutex guards the cache and the queue; the engine is told through the ready function, called
// by a worker without that mutex held. No password, digest or hash is ever printed.
#pragma once

#define JT_BASIC_PASS 0
#define JT_BASIC_REFUSE (-1)
#define JT_BASIC_LATER 1

// Called by a worker once the verdict for a waiting connection is there (its session id).
typedef void (*jt_basic_ready_func)(const char *pcSessionId);

// Starts the workers. 0; -1 when no random key or no thread could be had (nothing is left).
int jt_iBasicVerifyStart(jt_basic_ready_func pfReady);
// Stops and joins the workers and forgets everything (wiped). Safe when not started.
void jt_vBasicVerifyStop(void);

// The verdict on a Basic login of the connection pcSessionId from peer pcPeer:
// JT_BASIC_PASS, JT_BASIC_REFUSE (wrong password, unknown user, the peer's queue full, not
// started), or JT_BASIC_LATER: a check is queued or running and the ready function will name
// this connection; asking again then gives the verdict (once). Engine task only.
int jt_iBasicVerify(const char *pcSessionId, const char *pcPeer, const char *pcUser, const char *pcPassword);
