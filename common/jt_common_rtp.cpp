// RTP session set-up by encoding name. The choice table maps names to payload formats and clock
// rates; each open copies the chosen descriptor (and, for G.726, its rate byte) into its own
// stack record and hands that copy to rtp_session_open_opt, which copies the operations and makes
// the session's property before it returns. No shared state: callable from any thread.
#include "jt_common_rtp.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "jt_common_debug.h"
#include "rtp_codec_amr.h"
#include "rtp_codec_audio.h"
#include "rtp_codec_g726.h"
#include "rtp_codec_h264.h"
#include "rtp_codec_jpeg_onvif_ex.h"
#include "rtp_codec_video.h"
#include "rtp_net.h"

extern _codec_tbl video_codec_tbl;

namespace {

struct codec_choice {
    const char *pcName;
    _codec_tbl *pstCodec;
    int iClockRate;
    uint8_t ucG726Rate;   // 0: not G.726
};

// First match wins, names compared without regard to case (RFC 4855 3).
const codec_choice kChoices[] = {
    {"GENERAL-VCODEC", &video_codec_tbl, 90000, 0},
    {"X-JPEG", &video_codec_tbl, 90000, 0},
    {"H264", &h264_codec_tbl, 90000, 0},
    {"GENERAL-ACODEC", &audio_codec_tbl, 8000, 0},
    {"AMR", &amr_codec_tbl, 8000, 0},
    {"G726-16", &g726_codec_tbl, 8000, 16},
    {"G726-24", &g726_codec_tbl, 8000, 24},
    {"G726-32", &g726_codec_tbl, 8000, 32},
    {"G726-40", &g726_codec_tbl, 8000, 40},
    {"X-META-FD", &video_codec_tbl, 90000, 0},
    {"X-META-OD", &video_codec_tbl, 90000, 0},
    {"X-META-TA", &video_codec_tbl, 90000, 0},
};

const char kAacName[] = "mpeg4-generic";

// Case-insensitive search of pcNeedle in pcText.
const char *find_nocase(const char *pcText, const char *pcNeedle)
{
    size_t ulLen = strlen(pcNeedle);
    for (const char *pc = pcText; *pc != '\0'; ++pc) {
        if (os_strncasecmp(pc, pcNeedle, ulLen) == 0) {
            return pc;
        }
    }
    return nullptr;
}

// The AAC clock rate: the decimal number right after "mpeg4-generic/"; 0 when missing or bad.
uint32_t aac_clock_rate(const char *pcAt)
{
    const char *pc = pcAt + sizeof(kAacName) - 1;
    if (*pc != '/' || pc[1] < '0' || pc[1] > '9') {
        return 0;
    }
    char *pcEnd = nullptr;
    unsigned long ul = strtoul(pc + 1, &pcEnd, 10);
    if ((*pcEnd != '\0' && *pcEnd != '/') || ul > 1000000) {
        return 0;
    }
    return (uint32_t)ul;
}

// Fills pstOut with a copy of the descriptor for the encoding and the payload type. -1 when the
// encoding selects none.
int choose_codec(const char *pcEncoding, int iPayloadType, _codec_tbl *pstOut, uint8_t *pucG726Rate)
{
    size_t ulName = strcspn(pcEncoding, "/");
    for (const codec_choice &c : kChoices) {
        if (strlen(c.pcName) == ulName && os_strncasecmp(c.pcName, pcEncoding, ulName) == 0) {
            *pstOut = *c.pstCodec;
            pstOut->iClockRate = c.iClockRate;
            if (c.ucG726Rate != 0) {
                *pucG726Rate = c.ucG726Rate;
                pstOut->pvProperty = pucG726Rate;
            }
            return 0;
        }
    }
    if (const char *pcAac = find_nocase(pcEncoding, kAacName)) {
        uint32_t ulRate = aac_clock_rate(pcAac);
        if (ulRate == 0) {
            JT_ERR("[no clock rate in \"%.40s\"]", pcEncoding);
            return -1;
        }
        *pstOut = aac_codec_tbl;
        pstOut->iClockRate = (int)ulRate;
        return 0;
    }
    switch (iPayloadType & 0xFF) {
    case 0: *pstOut = ulaw_codec_tbl; return 0;
    case 8: *pstOut = alaw_codec_tbl; return 0;
    case 26: *pstOut = jpeg_onvif_ex_codec_tbl; return 0;
    default: break;
    }
    JT_ERR_FN("pstGetCodecTbl", "[unknown encoding \"%.40s\" payload type %d]", pcEncoding, iPayloadType);
    return -1;
}

}  // namespace

rtp_session *jt_pstCommonRtpSessionCreate(const char *pcLocal, uint16_t *pusLocalPort, const char *pcDest,
                                          uint16_t usDestPort, int iTtl, uint32_t ulBandwidth, int iRcvBuf,
                                          rtp_event_func pfCallback, const char *pcEncoding, int iPayloadType,
                                          int iMaxPacket, int iSockRcvBuf)
{
    if (pcLocal == nullptr || pusLocalPort == nullptr || pcDest == nullptr || ulBandwidth == 0 || iRcvBuf < 0 ||
        pfCallback == nullptr || pcEncoding == nullptr || iMaxPacket < 0 || iSockRcvBuf < -1) {
        JT_ERR("");
        return nullptr;
    }
    _codec_tbl stCodec{};
    uint8_t ucG726Rate = 0;   // lives until the open has copied it into the session's property
    if (choose_codec(pcEncoding, iPayloadType, &stCodec, &ucG726Rate) < 0) {
        JT_ERR("[no payload format]");
        return nullptr;
    }
    stCodec.iPayloadType = iPayloadType & 0xFF;
    // The receive-buffer size is the session's budget of buffered media (0 for senders, which
    // keep nothing); the socket's SO_RCVBUF is the kernel's queue in front of it.
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = (uint32_t)iMaxPacket;
    stOpt.ulRcvBuf = (uint32_t)iSockRcvBuf;
    errno = 0;
    rtp_session *pstSession = rtp_session_open_opt(pcLocal, *pusLocalPort, pcDest, usDestPort, iTtl, ulBandwidth,
                                                   iRcvBuf, pfCallback, &stCodec, &stOpt);
    if (pstSession == nullptr) {
        // A port pair that another session holds is not a failure yet: the servers walk their
        // port range and report when no pair is left, so no line for each pair they skip.
        if (errno != EADDRINUSE || *pusLocalPort == 0) {
            JT_ERR("[open failed]");
        }
        return nullptr;
    }
    sockaddr_storage stAddr{};
    socklen_t iLen = sizeof(stAddr);
    if (os_sock_name(pstSession->pstNet->iRtpSock, (sockaddr *)&stAddr, &iLen) == 0) {
        uint16_t usPort = stAddr.ss_family == AF_INET6 ? ntohs(((sockaddr_in6 *)&stAddr)->sin6_port)
                                                      : ntohs(((sockaddr_in *)&stAddr)->sin_port);
        // rtp_thread reads the port while it waits on the sockets.
        std::atomic_ref<uint16_t>(pstSession->pstNet->usLocalPort).store(usPort, std::memory_order_relaxed);
        *pusLocalPort = usPort;
    }
    return pstSession;
}

void jt_vCommonRtpSessionPortSet(rtp_session *pstSession, uint16_t usLocalPort, uint16_t usRemotePort)
{
    if (pstSession == nullptr || pstSession->pstNet == nullptr) {
        return;
    }
    std::atomic_ref<uint16_t>(pstSession->pstNet->usLocalPort).store(usLocalPort, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(pstSession->pstNet->usRemotePort).store(usRemotePort, std::memory_order_relaxed);
}

void jt_vCommonRtpSessionPeerPortsOnly(rtp_session *pstSession, bool bOn)
{
    if (pstSession != nullptr) {
        rtp_net_peer_ports_only(pstSession->pstNet, bOn);
    }
}

void jt_vCommonRtpSessionDestroy(rtp_session *pstSession)
{
    rtp_session_close(pstSession);
}
