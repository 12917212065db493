// The session table of a stream server: one entry per RTP session being served (the session,
// its SETUP URL and how many SETUPs share it), and the OPTIONS callback. Shared by the camera's
// server and the browser control's audio server, which sets a smaller limit.
//
// Threads: set, free, get and the in-use count take the process-wide dispatch lock, because
// send threads read their entry while the engine's task writes others; the finds and the
// user counts are the engine's task's alone.
#include "jt_server_table.h"

#include <cstdio>
#include <cstring>

#include "jt_common_debug.h"
#include "wrapper_sys.h"

namespace {

ServerUserSession stUserSessionTbl[JT_SERVER_SESSION_MAX];
int iSessionLimit = JT_SERVER_SESSION_MAX;   // entries in use of the array; set before any session

bool bSlotValid(int iIndex) { return iIndex >= 0 && iIndex < iSessionLimit; }

}  // namespace

void jt_vServerSessionLimitSet(int iEntries)
{
    iSessionLimit = (iEntries >= 1 && iEntries <= JT_SERVER_SESSION_MAX) ? iEntries : JT_SERVER_SESSION_MAX;
}

int jt_iServerSessionLimit(void)
{
    return iSessionLimit;
}

void jt_vServerSessionTableInit(void)
{
    os_loc_disp();
    for (ServerUserSession &st : stUserSessionTbl) {
        st = ServerUserSession{};
    }
    os_unl_disp();
}

int jt_iServerSessionSet(rtp_session *pstRtp, const char *pcUrl)
{
    if (pstRtp == nullptr || pcUrl == nullptr) {
        return -1;
    }
    int iIndex = -1;
    os_loc_disp();
    for (int i = 0; i < iSessionLimit; i++) {
        if (stUserSessionTbl[i].iInUse == 0) {
            stUserSessionTbl[i].iInUse = 1;
            stUserSessionTbl[i].pstRtp = pstRtp;
            snprintf(stUserSessionTbl[i].caUrl, sizeof(stUserSessionTbl[i].caUrl), "%s", pcUrl);
            stUserSessionTbl[i].iUsers = 1;
            iIndex = i;
            break;
        }
    }
    os_unl_disp();
    return iIndex;
}

void jt_vServerSessionFree(int iIndex)
{
    if (!bSlotValid(iIndex)) {
        return;
    }
    os_loc_disp();
    stUserSessionTbl[iIndex] = ServerUserSession{};
    os_unl_disp();
}

rtp_session *jt_stServerSessionGet(int iIndex)
{
    if (!bSlotValid(iIndex)) {
        JT_ERR("[index:%d]", iIndex);
        return nullptr;
    }
    os_loc_disp();
    rtp_session *pstRtp = stUserSessionTbl[iIndex].iInUse != 0 ? stUserSessionTbl[iIndex].pstRtp : nullptr;
    os_unl_disp();
    return pstRtp;
}

int jt_iServerSessionFind(const rtp_session *pstRtp)
{
    for (int i = 0; pstRtp != nullptr && i < iSessionLimit; i++) {
        if (stUserSessionTbl[i].iInUse != 0 && stUserSessionTbl[i].pstRtp == pstRtp) {
            return i;
        }
    }
    JT_ERR("[session not found]");
    return -1;
}

int jt_iServerSessionFindUrl(const char *pcUrl)
{
    for (int i = 0; pcUrl != nullptr && i < iSessionLimit; i++) {
        if (stUserSessionTbl[i].iInUse != 0 && stUserSessionTbl[i].pstRtp != nullptr &&
            strncmp(stUserSessionTbl[i].caUrl, pcUrl, JT_SERVER_SESSION_URL_SIZE - 1) == 0) {
            return i;
        }
    }
    return -1;
}

void jt_vServerSessionCountUp(int iIndex)
{
    if (bSlotValid(iIndex)) {
        stUserSessionTbl[iIndex].iUsers++;
    }
}

int jt_iServerSessionCountDown(int iIndex)
{
    if (!bSlotValid(iIndex)) {
        return -1;
    }
    return --stUserSessionTbl[iIndex].iUsers;
}

int jt_iServerSessionInUseCount(void)
{
    int iCount = 0;
    os_loc_disp();
    for (int i = 0; i < iSessionLimit; i++) {
        iCount += stUserSessionTbl[i].iInUse != 0 ? 1 : 0;
    }
    os_unl_disp();
    return iCount;
}

int iRTSPOptionsCallBack(rtsp_workarea *pstWork, const char *pcUrl)
{
    return pstWork != nullptr && pcUrl != nullptr ? 0 : -1;
}
