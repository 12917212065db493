// RTSP client engine, interleave and tunnel relay (see rtspi_client.h).
#include "rtspi_client.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "http_client.h"
#include "rtp_net.h"
#include "rtspi_client_analyze.h"
#include "rtspi_client_net.h"
#include "wrapper_sys.h"

// The relay table (dispatch lock). Cleared on first use.
static rtspi_trans *trans_tbl_list[RTSPI_TABLE_MAX];
static bool trans_tbl_ini = true;

// How long the creator waits for its own loopback connection to show at the listener.
#define RTSPI_ACCEPT_MS 5000

static void rtspi_client_transtbl_init(void)
{
    if (trans_tbl_ini) {
        for (auto &pst : trans_tbl_list) {
            pst = nullptr;
        }
        trans_tbl_ini = false;
    }
}

int rtspi_client_count(void)
{
    os_loc_disp();
    rtspi_client_transtbl_init();
    int iCount = 0;
    for (auto *pst : trans_tbl_list) {
        iCount += pst != nullptr;
    }
    os_unl_disp();
    return iCount;
}

// --- the relay's steps -------------------------------------------------------------------

int rtspi_client_session_find(rtspi_trans *pstTrans, int iChannel, int *piSock, uint16_t *pusPort)
{
    int iRet = -1;
    os_loc_disp();
    for (const rtspi_trans_slot &stSlot : pstTrans->astSlot) {
        if (stSlot.iRtpSock < 0) {
            continue;
        }
        if (iChannel == stSlot.usChannel) {
            *piSock = stSlot.iRtpSock;
            *pusPort = stSlot.usLocalPort;
            iRet = 0;
            break;
        }
        if (iChannel == stSlot.usChannel + 1) {
            *piSock = stSlot.iRtcpSock;
            *pusPort = static_cast<uint16_t>(stSlot.usLocalPort + 1);
            iRet = 0;
            break;
        }
    }
    os_unl_disp();
    return iRet;
}

// Hands the collected bytes to the send side; the server is not read again until they
// are written. -1 when there is no engine to pass them to.
static int rtspi_client_buffer_set(rtspi_trans *pstTrans)
{
    if (pstTrans->iPeerSock < 0) {
        return -1;
    }
    std::memcpy(pstTrans->pucSend, pstTrans->pucRecv, static_cast<size_t>(pstTrans->iRecvLen));
    pstTrans->iSendLen = pstTrans->iRecvLen;
    pstTrans->iSendPos = 0;
    pstTrans->iRecvLen = 0;
    return 0;
}

// True once the text collected is surely a reply: its status line began with the protocol
// name, or it was passed on already and the engine now reads the reply's header lines.
static bool rtspi_client_reply_begun(const rtspi_trans *pstTrans)
{
    static const char kVersion[] = "RTSP/";
    const int iVersion = sizeof(kVersion) - 1;
    return pstTrans->iState == RTSPI_HEADER_LINE ||
           (pstTrans->iRecvLen >= iVersion && std::memcmp(pstTrans->pucRecv, kVersion, iVersion) == 0);
}

// Reads reply text byte by byte up to LF. 1 a line is complete, 0 not yet (or a bad byte
// dropped a stray 'R' and what followed it: state back to idle), -1 the relay must end.
static int rtspi_client_recv_mesg(rtspi_trans *pstTrans, int iBufSize)
{
    uint8_t ucByte = 0;
    int iRet = rtspi_client_recv_data(pstTrans->pstServer->iSock, &ucByte, 1);
    if (iRet <= 0) {
        return iRet;
    }
    if (rtsp_header_char_check(ucByte) != 0) {
        // Inside a reply the byte cannot be dropped: the rest of the reply would be skipped as
        // stray data and the engine would wait for its empty line until its time limit. The
        // relay ends instead, so the engine sees its reply connection close at once.
        if (rtspi_client_reply_begun(pstTrans)) {
            return -1;
        }
        pstTrans->iRecvLen = 0;
        pstTrans->iState = RTSPI_IDLE;
        return 0;
    }
    pstTrans->pucRecv[pstTrans->iRecvLen++] = ucByte;
    if (ucByte == '\n') {
        return 1;
    }
    return pstTrans->iRecvLen >= iBufSize ? -1 : 0;
}

// A frame header is complete: where does the payload go, and does it fit the buffer?
// A frame for an unknown channel or too long is skipped whole by its announced length, so
// that its payload is never read as '$' or 'R' of a next item.
static void frame_header_done(rtspi_trans *pstTrans, int iBufSize)
{
    const int iChannel = pstTrans->pucRecv[1];
    const long lLen = (static_cast<long>(pstTrans->pucRecv[2]) << 8) | pstTrans->pucRecv[3];
    bool bKnown = rtspi_client_session_find(pstTrans, iChannel, &pstTrans->iFrameSock, &pstTrans->usFramePort) == 0;
    pstTrans->bSkip = !bKnown || lLen + RTP_NET_FRAME_HDR > iBufSize;
    pstTrans->lFrameLeft = lLen;
    pstTrans->iState = lLen > 0 ? RTSPI_FRAME_BODY : RTSPI_IDLE;
    if (lLen == 0) {
        pstTrans->iRecvLen = 0;
    }
}

int rtspi_client_recv(rtspi_trans *pstTrans, int iBufSize)
{
    const int iSock = pstTrans->pstServer->iSock;
    uint8_t *pucBuf = pstTrans->pucRecv;
    switch (pstTrans->iState) {
    case RTSPI_IDLE: {
        int iRet = rtspi_client_recv_data(iSock, pucBuf, 1);
        if (iRet <= 0) {
            return iRet;
        }
        if (pucBuf[0] == '$') {
            pstTrans->iRecvLen = 1;
            pstTrans->iState = RTSPI_FRAME_HEADER;
        } else if (pucBuf[0] == 'R') {
            pstTrans->iRecvLen = 1;
            pstTrans->lBodyRemaining = 0;
            pstTrans->iState = RTSPI_STATUS_LINE;
        } else {
            pstTrans->iRecvLen = 0;   // stray byte between items
        }
        return 0;
    }
    case RTSPI_FRAME_HEADER: {
        int iRet = rtspi_client_recv_data(iSock, pucBuf + pstTrans->iRecvLen, RTP_NET_FRAME_HDR - pstTrans->iRecvLen);
        if (iRet <= 0) {
            return iRet;
        }
        pstTrans->iRecvLen += iRet;
        if (pstTrans->iRecvLen == RTP_NET_FRAME_HDR) {
            frame_header_done(pstTrans, iBufSize);
        }
        return 0;
    }
    case RTSPI_FRAME_BODY: {
        if (pstTrans->bSkip) {
            long lWant = pstTrans->lFrameLeft < iBufSize ? pstTrans->lFrameLeft : iBufSize;
            int iRet = rtspi_client_recv_data(iSock, pucBuf, static_cast<int>(lWant));
            if (iRet <= 0) {
                return iRet;
            }
            pstTrans->lFrameLeft -= iRet;
        } else {
            int iRet = rtspi_client_recv_data(iSock, pucBuf + pstTrans->iRecvLen,
                                              static_cast<int>(pstTrans->lFrameLeft));
            if (iRet <= 0) {
                return iRet;
            }
            pstTrans->iRecvLen += iRet;
            pstTrans->lFrameLeft -= iRet;
            if (pstTrans->lFrameLeft == 0 && pstTrans->iFrameSock >= 0) {
                // A lost datagram is what UDP would have done: the relay goes on.
                rtspi_client_udp_send(pstTrans->iFrameSock, pstTrans->pstServer->iFamily, pstTrans->usFramePort,
                                      pucBuf + RTP_NET_FRAME_HDR, pstTrans->iRecvLen - RTP_NET_FRAME_HDR);
            }
        }
        if (pstTrans->lFrameLeft == 0) {
            pstTrans->iRecvLen = 0;
            pstTrans->iState = RTSPI_IDLE;
        }
        return 0;
    }
    case RTSPI_STATUS_LINE:
    case RTSPI_HEADER_LINE: {
        int iRet = rtspi_client_recv_mesg(pstTrans, iBufSize);
        if (iRet <= 0) {
            return iRet;
        }
        int iNext = RTSPI_HEADER_LINE;
        if (pstTrans->iState == RTSPI_HEADER_LINE &&
            rtspi_client_header_parse(reinterpret_cast<char *>(pucBuf), pstTrans->iRecvLen, &pstTrans->lBodyRemaining) == 1) {
            iNext = pstTrans->lBodyRemaining > 0 ? RTSPI_BODY : RTSPI_IDLE;
        }
        pstTrans->iState = iNext;
        return rtspi_client_buffer_set(pstTrans);
    }
    case RTSPI_BODY: {
        long lWant = pstTrans->lBodyRemaining < iBufSize ? pstTrans->lBodyRemaining : iBufSize;
        int iRet = rtspi_client_recv_data(iSock, pucBuf, static_cast<int>(lWant));
        if (iRet <= 0) {
            return iRet;
        }
        pstTrans->iRecvLen = iRet;
        pstTrans->lBodyRemaining -= iRet;
        if (pstTrans->lBodyRemaining == 0) {
            pstTrans->iState = RTSPI_IDLE;
        }
        return rtspi_client_buffer_set(pstTrans);
    }
    default:
        return -1;
    }
}

int rtspi_client_trans(rtspi_trans *pstTrans, int iPeer)
{
    int iRet = rtspi_client_tcp_send(iPeer, pstTrans->pucSend + pstTrans->iSendPos,
                                     pstTrans->iSendLen - pstTrans->iSendPos);
    if (iRet < 0) {
        return -1;
    }
    pstTrans->iSendPos += iRet;
    if (pstTrans->iSendPos == pstTrans->iSendLen) {
        pstTrans->iSendLen = 0;
        pstTrans->iSendPos = 0;
    }
    return 0;
}

// --- the thread --------------------------------------------------------------------------

static void rtspi_client_thread(void *pvArg)
{
    auto *pstTrans = static_cast<rtspi_trans *>(pvArg);
    enum { END = 0, SERVER = 1, PEER = 2 };
    for (;;) {
        // While a piece waits for the engine, nothing more is read from the server.
        bool bPending = pstTrans->iSendLen > 0;
        const int aiSock[3] = {pstTrans->iEndSock, bPending ? -1 : pstTrans->pstServer->iSock,
                               bPending ? pstTrans->iPeerSock : -1};
        const short asEvents[3] = {RTSPI_EV_READ, RTSPI_EV_READ, RTSPI_EV_WRITE};
        bool abReady[3] = {};
        int iRet = rtspi_client_select(aiSock, asEvents, abReady, 3, RTSPI_SELECT_MS);
        if (iRet < 0) {
            break;
        }
        if (iRet == 0) {
            continue;
        }
        if (abReady[END]) {
            int iEnd = rtspi_client_endsock_recv(pstTrans->iEndSock, pstTrans->usEndPort);
            if (iEnd != 0) {
                break;   // "close" from our own address, or the socket failed
            }
            continue;    // a foreign datagram changes nothing
        }
        if (abReady[SERVER] && rtspi_client_recv(pstTrans, RTSPI_BUF_SIZE) != 0) {
            break;
        }
        if (abReady[PEER] && rtspi_client_trans(pstTrans, pstTrans->iPeerSock) != 0) {
            break;
        }
    }
    // The engine sees its reply connection close and stops waiting.
    rtspi_client_close(pstTrans->iPeerSock);
    pstTrans->iPeerSock = -1;
    os_free(pstTrans->pucRecv);
    os_free(pstTrans->pucSend);
    pstTrans->pucRecv = nullptr;
    pstTrans->pucSend = nullptr;
    os_loc_disp();
    trans_tbl_list[pstTrans->iIndex] = nullptr;
    os_unl_disp();
}

static void trans_free(rtspi_trans *pstTrans)
{
    rtspi_client_close(pstTrans->iEndSock);
    rtspi_client_close(pstTrans->iPeerSock);
    os_free(pstTrans->pucRecv);
    os_free(pstTrans->pucSend);
    os_free(pstTrans);
}

int rtspi_client_thread_create(rtsp_client *pstClient)
{
    auto *pstTrans = static_cast<rtspi_trans *>(os_malloc(sizeof(rtspi_trans)));
    if (pstTrans == nullptr) {
        return -1;
    }
    pstTrans->iEndSock = -1;
    pstTrans->iPeerSock = -1;
    for (rtspi_trans_slot &stSlot : pstTrans->astSlot) {
        stSlot = {nullptr, -1, -1, 0, 0};
    }
    pstTrans->pstServer = pstClient->iKind == RTSP_CLIENT_KIND_TUNNEL ? pstClient->pstGetConn : pstClient->stWork.pstConn;

    os_loc_disp();
    rtspi_client_transtbl_init();
    pstTrans->iIndex = -1;
    for (int i = 0; i < RTSPI_TABLE_MAX; i++) {
        if (trans_tbl_list[i] == nullptr) {
            trans_tbl_list[i] = pstTrans;
            pstTrans->iIndex = i;
            break;
        }
    }
    os_unl_disp();
    if (pstTrans->iIndex < 0) {
        os_free(pstTrans);
        return -1;
    }

    // The loopback pair is made here, before the thread runs: the listener is up before the
    // engine connects (no wait on the thread), and it takes only the engine's own end.
    uint16_t usListenPort = 0;
    uint16_t usEnginePort = 0;
    int iListen = rtspi_client_open(&usListenPort);
    int iEngine = iListen >= 0 ? rtspi_client_connect(usListenPort, &usEnginePort) : -1;
    pstTrans->iPeerSock = iEngine >= 0 ? rtspi_client_accept(iListen, usEnginePort, RTSPI_ACCEPT_MS) : -1;
    rtspi_client_close(iListen);
    rtsp_conn *pstReply = pstTrans->iPeerSock >= 0 ? rtsp_conn_create(iEngine, AF_INET, 0) : nullptr;
    pstTrans->iEndSock = rtspi_client_endsock_open(&pstTrans->usEndPort);
    pstTrans->pucRecv = static_cast<uint8_t *>(os_malloc(RTSPI_BUF_SIZE));
    pstTrans->pucSend = static_cast<uint8_t *>(os_malloc(RTSPI_BUF_SIZE));
    bool bOk = pstReply != nullptr && pstTrans->iEndSock >= 0 && pstTrans->pucRecv != nullptr &&
               pstTrans->pucSend != nullptr && rtspi_client_set_nonblock(pstTrans->iPeerSock) == 0 &&
               rtspi_client_set_nonblock(pstTrans->pstServer->iSock) == 0 &&
               os_task_create_ptr_stack(rtspi_client_thread, pstTrans, &pstTrans->task, RTSPI_STACK_SIZE) == 0;
    if (!bOk) {
        if (pstReply != nullptr) {
            rtsp_client_close(pstReply);
        } else {
            rtspi_client_close(iEngine);
        }
        os_loc_disp();
        trans_tbl_list[pstTrans->iIndex] = nullptr;
        os_unl_disp();
        trans_free(pstTrans);
        return -1;
    }
    pstClient->stWork.pstReplyConn = pstReply;
    pstClient->pstTrans = pstTrans;
    return 0;
}

void rtspi_client_thread_destroy(rtsp_client *pstClient)
{
    if (pstClient == nullptr || pstClient->pstTrans == nullptr) {
        return;
    }
    rtspi_trans *pstTrans = pstClient->pstTrans;
    rtsp_client_close(pstClient->stWork.pstReplyConn);
    pstClient->stWork.pstReplyConn = nullptr;
    // The datagram ends the thread's select at once, whatever the server does.
    rtspi_client_endsock_send(pstTrans->iEndSock, pstTrans->usEndPort);
    os_task_wait(pstTrans->task);
    os_task_del(pstTrans->task);
    trans_free(pstTrans);
    pstClient->pstTrans = nullptr;
}

// --- sessions ----------------------------------------------------------------------------

static int session_attach(rtsp_client *pstClient, rtp_session *pstSession, rtsp_conn *pstConn, uint8_t ucFraming)
{
    if (pstClient == nullptr || pstClient->pstTrans == nullptr || pstSession == nullptr ||
        pstSession->pstNet == nullptr || pstConn == nullptr) {
        return -1;
    }
    rtp_net *pstNet = pstSession->pstNet;
    int iSlot = -1;
    os_loc_disp();
    for (int i = 0; i < RTSPI_SLOTS; i++) {
        if (pstClient->pstTrans->astSlot[i].iRtpSock < 0) {
            iSlot = i;
            break;
        }
    }
    if (iSlot >= 0) {
        // The socket goes last: a sender that sees it also sees the lock and the framing.
        pstNet->pstConnMutex = pstConn->pstSendLock;
        pstNet->ucFraming = ucFraming;
        pstNet->iConnSock.store(pstConn->iSock);
        pstClient->pstTrans->astSlot[iSlot] = {pstSession, pstNet->iRtpSock, pstNet->iRtcpSock,
                                               std::atomic_ref<uint16_t>(pstNet->usRemotePort).load(),
                                               pstNet->usLocalPort};
    }
    os_unl_disp();
    return iSlot;
}

int rtspi_client_session_add(rtsp_client *pstClient, rtp_session *pstSession)
{
    if (pstClient == nullptr) {
        return -1;
    }
    rtsp_conn *pstConn = pstClient->iKind == RTSP_CLIENT_KIND_TUNNEL ? pstClient->pstGetConn : pstClient->stWork.pstConn;
    return session_attach(pstClient, pstSession, pstConn, 0);
}

int rtspi_client_session_add_http_post(rtsp_client *pstClient, rtp_session *pstSession)
{
    if (pstClient == nullptr || pstClient->iKind != RTSP_CLIENT_KIND_TUNNEL) {
        return -1;
    }
    return session_attach(pstClient, pstSession, pstClient->stWork.pstConn, RTP_NET_FRAMING_BASE64);
}

int rtspi_client_session_del(rtsp_client *pstClient, rtp_session *pstSession)
{
    if (pstClient == nullptr || pstClient->pstTrans == nullptr || pstSession == nullptr ||
        pstSession->pstNet == nullptr) {
        return -1;
    }
    rtp_net *pstNet = pstSession->pstNet;
    int iSlot = -1;
    os_loc_disp();
    for (int i = 0; i < RTSPI_SLOTS; i++) {
        rtspi_trans_slot &stSlot = pstClient->pstTrans->astSlot[i];
        if (stSlot.iRtpSock >= 0 && stSlot.iRtpSock == pstNet->iRtpSock) {
            stSlot = {nullptr, -1, -1, 0, 0};
            iSlot = i;
            break;
        }
    }
    if (iSlot >= 0) {
        // Back to UDP. The lock pointer stays: a sender that read the socket just before may
        // still take it, and it lives until the client is destroyed.
        pstNet->iConnSock.store(-1);
        pstNet->ucFraming = 0;
    }
    os_unl_disp();
    return iSlot;
}

// --- creation ----------------------------------------------------------------------------

// The POST goes to the address the GET reply names only when that is an address of the
// host the caller named (or the GET's own peer); otherwise to the GET's address, so that
// credentials never reach a host the caller did not name.
static int post_address(rtsp_client *pstClient, const char *pcUrlHost, char *pcOut)
{
    const rtsp_conn *pstGet = pstClient->pstGetConn;
    const char *pcPeer = pstClient->stWork.acPeerAddr;
    const char *pcNamed = pstClient->stWork.pstHttp->acServerIp;
    const char *pcAddr = rtsp_client_addr_of_host(pcNamed, pstGet->iFamily, pcUrlHost, pcPeer) ? pcNamed : pcPeer;
    char acZone[16] = "";
    getinterface(pstGet, acZone);
    int iLen = std::snprintf(pcOut, RTSP_CLIENT_HOST_MAX, "%s%s", pcAddr, acZone);
    return iLen < RTSP_CLIENT_HOST_MAX ? 0 : -1;
}

// The tunnel: GET on the first connection, then the POST connection to the same port.
static int tunnel_open(rtsp_client *pstClient, const char *pcUrlHost, int iPort, const char *pcUrl)
{
    // The path: from the URL's third '/' on (the first character after the host), else "/".
    const char *pcPath = pcUrl;
    for (int i = 0; i < 3 && pcPath != nullptr; i++) {
        pcPath = std::strchr(i == 0 ? pcPath : pcPath + 1, '/');
    }
    if (pcPath == nullptr) {
        pcPath = "/";
    }
    pstClient->stWork.pstHttp = static_cast<http_workarea *>(os_malloc(sizeof(http_workarea)));
    if (pstClient->stWork.pstHttp == nullptr || http_get(pstClient, pcPath) != 200) {
        return -1;
    }
    char acPost[RTSP_CLIENT_HOST_MAX];
    if (post_address(pstClient, pcUrlHost, acPost) != 0) {
        return -1;
    }
    pstClient->stWork.pstConn = rtsp_client_open(acPost, iPort, &pstClient->stStop);
    if (pstClient->stWork.pstConn == nullptr) {
        return -1;
    }
    return http_post(pstClient, pcPath);
}

rtsp_client *rtspi_client_create(const char *pcHost, int iPort, const char *pcUrl, const rtsp_client_stop *pstStop)
{
    char acHost[RTSP_CLIENT_HOST_MAX];
    if (pcHost == nullptr || pcUrl == nullptr ||
        std::snprintf(acHost, sizeof(acHost), "%s", pcHost) >= static_cast<int>(sizeof(acHost))) {
        return nullptr;
    }
    int iKind = std::strstr(pcUrl, "rtsp://") != nullptr   ? RTSP_CLIENT_KIND_INTERLEAVED
                : std::strstr(pcUrl, "http://") != nullptr ? RTSP_CLIENT_KIND_TUNNEL
                                                           : 0;
    if (iKind == 0) {
        return nullptr;
    }
    rtsp_conn *pstConn = rtsp_client_open(acHost, iPort, pstStop);
    if (pstConn == nullptr) {
        return nullptr;
    }
    rtsp_client *pstClient = rtsp_client_alloc(iKind, iKind == RTSP_CLIENT_KIND_TUNNEL ? nullptr : pstConn, acHost,
                                               pstStop);
    if (pstClient == nullptr) {
        rtsp_client_close(pstConn);
        return nullptr;
    }
    if (iKind == RTSP_CLIENT_KIND_TUNNEL) {
        pstClient->pstGetConn = pstConn;
    }
    if ((iKind == RTSP_CLIENT_KIND_TUNNEL && tunnel_open(pstClient, pcHost, iPort, pcUrl) != 0) ||
        rtspi_client_thread_create(pstClient) != 0) {
        rtspi_client_destroy(pstClient);
        return nullptr;
    }
    return pstClient;
}

void rtspi_client_destroy(rtsp_client *pstClient)
{
    if (pstClient == nullptr) {
        return;
    }
    rtspi_client_thread_destroy(pstClient);
    rtsp_client_close(pstClient->pstGetConn);
    rtsp_client_close(pstClient->stWork.pstConn);
    rtsp_client_free(pstClient);
}
