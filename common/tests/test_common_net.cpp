// Address checks and resolution of the application modules (numeric addresses only, so no
// test waits on a name server).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jt_common_net.h"
#include "os_socket.h"
#include "wrapper_sys.h"

namespace {

// Checks the network helpers that split a URL into host and port, test an address for being
// multicast or local, resolve it to a family and text, and cut out its zone. URL cases come from a
// table and the rest are plain calls, with outputs preset or reused between calls. Where a failure
// should print a line, stdout is captured around the call and the text is compared with
// OS_ERR_LINES, so the tests hold with error lines switched on or off. bIpv6LoopbackUsable tries a
// real bind to ::1, so hosts without IPv6 skip that check.
bool bIpv6LoopbackUsable()
{
    int iSock = os_sock_open(AF_INET6, SOCK_STREAM, 0);
    if (iSock < 0) {
        return false;
    }
    // The zeroed port lets the system choose a free one, so a port already in use cannot make IPv6
    // look unusable.
    sockaddr_in6 stAddr{};
    stAddr.sin6_family = AF_INET6;
    stAddr.sin6_addr = in6addr_loopback;
    bool bOk = os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) == 0;
    os_sock_close(iSock);
    return bOk;
}

struct UrlCase {
    const char *pcName;
    const char *pcUrl;
    // Size handed to the call as the room in the host buffer; it may be smaller than the real
    // 128-byte array, to test cutting, but must not be larger.
    int iHostSize;
    int iRet;
    const char *pcHost;
    int iPort;
    const char *pcLine;   // expected part of the printed line, NULL for none
};

// gtest finds this overload by argument-dependent lookup and shows the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const UrlCase &stCase, std::ostream *pOs) { *pOs << stCase.pcName; }

class HostUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HostUrl, HostAndPort)
{
    const UrlCase &stCase = GetParam();
    char caHost[128] = "untouched";
    // A preset that no case expects: a URL without a port must store 0 over it, so a call that
    // leaves the port alone is noticed.
    uint16_t usPort = 4242;
    testing::internal::CaptureStdout();
    int iRet = jt_iCommonNetGetHostUrl(stCase.pcUrl, caHost, stCase.iHostSize, &usPort);
    fflush(stdout);
    std::string strOut = testing::internal::GetCapturedStdout();
    // Stops on a wrong result, because the failing cases carry a NULL host that must not be
    // compared below.
    ASSERT_EQ(iRet, stCase.iRet) << strOut;
    if (iRet == 0) {
        EXPECT_STREQ(caHost, stCase.pcHost);
        EXPECT_EQ(usPort, stCase.iPort);
    }
    if (stCase.pcLine != nullptr) {
        // Compares two truth values: the line has to be there when error lines are switched on and
        // has to be missing when they are switched off.
        EXPECT_EQ(strOut.find(stCase.pcLine) != std::string::npos, OS_ERR_LINES != 0) << strOut;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HostUrl,
    ::testing::Values(
        UrlCase{"Ipv6BracketZonePort", "rtsp://[fe80::1%eth0]:8554/unicast/h264:a.conf", 128, 0, "fe80::1%eth0", 8554,
                nullptr},
        UrlCase{"Ipv6BracketNoPort", "rtsp://[::1]/x", 128, 0, "::1", 0, nullptr},
        UrlCase{"NameNoPort", "rtsp://camera/unicast", 128, 0, "camera", 0, nullptr},
        UrlCase{"HttpSchemeReadAlike", "http://10.0.0.1:8080", 128, 0, "10.0.0.1", 8080, nullptr},
        UrlCase{"Port65535", "rtsp://h:65535/", 128, 0, "h", 65535, nullptr},
        UrlCase{"Port65536", "rtsp://h:65536/", 128, -1, nullptr, 0, "[port:65536]"},
        UrlCase{"PortNegative", "rtsp://h:-1/", 128, -1, nullptr, 0, "[port:-1]"},
        UrlCase{"PortTextCutAtSeven", "rtsp://h:00000080000/", 128, 0, "h", 8, nullptr},
        UrlCase{"SchemeOnly", "rtsp://", 128, 0, "", 0, nullptr},
        UrlCase{"TooShort", "rtsp:/", 128, -1, nullptr, 0, "[UrlLen:6]"},
        UrlCase{"HostCutToSize", "rtsp://abcdef:554/", 4, 0, "abc", 554, nullptr},
        UrlCase{"ZeroSize", "rtsp://h/", 0, -1, nullptr, 0, nullptr}),
    [](const ::testing::TestParamInfo<UrlCase> &stInfo) { return std::string(stInfo.param.pcName); });

TEST(Multicast, AcceptsGroupsRefusesUnicast)
{
    for (const char *pc : {"224.0.0.1", "239.255.255.255", "ff02::1", "ff15::42:1"}) {
        EXPECT_EQ(jt_iCommonNetCheckMulticastAddress(pc), 0) << pc;
    }
    for (const char *pc : {"223.255.255.255", "240.0.0.1", "127.0.0.1", "::1", "fe80::1", "feff::1"}) {
        testing::internal::CaptureStdout();
        int iRet = jt_iCommonNetCheckMulticastAddress(pc);
        fflush(stdout);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, -1) << pc;
        EXPECT_EQ(strOut.find(std::string("[Address:") + pc + "]") != std::string::npos, OS_ERR_LINES != 0) << strOut;
    }
    EXPECT_EQ(jt_iCommonNetCheckMulticastAddress(nullptr), -1);
}

TEST(ServerAddress, OnlyAddressesOfThisHost)
{
    EXPECT_EQ(jt_iCommonNetCheckServerAddress("127.0.0.1"), 0);
    // Without a usable IPv6 loopback, ::1 is not an address of this host and the check could
    // rightly refuse it.
    if (bIpv6LoopbackUsable()) {
        EXPECT_EQ(jt_iCommonNetCheckServerAddress("::1"), 0);
    }
    testing::internal::CaptureStdout();
    int iRet = jt_iCommonNetCheckServerAddress("192.0.2.1");   // TEST-NET-1, never local
    fflush(stdout);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(strOut.find("[Address:192.0.2.1]") != std::string::npos, OS_ERR_LINES != 0) << strOut;
    EXPECT_EQ(jt_iCommonNetCheckServerAddress(nullptr), -1);
}

TEST(IpAddressAndFamily, PicksWantedFamily)
{
    char caText[65];
    int iFamily = 0;
    ASSERT_EQ(jt_iCommonNetGetIpAddressAndFamily("127.0.0.1", 4, 0, caText, sizeof(caText), &iFamily), 0);
    EXPECT_STREQ(caText, "127.0.0.1");
    EXPECT_EQ(iFamily, AF_INET);
    // Family 0 accepts either kind, and the family stored tells which one the text was.
    ASSERT_EQ(jt_iCommonNetGetIpAddressAndFamily("127.0.0.1", 0, 0, caText, sizeof(caText), &iFamily), 0);
    EXPECT_EQ(iFamily, AF_INET);
    // Index 1 asks for the second resolver entry; for a numeric address it repeats the same
    // address, so the text is still ::1.
    ASSERT_EQ(jt_iCommonNetGetIpAddressAndFamily("::1", 0, 1, caText, sizeof(caText), &iFamily), 0);
    EXPECT_STREQ(caText, "::1");
    EXPECT_EQ(iFamily, AF_INET6);
    ASSERT_EQ(jt_iCommonNetGetIpAddressAndFamily("::1", 6, 0, caText, sizeof(caText), &iFamily), 0);
    EXPECT_EQ(iFamily, AF_INET6);
    // A link-local address keeps its zone: the server takes the IPv6 multicast interface from it.
    ASSERT_EQ(jt_iCommonNetGetIpAddressAndFamily("fe80::1%lo", 6, 0, caText, sizeof(caText), &iFamily), 0);
    EXPECT_STREQ(caText, "fe80::1%lo");

    // One capture spans both failing calls, so the check below proves that at least one of them
    // printed a line, not that both did.
    testing::internal::CaptureStdout();
    int iWrongFamily = jt_iCommonNetGetIpAddressAndFamily("::1", 4, 0, caText, sizeof(caText), &iFamily);
    // The resolver lists one entry per socket type, so index 50 is past every entry.
    int iNoSuchEntry = jt_iCommonNetGetIpAddressAndFamily("127.0.0.1", 0, 50, caText, sizeof(caText), &iFamily);
    fflush(stdout);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iWrongFamily, -1);
    EXPECT_EQ(iNoSuchEntry, -1);
    EXPECT_EQ(strOut.find("[ERR]") != std::string::npos, OS_ERR_LINES != 0);
    // Three refusals by argument: a family other than 0, 4 or 6, a negative index, and no address.
    EXPECT_EQ(jt_iCommonNetGetIpAddressAndFamily("127.0.0.1", 5, 0, caText, sizeof(caText), &iFamily), -1);
    EXPECT_EQ(jt_iCommonNetGetIpAddressAndFamily("127.0.0.1", 4, -1, caText, sizeof(caText), &iFamily), -1);
    EXPECT_EQ(jt_iCommonNetGetIpAddressAndFamily(nullptr, 4, 0, caText, sizeof(caText), &iFamily), -1);
}

TEST(AddrInfo, FamilyAndTextWithoutZone)
{
    char caText[65];
    int iFamily = 0;
    // Unlike the lookup in the test above, this one drops the zone from the text and still reports
    // the IPv6 family.
    ASSERT_EQ(jt_iCommonNetGetAddrInfo("fe80::1%lo", &iFamily, caText, sizeof(caText)), 0);
    EXPECT_EQ(iFamily, AF_INET6);
    EXPECT_STREQ(caText, "fe80::1");
    // The text output is optional: NULL with size 0 still yields the family. The family pointer is
    // required, as the first failing call below shows.
    ASSERT_EQ(jt_iCommonNetGetAddrInfo("127.0.0.1", &iFamily, nullptr, 0), 0);
    EXPECT_EQ(iFamily, AF_INET);
    EXPECT_EQ(jt_iCommonNetGetAddrInfo("127.0.0.1", nullptr, caText, sizeof(caText)), -1);
    EXPECT_EQ(jt_iCommonNetGetAddrInfo("127.0.0.1", &iFamily, caText, -1), -1);
}

TEST(InterfaceNumber, ZoneAfterLastPercent)
{
    char caZone[JT_ZONE_MAX + 1];
    ASSERT_EQ(jt_iCommonNetGetInterfaceNumber("fe80::1%eth0", 12, caZone), 0);
    EXPECT_STREQ(caZone, "eth0");
    // The search goes from the end: the last '%' of "a%b%c" is at index 3, so the zone is "c" and
    // not "b%c".
    ASSERT_EQ(jt_iCommonNetGetInterfaceNumber("a%b%c", 5, caZone), 0);
    EXPECT_STREQ(caZone, "c");
    std::string strLong = "fe80::1%" + std::string(40, 'z');
    ASSERT_EQ(jt_iCommonNetGetInterfaceNumber(strLong.c_str(), static_cast<int>(strLong.size()), caZone), 0);
    // A zone that is too long is cut to JT_ZONE_MAX characters and still counts as success; the
    // extra byte of caZone holds the terminator.
    EXPECT_EQ(std::string(caZone), std::string(JT_ZONE_MAX, 'z'));
    EXPECT_EQ(jt_iCommonNetGetInterfaceNumber("fe80::1", 7, caZone), -1);
    EXPECT_EQ(jt_iCommonNetGetInterfaceNumber("fe80::1%eth0", 5, caZone), -1);   // '%' beyond the length
    // The length itself is out of range here: 65 is refused although the text has a '%' and ends
    // after 12 characters.
    EXPECT_EQ(jt_iCommonNetGetInterfaceNumber("fe80::1%eth0", 65, caZone), -1);
    EXPECT_EQ(jt_iCommonNetGetInterfaceNumber(nullptr, 5, caZone), -1);
}

}  // namespace
