// Socket-address and multicast helpers shared by the RTP transport, the RTSP engine and the
// applications. Addresses are sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes).
// Waits use poll, never select, so descriptors above 1023 work.
#pragma once

#include <cstddef>
#include <cstdint>
#include "os_socket.h"

#define NET_IFNAME_MAX 32
// Interface name for IPv6 multicast when a destination carries no scope; written once at start-up.
extern char ipv6_mcast_interface[NET_IFNAME_MAX];

int net_set_sockaddr_port(struct sockaddr *pstAddr, uint16_t usPort);
int net_get_iph_len(const struct sockaddr *pstAddr);
int net_get_sockaddr(const char *pcHost, uint16_t usPort, int *piFamily, struct sockaddr *pstAddr,
                     socklen_t *piAddrLen, char *pcNumeric, size_t ulNumericSize, uint32_t *pulScopeId);
int net_get_addrstr(const struct sockaddr *pstAddr, uint16_t *pusPort, int *piFamily, uint32_t *pulScopeId,
                    char *pcNumeric, size_t ulNumericSize);
int net_diff_addr(const char *pcHostA, const char *pcHostB, int iFlags);
int net_diff_sockaddr(const struct sockaddr *pstA, const struct sockaddr *pstB);   // bits 1,2,4,8
bool net_is_loopback(const struct sockaddr *pstAddr);   // 127.0.0.1 or ::1
int net_select_recv(int iSock);   // 1 readable now, else 0 (zero time-out)
int net_select_send(int iSock);   // 1 writable now, else 0
int net_set_nonblock(int iSock);
int net_check_nonblock_send_recv(void);   // 0 would block, -1 real failure
int net_set_multicast_option_iface(int iSock, const struct sockaddr *pstDest, const struct sockaddr *pstLocal,
                                   int iTtl, const char *pcIfName);
int net_set_multicast_option(int iSock, const struct sockaddr *pstDest, const struct sockaddr *pstLocal, int iTtl);

// Writes the whole buffer to a stream socket, waiting (poll) at most iTimeoutMs for room each
// time the socket is full. Returns iLen, or -1 when the peer is gone, an error occurs or the
// time-out passes; after -1 part of the buffer may have been written, so the caller must treat
// the connection as failed (never send on it again) rather than risk a torn frame.
int net_send_all(int iSock, const void *pvBuf, int iLen, int iTimeoutMs);
