// IPv6 zone names to interface indexes on POSIX systems (see viewer_conn.h).
#include <net/if.h>

#include "viewer_conn.h"

int iViewerZoneIndex(const char *pcZoneName)
{
    return pcZoneName == nullptr ? 0 : static_cast<int>(if_nametoindex(pcZoneName));
}
