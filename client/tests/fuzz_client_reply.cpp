// Fuzz target: the client engine reading a server's replies. The first byte picks the request
// (DESCRIBE, SETUP, PLAY, OPTIONS, the tunnel's GET) and whether a session id is held; the rest
// is what the server sends before closing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "http_client.h"
#include "rtsp_client.h"
#include "wrapper_sys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static const bool bInit = os_cre_disp() == 0;
    (void)bInit;
    if (ulSize < 1 || ulSize > 65536) {
        return 0;
    }
    int aiPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiPair) != 0) {
        abort();
    }
    int iBuf = 1 << 20;
    setsockopt(aiPair[1], SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof(iBuf));
    setsockopt(aiPair[0], SOL_SOCKET, SO_RCVBUF, &iBuf, sizeof(iBuf));
    const uint8_t ucPick = pucData[0];
    if (write(aiPair[1], pucData + 1, ulSize - 1) != static_cast<ssize_t>(ulSize - 1)) {
        abort();
    }
    shutdown(aiPair[1], SHUT_WR);   // the end of the input is the server closing
    rtsp_conn *pstConn = rtsp_conn_create(aiPair[0], AF_INET6, ucPick & 0x80 ? 3 : 0);
    rtsp_client *pstClient = rtsp_client_alloc(RTSP_CLIENT_KIND_UDP, pstConn, "fe80::1", nullptr);
    if (pstConn == nullptr || pstClient == nullptr) {
        abort();
    }
    rtsp_set_auth(pstClient, "user", "password");
    if (ucPick & 0x40) {
        pstClient->stWork.acSessionId[0] = 'S';
    }
    char acBase[256], acType[64], acBody[4097], acDest[65], acPublic[64];
    int iLen = 0, iPort = 5000, iChannel = 0, iTtl = 0, iTimeout = 0;
    switch (ucPick % 6) {
    case 0:
        rtsp_describe(pstClient, "rtsp://h/a", acBase, acType, &iLen, acBody);
        break;
    case 1:
        rtsp_setup(pstClient, "rtsp://h/a/t", &iPort, acDest, &iChannel, &iTtl, &iTimeout);
        rtsp_get_rtp_info(pstClient, "rtsp://h/a/t");
        break;
    case 2:
        rtsp_play(pstClient, "rtsp://h/a");
        rtsp_get_rtp_info(pstClient, "rtsp://h/a/trackID=1");
        break;
    case 3:
        rtsp_options(pstClient, "rtsp://h/a", acPublic, sizeof(acPublic));
        break;
    case 4:
        rtsp_teardown(pstClient, "rtsp://h/a");
        break;
    default:
        pstClient->iKind = RTSP_CLIENT_KIND_TUNNEL;
        pstClient->pstGetConn = pstConn;
        pstClient->stWork.pstHttp = static_cast<http_workarea *>(os_malloc(sizeof(http_workarea)));
        http_get(pstClient, "/a");
        break;
    }
    rtsp_client_free(pstClient);
    rtsp_conn_destroy(pstConn);
    close(aiPair[0]);
    close(aiPair[1]);
    return 0;
}
