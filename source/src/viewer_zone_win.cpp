// IPv6 zone names to interface indexes on Windows (see viewer_conn.h).
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "viewer_conn.h"

int iViewerZoneIndex(const char *pcZoneName)
{
    return pcZoneName == nullptr ? 0 : static_cast<int>(if_nametoindex(pcZoneName));
}
