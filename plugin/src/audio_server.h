// The browser control's audio server: a small RTSP server whose one kind of stream is the
// microphone, encoded as the request URL asks. It owns the server thread (start-up in five
// levels, undone in reverse), the checks of ServerParam and of the optional authentication file,
// the address choice, and the seven callbacks it registers with the RTSP server engine.
//
// Seams (given by the Windows shell or by the Linux host program): AudioServerPlatform (socket
// library and timer start, the debug sink), AudioStopChannel (the stop pipe), and the capture
// device factory and clock of the send loops.
//
// Threads: the starter's thread (iStartServer, iStopServer), the server thread (start-up, then
// blocked on the stop channel), the engine's task (every callback; with two loopback listeners
// two tasks, so the callbacks take g_mtxCallback and run one at a time), and one send thread per
// session. The session table is guarded by the dispatch lock; the session count and the stop
// flags are atomics; the configuration table and the params are written by the server thread
// before the engine starts and only read while it runs. One server per process.
#pragma once

#include <cstdint>

#include "audio_capture.h"
#include "jt_common_param.h"
#include "rtsp_auth.h"
#include "rtp.h"
#include "rtsp_server.h"
#include "viewer_param.h"

#define AUDIO_SERVER_SESSIONS 256        // session-table entries
#define AUDIO_SERVER_PORT_PAIRS 128      // multicast port pairs
#define AUDIO_SERVER_CONF_BUCKETS 30
#define AUDIO_SERVER_AUTH_TEXT_MAX 32    // RTSP_AUTH_ID and RTSP_AUTH_PW
#define AUDIO_SERVER_REALM_MAX 63
#define AUDIO_SERVER_DOMAIN_MAX 255
#define AUDIO_SERVER_ZONE_MAX 31
#define AUDIO_SERVER_ADDR_SIZE 65
#define AUDIO_SERVER_SDES_CNAME "qzpun lybpd"

// Kinds of debug text: errors are shown above level 0, traces above level 4.
#define AUDIO_DEBUG_ERROR 1
#define AUDIO_DEBUG_TRACE 5

// Socket library, timer resolution and the debug sink of the platform.
class AudioServerPlatform {
public:
    virtual ~AudioServerPlatform() = default;
    // Starts the socket library and raises the timer resolution. 0, -1.
    virtual int NetStart() = 0;
    virtual void NetStop() = 0;
    // Shows one debug text (a message box on Windows).
    virtual void Debug(const char *pcText) = 0;
};

// The channel through which the server is told to stop. It exists before the server thread
// starts and latches: a stop sent before the thread waits still ends the wait.
class AudioStopChannel {
public:
    virtual ~AudioStopChannel() = default;
    // Level 5 of the start-up: the channel is ready to be waited on. 0, -1.
    virtual int Open() = 0;
    // Blocks until a stop has been sent (at once when one was sent before).
    virtual void Wait() = 0;
    // Sends a stop. 0; -1 when nobody can receive it (the stop is still latched).
    virtual int Send() = 0;
    // Level 5 undone.
    virtual void Close() = 0;
};

// What the host gives the server for its whole run.
struct AudioServerHost {
    AudioServerPlatform *pstPlatform;
    AudioStopChannel *pstStop;
    AudioCapture *(*pfCreateCapture)(void *pvUser);   // one device per send loop
    void *pvCaptureUser;
    AudioClock *pstClock;                             // null: the steady clock
};

// --- lifecycle -----------------------------------------------------------------------------
// Starts the server thread with a copy of *pstParam. 0; -1 when a server runs in this process,
// an argument is missing or the thread cannot start.
int iStartServer(const ServerParam *pstParam, const AudioServerHost *pstHost);
// iSendStopPipe, then waits for the server thread's end. The result of iSendStopPipe; -1 also
// when no server was started.
int iStopServer(void);
// Sends a stop through the host's channel. 0; -1 when no server was started or the send fails.
int iSendStopPipe(void);
// Waits up to iTimeoutMs for the server thread to serve: 1 serving, 0 the thread ended without
// serving (a start-up check failed), -1 still starting at the time-out or no server.
int iAudioServerWaitServing(int iTimeoutMs);
// Waits up to iTimeoutMs for the server thread to end (a stop, or a failed start-up): 1 ended,
// 0 still running at the time-out, -1 no server was started.
int iAudioServerWaitEnded(int iTimeoutMs);

// --- checks --------------------------------------------------------------------------------
int iAudioServerChkParam(const ServerParam *pstParam);
int iAudioServerChkConf(const conf_hash_tbl *pstConf);
// Fills the source address (empty for "any") and the multicast addresses (buffers of more than
// 64 bytes each) for the family (0, 4, 6) and NIC number. The family used, or -1.
int iAudioServerGetAddress(char *pcSource, int iSourceSize, char *pcMc4, int iMc4Size, char *pcMc6, int iMc6Size,
                           int iFamily, int iNicNumber, const ServerParam *pstParam);

// --- engine callbacks (engine's task) ------------------------------------------------------
int iAudioServerAuthCallBack(rtsp_workarea *pstWork, const char *pcUrl, int *piAuthKind, rtsp_auth_info *pstAuth,
                             const char *pcUser);
int iAudioServerStartCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast, int *piSessionTimeout,
                              char *pcSdp, int iSdpSize);
void vAudioServerEndCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast);
rtp_session *pstAudioServerOpenCallBack(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                        uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                        const char *pcDestAddr, uint16_t usDestPort, int iTtl, uint8_t ucPayloadType,
                                        int iClockRate, const char *pcEncodingName);
int iAudioServerSendCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
int iAudioServerCloseCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
void vAudioServerRtpCallBack(rtp_session *pstRtp, rtp_event *pstEvent, void *pvArg);

// Challenge texts into pcOut (RTSP_AUTH_NONCE_MAX / RTSP_AUTH_TEXT_MAX bytes); empty on failure.
void vMakeDigestNonce(char *pcOut);
void vMakeDigestOpaque(char *pcOut);

// Connections counted toward iRtspSessionMax and send threads running (leak checks).
int iAudioServerSessionCount(void);
int iAudioServerSendThreads(void);
