// dncontrol as the camera starts it, with the register driver played by the LD_PRELOAD
// stand-in: a scripted minute of inputs on a virtual clock, the register writes logged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "server_process.h"

namespace {

class DnBinaryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dncontrol_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_sDir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_sDir); }

    // Runs the daemon over the script (none: TQ7REGRW_SCRIPT names a file that is not there);
    // returns its exit (1000 + signal) and fills the log.
    int run(const std::optional<std::string> &sScript, std::string &sOut, std::string &sLog)
    {
        if (sScript) {
            std::ofstream(m_sDir + "/script") << *sScript;
        }
        setenv("TQ7REGRW_SCRIPT", (m_sDir + (sScript ? "/script" : "/none")).c_str(), 1);
        setenv("TQ7REGRW_LOG", (m_sDir + "/log").c_str(), 1);
        setenv("LD_PRELOAD", REGRW_PRELOAD, 1);
        // The sanitizer runtime wants to be first; the stand-in is preloaded ahead of it.
        const char *pcAsan = getenv("ASAN_OPTIONS");
        const std::string sAsan = std::string(pcAsan ? pcAsan : "") + (pcAsan ? ":" : "") + "verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", sAsan.c_str(), 1);
        ServerProcess proc;
        const bool bStarted = proc.start(DNCONTROL_BIN, {});
        unsetenv("LD_PRELOAD");
        EXPECT_TRUE(bStarted);
        const int iStatus = proc.waitExit(30000);
        sOut = proc.output();
        std::ifstream in(m_sDir + "/log");
        sLog.assign(std::istreambuf_iterator<char>(in), {});
        return iStatus;
    }

    std::string m_sDir;
};

// Probe and set-up, then the low mode at start.
const char kStartLog[] =
    "0 W 0x30012020 0x8\n"
    "0 W 0x30000214 0x0\n"
    "0 W 0x30012400 0x0\n"
    "0 W 0x30000214 0x0\n"
    "0 W 0x30000204 0x0\n"
    "0 W 0x30000214 0x0\n"
    "0 W 0x30000310 0x0\n"
    "0 W 0x30013400 0x2C\n";

TEST_F(DnBinaryTest, ScriptedMinute)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::string sOut, sLog;
    const int iStatus = run("0 input 0x30013040 0\n"
                            "0 input 0x30013140 0\n"
                            "25000 input 0x30013140 0x50\n"
                            "60000 term\n",
                            sOut, sLog);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(iStatus, 1000 + SIGTERM);
    EXPECT_EQ(sOut, "8 = 1 port\n");
    // Low at start; settled at 20.4 s; the change at 25 s is seen at the 25.4 s poll and
    // holds for 100 polls of 0.1 s.
    EXPECT_EQ(sLog, std::string(kStartLog) +
                        "0 W 0x30013030 0x4\n"
                        "400 W 0x30013030 0x0\n"
                        "400 W 0x30013080 0x20\n"
                        "35400 W 0x30013080 0x0\n"
                        "35400 W 0x30013030 0x8\n"
                        "35800 W 0x30013030 0x0\n");
}

TEST_F(DnBinaryTest, OtherPortAndFailedStartReads)
{
    std::string sOut, sLog;
    const int iStatus = run("0 input 0x30012020 0\n"
                            "0 input 0x30013040 0x50\n"
                            "0 input 0x30013140 0x50\n"
                            "0 readfail 0x30013040 2\n"
                            "10000 term\n",
                            sOut, sLog);
    EXPECT_EQ(iStatus, 1000 + SIGTERM);
    EXPECT_EQ(sOut, "0 = 2 port\nTQ7_IOCTL_REGRW_RD failed!\nTQ7_IOCTL_REGRW_RD failed!\n");
    EXPECT_NE(sLog.find("2000 W 0x30013080 0x0\n2000 W 0x30013030 0x8\n2400 W 0x30013030 0x0\n"), std::string::npos) << sLog;
}

// A script the stand-in cannot follow ends the run with a line saying what is wrong.
TEST_F(DnBinaryTest, ScriptFaultsAreNamed)
{
    const struct {
        std::optional<std::string> sScript;
        int iStatus;
        std::string sLine;
    } kCases[] = {
        {std::nullopt, 2, "tq7regrw: cannot read the script " + m_sDir + "/none (TQ7REGRW_SCRIPT): No such file or directory\n"},
        {"# inputs\n0 input 0x30013040 0\n25000 imput 0x30013140 0x50\n", 2,
         "tq7regrw: " + m_sDir + "/script line 3: \"25000 imput 0x30013140 0x50\" is none of"},
        {"0 input 0x30013040 0 1\n", 2, "/script line 1: \"0 input 0x30013040 0 1\" is none of"},
        {"0 input 0x30013040 0\n", 1000 + SIGTERM,
         "tq7regrw: 24 virtual hours passed without a \"term\" line in TQ7REGRW_SCRIPT: SIGTERM\n"},
    };
    for (const auto &c : kCases) {
        std::string sOut, sLog;
        EXPECT_EQ(run(c.sScript, sOut, sLog), c.iStatus) << sOut;
        EXPECT_NE(sOut.find(c.sLine), std::string::npos) << sOut;
    }
}

}  // namespace
