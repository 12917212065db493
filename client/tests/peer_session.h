// One whole RTSP session of the client engine against a real server, as the client program
// and the PC viewer run it: DESCRIBE (with the 401 round when the server asks), SETUP of the
// first medium, PLAY, RTP received by an attached session (through the relay for kinds 2 and
// 3), a sender report mapped, SET_PARAMETER, TEARDOWN. Each step is checked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "jt_common_rtp.h"
#include "rtp_rbuf.h"
#include "rtspi_client.h"
#include "scripted_peer.h"
#include "sdp.h"

namespace client_test {

inline void peer_rtp_callback(rtp_session *, rtp_event *, void *) {}

struct PeerRun {
    int iKind = 1;
    std::string strHost = "127.0.0.1";
    int iPort = 0;
    std::string strUrl;
    std::string strUser, strPassword;
    int iExpectAuthMode = 0;    // 0 none, 1 Basic, 2 Digest: the 401 round must have set it
    bool bWantSenderReport = true;
    int iExpectTimeout = -1;    // session time-out of the SETUP reply (-1: not checked)
};

inline void run_peer_session(const PeerRun &r)
{
    dispatch_lock();
    rtsp_client *c = r.iKind == 1 ? rtsp_client_create(r.strHost.c_str(), r.iPort)
                                  : rtspi_client_create(r.strHost.c_str(), r.iPort, r.strUrl.c_str());
    ASSERT_NE(c, nullptr);
    auto destroy = [&] { r.iKind == 1 ? rtsp_client_destroy(c) : rtspi_client_destroy(c); };
    if (!r.strUser.empty()) {
        ASSERT_EQ(rtsp_set_auth(c, r.strUser.c_str(), r.strPassword.c_str()), 0);
    }
    char acBase[256], acType[64], acBody[4097] = {};
    int iLen = 0;
    int iRet = rtsp_describe(c, r.strUrl.c_str(), acBase, acType, &iLen, acBody);
    EXPECT_EQ(iRet, 200);
    EXPECT_EQ(c->stWork.stAuth.iMode, r.iExpectAuthMode);
    if (iRet != 200) {
        destroy();
        return;
    }
    EXPECT_STREQ(acType, "application/sdp");
    sdp_analyze *pstSdp = sdp_analyze_create(acBase[0] != '\0' ? acBase : r.strUrl.c_str(), iLen, acBody);
    ASSERT_NE(pstSdp, nullptr) << acBody;
    sdp_media *pstMedia = sdp_get_media(pstSdp, nullptr);
    ASSERT_NE(pstMedia, nullptr);
    uint16_t usPort = 0;
    rtp_session *pstSession = jt_pstCommonRtpSessionCreate("127.0.0.1", &usPort, "127.0.0.1", 0, 1, 512000, 1 << 20,
                                                           peer_rtp_callback, "PCMU", 0, 0);
    ASSERT_NE(pstSession, nullptr);
    int iLocal = usPort, iSecond = 0, iTtl = -1, iTimeout = -1;
    char acDest[65];
    EXPECT_EQ(rtsp_setup(c, pstMedia->acUrl, &iLocal, acDest, &iSecond, &iTtl, &iTimeout), 200);
    EXPECT_NE(c->stWork.acSessionId[0], '\0');
    if (r.iExpectTimeout >= 0) {
        EXPECT_EQ(iTimeout, r.iExpectTimeout);
    }
    if (r.iKind == 1) {
        EXPECT_EQ(iLocal, usPort);
        EXPECT_GT(iSecond, 0);
        jt_vCommonRtpSessionPortSet(pstSession, usPort, static_cast<uint16_t>(iSecond));
    } else {
        EXPECT_EQ(iLocal, 0);
        jt_vCommonRtpSessionPortSet(pstSession, usPort, static_cast<uint16_t>(iSecond));
        EXPECT_GE(rtspi_client_session_add(c, pstSession), 0);
    }
    EXPECT_EQ(rtsp_play(c, pstSdp->acUrl), 200);
    EXPECT_NE(rtsp_get_rtp_info(c, pstMedia->acUrl), nullptr);
    uint32_t ulSsrc = 0;
    os_timeval stWait{10, 0};
    EXPECT_EQ(rtp_get_ssrc(pstSession, &ulSsrc, 1, &stWait), 1);
    if (r.bWantSenderReport) {
        // A frame whose play time a sender report maps.
        double dPlay = 0, dMargin = 0;
        int iReady = -1;
        const int64_t llEnd = now_ms() + 15000;
        while (iReady != 0 && now_ms() < llEnd) {
            // Readers hold the session's receive lock around frame checks and deletes.
            rtp_session_lock(pstSession);
            iReady = rtp_ready_frame(pstSession, ulSsrc, &dPlay, &dMargin);
            if (iReady != 0) {
                rtp_delete_frame(pstSession, ulSsrc);
            }
            rtp_session_unlock(pstSession);
            if (iReady != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));   // poll interval only
            }
        }
        EXPECT_EQ(iReady, 0) << "no sender report mapped a frame";
    }
    EXPECT_EQ(rtsp_set_parameter(c, pstSdp->acUrl), 200);
    EXPECT_EQ(rtsp_teardown(c, pstSdp->acUrl), 200);
    if (r.iKind != 1) {
        EXPECT_GE(rtspi_client_session_del(c, pstSession), 0);
    }
    jt_vCommonRtpSessionDestroy(pstSession);
    sdp_analyze_destroy(pstSdp);
    destroy();
}

// A wrong password: exactly two DESCRIBEs, the second answered 401 as well.
inline void run_wrong_password(const PeerRun &r)
{
    dispatch_lock();
    rtsp_client *c = r.iKind == 1 ? rtsp_client_create(r.strHost.c_str(), r.iPort)
                                  : rtspi_client_create(r.strHost.c_str(), r.iPort, r.strUrl.c_str());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(rtsp_set_auth(c, r.strUser.c_str(), "wrong-pw"), 0);
    char acBase[256], acType[64], acBody[4097];
    int iLen = 0;
    EXPECT_EQ(rtsp_describe(c, r.strUrl.c_str(), acBase, acType, &iLen, acBody), 401);
    EXPECT_EQ(c->stWork.iCSeq, 1);
    r.iKind == 1 ? rtsp_client_destroy(c) : rtspi_client_destroy(c);
}

}  // namespace client_test
