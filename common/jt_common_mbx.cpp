// Loopback mailboxes over the OS layer's mailbox send and receive. The OS layer drops
// datagrams that do not come from the mailbox's own address, so no other local process can
// post "play" or "stop" into a sender thread. No state, no lock.
#include "jt_common_mbx.h"

#include "jt_common_debug.h"
#include "os_socket.h"

int jt_iCommonMbxCreate(unsigned short usPort)
{
    int iSock = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    if (iSock < 0) {
        JT_ERR("[socket:%d]", iSock);
        return -1;
    }
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(usPort);
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) < 0) {
        os_sock_close(iSock);
        return -1;   // port taken: the caller walks its range, so no line here
    }
    return iSock;
}

int jt_iCommonMbxSend(int iMbx, const void *pvData, int iLen)
{
    if (pvData == nullptr || iLen <= 0) {
        return -1;
    }
    return os_snd_mbx(iMbx, pvData, iLen);
}

int jt_iCommonMbxRecv(int iMbx, void *pvBuf, int iSize)
{
    if (pvBuf == nullptr || iSize <= 0) {
        return -1;
    }
    return os_rcv_mbx(iMbx, pvBuf, iSize);
}

int jt_iCommonMbxDestroy(int iMbx)
{
    return os_del_mbx(iMbx);
}
