// Live viewer connection checks: each parameter's limits and messages in check order, the
// authentication file, default ports, families, and the IPv6 link-local zone (also end to end
// in a network namespace the test makes, with link-local addresses; root needed, as in CI).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "decoder_fixtures.h"
#include "viewer_conn.h"
#include "viewer_fixtures.h"

using viewtest::Shown;

namespace {

// One run's outcome kept together, so a test can compare the return code, the filled connection
// and the texts after the viewer object is gone. Value-initialising stConn makes its fields read
// as zero or empty when the check gives up before setting them.
struct ConnRun {
    int iResult = 0;
    ViewerConnection stConn{};
    std::vector<std::string> vecShown;
};

// Runs the whole check on one parameter set with a new ViewerCommon and a new text collector, so
// texts from an earlier run can't mix in. ViewerCommon is given the address of p, which therefore
// has to stay alive for the call.
ConnRun run_check(const ViewerParam &p)
{
    ConnRun r;
    // Declared before v, so it is destroyed after it: the sink handed to v refers to a collector
    // that outlives it.
    Shown stShown;
    ViewerCommon v(&p, nullptr, nullptr, stShown.stSink());
    r.iResult = iCheckViewerConnection(&v, &r.stConn);
    r.vecShown = stShown.vecTexts;
    return r;
}

}   // namespace

// Each row spoils a good parameter set and expects exactly one text, or none when accepted. Rows
// with two faults pin the order: "source long" also has no URL, and "url absent" no protocol, yet
// only the earlier check's message may appear. Limits are tested on both sides, such as buffer
// 8192 accepted and 8193 refused, or MTU 1499 refused and 1500 accepted, with MTU 0 accepted as a
// special value.
TEST(ViewerConn, ChecksInOrder)
{
    using P = ViewerParam;
    // In the setters a state of 0 stands for a parameter that was not given and -1 for one that
    // was too long, as the expected "missing" and "length over" texts show.
    struct {
        const char *pcName;
        std::function<void(P &)> fnSet;
        const char *pcMessage;   // nullptr: accepted
    } astCases[] = {
        {"source absent", [](P &p) { p.iSourceAddressState = 0; }, "Viewer:Argument error:[SRC_ADDR(missing)]"},
        {"source long", [](P &p) { p.iSourceAddressState = -1; p.iUrlState = 0; }, "Viewer:Argument error:[SRC_ADDR(length over)]"},
        {"url absent", [](P &p) { p.iUrlState = 0; p.iProtocolState = 0; }, "Viewer:Argument error:[URL(missing)]"},
        {"url long", [](P &p) { p.iUrlState = -1; }, "Viewer:Argument error:[URL(length over)]"},
        {"protocol absent", [](P &p) { p.iProtocolState = 0; }, "Viewer:Argument error:[PROTOCOL(missing)]"},
        {"protocol 0", [](P &p) { VT_INT(p, iProtocol, 0); }, "Viewer:Argument error:[PROTOCOL]\navailable values are 1/2/3."},
        {"protocol 4", [](P &p) { VT_INT(p, iProtocol, 4); }, "Viewer:Argument error:[PROTOCOL]\navailable values are 1/2/3."},
        {"buffer 8192", [](P &p) { VT_INT(p, iRtpRecvBufSize, 8192); }, nullptr},
        {"buffer 8193", [](P &p) { VT_INT(p, iRtpRecvBufSize, 8193); }, "Viewer:Argument error:[BUF_SIZE(size 8193)]"},
        {"buffer -1", [](P &p) { VT_INT(p, iRtpRecvBufSize, -1); }, "Viewer:Argument error:[BUF_SIZE(size -1)]"},
        {"delete 10000", [](P &p) { VT_INT(p, iFrameDeleteTime, 10000); }, nullptr},
        {"delete 10001", [](P &p) { VT_INT(p, iFrameDeleteTime, 10001); }, "Viewer:Argument error:[FRAME_DEL(time 10001)]"},
        {"delete -1", [](P &p) { VT_INT(p, iFrameDeleteTime, -1); }, "Viewer:Argument error:[FRAME_DEL(time -1)]"},
        {"play mode 3", [](P &p) { VT_INT(p, iPlayMode, 3); }, "Viewer:Argument error:[PLAY MODE(3)]"},
        {"nic 256", [](P &p) { VT_INT(p, iNicNumber, 256); }, "Viewer:Argument error:[NIC_ID(ID 256)]"},
        {"family 5", [](P &p) { VT_INT(p, iIpAddressFamily, 5); }, "Viewer:Argument error:[IP_VER(Version 5)]"},
        {"hop 0", [](P &p) { VT_INT(p, iIpv6McastHopLimit, 0); }, "Viewer:Argument error:[IPV6_MCASTHOPLIMIT(0)]"},
        {"hop 256", [](P &p) { VT_INT(p, iIpv6McastHopLimit, 256); }, "Viewer:Argument error:[IPV6_MCASTHOPLIMIT(256)]"},
        {"hop 255", [](P &p) { VT_INT(p, iIpv6McastHopLimit, 255); }, nullptr},
        {"mtu 0", [](P &p) { VT_INT(p, iRtpMtu, 0); }, nullptr},
        {"mtu 1499", [](P &p) { VT_INT(p, iRtpMtu, 1499); }, "Viewer:Argument error:[RTP_MTU(1499)]"},
        {"mtu 1500", [](P &p) { VT_INT(p, iRtpMtu, 1500); }, nullptr},
        {"mtu 8192", [](P &p) { VT_INT(p, iRtpMtu, 8192); }, nullptr},
        {"mtu 8193", [](P &p) { VT_INT(p, iRtpMtu, 8193); }, "Viewer:Argument error:[RTP_MTU(8193)]"},
        {"source of another family", [](P &p) { VT_INT(p, iIpAddressFamily, 6); },
         "Viewer:Argument error:[SRC_ADDR(jt_iCommonNetGetIpAddressAndFamily)]"},
        {"source not of this host", [](P &p) { VT_TEXT(p, SourceAddress, "192.0.2.1"); },
         "Viewer:Argument error:[SRC_ADDR(jt_iCommonNetCheckServerAddress)]"},
        {"url without host", [](P &p) { VT_TEXT(p, Url, "rtsp:///stream"); }, "Viewer:Argument error:[URL(jt_iCommonNetGetHostUrl)]"},
        {"url too short", [](P &p) { VT_TEXT(p, Url, "rtsp:"); }, "Viewer:Argument error:[URL(jt_iCommonNetGetHostUrl)]"},
        {"conf file long", [](P &p) { p.iConfFileState = -1; }, "Viewer:Argument error:[CONF_FILE(length over)]"},
        {"camera not of the family", [](P &p) { VT_INT(p, iIpAddressFamily, 4); VT_TEXT(p, Url, "rtsp://[::1]/x"); },
         "Viewer:Apl error:[jt_iCommonNetGetIpAddressAndFamily(server)]"},
        {"families differ", [](P &p) { VT_TEXT(p, Url, "rtsp://[::1]:8554/x"); },
         "Viewer:Apl error:[Client Address family is different from Server]"},
        {"timing after", [](P &p) { VT_INT(p, iVideoPlayThreshold, -1); }, "Viewer:Argument error:[VIDEO_PLAY(time -1)]"},
        {"drawing after", [](P &p) { VT_INT(p, iOdLineWidth, 0); }, "Viewer:Argument error:[OD_LINE_WIDTH(0)]"},
    };
    for (const auto &c : astCases) {
        // Built anew for each row, since the setters change it in place and one row's fault would
        // otherwise hide the next one's.
        ViewerParam p = viewtest::good_param();
        c.fnSet(p);
        const ConnRun r = run_check(p);
        // Comparing the whole list, not searching for a text, also catches a second message after
        // the first fault and any message from an accepted row, for which the list stays empty.
        std::vector<std::string> vecWant;
        if (c.pcMessage != nullptr) {
            vecWant.emplace_back(c.pcMessage);
        }
        EXPECT_EQ(r.iResult, c.pcMessage ? -1 : 0) << c.pcName;
        EXPECT_EQ(r.vecShown, vecWant) << c.pcName;
    }
}

// Three runs on the same p: settings made for one run stay in force for the next, so the order of
// the blocks matters.
TEST(ViewerConn, SettingsAndDefaultPorts)
{
    ViewerParam p = viewtest::good_param();
    ConnRun r = run_check(p);
    ASSERT_EQ(r.iResult, 0);
    EXPECT_EQ(r.stConn.usPort, 554);
    EXPECT_EQ(r.stConn.iSocketRecvBuf, 0);
    // The parameter is in milliseconds and the result in seconds: further down, 10000 becomes
    // 10.0.
    EXPECT_DOUBLE_EQ(r.stConn.dFrameDeleteTime, 2.0);
    EXPECT_EQ(r.stConn.iHopLimit, 1);
    EXPECT_EQ(r.stConn.iPlayMode, 0);
    EXPECT_STREQ(r.stConn.caClientAddress, "127.0.0.1");
    EXPECT_STREQ(r.stConn.caServerAddress, "127.0.0.1");
    EXPECT_FALSE(r.stConn.bAuth);

    // The URL is unchanged from the first run, so the port moving from 554 to 80 comes from the
    // protocol alone. The other values are at or inside their accepted limits.
    VT_INT(p, iProtocol, 3);
    VT_INT(p, iRtpRecvBufSize, 8192);
    VT_INT(p, iFrameDeleteTime, 10000);
    VT_INT(p, iIpv6McastHopLimit, 9);
    VT_INT(p, iPlayMode, 2);
    r = run_check(p);
    ASSERT_EQ(r.iResult, 0);
    EXPECT_EQ(r.stConn.usPort, 80);
    // The parameter counts units of 1024 bytes, so the largest accepted value, 8192, gives 8388608
    // bytes.
    EXPECT_EQ(r.stConn.iSocketRecvBuf, 8192 * 1024);
    EXPECT_DOUBLE_EQ(r.stConn.dFrameDeleteTime, 10.0);
    EXPECT_EQ(r.stConn.iHopLimit, 9);
    EXPECT_EQ(r.stConn.iPlayMode, 2);

    // A port written in the URL replaces the protocol's default, and the host is kept as the name
    // given, not as the address it resolves to.
    VT_INT(p, iProtocol, 2);
    VT_TEXT(p, Url, "rtsp://localhost:8554/stream");
    r = run_check(p);
    ASSERT_EQ(r.iResult, 0);
    EXPECT_EQ(r.stConn.usPort, 8554);
    EXPECT_STREQ(r.stConn.caHost, "localhost");
}

TEST(ViewerConn, AuthenticationFile)
{
    dectest::TempDir stDir;
    const std::string str32(32, 'a'), str33(33, 'b');
    // "S3cret" is 6 characters and the filler 26, which makes the longest accepted password. The
    // distinct beginning is what the search at the end of this test looks for.
    const std::string strSecret = "S3cret" + std::string(26, 'x');   // 32 characters
    struct {
        const char *pcName;
        std::string strBody;   // nullptr-like: no file when empty and bNoFile
        bool bNoFile;
        int iExpect;
        const char *pcMessage;
        std::string strId, strPw;
    } astCases[] = {
        {"missing file", "", true, -1, "Viewer:Argument error:[CONF_FILE(read error)]", "", ""},
        {"32 characters", "RTSP_AUTH_ID=" + str32 + "\nRTSP_AUTH_PW=" + strSecret + "\n", false, 0, nullptr, str32, strSecret},
        {"id of 33", "RTSP_AUTH_ID=" + str33 + "\nRTSP_AUTH_PW=pw\n", false, -1, "Viewer:Argument error:[CONF_FILE(AUTH_ID length over)]", "", ""},
        {"pw of 33", "RTSP_AUTH_ID=id\nRTSP_AUTH_PW=" + str33 + "\n", false, -1, "Viewer:Argument error:[CONF_FILE(AUTH_PW length over)]", "", ""},
        {"keys absent", "OTHER=1\n", false, 0, nullptr, "", ""},
    };
    for (const auto &c : astCases) {
        const std::string strPath = stDir.file("auth.conf");
        // All rows share one path, so the file of the row before has to go, or "missing file"
        // would find it.
        std::remove(strPath.c_str());
        if (!c.bNoFile) {
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before the check reads it.
            std::ofstream(strPath) << c.strBody;
        }
        ViewerParam p = viewtest::good_param();
        VT_TEXT(p, ConfFile, strPath.c_str());
        const ConnRun r = run_check(p);
        EXPECT_EQ(r.iResult, c.iExpect) << c.pcName;
        std::vector<std::string> vecWant;
        if (c.pcMessage != nullptr) {
            vecWant.emplace_back(c.pcMessage);
        }
        EXPECT_EQ(r.vecShown, vecWant) << c.pcName;
        // A readable file turns authentication on even when it holds neither key; id and password
        // are then empty.
        EXPECT_EQ(r.stConn.bAuth, c.iExpect == 0) << c.pcName;
        // After a refusal both fields must be empty, including an id that was itself valid: "pw of
        // 33" has the id "id" but expects "".
        EXPECT_EQ(r.stConn.caAuthId, c.strId) << c.pcName;
        EXPECT_EQ(r.stConn.caAuthPw, c.strPw) << c.pcName;
    }

    // The password shows in nothing the viewer writes, at the highest level.
    const std::string strPath = stDir.file("auth.conf");
    std::ofstream(strPath) << "RTSP_AUTH_ID=user\nRTSP_AUTH_PW=" << strSecret << "\n";
    ViewerParam p = viewtest::good_param(9);
    VT_TEXT(p, ConfFile, strPath.c_str());
    VT_INT(p, iOdLineWidth, 0);   // a failure after the file was read
    Shown stShown;
    ViewerCommon v(&p, nullptr, nullptr, stShown.stSink());
    // Called before the check so that the parameter listing is among the texts searched below.
    v.vShowViewerParam();
    ViewerConnection stConn{};
    EXPECT_EQ(iCheckViewerConnection(&v, &stConn), -1);
    EXPECT_EQ(stConn.caAuthPw[0], '\0');   // wiped on failure
    // Without any text the loop below would pass without having tested anything.
    ASSERT_FALSE(stShown.vecTexts.empty());
    // Searching for the first six characters also finds a password that was cut short when
    // written.
    for (const std::string &s : stShown.vecTexts) {
        EXPECT_EQ(s.find("S3cret"), std::string::npos) << s;
    }
}

// Calls the zone step directly with just the two addresses filled in. The camera's address gets
// the client's zone only when both are link-local and the zone is an index from 1 to 255. Zones 0
// and 256 leave it as it was and still succeed, while -2 fails.
TEST(ViewerConn, LinkLocalZone)
{
    // "fe80:" plus 58 digits is 63 characters. Cut to 62 and extended by "%3" it makes 64, which
    // is accepted; the full 63 would make 65, which is refused.
    const std::string str63 = "fe80:" + std::string(58, '1');
    struct {
        const char *pcClient;
        std::string strServer;
        int iExpect;
        std::string strResult;
    } astCases[] = {
        {"fe80::1%3", "fe80::2", 0, "fe80::2%3"},
        {"fe80::1%255", "fe80::2", 0, "fe80::2%255"},
        {"fe80::1", "fe80::2", 0, "fe80::2"},
        {"fe80::1%0", "fe80::2", 0, "fe80::2"},
        {"fe80::1%256", "fe80::2", 0, "fe80::2"},
        {"fe80::1%-2", "fe80::2", -1, "fe80::2"},
        {"fe80::1%3", "2001:db8::2", 0, "2001:db8::2"},
        {"2001:db8::1%3", "fe80::2", 0, "fe80::2"},
        {"fe80::1%3", str63.substr(0, 62), 0, str63.substr(0, 62) + "%3"},
        {"fe80::1%3", str63, -1, str63},
        {"fe80::1%lo", "fe80::2", 0, "fe80::2%" + std::to_string(if_nametoindex("lo"))},
    };
    for (const auto &c : astCases) {
        ViewerParam p = viewtest::good_param();
        Shown stShown;
        ViewerCommon v(&p, nullptr, nullptr, stShown.stSink());
        ViewerConnection stConn{};
        snprintf(stConn.caClientAddress, sizeof(stConn.caClientAddress), "%s", c.pcClient);
        snprintf(stConn.caServerAddress, sizeof(stConn.caServerAddress), "%s", c.strServer.c_str());
        EXPECT_EQ(iSetViewerLinkLocalZone(&v, &stConn), c.iExpect) << c.pcClient << " " << c.strServer;
        // Checked for refused rows too: the address must come back unaltered, not half extended.
        EXPECT_EQ(stConn.caServerAddress, c.strResult) << c.pcClient;
        std::vector<std::string> vecWant;
        if (c.iExpect != 0) {
            vecWant.emplace_back("Viewer:Apl error: Set Interface number to DST_ADDRESS in case of IPv6");
        }
        EXPECT_EQ(stShown.vecTexts, vecWant) << c.pcClient;
    }
}

// The whole check against an interface with two link-local addresses, in a network
// namespace of a forked child: Linux names the zone ("%zd0"), the camera gets its index.
TEST(ViewerConn, LinkLocalInNamespace)
{
    // The child alone enters the new namespace, so this process and the tests after it keep their
    // network. The interfaces vanish with the namespace when the child ends.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code, because a failed gtest assertion here would stay in
    // its own copy of the test state. _exit skips the exit handlers and buffered output inherited
    // from the parent.
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(10);
        }
        // A veth pair: this kernel may lack the dummy link type; its ends stay in the namespace.
        if (std::system("ip link add zd0 type veth peer name zd1 && ip link set zd0 up && ip link set zd1 up && "
                        "ip -6 addr add fe80::1/64 dev zd0 nodad && ip -6 addr add fe80::2/64 dev zd0 nodad") != 0) {
            // The nodad option above makes the addresses usable at once; otherwise they would stay
            // tentative during duplicate address detection and the check could fail by timing.
            _exit(11);
        }
        ViewerParam p = viewtest::good_param();
        // Only the client address names a zone. The URL has none, so the index expected on the
        // camera's address can come only from here.
        VT_TEXT(p, SourceAddress, "fe80::1%zd0");
        VT_TEXT(p, Url, "rtsp://[fe80::2]/stream");
        VT_INT(p, iIpAddressFamily, 6);
        ViewerCommon v(&p, nullptr, nullptr, ViewerDebugSink{});
        ViewerConnection stConn{};
        if (iCheckViewerConnection(&v, &stConn) != 0) {
            _exit(12);
        }
        // Looked up in the child, since zd0 exists only in its namespace.
        const std::string strWant = "fe80::2%" + std::to_string(if_nametoindex("zd0"));
        // if_nametoindex returns 0 for an unknown name, so the second condition keeps a failed
        // lookup from counting as a match on "%0".
        _exit(strWant == stConn.caServerAddress && if_nametoindex("zd0") > 0 ? 0 : 13);
    }
    int iStatus = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t r = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so a hanging child can't block
    // the test run beyond the 30 seconds.
    while ((r = waitpid(pid, &iStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));   // polling the child's end
    }
    // Still 0 means the time ran out. The blocking waitpid after SIGKILL reaps the child before
    // FAIL leaves the test, so no zombie remains.
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &iStatus, 0);
        FAIL() << "the child did not end";
    }
    // The exit code is meaningful only after a normal exit, so a child ended by a signal has to
    // stop here.
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "10 no namespace (root needed), 11 no interface, 12 check failed, 13 zone";
}
