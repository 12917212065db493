// SDP id/version manager: the o= session id and version of every DESCRIBE, the same for every
// viewer of one multicast URL while any of them remains. Shared by the camera's server and the
// browser control's audio server.
//
// Threads: the engine's task only (and the starter before the engine runs and after it
// stopped), so the queue has no lock.
#include "jt_server_sdp_id.h"

#include <cstdio>
#include <cstring>

#include "jt_common_debug.h"
#include "queue.h"

namespace {

#define JT_SDP_URL_SIZE 256

struct SdpIdNode {
    queue_node stLink;
    long lSessionId;
    long lVersion;
    int iUsers;
    char caUrl[JT_SDP_URL_SIZE];
};

queue *pstSdpIdQueue = nullptr;   // multicast URLs only
int (*pfSdpClock)(os_timeval *) = os_gettimeofday;

}  // namespace

int jt_iServerSdpIdVerMngCreate(void)
{
    if (pstSdpIdQueue != nullptr) {
        return 0;
    }
    pstSdpIdQueue = static_cast<queue *>(os_malloc(sizeof(queue)));
    if (pstSdpIdQueue == nullptr) {
        JT_ERR("[no memory]");
        return -1;
    }
    queue_init(pstSdpIdQueue);
    return 0;
}

int jt_iServerSdpIdVerMngSet(const char *pcUrl, uint8_t ucMulticast, long *plSessionId, long *plVersion)
{
    if (pcUrl == nullptr || plSessionId == nullptr || plVersion == nullptr || pstSdpIdQueue == nullptr) {
        JT_ERR("[null argument]");
        return -1;
    }
    if (ucMulticast != 0) {
        for (queue_node *pstLink = pstSdpIdQueue->first; pstLink != nullptr; pstLink = pstLink->next) {
            SdpIdNode *pstNode = reinterpret_cast<SdpIdNode *>(pstLink);
            if (std::strncmp(pstNode->caUrl, pcUrl, JT_SDP_URL_SIZE - 1) == 0) {
                pstNode->iUsers++;
                *plSessionId = pstNode->lSessionId;
                *plVersion = pstNode->lVersion;
                return 0;
            }
        }
    }
    os_timeval stNow{};
    if (pfSdpClock(&stNow) != 0) {
        JT_ERR("[time of day]");
        return -1;
    }
    *plSessionId = static_cast<long>(stNow.tv_sec);
    *plVersion = static_cast<long>(stNow.tv_usec);
    if (ucMulticast == 0) {
        return 0;
    }
    SdpIdNode *pstNode = static_cast<SdpIdNode *>(os_malloc(sizeof(SdpIdNode)));
    if (pstNode == nullptr) {
        JT_ERR("[no memory]");
        return -1;
    }
    std::snprintf(pstNode->caUrl, sizeof(pstNode->caUrl), "%s", pcUrl);
    pstNode->lSessionId = *plSessionId;
    pstNode->lVersion = *plVersion;
    pstNode->iUsers = 1;
    queue_attach(pstNode, pstSdpIdQueue);
    return 0;
}

void jt_vServerSdpIdVeMngRel(const char *pcUrl)
{
    if (pcUrl == nullptr || pstSdpIdQueue == nullptr) {
        return;
    }
    for (queue_node *pstLink = pstSdpIdQueue->first; pstLink != nullptr; pstLink = pstLink->next) {
        SdpIdNode *pstNode = reinterpret_cast<SdpIdNode *>(pstLink);
        if (std::strncmp(pstNode->caUrl, pcUrl, JT_SDP_URL_SIZE - 1) != 0) {
            continue;
        }
        if (--pstNode->iUsers <= 0) {
            queue_delete(pstNode, pstSdpIdQueue);
            os_free(pstNode);
        }
        return;
    }
}

void jt_vServerSdpIdVerMngDestroy(void)
{
    if (pstSdpIdQueue == nullptr) {
        return;
    }
    while (void *pvNode = queue_detach(pstSdpIdQueue)) {
        os_free(pvNode);
    }
    os_free(pstSdpIdQueue);
    pstSdpIdQueue = nullptr;
}

void jt_vServerSdpClockSet(int (*pfClock)(os_timeval *pstTv))
{
    pfSdpClock = pfClock != nullptr ? pfClock : os_gettimeofday;
}
