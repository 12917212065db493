// Setting-file rows, format checks, value escaping, NUMBER rows, the piece cut, the CDATA writer
// and whole requests (environment failures, output cut, exit status) run in this process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cgilib.h"
#include "tq7exec.h"

namespace {

struct TempDir {
    std::string str;
    TempDir()
    {
        char ac[] = "/tmp/tq7exec_test_XXXXXX";
        str = mkdtemp(ac);
    }
    ~TempDir() { std::system(("rm -rf '" + str + "'").c_str()); }
};

// Runs one request in this process with the given environment; returns the reply.
std::string runRequest(const std::vector<std::pair<const char *, const char *>> &vEnv)
{
    for (const char *pc : {"PATH_INFO", "QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH",
                           "BSP_SETTING_DIR", "BSP_UPLOAD_DIR", "BSP_RESULT_MAX", "BSP_XSL_URL"}) {
        unsetenv(pc);
    }
    for (const auto &[pcName, pcValue] : vEnv) {
        setenv(pcName, pcValue, 1);
    }
    char *pcOut = nullptr;
    size_t ulOut = 0;
    FILE *pstOut = open_memstream(&pcOut, &ulOut);
    int iIn = open("/dev/null", O_RDONLY);
    tq7exec_run(iIn, pstOut);
    close(iIn);
    fclose(pstOut);
    std::string str(pcOut, ulOut);
    free(pcOut);
    return str;
}

std::string errorReply(const std::string &strMessage)
{
    return "Content-type: text/xml\n\n<?xml version=\"1.0\"?>\n<process>\n  <command></command>\n  <result>" +
           strMessage + "</result>\n  <status>1</status>\n</process>\n";
}

TEST(Tq7execSetting, RowFields)
{
    struct Case {
        std::string strLine;
        bool bRow;
        std::vector<std::string> vFields;
    };
    const std::vector<Case> vCases = {
        {"a,1,NUMBER,-n %d,minus %d", true, {"a", "1", "NUMBER", "-n %d", "minus %d"}},
        {"b,,STRING,\"x, %s ,y\",\"z\"", true, {"b", "", "STRING", "x, %s ,y", "z"}},
        {"c,,,\"unterminated, %s", true, {"c", "", "", "unterminated, %s", ""}},
        {",,,ls -l\r\n", true, {"", "", "", "ls -l", ""}},
        {"d,,,%s,,6,7,8,9,10,11,12", true, {"d", "", "", "%s", ""}},
        {"e,,STRING,%s\rtrailing", true, {"e", "", "STRING", "%s", ""}},
        {"f,,STRING", false, {}},
        {"g,,STRING,", false, {}},
        {"# comment,,,ls", false, {}},
        {"", false, {}},
    };
    for (const Case &c : vCases) {
        bsp_setting_row stRow;
        ASSERT_EQ(bsp_setting_parse_line(c.strLine, &stRow), c.bRow) << c.strLine;
        for (size_t i = 0; i < c.vFields.size(); i++) {
            EXPECT_EQ(stRow.astrField[i], c.vFields[i]) << c.strLine << " field " << i;
        }
    }
}

TEST(Tq7execSetting, FormatChecks)
{
    struct Case {
        const char *pcFormat;
        char cConv;
        bool bOk;
    };
    const std::vector<Case> vCases = {
        {"echo %s", 's', true},     {"echo", 's', true},        {"100%% %s", 's', true},
        {"%s %s", 's', false},      {"%n", 's', false},         {"%d", 's', false},
        {"%5s", 's', true},         {"x %", 's', false},        {"%-05d", 'd', true},
        {"%+d %%", 'd', true},      {"%.3d", 'd', true},        {"%1000d", 'd', false},
        {"%s", 'd', false},         {"%d%d", 'd', false},       {"%x", 'd', false},
        {"%-8s", 's', true},        {"%# +0-10.3s", 's', true}, {"%.s", 's', true},
        {"%*s", 's', false},        {"%.*d", 'd', false},       {"%.1000s", 's', false},
        {"%ls", 's', false},        {"%ld", 'd', false},        {"%5.d", 'd', true},
    };
    for (const Case &c : vCases) {
        bsp_format st;
        EXPECT_EQ(bsp_format_parse(c.pcFormat, c.cConv, &st), c.bOk) << c.pcFormat;
    }
}

TEST(Tq7execSetting, LoadRejectsBrokenRowsAndLongLines)
{
    struct Case {
        std::string strFile;
        size_t ulRows;   // SIZE_MAX: format error
    };
    const std::vector<Case> vCases = {
        {"#only\n\n# comments\n", 0},
        {"a,,,x" + std::string(494, 'y') + "\n,,,ls\n", 2},        // a 499-character line
        {"a,,,x" + std::string(495, 'y') + "\n", SIZE_MAX},        // 500 characters
        {"a,,STRING,%s %s\n", SIZE_MAX},
        {"a,,NUMBER,%d,%s\n", SIZE_MAX},
        {",,,printf %s %n\n", 1},                                   // fixed rows stay literal
    };
    for (const Case &c : vCases) {
        cgi_free();
        FILE *pst = fmemopen(const_cast<char *>(c.strFile.data()), c.strFile.size(), "r");
        std::vector<bsp_setting_row> vRows;
        const int iResult = bsp_setting_load(pst, &vRows);
        fclose(pst);
        if (c.ulRows == SIZE_MAX) {
            EXPECT_EQ(iResult, -1) << c.strFile;
            EXPECT_STREQ(cgi_get_error_message(), "Setting file format error");
        } else {
            EXPECT_EQ(iResult, 0) << c.strFile;
            EXPECT_EQ(vRows.size(), c.ulRows) << c.strFile;
        }
    }
}

TEST(Tq7execCommand, EscapeSet)
{
    const std::string strSpecial = "`*?|&<>$;\"\\ \t\n\r'()[]{}~#!";
    for (char c : strSpecial) {
        EXPECT_EQ(cgi_escape_value(std::string(1, c)), std::string("\\") + c) << int(c);
    }
    EXPECT_EQ(cgi_escape_value("abcXYZ019-_.,/:=+%@^"), "abcXYZ019-_.,/:=+%@^");
    EXPECT_EQ(cgi_escape_value("a b;c$d"), "a\\ b\\;c\\$d");
}

// Builds the command of one setting row for a GET query.
struct RowCase {
    std::string strRow;
    std::string strQuery;
    std::string strPiece;      // expected command; empty with pcError means refused
    const char *pcError;
};

void checkRows(const std::vector<RowCase> &vCases)
{
    for (const RowCase &c : vCases) {
        cgi_free();
        cgi_load_param(c.strQuery.data(), c.strQuery.size(), CGI_METHOD_GET, &g_CGI_INFO_LIST);
        std::string strFile = c.strRow + "\n";
        FILE *pst = fmemopen(strFile.data(), strFile.size(), "r");
        std::vector<bsp_setting_row> vRows;
        ASSERT_EQ(bsp_setting_load(pst, &vRows), 0) << c.strRow;
        fclose(pst);
        std::string strCommand;
        int iResult = 0;
        for (const bsp_setting_row &stRow : vRows) {
            iResult |= cgi_add_argument(stRow, &strCommand);
        }
        if (c.pcError != nullptr) {
            EXPECT_EQ(iResult, -1) << c.strRow << " ? " << c.strQuery;
            EXPECT_STREQ(cgi_get_error_message(), c.pcError);
        } else {
            EXPECT_EQ(iResult, 0) << c.strRow << " ? " << c.strQuery;
            EXPECT_EQ(strCommand, c.strPiece) << c.strRow << " ? " << c.strQuery;
        }
    }
}

TEST(Tq7execCommand, NumberRows)
{
    checkRows({
        {"n,,NUMBER, %d,minus %d", "n=-5", "minus 5", nullptr},
        {"n,,NUMBER, %d,minus %d", "n=5", " 5", nullptr},
        {"n,,NUMBER, %d", "n=-5", " -5", nullptr},
        {"n,7,NUMBER,-x %d", "n=07", "-x 7", nullptr},
        {"n,7,NUMBER,-x %d", "n=8", "", nullptr},
        {"n,,NUMBER,[%+05d]", "n=3", "[+0003]", nullptr},
        {"n,,NUMBER,[%-4d]", "n=3", "[3   ]", nullptr},
        {"n,,NUMBER,%d", "n=1;reboot", "1", nullptr},
        {"n,,NUMBER,%d", "n=99999999999", "2147483647", nullptr},
        {"n,,NUMBER,%d", "m=1", "", nullptr},
        // printf's precision: least digits; it turns '0' off; 0 prints nothing for 0
        {"n,,NUMBER,[%.3d]", "n=5", "[005]", nullptr},
        {"n,,NUMBER,[%6.3d]", "n=-5", "[  -005]", nullptr},
        {"n,,NUMBER,[%-6.3d]", "n=-5", "[-005  ]", nullptr},
        {"n,,NUMBER,[%05.3d]", "n=5", "[  005]", nullptr},
        {"n,,NUMBER,[%.0d]", "n=0", "[]", nullptr},
        {"n,,NUMBER,[%+.2d]", "n=7", "[+07]", nullptr},
        {"n,,NUMBER,[%#4d]", "n=3", "[   3]", nullptr},
    });
}

TEST(Tq7execCommand, TextRowsAndRefusals)
{
    checkRows({
        {"v,,STRING,echo %s", "v=a+b%3Bc%24d", "echo a\\ b\\;c\\$d", nullptr},
        {"v,on,STRING,--flag", "v=on", "--flag", nullptr},
        {"v,on,STRING,--flag", "v=off", "", nullptr},
        {"v,,STRING,rm %s", "v=-rf", "", "BSP Parameter value error"},
        {"v,,STRING,%s", "v=-rf", "", "BSP Parameter value error"},
        {"v,,STRING,rm \"%s\"", "v=-rf", "", "BSP Parameter value error"},
        {"v,,STRING,cmd;%s", "v=-x", "", "BSP Parameter value error"},
        {"v,,STRING,--opt=%s", "v=-x", "--opt=-x", nullptr},
        {"v,,STRING,echo %s", "v=a%00b", "", "BSP Parameter value error"},
        {"v,,STRING,100%% %s", "v=x", "100% x", nullptr},
        {"v,,STRING,x", "w=1", "", nullptr},
        // printf's width and precision on %s, counted on the value before its escapes
        {"v,,STRING,[%10s]", "v=ab", "[        ab]", nullptr},
        {"v,,STRING,[%-8s]", "v=ab", "[ab      ]", nullptr},
        {"v,,STRING,[%.3s]", "v=abcdef", "[abc]", nullptr},
        {"v,,STRING,[%6.2s]", "v=a%3Bb", "[    a\\;]", nullptr},
        {"v,,STRING,[%05s]", "v=ab", "[   ab]", nullptr},
        {"v,,STRING,[%2s]", "v=a+b%3Bc", "[a\\ b\\;c]", nullptr},
        // spaces padded in front make the value a word of its own
        {"v,,STRING,--opt=%5s", "v=-rf", "", "BSP Parameter value error"},
        {"v,,STRING,--opt=%-5s", "v=-rf", "--opt=-rf  ", nullptr},
        {"v,,STRING,--opt=%3s", "v=-rf", "--opt=-rf", nullptr},
        {"v,,STRING,%.0s", "v=-rf", "", nullptr},
    });
}

TEST(Tq7execCommand, PieceCutKeepsEscapesWhole)
{
    bsp_format st;
    ASSERT_TRUE(bsp_format_parse("x %s", 's', &st));
    for (size_t ulLen : {995u, 996u, 997u, 998u, 2000u}) {
        for (const std::string &strUnit : {std::string(";"), std::string("a;")}) {
            std::string strValue;
            while (strValue.size() < ulLen) strValue += strUnit;
            const std::string strPiece = cgi_create_argument_string(st, strValue);
            ASSERT_LE(strPiece.size(), BSP_PIECE_MAX);
            size_t ulBackslashes = 0;
            for (size_t i = strPiece.size(); i > 0 && strPiece[i - 1] == '\\'; i--) ulBackslashes++;
            EXPECT_EQ(ulBackslashes % 2, 0u) << "a lone escaping backslash ends the piece";
        }
    }
    EXPECT_EQ(cgi_create_argument_string(st, std::string(2000, 'a')).size(), BSP_PIECE_MAX);
}

TEST(Tq7execCommand, CdataWriter)
{
    const std::vector<std::pair<std::string, std::string>> vCases = {
        {"a]]>b", "a]]]]><![CDATA[>b"},
        {"]]]>", "]]]]]><![CDATA[>"},
        {"] ]>", "] ]>"},
        {"\x01\x1f\t\n\r", "??\t\n\r"},
        {"\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
        {"\xff\xc3(\xed\xa0\x80\xef\xbf\xbe", "?\?(?\?\?\?"},
        {"\xe2\x82", "?"},
    };
    for (const auto &[strIn, strOut] : vCases) {
        for (size_t ulSplit = 0; ulSplit <= strIn.size(); ulSplit++) {
            char *pc = nullptr;
            size_t ul = 0;
            FILE *pst = open_memstream(&pc, &ul);
            bsp_cdata_writer stW;
            bsp_cdata_init(&stW, pst);
            bsp_cdata_write(&stW, strIn.data(), ulSplit);
            bsp_cdata_write(&stW, strIn.data() + ulSplit, strIn.size() - ulSplit);
            bsp_cdata_finish(&stW);
            fclose(pst);
            EXPECT_EQ(std::string(pc, ul), strOut) << strIn << " split at " << ulSplit;
            free(pc);
        }
    }
}

TEST(Tq7execRun, EnvironmentFailures)
{
    TempDir stDir;
    const char *pcDir = stDir.str.c_str();
    struct Case {
        std::vector<std::pair<const char *, const char *>> vEnv;
        const char *pcMessage;
    };
    const std::vector<Case> vCases = {
        {{{"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "SETTING NOT FOUND"},
        {{{"PATH_INFO", ""}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "SETTING NOT FOUND"},
        {{{"PATH_INFO", "/s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "[BSP_UPLOAD_DIR] Environment value not found"},
        {{{"PATH_INFO", "/s"}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "[BSP_SETTING_DIR] Environment value not found"},
        {{{"PATH_INFO", "/s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}}, "[BSP_RESULT_MAX] Environment value not found"},
        {{{"PATH_INFO", "/s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "0"}}, "[BSP_RESULT_MAX] Environment value invalid"},
        {{{"PATH_INFO", "/s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "-3"}}, "[BSP_RESULT_MAX] Environment value invalid"},
        {{{"PATH_INFO", "/s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "12x"}}, "[BSP_RESULT_MAX] Environment value invalid"},
        {{{"PATH_INFO", "/missing"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "Setting file not open error"},
        {{{"PATH_INFO", "s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "Setting file not open error"},
        {{{"PATH_INFO", "/../s"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "Setting file not open error"},
        {{{"PATH_INFO", "/"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "Setting file not open error"},
        {{{"PATH_INFO", "/s"}, {"REQUEST_METHOD", "PUT"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "UNKNOWN METHOD"},
        {{{"PATH_INFO", "/s"}, {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "multipart/form-data; boundary=x"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "REQUEST DATA NOT FOUND"},
        {{{"PATH_INFO", "/comments"}, {"BSP_SETTING_DIR", pcDir}, {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "9"}}, "BSP Command not create"},
    };
    std::ofstream(stDir.str + "/s") << ",,,true\n";
    std::ofstream(stDir.str + "/comments") << "# nothing\n#, ,,echo\n";
    std::ofstream(stDir.str + "/../s") << ",,,true\n";
    for (const Case &c : vCases) {
        EXPECT_EQ(runRequest(c.vEnv), errorReply(c.pcMessage)) << c.pcMessage;
    }
    unlink((stDir.str + "/../s").c_str());
    // The stylesheet line appears in error replies too.
    std::string strReply = runRequest({{"BSP_XSL_URL", "/x.xsl?a=1&b=\"2\""}});
    EXPECT_NE(strReply.find("<?xml-stylesheet type=\"text/xsl\" href=\"/x.xsl?a=1&amp;b=&quot;2&quot;\"?>\n<process>"),
              std::string::npos) << strReply;
}

TEST(Tq7execRun, OutputCutAndExitStatus)
{
    TempDir stDir;
    const char *pcDir = stDir.str.c_str();
    std::ofstream(stDir.str + "/out") << ",,,head -c \nn,,NUMBER,%d\n,,, /dev/zero | tr '\\0' x; exit 3\n";
    std::ofstream(stDir.str + "/sig") << ",,,kill -KILL $$\n";
    const auto env = [&](const char *pcPath, const char *pcQuery) {
        return std::vector<std::pair<const char *, const char *>>{
            {"PATH_INFO", pcPath}, {"QUERY_STRING", pcQuery}, {"BSP_SETTING_DIR", pcDir},
            {"BSP_UPLOAD_DIR", pcDir}, {"BSP_RESULT_MAX", "20"}};
    };
    const std::string strHead = "Content-type: text/xml\n\n<?xml version=\"1.0\"?>\n<process>\n";
    EXPECT_EQ(runRequest(env("/out", "n=30")),
              strHead + "<command><![CDATA[head -c 30 /dev/zero | tr '\\0' x; exit 3]]></command>\n<result><![CDATA[" +
                  std::string(20, 'x') + "]]></result>\n<info>result size over 20</info>\n<status>3</status>\n</process>\n");
    EXPECT_EQ(runRequest(env("/out", "n=20")),
              strHead + "<command><![CDATA[head -c 20 /dev/zero | tr '\\0' x; exit 3]]></command>\n<result><![CDATA[" +
                  std::string(20, 'x') + "]]></result>\n<status>3</status>\n</process>\n");
    EXPECT_NE(runRequest(env("/sig", "")).find("<status>137</status>"), std::string::npos);
}

}  // namespace
