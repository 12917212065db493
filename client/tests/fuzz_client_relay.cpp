// Fuzz target: the relay's state machine over any byte stream from a server, fed in pieces
// whose cuts the input's first bytes choose. What reaches the engine can never be more than
// what came in, and every step ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtp_net.h"
#include "rtspi_client.h"
#include "wrapper_sys.h"

namespace {

// Built once and reused by every input, so bytes left in its sockets would carry over into the
// next run.
struct Fixture {
    int aiServer[2];
    int aiEngine[2];
    rtp_net *pstNet;
    rtsp_conn *pstServer;
    Fixture()
    {
        os_cre_disp();
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, aiServer) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, aiEngine) != 0) {
            abort();
        }
        int iBuf = 1 << 20;
        setsockopt(aiServer[0], SOL_SOCKET, SO_SNDBUF, &iBuf, sizeof(iBuf));
        // One thread plays both server and engine, so a read or write that blocked on these ends
        // would never be released.
        fcntl(aiServer[1], F_SETFL, O_NONBLOCK);
        fcntl(aiEngine[0], F_SETFL, O_NONBLOCK);
        fcntl(aiEngine[1], F_SETFL, O_NONBLOCK);
        pstNet = rtp_net_open("127.0.0.1", "127.0.0.1", 0, 0, 0, -1, nullptr);
        pstServer = rtsp_conn_create(aiServer[1], AF_INET, 0);
        if (pstNet == nullptr || pstServer == nullptr) {
            abort();
        }
    }
};

bool readable(int iSock)
{
    pollfd st{iSock, POLLIN, 0};
    return poll(&st, 1, 0) > 0;
}

// Empties the socket without waiting and returns the byte count; it stops at no data, end of
// stream or an error.
size_t drain(int iSock)
{
    size_t ul = 0;
    char ac[9000];
    ssize_t l;
    while ((l = recv(iSock, ac, sizeof(ac), MSG_DONTWAIT)) > 0) {
        ul += static_cast<size_t>(l);
    }
    return ul;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static Fixture f;
    if (ulSize < 2 || ulSize > 32768) {
        return 0;
    }
    // Ranges from 1 to 64: a first byte of 0 gives 1, and 255 gives 64.
    const size_t ulCut = pucData[0] % 64 + 1;   // piece length
    // An odd second byte selects the full buffer; an even one gives a small limit from 64 to 318,
    // so long lines meet it early.
    const int iBuf = pucData[1] & 1 ? RTSPI_BUF_SIZE : 64 + pucData[1];
    pucData += 2;
    ulSize -= 2;
    static uint8_t aucRecv[RTSPI_BUF_SIZE], aucSend[RTSPI_BUF_SIZE];
    rtspi_trans stTrans{};
    stTrans.pucRecv = aucRecv;
    stTrans.pucSend = aucSend;
    stTrans.pstServer = f.pstServer;
    stTrans.iPeerSock = f.aiEngine[0];
    for (auto &st : stTrans.astSlot) {
        st = {nullptr, -1, -1, 0, 0};
    }
    // Slot 1 alone gets real sockets; the others hold -1.
    stTrans.astSlot[1] = {nullptr, f.pstNet->iRtpSock, f.pstNet->iRtcpSock, 0, f.pstNet->usLocalPort};
    size_t ulToEngine = 0;
    bool bEnded = false;
    for (size_t ulPos = 0; ulPos < ulSize && !bEnded; ulPos += ulCut) {
        // The last piece may be short: 10 bytes cut at 4 go as 4, 4 and 2.
        size_t ulLen = ulSize - ulPos < ulCut ? ulSize - ulPos : ulCut;
        if (write(f.aiServer[0], pucData + ulPos, ulLen) != static_cast<ssize_t>(ulLen)) {
            abort();
        }
        // Pending output goes out before more is read, and the next piece is written only after
        // this loop, so the relay really meets each cut.
        for (int iSteps = 0; iSteps < 1000000; iSteps++) {
            if (stTrans.iSendLen > 0) {
                if (rtspi_client_trans(&stTrans, f.aiEngine[0]) != 0) {
                    abort();
                }
                // Emptying the engine's end at once keeps room for the next non-blocking send.
                ulToEngine += drain(f.aiEngine[1]);
            } else if (readable(f.aiServer[1])) {
                if (rtspi_client_recv(&stTrans, iBuf) != 0) {
                    bEnded = true;   // a line without end or a bad byte in a reply: the relay stops
                    break;
                }
            } else {
                break;
            }
        }
    }
    // A relay that stopped early can leave unread server bytes, which the next input would
    // otherwise parse first.
    drain(f.aiServer[1]);
    drain(f.pstNet->iRtpSock);
    drain(f.pstNet->iRtcpSock);
    // The two choosing bytes are already subtracted, so a 10-byte input may pass on at most 8.
    if (ulToEngine > ulSize) {
        abort();
    }
    return 0;
}
