// STAND-IN for the RTSP server engine: listeners only. Owns the instance list (guarded by the
// dispatch lock, taken by start and stop on the caller's thread) and one task per instance
// that accepts connections and closes them at once. The task blocks the end signals so that
// they reach the main thread and wake its status-socket wait. Stop wakes the task through a
// pipe and joins it.
#include "standin_engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

#include "jt_common_debug.h"
#include "net_common.h"
#include "wrapper_sys.h"

struct rtsp_server {
    std::vector<int> viListen;   // immutable while the task runs
    int aiWake[2];               // pipe: stop writes one byte, the task reads it and ends
    os_task_t stTask;
    rtsp_server_callbacks stCallbacks;
};

rtsp_server *rtsp_server_list[RTSP_SERVER_INSTANCE_MAX];

namespace {

constexpr size_t kTaskStack = 0x40000;

int iOpenListener(const char *pcHost, uint16_t usPort, int iWantFamily)
{
    sockaddr_storage stAddr{};
    socklen_t uiLen = sizeof(stAddr);
    int iFamily = iWantFamily;
    if (net_get_sockaddr(pcHost, usPort, &iFamily, reinterpret_cast<sockaddr *>(&stAddr), &uiLen, nullptr, 0,
                         nullptr) < 0) {
        return -1;
    }
    int iSock = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        return -1;
    }
    int iOn = 1;
    setsockopt(iSock, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    if (iFamily == AF_INET6 && pcHost == nullptr) {
        setsockopt(iSock, IPPROTO_IPV6, IPV6_V6ONLY, &iOn, sizeof(iOn));
    }
    socklen_t uiBindLen = iFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), uiBindLen) < 0 || listen(iSock, 5) < 0) {
        close(iSock);
        return -1;
    }
    return iSock;
}

bool bFamilyExists(int iFamily)
{
    int iSock = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        return false;
    }
    close(iSock);
    return true;
}

// Every listener of one port: on the bind address, or on each wildcard address that exists.
bool bOpenPort(rtsp_server *pstServer, const char *pcAddr, uint16_t usPort)
{
    if (pcAddr[0] != '\0') {
        int iSock = iOpenListener(pcAddr, usPort, AF_UNSPEC);
        if (iSock < 0) {
            return false;
        }
        pstServer->viListen.push_back(iSock);
        return true;
    }
    for (int iFamily : {AF_INET, AF_INET6}) {
        if (!bFamilyExists(iFamily)) {
            continue;
        }
        int iSock = iOpenListener(nullptr, usPort, iFamily);
        if (iSock < 0) {
            return false;
        }
        pstServer->viListen.push_back(iSock);
    }
    return true;
}

void vCloseAll(rtsp_server *pstServer)
{
    for (int iSock : pstServer->viListen) {
        close(iSock);
    }
    pstServer->viListen.clear();
    for (int &iFd : pstServer->aiWake) {
        if (iFd >= 0) {
            close(iFd);
            iFd = -1;
        }
    }
}

void vRtspdTask(void *pvArg)
{
    rtsp_server *pstServer = static_cast<rtsp_server *>(pvArg);
    std::vector<pollfd> vstFds;
    vstFds.push_back({pstServer->aiWake[0], POLLIN, 0});
    for (int iSock : pstServer->viListen) {
        vstFds.push_back({iSock, POLLIN, 0});
    }
    for (;;) {
        int iReady = poll(vstFds.data(), vstFds.size(), 10000);
        if (iReady <= 0) {
            continue;   // time-out or EINTR: nothing to serve
        }
        if (vstFds[0].revents != 0) {
            return;   // stop
        }
        for (size_t i = 1; i < vstFds.size(); ++i) {
            if (vstFds[i].revents & POLLIN) {
                int iConn = accept4(vstFds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (iConn >= 0) {
                    close(iConn);   // no request handling yet
                }
            }
        }
    }
}

}  // namespace

void rtsp_server_init(void)
{
    for (rtsp_server *&pst : rtsp_server_list) {
        pst = nullptr;
    }
}

int rtsp_server_start(const char *pcAddr, rtsp_server_ports stPorts, const rtsp_server_callbacks *pstCallbacks)
{
    if (pcAddr == nullptr || pstCallbacks == nullptr || (stPorts.usRtspPort == 0 && stPorts.usHttpPort == 0)) {
        return -1;
    }
    rtsp_server *pstServer = new (std::nothrow) rtsp_server{};
    if (pstServer == nullptr) {
        return -1;
    }
    pstServer->aiWake[0] = pstServer->aiWake[1] = -1;
    pstServer->stCallbacks = *pstCallbacks;

    os_loc_disp();
    int iIndex = -1;
    for (int i = 0; i < RTSP_SERVER_INSTANCE_MAX && iIndex < 0; ++i) {
        if (rtsp_server_list[i] == nullptr) {
            rtsp_server_list[i] = pstServer;
            iIndex = i;
        }
    }
    os_unl_disp();
    if (iIndex < 0) {
        delete pstServer;
        return -1;
    }

    uint16_t ausRtsp[RTSP_SERVER_PORT_MAX] = {stPorts.usRtspPort};
    uint16_t ausHttp[RTSP_SERVER_PORT_MAX] = {stPorts.usHttpPort};
    memcpy(&ausRtsp[1], stPorts.ausRtspPorts, sizeof(stPorts.ausRtspPorts));
    memcpy(&ausHttp[1], stPorts.ausHttpPorts, sizeof(stPorts.ausHttpPorts));
    bool bOk = pipe2(pstServer->aiWake, O_CLOEXEC) == 0;
    for (const uint16_t *pusList : {ausRtsp, ausHttp}) {
        for (int i = 0; bOk && i < RTSP_SERVER_PORT_MAX; ++i) {
            if (pusList[i] != 0) {
                bOk = bOpenPort(pstServer, pcAddr, pusList[i]);
            }
        }
    }
    if (bOk) {
        // The task inherits a mask without the end signals, so they go to the main thread.
        sigset_t stEnd, stOld;
        sigemptyset(&stEnd);
        for (int iSig : {SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) {
            sigaddset(&stEnd, iSig);
        }
        pthread_sigmask(SIG_BLOCK, &stEnd, &stOld);
        bOk = os_task_create_ptr_stack(vRtspdTask, pstServer, &pstServer->stTask, kTaskStack) == 0;
        pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
    }
    if (!bOk) {
        vCloseAll(pstServer);
        os_loc_disp();
        rtsp_server_list[iIndex] = nullptr;
        os_unl_disp();
        delete pstServer;
        return -1;
    }
    return iIndex;
}

void rtsp_server_stop(int iIndex)
{
    if (iIndex < 0 || iIndex >= RTSP_SERVER_INSTANCE_MAX) {
        return;
    }
    os_loc_disp();
    rtsp_server *pstServer = rtsp_server_list[iIndex];
    os_unl_disp();
    if (pstServer == nullptr) {
        return;
    }
    const char cStop = 1;
    while (write(pstServer->aiWake[1], &cStop, 1) < 0 && errno == EINTR) {
    }
    os_task_wait(pstServer->stTask);
    os_task_del(pstServer->stTask);
    vCloseAll(pstServer);
    os_loc_disp();
    rtsp_server_list[iIndex] = nullptr;
    os_unl_disp();
    delete pstServer;
}
