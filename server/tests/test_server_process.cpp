// The server as a process: command line and configuration rules with their exact messages
// and exit status, start lines, listeners, the status socket and the end signals.
// Every test here holds the CTest resource lock "server_ipc": the status socket path is fixed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"

namespace {

const char *const kIpcPath = "/tmp/server_ipc_sockd_msg";
// Below the ephemeral range (32768-60999) so an outgoing connection elsewhere can never hold them.
constexpr int kRtspPort = 27554;
// The start line and address-in-use tests spell the port numbers out in their expected text, so a
// change here has to be repeated there.
constexpr int kRtspPort2 = 27555;
constexpr int kHttpPort = 27580;
// An upper bound for waiting, also used for the exit of refused starts and for connecting to the
// status socket.
constexpr int kStartMs = 10000;   // generous: sanitizer builds start slowly
constexpr int kStopMs = 2000;     // an end signal stops the server within this

using KeyMods = std::vector<std::pair<std::string, std::optional<std::string>>>;   // nullopt: remove

// A configuration the server accepts as it is, so that a test which changes one key knows which
// rule it has triggered. The digest keys, the password and the phone number are left out; tests
// that need them add them.
const std::vector<std::pair<std::string, std::string>> kBaseConf = {
    {"SESSION_NAME", "Test Session"}, {"USER_NAME", "tester"},
    {"SRCIP", "127.0.0.1"},           {"SRCIP6", "::1"},
    {"MCAST_ADDR", "239.255.42.1"},   {"MCAST_ADDR6", "ff15::42:1"},
    {"MPORT_MIN", "41000"},           {"MPORT_MAX", "41999"},
    {"UPORT_MIN", "42000"},           {"UPORT_MAX", "42999"},
    {"TTL", "16"},                    {"RTSP_PORT", std::to_string(kRtspPort)},
    {"HTTP_PORT", std::to_string(kHttpPort)},
    {"RTSP_SESSION_MAX", "16"},       {"EMAIL_ADDR", "cam@localhost"},
    {"RTSP_AUTH_MODE", "0"},          {"SESSION_TIMEOUT", "60"},
    {"RTP_MTU", "1500"},
};

// A configuration file built from the base with some keys changed or removed.
class ConfFile {
public:
    // Applies the changes in order to a copy of the base, then writes KEY=value lines to a new
    // temporary file. A key that exists is replaced in place or removed. When a key is changed
    // twice the later change wins, which Pass() relies on for the address it appends.
    explicit ConfFile(const KeyMods &vMods)
    {
        std::vector<std::pair<std::string, std::string>> vConf = kBaseConf;
        for (const auto &[strKey, optValue] : vMods) {
            bool bFound = false;
            for (auto it = vConf.begin(); it != vConf.end(); ++it) {
                if (it->first == strKey) {
                    bFound = true;
                    if (optValue) {
                        it->second = *optValue;
                    } else {
                        // Erasing invalidates the iterator, so the break below has to leave the
                        // loop before it is advanced.
                        vConf.erase(it);
                    }
                    break;
                }
            }
            // A key the base lacks, such as PHONE_NUMBER, goes to the end. Removing a key that is
            // not there does nothing.
            if (!bFound && optValue) {
                vConf.emplace_back(strKey, *optValue);
            }
        }
        std::string strText = "# test configuration\n";
        for (const auto &[strKey, strValue] : vConf) {
            strText += strKey + "=" + strValue + "\n";
        }
        // mkstemp replaces the six X in place, which is why this is a writable array and the path
        // is stored after the call.
        char caPath[] = "/tmp/qcsrv_XXXXXX";
        int iFd = mkstemp(caPath);
        // A non-fatal check, because the fatal ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_GE(iFd, 0);
        m_strPath = caPath;
        EXPECT_EQ(write(iFd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
        close(iFd);
    }
    // Deletes the file with the object, so the object must live for as long as the server may read
    // it. The tests declare it before the ServerProcess, which is thus destroyed first. Pass it by
    // reference: a copy would delete the file at its own end.
    ~ConfFile() { unlink(m_strPath.c_str()); }
    const std::string &path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// Tries a real TCP connection to the loopback address and closes it at once. A running server sees
// a client that comes and goes, and may print lines about it. A family other than AF_INET is
// handled as IPv6. False also covers a socket that cannot be created, for example where the system
// has no IPv6.
bool bListening(int iPort, int iFamily = AF_INET)
{
    int iSock = socket(iFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iSock < 0) {
        return false;
    }
    // Large enough and suitably aligned for either address type; uiLen then carries the size of
    // the one in use.
    sockaddr_storage stAddr{};
    socklen_t uiLen = 0;
    if (iFamily == AF_INET) {
        auto *pst = reinterpret_cast<sockaddr_in *>(&stAddr);
        pst->sin_family = AF_INET;
        pst->sin_port = htons(static_cast<uint16_t>(iPort));
        pst->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uiLen = sizeof(*pst);
    } else {
        auto *pst = reinterpret_cast<sockaddr_in6 *>(&stAddr);
        pst->sin6_family = AF_INET6;
        pst->sin6_port = htons(static_cast<uint16_t>(iPort));
        pst->sin6_addr = in6addr_loopback;
        uiLen = sizeof(*pst);
    }
    bool bOk = connect(iSock, reinterpret_cast<sockaddr *>(&stAddr), uiLen) == 0;
    close(iSock);
    return bOk;
}

// lstat does not follow links, so whatever lies at the path counts as present, be it a socket, a
// directory or a dangling link.
bool bIpcPresent()
{
    struct stat st {};
    return lstat(kIpcPath, &st) == 0;
}

// Creating the socket alone does not prove that ::1 is configured, so the address is bound as
// well. The port stays 0, which lets the system pick a free one and avoids a clash with the test
// ports.
bool bIpv6LoopbackUsable()
{
    int iSock = socket(AF_INET6, SOCK_STREAM, 0);
    if (iSock < 0) {
        return false;
    }
    sockaddr_in6 stAddr{};
    stAddr.sin6_family = AF_INET6;
    stAddr.sin6_addr = in6addr_loopback;
    bool bOk = bind(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) == 0;
    close(iSock);
    return bOk;
}

// A connection to the status socket, retried until the server has it listening (bounded).
int iConnectIpc(int iTimeoutMs)
{
    // The steady clock keeps the limit right when the system time is changed during a run.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
    sockaddr_un stAddr{};
    stAddr.sun_family = AF_UNIX;
    snprintf(stAddr.sun_path, sizeof(stAddr.sun_path), "%s", kIpcPath);
    for (;;) {
        // Takes a new socket for every attempt, since the state of a socket after a failed connect
        // is unspecified. On success the caller owns the descriptor and has to close it.
        int iSock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (iSock < 0) {
            return -1;
        }
        if (connect(iSock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) == 0) {
            return iSock;
        }
        close(iSock);
        // The time is looked at after the attempt, so even a limit of 0 tries once.
        if (std::chrono::steady_clock::now() >= tEnd) {
            return -1;
        }
        // The socket appears right after the start line; retry shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sends one message on a connection of its own. True means that the system took the bytes, not
// that the server has read them, so callers wait for the report in the server's output.
bool bSendStatus(const std::string &strMsg)
{
    int iSock = iConnectIpc(kStartMs);
    if (iSock < 0) {
        return false;
    }
    // With MSG_NOSIGNAL a connection the server has already closed gives an error here; otherwise
    // SIGPIPE would end the whole test program.
    bool bOk = send(iSock, strMsg.data(), strMsg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strMsg.size());
    close(iSock);
    return bOk;
}

// Counts occurrences, overlapping ones included, as the search goes on one character after the
// last hit: "aa" is found twice in "aaa".
size_t ulCount(const std::string &strText, const std::string &strNeedle)
{
    size_t ulN = 0;
    for (size_t ul = strText.find(strNeedle); ul != std::string::npos; ul = strText.find(strNeedle, ul + 1)) {
        ++ulN;
    }
    return ulN;
}

// Gives each test a clean start: no socket file from an earlier run and the two main ports free.
// The tests judge the server by these same ports and this path, so a foreign listener would
// falsify both the positive and the negative checks.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A leftover from a killed run must not make a test pass or fail.
        unlink(kIpcPath);
        // A fatal failure in SetUp keeps the test body from running, so a taken port is reported
        // as such and not as a server error.
        ASSERT_FALSE(bListening(kRtspPort)) << "test port taken by another program";
        ASSERT_FALSE(bListening(kHttpPort)) << "test port taken by another program";
    }
    // unlink does not remove a directory; the test that puts one at this path removes it itself.
    void TearDown() override { unlink(kIpcPath); }

    // Runs the server with the arguments; "@CONF" stands for the configuration file.
    bool bStart(ServerProcess &stProc, const ConfFile &stConf, std::vector<std::string> vArgs)
    {
        // The arguments were passed by value, so the replacement leaves the list of a shared test
        // parameter untouched.
        for (std::string &str : vArgs) {
            if (str == "@CONF") {
                str = stConf.path();
            }
        }
        return stProc.start(QC_SERVER_BIN, vArgs);
    }
};

// ---------------------------------------------------------------------------------------
// Rules that end the start: exit status 255 (-1), the exact message, nothing left listening.

struct RejectCase {
    // Becomes the last part of the test's name, so it has to be unique within its suite and made
    // of letters, digits and underscores, as in Srcip6_65.
    const char *pcName;
    std::vector<std::string> vArgs;
    KeyMods vMods;
    // Each entry must occur somewhere in the output and no entry of vForbid may. The order of the
    // entries is not checked.
    std::vector<std::string> vExpect;
    std::vector<std::string> vForbid;
};

// GoogleTest finds this function through the namespace of the type and uses it to print the
// parameter. Without it a failure would show the raw bytes of the structure.
void PrintTo(const RejectCase &stCase, std::ostream *pOs)
{
    *pOs << stCase.pcName;
}

const std::string kIpv4Args[] = {"-f", "@CONF", "-af", "4"};

std::vector<std::string> vAf(const char *pcFamily)
{
    return {"-f", "@CONF", "-af", pcFamily};
}

// A key rule that fails: the message, after the start line, and main's error line.
RejectCase Fail(const char *pcName, KeyMods vMods, const std::string &strMessage, const char *pcFamily = "4")
{
    // The start line is expected too, which shows that the server had got past its command line
    // when the key was refused.
    return RejectCase{pcName, vAf(pcFamily), std::move(vMods),
                      {"#### [Server Start!] RTSP/RTP\n", strMessage, "[ERR][file:jt_server.cpp][func:main]"},
                      {}};
}

// A value that every key check accepts: the start goes on to the address stage, which a
// sentinel address makes fail, so no key message may appear.
RejectCase Pass(const char *pcName, KeyMods vMods, const char *pcFamily = "4")
{
    const std::string strFamily = pcFamily;
    // The bad address must be one that the chosen family looks at. Family 0 listens on every
    // address and has no source address to fail on, so there a unicast address takes the place of
    // the multicast one.
    if (strFamily == "4") {
        vMods.emplace_back("SRCIP", "192.0.2.1");      // not an address of this host
    } else if (strFamily == "6") {
        vMods.emplace_back("SRCIP6", "2001:db8::1");   // not an address of this host
    } else {
        vMods.emplace_back("MCAST_ADDR", "10.0.0.1");  // not multicast
    }
    // Reaching iGetServerAddr proves that the key checks are over. The forbidden text is the
    // common beginning of their messages, so a complaint about another key fails the test as well.
    // With TTL 255, for example, the run must end at the address and not at the TTL.
    return RejectCase{pcName, vAf(pcFamily), std::move(vMods),
                      {"[func:iGetServerAddr]", "[ERR][file:jt_server.cpp][func:main]"},
                      {"Server:Parameter error"}};
}

// For cases about the command line: the configuration file, where "@CONF" asks for it, is the
// unchanged base.
RejectCase Args(const char *pcName, std::vector<std::string> vArgs, std::vector<std::string> vExpect,
                std::vector<std::string> vForbid = {})
{
    return RejectCase{pcName, std::move(vArgs), {}, std::move(vExpect), std::move(vForbid)};
}

// k63 and k64 lie on either side of the 63-character limit for names, contacts and the digest
// realm. k65 is too long for the address keys.
const std::string k64(64, 'n');
const std::string k63(63, 'n');
const std::string k65(65, 'a');
// 8 + 37 = 45 characters, one more than a password may have in digest mode. Dropping the first
// character gives 44, eleven groups of four, which also meets the Base64 rule. The word at its
// start is what the reject test searches the output for.
const std::string kSecret = "SECRETpw" + std::string(37, 'x');   // 45 characters

// Joins the port and socket checks of ServerTest with a RejectCase as parameter. The three suites
// below feed their cases to the same test body.
class ServerRejects : public ServerTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ServerRejects, ExitsWithMessageAndOpensNothing)
{
    const RejectCase &stCase = GetParam();
    ConfFile stConf(stCase.vMods);
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, stCase.vArgs));
    // Waiting for the exit comes first: the checks below also look for text that must be absent,
    // which means little while the server can still print.
    EXPECT_EQ(stProc.waitExit(kStartMs), 255) << stProc.output();
    for (const std::string &str : stCase.vExpect) {
        EXPECT_NE(stProc.output().find(str), std::string::npos) << "missing: " << str << "\n" << stProc.output();
    }
    for (const std::string &str : stCase.vForbid) {
        EXPECT_EQ(stProc.output().find(str), std::string::npos) << "unexpected: " << str << "\n" << stProc.output();
    }
    // No printed line may show a password.
    EXPECT_EQ(stProc.output().find("SECRET"), std::string::npos) << stProc.output();
    // This line announces the running server, so a refused start must end before it.
    EXPECT_EQ(stProc.output().find("#### [Server RTSPD Start!!!]"), std::string::npos);
    EXPECT_FALSE(bListening(kRtspPort));
    EXPECT_FALSE(bListening(kHttpPort));
    EXPECT_FALSE(bIpcPresent());
}

// Each line is a separate entry and is searched for on its own, with its trailing spaces and line
// end. A change to the usage text has to be repeated here character by character.
const std::vector<std::string> kUsage = {
    "./server -f <file> [-af <4|6|0>]\n",
    "----- Syntax --------------------------------------------------------- \n",
    "Must Argument\n",
    " :  -f <file>      Configuration file name(63 characters)\n",
    "Option argument\n",
    " : [-af <4|6|0>]   IP address family(v4=4,v6=6,ANY=0)\n",
    "---------------------------------------------------------------------- \n",
};

// The names with "/tmp/" have 5 + 59 = 64 and 5 + 58 = 63 characters: the first is refused for its
// length, the second passes that check and fails because no such file exists. 4294967300 is 2^32 +
// 4 and would become the valid family 4 if it were cut to 32 bits; the message shows that it is
// limited to 2147483647 instead. An empty family counts as 0, so that case needs a bad multicast
// address to end the run.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ServerRejects,
    ::testing::Values(
        Args("NoArguments", {}, {"Try `./server --help' for more information.\n"}, {"#### [Server Start!]"}),
        Args("HelpLong", {"--help"}, kUsage, {"#### [Server Start!]"}),
        Args("HelpWord", {"help"}, kUsage, {"#### [Server Start!]"}),
        Args("HelpShort", {"-h"}, kUsage, {"#### [Server Start!]"}),
        Args("HelpPrefix", {"--helpme"}, kUsage, {"#### [Server Start!]"}),
        Args("HelpWithMoreIsNoHelp", {"--help", "x"}, {"Server:Argument error: input conf file\n"}, {"Must Argument"}),
        Args("OneOtherArgument", {"x"}, {"#### [Server Start!] RTSP/RTP\n", "Server:Argument error: input conf file\n"}),
        Args("FileOptionWithoutValue", {"-f"}, {"[Identifier:-f]", "Server:Argument error: input conf file\n"}),
        Args("FileNameEmpty", {"-f", ""}, {"Server:Argument error:[CONF_FILE(Number of characters 0)]\n"}),
        Args("FileName64", {"-f", "/tmp/" + std::string(59, 'f')},
             {"Server:Argument error:[CONF_FILE(Number of characters 64)]\n"}),
        Args("FileName63Missing", {"-f", "/tmp/" + std::string(58, 'f')}, {"Server:Apl error:[jt_util_create_hash]\n"}),
        Args("FileNameBeyondBuffer", {"-f", std::string(600, 'f')}, {"Server:Argument error: input conf file\n"}),
        Args("FileMissing", {"-f", "/nonexistent/server.conf"}, {"Server:Apl error:[jt_util_create_hash]\n"}),
        Args("FamilyFive", {"-f", "@CONF", "-af", "5"}, {"Server:Argument error:[IP_VER(5)]\n"}),
        Args("FamilyMinusOne", {"-af", "-1", "-f", "@CONF"}, {"Server:Argument error:[IP_VER(-1)]\n"}),
        Args("FamilyOverflowNotWrapped", {"-f", "@CONF", "-af", "4294967300"},
             {"Server:Argument error:[IP_VER(2147483647)]\n"}),
        RejectCase{"FamilyEmptyMeansAny", {"-f", "@CONF", "-af", ""}, {{"MCAST_ADDR", "10.0.0.1"}},
                   {"[func:iGetServerAddr]"}, {"IP_VER"}}),
    [](const ::testing::TestParamInfo<RejectCase> &stInfo) { return std::string(stInfo.param.pcName); });

// Most limits are tested from both sides: Pass with the last accepted value, Fail with the first
// refused one. A missing number is reported as -1 and an empty one as 0. Trailing text is refused
// although the number printed is in range, as with 41999x. 4294967297 is 2^32 + 1 and 4295014850
// is 2^32 + 47554; both would turn into valid ports if they wrapped. A Base64 text of 5 characters
// leaves one over, too few bits for a byte, while 3 characters are a complete form without
// padding.
INSTANTIATE_TEST_SUITE_P(
    Keys, ServerRejects,
    ::testing::Values(
        RejectCase{"SessionNameMissing", vAf("4"), {{"SESSION_NAME", std::nullopt}},
                   {"[ERR][file:jt_server_param.cpp][func:jt_iServerChkParam]", "[func:main]"},
                   {"Server:Parameter error"}},
        Fail("SessionName64", {{"SESSION_NAME", k64}}, "Server:Parameter error:[SESSION_NAME(Number of characters 64)]\n"),
        Fail("SessionNameEmpty", {{"SESSION_NAME", ""}}, "Server:Parameter error:[SESSION_NAME(Number of characters 0)]\n"),
        Pass("SessionName63", {{"SESSION_NAME", k63}}),
        RejectCase{"UserNameMissing", vAf("4"), {{"USER_NAME", std::nullopt}},
                   {"[ERR][file:jt_server_param.cpp][func:jt_iServerChkParam]"}, {"Server:Parameter error"}},
        Fail("UserName64", {{"USER_NAME", k64}}, "Server:Parameter error:[USER_NAME(Number of characters 64)]\n"),
        Pass("UserName63", {{"USER_NAME", k63}}),
        Fail("SrcipMissing", {{"SRCIP", std::nullopt}}, "Server:Parameter error:[SRCIP]\n"),
        Fail("Srcip65", {{"SRCIP", k65}}, "Server:Parameter error:[SRCIP(Number of characters 65)]\n"),
        Pass("SrcipNotNeededForV6", {{"SRCIP", std::nullopt}}, "6"),
        Fail("McastAddrMissing", {{"MCAST_ADDR", std::nullopt}}, "Server:Parameter error:[MCAST_ADDR]\n"),
        Fail("McastAddrMissingAny", {{"MCAST_ADDR", std::nullopt}}, "Server:Parameter error:[MCAST_ADDR]\n", "0"),
        Fail("McastAddr65", {{"MCAST_ADDR", k65}}, "Server:Parameter error:[MCAST_ADDR(Number of characters 65)]\n"),
        Pass("McastAddrNotNeededForV6", {{"MCAST_ADDR", std::nullopt}}, "6"),
        Fail("Srcip6Missing", {{"SRCIP6", std::nullopt}}, "Server:Parameter error:[SRCIP6]\n", "6"),
        Fail("Srcip6_65", {{"SRCIP6", k65}}, "Server:Parameter error:[SRCIP6(Number of characters 65)]\n", "6"),
        Pass("Srcip6NotNeededForV4", {{"SRCIP6", std::nullopt}}),
        Fail("McastAddr6MissingV6", {{"MCAST_ADDR6", std::nullopt}}, "Server:Parameter error:[MCAST_ADDR6]\n", "6"),
        Fail("McastAddr6MissingAny", {{"MCAST_ADDR6", std::nullopt}}, "Server:Parameter error:[MCAST_ADDR6]\n", "0"),
        Fail("McastAddr6_65", {{"MCAST_ADDR6", k65}}, "Server:Parameter error:[MCAST_ADDR6(Number of characters 65)]\n",
             "0"),
        Pass("McastAddr6NotNeededForV4", {{"MCAST_ADDR6", std::nullopt}}),
        Fail("MportMaxMissing", {{"MPORT_MAX", std::nullopt}}, "Server:Parameter error:[MPORT_MAX(-1)]\n"),
        Fail("MportMaxZero", {{"MPORT_MAX", "0"}}, "Server:Parameter error:[MPORT_MAX(0)]\n"),
        Fail("MportMax65536", {{"MPORT_MAX", "65536"}}, "Server:Parameter error:[MPORT_MAX(65536)]\n"),
        Fail("MportMaxEmpty", {{"MPORT_MAX", ""}}, "Server:Parameter error:[MPORT_MAX(0)]\n"),
        Fail("MportMaxTrailingText", {{"MPORT_MAX", "41999x"}}, "Server:Parameter error:[MPORT_MAX(41999)]\n"),
        Fail("MportMaxOverflowNotWrapped", {{"MPORT_MAX", "4294967297"}},
             "Server:Parameter error:[MPORT_MAX(2147483647)]\n"),
        Pass("MportMax65535", {{"MPORT_MAX", "65535"}}),
        Fail("MportMinZero", {{"MPORT_MIN", "0"}}, "Server:Parameter error:[MPORT_MIN(0)]\n"),
        Fail("MportMinMissing", {{"MPORT_MIN", std::nullopt}}, "Server:Parameter error:[MPORT_MIN(-1)]\n"),
        Fail("MportMinEqualsMax", {{"MPORT_MIN", "41999"}},
             "Server:Parameter error:[MPORT_MAX and MPORT_MIN of the MPORT are illegal]\n"),
        Pass("MportMinOneBelowMax", {{"MPORT_MIN", "41998"}}),
        Fail("UportMax65536", {{"UPORT_MAX", "65536"}}, "Server:Parameter error:[UPORT_MAX(65536)]\n"),
        Fail("UportMinZero", {{"UPORT_MIN", "0"}}, "Server:Parameter error:[UPORT_MIN(0)]\n"),
        Fail("UportMinAboveMax", {{"UPORT_MIN", "43000"}},
             "Server:Parameter error:[UPORT_MAX and UPORT_MIN of the UPORT are illegal]\n"),
        Pass("UportMinOneMax65535", {{"UPORT_MIN", "1"}, {"UPORT_MAX", "65535"}}),
        Fail("TtlZero", {{"TTL", "0"}}, "Server:Parameter error:[TTL(0)]\n"),
        Fail("Ttl256", {{"TTL", "256"}}, "Server:Parameter error:[TTL(256)]\n"),
        Fail("TtlMissing", {{"TTL", std::nullopt}}, "Server:Parameter error:[TTL(-1)]\n"),
        Pass("TtlOne", {{"TTL", "1"}}),
        Pass("Ttl255", {{"TTL", "255"}}),
        Fail("RtspPortMissing", {{"RTSP_PORT", std::nullopt}}, "Server:Parameter error:[RTSP_PORT]\n"),
        Fail("RtspPortEmpty", {{"RTSP_PORT", ""}}, "Server:Parameter error:[RTSP_PORT()]\n"),
        Fail("RtspPortOnlyCommas", {{"RTSP_PORT", ",,"}}, "Server:Parameter error:[RTSP_PORT(,,)]\n"),
        Fail("RtspPortSecondZero", {{"RTSP_PORT", "27554,0"}}, "Server:Parameter error:[RTSP_PORT(0)]\n"),
        Fail("RtspPort65536", {{"RTSP_PORT", "65536"}}, "Server:Parameter error:[RTSP_PORT(65536)]\n"),
        Fail("RtspPortNotNumber", {{"RTSP_PORT", "47554x"}}, "Server:Parameter error:[RTSP_PORT(47554x)]\n"),
        Fail("RtspPortOverflowNotWrapped", {{"RTSP_PORT", "4295014850"}},
             "Server:Parameter error:[RTSP_PORT(4295014850)]\n"),
        Pass("RtspPortEmptyFieldSkipped", {{"RTSP_PORT", "27554,,27555"}}),
        // Only the first 16 fields are read: a bad 17th is never seen.
        Pass("RtspPortSeventeenthIgnored", {{"RTSP_PORT", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,0"}}),
        Fail("SessionMaxMissing", {{"RTSP_SESSION_MAX", std::nullopt}},
             "Server:Parameter error:[RTSP_SESSION_MAX(-1)]\n"),
        Fail("SessionMax257", {{"RTSP_SESSION_MAX", "257"}}, "Server:Parameter error:[RTSP_SESSION_MAX(257)]\n"),
        Fail("SessionMaxMinusOne", {{"RTSP_SESSION_MAX", "-1"}}, "Server:Parameter error:[RTSP_SESSION_MAX(-1)]\n"),
        Pass("SessionMaxZero", {{"RTSP_SESSION_MAX", "0"}}),
        Pass("SessionMax256", {{"RTSP_SESSION_MAX", "256"}}),
        Fail("HttpPortMissing", {{"HTTP_PORT", std::nullopt}}, "Server:Parameter error:[HTTP_PORT]\n"),
        Fail("HttpPortNoValue", {{"HTTP_PORT", ","}}, "Server:Parameter error:[HTTP_PORT(,)]\n"),
        Fail("HttpPortZero", {{"HTTP_PORT", "0"}}, "Server:Parameter error:[HTTP_PORT(0)]\n"),
        Fail("NoContact", {{"EMAIL_ADDR", std::nullopt}},
             "Server:Parameter error:[Both the EMAIL_ADDR and the PHONE_NUMBER are the unsettings]\n"),
        Fail("EmailEmpty", {{"EMAIL_ADDR", ""}}, "Server:Parameter error:[EMAIL_ADDR(Number of characters 0)]\n"),
        Fail("Email64", {{"EMAIL_ADDR", k64}}, "Server:Parameter error:[EMAIL_ADDR(Number of characters 64)]\n"),
        Fail("Phone64", {{"PHONE_NUMBER", k64}}, "Server:Parameter error:[PHONE_NUMBER(Number of characters 64)]\n"),
        Pass("PhoneOnly", {{"EMAIL_ADDR", std::nullopt}, {"PHONE_NUMBER", "+1-555-0100"}}),
        Pass("Email63", {{"EMAIL_ADDR", k63}}),
        Fail("AuthModeMissing", {{"RTSP_AUTH_MODE", std::nullopt}}, "Server:Parameter error:[RTSP_AUTH_MODE(-1)]\n"),
        Fail("AuthModeFour", {{"RTSP_AUTH_MODE", "4"}}, "Server:Parameter error:[RTSP_AUTH_MODE(4)]\n"),
        Fail("AuthModeEmptyIsNotZero", {{"RTSP_AUTH_MODE", ""}}, "Server:Parameter error:[RTSP_AUTH_MODE(0)]\n"),
        Fail("AuthModeWord", {{"RTSP_AUTH_MODE", "none"}}, "Server:Parameter error:[RTSP_AUTH_MODE(0)]\n"),
        Pass("AuthModeOneNeedsNoRealm", {{"RTSP_AUTH_MODE", "1"}, {"RTSP_AUTH_PW", kSecret}}),
        Fail("DigestRealmMissing", {{"RTSP_AUTH_MODE", "2"}}, "Server:Parameter error:[DIGEST_OPT_REALM]\n"),
        Fail("DigestRealm64", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", k64}},
             "Server:Parameter error:[DIGEST_OPT_REALM(Number of characters 64)]\n"),
        Fail("DigestRealmEmpty", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", ""}},
             "Server:Parameter error:[DIGEST_OPT_REALM(Number of characters 0)]\n"),
        Fail("AuthPw45", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", kSecret}},
             "Server:Parameter error:[RTSP_AUTH_PW(Number of characters 45)]\n"),
        Pass("AuthPw44", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", kSecret.substr(1)}}),
        Fail("DigestDomain256", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "cHc="}, {"DIGEST_OPT_DOMAIN", std::string(256, 'd')}},
             "Server:Parameter error:[DIGEST_OPT_DOMAIN(Number of characters 256)]\n"),
        Fail("DigestDomainEmpty", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "cHc="}, {"DIGEST_OPT_DOMAIN", ""}},
             "Server:Parameter error:[DIGEST_OPT_DOMAIN(Number of characters 0)]\n"),
        Pass("DigestDomain255", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "cHc="}, {"DIGEST_OPT_DOMAIN", std::string(255, 'd')}}),
        Pass("DigestDomainOnlyInModeThree", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "cHc="}, {"DIGEST_OPT_DOMAIN", std::string(256, 'd')}}),
        // No Digest without a password: the key is required and must not be empty.
        Fail("DigestPwMissing", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", "cam"}}, "Server:Parameter error:[RTSP_AUTH_PW]\n"),
        Fail("DigestPwOneCharacter", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "c"}},
             "Server:Parameter error:[RTSP_AUTH_PW(not the Base64 form of a password)]\n"),
        Fail("DigestPwNulByte", {{"RTSP_AUTH_MODE", "2"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "AHB3"}},
             "Server:Parameter error:[RTSP_AUTH_PW(not the Base64 form of a password)]\n"),
        Fail("DigestPwNotBase64", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "pass word!"}},
             "Server:Parameter error:[RTSP_AUTH_PW(not the Base64 form of a password)]\n"),
        Fail("DigestPwNotQuartets", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "cHcxM"}},
             "Server:Parameter error:[RTSP_AUTH_PW(not the Base64 form of a password)]\n"),
        Pass("DigestPwUnpadded", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", "cHc"}}),
        Fail("DigestPwEmpty", {{"RTSP_AUTH_MODE", "3"}, {"DIGEST_OPT_REALM", "cam"}, {"RTSP_AUTH_PW", ""}},
             "Server:Parameter error:[RTSP_AUTH_PW(Number of characters 0)]\n"),
        Fail("SessionTimeoutOne", {{"SESSION_TIMEOUT", "1"}}, "Server:Parameter error:[RTSP_TIMEOUT(1)] \n"),
        Fail("SessionTimeoutMinusTwo", {{"SESSION_TIMEOUT", "-2"}}, "Server:Parameter error:[RTSP_TIMEOUT(-2)] \n"),
        Fail("SessionTimeout3601", {{"SESSION_TIMEOUT", "3601"}}, "Server:Parameter error:[RTSP_TIMEOUT(3601)] \n"),
        Fail("SessionTimeoutWord", {{"SESSION_TIMEOUT", "long"}}, "Server:Parameter error:[RTSP_TIMEOUT(0)] \n"),
        Pass("SessionTimeoutZero", {{"SESSION_TIMEOUT", "0"}}),
        Pass("SessionTimeoutTwo", {{"SESSION_TIMEOUT", "2"}}),
        Pass("SessionTimeout3600", {{"SESSION_TIMEOUT", "3600"}}),
        Pass("SessionTimeoutAbsent", {{"SESSION_TIMEOUT", std::nullopt}}),
        Fail("RtpMtu1499", {{"RTP_MTU", "1499"}}, "Server:Parameter error:[RTP_MTU(1499)] \n"),
        Fail("RtpMtu8193", {{"RTP_MTU", "8193"}}, "Server:Parameter error:[RTP_MTU(8193)] \n"),
        Fail("RtpMtuEmpty", {{"RTP_MTU", ""}}, "Server:Parameter error:[RTP_MTU(0)] \n"),
        Pass("RtpMtu8192", {{"RTP_MTU", "8192"}}),
        Pass("RtpMtuZero", {{"RTP_MTU", "0"}}),
        Pass("RtpMtuAbsent", {{"RTP_MTU", std::nullopt}})),
    [](const ::testing::TestParamInfo<RejectCase> &stInfo) { return std::string(stInfo.param.pcName); });

// These values pass the key checks, which look at presence and length, and are refused when they
// are used as addresses: one not of this host, unicast where multicast is needed, or IPv6 text for
// family 4.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServerRejects,
    ::testing::Values(
        Fail("SrcipNotOfThisHost", {{"SRCIP", "192.0.2.1"}}, "[ERR][file:jt_server.cpp][func:iGetServerAddr]"),
        Fail("McastAddrUnicast", {{"MCAST_ADDR", "10.0.0.1"}}, "[Address:10.0.0.1]"),
        Fail("McastAddr6UnicastAny", {{"MCAST_ADDR6", "2001:db8::1"}}, "[Address:2001:db8::1]", "0"),
        Fail("SrcipIsV6ForV4", {{"SRCIP", "::1"}}, "[func:iGetServerAddr]")),
    [](const ::testing::TestParamInfo<RejectCase> &stInfo) { return std::string(stInfo.param.pcName); });

// ---------------------------------------------------------------------------------------
// Runs that start.

// Starts the server and waits for its start line; the test fails when it does not come.
::testing::AssertionResult StartedOk(ServerProcess &stProc)
{
    // The result carries the output so far, so a server that refused to start shows its own
    // message and not just that the wait was in vain.
    if (stProc.waitFor("#### [Server RTSPD Start!!!]\n", kStartMs)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no start line:\n" << stProc.output();
}

// Asserts the stop: exit 0 within the bound, the stop line, nothing left behind.
void ExpectCleanStop(ServerProcess &stProc, int iTimeoutMs = kStopMs)
{
    // Call this right after sending the signal, as the time is counted from here. It checks the
    // first RTSP port and the HTTP port; a test that opens more has to check those itself.
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(stProc.waitExit(iTimeoutMs), 0) << stProc.output();
    EXPECT_LE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(iTimeoutMs));
    EXPECT_NE(stProc.output().find("#### [Server Stop!]\n"), std::string::npos) << stProc.output();
    // The server must have removed its socket itself: TearDown, which would also delete it, has
    // not run yet.
    EXPECT_FALSE(bIpcPresent());
    EXPECT_FALSE(bListening(kRtspPort));
    EXPECT_FALSE(bListening(kHttpPort));
}

TEST_F(ServerTest, StartLinesListenersAndStatusReport)
{
    // The empty field between the commas must be skipped without using up a number: the ports
    // appear below as [0] and [1].
    ConfFile stConf({{"RTSP_PORT", std::to_string(kRtspPort) + ",," + std::to_string(kRtspPort2)}});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "4"}));
    ASSERT_TRUE(StartedOk(stProc));
    const std::string strStart = "#### [Server Start!] RTSP/RTP\n"
                                 "### SRC IP   :127.0.0.1\n"
                                 "### RTSP port[0]:27554\n"
                                 "### RTSP port[1]:27555\n"
                                 "### HTTP port[0]:27580\n"
                                 "#### [Server RTSPD Start!!!]\n";
    // The complete output is compared before the first probe, because the connections made by
    // bListening can add lines of their own.
    EXPECT_EQ(stProc.output(), strStart);
    EXPECT_TRUE(bListening(kRtspPort));
    EXPECT_TRUE(bListening(kRtspPort2));
    EXPECT_TRUE(bListening(kHttpPort));

    // Served in order: the first is no request; the other two are, with and without the zero.
    ASSERT_TRUE(bSendStatus("app:statusX"));
    // The explicit length takes in the terminating zero, giving 11 bytes. The message before has
    // 11 bytes too but ends in X, so it is the content and not the length that decides.
    ASSERT_TRUE(bSendStatus(std::string("app:status", 11)));
    ASSERT_TRUE(bSendStatus("app:status"));
    const std::string strReport = "### Enc GetPara count = 0,0\n"
                                  "### Enc Open    count = 0,0\n"
                                  "### Enc Close   count = 0,0\n";
    // The engine's task may print its own lines (the listener probes' disconnects) between the
    // report lines, so the report is compared on its own lines once both reports are out.
    const std::string strLast = "### Enc Close   count = 0,0\n";
    ASSERT_TRUE(stProc.waitFor(strLast, kStartMs)) << stProc.output();
    // Remembers where the first report ends, so that the second wait starts behind it and cannot
    // be satisfied by the same line again.
    const size_t ulFirst = stProc.output().find(strLast);
    ASSERT_TRUE(stProc.waitFor(strLast, kStartMs, ulFirst + strLast.size())) << stProc.output();
    std::string strReportLines;
    std::istringstream stLines(stProc.output());
    for (std::string strLine; std::getline(stLines, strLine);) {
        // Keeps the report lines and drops whatever the engine printed in between. The order among
        // the report lines is preserved and is part of the comparison.
        if (strLine.rfind("### Enc ", 0) == 0) {
            strReportLines += strLine + "\n";
        }
    }
    EXPECT_EQ(strReportLines, strReport + strReport) << stProc.output();

    stProc.signal(SIGTERM);
    ExpectCleanStop(stProc);
    // Counted again after the exit. Had the first message been answered too, a third report could
    // have come after the comparison above.
    EXPECT_EQ(ulCount(stProc.output(), "### Enc GetPara"), 2u) << stProc.output();
    // ExpectCleanStop does not know about the second port.
    EXPECT_FALSE(bListening(kRtspPort2));
}

class ServerEndSignal : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServerEndSignal, StopsWithinTwoSeconds)
{
    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "4"}));
    ASSERT_TRUE(StartedOk(stProc));
    // Connecting proves that the start is over, so the signal meets the server while it waits for
    // status clients and not during its start.
    int iIpc = iConnectIpc(kStartMs);   // the status loop is running
    ASSERT_GE(iIpc, 0);
    close(iIpc);
    stProc.signal(GetParam());
    ExpectCleanStop(stProc);
}

// The default action of these six signals ends a process, so the exit status 0 and the stop line
// show that the server handled them. sigabbrev_np, a GNU extension, gives the short name for the
// test, such as TERM.
INSTANTIATE_TEST_SUITE_P(Signals, ServerEndSignal, ::testing::Values(SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2),
                         [](const ::testing::TestParamInfo<int> &stInfo) { return std::string(sigabbrev_np(stInfo.param)); });

TEST_F(ServerTest, SigpipeDoesNotStopIt)
{
    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "4"}));
    ASSERT_TRUE(StartedOk(stProc));
    // The default action of SIGPIPE would end the process. The status request that follows shows
    // that the server is alive and still answers.
    stProc.signal(SIGPIPE);
    ASSERT_TRUE(bSendStatus("app:status"));   // still serving after the signal
    ASSERT_TRUE(stProc.waitFor("### Enc Close   count = 0,0\n", kStartMs)) << stProc.output();
    EXPECT_EQ(stProc.output().find("#### [Server Stop!]"), std::string::npos);
    stProc.signal(SIGTERM);
    ExpectCleanStop(stProc);
}

TEST_F(ServerTest, SilentStatusClientNeitherBlocksServiceNorShutDown)
{
    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "4"}));
    ASSERT_TRUE(StartedOk(stProc));
    // Connects and sends nothing, so the server has a client it could wait for without end.
    int iSilent = iConnectIpc(kStartMs);
    ASSERT_GE(iSilent, 0);
    // Queued behind the silent one: served once the server has given up on it.
    ASSERT_TRUE(bSendStatus("app:status"));
    // The report can come no earlier than the server's turning away from the silent client, so
    // 3000 ms is also the limit for how long that client may hold up others.
    EXPECT_TRUE(stProc.waitFor("### Enc GetPara count = 0,0\n", 3000)) << stProc.output();
    // A second silent client is there when the signal comes, so the stop is tested while the
    // server may be waiting for data. The usual time limit still applies.
    int iSilent2 = iConnectIpc(kStartMs);
    ASSERT_GE(iSilent2, 0);
    stProc.signal(SIGTERM);
    ExpectCleanStop(stProc);
    // Both descriptors stay open until the server has ended. Closing them earlier would end its
    // wait for data and the test would show nothing.
    close(iSilent);
    close(iSilent2);
}

TEST_F(ServerTest, FailedEngineStartExitsNonZero)
{
    // The RTSP port is taken: the engine cannot listen.
    int iBlock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(iBlock, 0);
    // Takes the same address and port the server is going to use. SetUp has found the port free,
    // so this listener is the one that stands in the way.
    sockaddr_in stAddr{};
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(kRtspPort);
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iBlock, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)), 0);
    ASSERT_EQ(listen(iBlock, 1), 0);

    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "4"}));
    // ExpectCleanStop does not fit here: a failed start ends with 255 and not with 0.
    EXPECT_EQ(stProc.waitExit(kStartMs), 255) << stProc.output();
    close(iBlock);
    EXPECT_NE(stProc.output().find("[ERR][file:jt_server.cpp][func:main]"), std::string::npos) << stProc.output();
    EXPECT_NE(stProc.output().find("[rtsp_server_start:-1]"), std::string::npos) << stProc.output();
    // The address, the port and the system's reason.
    EXPECT_NE(stProc.output().find("Server:Apl error:[rtsp_server_start(127.0.0.1 port 27554: Address already in use)]\n"),
              std::string::npos)
        << stProc.output();
    EXPECT_EQ(stProc.output().find("#### [Server RTSPD Start!!!]"), std::string::npos);
    // A failure of the RTSP part must not leave the HTTP port open. The RTSP port is not probed,
    // as it belonged to the test itself.
    EXPECT_FALSE(bListening(kHttpPort));
    EXPECT_FALSE(bIpcPresent());
}

TEST_F(ServerTest, UnknownArgumentsAndKeysAreNamedAndTheServerRuns)
{
    // Two misspelled keys, added beside the correct ones from the base. The server must name them
    // and go on with the correct values.
    ConfFile stConf({{"RTSP_PROT", "554"}, {"SESION_TIMEOUT", "30"}});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-v", "-f", "@CONF", "-af", "4", "extra"}));
    ASSERT_TRUE(StartedOk(stProc));
    for (const char *pcLine : {"Server:Argument warning:[-v(unknown argument, ignored)]\n",
                               "Server:Argument warning:[extra(unknown argument, ignored)]\n",
                               "Server:Parameter warning:[RTSP_PROT(unknown key, ignored)]\n",
                               "Server:Parameter warning:[SESION_TIMEOUT(unknown key, ignored)]\n"}) {
        EXPECT_NE(stProc.output().find(pcLine), std::string::npos) << pcLine << stProc.output();
    }
    // The exact count shows that nothing else was warned about: two arguments and two keys make
    // four.
    EXPECT_EQ(ulCount(stProc.output(), "warning"), 4u) << stProc.output();   // -f, -af, their values and known keys pass
    EXPECT_TRUE(bListening(kRtspPort));
    stProc.signal(SIGTERM);
    ExpectCleanStop(stProc);
}

TEST_F(ServerTest, RunsAndStopsWithoutStatusSocket)
{
    // A directory in the socket's place: the server cannot bind it and runs without it.
    ASSERT_EQ(mkdir(kIpcPath, 0700), 0);
    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "4"}));
    ASSERT_TRUE(StartedOk(stProc));
    EXPECT_TRUE(bListening(kRtspPort));
    stProc.signal(SIGTERM);
    // Checked here and not with ExpectCleanStop, which would take the directory for a socket left
    // behind.
    EXPECT_EQ(stProc.waitExit(kStopMs), 0) << stProc.output();
    // Succeeds if the directory is still there and empty, so it also shows that the server left it
    // alone. Without this step the directory would outlast TearDown and deny later tests their
    // status socket.
    EXPECT_EQ(rmdir(kIpcPath), 0);
}

TEST_F(ServerTest, AnyFamilyListensOnEveryAddress)
{
    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "0"}));
    ASSERT_TRUE(StartedOk(stProc));
    // With family 0 there is no single source address, so the line ends after the colon.
    EXPECT_NE(stProc.output().find("### SRC IP   :\n"), std::string::npos) << stProc.output();
    EXPECT_TRUE(bListening(kRtspPort));
    EXPECT_TRUE(bListening(kHttpPort));
    // The IPv6 side is tested where the machine has ::1; elsewhere a refused connection would say
    // nothing about the server.
    if (bIpv6LoopbackUsable()) {
        EXPECT_TRUE(bListening(kRtspPort, AF_INET6));
    }
    stProc.signal(SIGTERM);
    ExpectCleanStop(stProc);
}

TEST_F(ServerTest, Ipv6SourceAddress)
{
    // Without ::1 the configured source address does not exist and the start would fail for a
    // reason outside the server, so the test is skipped.
    if (!bIpv6LoopbackUsable()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ConfFile stConf({});
    ServerProcess stProc;
    ASSERT_TRUE(bStart(stProc, stConf, {"-f", "@CONF", "-af", "6"}));
    ASSERT_TRUE(StartedOk(stProc));
    // The three colons are the separator followed by the address ::1.
    EXPECT_NE(stProc.output().find("### SRC IP   :::1\n"), std::string::npos) << stProc.output();
    EXPECT_TRUE(bListening(kRtspPort, AF_INET6));
    // Family 6 must not accept IPv4 clients as well, so the same port has to refuse a connection
    // to 127.0.0.1.
    EXPECT_FALSE(bListening(kRtspPort, AF_INET));
    stProc.signal(SIGTERM);
    EXPECT_EQ(stProc.waitExit(kStopMs), 0) << stProc.output();
    EXPECT_FALSE(bIpcPresent());
}

}  // namespace
