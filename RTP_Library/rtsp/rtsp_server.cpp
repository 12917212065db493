// RTSP server engine: instances and their task (rtspd), the poll loop over the socket table,
// the idle sweep, connection destruction, and the handling of one request (OPTIONS, DESCRIBE,
// SETUP, PLAY, TEARDOWN, SET_PARAMETER, the tunnel's GET and POST) through the host's callbacks.
//
// Threads and locks: rtsp_server_init/start/stop/close_session run on the host's threads and
// take the dispatch lock (os_loc_disp) only around rtsp_server_list and server_tid; they reach
// a running task only through its end socket. Everything else runs on the instance's task and
// touches only that instance's table without a lock. Callbacks run on the task with no lock of
// the engine held. Reply sends take the reply connection's send lock (inside sendbuf), the same
// lock the RTP sessions' interleaved senders take.
#include "rtsp_server.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http_server.h"
#include "net_common.h"
#include "os_socket.h"
#include "rtp.h"
#include "rtp_net.h"
#include "rtsp_server_net.h"
#include "sdp.h"

rtsp_server *rtsp_server_list[RTSP_SERVER_INSTANCE_MAX];
os_task_t server_tid[RTSP_SERVER_INSTANCE_MAX];
int ipv6_mcast_hoplimit = 2;

static std::atomic<int> g_iSweepMs{RTSP_SERVER_SWEEP_MS};

#define ALLOW_TEXT "DESCRIBE, SETUP, SET_PARAMETER, OPTIONS"
#define PUBLIC_TEXT "DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, SET_PARAMETER"
#define REPLY_HEAD_MAX 2048
#define RTP_INFO_MAX 768

void rtsp_server_sweep_period_set(int iMs)
{
    g_iSweepMs.store(iMs > 0 ? iMs : RTSP_SERVER_SWEEP_MS);
}

int rtsp_server_slot_of(const rtsp_server *pstServer, const rtsp_workarea *pstWork)
{
    return static_cast<int>(pstWork->pstConn - pstServer->astConn);
}

int rtsp_server_status_code_set(rtsp_workarea *pstWork, int iStatus)
{
    if (pstWork == nullptr) {
        return -1;
    }
    pstWork->iStatus = iStatus;
    return 0;
}

int is_aggregate(const char *pcPresentation, const char *pcRequest)
{
    if (pcPresentation == nullptr || pcRequest == nullptr) {
        return -1;
    }
    if (std::strcmp(pcPresentation, pcRequest) == 0) {
        return 0;
    }
    size_t ulLen = std::strlen(pcPresentation);
    if (std::strncmp(pcPresentation, pcRequest, ulLen) != 0 || pcRequest[ulLen] != '/') {
        return -1;
    }
    while (pcRequest[ulLen] == '/') {
        ulLen++;
    }
    return static_cast<int>(ulLen);
}

// --- streams and channels ------------------------------------------------------------------------

static void channel_free(rtsp_workarea *pstWork, int iChannel)
{
    if (iChannel < 0) {
        return;
    }
    for (int i = 0; i < RTSP_CHANNELS; i++) {
        if (pstWork->aucChannelMark[i] != pstWork->aucChannel[i] && pstWork->aucChannel[i] == iChannel) {
            pstWork->aucChannel[i] = 0;
            pstWork->aucChannelMark[i] = 0;
            return;
        }
    }
}

// Picks the channel: the one asked for, else the next even one not in use. -1 when none.
static int channel_take(rtsp_workarea *pstWork, int iWanted)
{
    int iFree = -1;
    for (int i = 0; i < RTSP_CHANNELS; i++) {
        if (pstWork->aucChannelMark[i] == pstWork->aucChannel[i]) {
            iFree = i;
            break;
        }
    }
    if (iFree < 0) {
        return -1;
    }
    int iChannel = iWanted & 0xFF;
    for (int iTries = 0; iTries < 128; iTries++) {
        bool bUsed = false;
        for (int i = 0; i < RTSP_CHANNELS; i++) {
            if (pstWork->aucChannelMark[i] != pstWork->aucChannel[i] &&
                (pstWork->aucChannel[i] == iChannel || pstWork->aucChannelMark[i] == iChannel ||
                 pstWork->aucChannel[i] == ((iChannel + 1) & 0xFF))) {
                bUsed = true;
            }
        }
        if (!bUsed && iChannel < 255) {
            pstWork->aucChannel[iFree] = static_cast<uint8_t>(iChannel);
            pstWork->aucChannelMark[iFree] = static_cast<uint8_t>(iChannel + 1);
            return iChannel;
        }
        iChannel = (iChannel + 2) & 0xFF;
        if (iChannel == (iWanted & 0xFF)) {
            break;
        }
    }
    return -1;
}

static rtsp_stream *stream_find(rtsp_workarea *pstWork, const char *pcPart)
{
    for (queue_node *pstNode = pstWork->stStreams.first; pstNode != nullptr; pstNode = pstNode->next) {
        rtsp_stream *pstStream = reinterpret_cast<rtsp_stream *>(pstNode);
        if (std::strcmp(pstStream->acUrl, pcPart) == 0) {
            return pstStream;
        }
    }
    return nullptr;
}

static void stream_remove(rtsp_workarea *pstWork, rtsp_stream *pstStream)
{
    channel_free(pstWork, pstStream->iChannel);
    queue_delete(pstStream, &pstWork->stStreams);
    os_free(pstStream);
}

// --- destroy ---------------------------------------------------------------------------------

void rtsp_server_destroy(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    if (pstWork == nullptr) {
        return;
    }
    const rtsp_server_callbacks *pstCb = pstWork->pstCallbacks;
    while (pstWork->stStreams.first != nullptr) {
        rtsp_stream *pstStream = reinterpret_cast<rtsp_stream *>(pstWork->stStreams.first);
        if (pstCb->pfClose != nullptr) {
            pstCb->pfClose(pstWork, pstWork, pstStream->pstRtp);
        }
        stream_remove(pstWork, pstStream);
    }
    int iSlot = rtsp_server_slot_of(pstServer, pstWork);
    rtsp_server_io *pstIo = &pstServer->astIo[iSlot];
    if (pstIo->iPartner > 0) {
        pstServer->astIo[pstIo->iPartner].iPartner = 0;
        pstIo->iPartner = 0;
    }
    bool bEnd = true;
    if (pstWork->pstHttp != nullptr) {
        // The GET side of a tunnel is the POST's reply channel; the tunnel ends once, with its POST.
        bEnd = pstWork->pstHttp->ucKind == HTTP_KIND_POST;
        rtsp_conn_destroy(pstWork->pstHttp->pstReplyHolder);
        os_free(pstWork->pstHttp);
        pstWork->pstHttp = nullptr;
    }
    if (bEnd && pstCb->pfEnd != nullptr) {
        pstCb->pfEnd(pstWork, pstWork->acContentBase, pstWork->ucMulticast);
    }
    os_loc_disp();
    pstServer->aacSessionIds[iSlot][0] = '\0';
    os_unl_disp();
    // A connection that named this one as its reply socket sends its media here: it goes too.
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        rtsp_workarea *pstOther = static_cast<rtsp_workarea *>(pstServer->astConn[i].pvOwner);
        if (i != iSlot && pstOther != nullptr && pstOther->pstHttp != nullptr &&
            pstOther->pstHttp->pstReplyHolder != nullptr &&
            pstOther->pstHttp->pstReplyHolder->iSock == pstWork->pstConn->iSock) {
            rtsp_server_destroy_pair(pstServer, pstOther);
        }
    }
    rtsp_server_close(pstServer, pstWork->pstConn);
    sdp_analyze_destroy(pstWork->pstSdp);
    rtsp_rtp_info_clear(pstWork);
    rtsp_header_destroy(&pstWork->stRecvHeaders);
    rtsp_header_destroy(&pstWork->stExtraHeaders);
    rtsp_auth_request_clear(&pstWork->stAuth);
    os_free(pstWork);
}

void rtsp_server_destroy_pair(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    if (pstWork == nullptr) {
        return;
    }
    int iPartner = pstServer->astIo[rtsp_server_slot_of(pstServer, pstWork)].iPartner;
    rtsp_workarea *pstOther = iPartner > 0 ? static_cast<rtsp_workarea *>(pstServer->astConn[iPartner].pvOwner) : nullptr;
    if (pstOther == nullptr) {
        rtsp_server_destroy(pstServer, pstWork);
        return;
    }
    // The side holding streams goes first: its RTP sessions stop before the socket that
    // carries their frames closes.
    if (pstOther->stStreams.first != nullptr) {
        rtsp_server_destroy(pstServer, pstOther);
        rtsp_server_destroy(pstServer, pstWork);
    } else {
        rtsp_server_destroy(pstServer, pstWork);
        rtsp_server_destroy(pstServer, pstOther);
    }
}

// --- replies ---------------------------------------------------------------------------------

#define SERVE_LATER 2

struct reply_ctx {
    rtsp_header_list stList;     // headers the engine adds
    int iProto;                  // RTSP_PROTO_RTSP or an HTTP version code
    rtsp_conn *pstReply;
    const char *pcBody;
    int iBodyLen;
    const char *pcAuthLine;      // a WWW-Authenticate line (CR LF ended) or NULL
    bool bLost;                  // a header could not be stored: the reply is a 500
};

// Adds a header to the reply; one that cannot be stored turns the reply into a 500, so no
// reply ever goes out without a header it should carry.
static void reply_header(reply_ctx *pstCtx, const char *pcName, const char *pcValue)
{
    if (rtsp_header_set(&pstCtx->stList, pcName, pcValue) != 0) {
        pstCtx->bLost = true;
    }
}

// Composes and sends the reply in one send. 0 sent; -1 when it could not be composed (a 500
// went out instead) or not sent.
static int reply_send(rtsp_server *pstServer, rtsp_workarea *pstWork, reply_ctx *pstCtx, int iCode)
{
    if (pstCtx->pstReply == nullptr) {
        return -1;
    }
    // Head and body (at most an SDP) are composed in one buffer on the task's stack: no heap
    // allocation on the request path.
    char acHead[REPLY_HEAD_MAX + RTSP_SERVER_SDP_MAX];
    int iLen = rtsp_status_line_make(iCode, pstCtx->iProto, acHead, REPLY_HEAD_MAX);
    const char *pcFail = nullptr;
    if (pstCtx->bLost) {
        pcFail = "!!! Memory Empty !!!";
    } else if (iLen < 0) {
        pcFail = "!!! Unknown StatusCode !!!";
    } else {
        int iLines = rtsp_header_make_lines(&pstCtx->stList, acHead + iLen, REPLY_HEAD_MAX - iLen);
        int iExtra = iLines < 0 ? -1
                                : rtsp_header_make_lines(&pstWork->stExtraHeaders, acHead + iLen + iLines,
                                                         REPLY_HEAD_MAX - iLen - iLines);
        if (iLines < 0 || iExtra < 0) {
            pcFail = "!!! Response Buffer Empty !!!";
        } else {
            iLen += iLines + iExtra;
            int iAuth = pstCtx->pcAuthLine != nullptr ? static_cast<int>(std::strlen(pstCtx->pcAuthLine)) : 0;
            if (iLen + iAuth + 2 >= REPLY_HEAD_MAX) {
                pcFail = "!!! Response Buffer Empty !!!";
            } else {
                std::memcpy(acHead + iLen, pstCtx->pcAuthLine != nullptr ? pstCtx->pcAuthLine : "", static_cast<size_t>(iAuth));
                iLen += iAuth;
                std::memcpy(acHead + iLen, "\r\n", 2);
                iLen += 2;
            }
        }
    }
    rtsp_header_destroy(&pstWork->stExtraHeaders);
    if (pcFail != nullptr) {
        os_printf("%s\n", pcFail);
        sendline(pstCtx->pstReply, "%s 500 Internal Server Error\r\nServer: %s\r\n\r\n",
                 pstCtx->iProto == RTSP_PROTO_RTSP ? "RTSP/1.0" : (pstCtx->iProto == HTTP_VERSION_10 ? "HTTP/1.0" : "HTTP/1.1"),
                 pstServer->acServerText);
        return -1;
    }
    if (pstCtx->iBodyLen > RTSP_SERVER_SDP_MAX) {
        return -1;   // only an SDP is ever a body
    }
    if (pstCtx->iBodyLen > 0) {
        std::memcpy(acHead + iLen, pstCtx->pcBody, static_cast<size_t>(pstCtx->iBodyLen));
        iLen += pstCtx->iBodyLen;
    }
    return sendbuf(pstCtx->pstReply, acHead, iLen) == iLen ? 0 : -1;
}

static int status_or(rtsp_workarea *pstWork, int iDefault)
{
    return pstWork->iStatus != 0 ? pstWork->iStatus : iDefault;
}

static bool user_agent_qt(const rtsp_workarea *pstWork)
{
    return std::strstr(pstWork->acUserAgent, "QTS") != nullptr || std::strstr(pstWork->acUserAgent, "QuickTime") != nullptr;
}

// --- methods ---------------------------------------------------------------------------------

// pcSdp: RTSP_SERVER_SDP_MAX bytes that outlive the reply (the body points into them).
static int do_describe(rtsp_workarea *pstWork, reply_ctx *pstCtx, char *pcSdp)
{
    if (pstWork->acAccept[0] != '\0' && std::strstr(pstWork->acAccept, "application/sdp") == nullptr &&
        std::strstr(pstWork->acAccept, "application/*") == nullptr && std::strstr(pstWork->acAccept, "*/*") == nullptr) {
        return 406;
    }
    std::memset(pcSdp, 0, RTSP_SERVER_SDP_MAX);
    pstWork->iStatus = 0;
    int iRet = pstWork->pstCallbacks->pfStart(pstWork, pstWork->acUrl, &pstWork->ucMulticast, &pstWork->iSessionTimeout,
                                              pcSdp, RTSP_SERVER_SDP_MAX);
    if (iRet < 0) {
        return status_or(pstWork, 404);
    }
    pcSdp[RTSP_SERVER_SDP_MAX - 1] = '\0';
    int iLen = static_cast<int>(std::strlen(pcSdp));
    if (iLen == 0) {
        return 500;
    }
    sdp_analyze *pstSdp = sdp_analyze_create(pstWork->acUrl, iLen, pcSdp);
    if (pstSdp == nullptr) {
        return 500;
    }
    sdp_analyze_destroy(pstWork->pstSdp);
    pstWork->pstSdp = pstSdp;
    std::snprintf(pstWork->acContentBase, sizeof(pstWork->acContentBase), "%s", pstSdp->acUrl);
    char acNum[16];
    std::snprintf(acNum, sizeof(acNum), "%d", iLen);
    char acBase[RTSP_URL_MAX + 2];
    std::snprintf(acBase, sizeof(acBase), "%s/", pstWork->acUrl);
    reply_header(pstCtx, "Content-Length", acNum);
    reply_header(pstCtx, "Content-Type", "application/sdp");
    reply_header(pstCtx, "Content-Base", acBase);
    if (user_agent_qt(pstWork)) {
        reply_header(pstCtx, "x-Accept-Dynamic-Rate", "1");
    }
    pstCtx->pcBody = pcSdp;
    pstCtx->iBodyLen = iLen;
    return 200;
}

static sdp_media *media_find(rtsp_workarea *pstWork, const char *pcPart)
{
    for (sdp_media *pstMedia = sdp_get_media(pstWork->pstSdp, nullptr); pstMedia != nullptr;
         pstMedia = sdp_get_media(pstWork->pstSdp, pstMedia)) {
        if (std::strcmp(pstMedia->acControl, pcPart) == 0 || std::strcmp(pstMedia->acUrl, pstWork->acUrl) == 0) {
            return pstMedia;
        }
    }
    return nullptr;
}

static int do_setup(rtsp_server *pstServer, rtsp_workarea *pstWork, reply_ctx *pstCtx)
{
    int iAgg = is_aggregate(pstWork->acContentBase, pstWork->acUrl);
    if (iAgg == 0) {
        return 459;
    }
    if (iAgg < 0 || pstWork->pstSdp == nullptr) {
        return 404;
    }
    if (!pstWork->ucMulticast && pstWork->ucTransMulticast) {
        return 462;
    }
    if (pstWork->ucTransportKind == RTSP_TRANS_NONE) {
        return 461;
    }
    const char *pcPart = pstWork->acUrl + iAgg;
    if (stream_find(pstWork, pcPart) != nullptr) {
        return 403;
    }
    bool bInterleaved = pstWork->ucTransportKind == RTSP_TRANS_TCP || pstWork->ucTransportKind == RTSP_TRANS_HTTP;
    if (pstWork->ucMulticast && bInterleaved) {
        return 403;   // multicast media cannot travel inside one client's connection
    }
    sdp_media *pstMedia = media_find(pstWork, pcPart);
    if (pstMedia == nullptr) {
        return 404;
    }
    rtsp_conn *pstReply = http_server_reply_conn(pstServer, pstWork);
    if (pstReply == nullptr) {
        return 500;
    }
    int iChannel = -1;
    if (bInterleaved) {
        iChannel = channel_take(pstWork, pstWork->usClientPort);
        if (iChannel < 0) {
            return 500;
        }
        pstWork->usClientPort = static_cast<uint16_t>(iChannel);
    }
    char acDest[RTSP_ADDR_MAX];
    uint16_t usDestPort;
    if (pstWork->ucMulticast) {
        std::snprintf(acDest, sizeof(acDest), "%s", pstMedia->acAddress);
        usDestPort = pstMedia->usPort;
    } else {
        std::snprintf(acDest, sizeof(acDest), "%s", pstWork->acPeerAddr);
        usDestPort = pstWork->usClientPort;
    }
    char acZone[16];
    int iZone = getinterface(pstReply, acZone);
    if (iZone > 0) {
        if (std::strlen(acDest) + static_cast<size_t>(iZone) >= RTSP_ADDR_MAX) {
            channel_free(pstWork, iChannel);
            return 500;
        }
        std::strcat(acDest, acZone);
    }
    int iTtl = pstReply->iFamily == AF_INET ? pstMedia->iTtl : ipv6_mcast_hoplimit;
    rtsp_stream *pstStream = static_cast<rtsp_stream *>(os_malloc(sizeof(rtsp_stream)));
    if (pstStream == nullptr) {
        channel_free(pstWork, iChannel);
        return 500;
    }
    std::snprintf(pstStream->acUrl, sizeof(pstStream->acUrl), "%s", pcPart);
    pstStream->iChannel = iChannel;
    pstWork->iStatus = 0;
    rtp_session *pstRtp = pstWork->pstCallbacks->pfOpen(pstWork, pstWork->acUrl, pstWork, pstWork->ucMulticast,
                                                        pstWork->acLocalAddr, pstMedia->usPort, acDest, usDestPort, iTtl,
                                                        pstMedia->ucPayloadType, pstMedia->iClockRate,
                                                        pstMedia->acEncoding);
    if (pstRtp == nullptr) {
        os_free(pstStream);
        channel_free(pstWork, iChannel);
        return status_or(pstWork, 503);
    }
    pstStream->pstRtp = pstRtp;
    rtp_net *pstNet = pstRtp->pstNet;
    pstWork->usServerPort = pstNet != nullptr ? pstNet->usLocalPort : 0;
    if (pstWork->ucMulticast) {
        pstWork->usClientPort = pstWork->usServerPort;
        if (pstNet != nullptr) {
            // A multicast session is shared: its sender may already be running.
            std::atomic_ref<uint16_t>(pstNet->usRemotePort).store(pstNet->usLocalPort, std::memory_order_relaxed);
        }
    }
    queue_attach(pstStream, &pstWork->stStreams);
    pstWork->ucState = 2;
    uint32_t ulSsrc = pstRtp->pstOwn != nullptr ? pstRtp->pstOwn->ulSsrc : 0;
    char acTransport[512];
    if (bInterleaved) {
        if (pstNet != nullptr) {
            // Switch the session to '$' frames on the reply connection before media flows;
            // the socket goes last so a sender that sees it also sees the lock and channel.
            pstNet->pstConnMutex = pstReply->pstSendLock;
            pstNet->ucFraming = 0;
            std::atomic_ref<uint16_t>(pstNet->usRemotePort).store(static_cast<uint16_t>(iChannel), std::memory_order_relaxed);
            pstNet->iConnSock.store(pstReply->iSock);
        }
        std::snprintf(acTransport, sizeof(acTransport), "RTP/AVP/TCP;interleaved=%u-%u;ssrc=%08X", iChannel, iChannel + 1,
                      ulSsrc);
    } else if (!pstWork->ucMulticast) {
        std::snprintf(acTransport, sizeof(acTransport),
                      "RTP/AVP;unicast;client_port=%u-%u;source=%s;server_port=%u-%u;ssrc=%08X", pstWork->usClientPort,
                      pstWork->usClientPort + 1, pstWork->acLocalAddr, pstWork->usServerPort, pstWork->usServerPort + 1,
                      ulSsrc);
    } else if (pstReply->iFamily == AF_INET) {
        std::snprintf(acTransport, sizeof(acTransport), "RTP/AVP;multicast;destination=%s;port=%u-%u;ttl=%d",
                      pstMedia->acAddress, pstMedia->usPort, pstMedia->usPort + 1, pstMedia->iTtl);
    } else {
        std::snprintf(acTransport, sizeof(acTransport), "RTP/AVP;multicast;destination=%s;port=%u-%u",
                      pstMedia->acAddress, pstMedia->usPort, pstMedia->usPort + 1);
    }
    char acSession[64];
    if (pstWork->iSessionTimeout > 0) {
        std::snprintf(acSession, sizeof(acSession), "%s;timeout=%d", pstWork->acSessionId, pstWork->iSessionTimeout);
    } else {
        std::snprintf(acSession, sizeof(acSession), "%s", pstWork->acSessionId);
    }
    rtsp_header_delete(&pstCtx->stList, "Session");
    reply_header(pstCtx, "Session", acSession);
    reply_header(pstCtx, "Cache-Control", "must-revalidate");
    reply_header(pstCtx, "Transport", acTransport);
    if (user_agent_qt(pstWork)) {
        char acOpt[64];
        std::snprintf(acOpt, sizeof(acOpt), "late-tolerance=%f", pstWork->dTransportOptions);
        reply_header(pstCtx, "x-Transport-Options", acOpt);
        reply_header(pstCtx, "x-Dynamic-Rate", "1");
    }
    return 200;
}

// PLAY: 200, a failure status, or -500 (RTP-Info room exhausted: 500 and close).
static int do_play(const rtsp_server *pstServer, rtsp_workarea *pstWork, reply_ctx *pstCtx)
{
    if (pstWork->ucState == 1) {
        reply_header(pstCtx, "Allow", ALLOW_TEXT);
        return 455;
    }
    int iAgg = is_aggregate(pstWork->acContentBase, pstWork->acUrl);
    if (iAgg < 0) {
        return 404;
    }
    if (pstServer->iPlayRule == RTSP_SERVER_PLAY_AGGREGATE_ONLY) {
        if (iAgg > 0 && queue_size(&pstWork->stStreams) >= 2) {
            return 460;
        }
        iAgg = 0;   // one stream, or the presentation URL: every stream of the connection plays
    }
    char acInfo[RTP_INFO_MAX] = "";
    int iInfo = 0;
    int iEntries = 0;
    for (queue_node *pstNode = pstWork->stStreams.first; pstNode != nullptr; pstNode = pstNode->next) {
        rtsp_stream *pstStream = reinterpret_cast<rtsp_stream *>(pstNode);
        if (iAgg > 0 && std::strcmp(pstStream->acUrl, pstWork->acUrl + iAgg) != 0) {
            continue;
        }
        pstWork->iStatus = 0;
        if (pstWork->pstCallbacks->pfSend(pstWork, pstWork, pstStream->pstRtp) < 0) {
            return status_or(pstWork, 500);
        }
        int iAdd = std::snprintf(acInfo + iInfo, sizeof(acInfo) - static_cast<size_t>(iInfo), "%surl=%s;seq=%u;rtptime=%u",
                                 iEntries > 0 ? "," : "", pstStream->acUrl,
                                 static_cast<unsigned>(pstStream->pstRtp->usSeq.load()),
                                 static_cast<unsigned>(pstStream->pstRtp->ulLastTs.load()));
        if (iAdd < 0 || iInfo + iAdd > RTP_INFO_MAX - 1) {
            return -500;
        }
        iInfo += iAdd;
        iEntries++;
    }
    if (iEntries == 0) {
        return 404;
    }
    pstWork->ucState = 3;
    reply_header(pstCtx, "RTP-Info", acInfo);
    return 200;
}

static int do_teardown(rtsp_workarea *pstWork, reply_ctx *pstCtx)
{
    if (pstWork->ucState == 1) {
        reply_header(pstCtx, "Allow", ALLOW_TEXT);
        return 455;
    }
    int iAgg = is_aggregate(pstWork->acContentBase, pstWork->acUrl);
    if (iAgg < 0) {
        return 404;
    }
    const rtsp_server_callbacks *pstCb = pstWork->pstCallbacks;
    if (iAgg == 0) {
        while (pstWork->stStreams.first != nullptr) {
            rtsp_stream *pstStream = reinterpret_cast<rtsp_stream *>(pstWork->stStreams.first);
            pstWork->iStatus = 0;
            if (pstCb->pfClose(pstWork, pstWork, pstStream->pstRtp) != 0) {
                return status_or(pstWork, 500);
            }
            stream_remove(pstWork, pstStream);
        }
        pstWork->ucState = 1;
        return 200;
    }
    rtsp_stream *pstStream = stream_find(pstWork, pstWork->acUrl + iAgg);
    if (pstStream != nullptr) {
        pstWork->iStatus = 0;
        if (pstCb->pfClose(pstWork, pstWork, pstStream->pstRtp) != 0) {
            return status_or(pstWork, 500);
        }
        stream_remove(pstWork, pstStream);
    }
    if (pstWork->stStreams.first == nullptr) {
        pstWork->ucState = 1;
    }
    return 200;
}

// Authentication of an RTSP request. 0 accepted; otherwise the status to answer, with
// *pbClose set for 403; pcAuthLine receives the challenge for 401.
static int do_auth(rtsp_workarea *pstWork, int iMethod, char *pcAuthLine, bool *pbClose)
{
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        if (rtsp_auth_basic_base64dec(pstAuth->acBasic, pstAuth->acUser, pstAuth->acPassword) < 0) {
            pstAuth->acUser[0] = '\0';
            pstAuth->acPassword[0] = '\0';
        }
    } else if (pstAuth->iMode == RTSP_AUTH_DIGEST) {
        std::snprintf(pstAuth->acUser, sizeof(pstAuth->acUser), "%s", pstAuth->acAnsUser);
        pstAuth->iDigestMethod = iMethod;
    }
    pstAuth->iRequestMethod = iMethod;
    int iRet = 0;
    if (pstWork->pstCallbacks->pfAuth != nullptr) {
        iRet = pstWork->pstCallbacks->pfAuth(pstWork, pstWork->acUrl, &pstAuth->iMode, pstAuth, pstAuth->acUser);
    }
    if (iRet >= 0) {
        rtsp_auth_request_clear(pstAuth);
        return 0;
    }
    if (iRet == RTSP_AUTH_LATER) {
        rtsp_auth_request_clear(pstAuth);
        return RTSP_AUTH_LATER;
    }
    int iMade = rtsp_auth_authenticate_header_create(pstAuth, pcAuthLine, RTSP_AUTH_WWW_BUF);
    rtsp_auth_request_clear(pstAuth);
    if (iMade == 0) {
        return 401;
    }
    if (iMade > 0) {
        *pbClose = true;
        return 403;
    }
    return 500;
}

// Serves one message already parsed into the work area (iCode: its method or fault code).
// 1 keep the connection, -1 close it, SERVE_LATER the request waits for its authentication
// answer (nothing was sent).
static int serve(rtsp_server *pstServer, rtsp_workarea *pstWork, int iCode)
{
    if (iCode == RTSP_METHOD_NO_REPLY || iCode == HTTP_SERVER_NEED_MORE) {
        return 1;
    }
    if (iCode == -1 || iCode == -101 || iCode == -2 || iCode == -7 || iCode == -8) {
        return -1;
    }
    reply_ctx stCtx{};
    rtsp_header_init(&stCtx.stList);
    struct list_guard {
        rtsp_header_list *p;
        ~list_guard() { rtsp_header_destroy(p); }
    } stGuard{&stCtx.stList};
    http_workarea *pstHttp = pstWork->pstHttp;
    bool bRtsp = pstHttp == nullptr || pstHttp->ucPaired;
    stCtx.iProto = bRtsp ? RTSP_PROTO_RTSP : (pstHttp->iVersion == HTTP_VERSION_10 ? HTTP_VERSION_10 : HTTP_VERSION_11);
    stCtx.pstReply = http_server_reply_conn(pstServer, pstWork);
    reply_header(&stCtx, "Server", pstServer->acServerText);
    if (bRtsp && (iCode >= 0 || iCode == -5)) {
        if (pstWork->iCSeq != -1) {
            char acCSeq[16];
            std::snprintf(acCSeq, sizeof(acCSeq), "%d", pstWork->iCSeq);
            reply_header(&stCtx, "CSeq", acCSeq);
        }
        if (pstWork->acSession[0] != '\0') {
            reply_header(&stCtx, "Session", pstWork->acSession);
        }
    }
    int iFault = 0;
    switch (iCode) {
    case -3: case -103: iFault = 505; break;
    case -4: case -104: iFault = 414; break;
    case -6: case -102: case -105: iFault = 400; break;
    case -5: iFault = 413; break;
    default: break;
    }
    if (iFault != 0) {
        rtsp_auth_request_clear(&pstWork->stAuth);
        reply_send(pstServer, pstWork, &stCtx, iFault);
        return -1;
    }
    if (iCode < 0) {
        return -1;
    }
    bool bClose = false;
    if (bRtsp) {
        char acAuthLine[RTSP_AUTH_WWW_BUF];
        int iAuth = do_auth(pstWork, iCode, acAuthLine, &bClose);
        if (iAuth == RTSP_AUTH_LATER) {
            return SERVE_LATER;
        }
        if (iAuth != 0) {
            if (iAuth == 401) {
                stCtx.pcAuthLine = acAuthLine;
            }
            int iSent = reply_send(pstServer, pstWork, &stCtx, iAuth);
            return (bClose || iSent < 0) ? -1 : 1;
        }
        if (pstWork->acSession[0] != '\0' && std::strcmp(pstWork->acSession, pstWork->acSessionId) != 0) {
            return reply_send(pstServer, pstWork, &stCtx, 454) < 0 ? -1 : 1;
        }
        os_gettimeofday(&pstWork->stLastActivity);
    }
    char acSdp[RTSP_SERVER_SDP_MAX];
    int iStatus;
    switch (iCode) {
    case RTSP_METHOD_DESCRIBE:
        iStatus = do_describe(pstWork, &stCtx, acSdp);
        break;
    case RTSP_METHOD_OPTIONS:
        pstWork->iStatus = 0;
        if (pstWork->pstCallbacks->pfOptions(pstWork, pstWork->acUrl) < 0) {
            iStatus = status_or(pstWork, 500);
        } else {
            reply_header(&stCtx, "Public", PUBLIC_TEXT);
            iStatus = 200;
        }
        break;
    case RTSP_METHOD_SET_PARAMETER:
        iStatus = 200;
        break;
    case RTSP_METHOD_SETUP:
        iStatus = do_setup(pstServer, pstWork, &stCtx);
        break;
    case RTSP_METHOD_PLAY:
        iStatus = do_play(pstServer, pstWork, &stCtx);
        if (iStatus == -500) {
            iStatus = 500;
            bClose = true;
        }
        break;
    case RTSP_METHOD_TEARDOWN:
        iStatus = do_teardown(pstWork, &stCtx);
        break;
    case RTSP_METHOD_ANNOUNCE: case RTSP_METHOD_GET_PARAMETER: case RTSP_METHOD_PAUSE:
    case RTSP_METHOD_RECORD: case RTSP_METHOD_REDIRECT:
    case HTTP_METHOD_OPTIONS: case HTTP_METHOD_HEAD: case HTTP_METHOD_PUT:
    case HTTP_METHOD_DELETE: case HTTP_METHOD_TRACE: case HTTP_METHOD_CONNECT:
        iStatus = 501;
        break;
    case HTTP_METHOD_GET:
        iStatus = bRtsp ? -1 : http_server_get(pstServer, pstWork, &stCtx.stList, &bClose);
        if (iStatus == HTTP_SERVER_NO_MEMORY) {
            stCtx.bLost = true;
            iStatus = 500;
        }
        break;
    case HTTP_METHOD_POST:
        if (bRtsp) {
            return -1;
        }
        iStatus = http_server_post(pstServer, pstWork, &bClose);
        if (iStatus == 0) {
            return 1;   // paired: no reply; requests follow in Base64
        }
        break;
    default:
        return -1;
    }
    if (iStatus < 0) {
        return -1;
    }
    if (reply_send(pstServer, pstWork, &stCtx, iStatus) < 0) {
        return -1;
    }
    return bClose ? -1 : 1;
}

// The next message of a plain RTSP connection: a method or fault code, 11 for a frame that was
// re-sent, HTTP_SERVER_NEED_MORE, or -1.
static int plain_next(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    rtsp_server_io *pstIo = &pstServer->astIo[rtsp_server_slot_of(pstServer, pstWork)];
    int iMsgLen = 0;
    int iScan = rtsp_server_msg_scan(pstIo->pucIn, pstIo->iInLen, &iMsgLen);
    switch (iScan) {
    case RTSP_SERVER_MSG_NONE:
        return pstIo->iInLen >= RTSP_SERVER_INBUF ? -6 : HTTP_SERVER_NEED_MORE;
    case RTSP_SERVER_MSG_FRAME: {
        int iPayload = iMsgLen - RTSP_INTERLEAVED_HDR;
        int iSent = rtsp_server_udp_send(pstServer, pstWork, pstIo->pucIn[1], pstIo->pucIn + RTSP_INTERLEAVED_HDR, iPayload);
        rtsp_server_consume(pstIo->pucIn, &pstIo->iInLen, iMsgLen);
        return iSent == iPayload ? RTSP_METHOD_NO_REPLY : -1;
    }
    case RTSP_SERVER_MSG_TEXT: {
        // Consumed once served (rtsp_thread): a request waiting for its authentication answer
        // is parsed again when the answer comes.
        pstIo->iHeldLen = iMsgLen;
        pstIo->bHeldDec = false;
        return rtsp_server_req_parse(pstWork, reinterpret_cast<const char *>(pstIo->pucIn), iMsgLen);
    }
    case RTSP_SERVER_MSG_LONGLINE:
        return -6;
    default:
        return -1;
    }
}

// True when the connection holds a complete request whose reply cannot be written now: it waits
// (unread) so that a client that does not read its replies never blocks the task in a send.
static bool reply_blocked(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    rtsp_conn *pstReply = http_server_reply_conn(pstServer, pstWork);
    return pstReply != nullptr && pstReply->iSock >= 0 && net_select_send(pstReply->iSock) == 0;
}

int rtsp_thread(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    int iSlot = rtsp_server_slot_of(pstServer, pstWork);
    rtsp_server_io *pstIo = &pstServer->astIo[iSlot];
    int iFill = rtsp_server_fill(pstServer, iSlot);
    if (iFill == 0) {
        pstIo->bEof = true;
    } else if (iFill == -1) {
        return -1;
    }
    pstIo->bBlocked = false;
    // Bounded: every pass serves at most this many messages of one connection, so one client
    // with a full buffer of pipelined requests cannot hold the task for long.
    for (int iMsg = 0; iMsg < 64; iMsg++) {
        if (pstWork->pstConn->iFailed.load() != 0) {
            return -1;
        }
        if (pstIo->iInLen == 0 && pstIo->iDecLen == 0) {
            break;   // nothing buffered: no message, and no need to look at the reply socket
        }
        if (reply_blocked(pstServer, pstWork)) {
            pstIo->bBlocked = pstIo->iInLen > 0 || pstIo->iDecLen > 0;
            break;
        }
        int iCode = pstWork->pstHttp != nullptr ? http_server_req_recv(pstServer, pstWork, &pstWork->stRecvHeaders)
                                                : plain_next(pstServer, pstWork);
        if (iCode == HTTP_SERVER_NEED_MORE) {
            break;
        }
        int iRet = serve(pstServer, pstWork, iCode);
        // The password of a Basic request never outlives the request.
        rtsp_auth_request_clear(&pstWork->stAuth);
        if (iRet == SERVE_LATER) {
            // The request stays in the buffer and the connection unread until the answer.
            pstIo->iHeldLen = 0;
            pstIo->bAuthWait = true;
            return 1;
        }
        if (pstIo->iHeldLen > 0) {
            if (pstIo->bHeldDec) {
                rtsp_server_consume(pstIo->pucDec, &pstIo->iDecLen, pstIo->iHeldLen);
            } else {
                rtsp_server_consume(pstIo->pucIn, &pstIo->iInLen, pstIo->iHeldLen);
            }
            pstIo->iHeldLen = 0;
        }
        if (iRet <= 0) {
            return -1;
        }
        if (iMsg == 63) {
            pstIo->bBlocked = true;   // more to serve: come back on the next pass
        }
    }
    if (pstIo->bEof && !pstIo->bBlocked) {
        return -1;
    }
    return 1;
}

// --- idle sweep ------------------------------------------------------------------------------

static void sweep(rtsp_server *pstServer)
{
    os_timeval stNow;
    os_gettimeofday(&stNow);
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        rtsp_workarea *pstWork = static_cast<rtsp_workarea *>(pstServer->astConn[i].pvOwner);
        if (pstServer->astConn[i].iSock < 0 || pstWork == nullptr) {
            continue;
        }
        int iPartner = pstServer->astIo[i].iPartner;
        if (pstWork->pstHttp != nullptr && pstWork->pstHttp->ucKind == HTTP_KIND_GET && iPartner > 0) {
            continue;   // its POST is judged
        }
        // No idle time-out at all when the host set none.
        if (pstWork->iSessionTimeout <= 0) {
            continue;
        }
        if (pstWork->ucState == 3 && !pstWork->ucMulticast) {
            int iHeard = 0;
            for (queue_node *pstNode = pstWork->stStreams.first; pstNode != nullptr; pstNode = pstNode->next) {
                int iOthers = rtp_get_session_participants(reinterpret_cast<rtsp_stream *>(pstNode)->pstRtp);
                iHeard += iOthers > 0 ? iOthers : 0;
            }
            if (iHeard != 0) {
                continue;
            }
        }
        int64_t llIdleMs = (stNow.tv_sec - pstWork->stLastActivity.tv_sec) * 1000 +
                           (stNow.tv_usec - pstWork->stLastActivity.tv_usec) / 1000;
        if (llIdleMs < static_cast<int64_t>(pstWork->iSessionTimeout) * 1000) {
            continue;
        }
        rtsp_server_destroy_pair(pstServer, pstWork);
    }
}

// --- task ------------------------------------------------------------------------------------

static void destroy_all(rtsp_server *pstServer)
{
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        rtsp_workarea *pstWork = static_cast<rtsp_workarea *>(pstServer->astConn[i].pvOwner);
        if (pstServer->astConn[i].iSock >= 0 && pstWork != nullptr) {
            rtsp_server_destroy_pair(pstServer, pstWork);
        } else if (pstServer->astConn[i].iSock >= 0) {
            rtsp_server_close(pstServer, &pstServer->astConn[i]);
        }
    }
}

// One pass: poll every socket, then serve every ready one (end socket, listeners, connections).
// Returns false when the instance is to stop.
static bool loop_pass(rtsp_server *pstServer, os_pollfd *pstFds, int *piSlots)
{
    int iCount = 0;
    bool bAnyBlocked = false;
    int64_t llNow = os_monotonic_us();
    bool bAcceptPaused = pstServer->llAcceptPauseUntilUs > llNow;
    for (int i = 0; i < RTSP_SERVER_SLOTS; i++) {
        rtsp_conn *pstConn = &pstServer->astConn[i];
        if (pstConn->iSock < 0) {
            continue;
        }
        short sEvents = POLLIN;
        if (i >= RTSP_SERVER_RTSP_FIRST && i < RTSP_SERVER_CONN_FIRST && bAcceptPaused) {
            sEvents = 0;
        } else if (i >= RTSP_SERVER_CONN_FIRST) {
            rtsp_server_io *pstIo = &pstServer->astIo[i];
            if (pstIo->bAuthWait) {
                // Not even for hang-ups (poll reports them whatever is asked): nothing is read
                // until the answer comes, which serves the request and sees the hang-up.
                pstFds[iCount] = os_pollfd{-1, 0, 0};
                piSlots[iCount] = i;
                iCount++;
                continue;
            }
            if (pstIo->bBlocked) {
                // Waiting for room on its reply socket: watch that socket when it is its own;
                // a tunnel's GET partner is re-checked after a short wait instead.
                bAnyBlocked = true;
                rtsp_workarea *pstWork = static_cast<rtsp_workarea *>(pstConn->pvOwner);
                sEvents = (pstWork != nullptr && http_server_reply_conn(pstServer, pstWork) == pstConn) ? POLLOUT : 0;
            } else if (pstIo->iInLen >= RTSP_SERVER_INBUF) {
                sEvents = 0;
            }
        }
        pstFds[iCount] = os_pollfd{pstConn->iSock, sEvents, 0};
        piSlots[iCount] = i;
        iCount++;
    }
    int64_t llSweepDue = pstServer->llLastSweepUs + static_cast<int64_t>(g_iSweepMs.load()) * 1000;
    int iTimeout = llSweepDue > llNow ? static_cast<int>((llSweepDue - llNow + 999) / 1000) : 0;
    if (bAnyBlocked && iTimeout > 10) {
        iTimeout = 10;
    }
    int iPauseLeft = bAcceptPaused ? static_cast<int>((pstServer->llAcceptPauseUntilUs - llNow + 999) / 1000) : 0;
    if (bAcceptPaused && iTimeout > iPauseLeft) {
        iTimeout = iPauseLeft;   // the listeners are watched again after the pause
    }
    int iReady = os_sock_poll(pstFds, iCount, iTimeout);
    if (iReady < 0 && errno != EINTR) {
        os_delay(10);
    }
    if (os_monotonic_us() >= llSweepDue) {
        sweep(pstServer);
        pstServer->llLastSweepUs = os_monotonic_us();
        // The ready sockets are still served in this pass: those of connections the sweep
        // closed are skipped below (their slot no longer holds the descriptor).
    }
    for (int k = 0; k < iCount && (iReady > 0 || bAnyBlocked); k++) {
        int iSlot = piSlots[k];
        rtsp_conn *pstConn = &pstServer->astConn[iSlot];
        bool bReady = pstFds[k].revents != 0;
        if (iSlot >= RTSP_SERVER_CONN_FIRST && pstServer->astIo[iSlot].bBlocked) {
            bReady = true;   // re-checked each pass
        }
        if (!bReady || pstConn->iSock != pstFds[k].fd) {
            continue;   // not ready, or closed with a partner earlier in this pass
        }
        if (iSlot == RTSP_SERVER_END_SLOT) {
            rtsp_server_endsock stMsg{};
            if (rtsp_server_endsock_recv(pstServer, &stMsg) != 1) {
                continue;
            }
            if (stMsg.lType == RTSP_SERVER_END_STOP) {
                destroy_all(pstServer);
                return false;
            }
            if (stMsg.lValue < RTSP_SERVER_CONN_FIRST || stMsg.lValue >= RTSP_SERVER_SLOTS) {
                continue;
            }
            rtsp_workarea *pstWork = static_cast<rtsp_workarea *>(pstServer->astConn[stMsg.lValue].pvOwner);
            if (pstServer->astConn[stMsg.lValue].iSock < 0 || pstWork == nullptr) {
                continue;
            }
            if (stMsg.lType == RTSP_SERVER_END_CLOSE) {
                rtsp_server_destroy_pair(pstServer, pstWork);
            } else if (stMsg.lType == RTSP_SERVER_END_RETRY && pstServer->astIo[stMsg.lValue].bAuthWait) {
                pstServer->astIo[stMsg.lValue].bAuthWait = false;
                if (rtsp_thread(pstServer, pstWork) <= 0) {
                    rtsp_server_destroy_pair(pstServer, pstWork);
                }
            }
            continue;
        }
        if (iSlot < RTSP_SERVER_CONN_FIRST) {
            // A few accepts per listener and pass: a burst of connects is taken quickly while
            // clients already connected are still served every pass.
            for (int n = 0; n < 16; n++) {
                int iNew = -1;
                int iAccepted = rtsp_server_accept(pstServer, iSlot, &iNew);
                if (iAccepted == 0) {
                    break;
                }
                if (iAccepted == 1 && iCount < RTSP_SERVER_SLOTS) {
                    // A client sends its first request right after connect: the new connection
                    // joins the end of this pass and is read then (the read does not block),
                    // rather than one poll later. Read at once instead, its first request
                    // would only move the wait onto its second one.
                    pstFds[iCount] = os_pollfd{pstServer->astConn[iNew].iSock, POLLIN, POLLIN};
                    piSlots[iCount] = iNew;
                    iCount++;
                }
            }
            continue;
        }
        rtsp_workarea *pstWork = static_cast<rtsp_workarea *>(pstConn->pvOwner);
        if (pstWork == nullptr) {
            rtsp_server_close(pstServer, pstConn);
            continue;
        }
        if (rtsp_thread(pstServer, pstWork) <= 0) {
            rtsp_server_destroy_pair(pstServer, pstWork);
        }
    }
    return true;
}

static void rtspd(int *piArg)
{
    int iIndex = *piArg;
    os_free(piArg);
    os_loc_disp();
    rtsp_server *pstServer = rtsp_server_list[iIndex];
    os_unl_disp();
    if (pstServer == nullptr) {
        return;
    }
    int iListen = rtsp_server_listen(pstServer);
    if (iListen != 1) {
        pstServer->iStartResult.store(iListen);
        return;
    }
    pstServer->llLastSweepUs = os_monotonic_us();
    std::unique_ptr<os_pollfd[]> pstFds(new (std::nothrow) os_pollfd[RTSP_SERVER_SLOTS]);
    std::unique_ptr<int[]> piSlots(new (std::nothrow) int[RTSP_SERVER_SLOTS]);
    if (!pstFds || !piSlots) {
        rtsp_server_unlisten(pstServer);
        pstServer->iStartResult.store(-1);
        return;
    }
    pstServer->iStartResult.store(1);
    while (pstServer->astConn[RTSP_SERVER_RTSP_FIRST].iSock >= 0 || pstServer->astConn[RTSP_SERVER_HTTP_FIRST].iSock >= 0) {
        if (!loop_pass(pstServer, pstFds.get(), piSlots.get())) {
            break;
        }
    }
    rtsp_server_unlisten(pstServer);
}

// --- instances -------------------------------------------------------------------------------

void rtsp_server_init(void)
{
    os_loc_disp();
    for (int i = 0; i < RTSP_SERVER_INSTANCE_MAX; i++) {
        rtsp_server_list[i] = nullptr;
        server_tid[i] = os_task_t{};
    }
    os_unl_disp();
}

static void instance_free(rtsp_server *pstServer)
{
    rtsp_server_endsock_close(pstServer);
    os_sock_spare_close(pstServer->iSpareFd);
    delete pstServer;
}

int rtsp_server_start(const char *pcAddr, rtsp_server_ports stPorts, const rtsp_server_callbacks *pstCallbacks)
{
    return rtsp_server_start_opt(pcAddr, stPorts, pstCallbacks, RTSP_SERVER_PLAY_PER_STREAM);
}

// Per starting thread: two programs' threads may start instances at the same time.
static thread_local char g_acStartError[RTSP_SERVER_FAIL_MAX];

const char *rtsp_server_start_error(void)
{
    return g_acStartError;
}

int rtsp_server_start_opt(const char *pcAddr, rtsp_server_ports stPorts, const rtsp_server_callbacks *pstCallbacks,
                          int iPlayRule)
{
    g_acStartError[0] = '\0';
    if (pcAddr == nullptr || pstCallbacks == nullptr || (stPorts.usRtspPort == 0 && stPorts.usHttpPort == 0) ||
        std::strlen(pcAddr) >= RTSP_ADDR_MAX) {
        return -1;
    }
    rtsp_server *pstServer = new (std::nothrow) rtsp_server{};
    if (pstServer == nullptr) {
        return -1;
    }
    pstServer->iSpareFd = -1;
    os_loc_disp();
    int iIndex = -1;
    for (int i = 0; i < RTSP_SERVER_INSTANCE_MAX; i++) {
        if (rtsp_server_list[i] == nullptr) {
            iIndex = i;
            rtsp_server_list[i] = pstServer;
            break;
        }
    }
    os_unl_disp();
    if (iIndex < 0) {
        delete pstServer;
        return -1;
    }
    pstServer->iIndex = iIndex;
    std::snprintf(pstServer->acBindAddr, sizeof(pstServer->acBindAddr), "%s", pcAddr);
    pstServer->ausRtspPorts[0] = stPorts.usRtspPort;
    pstServer->ausHttpPorts[0] = stPorts.usHttpPort;
    for (int i = 1; i < RTSP_SERVER_PORT_MAX; i++) {
        pstServer->ausRtspPorts[i] = stPorts.ausRtspPorts[i - 1];
        pstServer->ausHttpPorts[i] = stPorts.ausHttpPorts[i - 1];
    }
    pstServer->stCallbacks = *pstCallbacks;
    pstServer->iPlayRule = iPlayRule;
    os_get_version(pstServer->acServerText);
    pstServer->iSpareFd = os_sock_spare_open();
    os_task_t task{};
    bool bStarted = rtsp_server_endsock_open(pstServer) == 0 &&
                    os_task_create_stack(rtspd, iIndex, &task, RTSP_SERVER_TASK_STACK) == 0;
    if (bStarted) {
        os_loc_disp();
        server_tid[iIndex] = task;
        os_unl_disp();
        while (pstServer->iStartResult.load() == 0) {
            os_delay(10);
        }
        if (pstServer->iStartResult.load() == 1) {
            return iIndex;
        }
        os_task_wait(task);
        os_task_del(task);
        std::snprintf(g_acStartError, sizeof(g_acStartError), "%s", pstServer->acStartFail);
    }
    os_loc_disp();
    rtsp_server_list[iIndex] = nullptr;
    os_unl_disp();
    instance_free(pstServer);
    return -1;
}

void rtsp_server_stop(int iIndex)
{
    if (iIndex < 0 || iIndex >= RTSP_SERVER_INSTANCE_MAX) {
        return;
    }
    os_loc_disp();
    rtsp_server *pstServer = rtsp_server_list[iIndex];
    os_task_t task = server_tid[iIndex];
    os_unl_disp();
    if (pstServer == nullptr) {
        return;
    }
    rtsp_server_endsock_send(pstServer, RTSP_SERVER_END_STOP, 0);
    os_task_wait(task);
    os_task_del(task);
    os_loc_disp();
    rtsp_server_list[iIndex] = nullptr;
    server_tid[iIndex] = os_task_t{};
    os_unl_disp();
    instance_free(pstServer);
}

// Sends an end-socket message about the connection whose session id equals pcSessionId.
static int session_message(int iIndex, const char *pcSessionId, int iType)
{
    if (iIndex < 0 || iIndex >= RTSP_SERVER_INSTANCE_MAX || pcSessionId == nullptr) {
        return -1;
    }
    os_loc_disp();
    rtsp_server *pstServer = rtsp_server_list[iIndex];
    int iSlot = -1;
    if (pstServer != nullptr) {
        // The task keeps a copy of every connection's id under the dispatch lock, so no work
        // area is read from this thread.
        for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS && iSlot < 0; i++) {
            if (pstServer->aacSessionIds[i][0] != '\0' && std::strcmp(pstServer->aacSessionIds[i], pcSessionId) == 0) {
                iSlot = i;
            }
        }
    }
    int iRet = -1;
    if (iSlot >= 0) {
        iRet = rtsp_server_endsock_send(pstServer, iType, iSlot);
    }
    os_unl_disp();
    return iRet;
}

int rtsp_server_close_session(int iIndex, const char *pcSessionId)
{
    return session_message(iIndex, pcSessionId, RTSP_SERVER_END_CLOSE);
}

int rtsp_server_retry_session(int iIndex, const char *pcSessionId)
{
    return session_message(iIndex, pcSessionId, RTSP_SERVER_END_RETRY);
}
