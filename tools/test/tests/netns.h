// Puts the calling (still single-threaded) test process into a new network namespace with its
// loopback up, so programs it starts can use fixed ports without meeting other tests. Falls back
// to a user namespace when the process may not make a network namespace by itself.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

// "" on success, else what failed.
inline std::string enter_own_netns()
{
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    const int iFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (iFd < 0) {
        return "socket";
    }
    struct ifreq stReq {};
    std::strncpy(stReq.ifr_name, "lo", IFNAMSIZ - 1);
    bool bOk = ioctl(iFd, SIOCGIFFLAGS, &stReq) == 0;
    stReq.ifr_flags |= IFF_UP;
    bOk = bOk && ioctl(iFd, SIOCSIFFLAGS, &stReq) == 0;
    close(iFd);
    return bOk ? "" : "loopback up";
}
