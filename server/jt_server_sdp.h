// SDP builder of the DESCRIBE reply (RFC 4566): the session part from the configuration keys
// and the connection's address, one media section per stream the URL names. Writing a section
// is also when its encoder is opened (or joined).
//
// Threads: the engine's task only (and main at start-up and shut-down for the manager's create
// and destroy), so the manager's queue has no lock. The encoder counters it bumps are atomic.
#pragma once

#include <cstdint>

#include "jt_common_param.h"
#include "jt_server_sdp_id.h"
#include "jt_server_url.h"
#include "wrapper_sys.h"

#define JT_SERVER_SDP_ADDR_SIZE 65   // numeric address text with its terminator
#define JT_SERVER_SDP_MAX 4096       // the engine's reply buffer for the description

// The session part's values, filled by DESCRIBE.
struct ServerSdpSession {
    long lSessionId;                             // o= id (seconds)
    long lVersion;                               // o= version (microseconds)
    uint8_t ucMulticast;
    char caLocalAddr[JT_SERVER_SDP_ADDR_SIZE];   // the address the viewer connected to
    char caMcAddr[JT_SERVER_SDP_ADDR_SIZE];      // multicast group of that family
};

// One stream, in the order video, audio, FD, OD, TA.
struct ServerSdpStream {
    int iCodec;                              // codec number; 0 or less: the kind is absent
    uint16_t usPort;                         // multicast port of the kind, 0 for unicast
    char caConfig[JT_SERVER_CONFIG_SIZE];    // parameter file named in the URL
    int iEncoderId;                          // out: encoder opened here, -1 when none
    int iTimestamp;                          // out: start timestamp (0 for FD, OD, TA)
};

// Writes the description into pcBuf (iSize bytes, terminator included) from the session
// record, the five streams, the configuration (USER_NAME, SESSION_NAME, EMAIL_ADDR,
// PHONE_NUMBER, TTL) and the multicast port pool's answer for the URL (1 known URL, 0 new,
// -1 unicast). The text's length; -1 with an [ERR] line. The text never exceeds the buffer. On
// failure the sections written before stay, and the encoders they opened stay open with their
// ids in the stream records (the caller closes them); a failing section closes the encoder it
// opened itself.
int jt_iServerSdpCreate(const ServerSdpSession *pstSession, ServerSdpStream *pstStreams, char *pcBuf, int iSize,
                        const conf_hash_tbl *pstConf, int iPortKnown);
// One media section at pcPos with iRoom bytes left (terminator included): its length, -1.
int iCreateMediaDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMulticast, int iPortKnown);
// The H.264, AAC, OD and TA sections that iCreateMediaDesc hands on (same arguments and
// result); the other kinds are written inside the module.
int iCreateH264Desc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMulticast, int iPortKnown);
int iCreateAacDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMulticast, int iPortKnown);
int iCreateOdDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMulticast, int iPortKnown);
int iCreateTaDesc(ServerSdpStream *pstStream, char *pcPos, int iRoom, uint8_t ucMulticast, int iPortKnown);
