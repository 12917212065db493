// RTSP line and frame I/O over one TCP connection. See rtsp_net.h for the locking rules: the
// reader is the connection's one serving thread; every send holds the send lock for the whole
// message and marks the connection failed when the message could not be written whole.
#include "rtsp_net.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base64.h"
#include "net_common.h"
#include "os_socket.h"
#include "wrapper_sys.h"

rtsp_conn *rtsp_conn_create(int iSock, int iFamily, uint32_t ulScopeId)
{
    void *pvMem = os_malloc(sizeof(rtsp_conn));
    if (pvMem == nullptr) {
        return nullptr;
    }
    rtsp_conn *pstConn = new (pvMem) rtsp_conn;
    pstConn->iSock = iSock;
    pstConn->iFamily = iFamily;
    pstConn->ulScopeId = ulScopeId;
    pstConn->pvOwner = nullptr;
    pstConn->iFailed.store(0);
    pstConn->pstSendLock = static_cast<os_lock_t *>(os_malloc(sizeof(os_lock_t)));
    if (pstConn->pstSendLock == nullptr || os_cre_lock(pstConn->pstSendLock) != 0) {
        os_free(pstConn->pstSendLock);
        pstConn->~rtsp_conn();
        os_free(pstConn);
        return nullptr;
    }
    return pstConn;
}

void rtsp_conn_destroy(rtsp_conn *pstConn)
{
    if (pstConn == nullptr) {
        return;
    }
    if (pstConn->pstSendLock != nullptr) {
        os_del_lock(pstConn->pstSendLock);
        os_free(pstConn->pstSendLock);
    }
    pstConn->~rtsp_conn();
    os_free(pstConn);
}

// One recv that retries on EINTR; 0 closed, < 0 failed, else bytes read.
static int conn_recv(rtsp_conn *pstConn, void *pvBuf, int iLen)
{
    for (;;) {
        ssize_t lRet = os_sock_recv(pstConn->iSock, pvBuf, static_cast<size_t>(iLen), 0);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<int>(lRet);
    }
}

int recvline(rtsp_conn *pstConn, char *pcBuf, int iSize)
{
    if (pstConn == nullptr || pcBuf == nullptr) {
        return -1;
    }
    if (iSize <= 0) {
        return -2;
    }
    int iLen = 0;
    while (iLen < iSize - 1) {
        if (conn_recv(pstConn, pcBuf + iLen, 1) != 1) {
            return -1;
        }
        iLen++;
        if (pcBuf[iLen - 1] == '\n') {
            pcBuf[iLen] = '\0';
            return iLen;
        }
    }
    pcBuf[iLen] = '\0';
    return -2;
}

int recvbuf(rtsp_conn *pstConn, void *pvBuf, int iLen)
{
    if (pstConn == nullptr || pvBuf == nullptr || iLen < 0) {
        return -1;
    }
    auto *pucBuf = static_cast<unsigned char *>(pvBuf);
    int iGot = 0;
    while (iGot < iLen) {
        int iRet = conn_recv(pstConn, pucBuf + iGot, iLen - iGot);
        if (iRet <= 0) {
            return iRet;
        }
        iGot += iRet;
    }
    return iLen;
}

int recvinterleaved(rtsp_conn *pstConn, unsigned char *pucBuf, int iMaxPayload, int *piLen)
{
    if (pstConn == nullptr || pucBuf == nullptr || piLen == nullptr || iMaxPayload < 0) {
        return -1;
    }
    if (conn_recv(pstConn, pucBuf, 1) != 1) {
        return -1;
    }
    if (pucBuf[0] != '$') {
        *piLen = 1;
        return 1;
    }
    if (recvbuf(pstConn, pucBuf + 1, 3) != 3) {
        return -1;
    }
    int iPayload = (pucBuf[2] << 8) | pucBuf[3];
    if (iPayload > iMaxPayload) {
        return -1;
    }
    if (recvbuf(pstConn, pucBuf + RTSP_INTERLEAVED_HDR, iPayload) != iPayload) {
        return -1;
    }
    *piLen = iPayload;
    return 0;
}

int recvbase64line(rtsp_conn *pstConn, char *pcLine, int iSize, char *pcRest, int *piRest)
{
    if (pstConn == nullptr || pcLine == nullptr || pcRest == nullptr || piRest == nullptr || iSize <= 0 ||
        *piRest < 3) {
        return -1;
    }
    int iLen = 0;
    // Every group of a well-formed stream yields at least one byte; a peer sending groups that
    // decode to nothing ("====") would otherwise keep the reader here for ever.
    for (int iGroups = 0; iGroups < iSize; iGroups++) {
        char acGroup[4];
        if (recvbuf(pstConn, acGroup, 4) != 4) {
            return -1;
        }
        unsigned char aucOut[4];
        int iDec = base64_dec(acGroup, 4, aucOut, sizeof(aucOut));
        if (iDec < 0) {
            return -1;
        }
        for (int i = 0; i < iDec; i++) {
            if (iLen + 1 >= iSize) {
                return -2;   // the line (and its NUL) would reach the buffer size
            }
            pcLine[iLen++] = static_cast<char>(aucOut[i]);
            if (aucOut[i] == '\n') {
                int iRest = iDec - i - 1;
                std::memcpy(pcRest, aucOut + i + 1, static_cast<size_t>(iRest));
                pcRest[iRest] = '\0';
                *piRest = iRest;
                pcLine[iLen] = '\0';
                return iLen;
            }
        }
    }
    return -2;
}

// Writes the buffer whole under the send lock; marks the connection failed when it cannot.
static int conn_send_whole(rtsp_conn *pstConn, const void *pvData, int iLen)
{
    if (pstConn->pstSendLock != nullptr) {
        os_lock_proc(pstConn->pstSendLock);
    }
    int iRet = -1;
    if (pstConn->iFailed.load() == 0) {
        iRet = net_send_all(pstConn->iSock, pvData, iLen, RTSP_SEND_TIMEOUT_MS);
        if (iRet != iLen) {
            // Part of the message may be on the wire: nothing else may follow it.
            pstConn->iFailed.store(1);
            iRet = -1;
        }
    }
    if (pstConn->pstSendLock != nullptr) {
        os_unlock_proc(pstConn->pstSendLock);
    }
    return iRet;
}

int sendbuf(rtsp_conn *pstConn, const void *pvData, int iLen)
{
    if (pstConn == nullptr || pvData == nullptr || iLen < 0) {
        return -1;
    }
    return conn_send_whole(pstConn, pvData, iLen);
}

int sendline(rtsp_conn *pstConn, const char *pcFormat, ...)
{
    if (pstConn == nullptr || pcFormat == nullptr) {
        return -1;
    }
    char acBuf[RTSP_SENDLINE_BUF];
    va_list stArgs;
    va_start(stArgs, pcFormat);
    int iNeed = vsnprintf(acBuf, sizeof(acBuf), pcFormat, stArgs);
    va_end(stArgs);
    if (iNeed < 0 || iNeed > RTSP_SENDLINE_MAX) {
        return -1;
    }
    if (iNeed < static_cast<int>(sizeof(acBuf))) {
        return conn_send_whole(pstConn, acBuf, iNeed);
    }
    // Longer than the stack buffer (a DESCRIBE reply with a large SDP): format again on the
    // heap so the message still goes out whole.
    std::unique_ptr<char[]> pcBig(new (std::nothrow) char[static_cast<size_t>(iNeed) + 1]);
    if (!pcBig) {
        return -1;
    }
    va_start(stArgs, pcFormat);
    int iAgain = vsnprintf(pcBig.get(), static_cast<size_t>(iNeed) + 1, pcFormat, stArgs);
    va_end(stArgs);
    if (iAgain != iNeed) {
        return -1;
    }
    return conn_send_whole(pstConn, pcBig.get(), iNeed);
}

int getinterface(const rtsp_conn *pstConn, char *pcOut)
{
    if (pstConn == nullptr || pcOut == nullptr) {
        return -1;
    }
    if (pstConn->iFamily != AF_INET6 || pstConn->ulScopeId == 0) {
        pcOut[0] = '\0';
        return 0;
    }
    return snprintf(pcOut, 12, "%%%u", pstConn->ulScopeId);
}
