// Multicast port pool: a slot table of even ports (taken or free) and a queue of the multicast
// URLs being served with their ports and user counts. A port is handed out only when both it
// and its RTCP neighbour can be bound right now, so another program's socket is never shared.
//
// Threads: the engine's task only (and main at start-up and shut-down); no lock.
#include "jt_server_port.h"

#include <cstdio>
#include <cstring>

#include "jt_common_debug.h"
#include "jt_common_net.h"
#include "os_socket.h"

namespace {

uint16_t usMinPort = 0;   // MPORT_MIN
uint16_t usMaxPort = 0;   // MPORT_MAX
int iAddrFamily = AF_INET;
// Slot i stands for port iFirstPort() + 2 * i and is 1 while the pool has that port handed out. A
// port held by another program is not marked here.
uint8_t ucaPortTbl[JT_SERVER_PORT_SLOTS];
int iPortSlots = JT_SERVER_PORT_SLOTS;   // slots this server uses
queue *pstPortMng = nullptr;

// First even port at or above the minimum: 5001 gives 5002, 5000 stays 5000.
int iFirstPort() { return (usMinPort + 1) & ~1; }
// Last even port whose odd neighbour still lies within the maximum: 5010 gives 5008, since 5011
// would be outside, while 5011 gives 5010.
int iLastPort() { return ((usMaxPort + 1) & ~1) - 2; }

// 1 when a UDP socket of the pool's family can bind the port on the wildcard address now.
bool bPortBindable(int iPort)
{
    int iSock = os_sock_open(iAddrFamily, SOCK_DGRAM, 0);
    if (iSock < 0) {
        return false;
    }
    sockaddr_storage stAddr{};
    socklen_t iLen;
    if (iAddrFamily == AF_INET6) {
        auto *pst6 = reinterpret_cast<sockaddr_in6 *>(&stAddr);
        pst6->sin6_family = AF_INET6;
        pst6->sin6_addr = in6addr_any;
        pst6->sin6_port = htons(static_cast<uint16_t>(iPort));
        iLen = sizeof(sockaddr_in6);
    } else {
        auto *pst4 = reinterpret_cast<sockaddr_in *>(&stAddr);
        pst4->sin_family = AF_INET;
        pst4->sin_addr.s_addr = htonl(INADDR_ANY);
        pst4->sin_port = htons(static_cast<uint16_t>(iPort));
        iLen = sizeof(sockaddr_in);
    }
    bool bOk = os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), iLen) == 0;
    // The probe socket goes away at once, so a true result reserves nothing; only the slot table
    // keeps the pool from handing the same port out twice.
    os_sock_close(iSock);
    return bOk;
}

ServerPortUrl *pstFindUrl(const char *pcUrl)
{
    if (pstPortMng == nullptr) {
        return nullptr;
    }
    for (queue_node *pst = pstPortMng->first; pst != nullptr; pst = pst->next) {
        // The cast from the link to the whole node needs stLink to stay the first member of
        // ServerPortUrl.
        auto *pstNode = reinterpret_cast<ServerPortUrl *>(pst);
        // caUrl keeps at most 255 characters, so a longer URL can only match over that length; two
        // URLs that agree in their first 255 characters share one node.
        if (strncmp(pstNode->caUrl, pcUrl, JT_SERVER_PORT_URL_SIZE - 1) == 0) {
            return pstNode;
        }
    }
    return nullptr;
}

void vGiveBack(const int *piPorts)
{
    for (int i = 0; i < JT_SERVER_PORT_KINDS; i++) {
        // -1 marks a kind without a port, so the same loop serves a half-filled array after a
        // failed get and the array of a finished node.
        if (piPorts[i] >= 0) {
            vRelEmptyPort(piPorts[i]);
        }
    }
}

}  // namespace

int jt_iServerPortCreate(uint16_t usMin, uint16_t usMax, const char *pcHost)
{
    if (pcHost == nullptr || usMin == 0 || usMax == 0 || usMin >= usMax) {
        JT_ERR("[min:%u][max:%u]", usMin, usMax);
        return -1;
    }
    usMinPort = usMin;
    usMaxPort = usMax;
    iAddrFamily = AF_INET;
    if (pcHost[0] != '\0') {
        char caNumeric[65];
        int iFamily = 0;
        if (jt_iCommonNetGetAddrInfo(pcHost, &iFamily, caNumeric, sizeof(caNumeric)) < 0) {
            JT_ERR("[host:%s]", pcHost);
            return -1;
        }
        iAddrFamily = iFamily;
    }
    memset(ucaPortTbl, 0, sizeof(ucaPortTbl));
    // Keeps a second create from leaking the first queue. Its nodes are freed without giving their
    // ports back, which fits because the slots have just been cleared.
    jt_vServerPortDestroy();
    pstPortMng = static_cast<queue *>(jt_pvMalloc(sizeof(queue)));
    if (pstPortMng == nullptr) {
        JT_ERR("[no memory]");
        return -1;
    }
    queue_init(pstPortMng);
    return 0;
}

void jt_vServerPortSlotsSet(int iSlots)
{
    // Lowering the count while a port above the new limit is out would make vRelEmptyPort refuse
    // that port, and its slot would stay taken.
    iPortSlots = (iSlots >= 1 && iSlots <= JT_SERVER_PORT_SLOTS) ? iSlots : JT_SERVER_PORT_SLOTS;
}

int jt_iServerPortAddrFamilySet(int iFamily)
{
    // Replaces the family found by jt_iServerPortCreate, which sets it anew on each call, so this
    // has to come after the create.
    iAddrFamily = iFamily;
    return 0;
}

int jt_iServerPortGet(const char *pcUrl, int iKinds, int *piAudio, int *piVideo, int *piFd, int *piOd, int *piTa)
{
    int *apiOut[JT_SERVER_PORT_KINDS] = {piAudio, piVideo, piFd, piOd, piTa};
    if (pcUrl == nullptr || iKinds <= 0 || iKinds >= 32 || pstPortMng == nullptr) {
        JT_ERR("[kinds:%d]", iKinds);
        return -1;
    }
    for (int *pi : apiOut) {
        if (pi == nullptr) {
            JT_ERR("[no out pointer]");
            return -1;
        }
    }
    ServerPortUrl *pstNode = pstFindUrl(pcUrl);
    if (pstNode != nullptr) {
        // The ports were fixed by the first viewer's kinds; iKinds is not looked at again for a
        // known URL.
        pstNode->iUsers++;
        for (int i = 0; i < JT_SERVER_PORT_KINDS; i++) {
            *apiOut[i] = pstNode->aiPort[i];
        }
        return 1;
    }
    // With a first port of 5000 and all ports free, kinds 0x03 end as {5000, 5002, -1, -1, -1}.
    // The out pointers are written only on success.
    int aiPort[JT_SERVER_PORT_KINDS] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < JT_SERVER_PORT_KINDS; i++) {
        if ((iKinds & (1 << i)) == 0) {
            continue;
        }
        aiPort[i] = iGetEmptyPort();
        if (aiPort[i] < 0) {
            vGiveBack(aiPort);
            return -1;
        }
    }
    pstNode = static_cast<ServerPortUrl *>(jt_pvMalloc(sizeof(ServerPortUrl)));
    if (pstNode == nullptr) {
        vGiveBack(aiPort);
        JT_ERR("[no memory]");
        return -1;
    }
    snprintf(pstNode->caUrl, sizeof(pstNode->caUrl), "%s", pcUrl);
    memcpy(pstNode->aiPort, aiPort, sizeof(aiPort));
    pstNode->iUsers = 1;
    queue_attach(pstNode, pstPortMng);
    for (int i = 0; i < JT_SERVER_PORT_KINDS; i++) {
        *apiOut[i] = aiPort[i];
    }
    return 0;
}

int jt_iServerPortRel(const char *pcUrl)
{
    if (pcUrl == nullptr) {
        return -1;
    }
    ServerPortUrl *pstNode = pstFindUrl(pcUrl);
    if (pstNode == nullptr) {
        return 0;
    }
    if (--pstNode->iUsers > 0) {
        return pstNode->iUsers;
    }
    // The ports are read from the node, so they go back before it is unlinked and freed.
    vGiveBack(pstNode->aiPort);
    queue_delete(pstNode, pstPortMng);
    jt_vFree(pstNode);
    return 0;
}

void jt_vServerPortDestroy(void)
{
    if (pstPortMng == nullptr) {
        return;
    }
    while (void *pv = queue_detach(pstPortMng)) {
        jt_vFree(pv);
    }
    jt_vFree(pstPortMng);
    pstPortMng = nullptr;
}

int iGetEmptyPort(void)
{
    int iFirst = iFirstPort();
    int iLast = iLastPort();
    for (int i = 0; i < iPortSlots; i++) {
        int iPort = iFirst + 2 * i;
        if (iPort > iLast || iPort + 1 > 65535) {
            break;
        }
        // The table is tested first: a port may be handed out before anyone has bound it, and the
        // probe alone would then offer it twice.
        if (ucaPortTbl[i] != 0) {
            continue;
        }
        if (bPortBindable(iPort) && bPortBindable(iPort + 1)) {
            ucaPortTbl[i] = 1;
            return iPort;
        }
    }
    JT_ERR("[no free port pair in %d..%d]", iFirst, iLast);
    return -1;
}

void vRelEmptyPort(int iPort)
{
    int iFirst = iFirstPort();
    // The range tests keep the index inside the table. Odd ports are refused because the division
    // would map them to their even neighbour's slot: with a first port of 5002, both 5006 and 5007
    // give slot 2.
    if (iPort < iFirst || (iPort & 1) != 0 || iPort > iLastPort() || (iPort - iFirst) / 2 >= iPortSlots) {
        JT_ERR("[port:%d]", iPort);
        return;
    }
    ucaPortTbl[(iPort - iFirst) / 2] = 0;
}

int jt_iServerPortTakenCount(void)
{
    int iCount = 0;
    for (uint8_t uc : ucaPortTbl) {
        iCount += uc != 0 ? 1 : 0;
    }
    return iCount;
}
