// Whether this system lets a socket choose its multicast interface. qemu-user, which runs the
// camera's tests on a PC, refuses IP_MULTICAST_IF and IPV6_MULTICAST_IF (ENOPROTOOPT), and every
// multicast send needs them: such cases are skipped there, with this reason.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

inline bool multicast_if_settable()
{
    bool bOk = true;
    int iV4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr stAny{};
    bOk = iV4 >= 0 && setsockopt(iV4, IPPROTO_IP, IP_MULTICAST_IF, &stAny, sizeof(stAny)) == 0;
    int iV6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int iIndex = 0;
    bOk = bOk && iV6 >= 0 && setsockopt(iV6, IPPROTO_IPV6, IPV6_MULTICAST_IF, &iIndex, sizeof(iIndex)) == 0;
    if (iV4 >= 0) {
        close(iV4);
    }
    if (iV6 >= 0) {
        close(iV6);
    }
    return bOk;
}

#define QC_SKIP_WITHOUT_MULTICAST_IF()                                                            \
    do {                                                                                          \
        if (!multicast_if_settable()) {                                                           \
            GTEST_SKIP() << "this system cannot choose a multicast interface (qemu-user has no " \
                            "IP_MULTICAST_IF)";                                                   \
        }                                                                                         \
    } while (0)
