// RTP session set-up by encoding name: picks the payload format for the name (or the static
// payload type) found in the SDP, opens the session with the chosen payload type and clock rate,
// and the session's port setter and closer. The process-wide descriptors are never written: each
// open works on its own copy, so opens from any thread may run at the same time.
#pragma once
#include <cstdint>
#include "rtp.h"

// Opens an RTP session for the encoding name (matched without regard to case; a "/rate" suffix
// is allowed) or, for other names, the payload type 0, 8 or 26. *pusLocalPort: port to bind or
// 0; on success the port bound. iRcvBuf: bytes of media the session may buffer for the reader
// (0 keeps none). iSockRcvBuf: SO_RCVBUF of the RTP socket in bytes (0 the system's, -1 the
// library default of rtp_net_set_default_rcvbuf). The rate of "mpeg4-generic" is the number after its '/', which
// must be present and not 0. NULL, with an [ERR] line, on a NULL or invalid argument (bandwidth 0,
// negative receive buffer, no callback), an encoding that selects no format, or a failed open;
// NULL without a line, errno EADDRINUSE, when the port pair asked for is taken (callers walk a
// port range and report when it is used up).
rtp_session *jt_pstCommonRtpSessionCreate(const char *pcLocal, uint16_t *pusLocalPort, const char *pcDest,
                                          uint16_t usDestPort, int iTtl, uint32_t ulBandwidth, int iRcvBuf,
                                          rtp_event_func pfCallback, const char *pcEncoding, int iPayloadType,
                                          int iMaxPacket, int iSockRcvBuf = -1);
// Overwrites the session's local and remote (or channel) port. NULL ignored.
void jt_vCommonRtpSessionPortSet(rtp_session *pstSession, uint16_t usLocalPort, uint16_t usRemotePort);
// A player's UDP session takes datagrams only from its sender's port pair, the remote one, while
// on (rtp_net_peer_ports_only). NULL ignored.
void jt_vCommonRtpSessionPeerPortsOnly(rtp_session *pstSession, bool bOn);
// Closes the session (its thread sends BYE). NULL ignored.
void jt_vCommonRtpSessionDestroy(rtp_session *pstSession);
