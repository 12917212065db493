// maskconv as a program: usage, the VMSK layout, text golden and round trips, refused inputs
// (line, status 255, an existing output left as it was) and the OD loader reading the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "jt_vuza.h"
#include "server_process.h"
#include "tq7_param.h"
#include "tq7_vuza.h"

namespace {

// Runs the built maskconv program through a shell in a fresh temporary directory for each test,
// then checks its exit status, its output and the bytes it leaves behind. Tests place inputs with
// put, start the program with run and fetch results with get, so program and test share nothing
// but files in that directory. The last test instead loads a converted mask in the test process,
// through the library's own loader.
struct Result {
    int iStatus;
    std::string sOut;
};

class MaskconvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/maskconv_XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl must be a writable array and holds the real
        // name afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_sDir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_sDir); }

    std::string path(const std::string &sName) const { return m_sDir + "/" + sName; }
    void put(const std::string &sName, const std::string &sBytes) const
    {
        // The unnamed stream is destroyed at the end of the statement, so the bytes are in the
        // file before a following run opens it. Earlier content is replaced.
        std::ofstream(path(sName), std::ios::binary) << sBytes;
    }
    std::string get(const std::string &sName) const
    {
        // A file that does not exist reads as an empty string, so a missing output shows up as a
        // failed comparison.
        std::ifstream in(path(sName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs maskconv in the test directory with the arguments.
    Result run(const std::vector<std::string> &vArgs) const
    {
        // exec makes maskconv take the shell's place, so the status is its own. Arguments are
        // wrapped in single quotes and must not contain one.
        std::string sCmd = "cd '" + m_sDir + "' && exec '" MASKCONV_BIN "'";
        for (const std::string &s : vArgs) {
            sCmd += " '" + s + "'";
        }
        ServerProcess proc;
        EXPECT_TRUE(proc.start("/bin/sh", {"-c", sCmd}));
        const int iStatus = proc.waitExit(20000);
        return {iStatus, proc.output()};
    }

    std::string m_sDir;
};

// Works from the highest byte down, so the result does not depend on the host's byte order. Bytes
// 14 01 00 00 (hex) give 0, 0, 1 and then 0x114, which is 276. The cast keeps a char above 0x7F
// from being sign-extended.
uint32_t le32(const std::string &s, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(s[off + i]);
    }
    return v;
}

// Spelled exactly as the writer prints it, so a round trip can be compared byte for byte. Area 0
// leaves nodes unused, while area 1 fills all eight and holds both 32-bit limits.
const char kText[] =
    "maskAreaNum=2\n"
    "maskNodeNum0=3\n"
    "area0=\"<10,20><30,20><30,40>\"\n"
    "maskNodeNum1=8\n"
    "area1=\"<-1,-2><2147483647,-2147483648><0,0><5,6><7,8><9,10><11,12><13,14>\"\n";

TEST_F(MaskconvTest, WrongArgumentsPrintUsageAndFail)
{
    // No arguments, too few, an unknown word with the right count, and a known word with one too
    // many.
    const std::vector<std::vector<std::string>> cases = {{}, {"txt2msk", "a"}, {"copy", "a", "b"}, {"msk2txt", "a", "b", "c"}};
    for (const auto &args : cases) {
        const Result r = run(args);
        EXPECT_EQ(r.iStatus, 255);   // nothing was converted
        EXPECT_EQ(r.sOut, "usage : " MASKCONV_BIN " 'txt2msk'/'msk2txt' <inputfile> <outputfile)>\n");
    }
}

TEST_F(MaskconvTest, TextToVmskLayoutAndBack)
{
    put("in.txt", kText);
    // A plain input name is read from the current directory.
    ASSERT_EQ(run({"txt2msk", "in.txt", path("out.msk")}).iStatus, 0);
    const std::string sMsk = get("out.msk");
    // 128 header bytes plus a 276-byte mask: a 4-byte area count and four areas of 68, each a
    // 4-byte node count and eight 8-byte points.
    ASSERT_EQ(sMsk.size(), 404u);
    EXPECT_EQ(sMsk.substr(0, 4), "VMSK");
    EXPECT_EQ(sMsk.substr(4, 12), std::string(12, '\0'));
    const std::regex date("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}");
    // The two time fields come from separate clock readings and may fall in different minutes, so
    // each is matched by pattern and they are not compared with each other.
    for (size_t off : {16u, 48u}) {
        const std::string field = sMsk.substr(off, 32);
        EXPECT_TRUE(std::regex_match(field.substr(0, 16), date)) << field;
        EXPECT_EQ(field.substr(16), std::string(16, '\0'));
    }
    EXPECT_EQ(le32(sMsk, 80), 0x60015000u);
    EXPECT_EQ(le32(sMsk, 84), 276u);
    const std::string info = "mask data for VUZA-OD";
    EXPECT_EQ(sMsk.substr(88, 40), info + std::string(40 - info.size(), '\0'));
    // Mask: area count, then area i at 132 + 68 i with its node count and points.
    EXPECT_EQ(le32(sMsk, 128), 2u);
    EXPECT_EQ(le32(sMsk, 132), 3u);
    EXPECT_EQ(le32(sMsk, 136 + 8 * 2), 30u);
    EXPECT_EQ(le32(sMsk, 140 + 8 * 2), 40u);
    EXPECT_EQ(le32(sMsk, 136 + 8 * 3), 0u);   // beyond maskNodeNum: zero
    // Area 1 starts at 132 + 68 = 200, so its points start at 204 and node 1 has x at 212 and y at
    // 216.
    EXPECT_EQ(le32(sMsk, 200), 8u);
    EXPECT_EQ(static_cast<int32_t>(le32(sMsk, 204)), -1);
    EXPECT_EQ(static_cast<int32_t>(le32(sMsk, 212)), INT32_MAX);
    EXPECT_EQ(static_cast<int32_t>(le32(sMsk, 216)), INT32_MIN);
    EXPECT_EQ(sMsk.substr(268), std::string(136, '\0'));   // areas 2 and 3

    ASSERT_EQ(run({"msk2txt", path("out.msk"), "back.txt"}).iStatus, 0);
    EXPECT_EQ(get("back.txt"), kText);
    ASSERT_EQ(run({"txt2msk", "back.txt", "again.msk"}).iStatus, 0);
    // The header holds the time of conversion, so only the mask after byte 128 must repeat.
    EXPECT_EQ(get("again.msk").substr(128), sMsk.substr(128));
}

TEST_F(MaskconvTest, OtherLayoutsAndEmptyMasks)
{
    // pcBack is the normal form the writer gives: decimal counts, quoted areas and a fixed key
    // order, whatever the input looked like.
    const struct {
        const char *pcText;
        const char *pcBack;
    } cases[] = {
        {"maskAreaNum=0\n", "maskAreaNum=0\n"},
        // Blanks outside quotes are dropped, quotes are optional, keys in any order.
        {"area0 = <1, 2>< 3,4>\n maskNodeNum0 = 2\nmaskAreaNum = 0x1\n", "maskAreaNum=1\nmaskNodeNum0=2\narea0=\"<1,2><3,4>\"\n"},
        {"maskAreaNum=1\nmaskNodeNum0=0\narea0=\"\"\n", "maskAreaNum=1\nmaskNodeNum0=0\narea0=\"\"\n"},
    };
    for (const auto &c : cases) {
        put("in.txt", c.pcText);
        ASSERT_EQ(run({"txt2msk", "in.txt", "out.msk"}).iStatus, 0) << c.pcText;
        if (std::strcmp(c.pcText, "maskAreaNum=0\n") == 0) {
            EXPECT_EQ(get("out.msk").substr(128), std::string(276, '\0'));
        }
        ASSERT_EQ(run({"msk2txt", "out.msk", "back.txt"}).iStatus, 0);
        EXPECT_EQ(get("back.txt"), c.pcBack);
    }
}

TEST_F(MaskconvTest, RefusedTextLeavesOutputAlone)
{
    // pcLine is the key expected in the ERR line. Pairs are checked by the numbers converted: one
    // pair for two nodes gives 2 instead of 4, and "<1,>" gives 1 instead of 2. The last two texts
    // lie one step outside the 32-bit range.
    const struct {
        const char *pcText;
        const char *pcLine;
    } cases[] = {
        {"maskAreaNum=5\n", "maskAreaNum"},
        {"maskNodeNum0=1\n", "maskAreaNum"},
        {"maskAreaNum=1\nmaskNodeNum0=9\narea0=<1,1>\n", "maskNodeNum0"},
        {"maskAreaNum=1\narea0=<1,1>\n", "maskNodeNum0"},
        {"maskAreaNum=1\nmaskNodeNum0=2\narea0=<1,1>\n", "area0"},
        {"maskAreaNum=1\nmaskNodeNum0=1\narea0=<1,1><2,2>\n", "area0"},
        {"maskAreaNum=1\nmaskNodeNum0=1\narea0=<1,>\n", "area0"},
        {"maskAreaNum=2\nmaskNodeNum0=1\narea0=<1,1>\nmaskNodeNum1=1\n", "area1"},
        {"maskAreaNum=1\nmaskNodeNum0=1\narea0=<2147483648,0>\n", "area0"},
        {"maskAreaNum=1\nmaskNodeNum0=1\narea0=<0,-2147483649>\n", "area0"},
    };
    for (const auto &c : cases) {
        put("in.txt", c.pcText);
        put("out.msk", "keep");
        const Result r = run({"txt2msk", "in.txt", "out.msk"});
        EXPECT_EQ(r.iStatus, 255) << c.pcText;
        // The parameter reader sees the name with "./" in front, while maskconv's own line repeats
        // it as typed.
        EXPECT_NE(r.sOut.find(std::string("ERR:#./in.txt ") + c.pcLine + "\n"), std::string::npos) << r.sOut;
        EXPECT_NE(r.sOut.find("[ERROR:] failed to read file in.txt\n"), std::string::npos) << r.sOut;
        EXPECT_EQ(get("out.msk"), "keep");
    }
    const Result r = run({"txt2msk", "missing.txt", "out.msk"});
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_NE(r.sOut.find("[ERROR:] failed to read file missing.txt\n"), std::string::npos);
    // The input is valid here, so the failure comes from the output: no temporary file can be made
    // in a directory that does not exist.
    put("in.txt", "maskAreaNum=0\n");
    const Result rDir = run({"txt2msk", "in.txt", "nodir/out.msk"});
    EXPECT_EQ(rDir.iStatus, 255);
    EXPECT_EQ(rDir.sOut, "[ERROR:] failed to open file nodir/out.msk\n");
}

TEST_F(MaskconvTest, RefusedVmskLeavesOutputAlone)
{
    put("in.txt", kText);
    ASSERT_EQ(run({"txt2msk", "in.txt", "good.msk"}).iStatus, 0);
    const std::string sGood = get("good.msk");
    std::string sAreas = sGood, sNodes = sGood, sVvmf = sGood;
    // Low byte of the area count, one above the limit of 4.
    sAreas[128] = 5;
    // Low byte of area 1's node count, one above the limit of 8. The area count is still 2, so the
    // range check reaches this area.
    sNodes[132 + 68] = 9;
    sVvmf.replace(0, 4, "VVMF");
    // 127 bytes fall one short of the header and 403 one short of header plus mask. Both must give
    // the same line as a count out of range.
    const struct {
        std::string sBytes;
        const char *pcLine;
    } cases[] = {
        {sVvmf, "[ERROR:] file not start as VMSK\n"},
        {sGood.substr(0, 127), "[ERROR:] failed to read file in.msk\n"},
        {sGood.substr(0, 403), "[ERROR:] failed to read file in.msk\n"},
        {sAreas, "[ERROR:] failed to read file in.msk\n"},
        {sNodes, "[ERROR:] failed to read file in.msk\n"},
    };
    for (const auto &c : cases) {
        put("in.msk", c.sBytes);
        put("out.txt", "keep");
        const Result r = run({"msk2txt", "in.msk", "out.txt"});
        EXPECT_EQ(r.iStatus, 255);
        EXPECT_EQ(r.sOut, c.pcLine);
        EXPECT_EQ(get("out.txt"), "keep");
    }
    const Result r = run({"msk2txt", "none.msk", "out.txt"});
    EXPECT_EQ(r.iStatus, 255);
    EXPECT_EQ(r.sOut, "[ERROR:] failed to open file none.msk\n");
}

TEST_F(MaskconvTest, OdLoaderReadsTheMask)
{
    put("in.txt", kText);
    ASSERT_EQ(run({"txt2msk", "in.txt", "od.msk"}).iStatus, 0);
    jt_para_set_set_lock_path(path("avset_flock").c_str());
    TQ7_VAL_OD_CTRL_MASK stMask {};
    const int iRet = jt_enc_vuza_set_dat("VMSK", path("od.msk").c_str(), &stMask, sizeof(stMask));
    // Reset before the ASSERT, since a failed ASSERT leaves the test at once and would skip it.
    jt_para_set_set_lock_path(nullptr);
    ASSERT_EQ(iRet, 0);
    // Comparing raw memory with the file works because the struct is all 32-bit fields without
    // padding and the host is little-endian like the file.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&stMask), sizeof(stMask)), get("od.msk").substr(128));
    EXPECT_EQ(stMask.astMaskArea[1].astMaskNode[1].lY, INT32_MIN);
}

}  // namespace
