// The client's command line and configuration checks as tables: each rule at its boundaries
// with its exact line, the defaults, the help and version texts, and the codec numbers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "jt_client.h"
#include "jt_client_param.h"

namespace {

// Eleven strings: the program name and five option pairs, so options sit at odd indexes and their
// values right after. check() walks the list in steps of two and depends on this layout.
std::vector<std::string> base_args()
{
    return {"./client", "-f", "c.conf", "-df", "ulawd.par", "-ip", "127.0.0.1", "-url", "rtsp://127.0.0.1/a", "-sp", "1"};
}

// Runs the check with the base arguments changed by the edits ("" value removes the option).
int check(std::vector<std::pair<std::string, std::string>> vEdits, std::string *pstrOut, jt_client_opt *pstOpt = nullptr)
{
    // Each edit either overwrites the value of an option already in the list or appends a new
    // pair. An empty string is passed on as the option's value; only "<remove>" takes an option
    // out.
    std::vector<std::string> v = base_args();
    for (const auto &[k, val] : vEdits) {
        bool bFound = false;
        // Starting at 1 skips the program name, and i + 1 < size keeps the value's index in range.
        // Appended pairs keep the odd alignment, so a later edit can still find them.
        for (size_t i = 1; i + 1 < v.size(); i += 2) {
            if (v[i] == k) {
                bFound = true;
                // Erasing the pair would bring argc from 11 down to 9, and the check on the number
                // of arguments could then answer instead of the one for the missing option.
                if (val == "<remove>") {   // a filler pair keeps the count of ten
                    v[i] = "-x";
                    v[i + 1] = "0";
                } else {
                    v[i + 1] = val;
                }
                break;
            }
        }
        // Options outside the base list, such as -buff, end up after the five base pairs and raise
        // argc to 13. Removing an option that isn't there does nothing.
        if (!bFound && val != "<remove>") {
            v.push_back(k);
            v.push_back(val);
        }
    }
    // The pointers lead into the strings of v, so v must not grow or change from here until the
    // call returns.
    std::vector<char *> vArgv;
    for (auto &s : v) {
        vArgv.push_back(s.data());
    }
    // Ends the array as argv[argc] does in a real main; the count passed on leaves it out.
    vArgv.push_back(nullptr);
    // GoogleTest allows one stdout capture at a time, so each capture has to be fetched before the
    // next one starts.
    testing::internal::CaptureStdout();
    int iRet = jt_iClientCheckArg(static_cast<int>(v.size()), vArgv.data(), pstOpt);
    *pstrOut = testing::internal::GetCapturedStdout();
    return iRet;
}

// One row is one edit of the base arguments. pcLine is only the end of the expected error line,
// the bracket with the offending length or value.
struct ArgCase {
    const char *pcOption;
    std::string strValue;
    const char *pcLine;   // nullptr: accepted
};

TEST(ClientArgs, RulesAtTheirBoundaries)
{
    // The URL has 7 characters of scheme and 248 of filler, 255 in all; the row that adds "x"
    // makes it 256, the first refused length.
    const std::string s63(63, 'a'), s64(64, 'a'), s65(65, 'a'), s255 = "rtsp://" + std::string(248, 'u');
    const ArgCase kCases[] = {
        {"-f", s64, nullptr},
        {"-f", s65, "[ArgLen:65]"},
        {"-f", "<remove>", "[Result:-1]"},
        {"-df", s63, nullptr},
        {"-df", s64, "[ArgLen:64]"},   // the help promises 63; 64 was cut to another file name
        {"-ip", s64, nullptr},
        {"-ip", s65, "[ArgLen:65]"},
        {"-url", s255, nullptr},
        {"-url", s255 + "x", "[ArgLen:256]"},
        {"-sp", "0", "[Value:0]"},
        {"-sp", "3", nullptr},
        {"-sp", "4", "[Value:4]"},
        {"-buff", "8192", nullptr},
        {"-buff", "8193", "[ArgRange:8193]"},
        {"-buff", "-1", "[ArgRange:-1]"},
        {"-p", "6", nullptr},
        {"-p", "5", "[ArgRange:5]"},
        {"-mtu", "0", nullptr},
        {"-mtu", "1500", nullptr},
        {"-mtu", "1000", "[ArgRange:1000]"},
        {"-mtu", "8193", "[ArgRange:8193]"},
        {"-pm", "2", nullptr},
        {"-pm", "3", "[ArgRange:3]"},
        {"-th", "500", nullptr},
        {"-th", "501", "[ArgRange:501]"},
        {"-dl", "10000", nullptr},
        {"-dl", "10001", "[ArgRange:10001]"},
        {"-dl", "abc", "[ArgRange:-1]"},
    };
    for (const ArgCase &c : kCases) {
        // Cuts the long filler values so that a failure message stays readable.
        SCOPED_TRACE(std::string(c.pcOption) + " " + c.strValue.substr(0, 20));
        std::string strOut;
        int iRet = check({{c.pcOption, c.strValue}}, &strOut);
        if (c.pcLine == nullptr) {
            EXPECT_EQ(iRet, 0) << strOut;
            EXPECT_EQ(strOut, "");
        } else {
            EXPECT_EQ(iRet, -1);
            // One line: "[ERR][file:...][func:...][line:N]" and the value that failed.
            EXPECT_EQ(strOut.rfind("[ERR][file:jt_client_param.cpp][func:", 0), 0u) << strOut;
            // "[ERR]" starts at 0 and its closing bracket is at 4, so the first "][" at 4 means
            // that the next field follows without a gap.
            EXPECT_EQ(strOut.find("]["), strOut.find("[ERR]") + 4);
            EXPECT_NE(strOut.find("][line:"), std::string::npos);
            const std::string strTail = std::string(c.pcLine) + "\n";
            // Must stop the test here: with a shorter output the unsigned subtraction below would
            // wrap and substr would throw.
            ASSERT_GE(strOut.size(), strTail.size());
            EXPECT_EQ(strOut.substr(strOut.size() - strTail.size()), strTail);
            // The first newline is also the last character, so nothing else was printed. The size
            // assertion above rules out an empty output, for which both sides would be npos and
            // the comparison would pass.
            EXPECT_EQ(strOut.find('\n'), strOut.size() - 1);
        }
    }
}

TEST(ClientArgs, DefaultsAndOrder)
{
    std::string strOut;
    jt_client_opt st{};
    // -buff is given with an empty value, which is accepted and leaves 0. Options not named here,
    // such as -dl, show their defaults.
    ASSERT_EQ(check({{"-th", "0"}, {"-buff", ""}}, &strOut, &st), 0);
    EXPECT_EQ(st.iThreshold, 3);   // 0 means the default
    EXPECT_EQ(st.iDelayMs, 50);
    EXPECT_EQ(st.iBuffKb, 0);
    EXPECT_EQ(st.iPlayMode, 0);
    EXPECT_EQ(st.iProtocol, 1);
    EXPECT_STREQ(st.acDecFile, "ulawd.par");
    // Fewer than 10 arguments after the program name.
    {
        std::vector<std::string> v = base_args();
        // Dropping the last string takes the value of -sp away and leaves argc at 10, nine
        // arguments after the program name. The number in the printed line counts the program name
        // too.
        v.resize(v.size() - 1);
        std::vector<char *> vArgv;
        for (auto &s : v) {
            vArgv.push_back(s.data());
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(jt_iClientCheckArg(static_cast<int>(v.size()), vArgv.data()), -1);
        strOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(strOut.find("[iArgc:10]"), std::string::npos);
    }
    // -f is checked before -df: with both wrong, -f's line.
    EXPECT_EQ(check({{"-f", std::string(70, 'f')}, {"-df", std::string(70, 'd')}, {"-x", "1"}}, &strOut), -1);
    EXPECT_NE(strOut.find("[ArgLen:70]"), std::string::npos);
    // A single line also shows that checking ends at the first bad option instead of reporting
    // both.
    EXPECT_EQ(strOut.find('\n'), strOut.size() - 1);   // one line
}

// The process id and a running number make each path unique, so neither parallel test processes
// nor successive calls overwrite each other's file.
std::string write_conf(const std::string &strText, mode_t mode = 0600)
{
    static int s_iN = 0;
    std::string path = testing::TempDir() + "/client_keys_" + std::to_string(getpid()) + "_" + std::to_string(s_iN++);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode changes and before a caller reads it.
    std::ofstream(path) << strText;
    // Sets the exact mode; at creation the umask would have had a say in it.
    chmod(path.c_str(), mode);
    return path;
}

TEST(ClientKeys, RulesAtTheirBoundaries)
{
    // A missing IPV6HOPLIMIT and an explicit -1 both give 2, while 0 is refused. A missing
    // RTP_PORT and one that isn't a number are both reported as -1.
    const struct {
        std::string strText;
        const char *pcDetail;   // nullptr: accepted
        // Compared in accepted rows only; the 0 in refused rows is a filler.
        int iHop;
    } kCases[] = {
        {"RTP_PORT=5000\n", nullptr, 2},
        {"RTP_PORT=65535\nIPV6HOPLIMIT=255\n", nullptr, 255},
        {"RTP_PORT=5000\nIPV6HOPLIMIT=-1\n", nullptr, 2},
        {"RTP_PORT=5000\nIPV6HOPLIMIT=0\n", "[iNum:0]", 0},
        {"RTP_PORT=5000\nIPV6HOPLIMIT=256\n", "[iNum:256]", 0},
        {"RTP_PORT=0\n", "[iNum:0]", 0},
        {"RTP_PORT=65536\n", "[iNum:65536]", 0},
        {"RTSP_PORT=554\n", "[iNum:-1]", 0},
        {"RTP_PORT=x\n", "[iNum:-1]", 0},
        {"RTP_PORT=5000\nRTSP_AUTH_ID=" + std::string(32, 'i') + "\n", nullptr, 2},
        {"RTP_PORT=5000\nRTSP_AUTH_ID=" + std::string(33, 'i') + "\n", "[len:33]", 0},
        {"RTP_PORT=5000\nRTSP_AUTH_PW=" + std::string(33, 'p') + "\n", "[len:33]", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.strText);
        conf_hash_tbl *pst = jt_pvCommonCreateHash(write_conf(c.strText).c_str(), 30);
        ASSERT_NE(pst, nullptr);
        testing::internal::CaptureStdout();
        int iRet = jt_iClientChkParam(pst);
        std::string strOut = testing::internal::GetCapturedStdout();
        if (c.pcDetail == nullptr) {
            EXPECT_EQ(iRet, 0) << strOut;
            EXPECT_EQ(jt_iClientHopLimit(pst), c.iHop);
        } else {
            EXPECT_EQ(iRet, -1);
            EXPECT_NE(strOut.find(std::string("][func:jt_iClientChkParam][line:")), std::string::npos) << strOut;
            // The extra 1 is for the newline: "[iNum:0]" has 8 characters, so the last 9 are
            // compared.
            EXPECT_EQ(strOut.substr(strOut.size() - strlen(c.pcDetail) - 1), std::string(c.pcDetail) + "\n");
        }
        // Every row builds its own table and has to release it here.
        jt_vCommonDestroyHash(pst);
    }
}

TEST(ClientKeys, PasswordFileMustBeOwnerOnly)
{
    // 0640 adds read access for the group and 0604 for others; either bit alone is enough to
    // refuse a file that holds a password.
    for (mode_t mode : {0600, 0640, 0604}) {
        const std::string path = write_conf("RTP_PORT=5000\nRTSP_AUTH_PW=secret\n", mode);
        conf_hash_tbl *pst = jt_pvCommonCreateHash(path.c_str(), 30);
        testing::internal::CaptureStdout();
        const int iRet = jt_iClientChkConfFile(path.c_str(), pst);
        const std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, mode == 0600 ? 0 : -1) << mode;
        // The password must not show up in the output, whether the file is accepted or refused.
        EXPECT_EQ(strOut.find("secret"), std::string::npos);
        jt_vCommonDestroyHash(pst);
    }
}

TEST(ClientCodec, NumbersByPayloadTypeAndName)
{
    // Names match in any case, and AMR gets a number only with octet-align=1 in its fmtp. -1
    // stands for a codec the client doesn't take.
    const struct {
        int iPt;
        const char *pcName;
        const char *pcFmtp;
        int iCodec;
    } kCases[] = {
        {0, "PCMU", nullptr, 129},          {8, "PCMA", nullptr, 130},        {0, "", nullptr, 129},   // static: no rtpmap needed
        {97, "", nullptr, -1},
        {97, "AMR", "octet-align=1", 131},  {97, "amr", "octet-align=1", 131},
        {97, "AMR", nullptr, -1},           {97, "AMR", "mode-set=7", -1},    // bandwidth-efficient
        {97, "G726-40", nullptr, 132},      {97, "G726-32", nullptr, 133},    {97, "g726-24", nullptr, 134},
        {97, "G726-16", nullptr, 135},      {96, "mpeg4-generic", nullptr, 136},
        {96, "MPEG4-GENERIC", nullptr, 136}, {96, "opus", nullptr, -1},       {3, "GSM", nullptr, -1},
    };
    for (const auto &c : kCases) {
        // A null fmtp is printed as an empty string, because streaming a null char pointer is
        // undefined.
        EXPECT_EQ(jt_iGetCodecNumber(c.iPt, c.pcName, c.pcFmtp), c.iCodec) << c.pcName << " " << (c.pcFmtp ? c.pcFmtp : "");
    }
}

// The first media's fmtp decides whether AMR is octet-aligned; session text that merely holds
// "m=" must not be taken for the media line, nor another media's fmtp for the first one's.
TEST(ClientCodec, AmrFmtpOfTheFirstMedia)
{
    // A complete media section that most rows append, so that only the text before it varies. In
    // the row "second media's" it comes second, and its fmtp must not be used.
    const std::string kMedia = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\na=fmtp:97 octet-align=1\r\n";
    const struct {
        const char *pcName;
        std::string strSdp;
        const char *pcFmtp;
    } kCases[] = {
        {"plain", "v=0\r\ns=t\r\n" + kMedia, "octet-align=1"},
        {"session name", "v=0\r\ns=Cam=1\r\n" + kMedia, "octet-align=1"},
        {"control URL", "v=0\r\ns=t\r\na=control:rtsp://cam/stream=0\r\n" + kMedia, "octet-align=1"},
        {"bare LF", "v=0\ns=Cam=1\nm=audio 0 RTP/AVP 97\na=fmtp:97 octet-align=1", "octet-align=1"},
        {"second media's", "v=0\r\ns=t\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n" + kMedia, ""},
        {"session level", "v=0\r\na=fmtp:97 octet-align=1\r\nm=audio 0 RTP/AVP 97\r\n", ""},
        {"other type", "v=0\r\nm=audio 0 RTP/AVP 96\r\na=fmtp:96 octet-align=1\r\n", ""},
        {"no media", "v=0\r\ns=m=1\r\ni=a=fmtp:97 octet-align=1\r\n", ""},
    };
    for (const auto &c : kCases) {
        const std::string strFmtp = jt_strClientFirstMediaFmtp(c.strSdp.c_str(), 97);
        EXPECT_EQ(strFmtp, c.pcFmtp) << c.pcName;
        // Feeds the extracted text to the codec lookup: an fmtp that was missed turns AMR from 131
        // into -1, so the stream would be refused.
        EXPECT_EQ(jt_iGetCodecNumber(97, "AMR", strFmtp.c_str()), *c.pcFmtp != '\0' ? 131 : -1) << c.pcName;
    }
    // A null SDP counts as one without media and gives an empty string.
    EXPECT_EQ(jt_strClientFirstMediaFmtp(nullptr, 97), "");
}

// Calls the client's whole entry point in-process, returning what it printed and storing its
// result in piRet.
std::string run_main(std::vector<std::string> v, int *piRet)
{
    std::vector<char *> vArgv;
    for (auto &s : v) {
        vArgv.push_back(s.data());
    }
    vArgv.push_back(nullptr);
    testing::internal::CaptureStdout();
    *piRet = jt_iClientMain(static_cast<int>(v.size()), vArgv.data());
    return testing::internal::GetCapturedStdout();
}

TEST(ClientMain, HelpVersionAndNoOption)
{
    int iRet = 0;
    EXPECT_EQ(run_main({"./client"}, &iRet), "Try `./client --help' for more information.\n");
    EXPECT_EQ(iRet, -1);
    // With no arguments and a null argv it has to return before it reads argv[0].
    EXPECT_EQ(jt_iClientMain(0, nullptr), -1);
    std::string strHelp;
    // The expected text is built from the client's own table, so the comparison proves that the
    // table is printed in full but not what it says. The literal lines and the line count below
    // pin the contents.
    for (int i = 0; i < jt_client_help_lines; ++i) {
        strHelp += std::string(jt_client_help[i]) + "\n";
    }
    EXPECT_EQ(run_main({"./client", "--help"}, &iRet), strHelp);
    // --help prints its text yet returns -1, the same as a call without options; --version returns
    // 0.
    EXPECT_EQ(iRet, -1);
    EXPECT_NE(strHelp.find(" : -df <file>     Decoder parameter file name(63 characters)\n"), std::string::npos);
    EXPECT_NE(strHelp.find(" : [-mtu <size>]  Largest RTP packet(0=default, 1500-8192(byte))\n"), std::string::npos);
    EXPECT_EQ(jt_client_help_lines, 18);
    const std::string strVersion = run_main({"./client", "--version"}, &iRet);
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(std::count(strVersion.begin(), strVersion.end(), '\n'), 3);
}

}  // namespace
