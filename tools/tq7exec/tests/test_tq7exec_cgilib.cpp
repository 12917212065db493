// URL-encoded and multipart parsing of the CGI runner, every body fed whole and split at every
// byte; uploads checked byte for byte in a private upload directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cgilib.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

Params paramsOf(const cgi_info_list &stList)
{
    Params v;
    for (const cgi_info_node *p = stList.pstHead.get(); p != nullptr; p = p->pstNext.get()) {
        v.emplace_back(p->strName, p->strValue);
    }
    return v;
}

std::string readFile(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct TempDir {
    std::string str;
    TempDir()
    {
        // Memory-backed when the machine has it: the split tests rewrite the uploads thousands of times.
        char ac[] = "/dev/shm/tq7exec_test_XXXXXX";
        char acTmp[] = "/tmp/tq7exec_test_XXXXXX";
        const char *pc = mkdtemp(ac);
        str = pc != nullptr ? pc : mkdtemp(acTmp);
    }
    ~TempDir() { std::system(("rm -rf '" + str + "'").c_str()); }
};

TEST(Tq7execUrlDecode, Table)
{
    struct Case {
        std::string strIn;
        Params vExpected;
    };
    const std::vector<Case> vCases = {
        {"a=1&b=x%2By", {{"a", "1"}, {"b", "x+y"}}},
        {"a=1=2", {{"a", "12"}}},
        {"c=%4a%4A", {{"c", "JJ"}}},
        {"a=x\x01y\ny\x7f", {{"a", "xyy"}}},               // raw control characters skipped
        {"a=%26%3D&b", {{"a", "&="}, {"b", ""}}},           // escaped & and = are ordinary
        {"a+b=c+d%20e", {{"a b", "c d e"}}},
        {"&a=1", {{"a", "1"}}},
        {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"a=%0A%00z", {{"a", std::string("\n\0z", 3)}}},
        {"a=%zz%4", {{"a", "%zz%4"}}},                      // a broken escape stays as it is
        {"a=%%41", {{"a", "%A"}}},
        {"", {}},
    };
    for (const Case &c : vCases) {
        for (size_t ulSplit = 0; ulSplit <= c.strIn.size(); ulSplit++) {
            cgi_info_list stList;
            cgi_urlenc_parser st;
            cgi_urlenc_init(&st, &stList, CGI_METHOD_GET);
            cgi_urlenc_feed(&st, c.strIn.data(), ulSplit);
            cgi_urlenc_feed(&st, c.strIn.data() + ulSplit, c.strIn.size() - ulSplit);
            cgi_urlenc_finish(&st);
            EXPECT_EQ(paramsOf(stList), c.vExpected) << "input " << c.strIn << " split at " << ulSplit;
        }
    }
}

const std::string DELIM = "--------------------------d74496d66958873e";

std::string filePart(const std::string &strName, const std::string &strFile, const std::string &strData)
{
    return DELIM + "\r\nContent-Disposition: form-data; name=\"" + strName + "\"; filename=\"" + strFile +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + strData + "\r\n";
}

std::string textPart(const std::string &strName, const std::string &strData)
{
    return DELIM + "\r\nContent-Disposition: form-data; name=\"" + strName + "\"\r\n\r\n" + strData + "\r\n";
}

// Binary data that tests every line rule: bare CR, bare LF, NUL, lines around the piece size
// (one ending in CR right at the piece edge), a line of 40 dashes, a trailing CR LF.
std::string binaryData()
{
    std::string str = std::string("a\rb\nc\0d\r\n", 9);
    str += std::string(40, '-') + "\r\n";
    str += DELIM.substr(0, DELIM.size() - 1) + "\r\n";   // almost the delimiter
    str += DELIM + "x\r\n";                              // the delimiter with more after it
    for (size_t ul : {497u, 498u, 499u, 1100u}) {
        str += std::string(ul, 'x') + "\r\n";
    }
    str += std::string(497, 'y') + "\r";
    for (int i = 0; i < 256; i++) {
        str.push_back(static_cast<char>(i));
    }
    str += "\r\n";
    return str;
}

int parseSplit(const std::string &strBody, const std::string &strDir, size_t ulSplit, cgi_info_list *pstList)
{
    cgi_multipart_parser st;
    cgi_multipart_init(&st, pstList, strDir);
    if (cgi_multipart_feed(&st, strBody.data(), ulSplit) != 0 ||
        cgi_multipart_feed(&st, strBody.data() + ulSplit, strBody.size() - ulSplit) != 0) {
        cgi_multipart_close(&st);
        return -1;
    }
    return cgi_multipart_finish(&st);
}

TEST(Tq7execMultipart, SplitAtEveryByteStoresUploadsExactly)
{
    TempDir stDir;
    const std::string strBin = binaryData();
    const std::string strBody = textPart("t", "line one\r\nline two") + filePart("f", "C:\\Users\\me\\win.bin", strBin) +
                                filePart("g", "dir/unix.txt", "") + textPart("u", "x\ry") + DELIM + "--\r\nepilogue";
    for (size_t ulSplit = 0; ulSplit <= strBody.size(); ulSplit++) {
        cgi_free();
        cgi_info_list stList;
        ASSERT_EQ(parseSplit(strBody, stDir.str, ulSplit, &stList), 0) << "split at " << ulSplit;
        const Params vExpected = {{"t", "line oneline two"},
                                  {"f", stDir.str + "/win.bin"},
                                  {"g", stDir.str + "/unix.txt"},
                                  {"u", "x\ry"}};
        ASSERT_EQ(paramsOf(stList), vExpected) << "split at " << ulSplit;
        const cgi_info_node *pstFile = stList.pstHead->pstNext.get();
        EXPECT_EQ(pstFile->iDataType, CGI_DATA_FILE);
        EXPECT_EQ(pstFile->iMethod, CGI_METHOD_POST);
        EXPECT_EQ(pstFile->strContentType, "Content-Type: application/octet-stream");
        EXPECT_EQ(stList.pstHead->iDataType, CGI_DATA_TEXT);
        ASSERT_EQ(readFile(stDir.str + "/win.bin"), strBin) << "split at " << ulSplit;
        ASSERT_EQ(readFile(stDir.str + "/unix.txt"), "") << "split at " << ulSplit;
    }
}

TEST(Tq7execMultipart, ByteByByteFeed)
{
    TempDir stDir;
    const std::string strBin = binaryData();
    const std::string strBody = filePart("f", "b.bin", strBin) + DELIM + "--\r\n";
    cgi_info_list stList;
    cgi_multipart_parser st;
    cgi_multipart_init(&st, &stList, stDir.str + "/");
    for (char c : strBody) {
        ASSERT_EQ(cgi_multipart_feed(&st, &c, 1), 0);
    }
    ASSERT_EQ(cgi_multipart_finish(&st), 0);
    EXPECT_EQ(paramsOf(stList), (Params{{"f", stDir.str + "/b.bin"}}));
    EXPECT_EQ(readFile(stDir.str + "/b.bin"), strBin);
}

TEST(Tq7execMultipart, HostileUploadNamesStayInTheDirectory)
{
    TempDir stDir;
    struct Case {
        std::string strFile;
        std::string strStored;   // empty: refused
    };
    const std::vector<Case> vCases = {
        {"../../x1", "x1"}, {"..\\x2", "x2"}, {"/etc/x3", "x3"}, {"..", ""}, {".", ""}, {"", ""}, {"a/..", ""},
    };
    for (const Case &c : vCases) {
        cgi_free();
        cgi_info_list stList;
        const int iResult = parseSplit(filePart("f", c.strFile, "data") + DELIM + "--\r\n", stDir.str, 0, &stList);
        if (c.strStored.empty()) {
            EXPECT_EQ(iResult, -1) << c.strFile;
            EXPECT_STREQ(cgi_get_error_message(), "CGI File Upload Error") << c.strFile;
        } else {
            EXPECT_EQ(iResult, 0) << c.strFile;
            EXPECT_EQ(readFile(stDir.str + "/" + c.strStored), "data") << c.strFile;
        }
    }
    // A link planted under the upload's name is not followed.
    const std::string strTarget = stDir.str + "/target";
    std::ofstream(strTarget) << "keep";
    ASSERT_EQ(symlink(strTarget.c_str(), (stDir.str + "/planted").c_str()), 0);
    cgi_free();
    cgi_info_list stList;
    EXPECT_EQ(parseSplit(filePart("f", "planted", "evil") + DELIM + "--\r\n", stDir.str, 0, &stList), -1);
    EXPECT_STREQ(cgi_get_error_message(), "CGI File Upload Error");
    EXPECT_EQ(readFile(strTarget), "keep");
}

TEST(Tq7execMultipart, BodyErrors)
{
    TempDir stDir;
    const std::vector<std::pair<std::string, const char *>> vCases = {
        {"", "REQUEST DATA NOT FOUND"},
        {std::string(600, '-') + "\r\n", "REQUEST DATA NOT FOUND"},
        {"\r\nabc", "REQUEST DATA NOT FOUND"},
        {filePart("f", "x", "1") + DELIM + "--\r\n", nullptr},
    };
    for (const auto &[strBody, pcError] : vCases) {
        cgi_free();
        cgi_info_list stList;
        const int iResult = parseSplit(strBody, stDir.str + "/missing-dir", 0, &stList);
        EXPECT_EQ(iResult, -1);
        EXPECT_STREQ(cgi_get_error_message(), pcError ? pcError : "CGI File Upload Error");
    }
}

TEST(Tq7execMultipart, PartNames)
{
    TempDir stDir;
    const std::string strBody = DELIM + "\r\nContent-Disposition: form-data; filename=\"f.txt\"; name=\"n\"\r\nContent-Type: text/plain\r\n\r\nz\r\n" +
                                DELIM + "\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n" + DELIM + "--\r\n";
    cgi_free();
    cgi_info_list stList;
    ASSERT_EQ(parseSplit(strBody, stDir.str, 0, &stList), 0);
    EXPECT_EQ(paramsOf(stList), (Params{{"n", stDir.str + "/f.txt"}, {"", "v"}}));
}

}  // namespace
