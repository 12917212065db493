// STAND-INS for the session table, the multicast port pool and the engine callbacks. They keep no state; the callbacks refuse (the stand-in engine never
// calls them). Start-up and shut-down run them on the main thread.
#include "standin_server.h"

void jt_vServerSessionInit(void)
{
}

int jt_iServerPortCreate(uint16_t usMinPort, uint16_t usMaxPort, const char *pcHost)
{
    return (pcHost == nullptr || usMinPort == 0 || usMaxPort == 0) ? -1 : 0;
}

void jt_vServerPortDestroy(void)
{
}

int iRTSPOptionsCallBack(rtsp_workarea *, const char *)
{
    return -1;
}

int iRTSPStartCallBack(rtsp_workarea *, const char *, uint8_t *, int *, char *, int)
{
    return -1;
}

void vRTSPEndCallBack(rtsp_workarea *, const char *, uint8_t)
{
}

rtp_session *pstRTSPOpenCallBack(rtsp_workarea *, const char *, rtsp_workarea *, uint8_t, const char *, uint16_t,
                                 const char *, uint16_t, int, uint8_t, int, const char *)
{
    return nullptr;
}

int iRTSPSendCallBack(rtsp_workarea *, rtsp_workarea *, rtp_session *)
{
    return -1;
}

int iRTSPCloseCallBack(rtsp_workarea *, rtsp_workarea *, rtp_session *)
{
    return -1;
}
