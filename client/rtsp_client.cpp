// RTSP client engine, request layer (see rtsp_client.h): composing and sending requests,
// reading replies, the 401 retry and the session id.
#include "rtsp_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "base64.h"
#include "rtsp_server.h"   // ipv6_mcast_hoplimit
#include "wrapper_sys.h"

// Bytes of a request that still fit the Base64 buffer of the tunnel with the NUL.
#define RTSP_CLIENT_B64_MAX 1533

// --- life ------------------------------------------------------------------------------

rtsp_client *rtsp_client_alloc(int iKind, rtsp_conn *pstConn, const char *pcNumericHost,
                               const rtsp_client_stop *pstStop)
{
    // The block is raw storage, so the work area is constructed in place below and
    // rtsp_client_free must run its destructor by hand. The queues and header lists have to be
    // initialised before anything walks or clears them. On failure pstConn is untouched and still
    // belongs to the caller.
    auto *pstClient = static_cast<rtsp_client *>(os_malloc(sizeof(rtsp_client)));
    if (pstClient == nullptr) {
        return nullptr;
    }
    new (&pstClient->stWork) rtsp_workarea{};
    rtsp_workarea *pstWork = &pstClient->stWork;
    queue_init(&pstWork->stStreams);
    queue_init(&pstWork->stRtpInfo);
    rtsp_header_init(&pstWork->stRecvHeaders);
    rtsp_header_init(&pstWork->stExtraHeaders);
    rtsp_workarea_init(pstWork);
    pstWork->pstConn = pstConn;
    pstWork->iCSeq = 1;
    pstWork->ucMulticast = 0;
    // Kept as the fallback media address: rtsp_setup uses it when the Transport reply names no
    // source.
    std::snprintf(pstWork->acPeerAddr, sizeof(pstWork->acPeerAddr), "%s", pcNumericHost);
    pstClient->iKind = iKind;
    pstClient->iReplyTimeoutMs = RTSP_CLIENT_RECV_TIMEOUT_MS;
    if (pstStop != nullptr) {
        // The stop description is copied, so the caller's struct need not outlive this call.
        pstClient->stStop = *pstStop;
    }
    return pstClient;
}

// Frees what the client holds but closes no connection; rtsp_client_destroy does that first. The
// lists go before the destructor, and the destructor before the block itself.
void rtsp_client_free(rtsp_client *pstClient)
{
    if (pstClient == nullptr) {
        return;
    }
    rtsp_workarea *pstWork = &pstClient->stWork;
    rtsp_rtp_info_clear(pstWork);
    rtsp_header_destroy(&pstWork->stRecvHeaders);
    rtsp_header_destroy(&pstWork->stExtraHeaders);
    os_free(pstWork->pstHttp);
    // The block held the password: overwrite it before the memory goes back.
    os_secure_zero(&pstWork->stAuth, sizeof(pstWork->stAuth));
    pstWork->~rtsp_workarea();
    os_free(pstClient);
}

// Opens the connection and wraps it in a client of the UDP kind, which sends requests and reads
// replies on that one connection.
rtsp_client *rtsp_client_create(const char *pcHost, int iPort, const rtsp_client_stop *pstStop)
{
    char acHost[RTSP_CLIENT_HOST_MAX];
    // snprintf returns the full length it needed, so a host that would be cut short is refused
    // instead of being opened under a truncated name.
    if (pcHost == nullptr || std::snprintf(acHost, sizeof(acHost), "%s", pcHost) >= static_cast<int>(sizeof(acHost))) {
        return nullptr;
    }
    rtsp_conn *pstConn = rtsp_client_open(acHost, iPort, pstStop);
    if (pstConn == nullptr) {
        return nullptr;
    }
    rtsp_client *pstClient = rtsp_client_alloc(RTSP_CLIENT_KIND_UDP, pstConn, acHost, pstStop);
    if (pstClient == nullptr) {
        // Without a client nobody else owns the connection, so it is closed here.
        rtsp_client_close(pstConn);
    }
    return pstClient;
}

// The connection pointer lives inside the client, so it must be closed before the client is freed.
void rtsp_client_destroy(rtsp_client *pstClient)
{
    if (pstClient == nullptr) {
        return;
    }
    rtsp_client_close(pstClient->stWork.pstConn);
    rtsp_client_free(pstClient);
}

// Stores the credentials for later requests; nothing is sent. Lengths and the Basic encoding are
// checked first, so a refusal leaves the stored user and password as they were.
int rtsp_set_auth(rtsp_client *pstClient, const char *pcUser, const char *pcPassword)
{
    if (pstClient == nullptr || pcUser == nullptr || pcPassword == nullptr) {
        return -1;
    }
    rtsp_auth_info *pstAuth = &pstClient->stWork.stAuth;
    if (std::strlen(pcUser) >= sizeof(pstAuth->acUser) || std::strlen(pcPassword) >= sizeof(pstAuth->acPassword) ||
        rtsp_auth_basic_base64enc(pstAuth->acBasic, pcUser, pcPassword) != 0) {
        return -1;
    }
    std::strcpy(pstAuth->acUser, pcUser);
    std::strcpy(pstAuth->acPassword, pcPassword);
    return 0;
}

// The UDP kind gets its replies where it sends its requests; the other kinds read them from
// pstReplyConn. Every reply read in this file, head or body, goes through this choice.
rtsp_conn *rtsp_client_reply_conn(rtsp_client *pstClient)
{
    return pstClient->iKind == RTSP_CLIENT_KIND_UDP ? pstClient->stWork.pstConn : pstClient->stWork.pstReplyConn;
}

// --- composing and sending ---------------------------------------------------------------

struct request_text {
    char ac[RTSP_CLIENT_LINE_MAX];
    int iLen;
    // Sticky: once a piece did not fit, add() ignores all later ones. compose() can therefore
    // append without checking each step and test the flag once at the end, and a request with a
    // gap in it is never sent.
    bool bFull;
};

static void add(request_text *pstReq, const char *pcFormat, ...) __attribute__((format(printf, 2, 3)));
static void add(request_text *pstReq, const char *pcFormat, ...)
{
    if (pstReq->bFull) {
        return;
    }
    va_list ap;
    va_start(ap, pcFormat);
    int iRoom = static_cast<int>(sizeof(pstReq->ac)) - pstReq->iLen;
    int iRet = std::vsnprintf(pstReq->ac + pstReq->iLen, static_cast<size_t>(iRoom), pcFormat, ap);
    va_end(ap);
    // A result equal to the room is already too long, because the NUL needs a byte: with 10 bytes
    // left, 9 characters fit and 10 do not. iLen stays at the last complete piece.
    if (iRet < 0 || iRet >= iRoom) {
        pstReq->bFull = true;
        return;
    }
    pstReq->iLen += iRet;
}

// The URL as sent. Inside the tunnel a URL given with the "http://" scheme goes out as
// "rtsp://" (same host, port and path): RFC 2326 requests name RTSP URLs, and GStreamer's
// server answers "DESCRIBE http://..." with 400.
static const char *wire_url(const rtsp_client *pstClient, const char *pcUrl, char *pcOut, size_t ulSize)
{
    // The result is either pcUrl itself or pcOut, so both must outlive its use.
    if (pstClient->iKind != RTSP_CLIENT_KIND_TUNNEL || strncasecmp(pcUrl, "http://", 7) != 0) {
        return pcUrl;
    }
    if (std::snprintf(pcOut, ulSize, "rtsp://%s", pcUrl + 7) >= static_cast<int>(ulSize)) {
        return nullptr;
    }
    return pcOut;
}

// Builds the request in pstReq; -17 when it does not fit.
static int compose(rtsp_client *pstClient, int iMethod, const char *pcUrl, const char *pcTransport,
                   request_text *pstReq)
{
    rtsp_workarea *pstWork = &pstClient->stWork;
    pstReq->iLen = 0;
    pstReq->bFull = false;
    add(pstReq, "%s %s RTSP/1.0\r\nCSeq: %d\r\n", rtsp_auth_method_name(iMethod), pcUrl, pstWork->iCSeq);
    // The session id exists only after a successful SETUP, so the first SETUP goes out without
    // this line.
    if (iMethod != RTSP_METHOD_DESCRIBE && iMethod != RTSP_METHOD_OPTIONS && pstWork->acSessionId[0] != '\0') {
        add(pstReq, "Session: %s\r\n", pstWork->acSessionId);
    }
    if (iMethod == RTSP_METHOD_DESCRIBE) {
        add(pstReq, "Accept: application/sdp\r\n");
    } else if (pcTransport != nullptr) {
        // pcTransport must bring its own line end, as the texts built in rtsp_setup do.
        add(pstReq, "%s", pcTransport);
    }
    add(pstReq, "User-Agent: %s\r\n", OS_PRODUCT_TOKEN);
    char acAuth[RTSP_CLIENT_LINE_MAX];
    int iAuthLen = sizeof(acAuth);
    // Gets the same URL as the request line, because a Digest response is computed over the URI
    // and the server would refuse a mismatch. On a nonzero result the request simply goes out
    // without the header.
    if (rtsp_auth_authorization_header_create(&pstWork->stAuth, pcUrl, iMethod, acAuth, &iAuthLen) == 0) {
        add(pstReq, "%s", acAuth);
    }
    os_secure_zero(acAuth, sizeof(acAuth));
    if (!pstReq->bFull) {
        int iRoom = static_cast<int>(sizeof(pstReq->ac)) - pstReq->iLen;
        // This call writes straight into the buffer, bypassing add(), so the room, the length and
        // the full flag are kept by hand here.
        int iRet = rtsp_header_make_lines(&pstWork->stExtraHeaders, pstReq->ac + pstReq->iLen, iRoom);
        if (iRet < 0) {
            pstReq->bFull = true;
        } else {
            pstReq->iLen += iRet;
        }
    }
    // The empty line that ends the header block; without it the server would keep waiting for more
    // headers.
    add(pstReq, "\r\n");
    return pstReq->bFull ? RTSP_CLIENT_ENOMEM : 0;
}

// Sends the request whole on the request connection (Base64 inside the tunnel). The reply's
// time limit runs from here, however slowly its bytes then come.
static int send_request(rtsp_client *pstClient, const request_text *pstReq)
{
    rtsp_conn *pstConn = pstClient->stWork.pstConn;
    // Set once per request and then used for the status line, the headers and the body, so a
    // server that sends one byte at a time cannot stretch the limit.
    pstClient->llReplyDeadlineUs = rtsp_client_deadline(pstClient->iReplyTimeoutMs);
    if (pstClient->iKind != RTSP_CLIENT_KIND_TUNNEL) {
        return sendbuf(pstConn, pstReq->ac, pstReq->iLen) == pstReq->iLen ? 0 : RTSP_CLIENT_ECONN;
    }
    // Base64 turns 3 bytes into 4 characters: 1533 bytes are 511 groups, hence 2044 characters
    // plus the NUL. A longer request is refused before anything is sent.
    if (pstReq->iLen > RTSP_CLIENT_B64_MAX) {
        return RTSP_CLIENT_ENOMEM;
    }
    char acB64[RTSP_CLIENT_LINE_MAX];
    // Stops the build if the limit or the line size is changed so that they no longer match.
    static_assert(BASE64_ENC_LEN(RTSP_CLIENT_B64_MAX) <= RTSP_CLIENT_LINE_MAX, "Base64 room");
    int iLen = base64_enc(reinterpret_cast<const unsigned char *>(pstReq->ac), pstReq->iLen, acB64);
    if (iLen <= 0) {
        return RTSP_CLIENT_ENOMEM;
    }
    // A short write counts as a lost connection, since the server would hold only part of a
    // request.
    return sendbuf(pstConn, acB64, iLen) == iLen ? 0 : RTSP_CLIENT_ECONN;
}

// --- replies -----------------------------------------------------------------------------

int rtsp_reply(rtsp_client *pstClient)
{
    // Reads the status line and the headers up to the empty line, and leaves any body on the
    // connection. The caller must take iContentLength bytes from it before the next reply is read.
    // The deadline must already have been set by send_request().
    rtsp_workarea *pstWork = &pstClient->stWork;
    rtsp_conn *pstConn = rtsp_client_reply_conn(pstClient);
    rtsp_workarea_init(pstWork);
    // Cleared so that a reply without this header does not hand out the base of an earlier one.
    pstWork->acContentBase[0] = '\0';
    char acLine[RTSP_CLIENT_LINE_MAX];
    int iLen = rtsp_client_recvline(pstConn, acLine, sizeof(acLine), &pstClient->stStop, pstClient->llReplyDeadlineUs);
    if (iLen < 0) {
        return iLen == -2 ? RTSP_CLIENT_ELINE : RTSP_CLIENT_ECONN;
    }
    int iStatus = rtsp_reply_parse(pstWork, acLine, iLen);
    if (iStatus < 0) {
        return iStatus;
    }
    // Drops the headers of the previous reply before those of this one are collected in the same
    // list.
    rtsp_header_destroy(&pstWork->stRecvHeaders);
    // The header parser stores a CSeq header into the same field the client counts in; the
    // count is ours, whatever the reply echoes.
    const int iCSeq = pstWork->iCSeq;
    int iRet = 1;
    // A positive result asks for another line, 0 ends the headers, and each negative one becomes
    // an error code of the client.
    while (iRet != 0) {
        iLen = rtsp_client_recvline(pstConn, acLine, sizeof(acLine), &pstClient->stStop, pstClient->llReplyDeadlineUs);
        if (iLen < 0) {
            return iLen == -2 ? RTSP_CLIENT_ELINE : RTSP_CLIENT_ECONN;
        }
        iRet = rtsp_header_parse(pstWork, acLine, iLen, &pstWork->stRecvHeaders);
        pstWork->iCSeq = iCSeq;
        if (iRet == -1) {
            return RTSP_CLIENT_ESTATUS;
        }
        if (iRet == -2) {
            return RTSP_CLIENT_EHEADER;
        }
        if (iRet < 0) {
            return RTSP_CLIENT_ENOMEM;
        }
    }
    // The number advances only for a status below 400. A request sent with CSeq 3 and answered 401
    // is repeated with 3; after the 200 the next request carries 4.
    if (iStatus < 400) {
        pstWork->iCSeq++;
    }
    return iStatus;
}

// Sends the request and reads its reply, once more after a 401 (the challenge has then set
// up the credentials kind, so the second request carries Authorization with the same CSeq).
// The reply's body is read and dropped, except for a 2xx DESCRIBE whose caller reads it.
static int request(rtsp_client *pstClient, int iMethod, const char *pcUrl, const char *pcTransport)
{
    if (pstClient == nullptr || pcUrl == nullptr) {
        return -1;
    }
    // Lives for the whole function because pcWire may point into it during both tries.
    char acUrl[RTSP_URL_MAX + 8];
    const char *pcWire = wire_url(pstClient, pcUrl, acUrl, sizeof(acUrl));
    if (pcWire == nullptr) {
        return RTSP_CLIENT_ENOMEM;
    }
    int iStatus = 0;
    for (int iTry = 0; iTry < 2; iTry++) {
        auto *pstReq = static_cast<request_text *>(os_malloc(sizeof(request_text)));
        if (pstReq == nullptr) {
            return RTSP_CLIENT_ENOMEM;
        }
        // Composed anew on each pass, because Authorization depends on what the 401 left in
        // stAuth.
        int iRet = compose(pstClient, iMethod, pcWire, pcTransport, pstReq);
        if (iRet == 0) {
            iRet = send_request(pstClient, pstReq);
        }
        os_secure_zero(pstReq, sizeof(*pstReq));   // may hold a Basic credential
        os_free(pstReq);
        if (iRet != 0) {
            return iRet;
        }
        iStatus = rtsp_reply(pstClient);
        if (iStatus < 0) {
            return iStatus;
        }
        bool bKeepBody = iMethod == RTSP_METHOD_DESCRIBE && iStatus >= 200 && iStatus < 300;
        int iBody = pstClient->stWork.iContentLength;
        // An unread body would be taken for the status line of the next reply on this connection.
        // This covers the 401 as well, whose body has to be gone before the second try.
        if (!bKeepBody && iBody > 0 &&
            rtsp_client_recvbuf(rtsp_client_reply_conn(pstClient), nullptr, iBody, &pstClient->stStop,
                                pstClient->llReplyDeadlineUs) != iBody) {
            return RTSP_CLIENT_ECONN;
        }
        // Any status but 401 ends the loop. A second 401 uses up the tries and is returned to the
        // caller like any other status.
        if (iStatus != 401) {
            break;
        }
    }
    return iStatus;
}

static bool ok_2xx(int iStatus)
{
    return iStatus >= 200 && iStatus < 300;
}

// A reply without Session is no mismatch (GStreamer answers SET_PARAMETER without it); only
// another id is.
static bool session_differs(const rtsp_workarea *pstWork)
{
    // Compares the id kept since SETUP with the one in the latest reply; as long as either is
    // empty there is nothing to compare.
    return pstWork->acSessionId[0] != '\0' && pstWork->acSession[0] != '\0' &&
           std::strcmp(pstWork->acSessionId, pstWork->acSession) != 0;
}

// --- requests ----------------------------------------------------------------------------

int rtsp_describe(rtsp_client *pstClient, const char *pcUrl, char *pcContentBase, char *pcContentType, int *piLength,
                  char *pcBody)
{
    if (pcContentBase == nullptr || pcContentType == nullptr || piLength == nullptr || pcBody == nullptr) {
        return -1;
    }
    int iStatus = request(pstClient, RTSP_METHOD_DESCRIBE, pcUrl, nullptr);
    // This test also guards the accesses below: for a NULL client request() returns -1, and the
    // function leaves here.
    if (!ok_2xx(iStatus)) {
        return iStatus;
    }
    rtsp_workarea *pstWork = &pstClient->stWork;
    // The sizes are fixed by the interface, so the caller's buffers must be at least
    // RTSP_CLIENT_CONTENT_BASE and RTSP_CLIENT_CONTENT_TYPE bytes, and pcBody
    // RTSP_CLIENT_BODY_MAX.
    std::snprintf(pcContentBase, RTSP_CLIENT_CONTENT_BASE, "%s", pstWork->acContentBase);
    std::snprintf(pcContentType, RTSP_CLIENT_CONTENT_TYPE, "%s", pstWork->acContentType);
    *piLength = pstWork->iContentLength;
    if (pstWork->iContentLength > 0) {
        // Checked before the read, because the length comes from the server and pcBody has a fixed
        // size.
        if (pstWork->iContentLength > RTSP_CLIENT_BODY_MAX) {
            return RTSP_CLIENT_EBODY;
        }
        if (rtsp_client_recvbuf(rtsp_client_reply_conn(pstClient), pcBody, pstWork->iContentLength,
                                &pstClient->stStop, pstClient->llReplyDeadlineUs) != pstWork->iContentLength) {
            return RTSP_CLIENT_ECONN;
        }
    }
    return iStatus;
}

int rtsp_setup(rtsp_client *pstClient, const char *pcUrl, int *piPort, char *pcDest, int *piChannel, int *piTtl,
               int *piTimeout)
{
    // piPort and piChannel work both ways: they carry the wanted port or channel in and the
    // negotiated values out. The outputs are written only after a 2xx reply whose session matches.
    if (pstClient == nullptr || piPort == nullptr || pcDest == nullptr || piChannel == nullptr || piTtl == nullptr ||
        piTimeout == nullptr) {
        return -1;
    }
    rtsp_workarea *pstWork = &pstClient->stWork;
    char acTransport[128];
    // The three forms: channel 0 asks for "interleaved=0-1", port 5004 for
    // "client_port=5004-5005", the second number being RTCP's. Multicast is asked for only when an
    // earlier SETUP of this client was answered with it.
    if (pstClient->iKind != RTSP_CLIENT_KIND_UDP) {
        unsigned uChannel = static_cast<unsigned>(*piChannel) & 0xff;
        std::snprintf(acTransport, sizeof(acTransport), "Transport: RTP/AVP/TCP;unicast;interleaved=%u-%u\r\n",
                      uChannel, uChannel + 1);
    } else if (pstWork->ucMulticast) {
        std::snprintf(acTransport, sizeof(acTransport), "Transport: RTP/AVP;multicast;\r\n");
    } else {
        unsigned uPort = static_cast<unsigned>(*piPort) & 0xffff;
        std::snprintf(acTransport, sizeof(acTransport), "Transport: RTP/AVP;unicast;client_port=%u-%u\r\n", uPort,
                      uPort + 1);
    }
    int iStatus = request(pstClient, RTSP_METHOD_SETUP, pcUrl, acTransport);
    if (!ok_2xx(iStatus)) {
        return iStatus;
    }
    if (session_differs(pstWork)) {
        return RTSP_CLIENT_ESESSION;
    }
    // The first SETUP fixes the session id, and later requests send it and are checked against it.
    // The copy takes sizeof(acSessionId) bytes, so acSession must be at least that large.
    if (pstWork->acSessionId[0] == '\0') {
        std::memcpy(pstWork->acSessionId, pstWork->acSession, sizeof(pstWork->acSessionId));
    }
    // Remembers the server's choice, so that the SETUP of a further media asks for the same kind
    // of transport.
    pstWork->ucMulticast = pstWork->ucTransMulticast;
    const char *pcAddr;
    // With multicast the port and the group address come from the server and replace what the
    // caller proposed. With unicast the address is the named source, or else the peer of the
    // connection, and the TTL is 0.
    if (pstWork->ucTransMulticast) {
        *piPort = pstWork->usPort;
        *piChannel = pstWork->usPort;
        pcAddr = pstWork->acDestination;
        *piTtl = pstWork->pstConn->iFamily == AF_INET ? pstWork->iTtl : ipv6_mcast_hoplimit;
    } else {
        if (pstClient->iKind == RTSP_CLIENT_KIND_UDP) {
            *piPort = pstWork->usClientPort;
            *piChannel = pstWork->usServerPort;
        } else {
            *piPort = 0;
            *piChannel = pstWork->usClientPort;
        }
        pcAddr = pstWork->acSource[0] != '\0' ? pstWork->acSource : pstWork->acPeerAddr;
        *piTtl = 0;
    }
    *piTimeout = pstWork->iSessionTimeoutRecv;
    char acZone[16] = "";
    getinterface(pstWork->pstConn, acZone);
    // acZone starts empty, so the address stays as it is when no zone is filled in. A result that
    // does not fit is emptied, so that no cut address can be used by mistake.
    if (std::snprintf(pcDest, RTSP_CLIENT_DEST_MAX, "%s%s", pcAddr, acZone) >= RTSP_CLIENT_DEST_MAX) {
        pcDest[0] = '\0';
        return RTSP_CLIENT_ENOMEM;
    }
    return iStatus;
}

// PLAY, SET_PARAMETER and TEARDOWN: the request, then the session check after a 2xx.
static int session_request(rtsp_client *pstClient, int iMethod, const char *pcUrl)
{
    int iStatus = request(pstClient, iMethod, pcUrl, nullptr);
    // The 2xx test comes first on purpose: it also keeps a NULL client, for which request()
    // returned -1, from being dereferenced.
    if (ok_2xx(iStatus) && session_differs(&pstClient->stWork)) {
        return RTSP_CLIENT_ESESSION;
    }
    return iStatus;
}

int rtsp_play(rtsp_client *pstClient, const char *pcUrl)
{
    return session_request(pstClient, RTSP_METHOD_PLAY, pcUrl);
}

int rtsp_set_parameter(rtsp_client *pstClient, const char *pcUrl)
{
    return session_request(pstClient, RTSP_METHOD_SET_PARAMETER, pcUrl);
}

int rtsp_teardown(rtsp_client *pstClient, const char *pcUrl)
{
    return session_request(pstClient, RTSP_METHOD_TEARDOWN, pcUrl);
}

int rtsp_options(rtsp_client *pstClient, const char *pcUrl, char *pcPublic, int iSize)
{
    if (pstClient == nullptr || pcUrl == nullptr || pcPublic == nullptr || iSize < 0) {
        return -1;
    }
    int iStatus = request(pstClient, RTSP_METHOD_OPTIONS, pcUrl, nullptr);
    if (!ok_2xx(iStatus)) {
        return iStatus;
    }
    // iSize counts the NUL: a list of 20 characters needs 21 bytes. The request has been answered
    // by then, so RTSP_CLIENT_ETEXT concerns only the caller's buffer.
    if (std::strlen(pstClient->stWork.acPublic) >= static_cast<size_t>(iSize)) {
        return RTSP_CLIENT_ETEXT;
    }
    std::strcpy(pcPublic, pstClient->stWork.acPublic);
    return iStatus;
}

const rtsp_rtp_info *rtsp_get_rtp_info(rtsp_client *pstClient, const char *pcUrl)
{
    if (pstClient == nullptr || pcUrl == nullptr) {
        return nullptr;
    }
    // Returns the first match in list order. The entry stays owned by the client, so the pointer
    // is dead once the list is cleared, at the latest in rtsp_client_free.
    for (queue_node *pstNode = pstClient->stWork.stRtpInfo.first; pstNode != nullptr; pstNode = pstNode->next) {
        // This cast needs the queue node to be the first member of rtsp_rtp_info.
        const auto *pstInfo = reinterpret_cast<const rtsp_rtp_info *>(pstNode);
        bool bUrlShorter = std::strlen(pstInfo->acUrl) <= std::strlen(pcUrl);
        const char *pcLong = bUrlShorter ? pcUrl : pstInfo->acUrl;
        const char *pcShort = bUrlShorter ? pstInfo->acUrl : pcUrl;
        if (pcShort[0] != '\0' && std::strstr(pcLong, pcShort) != nullptr) {
            return pstInfo;
        }
    }
    return nullptr;
}
