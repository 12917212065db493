// The audio server's lifecycle, checks and engine callbacks (see audio_server.h).
//
// Lock order: g_mtxCallback (engine callbacks), then the dispatch lock (session table). The
// server thread writes g_stSrv before the engine starts and after it stopped; the callbacks only
// read it. g_mtxLife guards the server thread's handle and state for the starter's thread.
#include "audio_server.h"

#include "os_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio_server_stream.h"
#include "jt_common_mbx.h"
#include "jt_common_net.h"
#include "jt_common_rtp.h"
#include "jt_server_challenge.h"
#include "jt_server_port.h"
#include "jt_server_sdp_id.h"
#include "jt_server_table.h"
#include "jt_server_send_func.h"
#include "net_common.h"
#include "os_socket.h"
#include "rtp.h"
#include "wrapper_sys.h"

namespace {

constexpr char kLoopback4[] = "127.0.0.1";
constexpr char kLoopback6[] = "::1";

// What a connection's accepted DESCRIBE took: its URL (multicast ports, SDP id) and mode, and
// whether the connection counts toward iRtspSessionMax.
struct AudioDescribed {
    char acKey[RTSP_SESSION_MAX];   // the connection's session id, "" when free
    char acUrl[RTSP_URL_MAX];
    uint8_t ucMulticast;
};

// Process-wide state of the one server.
struct AudioServerState {
    ServerParam stParam;                         // copy taken when the thread starts
    // Copied by value, yet the platform, stop channel and clock it points to stay the host's: they
    // must outlive the server thread and the send loops, which use them through these pointers.
    AudioServerHost stHost;
    conf_hash_tbl *pstConf;                      // the authentication file, or null
    bool bLoopbackOnly;                          // no file named: loopback listeners, no multicast
    int iFamily;
    // Stays "" for family 0, where iAudioServerGetAddress picks no source; iStartEngines then
    // passes "" to the engine and its error text calls that "every address".
    char acSource[AUDIO_SERVER_ADDR_SIZE];
    char acMc4[AUDIO_SERVER_ADDR_SIZE];
    char acMc6[AUDIO_SERVER_ADDR_SIZE];
    char acZone[JT_ZONE_MAX + 1];                // room for what jt_iCommonNetGetInterfaceNumber writes
    int iSessionMax;
    int aiEngine[2];                             // engine instances, -1 when none
};
AudioServerState g_stSrv;

std::mutex g_mtxCallback;                        // one callback at a time across engine tasks
AudioDescribed g_astDescribed[RTSP_SERVER_SLOTS];   // g_mtxCallback
// Counts connections with an accepted DESCRIBE, not RTP sessions. Changed under g_mtxCallback, but
// atomic because iAudioServerSessionCount reads it without that lock.
std::atomic<int> g_iSessionCount{0};
// Send loops started by the open callback and not yet joined by the close callback.
std::atomic<int> g_iSendThreads{0};

// Per session-table entry: what the send loop shares, and its thread (g_mtxCallback).
AudioSendEntry g_astEntry[AUDIO_SERVER_SESSIONS];
// Indexed by session-table slot, like g_astEntry. A handle means something only from a successful
// task start in the open callback until the close callback has joined it.
os_task_t g_astTask[AUDIO_SERVER_SESSIONS];

std::mutex g_mtxLife;
// Signalled for changes of both g_iServing and g_bEnded, so each waiter tests its own predicate.
std::condition_variable g_cvLife;
// Stays true after the thread has finished by itself, for example on a failed start-up: only
// iStopServer clears it, so that call is needed before the next iStartServer.
bool g_bRunning = false;                         // a server thread exists (g_mtxLife)
int g_iServing = -1;                             // -1 starting, 1 serving, 0 ended (g_mtxLife)
bool g_bEnded = false;                           // the server thread has finished (g_mtxLife)
os_task_t g_stThread{};
AudioStopChannel *g_pstStop = nullptr;           // g_mtxLife

void vSetServing(int iState)
{
    std::lock_guard<std::mutex> l(g_mtxLife);
    g_iServing = iState;
    g_cvLife.notify_all();
}

// The debug sink: errors above level 0, traces above level 4.
void vDebug(int iKind, const char *pcFormat, ...) __attribute__((format(printf, 2, 3)));
// A message passes when the configured level is at least iKind. Text beyond 511 characters is cut.
// It takes no lock, so it can be called with g_mtxCallback held and from the send loops.
void vDebug(int iKind, const char *pcFormat, ...)
{
    const int iLevel = g_stSrv.stParam.iMessageBoxLevel;
    if (g_stSrv.stHost.pstPlatform == nullptr || iLevel < iKind) {
        return;
    }
    char acText[512];
    va_list ap;
    va_start(ap, pcFormat);
    vsnprintf(acText, sizeof(acText), pcFormat, ap);
    va_end(ap);
    g_stSrv.stHost.pstPlatform->Debug(acText);
}

bool bGiven(int32_t lState) { return lState == VIEWER_PARAM_GIVEN; }
// For optional parameters: absent is accepted, a text that did not fit is not.
bool bNotTooLong(int32_t lState) { return lState != VIEWER_PARAM_TOO_LONG; }

// A port list: at least one port, every port 1 to 65535. The count, or -1.
int iPortList(const char *pcText, int *piPorts)
{
    // piPorts must hold RTSP_SERVER_PORT_MAX numbers, since that is the limit handed to the
    // parser. One bad port refuses the whole list: "554,70000" gives -1, not 1. At most 2048
    // characters are read.
    const int iLen = static_cast<int>(strlen(pcText));
    if (iLen <= 0) {
        return -1;
    }
    const int iCount = jt_iCommonGetDelimitedInt(pcText, iLen > 2048 ? 2048 : iLen, ',', piPorts, RTSP_SERVER_PORT_MAX);
    if (iCount <= 0) {
        return -1;
    }
    for (int i = 0; i < iCount; ++i) {
        if (piPorts[i] < 1 || piPorts[i] > 65535) {
            return -1;
        }
    }
    return iCount;
}

// The family of the connection's local address: 4, 6, or -1.
int iConnFamily(const rtsp_workarea *pstWork)
{
    // Taken from the connection and not from the configured family, because a server of family 0
    // accepts both IPv4 and IPv6 and the answer must fit the one in use.
    int iFamily = 0;
    if (jt_iCommonNetGetAddrInfo(pstWork->acLocalAddr, &iFamily, nullptr, 0) < 0) {
        return -1;
    }
    return iFamily == AF_INET ? 4 : iFamily == AF_INET6 ? 6 : -1;
}

// Call with g_mtxCallback held and drop the pointer before releasing it. Free entries are skipped
// first, so an empty session id matches none of them.
AudioDescribed *pstDescribedFind(const char *pcKey)
{
    for (AudioDescribed &st : g_astDescribed) {
        if (st.acKey[0] != '\0' && strcmp(st.acKey, pcKey) == 0) {
            return &st;
        }
    }
    return nullptr;
}

// Does not reserve the entry: it becomes taken when the start callback writes acKey, which must
// happen under the same hold of g_mtxCallback.
AudioDescribed *pstDescribedFree()
{
    for (AudioDescribed &st : g_astDescribed) {
        if (st.acKey[0] == '\0') {
            return &st;
        }
    }
    return nullptr;
}

// Gives back what one DESCRIBE of pcUrl took.
void vGiveBack(const char *pcUrl, uint8_t ucMulticast)
{
    // Mirrors the start callback: a port is taken from the pool for multicast alone, an SDP id for
    // both modes. The URL must be the one they were taken with, as it is the key to both.
    if (ucMulticast != 0) {
        jt_iServerPortRel(pcUrl);
    }
    jt_vServerSdpIdVeMngRel(pcUrl);
}

// The configuration text of a key, cut to iMax characters; "" when absent.
void vConfText(const char *pcKey, char *pcOut, int iMax)
{
    const char *pc = jt_pcCommonFindHashStr(pcKey, g_stSrv.pstConf);
    // pcOut needs iMax + 1 bytes, the last for the terminator. Cutting is silent, which is why
    // iAudioServerChkConf refuses overlong texts beforehand.
    snprintf(pcOut, static_cast<size_t>(iMax) + 1, "%s", pc != nullptr ? pc : "");
}

// Writes -1 over each stopped instance, so a second call does nothing. Instances that never
// started are negative and skipped.
void vStopEngines()
{
    for (int &i : g_stSrv.aiEngine) {
        if (i >= 0) {
            rtsp_server_stop(i);
            i = -1;
        }
    }
}

// Whether a socket can be bound to the address, i.e. this machine has it (a machine with IPv6
// switched off has no ::1).
bool bAddressPresent(const char *pcAddr)
{
    int iFamily = AF_UNSPEC;
    sockaddr_storage stAddr{};
    socklen_t iLen = sizeof(stAddr);
    // Port 0 lets the system choose a free port, so a failing bind speaks about the address and
    // not about a port in use.
    if (net_get_sockaddr(pcAddr, 0, &iFamily, reinterpret_cast<sockaddr *>(&stAddr), &iLen, nullptr, 0, nullptr) < 0) {
        return false;
    }
    const int iSock = os_sock_open(iFamily, SOCK_STREAM, 0);
    const bool bBound = iSock >= 0 && os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), iLen) == 0;
    os_sock_close(iSock);
    return bBound;
}

// Engine instances on the chosen addresses; 0 when every one of them listens. On failure none
// is left running and the error names the address, the port and the system's reason.
int iStartEngines(const rtsp_server_ports &stPorts)
{
    // Static because the engine is given a pointer to it, and the callbacks run long after this
    // function has returned.
    static const rtsp_server_callbacks kCallbacks = {
        iAudioServerAuthCallBack, iRTSPOptionsCallBack,       iAudioServerStartCallBack, vAudioServerEndCallBack,
        pstAudioServerOpenCallBack, iAudioServerSendCallBack, iAudioServerCloseCallBack,
    };
    rtsp_server_init();
    g_stSrv.aiEngine[0] = g_stSrv.aiEngine[1] = -1;
    // Without an authentication file nobody logs in: only this machine may listen. Each
    // loopback address of the family must be served: one whose port another program holds
    // would leave that program answering there in the server's place.
    const char *apcAddr[2] = {g_stSrv.bLoopbackOnly && g_stSrv.iFamily != 6 ? kLoopback4 : nullptr,
                              g_stSrv.bLoopbackOnly && g_stSrv.iFamily != 4 ? kLoopback6 : nullptr};
    if (!g_stSrv.bLoopbackOnly) {
        // With a configuration file one engine is enough: it listens on the chosen source address,
        // and the second place stays null.
        apcAddr[0] = g_stSrv.acSource;
    } else if (g_stSrv.iFamily == 0 && !bAddressPresent(kLoopback6)) {
        vDebug(AUDIO_DEBUG_ERROR, "this machine has no ::1 (IPv6 off): serving 127.0.0.1 only");
        apcAddr[1] = nullptr;
    }
    for (int i = 0; i < 2; ++i) {
        if (apcAddr[i] == nullptr) {
            continue;
        }
        g_stSrv.aiEngine[i] = rtsp_server_start_opt(apcAddr[i], stPorts, &kCallbacks, RTSP_SERVER_PLAY_AGGREGATE_ONLY);
        if (g_stSrv.aiEngine[i] < 0) {
            const char *pcWhy = rtsp_server_start_error();
            vDebug(AUDIO_DEBUG_ERROR, "rtsp_server_start() = NG: %s",
                   pcWhy[0] != '\0' ? pcWhy : apcAddr[i][0] != '\0' ? apcAddr[i] : "every address");
            vStopEngines();
            return -1;
        }
    }
    return 0;
}

// The server thread: five levels of start-up, the wait on the stop channel, and the undo.
void vServerThread(void *)
{
    // iLevel records how far start-up got, and is raised right after a step that needs undoing. A
    // break anywhere then reaches vUndo with the right level: a failing port pool leaves it at 3,
    // so the hash is destroyed and the socket library stopped, but the pool is not touched.
    AudioServerState &s = g_stSrv;
    s.pstConf = nullptr;
    s.aiEngine[0] = s.aiEngine[1] = -1;
    int iLevel = 1;
    bool bServed = false;
    // Tests the levels from the top down, so each higher level also runs the undo steps below it,
    // in reverse order of start-up. Level 5 covers a failed Open too, so Close is also called on a
    // channel that did not open. In loopback-only mode the hash passed on is null.
    auto vUndo = [&]() {
        if (iLevel >= 5) {
            jt_vServerSdpIdVerMngDestroy();
            s.stHost.pstStop->Close();
        }
        if (iLevel >= 4) {
            jt_vServerPortDestroy();
        }
        if (iLevel >= 3) {
            jt_vCommonDestroyHash(s.pstConf);
            s.pstConf = nullptr;
        }
        if (iLevel >= 2) {
            s.stHost.pstPlatform->NetStop();
        }
    };
    do {
        // Comes first because later steps lean on it without checking again: the casts to
        // uint16_t, the hop limit and the port lists parsed below.
        if (iAudioServerChkParam(&s.stParam) < 0) {
            vDebug(AUDIO_DEBUG_ERROR, "iAudioServerChkParam() = NG");
            break;
        }
        if (s.stHost.pstPlatform->NetStart() < 0) {
            vDebug(AUDIO_DEBUG_ERROR, "socket library start = NG");
            break;
        }
        iLevel = 2;
        s.iFamily = bGiven(s.stParam.iIpAddressFamilyState) ? s.stParam.iIpAddressFamily : 0;
        const int iNic = bGiven(s.stParam.iNicNumberState) ? s.stParam.iNicNumber : 0;
        // Slots of the session table index g_astEntry and g_astTask directly, so this limit must
        // not exceed the size of those arrays.
        jt_vServerSessionLimitSet(AUDIO_SERVER_SESSIONS);
        jt_vServerSessionTableInit();
        jt_vServerPortSlotsSet(AUDIO_SERVER_PORT_PAIRS);
        s.bLoopbackOnly = !bGiven(s.stParam.iConfFileState);
        if (!s.bLoopbackOnly) {
            s.pstConf = jt_pvCommonCreateHash(s.stParam.caConfFile, AUDIO_SERVER_CONF_BUCKETS);
            if (s.pstConf == nullptr) {
                vDebug(AUDIO_DEBUG_ERROR, "caConfFile cannot be read");
                break;
            }
            // Raised before the contents are checked, so a file that loads but fails
            // iAudioServerChkConf is still destroyed by vUndo.
            iLevel = 3;
            if (iAudioServerChkConf(s.pstConf) < 0) {
                vDebug(AUDIO_DEBUG_ERROR, "iAudioServerChkConf() = NG");
                break;
            }
        } else {
            iLevel = 3;
            // The safe default; the page's maker rarely means it for a talk-back page.
            vDebug(AUDIO_DEBUG_ERROR, "no caConfFile: serving this PC only (127.0.0.1, ::1), no multicast; a camera's "
                                      "client cannot reach it until caConfFile names a server configuration");
        }
        // A global of the RTP library, not a per-session setting, so it is set before any engine
        // can open a session.
        ipv6_mcast_hoplimit = s.stParam.iTtl;
        if (iAudioServerGetAddress(s.acSource, sizeof(s.acSource), s.acMc4, sizeof(s.acMc4), s.acMc6,
                                   sizeof(s.acMc6), s.iFamily, iNic, &s.stParam) < 0) {
            vDebug(AUDIO_DEBUG_ERROR, "iAudioServerGetAddress() = NG");
            break;
        }
        if (jt_iServerPortCreate(static_cast<uint16_t>(s.stParam.iMulticastPortMin),
                                 static_cast<uint16_t>(s.stParam.iMulticastPortMax), s.acSource) < 0) {
            vDebug(AUDIO_DEBUG_ERROR, "multicast port pool = NG");
            break;
        }
        iLevel = 4;
        if (jt_iServerSdpIdVerMngCreate() < 0) {
            break;
        }
        iLevel = 5;
        s.acZone[0] = '\0';
        if (s.iFamily == 6) {
            // The source's zone names the interface that IPv6 multicast sessions send on when
            // their group carries none (a link-local group such as ff12::/16 needs one).
            jt_iCommonNetGetInterfaceNumber(s.acSource, static_cast<int>(strnlen(s.acSource, 64)), s.acZone);
            s.acZone[AUDIO_SERVER_ZONE_MAX] = '\0';
            snprintf(ipv6_mcast_interface, sizeof(ipv6_mcast_interface), "%.*s", AUDIO_SERVER_ZONE_MAX, s.acZone);
        }
        // iStartServer's parameter check has bounded this to 0 up to AUDIO_SERVER_SESSIONS. With 0
        // the start callback refuses every DESCRIBE, because the first connection already makes
        // the count 1.
        s.iSessionMax = s.stParam.iRtspSessionMax;
        g_iSessionCount.store(0);
        // Opened before the engines start, so that no listener comes up while the channel that
        // ends the wait is unavailable.
        if (s.stHost.pstStop->Open() < 0) {
            break;
        }
        // Zero-filled because a list may be shorter than the array. "554,8554" gives usRtspPort
        // 554, ausRtspPorts[0] 8554 and 0 in the rest. The return values can be ignored, as
        // iAudioServerChkParam has already accepted both lists.
        int aiRtsp[RTSP_SERVER_PORT_MAX] = {};
        int aiHttp[RTSP_SERVER_PORT_MAX] = {};
        iPortList(s.stParam.caRtspServerPort, aiRtsp);
        iPortList(s.stParam.caHttpServerPort, aiHttp);
        rtsp_server_ports stPorts{};
        stPorts.usRtspPort = static_cast<uint16_t>(aiRtsp[0]);
        stPorts.usHttpPort = static_cast<uint16_t>(aiHttp[0]);
        for (int i = 1; i < RTSP_SERVER_PORT_MAX; ++i) {
            stPorts.ausRtspPorts[i - 1] = static_cast<uint16_t>(aiRtsp[i]);
            stPorts.ausHttpPorts[i - 1] = static_cast<uint16_t>(aiHttp[i]);
        }
        if (iStartEngines(stPorts) < 0) {
            break;
        }
        vDebug(AUDIO_DEBUG_TRACE, "audio server: serving");
        bServed = true;
        vSetServing(1);
        s.stHost.pstStop->Wait();
        // Must come before vUndo: the engine callbacks read the authentication hash and use the
        // port pool and the SDP ids, all of which vUndo destroys.
        vStopEngines();
    } while (false);
    // Runs without g_mtxLife, and g_bEnded is set afterwards, so whoever sees the thread as ended
    // finds everything already given back.
    vUndo();
    std::lock_guard<std::mutex> l(g_mtxLife);
    // Only a start-up that never served reports 0 here. After a served run g_iServing keeps its 1
    // until iStopServer resets it; g_bEnded is what tells that the thread has finished.
    if (!bServed) {
        g_iServing = 0;
    }
    g_bEnded = true;
    g_cvLife.notify_all();
}

}  // namespace

// ---- lifecycle ------------------------------------------------------------------------------

int iStartServer(const ServerParam *pstParam, const AudioServerHost *pstHost)
{
    // The stop channel is needed to end the thread and the capture factory by the send loops. The
    // host's clock and user pointer are not tested here.
    if (pstParam == nullptr || pstHost == nullptr || pstHost->pstPlatform == nullptr || pstHost->pstStop == nullptr ||
        pstHost->pfCreateCapture == nullptr) {
        return -1;
    }
    // Held until g_bRunning is set, so two starters cannot both pass the test. The new thread also
    // needs this lock to publish its state, and so cannot report serving before g_bRunning is
    // true.
    std::lock_guard<std::mutex> l(g_mtxLife);
    if (g_bRunning) {
        return -1;
    }
    // Safe to overwrite because no server thread exists at this point; iStopServer clears
    // g_bRunning only after joining the old one.
    g_stSrv = AudioServerState{};
    g_stSrv.stParam = *pstParam;
    g_stSrv.stHost = *pstHost;
    g_iServing = -1;
    g_bEnded = false;
    g_pstStop = pstHost->pstStop;
    if (os_task_create_ptr(vServerThread, nullptr, &g_stThread) < 0) {
        g_pstStop = nullptr;
        return -1;
    }
    g_bRunning = true;
    return 0;
}

int iSendStopPipe(void)
{
    // Sent outside g_mtxLife: a pipe write may block until the server thread reads it, and that
    // thread takes g_mtxLife on its way to the wait. The channel lives until iStopServer ends.
    AudioStopChannel *pstStop = nullptr;
    {
        std::lock_guard<std::mutex> l(g_mtxLife);
        pstStop = g_pstStop;
    }
    return pstStop != nullptr ? pstStop->Send() : -1;
}

// Returns what sending the stop gave, or -1 when no server was started. A failed send does not
// skip the join, so a thread that ended by itself is still collected here.
int iStopServer(void)
{
    const int iSent = iSendStopPipe();
    os_task_t stThread{};
    {
        std::lock_guard<std::mutex> l(g_mtxLife);
        if (!g_bRunning) {
            return -1;
        }
        // The handle is copied and the lock released before the join, because the server thread
        // takes g_mtxLife to publish its end. Waiting with the lock held would deadlock.
        stThread = g_stThread;
    }
    os_task_wait(stThread);
    os_task_del(stThread);
    std::lock_guard<std::mutex> l(g_mtxLife);
    // Cleared after the join and not before, so iStartServer stays refused while the old thread
    // could still be using g_stSrv.
    g_bRunning = false;
    g_iServing = 0;
    g_pstStop = nullptr;
    g_cvLife.notify_all();
    return iSent;
}

// Returns 1 when serving and 0 when start-up failed. A timeout gives -1, since g_iServing still
// holds its starting value, and so does the case of no server: the caller cannot tell these two
// apart.
int iAudioServerWaitServing(int iTimeoutMs)
{
    std::unique_lock<std::mutex> l(g_mtxLife);
    if (!g_bRunning) {
        return -1;
    }
    g_cvLife.wait_for(l, std::chrono::milliseconds(iTimeoutMs), [] { return g_iServing >= 0; });
    return g_iServing;
}

// Returns 1 once the thread has finished, 0 on timeout and -1 when no server is started. The
// thread still has to be joined by iStopServer after a 1.
int iAudioServerWaitEnded(int iTimeoutMs)
{
    std::unique_lock<std::mutex> l(g_mtxLife);
    if (!g_bRunning) {
        return -1;
    }
    return g_cvLife.wait_for(l, std::chrono::milliseconds(iTimeoutMs), [] { return g_bEnded; }) ? 1 : 0;
}

// ---- checks ---------------------------------------------------------------------------------

int iAudioServerChkParam(const ServerParam *p)
{
    // The session and user names are mandatory. The address family is optional, and an absent one
    // counts as 0, meaning both families.
    if (p == nullptr || !bGiven(p->iSdpSessionNameState) || !bGiven(p->iSdpUserNameState) ||
        !bNotTooLong(p->iIpAddressFamilyState)) {
        return -1;
    }
    const int iFamily = bGiven(p->iIpAddressFamilyState) ? p->iIpAddressFamily : 0;
    if (iFamily != 0 && iFamily != 4 && iFamily != 6) {
        return -1;
    }
    // Family 4 needs the IPv4 source and group, family 6 the IPv6 ones. Family 0 needs both groups
    // but no source, because the server then listens on no particular address.
    if ((iFamily == 4 && !bGiven(p->iSourceAddress4State)) || (iFamily != 6 && !bGiven(p->iMulticastAddress4State)) ||
        (iFamily == 6 && !bGiven(p->iSourceAddress6State)) || (iFamily != 4 && !bGiven(p->iMulticastAddress6State))) {
        return -1;
    }
    // The minimum must be strictly below the maximum, so a range holds at least two ports, enough
    // for one RTP and RTCP pair: 5000 to 5001 passes, 5000 to 5000 does not.
    auto bRange = [](int32_t lMinState, int32_t lMin, int32_t lMaxState, int32_t lMax) {
        return bGiven(lMinState) && bGiven(lMaxState) && lMin >= 1 && lMin <= 65535 && lMax >= 1 && lMax <= 65535 &&
               lMin < lMax;
    };
    if (!bRange(p->iMulticastPortMinState, p->iMulticastPortMin, p->iMulticastPortMaxState, p->iMulticastPortMax) ||
        !bRange(p->iUnicastPortMinState, p->iUnicastPortMin, p->iUnicastPortMaxState, p->iUnicastPortMax)) {
        return -1;
    }
    if (!bGiven(p->iTtlState) || p->iTtl < 1 || p->iTtl > 255) {
        return -1;
    }
    // Scratch space for both lists: only their validity matters here, and the server thread parses
    // them again.
    int aiPorts[RTSP_SERVER_PORT_MAX];
    if (!bGiven(p->iRtspServerPortState) || iPortList(p->caRtspServerPort, aiPorts) < 0 ||
        !bGiven(p->iRtspSessionMaxState) || p->iRtspSessionMax < 0 || p->iRtspSessionMax > AUDIO_SERVER_SESSIONS ||
        !bGiven(p->iHttpServerPortState) || iPortList(p->caHttpServerPort, aiPorts) < 0) {
        return -1;
    }
    // Either of the two contacts will do, but one must be given, and neither may be too long.
    if (!bNotTooLong(p->iSdpEmailAddressState) || !bNotTooLong(p->iSdpPhoneNumberState) ||
        (!bGiven(p->iSdpEmailAddressState) && !bGiven(p->iSdpPhoneNumberState))) {
        return -1;
    }
    // 0 is allowed and 1 is not. The start callback hands 0 to the engine for an absent value as
    // well.
    if (!bNotTooLong(p->iSessionTimeoutState) ||
        (bGiven(p->iSessionTimeoutState) && p->iSessionTimeout != 0 &&
         (p->iSessionTimeout < 2 || p->iSessionTimeout > 3600))) {
        return -1;
    }
    // An absent value and 0 are treated alike: the open callback passes 0 to the session creation
    // for both.
    if (!bNotTooLong(p->iRtpMtuState) ||
        (bGiven(p->iRtpMtuState) && p->iRtpMtu != 0 && (p->iRtpMtu < 1500 || p->iRtpMtu > 8192))) {
        return -1;
    }
    if (!bNotTooLong(p->iNicNumberState) ||
        (bGiven(p->iNicNumberState) && (p->iNicNumber < 0 || p->iNicNumber > 255))) {
        return -1;
    }
    return bNotTooLong(p->iConfFileState) ? 0 : -1;
}

// Checks the file once at start-up, so the authentication callback can read the mode and the texts
// on each request without handling bad ones.
int iAudioServerChkConf(const conf_hash_tbl *pstConf)
{
    int iMode = 0;
    if (pstConf == nullptr || jt_iCommonFindHashIntStrict("RTSP_AUTH_MODE", pstConf, &iMode) != 1 || iMode < 0 ||
        iMode > 3) {
        return -1;
    }
    // Keeps absent (-1) apart from empty (0). The domain needs that difference: in mode 3 it may
    // be left out, but an empty one is refused.
    auto iLen = [&](const char *pcKey) {
        const char *pc = jt_pcCommonFindHashStr(pcKey, pstConf);
        return pc != nullptr ? static_cast<int>(strnlen(pc, 4096)) : -1;   // -1 absent
    };
    const int iId = iLen("RTSP_AUTH_ID");
    const int iPw = iLen("RTSP_AUTH_PW");
    // Refused in every mode, since vConfText would otherwise cut the text and the login would be
    // compared with a shortened one.
    if (iId > AUDIO_SERVER_AUTH_TEXT_MAX || iPw > AUDIO_SERVER_AUTH_TEXT_MAX) {
        return -1;
    }
    // An empty user and password would let an empty login through.
    if (iMode >= 1 && (iId <= 0 || iPw <= 0)) {
        return -1;
    }
    // Modes 2 and 3 send a digest challenge, which carries the realm; the domain is sent in mode 3
    // alone.
    const int iRealm = iLen("DIGEST_OPT_REALM");
    if (iMode >= 2 && (iRealm < 1 || iRealm > AUDIO_SERVER_REALM_MAX)) {
        return -1;
    }
    const int iDomain = iLen("DIGEST_OPT_DOMAIN");
    if (iMode == 3 && iDomain >= 0 && (iDomain < 1 || iDomain > AUDIO_SERVER_DOMAIN_MAX)) {
        return -1;
    }
    return 0;
}

// Returns the family (0, 4 or 6) on success and -1 on failure, so callers must test for a negative
// value and not for nonzero. Each buffer must be larger than 64 bytes.
int iAudioServerGetAddress(char *pcSource, int iSourceSize, char *pcMc4, int iMc4Size, char *pcMc6, int iMc6Size,
                           int iFamily, int iNicNumber, const ServerParam *p)
{
    if (pcSource == nullptr || pcMc4 == nullptr || pcMc6 == nullptr || p == nullptr || iSourceSize <= 64 ||
        iMc4Size <= 64 || iMc6Size <= 64 || iNicNumber < 0 || (iFamily != 0 && iFamily != 4 && iFamily != 6)) {
        return -1;
    }
    // Copies the address out only after it has proved to be given, to fit with its terminator and
    // to be a multicast one.
    auto bMulticast = [](int32_t lState, const char *pcAddr, char *pcOut, int iSize) {
        if (!bGiven(lState) || strlen(pcAddr) >= static_cast<size_t>(iSize) ||
            jt_iCommonNetCheckMulticastAddress(pcAddr) < 0) {
            return false;
        }
        snprintf(pcOut, static_cast<size_t>(iSize), "%s", pcAddr);
        return true;
    };
    // Cleared up front because not all three are filled: family 0 leaves the source empty, and
    // families 4 and 6 leave the other family's group empty.
    pcSource[0] = pcMc4[0] = pcMc6[0] = '\0';
    if (iFamily == 0) {
        return bMulticast(p->iMulticastAddress4State, p->caMulticastAddress4, pcMc4, iMc4Size) &&
                       bMulticast(p->iMulticastAddress6State, p->caMulticastAddress6, pcMc6, iMc6Size)
                   ? 0
                   : -1;
    }
    // The configured source may need resolving: the interface number and family go into the
    // lookup, and pcSource receives the address found.
    const char *pcHost = iFamily == 4 ? p->caSourceAddress4 : p->caSourceAddress6;
    int iGot = 0;
    if (jt_iCommonNetGetIpAddressAndFamily(pcHost, iFamily, iNicNumber, pcSource, iSourceSize, &iGot) < 0) {
        return -1;
    }
    const bool bMc = iFamily == 4 ? bMulticast(p->iMulticastAddress4State, p->caMulticastAddress4, pcMc4, iMc4Size)
                                  : bMulticast(p->iMulticastAddress6State, p->caMulticastAddress6, pcMc6, iMc6Size);
    if (!bMc || jt_iCommonNetCheckServerAddress(pcSource) < 0) {
        pcSource[0] = '\0';
        return -1;
    }
    return iFamily;
}

// ---- challenge texts --------------------------------------------------------------------------

void vMakeDigestNonce(char *pcOut)
{
    // pcOut must have room for RTSP_AUTH_NONCE_MAX bytes. The function returns nothing; a failure
    // shows as an empty text.
    if (pcOut != nullptr && jt_iServerNonceCreate(pcOut, RTSP_AUTH_NONCE_MAX) < 0) {
        pcOut[0] = '\0';
    }
}

void vMakeDigestOpaque(char *pcOut)
{
    if (pcOut != nullptr && jt_iServerOpaqueCreate(pcOut, RTSP_AUTH_TEXT_MAX) < 0) {
        pcOut[0] = '\0';
    }
}

// ---- callbacks ------------------------------------------------------------------------------

int iAudioServerAuthCallBack(rtsp_workarea *pstWork, const char *pcUrl, int *piAuthKind, rtsp_auth_info *pstAuth,
                             const char *pcUser)
{
    if (pstWork == nullptr || pcUrl == nullptr || piAuthKind == nullptr || pstAuth == nullptr || pcUser == nullptr) {
        return -1;
    }
    const int iMode = jt_iCommonFindHashInt("RTSP_AUTH_MODE", g_stSrv.pstConf);
    // No file (loopback-only serving) or mode 0 accepts the request without a login. Otherwise 0
    // accepts, and -1 refuses with *piAuthKind naming the scheme to challenge with.
    if (g_stSrv.pstConf == nullptr || iMode <= 0) {
        return 0;
    }
    char acId[AUDIO_SERVER_AUTH_TEXT_MAX + 1];
    char acPw[AUDIO_SERVER_AUTH_TEXT_MAX + 1];
    vConfText("RTSP_AUTH_ID", acId, AUDIO_SERVER_AUTH_TEXT_MAX);
    vConfText("RTSP_AUTH_PW", acPw, AUDIO_SERVER_AUTH_TEXT_MAX);
    int iRet = -1;
    if (iMode == 1) {
        // The scheme is tested before the login, so a digest answer does not pass in mode 1. On
        // any mismatch the client is challenged for Basic.
        if (*piAuthKind == RTSP_AUTH_BASIC && jt_bServerEqualConstTime(pcUser, acId) &&
            rtsp_auth_check(pstAuth, acPw) == 0) {
            iRet = 0;
        } else {
            *piAuthKind = RTSP_AUTH_BASIC;
        }
        // The stack copy of the password is wiped on every way out from here: after mode 1, after
        // an accepted digest and before a new challenge is built.
        os_secure_zero(acPw, sizeof(acPw));
        return iRet;
    }
    // Only modes 2 and 3 get here. A Basic login fails on the first test even with the right
    // password, and the client receives a digest challenge instead.
    if (*piAuthKind == RTSP_AUTH_DIGEST && rtsp_auth_digest_info_check(pstAuth, pcUrl) == 0 &&
        jt_bServerEqualConstTime(pcUser, acId) && rtsp_auth_check(pstAuth, acPw) == 0) {
        os_secure_zero(acPw, sizeof(acPw));
        return 0;
    }
    os_secure_zero(acPw, sizeof(acPw));
    // A fresh challenge. Mode 3 tells a client that answered an older nonce that only the nonce
    // was stale (RFC 2617 3.2.1), so it retries without asking its user again.
    pstAuth->iStale = 0;
    // The optional fields are cleared first, because pstAuth may still hold those of an earlier
    // challenge. Mode 2 sends none of them; mode 3 fills them in again below.
    pstAuth->acOpaque[0] = '\0';
    pstAuth->iAlgorithm = RTSP_AUTH_ALG_NONE;
    pstAuth->ucQop = 0;
    memset(pstAuth->aacDomain, 0, sizeof(pstAuth->aacDomain));
    if (iMode == 3) {
        // Must be worked out before vMakeDigestNonce replaces acNonce further down. An answer to
        // nonce A when B is current gives 2. No answer yet, or an answer to B with a wrong
        // password, gives 1.
        const bool bStale = pstAuth->acAnsNonce[0] != '\0' && strcmp(pstAuth->acAnsNonce, pstAuth->acNonce) != 0;
        pstAuth->iStale = bStale ? 2 : 1;
        vMakeDigestOpaque(pstAuth->acOpaque);
        pstAuth->iAlgorithm = RTSP_AUTH_ALG_MD5;
        pstAuth->ucQop = RTSP_AUTH_QOP_AUTH;
        vConfText("DIGEST_OPT_DOMAIN", pstAuth->aacDomain[0], AUDIO_SERVER_DOMAIN_MAX);
    }
    vConfText("DIGEST_OPT_REALM", pstAuth->acRealm, AUDIO_SERVER_REALM_MAX);
    vMakeDigestNonce(pstAuth->acNonce);
    pstAuth->iMode = RTSP_AUTH_DIGEST;
    *piAuthKind = RTSP_AUTH_DIGEST;
    return -1;
}

// Answers a DESCRIBE: takes what the stream needs, writes the SDP and returns its length, or
// returns -1 after giving back what this call took. What it keeps is noted in g_astDescribed for
// vAudioServerEndCallBack.
int iAudioServerStartCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t *pucMulticast, int *piSessionTimeout,
                              char *pcSdp, int iSdpSize)
{
    if (pstWork == nullptr || pcUrl == nullptr || pucMulticast == nullptr || piSessionTimeout == nullptr ||
        pcSdp == nullptr || iSdpSize <= 0) {
        return -1;
    }
    std::lock_guard<std::mutex> l(g_mtxCallback);
    const int iFamily = iConnFamily(pstWork);
    AudioStreamDesc stDesc{};
    uint8_t ucMulticast = 0;
    if (iFamily < 0 || iAudioServerUrlAnalyze(pcUrl, iFamily, &ucMulticast, &stDesc) < 0) {
        vDebug(AUDIO_DEBUG_TRACE, "DESCRIBE: URL refused");
        return -1;
    }
    // Refused before a port or an SDP id is taken, so there is nothing to give back.
    if (ucMulticast != 0 && g_stSrv.bLoopbackOnly) {
        return -1;
    }
    // A second DESCRIBE on a connection replaces the first, unless streams of it are set up.
    const char *pcKey = pstWork->acSessionId;
    AudioDescribed *pstOld = pstDescribedFind(pcKey);
    // Replacing the entry would give back the port and SDP id that the streams already set up were
    // described with.
    if (pstOld != nullptr && queue_size(&pstWork->stStreams) > 0) {
        return -1;
    }
    // Remains 0 for unicast, whose ports are found when the session is opened.
    int iPort = 0;
    if (ucMulticast != 0) {
        int iUnused = -1;
        // The family is set by a separate call ahead of the request, so both must stay under one
        // hold of g_mtxCallback, or another connection's DESCRIBE could change it in between.
        jt_iServerPortAddrFamilySet(iFamily == 4 ? AF_INET : AF_INET6);
        if (jt_iServerPortGet(pcUrl, JT_SERVER_PORT_AUDIO, &iPort, &iUnused, &iUnused, &iUnused, &iUnused) < 0) {
            return -1;
        }
    }
    AudioSdpHeader stHeader{};
    // When this fails only the port is held, so it is released alone. Later failures hold both and
    // go through vGiveBack.
    if (jt_iServerSdpIdVerMngSet(pcUrl, ucMulticast, &stHeader.lSessionId, &stHeader.lVersion) < 0) {
        if (ucMulticast != 0) {
            jt_iServerPortRel(pcUrl);
        }
        return -1;
    }
    stHeader.ucMulticast = ucMulticast;
    stHeader.pcLocalAddr = pstWork->acLocalAddr;
    stHeader.pcMcAddr = iFamily == 4 ? g_stSrv.acMc4 : g_stSrv.acMc6;
    const AudioSdpMedia stMedia{stDesc, iPort};
    const int iLen = iAudioServerSdpCreate(&stHeader, &stMedia, pcSdp, iSdpSize, &g_stSrv.stParam);
    AudioDescribed *pstEntry = pstOld != nullptr ? pstOld : pstDescribedFree();
    // A connection counts once, from its first accepted DESCRIBE to its end.
    const bool bCount = pstOld == nullptr;
    // The count is raised last, by short-circuit, when the SDP and an entry are in hand; the
    // branch below repeats those tests to know whether to lower it again. With a maximum of 2 and
    // 2 connections, fetch_add returns 2, 3 exceeds 2, and the count goes back to 2.
    if (iLen < 0 || pstEntry == nullptr ||
        (bCount && g_iSessionCount.fetch_add(1) + 1 > g_stSrv.iSessionMax)) {
        if (iLen >= 0 && pstEntry != nullptr && bCount) {
            g_iSessionCount.fetch_sub(1);
            vDebug(AUDIO_DEBUG_TRACE, "DESCRIBE: iRtspSessionMax reached");
        }
        vGiveBack(pcUrl, ucMulticast);
        return -1;
    }
    if (pstOld != nullptr) {
        // Done only once the new DESCRIBE is sure to succeed, so a refused one leaves the first in
        // force. It has to precede the copies below, which overwrite the old URL.
        vGiveBack(pstOld->acUrl, pstOld->ucMulticast);
    }
    // A non-empty key is what marks the entry as taken.
    snprintf(pstEntry->acKey, sizeof(pstEntry->acKey), "%s", pcKey);
    snprintf(pstEntry->acUrl, sizeof(pstEntry->acUrl), "%s", pcUrl);
    pstEntry->ucMulticast = ucMulticast;
    const int32_t lTimeout = bGiven(g_stSrv.stParam.iSessionTimeoutState) ? g_stSrv.stParam.iSessionTimeout : 0;
    *piSessionTimeout = lTimeout < 2 ? 0 : lTimeout;
    *pucMulticast = ucMulticast;
    return iLen;
}

// Undoes the start callback for one connection. The URL and mode passed in are ignored in favour
// of the recorded ones.
void vAudioServerEndCallBack(rtsp_workarea *pstWork, const char *pcUrl, uint8_t ucMulticast)
{
    (void)pcUrl;
    (void)ucMulticast;
    if (pstWork == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> l(g_mtxCallback);
    // What the DESCRIBE took goes back under the URL it was taken with.
    AudioDescribed *pstDone = pstDescribedFind(pstWork->acSessionId);
    // Without an accepted DESCRIBE the connection was never counted, so the count must stay as it
    // is. A repeated call ends here too, as the entry is cleared below.
    if (pstDone == nullptr) {
        return;
    }
    vGiveBack(pstDone->acUrl, pstDone->ucMulticast);
    *pstDone = AudioDescribed{};
    // Lowers the count but not below 0. When another thread changes it first, the exchange reloads
    // iCount and the loop tests it afresh.
    int iCount = g_iSessionCount.load();
    while (iCount > 0 && !g_iSessionCount.compare_exchange_weak(iCount, iCount - 1)) {
    }
}

// Serves a SETUP: creates the RTP session, enters it in the session table and starts its send
// loop, which then waits for the "play" message. Returns null after undoing its own steps when one
// fails.
rtp_session *pstAudioServerOpenCallBack(rtsp_workarea *pstWork, const char *pcUrl, rtsp_workarea *pstSession,
                                        uint8_t ucMulticast, const char *pcLocalAddr, uint16_t usLocalPort,
                                        const char *pcDestAddr, uint16_t usDestPort, int iTtl, uint8_t ucPayloadType,
                                        int iClockRate, const char *pcEncodingName)
{
    if (pstWork == nullptr || pcUrl == nullptr || pstSession == nullptr || pcLocalAddr == nullptr ||
        pcDestAddr == nullptr || pcEncodingName == nullptr || iClockRate < 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> l(g_mtxCallback);
    int iFound = 0;
    // Looked up first, so an encoding without a send loop is refused before any socket or slot is
    // taken.
    os_task_ptr_func pfLoop = pvAudioServerGetSendFunc(pcEncodingName, ucPayloadType, &iFound);
    if (pfLoop == nullptr) {
        return nullptr;
    }
    char acCodec[32];
    // This codec's name is passed on with its clock rate: at 48000 it becomes
    // "mpeg4-generic/48000". Others go by name alone.
    if (strcmp(pcEncodingName, "mpeg4-generic") == 0) {
        snprintf(acCodec, sizeof(acCodec), "%s/%d", pcEncodingName, iClockRate);
    } else {
        snprintf(acCodec, sizeof(acCodec), "%s", pcEncodingName);
    }
    const int iFamily = iConnFamily(pstWork);
    AudioStreamDesc stDesc{};
    uint8_t ucUrlMulticast = 0;
    // The URL is analysed again because the bit rate, frames, sample rate and channels for the
    // loop come from it. Whether the session is multicast follows the engine's argument, not
    // ucUrlMulticast.
    if (iFamily < 0 || iAudioServerUrlAnalyze(pcUrl, iFamily, &ucUrlMulticast, &stDesc) < 0) {
        return nullptr;
    }
    const ServerParam &p = g_stSrv.stParam;
    const int iMtu = bGiven(p.iRtpMtuState) ? p.iRtpMtu : 0;
    const auto ulBandwidth = static_cast<uint32_t>(stDesc.lBitRate);
    rtp_session *pstRtp = nullptr;
    if (ucMulticast != 0) {
        // Viewers of one multicast URL share a session and its loop. A later one only raises the
        // use count, which iAudioServerCloseCallBack lowers again.
        const int iKnown = jt_iServerSessionFindUrl(pcUrl);
        if (iKnown >= 0) {
            jt_vServerSessionCountUp(iKnown);
            return jt_stServerSessionGet(iKnown);
        }
        uint16_t usPort = usLocalPort;
        pstRtp = jt_pstCommonRtpSessionCreate(pcLocalAddr, &usPort, pcDestAddr, usDestPort, iTtl, ulBandwidth, 0,
                                              vAudioServerRtpCallBack, acCodec, ucPayloadType, iMtu);
    } else {
        // Steps by two to keep a port pair for each session, and stops while the upper port is
        // still in range. A range of 5000 to 5004 tries 5000 and 5002, but not 5004.
        for (int iPort = p.iUnicastPortMin; pstRtp == nullptr && iPort + 1 <= p.iUnicastPortMax; iPort += 2) {
            uint16_t usPort = static_cast<uint16_t>(iPort);
            pstRtp = jt_pstCommonRtpSessionCreate(pcLocalAddr, &usPort, pcDestAddr, usDestPort, iTtl, ulBandwidth, 0,
                                                  vAudioServerRtpCallBack, acCodec, ucPayloadType, iMtu);
        }
    }
    if (pstRtp == nullptr) {
        vDebug(AUDIO_DEBUG_TRACE, "SETUP: no RTP session");
        return nullptr;
    }
    // From here the slot ties together the table, g_astEntry and g_astTask, and the other
    // callbacks find the session through it.
    const int iSlot = jt_iServerSessionSet(pstRtp, pcUrl);
    if (iSlot < 0) {
        jt_vCommonRtpSessionDestroy(pstRtp);
        return nullptr;
    }
    rtp_sdes_set(pstRtp, RTP_SDES_CNAME, AUDIO_SERVER_SDES_CNAME);
    // Set up before the task is created, so the loop does not run on a session that is still being
    // prepared.
    vAudioSendTsBase(pstRtp);
    AudioSendEntry &stEntry = g_astEntry[iSlot];
    int iMbx = -1;
    if (ucMulticast != 0) {
        iMbx = jt_iCommonMbxCreate(0);
    } else {
        // Each unicast loop's mailbox takes a port from the same configured range as the RTP
        // sessions, one at a time, so the range must leave room for both.
        for (int iPort = p.iUnicastPortMin; iMbx < 0 && iPort <= p.iUnicastPortMax; ++iPort) {
            iMbx = jt_iCommonMbxCreate(static_cast<unsigned short>(iPort));
        }
    }
    auto *pstArg = static_cast<AudioSendArg *>(os_malloc(sizeof(AudioSendArg)));
    if (iMbx >= 0 && pstArg != nullptr) {
        // Filled in completely before the task starts, because the loop reads it through pstArg at
        // once. The stop flag must be reset, as the slot may have served an earlier session that
        // was stopped.
        stEntry.pstSession = pstRtp;
        stEntry.iMbx = iMbx;
        stEntry.bStop.store(false);
        stEntry.pfCreateCapture = g_stSrv.stHost.pfCreateCapture;
        stEntry.pvCaptureUser = g_stSrv.stHost.pvCaptureUser;
        stEntry.pstClock = g_stSrv.stHost.pstClock;
        // Called from the send thread without g_mtxCallback, which vDebug does not need.
        stEntry.pfReport = [](const char *pcText) { vDebug(AUDIO_DEBUG_ERROR, "%s", pcText); };
        *pstArg = AudioSendArg{&stEntry, stDesc.lBitRate, stDesc.lFrames, stDesc.lSampleRate, stDesc.lChannels};
        // On success pstArg passes to the loop and is not freed here again; on failure it is still
        // ours and is freed below.
        if (os_task_create_ptr(pfLoop, pstArg, &g_astTask[iSlot]) == 0) {
            g_iSendThreads.fetch_add(1);
            return pstRtp;
        }
    }
    // Reached when the mailbox, the memory or the task failed. No loop is running, so the pieces
    // can go without a join.
    if (iMbx >= 0) {
        jt_iCommonMbxDestroy(iMbx);
    }
    os_free(pstArg);
    stEntry.iMbx = -1;
    stEntry.pstSession = nullptr;
    jt_vServerSessionFree(iSlot);
    jt_vCommonRtpSessionDestroy(pstRtp);
    return nullptr;
}

// Turns a PLAY into a message to the loop that the open callback already started; sending itself
// happens on that loop's thread.
int iAudioServerSendCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp)
{
    if (pstWork == nullptr || pstSession == nullptr || pstRtp == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> l(g_mtxCallback);
    const int iSlot = jt_iServerSessionFind(pstRtp);
    if (iSlot < 0 || iSlot >= AUDIO_SERVER_SESSIONS) {
        return -1;
    }
    // Five bytes: the four letters and the terminator.
    if (jt_iCommonMbxSend(g_astEntry[iSlot].iMbx, "play", 5) < 0) {
        return -1;
    }
    vDebug(AUDIO_DEBUG_TRACE, "PLAY session %d", iSlot);
    return 0;
}

int iAudioServerCloseCallBack(rtsp_workarea *pstWork, rtsp_workarea *pstSession, rtp_session *pstRtp)
{
    if (pstWork == nullptr || pstSession == nullptr || pstRtp == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> l(g_mtxCallback);
    const int iSlot = jt_iServerSessionFind(pstRtp);
    if (iSlot < 0 || iSlot >= AUDIO_SERVER_SESSIONS) {
        return -1;
    }
    // Other viewers of a shared multicast session remain, so the loop goes on and only this
    // viewer's use ends.
    if (jt_iServerSessionCountDown(iSlot) > 0) {
        return 0;
    }
    // The flag and "stop" end the loop wherever it waits; the mailbox closes only after the
    // join, so its descriptor cannot be reused under a loop still blocked on it.
    AudioSendEntry &stEntry = g_astEntry[iSlot];
    vAudioSendStop(&stEntry);
    // Joined with g_mtxCallback held, so a send loop must not take that lock, directly or through
    // its report function, or both would wait forever. Other engine callbacks wait as well until
    // the loop has ended.
    os_task_wait(g_astTask[iSlot]);
    os_task_del(g_astTask[iSlot]);
    g_iSendThreads.fetch_sub(1);
    jt_iCommonMbxDestroy(stEntry.iMbx);
    stEntry.iMbx = -1;
    stEntry.pstSession = nullptr;
    // The slot is freed after the join, since a new session given it would refill an entry the old
    // loop still reads. The RTP session goes last, because the loop was sending on it.
    jt_vServerSessionFree(iSlot);
    jt_vCommonRtpSessionDestroy(pstRtp);
    return 0;
}

// The session creation is handed this handler, and it deliberately does nothing: no RTP or RTCP
// event changes the server's state.
void vAudioServerRtpCallBack(rtp_session *pstRtp, rtp_event *pstEvent, void *pvArg)
{
    (void)pstRtp;
    (void)pstEvent;
    (void)pvArg;
}

int iAudioServerSessionCount(void)
{
    return g_iSessionCount.load();
}

int iAudioServerSendThreads(void)
{
    return g_iSendThreads.load();
}
