// Connection parameters of the live viewer: the checks of the copied ViewerParam before a
// session starts (addresses of this host and of the camera, URL, transport, buffer, timing
// and MTU limits, the authentication file), each failure shown with its message, and the
// settings the session then uses. Runs on the viewer's session thread before anything else of
// the session exists; it calls the system resolver, which may block on a host name.
#pragma once

#include <cstdint>

#include "viewer_common.h"

// Keys of the authentication file (key=value lines) named by caConfFile.
#define VIEWER_CONF_AUTH_MAX 32      // characters of each value
#define VIEWER_CONF_BUCKETS 30

struct ViewerConfKey {
    const char *pcKey;
    int iLimit;                      // characters of the value
};
enum { VIEWER_CONF_AUTH_ID, VIEWER_CONF_AUTH_PW, VIEWER_CONF_KEY_COUNT };
// {"RTSP_AUTH_ID", 32}, {"RTSP_AUTH_PW", 32}: the RTSP user name and password.
extern const ViewerConfKey ViewerConfKeys[VIEWER_CONF_KEY_COUNT];

#define VIEWER_ADDRESS_SIZE 65       // address texts, terminator included
#define VIEWER_URL_SIZE 256

#define VIEWER_PROTOCOL_UDP 1        // RTSP with RTP over UDP
#define VIEWER_PROTOCOL_RTSP 2       // RTP interleaved in the RTSP connection
#define VIEWER_PROTOCOL_HTTP 3       // RTSP tunnelled in HTTP

// What the checks hand to the session. The password is held only here, for the RTSP client;
// vClearViewerConnection wipes it.
struct ViewerConnection {
    int iProtocol;
    char caUrl[VIEWER_URL_SIZE];
    int iSocketRecvBuf;              // bytes, 0 = the system's
    double dFrameDeleteTime;         // s
    int iHopLimit;                   // IPv6 multicast
    int iPlayMode;
    int iRtpMtu;                     // 0 = the library's
    int iFamily;                     // wanted family: 0, 4 or 6
    int iNicNumber;
    char caClientAddress[VIEWER_ADDRESS_SIZE];
    int iClientFamily;               // AF_INET or AF_INET6
    char caServerAddress[VIEWER_ADDRESS_SIZE];   // with "%zone" for a link-local camera
    int iServerFamily;
    char caHost[VIEWER_URL_SIZE];
    uint16_t usPort;
    bool bAuth;                      // credentials given (a read file, even with both empty)
    char caAuthId[VIEWER_CONF_AUTH_MAX + 1];
    char caAuthPw[VIEWER_CONF_AUTH_MAX + 1];
};

// Checks the connection parameters of the viewer's copy in the order the session relies on,
// then the timing and drawing settings (ViewerCommon). 0 with *pstConn filled; -1 with the
// message of the first failure shown at the error level. Hands the hop limit to the RTP
// library's process-wide setting.
int iCheckViewerConnection(ViewerCommon *pstViewer, ViewerConnection *pstConn);
// For a link-local client and camera address (both "fe80:..."), appends the client's zone as
// an interface index ("%n", n 1..255) to the camera's address; a zone of 0 or above 255 adds
// nothing. 0; -1 with the message shown for a negative zone or a text that would not fit.
int iSetViewerLinkLocalZone(ViewerCommon *pstViewer, ViewerConnection *pstConn);
// Wipes the credentials.
void vClearViewerConnection(ViewerConnection *pstConn);

// Interface index of an IPv6 zone given by name (the platform's if_nametoindex); 0 when the
// name is unknown.
int iViewerZoneIndex(const char *pcZoneName);
