// STAND-INS for the server modules that later work supplies: the session table, the multicast
// port pool and the seven engine callbacks. Same names and signatures as the real modules,
// which replace this file pair.
#pragma once

#include <cstdint>

#include "standin_engine.h"

// Session table: clears every entry (start-up).
void jt_vServerSessionInit(void);

// Multicast port pool: stores the range and the host's family; 0, -1.
int jt_iServerPortCreate(uint16_t usMinPort, uint16_t usMaxPort, const char *pcHost);
void jt_vServerPortDestroy(void);

// The engine callbacks after the first (authentication, jt_server_auth), registered in this
// order. The stand-ins refuse every request.
int iRTSPOptionsCallBack(rtsp_workarea *pstWork, const char *pcUrl);
int iRTSPStartCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast, int *piSessionTimeout,
                       char *pcSdp, int iSdpSize);
void vRTSPEndCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast);
rtp_session *pstRTSPOpenCallBack(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                 uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                 const char *pcDestAddr, uint16_t usDestPort, int iTtl, uint8_t ucPayloadType,
                                 int iClockRate, const char *pcEncodingName);
int iRTSPSendCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
int iRTSPCloseCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp);
