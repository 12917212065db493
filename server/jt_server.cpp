// The streaming server's main module: command line, start-up in a fixed order, the local
// status socket served by the main thread until an end signal, and shut-down in reverse.
//
// Threads: only the main thread runs this module. The process-wide state defined here is
// written before the engine starts and only read afterwards, except the encoder counters
// (atomic: the engine's task increments them while the status report reads them).
// The dispatch lock is created before the engine starts and destroyed after it has stopped.
#include "jt_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jt_common_debug.h"
#include "jt_common_net.h"
#include "jt_common_signal.h"
#include "jt_enc.h"
#include "jt_server_auth.h"
#include "jt_server_basic.h"
#include "jt_server_enc_id.h"
#include "jt_server_param.h"
#include "jt_server_port.h"
#include "jt_server_sdp.h"
#include "jt_server_session.h"
#include "net_common.h"
#include "rtsp_server.h"
#include "wrapper_sys.h"

conf_hash_tbl *pvHashTbl = nullptr;
char caSrvAddr[JT_SERVER_ADDR_SIZE];
char caMcAddr4[JT_SERVER_ADDR_SIZE];
char caMcAddr6[JT_SERVER_ADDR_SIZE];
int iRtspSessionUserMax = 0;
rtsp_server_ports stRTSPServerPtbl;
rtsp_server *pstRtspServerInfo = nullptr;

std::atomic<uint32_t> gulEncGetParaStart{0}, gulEncGetParaEnd{0};
std::atomic<uint32_t> gulEncOpenStart{0}, gulEncOpenEnd{0};
std::atomic<uint32_t> gulEncCloseStart{0}, gulEncCloseEnd{0};

namespace {

constexpr int kArgSize = 512;            // option values of up to 511 characters
constexpr int kPollMs = 1000;            // the end flag is polled at least once a second
constexpr int kClientWaitMs = 1000;      // a status client gets this long to send its request
constexpr int kClientSliceMs = 100;      // ... checked against the end flag this often
constexpr char kStatusRequest[] = "app:status";

const char *const kUsage[] = {
    "./server -f <file> [-af <4|6|0>]",
    "----- Syntax --------------------------------------------------------- ",
    "Must Argument",
    " :  -f <file>      Configuration file name(63 characters)",
    "Option argument",
    " : [-af <4|6|0>]   IP address family(v4=4,v6=6,ANY=0)",
    "---------------------------------------------------------------------- ",
};

bool bIsHelp(const char *pcArg)
{
    return strncmp(pcArg, "--help", 6) == 0 || strncmp(pcArg, "help", 4) == 0 || strncmp(pcArg, "-h", 2) == 0;
}

// Base-10 value of an option, kept inside the int range.
int iOptionInt(const char *pcText)
{
    long lValue = strtol(pcText, nullptr, 10);
    return lValue > INT32_MAX ? INT32_MAX : lValue < INT32_MIN ? INT32_MIN : static_cast<int>(lValue);
}

// The source address (families 4 and 6) and the multicast addresses; each failure prints a
// line naming this function.
int iGetServerAddr(int iFamily)
{
    struct FamilyKeys {
        const char *pcSrcKey;
        const char *pcMcKey;
        char *pcMcOut;
    };
    if (iFamily == 0) {
        caSrvAddr[0] = '\0';   // the engine listens on every address
        const FamilyKeys astKeys[] = {{nullptr, "MCAST_ADDR", caMcAddr4}, {nullptr, "MCAST_ADDR6", caMcAddr6}};
        for (const FamilyKeys &stKeys : astKeys) {
            const char *pcMc = jt_pcCommonFindHashStr(stKeys.pcMcKey, pvHashTbl);
            if (pcMc == nullptr || strlen(pcMc) >= JT_SERVER_ADDR_SIZE ||
                jt_iCommonNetCheckMulticastAddress(pcMc) < 0) {
                JT_ERR("[%s]", stKeys.pcMcKey);
                return -1;
            }
            snprintf(stKeys.pcMcOut, JT_SERVER_ADDR_SIZE, "%s", pcMc);
        }
        return 0;
    }
    const FamilyKeys stKeys = iFamily == 4 ? FamilyKeys{"SRCIP", "MCAST_ADDR", caMcAddr4}
                                           : FamilyKeys{"SRCIP6", "MCAST_ADDR6", caMcAddr6};
    const char *pcSrc = jt_pcCommonFindHashStr(stKeys.pcSrcKey, pvHashTbl);
    const char *pcMc = jt_pcCommonFindHashStr(stKeys.pcMcKey, pvHashTbl);
    if (pcSrc == nullptr || pcMc == nullptr) {
        JT_ERR("[%s,%s]", stKeys.pcSrcKey, stKeys.pcMcKey);
        return -1;
    }
    int iGotFamily = 0;
    if (jt_iCommonNetGetIpAddressAndFamily(pcSrc, iFamily, 0, caSrvAddr, sizeof(caSrvAddr), &iGotFamily) < 0) {
        JT_ERR("[%s:%s]", stKeys.pcSrcKey, pcSrc);
        return -1;
    }
    if (strlen(pcMc) >= JT_SERVER_ADDR_SIZE) {
        JT_ERR("[%s]", stKeys.pcMcKey);
        return -1;
    }
    snprintf(stKeys.pcMcOut, JT_SERVER_ADDR_SIZE, "%s", pcMc);
    if (jt_iCommonNetCheckMulticastAddress(stKeys.pcMcOut) < 0) {
        JT_ERR("[%s:%s]", stKeys.pcMcKey, stKeys.pcMcOut);
        return -1;
    }
    if (jt_iCommonNetCheckServerAddress(caSrvAddr) < 0) {
        JT_ERR("[%s:%s]", stKeys.pcSrcKey, caSrvAddr);
        return -1;
    }
    return 0;
}

// Splits a port list into the first port and the further ones (at most 16 in all).
void vFillPorts(const char *pcKey, uint16_t *pusFirst, uint16_t *pusFurther)
{
    int aiPorts[RTSP_SERVER_PORT_MAX] = {};
    const char *pcList = jt_pcCommonFindHashStr(pcKey, pvHashTbl);
    int iCount = jt_iCommonGetDelimitedInt(pcList, static_cast<int>(strlen(pcList)), ',', aiPorts,
                                           RTSP_SERVER_PORT_MAX);
    for (int i = 0; i < iCount; ++i) {
        uint16_t usPort = static_cast<uint16_t>(aiPorts[i]);
        if (i == 0) {
            *pusFirst = usPort;
        } else {
            pusFurther[i - 1] = usPort;
        }
    }
}

void vPrintPorts(const char *pcName, uint16_t usFirst, const uint16_t *pusFurther)
{
    printf("### %s port[%d]:%u\n", pcName, 0, usFirst);
    for (int i = 0; i < RTSP_SERVER_PORT_MAX - 1 && pusFurther[i] != 0; ++i) {
        printf("### %s port[%d]:%u\n", pcName, i + 1, pusFurther[i]);
    }
}

// The listening status socket, or -1 (the server then runs without one).
int iOpenIpcSocket(void)
{
    int iSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        return -1;
    }
    sockaddr_un stAddr{};
    stAddr.sun_family = AF_UNIX;
    snprintf(stAddr.sun_path, sizeof(stAddr.sun_path), "%s", JT_SERVER_IPC_PATH);
    unlink(JT_SERVER_IPC_PATH);
    int iRcvBuf = JT_SERVER_IPC_MSG_SIZE;
    if (bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) < 0 || listen(iSock, 5) < 0 ||
        setsockopt(iSock, SOL_SOCKET, SO_RCVBUF, &iRcvBuf, sizeof(iRcvBuf)) < 0) {
        close(iSock);
        unlink(JT_SERVER_IPC_PATH);
        return -1;
    }
    return iSock;
}

// One status client: its request is awaited for at most kClientWaitMs (less when an end
// signal comes), so a client that connects and sends nothing never holds up shut-down.
void vServeIpcClient(int iConn, char *pcBuf)
{
    pollfd stFd{iConn, POLLIN, 0};
    int iReady = 0;
    for (int iWaited = 0; iWaited < kClientWaitMs && iReady == 0 && iServerEndFlg == 0; iWaited += kClientSliceMs) {
        iReady = poll(&stFd, 1, kClientSliceMs);
        if (iReady < 0 && errno == EINTR) {
            iReady = 0;
        }
    }
    if (iReady <= 0) {
        return;
    }
    memset(pcBuf, 0, JT_SERVER_IPC_MSG_SIZE);
    ssize_t lGot = recv(iConn, pcBuf, JT_SERVER_IPC_MSG_SIZE, MSG_DONTWAIT);
    if (lGot > 0 && jt_iServerIsStatusRequest(pcBuf, static_cast<int>(lGot)) != 0) {
        jt_vServerStatusPrint(stdout);
    }
}

void iWaitIpcMessage(void)
{
    char *pcBuf = static_cast<char *>(os_malloc(JT_SERVER_IPC_MSG_SIZE));
    if (pcBuf == nullptr) {
        JT_ERR("[size:%d]", JT_SERVER_IPC_MSG_SIZE);
        return;
    }
    int iSock = iOpenIpcSocket();
    while (iServerEndFlg == 0) {
        pollfd stFd{iSock, POLLIN, 0};
        // Without a socket, a poll on no descriptor serves as the one-second wait.
        int iReady = poll(iSock >= 0 ? &stFd : nullptr, iSock >= 0 ? 1 : 0, kPollMs);
        if (iReady <= 0 || iServerEndFlg != 0) {
            continue;
        }
        int iConn = accept4(iSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (iConn < 0) {
            JT_ERR("[%d]", errno);
            continue;
        }
        vServeIpcClient(iConn, pcBuf);
        close(iConn);
    }
    os_free(pcBuf);
    if (iSock >= 0) {
        close(iSock);
        unlink(JT_SERVER_IPC_PATH);
    }
}

// The kind's entries in use, as report lines appended to strOut.
void vPrintTable(std::string &strOut, int iKind)
{
    const ServerEncoderId *pstTbl = jt_pstServerEncoderIdTable(iKind);
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        const ServerEncoderId &stEntry = pstTbl[i];
        if (stEntry.iId < 0) {
            continue;
        }
        const char *pcHead = nullptr;
        const char *pcCodec = "unknown, ";
        switch (iKind) {
        case JT_ENC_KIND_VIDEO:
            pcHead = "### VEnc ID=";
            pcCodec = stEntry.iCodec == JT_CODEC_MJPEG   ? "MJPEG,   "
                      : stEntry.iCodec == JT_CODEC_XJPEG ? "XJPEG,   "
                      : stEntry.iCodec == JT_CODEC_H264  ? "H264,    "
                                                         : "unknown, ";
            break;
        case JT_ENC_KIND_AUDIO: {
            static const char *const apcAudio[] = {"G711ulaw,", "G711alaw,", "AMR,     ", "G726-40, ",
                                                   "G726-32, ", "G726-24, ", "G726-16, ", "AAC,     "};
            pcHead = "### AEnc ID=";
            if (stEntry.iCodec >= JT_CODEC_ULAW && stEntry.iCodec <= JT_CODEC_AAC) {
                pcCodec = apcAudio[stEntry.iCodec - JT_CODEC_ULAW];
            }
            break;
        }
        case JT_ENC_KIND_FD:
            pcHead = "### FD ID  =";
            pcCodec = "FD,      ";
            break;
        case JT_ENC_KIND_OD:
            pcHead = "### OD ID  =";
            pcCodec = "OD,      ";
            break;
        default:
            pcHead = "### TA ID  =";
            pcCodec = "TA,      ";
            break;
        }
        char caLine[160];
        // The unsigned 32-bit counters in decimal, whole on every target (long is 32 bits on the camera).
        snprintf(caLine, sizeof(caLine), "%s[%2d], %s Start=%lld,%lld, GetFrame=%lld,%lld, RelFrame=%lld,%lld\n",
                 pcHead, stEntry.iId, pcCodec, static_cast<long long>(stEntry.ulStartBegin.load()),
                 static_cast<long long>(stEntry.ulStartEnd.load()),
                 static_cast<long long>(stEntry.ulGetFrameBegin.load()),
                 static_cast<long long>(stEntry.ulGetFrameEnd.load()),
                 static_cast<long long>(stEntry.ulRelBegin.load()), static_cast<long long>(stEntry.ulRelEnd.load()));
        strOut += caLine;
    }
}

// Shut-down of what start-up made, from the codec library back to the hash.
// A Basic verdict is there: the engine instance holding that connection serves its request
// again (session ids are unique, so only that instance answers).
void vBasicReady(const char *pcSessionId)
{
    for (int i = 0; i < RTSP_SERVER_INSTANCE_MAX; ++i) {
        if (rtsp_server_retry_session(i, pcSessionId) == 0) {
            return;
        }
    }
}

void vReleaseTables(void)
{
    jt_vServerSdpIdVerMngDestroy();
    jt_vServerPortDestroy();
    jt_vCommonDestroyHash(pvHashTbl);
    pvHashTbl = nullptr;
}

}  // namespace

int jt_iServerIsStatusRequest(const char *pcMsg, int iLen)
{
    if (pcMsg == nullptr || iLen <= 0) {
        return 0;
    }
    // Only the bytes received count, up to the first zero among them.
    size_t ulText = strnlen(pcMsg, static_cast<size_t>(iLen));
    return ulText == sizeof(kStatusRequest) - 1 && memcmp(pcMsg, kStatusRequest, ulText) == 0 ? 1 : 0;
}

void jt_vServerStatusPrint(FILE *pstOut)
{
    fprintf(pstOut, "### Enc GetPara count = %lld,%lld\n", static_cast<long long>(gulEncGetParaStart.load()),
            static_cast<long long>(gulEncGetParaEnd.load()));
    fprintf(pstOut, "### Enc Open    count = %lld,%lld\n", static_cast<long long>(gulEncOpenStart.load()),
            static_cast<long long>(gulEncOpenEnd.load()));
    fprintf(pstOut, "### Enc Close   count = %lld,%lld\n", static_cast<long long>(gulEncCloseStart.load()),
            static_cast<long long>(gulEncCloseEnd.load()));
    // The engine's task records and frees entries under the dispatch lock; the lines are made
    // under it and printed after it, so a slow reader of the output never holds the task.
    std::string strTables;
    os_loc_disp();
    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        vPrintTable(strTables, iKind);
    }
    os_unl_disp();
    fputs(strTables.c_str(), pstOut);
    fflush(pstOut);
}

int jt_iServerMain(int iArgc, char **ppcArgv)
{
    // Line by line, so that whoever reads the output through a pipe sees each line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (ppcArgv == nullptr || iArgc < 1) {
        puts("Server:Argument error[iArgc,pcaArgv]");
        return -1;
    }
    if (iArgc == 1) {
        puts("Try `./server --help' for more information.");
        return -1;
    }
    if (iArgc == 2 && ppcArgv[1] != nullptr && bIsHelp(ppcArgv[1])) {
        for (const char *pcLine : kUsage) {
            puts(pcLine);
        }
        return -1;
    }

    puts("#### [Server Start!] RTSP/RTP");
    jt_vServerSessionInit();
    jt_vServerEncoderIDInit();
    if (jt_iCommonSetSignalHandler() < 0) {
        puts("Server: set signal handler error");
        return -1;
    }

    static const char *const apcOptions[] = {"-f", "-af"};
    jt_iCommonUnknownArgs(iArgc, ppcArgv, apcOptions, 2, [](const char *pcArg, void *) {
        printf("Server:Argument warning:[%s(unknown argument, ignored)]\n", pcArg);
    }, nullptr);
    char caArg[kArgSize] = {};
    int iLen = jt_iCommonGetArg(iArgc, ppcArgv, "-f", caArg, kArgSize);
    if (iLen < 0) {
        puts("Server:Argument error: input conf file");
        return -1;
    }
    if (iLen == 0 || iLen > JT_SERVER_CONF_NAME_MAX) {
        printf("Server:Argument error:[CONF_FILE(Number of characters %d)]\n", iLen);
        return -1;
    }
    pvHashTbl = jt_pvCommonCreateHash(caArg, JT_SERVER_CONF_BUCKETS);
    if (pvHashTbl == nullptr) {
        puts("Server:Apl error:[jt_util_create_hash]");
        return -1;
    }

    int iFamily = 0;
    if (jt_iCommonGetArg(iArgc, ppcArgv, "-af", caArg, kArgSize) > 0) {
        iFamily = iOptionInt(caArg);
    }
    if (iFamily != 4 && iFamily != 6 && iFamily != 0) {
        printf("Server:Argument error:[IP_VER(%d)]\n", iFamily);
        jt_vCommonDestroyHash(pvHashTbl);
        pvHashTbl = nullptr;
        return -1;
    }
    char caConf[kArgSize] = {};
    jt_iCommonGetArg(iArgc, ppcArgv, "-f", caConf, kArgSize);
    jt_iServerWarnUnknownKeys(pvHashTbl);
    if (jt_iServerChkParam(pvHashTbl, iFamily) < 0 || jt_iServerChkConfFile(caConf, pvHashTbl) < 0 ||
        iGetServerAddr(iFamily) < 0) {
        JT_ERR_FN("main", "[family:%d]", iFamily);
        jt_vCommonDestroyHash(pvHashTbl);
        pvHashTbl = nullptr;
        return -1;
    }

    if (jt_iServerPortCreate(static_cast<uint16_t>(jt_iCommonFindHashInt("MPORT_MIN", pvHashTbl)),
                             static_cast<uint16_t>(jt_iCommonFindHashInt("MPORT_MAX", pvHashTbl)), caSrvAddr) < 0) {
        JT_ERR_FN("main", "[jt_iServerPortCreate]");
        jt_vCommonDestroyHash(pvHashTbl);
        pvHashTbl = nullptr;
        return -1;
    }
    if (jt_iServerSdpIdVerMngCreate() < 0) {
        JT_ERR_FN("main", "[jt_iServerSdpIdVerMngCreate]");
        jt_vServerPortDestroy();
        jt_vCommonDestroyHash(pvHashTbl);
        pvHashTbl = nullptr;
        return -1;
    }
    if (jt_enc_init() < 0) {
        JT_ERR_FN("main", "[jt_enc_init]");
        vReleaseTables();
        return -1;
    }
    if (iFamily == 6) {
        const char *pcZone = strrchr(caSrvAddr, '%');
        if (pcZone != nullptr) {
            snprintf(ipv6_mcast_interface, NET_IFNAME_MAX, "%s", pcZone + 1);
        }
    }
    iRtspSessionUserMax = jt_iCommonFindHashInt("RTSP_SESSION_MAX", pvHashTbl);
    if (os_cre_disp() != 0) {
        JT_ERR_FN("main", "[os_cre_disp]");
        jt_enc_exit();
        vReleaseTables();
        return -1;
    }

    memset(&stRTSPServerPtbl, 0, sizeof(stRTSPServerPtbl));
    vFillPorts("RTSP_PORT", &stRTSPServerPtbl.usRtspPort, stRTSPServerPtbl.ausRtspPorts);
    vFillPorts("HTTP_PORT", &stRTSPServerPtbl.usHttpPort, stRTSPServerPtbl.ausHttpPorts);
    printf("### SRC IP   :%s\n", caSrvAddr);
    vPrintPorts("RTSP", stRTSPServerPtbl.usRtspPort, stRTSPServerPtbl.ausRtspPorts);
    vPrintPorts("HTTP", stRTSPServerPtbl.usHttpPort, stRTSPServerPtbl.ausHttpPorts);

    // Lives in this frame for the whole run; the engine keeps a copy.
    const rtsp_server_callbacks stCallbacks = {
        iRTSPAuthCallBack, iRTSPOptionsCallBack, iRTSPStartCallBack, vRTSPEndCallBack,
        pstRTSPOpenCallBack, iRTSPSendCallBack,  iRTSPCloseCallBack,
    };
    // Basic mode hashes passwords on workers of its own, never on the engine's task.
    const bool bBasic = jt_iCommonFindHashInt("RTSP_AUTH_MODE", pvHashTbl) == 1;
    if (bBasic && jt_iBasicVerifyStart(vBasicReady) != 0) {
        JT_ERR_FN("main", "[jt_iBasicVerifyStart]");
        os_del_disp();
        jt_enc_exit();
        vReleaseTables();
        return -1;
    }
    rtsp_server_init();
    int iIndex = rtsp_server_start(caSrvAddr, stRTSPServerPtbl, &stCallbacks);
    if (iIndex < 0) {
        // A server that cannot listen has failed: its caller must see a failure status, and
        // the user which address and port could not be taken, and why.
        const char *pcWhy = rtsp_server_start_error();
        printf("Server:Apl error:[rtsp_server_start(%s)]\n", pcWhy[0] != '\0' ? pcWhy : "no listener started");
        JT_ERR_FN("main", "[rtsp_server_start:%d]", iIndex);
        jt_vBasicVerifyStop();
        os_del_disp();
        jt_vServerEncoderCloseAll();
        jt_enc_exit();
        vReleaseTables();
        return -1;
    }
    if (pstRtspServerInfo == nullptr && iIndex < RTSP_SERVER_INSTANCE_MAX) {
        os_loc_disp();
        pstRtspServerInfo = rtsp_server_list[iIndex];
        os_unl_disp();
    }
    puts("#### [Server RTSPD Start!!!]");

    iWaitIpcMessage();

    puts("#### [Server Stop!]");
    rtsp_server_stop(iIndex);
    jt_vBasicVerifyStop();
    pstRtspServerInfo = nullptr;
    os_del_disp();
    jt_vServerEncoderCloseAll();
    jt_enc_exit();
    vReleaseTables();
    return 0;
}
