// Fuzz target: what arrives on a connection, read by the line and frame readers: the Base64
// request stream of the HTTP tunnel (recvbase64line, the left-over bytes starting the next line)
// or plain lines mixed with '$' frames (recvinterleaved, recvline). The input goes through a
// socketpair whose writing end is then shut, so every read ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "rtsp_net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize == 0 || ulSize > 32768) {   // stays within the socket buffer: one write, no reader thread
        return 0;
    }
    int aiFd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiFd) != 0) {
        return 0;
    }
    int iBuf = 1 << 20;
    setsockopt(aiFd[1], SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof(iBuf));
    const bool bSent = send(aiFd[1], pucData + 1, ulSize - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(ulSize - 1);
    shutdown(aiFd[1], SHUT_WR);
    rtsp_conn *pstConn = bSent ? rtsp_conn_create(aiFd[0], 0, 0) : nullptr;
    if (pstConn != nullptr) {
        const int iLineSize = 1 + pucData[0] % 64 * 12;   // odd line buffers, 1 to 757 bytes
        if (pucData[0] & 0x80) {
            std::vector<unsigned char> vFrame(RTSP_INTERLEAVED_HDR + 512);
            std::vector<char> vLine(static_cast<size_t>(iLineSize));
            for (size_t i = 0; i <= ulSize; i++) {
                int iLen = 0;
                int iRet = recvinterleaved(pstConn, vFrame.data(), 512, &iLen);
                if (iRet < 0) {
                    break;
                }
                if (iRet == 1 && recvline(pstConn, vLine.data(), iLineSize) == -1) {
                    break;
                }
            }
        } else {
            std::vector<char> vLine(static_cast<size_t>(iLineSize));
            char acRest[3];
            for (size_t i = 0; i <= ulSize; i++) {
                int iRest = sizeof(acRest);
                int iRet = recvbase64line(pstConn, vLine.data(), iLineSize, acRest, &iRest);
                if (iRet == -1) {
                    break;
                }
                if (iRet >= 0 && (iRet >= iLineSize || iRest < 0 || iRest > 2 || vLine[static_cast<size_t>(iRet) - 1] != '\n')) {
                    __builtin_trap();
                }
            }
        }
        rtsp_conn_destroy(pstConn);
    }
    close(aiFd[0]);
    close(aiFd[1]);
    return 0;
}
