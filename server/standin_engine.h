// STAND-IN for the RTSP server engine (instances, listeners, callbacks) until the real engine
// lands in the protocol library; this header and standin_engine.cpp are then removed and the
// server includes the engine's own header. Same names, records and signatures as the engine.
//
// The stand-in opens the RTSP and HTTP listeners exactly as configured (so a person or a test
// sees them), accepts and closes every connection without answering, and never calls a
// callback. Its task is started and joined through the OS layer.
#pragma once

#include <cstdint>

struct rtsp_workarea;
struct rtsp_auth_info;
struct rtp_session;
struct rtsp_server;

#define RTSP_SERVER_INSTANCE_MAX 4
#define RTSP_SERVER_PORT_MAX 16   // per list: the first port and 15 further ones

// Listening ports, passed by value; 0 marks an unused entry.
struct rtsp_server_ports {
    uint16_t usRtspPort;                                  // first RTSP port
    uint16_t usHttpPort;                                  // first HTTP (tunnel) port
    uint16_t ausRtspPorts[RTSP_SERVER_PORT_MAX - 1];      // further RTSP ports
    uint16_t ausHttpPorts[RTSP_SERVER_PORT_MAX - 1];      // further HTTP ports
};

// The host's seven callbacks; all run on the engine's task, one request at a time.
typedef int (*rtsp_auth_callback)(rtsp_workarea *pstWork, const char *pcUrl, int *piAuthKind,
                                  rtsp_auth_info *pstAuth, const char *pcUser);
typedef int (*rtsp_options_callback)(rtsp_workarea *pstWork, const char *pcUrl);
typedef int (*rtsp_start_callback)(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast,
                                   int *piSessionTimeout, char *pcSdp, int iSdpSize);
typedef void (*rtsp_end_callback)(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast);
typedef rtp_session *(*rtsp_open_callback)(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                           uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                           const char *pcDestAddr, uint16_t usDestPort, int iTtl,
                                           uint8_t ucPayloadType, int iClockRate, const char *pcEncodingName);
typedef int (*rtsp_send_callback)(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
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

// Instances by index; guarded by the dispatch lock.
extern rtsp_server *rtsp_server_list[RTSP_SERVER_INSTANCE_MAX];

// Clears the instance list; once, before the first start.
void rtsp_server_init(void);
// Opens every listener on pcAddr (empty: every local address of each family) and starts the
// instance's task. The index 0..3, or -1 on a NULL argument, no port, no free index, no
// memory, or a listener that cannot be opened (nothing is left open then).
int rtsp_server_start(const char *pcAddr, rtsp_server_ports stPorts, const rtsp_server_callbacks *pstCallbacks);
// Stops the task, closes every socket and frees the instance; a free or bad index is ignored.
void rtsp_server_stop(int iIndex);
