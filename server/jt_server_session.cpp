// Stream sessions: the session table with its per-slot mailbox, end flag, sender thread and
// encoding name, the record of each connection's DESCRIBE (URL and multicast flag, so that the
// connection's end releases exactly what the DESCRIBE took), and the six engine callbacks.
//
// Threads: the callbacks run on the engine's task only, so the DESCRIBE records, the slots'
// mailboxes, thread ids and names need no lock. The session table's set and free, and every
// write to the encoder id tables, run under the dispatch lock (the sender threads read their
// entries, the main thread prints the tables); end flags are atomic. A sender is
// always joined before its slot's mailbox is closed and its entry freed.
#include "jt_server_session.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_analyze.h"
#include "jt_common_debug.h"
#include "jt_common_mbx.h"
#include "jt_common_net.h"
#include "jt_common_rtp.h"
#include "jt_server.h"
#include "jt_server_enc_id.h"
#include "jt_server_port.h"
#include "jt_server_sdp.h"
#include "jt_server_send.h"
#include "jt_server_table.h"
#include "jt_server_url.h"
#include "rtp.h"

int iMboxId[JT_SERVER_SESSION_MAX];
std::atomic<int> iEnd[JT_SERVER_SESSION_MAX];
os_task_t stThdId[JT_SERVER_SESSION_MAX];
char cCodecNameTbl[JT_SERVER_SESSION_MAX][JT_SERVER_CODEC_NAME_SIZE];

namespace {

// What a connection's DESCRIBE took: its URL (port pool and SDP id key) and mode.
struct ServerDescribed {
    char caKey[JT_SERVER_ENC_KEY_SIZE];           // RTSP session id of the connection, "" when free
    char caUrl[JT_SERVER_SESSION_URL_SIZE];
    uint8_t ucMulticast;
};
ServerDescribed stDescribedTbl[JT_SERVER_SESSION_MAX];

bool bSlotValid(int iIndex) { return iIndex >= 0 && iIndex < JT_SERVER_SESSION_MAX; }

ServerDescribed *pstDescribedFind(const char *pcKey)
{
    for (ServerDescribed &st : stDescribedTbl) {
        if (st.caKey[0] != '\0' && strncmp(st.caKey, pcKey, sizeof(st.caKey)) == 0) {
            return &st;
        }
    }
    return nullptr;
}

ServerDescribed *pstDescribedAdd(const char *pcKey, const char *pcUrl, uint8_t ucMulticast)
{
    for (ServerDescribed &st : stDescribedTbl) {
        if (st.caKey[0] == '\0') {
            snprintf(st.caKey, sizeof(st.caKey), "%s", pcKey);
            snprintf(st.caUrl, sizeof(st.caUrl), "%s", pcUrl);
            st.ucMulticast = ucMulticast;
            return &st;
        }
    }
    return nullptr;
}

// Closes the encoders that the SDP builder opened for these stream records.
void vCloseEncoderSession(const ServerSdpStream *pstStreams)
{
    for (int k = 0; k < JT_ENC_KIND_COUNT; k++) {
        if (pstStreams[k].iCodec > 0 && pstStreams[k].iEncoderId >= 0) {
            jt_vServerEncoderClose(pstStreams[k].iCodec, pstStreams[k].iEncoderId);
        }
    }
}

// Everything a DESCRIBE of pcKey took for pcUrl: multicast ports and SDP id, then the
// encoders (closed only when no other viewer of a multicast URL remains) and their id entries.
void vReleaseDescribe(const char *pcKey, const char *pcUrl, uint8_t ucMulticast, const char *pcPrintFunc)
{
    // Other viewers of a multicast URL keep its encoders and ports.
    bool bLast = true;
    if (ucMulticast != 0) {
        bLast = jt_iServerPortRel(pcUrl) <= 0;
    }
    jt_vServerSdpIdVeMngRel(pcUrl);
    jt_iServerEncoderIdRelease(pcKey, bLast, pcPrintFunc);
}

// Undoes a DESCRIBE that failed after the ports and the SDP id were taken.
void vUndoDescribe(const char *pcKey, const char *pcUrl, uint8_t ucMulticast, bool bPortsTaken,
                   const ServerSdpStream *pstStreams)
{
    if (ucMulticast != 0 && bPortsTaken) {
        jt_iServerPortRel(pcUrl);
    }
    jt_vServerSdpIdVeMngRel(pcUrl);
    vCloseEncoderSession(pstStreams);
    jt_iServerEncoderIdRelease(pcKey, false, nullptr);
}

int iPortKindBit(int iKind)
{
    // Port pool order: audio, video, FD, OD, TA; id table order: video, audio, FD, OD, TA.
    static const int kBits[JT_ENC_KIND_COUNT] = {JT_SERVER_PORT_VIDEO, JT_SERVER_PORT_AUDIO, JT_SERVER_PORT_FD,
                                                 JT_SERVER_PORT_OD, JT_SERVER_PORT_TA};
    return kBits[iKind];
}

int iConfInt(const char *pcKey, int iDefault)
{
    int iValue = jt_iCommonFindHashInt(pcKey, pvHashTbl);
    return iValue < 0 ? iDefault : iValue;
}

}  // namespace

// ---- session table ------------------------------------------------------------------------

void jt_vServerSessionInit(void)
{
    jt_vServerSessionTableInit();
    for (int i = 0; i < JT_SERVER_SESSION_MAX; i++) {
        iMboxId[i] = -1;
        iEnd[i].store(0);
        stThdId[i] = os_task_t{};
        cCodecNameTbl[i][0] = '\0';
        stDescribedTbl[i] = ServerDescribed{};
    }
}

int jt_iServerDescribedCount(void)
{
    int iCount = 0;
    for (const ServerDescribed &st : stDescribedTbl) {
        iCount += st.caKey[0] != '\0' ? 1 : 0;
    }
    return iCount;
}

int jt_iServerConnectionCount(const rtsp_workarea *pstExclude)
{
    // main publishes the instance under the dispatch lock right after the engine has started.
    os_loc_disp();
    rtsp_server *pstServer = pstRtspServerInfo;
    os_unl_disp();
    if (pstServer == nullptr) {
        return -1;
    }
    int iCount = 0;
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        const rtsp_conn &stConn = pstServer->astConn[i];
        const auto *pstWork = static_cast<const rtsp_workarea *>(stConn.pvOwner);
        if (stConn.iSock < 0 || pstWork == nullptr || pstWork == pstExclude) {
            continue;
        }
        // A tunnel's GET and POST are one client: only the POST side counts.
        if (pstWork->pstHttp == nullptr || pstWork->pstHttp->ucKind == HTTP_KIND_POST) {
            iCount++;
        }
    }
    return iCount;
}

// ---- callbacks ----------------------------------------------------------------------------

int iRTSPStartCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast, int *piSessionTimeout,
                       char *pcSdp, int iSdpSize)
{
    printf("!!! DESCRIBE RTSP!!!\n");
    if (pstWork == nullptr || pcUrl == nullptr || pucMulticast == nullptr || piSessionTimeout == nullptr ||
        pcSdp == nullptr || iSdpSize <= 0) {
        JT_ERR("[argument]");
        return -1;
    }
    const char *pcKey = pstWork->acSessionId;
    ServerSdpStream astStreams[JT_ENC_KIND_COUNT] = {};
    ServerUrlCodec astSlots[JT_ENC_KIND_COUNT] = {};
    uint8_t ucMulticast = 0;
    int iRet = jt_iServerUrlAnalyze(pcUrl, &ucMulticast, &astSlots[0], &astSlots[1], &astSlots[2], &astSlots[3],
                                    &astSlots[4]);
    if (iRet < 0) {
        printf("[ERR][file:%s][func:%s][line:%d][iRet:%d]\n", jt_pcBaseName(__FILE__), __func__, __LINE__, iRet);
        return -1;
    }
    // A second DESCRIBE on one connection replaces the first, unless streams of it are set up.
    if (ServerDescribed *pstOld = pstDescribedFind(pcKey)) {
        if (queue_size(&pstWork->stStreams) > 0) {
            JT_ERR("[DESCRIBE while streams are set up]");
            return -1;
        }
        vReleaseDescribe(pcKey, pstOld->caUrl, pstOld->ucMulticast, nullptr);
        *pstOld = ServerDescribed{};
    }
    // Multicast ports for the kinds the URL names.
    int aiPort[JT_SERVER_PORT_KINDS] = {-1, -1, -1, -1, -1};   // audio, video, FD, OD, TA
    int iPortKnown = -1;
    int iFamily = AF_INET;
    if (jt_iCommonNetGetAddrInfo(pstWork->acLocalAddr, &iFamily, nullptr, 0) < 0) {
        JT_ERR("[local address %s]", pstWork->acLocalAddr);
        return -1;
    }
    if (ucMulticast != 0) {
        int iKinds = 0;
        for (int k = 0; k < JT_ENC_KIND_COUNT; k++) {
            iKinds |= astSlots[k].iCodec > 0 ? iPortKindBit(k) : 0;
        }
        jt_iServerPortAddrFamilySet(iFamily);
        iPortKnown = jt_iServerPortGet(pcUrl, iKinds, &aiPort[0], &aiPort[1], &aiPort[2], &aiPort[3], &aiPort[4]);
        if (iPortKnown < 0) {
            JT_ERR("[no multicast ports]");
            return -1;
        }
    }
    ServerSdpSession stSession{};
    if (jt_iServerSdpIdVerMngSet(pcUrl, ucMulticast, &stSession.lSessionId, &stSession.lVersion) < 0) {
        if (ucMulticast != 0) {
            jt_iServerPortRel(pcUrl);
        }
        JT_ERR("[SDP id]");
        return -1;
    }
    stSession.ucMulticast = ucMulticast;
    snprintf(stSession.caLocalAddr, sizeof(stSession.caLocalAddr), "%s", pstWork->acLocalAddr);
    snprintf(stSession.caMcAddr, sizeof(stSession.caMcAddr), "%s", iFamily == AF_INET ? caMcAddr4 : caMcAddr6);
    // Port pool order is audio, video, FD, OD, TA.
    static const int kPortOf[JT_ENC_KIND_COUNT] = {1, 0, 2, 3, 4};
    for (int k = 0; k < JT_ENC_KIND_COUNT; k++) {
        astStreams[k].iCodec = astSlots[k].iCodec;
        int iPort = aiPort[kPortOf[k]];
        astStreams[k].usPort = static_cast<uint16_t>(iPort > 0 ? iPort : 0);
        snprintf(astStreams[k].caConfig, sizeof(astStreams[k].caConfig), "%s", astSlots[k].caConfig);
        astStreams[k].iEncoderId = -1;
    }
    int iSdpLen = jt_iServerSdpCreate(&stSession, astStreams, pcSdp, iSdpSize, pvHashTbl, iPortKnown);
    if (iSdpLen < 0) {
        vUndoDescribe(pcKey, pcUrl, ucMulticast, true, astStreams);
        return -1;
    }
    printf("Video Codec=%d EncoderID=%d Port=%d\n", astStreams[0].iCodec, astStreams[0].iEncoderId, astStreams[0].usPort);
    printf("Audio Codec=%d EncoderID=%d Port=%d\n", astStreams[1].iCodec, astStreams[1].iEncoderId, astStreams[1].usPort);
    printf("FD    Codec=%d EncoderID=%d Port=%d\n", astStreams[2].iCodec, astStreams[2].iEncoderId, astStreams[2].usPort);
    printf("OD    Codec=%d EncoderID=%d Port=%d\n", astStreams[3].iCodec, astStreams[3].iEncoderId, astStreams[3].usPort);
    printf("TA    Codec=%d EncoderID=%d Port=%d\n", astStreams[4].iCodec, astStreams[4].iEncoderId, astStreams[4].usPort);
    for (int k = 0; k < JT_ENC_KIND_COUNT; k++) {
        const ServerSdpStream &st = astStreams[k];
        if (st.iCodec <= 0) {
            continue;
        }
        int iTs = k <= JT_ENC_KIND_AUDIO ? st.iTimestamp : astStreams[0].iTimestamp;
        int iSet = 0;
        os_loc_disp();
        if (st.iEncoderId >= 0) {
            iSet = jt_iServerEncoderIdSet(pcKey, st.iEncoderId, st.iCodec, st.usPort, iTs);
        } else if (ucMulticast != 0) {
            iSet = jt_iServerEncoderIdSetMulticast(st.usPort, pcKey, st.iCodec, iTs);
        }
        os_unl_disp();
        if (iSet < 0) {
            vUndoDescribe(pcKey, pcUrl, ucMulticast, true, astStreams);
            return -1;
        }
    }
    int iTimeout = iConfInt("SESSION_TIMEOUT", 0);
    *piSessionTimeout = iTimeout < 2 ? 0 : iTimeout;
    // RTSP_SESSION_MAX: the most client connections, this one included, when a DESCRIBE succeeds.
    int iCount = jt_iServerConnectionCount(nullptr);
    if (iCount < 0 || iCount > iRtspSessionUserMax || pstDescribedAdd(pcKey, pcUrl, ucMulticast) == nullptr) {
        JT_ERR("[connections:%d max:%d]", iCount, iRtspSessionUserMax);
        vUndoDescribe(pcKey, pcUrl, ucMulticast, true, astStreams);
        return -1;
    }
    *pucMulticast = ucMulticast;
    return iSdpLen;
}

void vRTSPEndCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast)
{
    (void)pcUrl;
    (void)ucMulticast;
    printf("!!! DISCONNECT RTSP!!!\n");
    if (pstWork == nullptr) {
        return;
    }
    // What the DESCRIBE took is released under the URL it was taken with.
    if (ServerDescribed *pstDone = pstDescribedFind(pstWork->acSessionId)) {
        vReleaseDescribe(pstWork->acSessionId, pstDone->caUrl, pstDone->ucMulticast, __func__);
        *pstDone = ServerDescribed{};
    }
    int iCount = jt_iServerConnectionCount(pstWork);
    if (iCount < 0) {
        printf("[ERR][file:%s][func:%s][line:%d][count:%d]\n", jt_pcBaseName(__FILE__), __func__, __LINE__, -1);
        return;
    }
    printf("!!! RTSP Session Count=%d !!!\n", iCount);
}

rtp_session *pstRTSPOpenCallBack(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                 uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                 const char *pcDestAddr, uint16_t usDestPort, int iTtl, uint8_t ucPayloadType,
                                 int iClockRate, const char *pcEncodingName)
{
    if (pstWork == nullptr || pcUrl == nullptr || pstSession == nullptr || pcLocalAddr == nullptr ||
        pcDestAddr == nullptr || pcEncodingName == nullptr || iClockRate < 0) {
        JT_ERR("[argument]");
        return nullptr;
    }
    const char *pcKey = pstSession->acSessionId;
    int iKind = JT_SEND_KIND_NONE;
    os_task_ptr_func pfSend = jt_pvServerGetSendFunc(pcEncodingName, ucPayloadType, &iKind);
    if (pfSend == nullptr) {
        JT_ERR("[no sender for %s/%u]", pcEncodingName, ucPayloadType);
        return nullptr;
    }
    // An audio track without its frames-per-packet file would play nothing: refuse it here.
    if (jt_iServerSendReady(pcEncodingName, ucPayloadType) < 0) {
        return nullptr;
    }
    char caName[JT_SERVER_CODEC_NAME_SIZE];
    if (strcmp(pcEncodingName, "mpeg4-generic") == 0) {
        snprintf(caName, sizeof(caName), "%s/%d", pcEncodingName, iClockRate);
    } else {
        snprintf(caName, sizeof(caName), "%s", pcEncodingName);
    }
    ServerUrlCodec astSlots[JT_ENC_KIND_COUNT] = {};
    uint8_t ucUrlMulticast = 0;
    if (jt_iServerUrlAnalyze(pcUrl, &ucUrlMulticast, &astSlots[0], &astSlots[1], &astSlots[2], &astSlots[3],
                             &astSlots[4]) < 0) {
        JT_ERR("[url]");
        return nullptr;
    }
    const int iKindIndex = iKind - 1;   // id table kinds: 0 video .. 4 TA
    uint32_t ulBandwidth = 0;
    if (jt_iServerSendBandwidth(pcEncodingName, ucPayloadType, astSlots[iKindIndex].caConfig, &ulBandwidth) < 0 ||
        ulBandwidth == 0) {
        JT_ERR("[bandwidth of %s]", astSlots[iKindIndex].caConfig);
        return nullptr;
    }
    int iMtu = iConfInt("RTP_MTU", 0);
    rtp_session *pstRtp = nullptr;
    if (ucMulticast != 0) {
        int iKnown = jt_iServerSessionFindUrl(pcUrl);
        if (iKnown >= 0) {
            jt_vServerSessionCountUp(iKnown);
            printf("[Server][func:%s]Known URL!\n", __func__);
            return jt_stServerSessionGet(iKnown);
        }
        uint16_t usPort = usLocalPort;
        pstRtp = jt_pstCommonRtpSessionCreate(pcLocalAddr, &usPort, pcDestAddr, usDestPort, iTtl, ulBandwidth, 0,
                                              vRtpCallBack, caName, ucPayloadType, iMtu);
    } else {
        int iMin = iConfInt("UPORT_MIN", 0);
        int iMax = iConfInt("UPORT_MAX", 0);
        for (int iPort = iMin; pstRtp == nullptr && iPort > 0 && iPort + 1 <= iMax; iPort += 2) {
            uint16_t usPort = static_cast<uint16_t>(iPort);
            pstRtp = jt_pstCommonRtpSessionCreate(pcLocalAddr, &usPort, pcDestAddr, usDestPort, iTtl, ulBandwidth, 0,
                                                  vRtpCallBack, caName, ucPayloadType, iMtu);
        }
    }
    if (pstRtp == nullptr) {
        JT_ERR("[no RTP session]");
        return nullptr;
    }
    int iSlot = jt_iServerSessionSet(pstRtp, pcUrl);
    if (iSlot < 0) {
        JT_ERR("[session table full]");
        jt_vCommonRtpSessionDestroy(pstRtp);
        return nullptr;
    }
    rtp_sdes_set(pstRtp, RTP_SDES_CNAME, JT_SERVER_SDES_CNAME);
    int iMbx = -1;
    if (ucMulticast != 0) {
        iMbx = jt_iCommonMbxCreate(0);
    } else {
        for (int iPort = iConfInt("UPORT_MIN", 0); iMbx < 0 && iPort > 0 && iPort <= iConfInt("UPORT_MAX", 0); iPort++) {
            iMbx = jt_iCommonMbxCreate(static_cast<unsigned short>(iPort));
        }
    }
    if (iMbx < 0) {
        JT_ERR("[no mailbox]");
        jt_vServerSessionFree(iSlot);
        jt_vCommonRtpSessionDestroy(pstRtp);
        return nullptr;
    }
    iMboxId[iSlot] = iMbx;
    iEnd[iSlot].store(0);
    printf("!!! SETUP RTP SESSION %d !!!\n", iSlot);
    int iEncoderId = -1;
    int iTimestamp = 0;
    auto vUndo = [&]() {
        jt_iCommonMbxDestroy(iMbx);
        iMboxId[iSlot] = -1;
        jt_vServerSessionFree(iSlot);
        jt_vCommonRtpSessionDestroy(pstRtp);
    };
    if (jt_iServerEncoderIdGet(iKindIndex, pcKey, &iEncoderId, nullptr, &iTimestamp) < 0) {
        JT_ERR("[no encoder for %s]", pcKey);
        vUndo();
        return nullptr;
    }
    // RTP-Info rtptime of the PLAY reply: the encoder's start timestamp.
    pstRtp->ulLastTs.store(static_cast<uint32_t>(iTimestamp));
    auto *pstStart = static_cast<ServerSendStart *>(jt_pvMalloc(sizeof(ServerSendStart)));
    if (pstStart == nullptr) {
        vUndo();
        return nullptr;
    }
    pstStart->iSlot = iSlot;
    pstStart->iEncoderId = iEncoderId;
    snprintf(pstStart->caConfig, sizeof(pstStart->caConfig), "%s", astSlots[iKindIndex].caConfig);
    if (os_task_create_ptr_stack(pfSend, pstStart, &stThdId[iSlot], JT_SERVER_SEND_STACK) < 0) {
        JT_ERR("[sender thread]");
        jt_vFree(pstStart);
        vUndo();
        return nullptr;
    }
    snprintf(cCodecNameTbl[iSlot], sizeof(cCodecNameTbl[iSlot]), "%s", pcEncodingName);
    return pstRtp;
}

int iRTSPSendCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp)
{
    (void)pstWork;
    (void)pstSession;
    int iSlot = jt_iServerSessionFind(pstRtp);
    if (!bSlotValid(iSlot)) {
        return -1;
    }
    int iKind = 0;
    if (jt_pvServerGetSendFunc(cCodecNameTbl[iSlot], pstRtp->ucPayloadType, &iKind) == nullptr) {
        JT_ERR("[no sender for slot %d]", iSlot);
        return -1;
    }
    if (jt_iCommonMbxSend(iMboxId[iSlot], JT_SERVER_MBOX_PLAY, JT_SERVER_MBOX_MSG_SIZE) < 0) {
        JT_ERR("[mailbox of slot %d]", iSlot);
        return -1;
    }
    printf("!!! PLAY RTP SESSION %d !!!\n", iSlot);
    return 0;
}

int iRTSPCloseCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp)
{
    (void)pstWork;
    (void)pstSession;
    int iSlot = jt_iServerSessionFind(pstRtp);
    if (!bSlotValid(iSlot)) {
        return -1;
    }
    printf("!!! TEAR DOWN SESSION %d !!!\n", iSlot);
    if (jt_iServerSessionCountDown(iSlot) > 0) {
        return 0;
    }
    iEnd[iSlot].store(1);
    jt_iCommonMbxSend(iMboxId[iSlot], JT_SERVER_MBOX_STOP, JT_SERVER_MBOX_MSG_SIZE);
    // The mailbox closes only after the join, so a sender not yet waiting still finds "stop".
    os_task_wait(stThdId[iSlot]);
    os_task_del(stThdId[iSlot]);
    jt_iCommonMbxDestroy(iMboxId[iSlot]);
    iMboxId[iSlot] = -1;
    cCodecNameTbl[iSlot][0] = '\0';
    jt_vServerSessionFree(iSlot);
    jt_vCommonRtpSessionDestroy(pstRtp);
    return 0;
}

void vRtpCallBack(rtp_session *pstRtp, rtp_event *pstEvent, void *pvArg)
{
    (void)pstRtp;
    (void)pvArg;
    if (pstEvent == nullptr) {
        return;
    }
    switch (pstEvent->ulEvent) {
    case RTP_EVT_REC_DAT: printf("[RTP callback][event:REC_DAT]\n"); break;
    case RTP_EVT_OVR_DAT: printf("[RTP callback][event:OVR_DAT]\n"); break;
    case RTP_EVT_ADD_SRC: printf("[RTP callback][event:ADD_SRC]\n"); break;
    case RTP_EVT_DEL_SRC: printf("[RTP callback][event:DEL_SRC]\n"); break;
    case RTP_EVT_COL_SRC: printf("[RTP callback][event:COL_SRC]\n"); break;
    default: break;
    }
}
