// Multicast port pool of the streaming server: even RTP ports (with their odd RTCP neighbour)
// from the MPORT range, handed out per multicast URL and kind, and counted per URL so that
// every viewer of one URL gets the same ports and the last one gives them back.
//
// Threads: the engine's task only (DESCRIBE and connection end), and main at start-up and
// shut-down; no lock.
#pragma once

#include <cstdint>

#include "queue.h"

#define JT_SERVER_PORT_SLOTS 1280     // even ports in the pool
#define JT_SERVER_PORT_URL_SIZE 256   // URL text with its terminator
#define JT_SERVER_PORT_KINDS 5        // audio, video, FD, OD, TA

// Kinds mask bits, in the order the ports are handed out.
#define JT_SERVER_PORT_AUDIO 0x01
#define JT_SERVER_PORT_VIDEO 0x02
#define JT_SERVER_PORT_FD 0x04
#define JT_SERVER_PORT_OD 0x08
#define JT_SERVER_PORT_TA 0x10

// One multicast URL being served.
struct ServerPortUrl {
    queue_node stLink;
    char caUrl[JT_SERVER_PORT_URL_SIZE];
    int aiPort[JT_SERVER_PORT_KINDS];     // audio, video, FD, OD, TA; -1 when the URL has no such kind
    int iUsers;
};

// Stores the range and, for a non-empty host, the host's address family; clears the slots and
// makes the empty URL queue. 0; -1 on a null host, a range that holds no even port pair, or a
// host that does not resolve.
int jt_iServerPortCreate(uint16_t usMinPort, uint16_t usMaxPort, const char *pcHost);
// Port pairs this server hands out, 1 to JT_SERVER_PORT_SLOTS (another value: all); the audio
// server uses 128. Set before the first get.
void jt_vServerPortSlotsSet(int iSlots);
// Family (AF_INET or AF_INET6) used to test the next ports. 0.
int jt_iServerPortAddrFamilySet(int iFamily);
// Ports of pcUrl for the kinds in iKinds (1..31); one out pointer per kind in the order audio,
// video, FD, OD, TA (each must be given; kinds not asked get -1).
// 1: a known URL (its ports, one more user); 0: a new URL (fresh ports, one user);
// -1 on bad arguments or when the pool cannot supply every asked kind (nothing kept).
int jt_iServerPortGet(const char *pcUrl, int iKinds, int *piAudio, int *piVideo, int *piFd, int *piOd, int *piTa);
// One user of pcUrl less: the users left, or 0 when the last one left (its ports are given
// back and the node freed) or the URL is unknown; -1 for a null URL.
int jt_iServerPortRel(const char *pcUrl);
// Frees every node (shut-down). Safe when not created.
void jt_vServerPortDestroy(void);

// The lowest free slot whose port p and p + 1 both bind now; p, or -1 with an [ERR] line.
int iGetEmptyPort(void);
// Marks the slot of usPort free; a port outside the pool or odd prints an [ERR] line.
void vRelEmptyPort(int iPort);
// Taken slots (tests and the leak check of the status report).
int jt_iServerPortTakenCount(void);
