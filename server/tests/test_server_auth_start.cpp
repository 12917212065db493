// Start-up of the server process with a password in its configuration file: the file must be
// private to its owner. Holds the CTest resource lock "server_ipc" (fixed status-socket path).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "server_process.h"

namespace {

constexpr int kStartMs = 10000;   // generous: sanitizer builds start slowly
constexpr int kStopMs = 3000;

const char *const kRefusal =
    "Server:Parameter error:[RTSP_AUTH_PW(the configuration file is readable by group or others; chmod 600 it)]\n";

struct StartCase {
    const char *pcName;
    mode_t uiMode;
    int iAuthMode;
    bool bPassword;
    bool bStarts;
};

void PrintTo(const StartCase &st, std::ostream *pstOut)
{
    *pstOut << st.pcName;
}

class ConfFileMode : public ::testing::TestWithParam<StartCase> {};

TEST_P(ConfFileMode, PasswordFileMustBePrivate)
{
    const StartCase &stCase = GetParam();
    std::string strText =
        "SESSION_NAME=Test\nUSER_NAME=tester\nSRCIP=127.0.0.1\nMCAST_ADDR=239.255.42.1\nMPORT_MIN=41000\n"
        "MPORT_MAX=41999\nUPORT_MIN=42000\nUPORT_MAX=42999\nTTL=16\nRTSP_PORT=27690\nHTTP_PORT=27691\n"
        "RTSP_SESSION_MAX=4\nEMAIL_ADDR=cam@localhost\nDIGEST_OPT_REALM=camera\nRTSP_AUTH_MODE=" +
        std::to_string(stCase.iAuthMode) + "\n";
    if (stCase.bPassword) {
        strText += "RTSP_AUTH_PW=U3RhcnRQdzE=\n";
    }
    char acPath[] = "/tmp/qcauth_start_XXXXXX";
    int iFd = mkstemp(acPath);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(write(iFd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
    ASSERT_EQ(fchmod(iFd, stCase.uiMode), 0);
    close(iFd);

    ServerProcess stProc;
    ASSERT_TRUE(stProc.start(QC_SERVER_BIN, {"-f", acPath, "-af", "4"}));
    if (stCase.bStarts) {
        EXPECT_TRUE(stProc.waitFor("#### [Server RTSPD Start!!!]", kStartMs)) << stProc.output();
        stProc.signal(SIGTERM);
        EXPECT_EQ(stProc.waitExit(kStopMs), 0) << stProc.output();
    } else {
        EXPECT_EQ(stProc.waitExit(kStartMs), 255) << stProc.output();
        EXPECT_NE(stProc.output().find(kRefusal), std::string::npos) << stProc.output();
        EXPECT_EQ(stProc.output().find("RTSPD Start"), std::string::npos);
    }
    EXPECT_EQ(stProc.output().find("U3RhcnRQdzE="), std::string::npos);
    unlink(acPath);
}

// Any file that holds a password must be private, whatever the mode; one without a password
// may be readable.
INSTANTIATE_TEST_SUITE_P(Modes, ConfFileMode,
                         ::testing::Values(StartCase{"OwnerOnlyStarts", 0600, 3, true, true},
                                           StartCase{"OwnerReadOnlyStarts", 0400, 2, true, true},
                                           StartCase{"GroupReadableRefused", 0640, 3, true, false},
                                           StartCase{"OthersReadableRefused", 0604, 2, true, false},
                                           StartCase{"UnusedPasswordStillRefused", 0644, 1, true, false},
                                           StartCase{"NoPasswordMayBeReadable", 0644, 0, false, true}),
                         [](const ::testing::TestParamInfo<StartCase> &st) { return std::string(st.param.pcName); });

}  // namespace
