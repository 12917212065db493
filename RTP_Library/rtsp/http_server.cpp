// HTTP side of the RTSP server engine: messages of connections accepted on an HTTP port, the
// tunnel's GET/POST pairing by x-sessioncookie, the Base64 request stream of a paired POST and
// the '$' frames a tunnel client sends on either side.
//
// Threads: the instance's task only; no lock.
#include "http_server.h"

#include <cctype>
#include <cstring>

#include "base64.h"
#include "rtsp_server_net.h"

#define TUNNEL_TYPE "application/x-rtsp-tunnelled"

// --- byte-stream scanning (shared with the plain RTSP path) ----------------------------------

int rtsp_server_msg_scan(const uint8_t *pucBuf, int iLen, int *piLen)
{
    if (iLen <= 0) {
        return RTSP_SERVER_MSG_NONE;
    }
    if (pucBuf[0] == '$') {
        if (iLen < RTSP_INTERLEAVED_HDR) {
            return RTSP_SERVER_MSG_NONE;
        }
        int iPayload = pucBuf[2] << 8 | pucBuf[3];
        if (iPayload > RTSP_SERVER_FRAME_MAX) {
            return RTSP_SERVER_MSG_BIGFRAME;
        }
        if (iLen < RTSP_INTERLEAVED_HDR + iPayload) {
            return RTSP_SERVER_MSG_NONE;
        }
        *piLen = RTSP_INTERLEAVED_HDR + iPayload;
        return RTSP_SERVER_MSG_FRAME;
    }
    int iPos = 0;
    int iLines = 0;
    for (;;) {
        const void *pvLf = std::memchr(pucBuf + iPos, '\n', static_cast<size_t>(iLen - iPos));
        if (pvLf == nullptr) {
            return iLen - iPos >= RTSP_SERVER_LINE_MAX - 1 ? RTSP_SERVER_MSG_LONGLINE : RTSP_SERVER_MSG_NONE;
        }
        int iEnd = static_cast<int>(static_cast<const uint8_t *>(pvLf) - pucBuf) + 1;
        int iLineLen = iEnd - iPos;
        if (iLineLen >= RTSP_SERVER_LINE_MAX) {
            return RTSP_SERVER_MSG_LONGLINE;
        }
        iLines++;
        bool bEmpty = iLineLen == 1 || (iLineLen == 2 && pucBuf[iPos] == '\r');
        // An empty first line is a fault the parser reports; a message with more than 32
        // headers is handed over at its 34th line so the parser reports it without waiting.
        if ((iLines == 1 && bEmpty) || (iLines > 1 && (bEmpty || iLines > RTSP_MAX_HEADERS + 1))) {
            *piLen = iEnd;
            return RTSP_SERVER_MSG_TEXT;
        }
        iPos = iEnd;
    }
}

void rtsp_server_consume(uint8_t *pucBuf, int *piLen, int iLen)
{
    if (iLen >= *piLen) {
        *piLen = 0;
        return;
    }
    std::memmove(pucBuf, pucBuf + iLen, static_cast<size_t>(*piLen - iLen));
    *piLen -= iLen;
}

// Copies one line (LF included) of a complete message into pcLine and returns its length, or
// 0 at the end of the message.
static int next_line(const char *pcMsg, int iLen, int *piPos, char *pcLine)
{
    if (*piPos >= iLen) {
        return 0;
    }
    const char *pcLf = static_cast<const char *>(std::memchr(pcMsg + *piPos, '\n', static_cast<size_t>(iLen - *piPos)));
    int iEnd = pcLf == nullptr ? iLen : static_cast<int>(pcLf - pcMsg) + 1;
    int iLineLen = iEnd - *piPos;
    if (iLineLen >= RTSP_SERVER_LINE_MAX) {
        iLineLen = RTSP_SERVER_LINE_MAX - 1;   // the scanner never hands over such a line
    }
    std::memcpy(pcLine, pcMsg + *piPos, static_cast<size_t>(iLineLen));
    pcLine[iLineLen] = '\0';
    *piPos = iEnd;
    return iLineLen;
}

int rtsp_server_req_parse(rtsp_workarea *pstWork, const char *pcMsg, int iLen)
{
    char acLine[RTSP_SERVER_LINE_MAX];
    rtsp_header_destroy(&pstWork->stRecvHeaders);
    rtsp_workarea_init(pstWork);
    pstWork->iCSeq = -1;
    // The transport kind is taken afresh from each SETUP; a tunnel stays a tunnel.
    if (pstWork->ucTransportKind != RTSP_TRANS_HTTP) {
        pstWork->ucTransportKind = RTSP_TRANS_NONE;
    }
    int iPos = 0;
    int iLineLen = next_line(pcMsg, iLen, &iPos, acLine);
    int iCode = rtsp_request_parse(pstWork, acLine, iLineLen);
    if (iCode < 0) {
        return iCode;
    }
    for (;;) {
        iLineLen = next_line(pcMsg, iLen, &iPos, acLine);
        if (iLineLen == 0) {
            return -2;   // the scanner hands over whole messages only
        }
        int iRet = rtsp_header_parse(pstWork, acLine, iLineLen, &pstWork->stRecvHeaders);
        if (iRet == 0) {
            break;
        }
        if (iRet == -1) {
            return -2;
        }
        if (iRet == -2) {
            return -7;
        }
        if (iRet < 0) {
            return -8;
        }
    }
    if (pstWork->iContentLength > 0) {
        return -5;
    }
    return iCode;
}

// --- pairing ---------------------------------------------------------------------------------

rtsp_workarea *http_server_find_session(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    if (pstWork == nullptr || pstWork->pstHttp == nullptr || pstWork->pstHttp->acCookie[0] == '\0') {
        return nullptr;
    }
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        rtsp_workarea *pstOther = static_cast<rtsp_workarea *>(pstServer->astConn[i].pvOwner);
        if (pstServer->astConn[i].iSock < 0 || pstOther == nullptr || pstOther == pstWork ||
            pstOther->pstHttp == nullptr) {
            continue;
        }
        if (std::strcmp(pstOther->pstHttp->acCookie, pstWork->pstHttp->acCookie) == 0) {
            return pstOther;
        }
    }
    return nullptr;
}

// The table connection an X-REPLYSOCK line named, only when it is one this instance accepted
// from a loopback peer: a descriptor number from the network never reaches a listener, a file
// or anything else of the process.
static rtsp_conn *holder_resolve(rtsp_server *pstServer, const rtsp_conn *pstHolder)
{
    if (pstHolder == nullptr || pstHolder->iSock < 0) {
        return nullptr;
    }
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        if (pstServer->astConn[i].iSock == pstHolder->iSock && pstServer->astIo[i].bLoopbackPeer &&
            pstServer->astConn[i].pvOwner != nullptr) {
            return &pstServer->astConn[i];
        }
    }
    return nullptr;
}

rtsp_conn *http_server_reply_conn(rtsp_server *pstServer, rtsp_workarea *pstWork)
{
    http_workarea *pstHttp = pstWork->pstHttp;
    if (pstHttp == nullptr) {
        return pstWork->pstConn;
    }
    if (pstHttp->ucPaired && pstHttp->ucKind == HTTP_KIND_POST) {
        int iPartner = pstServer->astIo[rtsp_server_slot_of(pstServer, pstWork)].iPartner;
        if (iPartner <= 0) {
            return nullptr;
        }
        rtsp_workarea *pstGet = static_cast<rtsp_workarea *>(pstServer->astConn[iPartner].pvOwner);
        if (pstGet == nullptr) {
            return nullptr;
        }
        if (pstGet->pstHttp != nullptr && pstGet->pstHttp->pstReplyHolder != nullptr) {
            return holder_resolve(pstServer, pstGet->pstHttp->pstReplyHolder);
        }
        return pstGet->pstConn;
    }
    if (pstHttp->pstReplyHolder != nullptr) {
        return holder_resolve(pstServer, pstHttp->pstReplyHolder);
    }
    return pstWork->pstConn;
}

int http_server_get(rtsp_server *pstServer, rtsp_workarea *pstWork, rtsp_header_list *pstReply, bool *pbClose)
{
    http_workarea *pstHttp = pstWork->pstHttp;
    if (std::strcmp(pstHttp->acAccept, TUNNEL_TYPE) != 0) {
        *pbClose = true;
        return rtsp_header_set(pstReply, "Proxy-Connection", "close") == 0 ? 406 : HTTP_SERVER_NO_MEMORY;
    }
    // One GET per cookie: a second one would make the pairing ambiguous.
    if (pstHttp->ucKind != HTTP_KIND_NONE || http_server_find_session(pstServer, pstWork) != nullptr) {
        *pbClose = true;
        return 400;
    }
    pstHttp->ucKind = HTTP_KIND_GET;
    int iLost = 0;
    if (std::strcmp(pstHttp->acPragma, "no-cache") == 0) {
        iLost |= rtsp_header_set(pstReply, "Pragma", "no-cache");
    }
    if (std::strcmp(pstHttp->acCacheControl, "no-cache") == 0) {
        iLost |= rtsp_header_set(pstReply, "Cache-Control", "no-cache");
    }
    if (pstHttp->acExpires[0] != '\0') {
        iLost |= rtsp_header_set(pstReply, "Date", "Thu, 19 Aug 1982 18:30:00 GMT");
    }
    iLost |= rtsp_header_set(pstReply, "Content-Type", TUNNEL_TYPE);
    iLost |= rtsp_header_set(pstReply, "Proxy-Connection", "close");
    return iLost == 0 ? 200 : HTTP_SERVER_NO_MEMORY;
}

int http_server_post(rtsp_server *pstServer, rtsp_workarea *pstWork, bool *pbClose)
{
    http_workarea *pstHttp = pstWork->pstHttp;
    *pbClose = true;
    if (std::strcmp(pstHttp->acContentType, TUNNEL_TYPE) != 0) {
        return 415;
    }
    if (pstHttp->ucKind != HTTP_KIND_NONE || pstHttp->acCookie[0] == '\0') {
        return 400;
    }
    // The partner must be the one unpaired GET of this cookie; a POST to a GET that already
    // has its POST, or a cookie held by anything else, is refused.
    int iPartner = 0;
    for (int i = RTSP_SERVER_CONN_FIRST; i < RTSP_SERVER_SLOTS; i++) {
        rtsp_workarea *pstOther = static_cast<rtsp_workarea *>(pstServer->astConn[i].pvOwner);
        if (pstServer->astConn[i].iSock < 0 || pstOther == nullptr || pstOther == pstWork ||
            pstOther->pstHttp == nullptr || std::strcmp(pstOther->pstHttp->acCookie, pstHttp->acCookie) != 0) {
            continue;
        }
        if (pstOther->pstHttp->ucKind != HTTP_KIND_GET || pstOther->pstHttp->ucPaired || iPartner != 0) {
            return 400;
        }
        iPartner = i;
    }
    if (iPartner == 0) {
        return 400;
    }
    rtsp_workarea *pstGet = static_cast<rtsp_workarea *>(pstServer->astConn[iPartner].pvOwner);
    int iSlot = rtsp_server_slot_of(pstServer, pstWork);
    pstHttp->ucKind = HTTP_KIND_POST;
    pstHttp->ucPaired = 1;
    pstGet->pstHttp->ucPaired = 1;
    pstServer->astIo[iSlot].iPartner = iPartner;
    pstServer->astIo[iPartner].iPartner = iSlot;
    pstHttp->pstReplyConn = http_server_reply_conn(pstServer, pstWork);
    *pbClose = false;
    return 0;
}

// --- reading ---------------------------------------------------------------------------------

// An HTTP request (not paired yet): optional X-REPLYSOCK lines ahead of the request line, the
// request line, header lines, the empty line.
static int http_parse(rtsp_server *pstServer, rtsp_workarea *pstWork, const char *pcMsg, int iLen)
{
    http_workarea *pstHttp = pstWork->pstHttp;
    rtsp_server_io *pstIo = &pstServer->astIo[rtsp_server_slot_of(pstServer, pstWork)];
    char acLine[RTSP_SERVER_LINE_MAX];
    http_workarea_init(pstHttp);
    int iPos = 0;
    int iLineLen;
    for (;;) {
        iLineLen = next_line(pcMsg, iLen, &iPos, acLine);
        if (iLineLen == 0) {
            return -102;
        }
        if (acLine[0] != 'x' && acLine[0] != 'X') {
            break;
        }
        if (pstIo->bLoopbackPeer) {
            if (http_header_parse(pstHttp, acLine, iLineLen) < 0 || pstHttp->pstReplyHolder == nullptr ||
                holder_resolve(pstServer, pstHttp->pstReplyHolder) == nullptr) {
                return -101;
            }
            pstHttp->pstReplyHolder->iFamily = holder_resolve(pstServer, pstHttp->pstReplyHolder)->iFamily;
        }
    }
    int iCode = http_request_parse(pstHttp, acLine, iLineLen);
    if (iCode < 0) {
        return iCode;
    }
    for (;;) {
        iLineLen = next_line(pcMsg, iLen, &iPos, acLine);
        if (iLineLen == 0) {
            return -102;
        }
        int iRet = http_header_parse(pstHttp, acLine, iLineLen);
        if (iRet == 0) {
            break;
        }
        if (iRet < 0) {
            return -102;
        }
    }
    // A reply socket named by a peer that is not on this host is not honoured.
    if (pstHttp->pstReplyHolder != nullptr &&
        (!pstIo->bLoopbackPeer || holder_resolve(pstServer, pstHttp->pstReplyHolder) == nullptr)) {
        rtsp_conn_destroy(pstHttp->pstReplyHolder);
        pstHttp->pstReplyHolder = nullptr;
    }
    return iCode;
}

// A '$' frame at the front of pucBuf re-sent on the channels of pstChannels' connection.
static int frame_resend(rtsp_server *pstServer, rtsp_workarea *pstChannels, uint8_t *pucBuf, int *piLen)
{
    int iMsgLen = 0;
    int iScan = rtsp_server_msg_scan(pucBuf, *piLen, &iMsgLen);
    if (iScan == RTSP_SERVER_MSG_NONE) {
        return HTTP_SERVER_NEED_MORE;
    }
    if (iScan != RTSP_SERVER_MSG_FRAME || pstChannels == nullptr) {
        return -1;
    }
    int iPayload = iMsgLen - RTSP_INTERLEAVED_HDR;
    int iSent = rtsp_server_udp_send(pstServer, pstChannels, pucBuf[1], pucBuf + RTSP_INTERLEAVED_HDR, iPayload);
    rtsp_server_consume(pucBuf, piLen, iMsgLen);
    return iSent == iPayload ? RTSP_METHOD_NO_REPLY : -1;
}

static bool base64_char(uint8_t ucChar)
{
    return std::isalnum(ucChar) || ucChar == '+' || ucChar == '/' || ucChar == '=';
}

// Decodes whole 4-character groups of the POST's raw input into its decoded stream. 0; -1 on
// a byte that is neither Base64 nor blank space. Stops at a plain '$' frame.
static int post_decode(rtsp_server_io *pstIo)
{
    if (pstIo->pucDec == nullptr) {
        pstIo->pucDec = static_cast<uint8_t *>(os_malloc(RTSP_SERVER_INBUF));
        if (pstIo->pucDec == nullptr) {
            return -1;
        }
    }
    int iPos = 0;
    while (iPos < pstIo->iInLen && pstIo->iDecLen + 3 < RTSP_SERVER_INBUF) {
        uint8_t ucFirst = pstIo->pucIn[iPos];
        if (ucFirst == '$') {
            break;
        }
        if (ucFirst == '\r' || ucFirst == '\n' || ucFirst == ' ' || ucFirst == '\t') {
            iPos++;
            continue;
        }
        char acGroup[4];
        int iGot = 0;
        int iScan = iPos;
        while (iGot < 4 && iScan < pstIo->iInLen) {
            uint8_t ucChar = pstIo->pucIn[iScan++];
            if (ucChar == '\r' || ucChar == '\n' || ucChar == ' ' || ucChar == '\t') {
                continue;
            }
            if (!base64_char(ucChar)) {
                return -1;
            }
            acGroup[iGot++] = static_cast<char>(ucChar);
        }
        if (iGot < 4) {
            break;   // the rest of the group is still on its way
        }
        unsigned char aucOut[4];
        int iOut = base64_dec(acGroup, 4, aucOut, sizeof(aucOut));
        if (iOut < 0 || acGroup[0] == '=' || acGroup[1] == '=') {
            return -1;
        }
        std::memcpy(pstIo->pucDec + pstIo->iDecLen, aucOut, static_cast<size_t>(iOut));
        pstIo->iDecLen += iOut;
        iPos = iScan;
    }
    rtsp_server_consume(pstIo->pucIn, &pstIo->iInLen, iPos);
    return 0;
}

int http_server_req_recv(rtsp_server *pstServer, rtsp_workarea *pstWork, rtsp_header_list *pstList)
{
    (void)pstList;   // the RTSP parse fills the work area's own list
    int iSlot = rtsp_server_slot_of(pstServer, pstWork);
    rtsp_server_io *pstIo = &pstServer->astIo[iSlot];
    http_workarea *pstHttp = pstWork->pstHttp;
    if (pstIo->iInLen == 0 && (pstHttp->ucKind != HTTP_KIND_POST || pstIo->iDecLen == 0)) {
        return HTTP_SERVER_NEED_MORE;
    }
    if (!pstHttp->ucPaired) {
        int iMsgLen = 0;
        // An HTTP request never starts with '$'; scan it as text.
        if (pstIo->pucIn[0] == '$') {
            return -102;
        }
        int iScan = rtsp_server_msg_scan(pstIo->pucIn, pstIo->iInLen, &iMsgLen);
        if (iScan == RTSP_SERVER_MSG_NONE) {
            return pstIo->iInLen >= RTSP_SERVER_INBUF ? -105 : HTTP_SERVER_NEED_MORE;
        }
        if (iScan != RTSP_SERVER_MSG_TEXT) {
            return -105;
        }
        int iCode = http_parse(pstServer, pstWork, reinterpret_cast<const char *>(pstIo->pucIn), iMsgLen);
        rtsp_server_consume(pstIo->pucIn, &pstIo->iInLen, iMsgLen);
        return iCode;
    }
    if (pstHttp->ucKind == HTTP_KIND_GET) {
        // The GET side carries replies and media to the client; from the client only '$'
        // frames (RTCP) matter here, on the POST partner's channels. Text is ignored.
        if (pstIo->pucIn[0] != '$') {
            const void *pvDollar = std::memchr(pstIo->pucIn, '$', static_cast<size_t>(pstIo->iInLen));
            int iDrop = pvDollar == nullptr ? pstIo->iInLen : static_cast<int>(static_cast<const uint8_t *>(pvDollar) - pstIo->pucIn);
            rtsp_server_consume(pstIo->pucIn, &pstIo->iInLen, iDrop);
            return RTSP_METHOD_NO_REPLY;
        }
        rtsp_workarea *pstPost = static_cast<rtsp_workarea *>(pstServer->astConn[pstIo->iPartner].pvOwner);
        return frame_resend(pstServer, pstIo->iPartner > 0 ? pstPost : nullptr, pstIo->pucIn, &pstIo->iInLen);
    }
    // Paired POST: Base64 text carrying requests (and possibly '$' frames), or plain frames.
    if (pstIo->iInLen > 0 && pstIo->pucIn[0] == '$') {
        return frame_resend(pstServer, pstWork, pstIo->pucIn, &pstIo->iInLen);
    }
    if (post_decode(pstIo) < 0) {
        return -102;
    }
    int iMsgLen = 0;
    int iScan = rtsp_server_msg_scan(pstIo->pucDec, pstIo->iDecLen, &iMsgLen);
    switch (iScan) {
    case RTSP_SERVER_MSG_NONE:
        if (pstIo->iDecLen + 3 >= RTSP_SERVER_INBUF) {
            return -6;
        }
        // A plain frame may follow Base64 text that ended on a group boundary.
        if (pstIo->iInLen > 0 && pstIo->pucIn[0] == '$') {
            return frame_resend(pstServer, pstWork, pstIo->pucIn, &pstIo->iInLen);
        }
        return HTTP_SERVER_NEED_MORE;
    case RTSP_SERVER_MSG_FRAME:
        return frame_resend(pstServer, pstWork, pstIo->pucDec, &pstIo->iDecLen);
    case RTSP_SERVER_MSG_TEXT:
        // Consumed once served, like a plain connection's request (rtsp_thread).
        pstIo->iHeldLen = iMsgLen;
        pstIo->bHeldDec = true;
        return rtsp_server_req_parse(pstWork, reinterpret_cast<const char *>(pstIo->pucDec), iMsgLen);
    default:
        return -6;
    }
}
