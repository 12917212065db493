// Connection-parameter checks of the live viewer (see viewer_conn.h).
#include "viewer_conn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jt_common_net.h"
#include "jt_common_param.h"
#include "rtsp_server.h"   // ipv6_mcast_hoplimit, the library's process-wide hop limit

// Turns the viewer's parameter copy into a ViewerConnection and stops at the first value it can't
// accept. iCheckViewerConnection takes the plain numbers first, then resolves the local address,
// splits host and port out of the URL, loads the credentials and resolves the camera last, since
// that needs the host and the wanted family. Both ends must come out in one address family before
// the client's link-local zone is carried over to the camera. Once credentials have been loaded, a
// failure goes through vClearViewerConnection. The hop limit reaches the library's global only
// after the addresses are accepted.
const ViewerConfKey ViewerConfKeys[VIEWER_CONF_KEY_COUNT] = {
    {"RTSP_AUTH_ID", VIEWER_CONF_AUTH_MAX},
    {"RTSP_AUTH_PW", VIEWER_CONF_AUTH_MAX},
};

namespace {

// In KiB: the largest accepted value times 1024 is 8388608 bytes, which still fits the int that
// holds the socket's buffer size.
constexpr uint32_t kRecvBufMaxKiB = 8192;
constexpr uint32_t kFrameDeleteMaxMs = 10000;
constexpr uint32_t kNicMax = 255;
// The MTU range applies to a given MTU only; 0 passes separately and leaves the choice to the
// library.
constexpr int kMtuMin = 1500;
constexpr int kMtuMax = 8192;
constexpr uint16_t kPortRtsp = 554;
constexpr uint16_t kPortHttp = 80;

// Copies the text into pcOut (iSize bytes) when it fits: true; false (nothing copied) else.
bool copy_text(char *pcOut, size_t ulSize, const char *pcText)
{
    // Never looks past ulSize bytes, so a text without a terminator in that range counts as too
    // long. With a 33-byte field, 32 characters fit and 33 are refused.
    const size_t ulLen = strnlen(pcText, ulSize);
    if (ulLen >= ulSize) {
        return false;
    }
    memcpy(pcOut, pcText, ulLen + 1);
    return true;
}

// The zone of an IPv6 address text as an interface index: the number after '%' (Windows
// writes it so), or the index of the interface it names (Linux writes "fe80::1%eth0"); 0 when
// the text has no zone. A written negative number stays negative.
int zone_number(const char *pcAddress)
{
    char caZone[JT_ZONE_MAX + 1] = {};
    const int iLen = static_cast<int>(strnlen(pcAddress, VIEWER_ADDRESS_SIZE - 1));
    if (jt_iCommonNetGetInterfaceNumber(pcAddress, iLen, caZone) != 0 || caZone[0] == '\0') {
        return 0;
    }
    // The sign is skipped for the digit test only; strtol below still sees it. "-3" counts as a
    // number, while "eth0" or a lone "-" goes to the lookup by name.
    const char *pcDigits = caZone[0] == '-' ? caZone + 1 : caZone;
    if (*pcDigits != '\0' && strspn(pcDigits, "0123456789") == strlen(pcDigits)) {
        const long lZone = strtol(caZone, nullptr, 10);
        // Clamped before the cast so that a huge number can't wrap into the valid range. The
        // limits keep the caller's decision: 300000 becomes 100000, still above 255, and -5000
        // becomes -1000, still negative.
        return lZone < -1000 ? -1000 : lZone > 100000 ? 100000 : static_cast<int>(lZone);
    }
    return iViewerZoneIndex(caZone);
}

// Reads the authentication file into the credentials: 0, or -1 with the message shown.
int read_auth_file(ViewerCommon *pstViewer, const char *pcPath, ViewerConnection *pstConn)
{
    conf_hash_tbl *pstTbl = jt_pvCommonCreateHash(pcPath, VIEWER_CONF_BUCKETS);
    if (pstTbl == nullptr) {
        pstViewer->vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[CONF_FILE(read error)]");
        return -1;
    }
    // A key missing from the file is no error: its field stays empty, as the caller cleared it.
    const char *pcId = jt_pcCommonFindHashStr(ViewerConfKeys[VIEWER_CONF_AUTH_ID].pcKey, pstTbl);
    const char *pcPw = jt_pcCommonFindHashStr(ViewerConfKeys[VIEWER_CONF_AUTH_PW].pcKey, pstTbl);
    int iRet = 0;
    // One chain, so at most one message is shown, and each outcome still reaches the destruction
    // of the table. The found texts are not used after that.
    if (pcId != nullptr && !copy_text(pstConn->caAuthId, sizeof(pstConn->caAuthId), pcId)) {
        pstViewer->vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[CONF_FILE(AUTH_ID length over)]");
        iRet = -1;
    } else if (pcPw != nullptr && !copy_text(pstConn->caAuthPw, sizeof(pstConn->caAuthPw), pcPw)) {
        pstViewer->vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[CONF_FILE(AUTH_PW length over)]");
        iRet = -1;
    }
    jt_vCommonDestroyHash(pstTbl);   // its copy of the password goes with it
    pstConn->bAuth = iRet == 0;
    return iRet;
}

}   // namespace

int iSetViewerLinkLocalZone(ViewerCommon *pstViewer, ViewerConnection *pstConn)
{
    // A link-local address is valid on one link only, so the camera's address needs an interface;
    // the client's own zone tells which one. With any other pair the addresses stay as they are.
    if (strncmp(pstConn->caClientAddress, "fe80:", 5) != 0 || strncmp(pstConn->caServerAddress, "fe80:", 5) != 0) {
        return 0;
    }
    const int iZone = zone_number(pstConn->caClientAddress);
    if (iZone >= 1 && iZone <= 255) {
        char caZoned[VIEWER_ADDRESS_SIZE + 8];
        // The doubled percent sign gives the literal separator: "fe80::1" with zone 3 becomes
        // "fe80::1%3". The text is built in a larger local buffer, so the camera's address is
        // untouched if the result is refused.
        const int iLen = snprintf(caZoned, sizeof(caZoned), "%s%%%d", pstConn->caServerAddress, iZone);
        if (iLen < 0 || iLen >= VIEWER_ADDRESS_SIZE) {
            pstViewer->vDebug(VIEWER_LEVEL_ERROR, "Viewer:Apl error: Set Interface number to DST_ADDRESS in case of IPv6");
            return -1;
        }
        memcpy(pstConn->caServerAddress, caZoned, static_cast<size_t>(iLen) + 1);
    } else if (iZone < 0) {
        pstViewer->vDebug(VIEWER_LEVEL_ERROR, "Viewer:Apl error: Set Interface number to DST_ADDRESS in case of IPv6");
        return -1;
    }
    return 0;
}

void vClearViewerConnection(ViewerConnection *pstConn)
{
    if (pstConn != nullptr) {
        // Written through a volatile pointer so that the compiler can't drop the stores as dead
        // when the struct isn't read again.
        volatile char *pc = pstConn->caAuthPw;
        for (size_t i = 0; i < sizeof(pstConn->caAuthPw); ++i) {
            pc[i] = 0;
        }
        memset(pstConn->caAuthId, 0, sizeof(pstConn->caAuthId));
        pstConn->bAuth = false;
    }
}

int iCheckViewerConnection(ViewerCommon *pstViewer, ViewerConnection *pstConn)
{
    if (pstViewer == nullptr || pstConn == nullptr) {
        return -1;
    }
    *pstConn = ViewerConnection{};
    // Defaults that stand when the parameter is not given. The other fields start at zero, which
    // means no wanted family, the system's receive buffer and the library's MTU.
    pstConn->dFrameDeleteTime = 2.0;
    pstConn->iHopLimit = 1;
    const ViewerParam &p = pstViewer->stParam();
    // Returns -1 in each case, so a check can show its message and leave in one statement. Formats
    // without a %d simply ignore the value.
    auto fail = [pstViewer](const char *pcFormat, int iValue = 0) {
        pstViewer->vDebug(VIEWER_LEVEL_ERROR, pcFormat, iValue);
        return -1;
    };

    if (p.iSourceAddressState != VIEWER_PARAM_GIVEN) {
        return fail(p.iSourceAddressState == VIEWER_PARAM_ABSENT ? "Viewer:Argument error:[SRC_ADDR(missing)]"
                                                                  : "Viewer:Argument error:[SRC_ADDR(length over)]");
    }
    if (p.iUrlState != VIEWER_PARAM_GIVEN) {
        return fail(p.iUrlState == VIEWER_PARAM_ABSENT ? "Viewer:Argument error:[URL(missing)]"
                                                        : "Viewer:Argument error:[URL(length over)]");
    }
    if (p.iProtocolState == VIEWER_PARAM_ABSENT) {
        return fail("Viewer:Argument error:[PROTOCOL(missing)]");
    }
    if (p.iProtocol < VIEWER_PROTOCOL_UDP || p.iProtocol > VIEWER_PROTOCOL_HTTP) {
        return fail("Viewer:Argument error:[PROTOCOL]\navailable values are 1/2/3.");
    }
    pstConn->iProtocol = p.iProtocol;
    const size_t ulUrlLen = strnlen(p.caUrl, sizeof(pstConn->caUrl) - 1);   // at most 255 characters
    memcpy(pstConn->caUrl, p.caUrl, ulUrlLen);
    pstConn->caUrl[ulUrlLen] = '\0';
    if (p.iRtpRecvBufSizeState == VIEWER_PARAM_GIVEN) {
        // Compared unsigned: a negative size would reach the socket as a negative buffer.
        if (static_cast<uint32_t>(p.iRtpRecvBufSize) > kRecvBufMaxKiB) {
            return fail("Viewer:Argument error:[BUF_SIZE(size %d)]", p.iRtpRecvBufSize);
        }
        pstConn->iSocketRecvBuf = p.iRtpRecvBufSize * 1024;
    }
    if (p.iFrameDeleteTimeState == VIEWER_PARAM_GIVEN) {
        // The unsigned compare refuses negatives as well: -1 becomes 4294967295, far above the
        // limit.
        if (static_cast<uint32_t>(p.iFrameDeleteTime) > kFrameDeleteMaxMs) {
            return fail("Viewer:Argument error:[FRAME_DEL(time %d)]", p.iFrameDeleteTime);
        }
        // Milliseconds to seconds: 2500 gives 2.5.
        pstConn->dFrameDeleteTime = p.iFrameDeleteTime / 1000.0;
    }
    if (p.iIpv6McastHopLimitState == VIEWER_PARAM_GIVEN) {
        pstConn->iHopLimit = p.iIpv6McastHopLimit;
    }
    if (p.iPlayModeState == VIEWER_PARAM_GIVEN) {
        if (p.iPlayMode < 0 || p.iPlayMode > 2) {
            return fail("Viewer:Argument error:[PLAY MODE(%d)]", p.iPlayMode);
        }
        pstConn->iPlayMode = p.iPlayMode;
    }
    if (p.iRtpMtuState == VIEWER_PARAM_GIVEN) {
        pstConn->iRtpMtu = p.iRtpMtu;
    }
    if (p.iIpAddressFamilyState == VIEWER_PARAM_GIVEN) {
        pstConn->iFamily = p.iIpAddressFamily;
    }
    if (p.iNicNumberState == VIEWER_PARAM_GIVEN) {
        if (static_cast<uint32_t>(p.iNicNumber) > kNicMax) {
            return fail("Viewer:Argument error:[NIC_ID(ID %d)]", p.iNicNumber);
        }
        pstConn->iNicNumber = p.iNicNumber;
    }
    // Family, hop limit and MTU are checked here on the stored fields, so defaults and given
    // values pass the same test. The family has to be valid before the address lookups use it.
    if (pstConn->iFamily != 0 && pstConn->iFamily != 4 && pstConn->iFamily != 6) {
        return fail("Viewer:Argument error:[IP_VER(Version %d)]", pstConn->iFamily);
    }
    if (pstConn->iHopLimit < 1 || pstConn->iHopLimit > 255) {
        return fail("Viewer:Argument error:[IPV6_MCASTHOPLIMIT(%d)]", pstConn->iHopLimit);
    }
    if (pstConn->iRtpMtu != 0 && (pstConn->iRtpMtu < kMtuMin || pstConn->iRtpMtu > kMtuMax)) {
        return fail("Viewer:Argument error:[RTP_MTU(%d)]", pstConn->iRtpMtu);
    }
    if (jt_iCommonNetGetIpAddressAndFamily(p.caSourceAddress, pstConn->iFamily, pstConn->iNicNumber,
                                           pstConn->caClientAddress, VIEWER_ADDRESS_SIZE, &pstConn->iClientFamily) != 0) {
        return fail("Viewer:Argument error:[SRC_ADDR(jt_iCommonNetGetIpAddressAndFamily)]");
    }
    // Tests the source text as it was given, not the address resolved from it.
    if (jt_iCommonNetCheckServerAddress(p.caSourceAddress) != 0) {
        return fail("Viewer:Argument error:[SRC_ADDR(jt_iCommonNetCheckServerAddress)]");
    }
    // A URL without a host names no camera: refused here, with the URL's message.
    if (jt_iCommonNetGetHostUrl(pstConn->caUrl, pstConn->caHost, sizeof(pstConn->caHost), &pstConn->usPort) != 0 ||
        pstConn->caHost[0] == '\0') {
        return fail("Viewer:Argument error:[URL(jt_iCommonNetGetHostUrl)]");
    }
    if (p.iConfFileState == VIEWER_PARAM_GIVEN) {
        if (read_auth_file(pstViewer, p.caConfFile, pstConn) != 0) {
            // The user name may already have been copied when the password was refused, so both
            // are wiped.
            vClearViewerConnection(pstConn);
            return -1;
        }
    } else if (p.iConfFileState == VIEWER_PARAM_TOO_LONG) {
        return fail("Viewer:Argument error:[CONF_FILE(length over)]");
    }
    // Port 0 after the URL split selects the transport's usual port: 80 for the HTTP tunnel, 554
    // for the other two.
    if (pstConn->usPort == 0) {
        pstConn->usPort = pstConn->iProtocol == VIEWER_PROTOCOL_HTTP ? kPortHttp : kPortRtsp;
    }
    // From here on a failure is kept in iRet instead of returned at once, so the wipe at the end
    // covers it.
    int iRet = 0;
    // The camera's lookup gets interface number 0; the configured one applies to the local address
    // only.
    if (jt_iCommonNetGetIpAddressAndFamily(pstConn->caHost, pstConn->iFamily, 0, pstConn->caServerAddress,
                                           VIEWER_ADDRESS_SIZE, &pstConn->iServerFamily) != 0) {
        iRet = fail("Viewer:Apl error:[jt_iCommonNetGetIpAddressAndFamily(server)]");
    } else if (pstConn->iServerFamily != pstConn->iClientFamily) {
        iRet = fail("Viewer:Apl error:[Client Address family is different from Server]");
    } else {
        iRet = iSetViewerLinkLocalZone(pstViewer, pstConn);
    }
    if (iRet == 0) {
        // Process-wide: a later check of another viewer replaces it.
        ipv6_mcast_hoplimit = pstConn->iHopLimit;
        if (pstViewer->iCheckViewerTiming() != 0 || pstViewer->iCheckViewerDrawing() != 0) {
            iRet = -1;
        }
    }
    if (iRet != 0) {
        vClearViewerConnection(pstConn);
    }
    return iRet;
}
