// Address functions of the application modules: checks and resolution of the address texts
// of the configuration files and of request URLs. No state, no lock; they call the system
// resolver, which may block on a name that is not numeric.
#pragma once

#include <cstdint>

#define JT_ZONE_MAX 32   // characters of an IPv6 zone (interface name)

// 0 when the text resolves to an IPv4 address of 224.0.0.0/4 or an IPv6 address of ff00::/8;
// -1 otherwise (with an [ERR] line naming the address unless the text is NULL).
int jt_iCommonNetCheckMulticastAddress(const char *pcAddr);
// 0 when the text resolves to an address of this host (a TCP socket can be bound to it);
// -1 with an [ERR] line otherwise.
int jt_iCommonNetCheckServerAddress(const char *pcAddr);
// Resolves pcHost (any family): the first result's family into *piFamily and, when pcOut is
// given, its numeric text without zone. 0, -1.
int jt_iCommonNetGetAddrInfo(const char *pcHost, int *piFamily, char *pcOut, int iOutSize);
// Resolves pcHost for the wanted family (4, 6 or 0 = IPv4 first, then IPv6) and takes the
// iIndex-th entry (0 means the first): its family and numeric text (an IPv6 link-local
// address keeps its "%zone"). 0, -1.
int jt_iCommonNetGetIpAddressAndFamily(const char *pcHost, int iWanted, int iIndex, char *pcOut, int iOutSize,
                                       int *piFamily);
// Host and port of an rtsp:// or http:// URL (the 7-character scheme is skipped unread); a
// bracketed IPv6 literal comes back without brackets, with its zone. No port gives 0.
// 0, -1 on bad arguments, a URL shorter than 7 characters or a port of 65536 or more.
int jt_iCommonNetGetHostUrl(const char *pcUrl, char *pcHost, int iHostSize, uint16_t *pusPort);
// The text after the last '%' within the first iLen (<= 64) characters into pcZone (room for
// JT_ZONE_MAX + 1). 0, -1 when there is no '%' or on bad arguments.
int jt_iCommonNetGetInterfaceNumber(const char *pcAddr, int iLen, char *pcZone);
