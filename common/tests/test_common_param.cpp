// Configuration reader, option fetch and comma-list splitting.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "jt_common_param.h"

namespace {

// A configuration file in /tmp that is removed when the test ends.
class TempConf {
public:
    // mkstemp replaces the X characters in caPath and creates the file, so the path is copied only
    // afterwards. The descriptor is closed before the constructor returns, and the reader then
    // opens the finished file by name.
    explicit TempConf(const std::string &strText)
    {
        char caPath[] = "/tmp/qc_conf_XXXXXX";
        int iFd = mkstemp(caPath);
        EXPECT_GE(iFd, 0);
        m_strPath = caPath;
        EXPECT_EQ(write(iFd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
        close(iFd);
    }
    ~TempConf() { unlink(m_strPath.c_str()); }
    const char *path() const { return m_strPath.c_str(); }

private:
    std::string m_strPath;
};

// Lets a unique_ptr release the table through the module's own destroy call, also when an
// assertion leaves the test early. unique_ptr does not call it for NULL.
struct HashDeleter {
    void operator()(conf_hash_tbl *p) const { jt_vCommonDestroyHash(p); }
};
using HashPtr = std::unique_ptr<conf_hash_tbl, HashDeleter>;

// The temporary file is deleted as this function returns, so lookups made by the callers work from
// the table alone and would fail if it went back to the file.
HashPtr readConf(const std::string &strText, int iBuckets = 30)
{
    TempConf stFile(strText);
    return HashPtr(jt_pvCommonCreateHash(stFile.path(), iBuckets));
}

// One file text with the lookups expected after reading it. The expected strings are bare
// pointers, so they must outlive the case: literals or the namespace-scope kLong509.
struct ConfCase {
    const char *pcName;
    std::string strFile;
    std::vector<std::pair<const char *, const char *>> vExpect;   // value NULL: key absent
};

void PrintTo(const ConfCase &stCase, std::ostream *pOs) { *pOs << stCase.pcName; }

class ConfReader : public ::testing::TestWithParam<ConfCase> {};

TEST_P(ConfReader, StoresWhatTheLinesSay)
{
    const ConfCase &stCase = GetParam();
    HashPtr pstTbl = readConf(stCase.strFile);
    // A NULL table would make the expected-absent keys pass for the wrong reason, so the test ends
    // here.
    ASSERT_NE(pstTbl, nullptr);
    for (const auto &[pcKey, pcValue] : stCase.vExpect) {
        const char *pcGot = jt_pcCommonFindHashStr(pcKey, pstTbl.get());
        if (pcValue == nullptr) {
            EXPECT_EQ(pcGot, nullptr) << pcKey;
        } else {
            // Ends the test before the comparison, so that a missing key is reported as missing
            // and not as a wrong value.
            ASSERT_NE(pcGot, nullptr) << pcKey;
            EXPECT_STREQ(pcGot, pcValue) << pcKey;
        }
    }
}

// With a two-character prefix such as "L=" this makes exactly 511 characters, the longest piece
// the reader takes at once. It is defined ahead of the suite because the cases keep pointers into
// it.
const std::string kLong509(509, 'a');

// Blanks and tabs go from inside the value too, so "a b\tc" is stored as "abc". A '#' starts a
// comment, and a line without '=' stores nothing. In LongLineCutAt511 the first piece is "L=" and
// 509 letters; the 100 letters left over form a line with no '=', so they vanish and NEXT is read
// normally. In LongLineTailIsItsOwnLine the leftover is "Q=tail", which becomes an entry of its
// own. A quoted '=' belongs to the value, and the quotes are stored with it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfReader,
    ::testing::Values(
        ConfCase{"BlanksTabsAndTrailingComment", "  KEY  =  a b\tc   # note\n", {{"KEY", "abc"}}},
        ConfCase{"CommentEmptyAndNoEqualLines", "#HIDDEN=1\n\n   \nNOEQUAL\nREAL=1\n",
                 {{"HIDDEN", nullptr}, {"NOEQUAL", nullptr}, {"REAL", "1"}}},
        ConfCase{"EmptyValue", "EMPTY=\n", {{"EMPTY", ""}}},
        ConfCase{"SecondEqualEndsValue", "A=b=c\n", {{"A", "b"}}},
        ConfCase{"QuotesKeepEqualInside", "Q=\"x=y\"\n", {{"Q", "\"x=y\""}}},
        ConfCase{"FirstDuplicateWins", "D=first\nD=second\n", {{"D", "first"}}},
        ConfCase{"CrLfLines", "C=v\r\nE=w\r\n", {{"C", "v"}, {"E", "w"}}},
        ConfCase{"CrInsideLineEndsIt", "R=12\r34\n", {{"R", "12"}}},
        ConfCase{"LastLineWithoutNewline", "X=1\nLAST=z", {{"X", "1"}, {"LAST", "z"}}},
        ConfCase{"KeysAreCaseSensitive", "key=1\n", {{"key", "1"}, {"KEY", nullptr}}},
        // A line longer than 511 characters is read in pieces, each piece a line of its own.
        ConfCase{"LongLineCutAt511", "L=" + kLong509 + std::string(100, 'b') + "\nNEXT=1\n",
                 {{"L", kLong509.c_str()}, {"NEXT", "1"}}},
        ConfCase{"LongLineTailIsItsOwnLine", "P=" + kLong509 + "Q=tail\n", {{"P", kLong509.c_str()}, {"Q", "tail"}}}),
    [](const ::testing::TestParamInfo<ConfCase> &stInfo) { return std::string(stInfo.param.pcName); });

TEST(ConfTable, BucketCountBoundsAndMissingFile)
{
    TempConf stFile("K=v\n");
    EXPECT_EQ(jt_pvCommonCreateHash(stFile.path(), 0), nullptr);
    if (OS_CONF_BUCKETS_MAX == 128) {   // Windows sets no upper bound
        EXPECT_EQ(jt_pvCommonCreateHash(stFile.path(), 129), nullptr);
    }
    EXPECT_EQ(jt_pvCommonCreateHash(nullptr, 30), nullptr);
    // The third count depends on the platform: it repeats 128 where that is the limit and tries
    // 1000 where there is none.
    for (int iBuckets : {1, 128, OS_CONF_BUCKETS_MAX == 128 ? 128 : 1000}) {
        HashPtr pstTbl(jt_pvCommonCreateHash(stFile.path(), iBuckets));
        ASSERT_NE(pstTbl, nullptr);
        EXPECT_STREQ(jt_pcCommonFindHashStr("K", pstTbl.get()), "v");
    }
    testing::internal::CaptureStdout();
    conf_hash_tbl *pstMissing = jt_pvCommonCreateHash("/nonexistent/qc.conf", 30);
    fflush(stdout);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pstMissing, nullptr);
    // Two parts of the error output are checked: the source file that reports and the
    // configuration path that could not be opened.
    EXPECT_EQ(strOut.find("[ERR][file:jt_common_param.cpp]") != std::string::npos, OS_ERR_LINES != 0) << strOut;
    EXPECT_EQ(strOut.find("[file:/nonexistent/qc.conf]") != std::string::npos, OS_ERR_LINES != 0) << strOut;
}

TEST(ConfTable, ManyKeysInOneBucketAllFound)
{
    std::string strFile;
    for (int i = 0; i < 200; ++i) {
        strFile += "KEY" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n";
    }
    // A single bucket forces the 200 keys to share it, so each lookup has to tell them apart by
    // comparing names. KEY1 and KEY10 would be mixed up by a prefix match. The value is seven
    // times the key's number, so a wrong entry shows as a wrong number.
    HashPtr pstTbl = readConf(strFile, 1);
    ASSERT_NE(pstTbl, nullptr);
    EXPECT_EQ(pstTbl->iEntryCount, 200);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(jt_iCommonFindHashInt(("KEY" + std::to_string(i)).c_str(), pstTbl.get()), i * 7);
    }
}

TEST(ConfTable, IntegerReads)
{
    // Sets the two integer readers side by side. The lenient one takes leading digits and
    // saturates: "12ab" gives 12 and 2147483648 gives INT_MAX. The strict one returns 1 for a
    // whole number in range, -1 for text that is not one, and 0 for an absent key. The lenient
    // reader answers -1 for an absent key, which a stored -1 would also give, so only the strict
    // one can tell these apart.
    HashPtr pstTbl = readConf("N=42\nW=abc\nT=12ab\nE=\nBIG=99999999999\nNEG=-5\nMAX=2147483647\n"
                              "OVER=2147483648\nMIN=-2147483648\nUNDER=-2147483649\n");
    ASSERT_NE(pstTbl, nullptr);
    struct {
        const char *pcKey;
        int iLenient;       // jt_iCommonFindHashInt
        int iStrictRet;     // jt_iCommonFindHashIntStrict
        // Compared only when the strict return is 1; the zeros in the other rows are fillers.
        int iStrictValue;
    } astCases[] = {
        {"N", 42, 1, 42},           {"W", 0, -1, 0},           {"T", 12, -1, 0},
        {"E", 0, -1, 0},            {"BIG", INT_MAX, -1, 0},   {"NEG", -5, 1, -5},
        {"MAX", INT_MAX, 1, INT_MAX}, {"OVER", INT_MAX, -1, 0}, {"MIN", INT_MIN, 1, INT_MIN},
        {"UNDER", INT_MIN, -1, 0},  {"ABSENT", -1, 0, 0},
    };
    for (const auto &stCase : astCases) {
        EXPECT_EQ(jt_iCommonFindHashInt(stCase.pcKey, pstTbl.get()), stCase.iLenient) << stCase.pcKey;
        int iValue = 0;
        EXPECT_EQ(jt_iCommonFindHashIntStrict(stCase.pcKey, pstTbl.get(), &iValue), stCase.iStrictRet)
            << stCase.pcKey;
        if (stCase.iStrictRet == 1) {
            EXPECT_EQ(iValue, stCase.iStrictValue) << stCase.pcKey;
        }
    }
    EXPECT_EQ(jt_iCommonFindHashInt(nullptr, pstTbl.get()), -1);
    EXPECT_EQ(jt_iCommonFindHashInt("N", nullptr), -1);
}

TEST(ConfTable, UpdateReplacesDeletesAndInserts)
{
    // The table keeps both A entries, and lookups see the first. The count starts at 3, stays
    // there when A is replaced, drops to 2 when the first A is removed, and returns to 3 when C is
    // inserted.
    HashPtr pstTbl = readConf("A=1\nA=2\nB=x\n");
    ASSERT_NE(pstTbl, nullptr);
    EXPECT_EQ(jt_iCommonUpdateHashStr("A", "9", pstTbl.get()), 0);
    EXPECT_STREQ(jt_pcCommonFindHashStr("A", pstTbl.get()), "9");
    EXPECT_EQ(jt_iCommonUpdateHashStr("A", "", pstTbl.get()), 0);   // removes the first A only
    EXPECT_STREQ(jt_pcCommonFindHashStr("A", pstTbl.get()), "2");
    // A return of 1 means that a new entry was made; replacing and removing return 0.
    EXPECT_EQ(jt_iCommonUpdateHashStr("C", "new", pstTbl.get()), 1);
    EXPECT_STREQ(jt_pcCommonFindHashStr("C", pstTbl.get()), "new");
    // An empty value for an absent key is no error and must not create an empty entry.
    EXPECT_EQ(jt_iCommonUpdateHashStr("D", "", pstTbl.get()), 0);
    EXPECT_EQ(jt_pcCommonFindHashStr("D", pstTbl.get()), nullptr);
    EXPECT_EQ(pstTbl->iEntryCount, 3);
}

TEST(ConfTable, CommentDeleteCleansInPlace)
{
    // A writable array, because the text is shortened in place: everything from '#' on goes,
    // including the second '=' and the line end, and then the blanks, leaving "a=bc".
    char caLine[] = " a = b c\t#x=y\r\n";
    jt_vCommonCommentDelete(caLine);
    EXPECT_STREQ(caLine, "a=bc");
    // NULL must simply return; there is no result to check.
    jt_vCommonCommentDelete(nullptr);
}

struct ArgCase {
    const char *pcName;
    std::vector<const char *> vArgv;
    const char *pcOption;
    // Size told to the call, terminator included; the real buffer has 64 bytes, so no case may
    // give more.
    int iSize;
    int iRet;
    const char *pcValue;   // expected copy when iRet >= 0
    const char *pcLine;    // expected part of the printed line, or NULL for none
};

void PrintTo(const ArgCase &stCase, std::ostream *pOs) { *pOs << stCase.pcName; }

class GetArg : public ::testing::TestWithParam<ArgCase> {};

TEST_P(GetArg, FindsOptionValue)
{
    const ArgCase &stCase = GetParam();
    std::vector<char *> vArgv;
    for (const char *pc : stCase.vArgv) {
        // The call takes char ** as main does, while these are string literals: the cast holds
        // only as long as the arguments are not written to.
        vArgv.push_back(const_cast<char *>(pc));
    }
    char caOut[64] = "untouched";
    testing::internal::CaptureStdout();
    int iRet = jt_iCommonGetArg(static_cast<int>(vArgv.size()), vArgv.data(), stCase.pcOption, caOut, stCase.iSize);
    fflush(stdout);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, stCase.iRet);
    if (stCase.iRet >= 0) {
        EXPECT_STREQ(caOut, stCase.pcValue);
    }
    if (stCase.pcLine != nullptr) {
        EXPECT_EQ(strOut.find(stCase.pcLine) != std::string::npos, OS_ERR_LINES != 0) << strOut;
    } else {
        // Stricter than the URL test: without an expected line, nothing at all may be printed. An
        // absent option is therefore a silent -1, which leaves the caller to decide whether it
        // matters.
        EXPECT_EQ(strOut, "");
    }
}

// The result is the length of the value, so an empty value gives 0 and stays distinct from -1.
// Options match as whole words: "-af" is passed over when "-f" is wanted. The word after the
// option is taken as it stands, even if it looks like an option. Size 4 holds "abc" and its
// terminator, while "abcd" would need 5 and fails rather than being cut.
INSTANTIATE_TEST_SUITE_P(
    Argv, GetArg,
    ::testing::Values(ArgCase{"ValueAfterOption", {"prog", "-f", "a.conf"}, "-f", 64, 6, "a.conf", nullptr},
                      ArgCase{"OptionAnywhere", {"prog", "-af", "4", "-f", "b"}, "-f", 64, 1, "b", nullptr},
                      ArgCase{"ValueMayLookLikeOption", {"prog", "-af", "-f"}, "-af", 64, 2, "-f", nullptr},
                      ArgCase{"EmptyValue", {"prog", "-f", ""}, "-f", 64, 0, "", nullptr},
                      ArgCase{"OptionLast", {"prog", "-f"}, "-f", 64, -1, nullptr, "[Identifier:-f]"},
                      ArgCase{"NoArguments", {"prog"}, "-f", 64, -1, nullptr, nullptr},
                      ArgCase{"OptionAbsent", {"prog", "-x", "1"}, "-f", 64, -1, nullptr, nullptr},
                      ArgCase{"ValueFitsOneShort", {"prog", "-f", "abc"}, "-f", 4, 3, "abc", nullptr},
                      ArgCase{"ValueTooLong", {"prog", "-f", "abcd"}, "-f", 4, -1, nullptr, "[arg:abcd]"},
                      ArgCase{"ZeroSize", {"prog", "-f", "a"}, "-f", 0, -1, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ArgCase> &stInfo) { return std::string(stInfo.param.pcName); });

struct ListCase {
    const char *pcName;
    std::string strText;
    int iLen;   // -1: the text's length
    // Limit on the number of values, passed on as given; 512 is accepted, while 0 and 513 are
    // refused.
    int iMax;
    int iRet;
    std::vector<int> vValues;
};

void PrintTo(const ListCase &stCase, std::ostream *pOs) { *pOs << stCase.pcName; }

class DelimitedInt : public ::testing::TestWithParam<ListCase> {};

TEST_P(DelimitedInt, SplitsNonEmptyFields)
{
    const ListCase &stCase = GetParam();
    // Has more elements than the largest limit tried, 513, so even a call that wrongly accepted it
    // would stay inside. The filler -777 is in no expected list and marks elements that were not
    // written.
    std::vector<int> vOut(600, -777);
    // A length of 0 must reach the call unchanged, which is why -1 and not 0 stands for the text's
    // own length.
    int iLen = stCase.iLen < 0 ? static_cast<int>(stCase.strText.size()) : stCase.iLen;
    testing::internal::CaptureStdout();
    int iRet = jt_iCommonGetDelimitedInt(stCase.strText.c_str(), iLen, ',', vOut.data(), stCase.iMax);
    fflush(stdout);
    std::string strOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(iRet, stCase.iRet) << strOut;
    if (iRet < 0) {
        // Unlike a short or empty list, a refused argument has to print an error line.
        EXPECT_EQ(strOut.find("[ERR]") != std::string::npos, OS_ERR_LINES != 0);
        return;
    }
    EXPECT_EQ(std::vector<int>(vOut.begin(), vOut.begin() + iRet), stCase.vValues);
    EXPECT_EQ(vOut[static_cast<size_t>(iRet)], -777);   // nothing written beyond the count
}

// Empty fields do not count: "8554,,8555," gives two values and ",,," gives none, which is 0 and
// not an error. A field that is not a number does count, as 0. Length 2 of "12,34" leaves "12".
// The length limit is tested from both sides: 2048 ones are accepted as a single field that
// saturates to INT_MAX, and 2049 are refused. Reaching the field limit ends the reading without an
// error, so "1,2,3" with limit 2 gives 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Lists, DelimitedInt,
    ::testing::Values(ListCase{"Three", "1,2,3", -1, 16, 3, {1, 2, 3}},
                      ListCase{"EmptyFieldsSkipped", "8554,,8555,", -1, 16, 2, {8554, 8555}},
                      ListCase{"OnlyDelimiters", ",,,", -1, 16, 0, {}},
                      ListCase{"AtMostMaxFields", "1,2,3", -1, 2, 2, {1, 2}},
                      ListCase{"LengthCutsText", "12,34", 2, 16, 1, {12}},
                      ListCase{"BlanksAfterDelimiter", "5, 6", -1, 16, 2, {5, 6}},
                      ListCase{"OverflowSaturates", "99999999999,-99999999999", -1, 16, 2, {INT_MAX, INT_MIN}},
                      ListCase{"NonNumericIsZero", "x,7", -1, 16, 2, {0, 7}},
                      ListCase{"MaxLength", std::string(2048, '1'), -1, 1, 1, {INT_MAX}},
                      ListCase{"MaxCount", std::string(1023, ','), -1, 512, 0, {}},
                      ListCase{"LengthZero", "1", 0, 16, -1, {}},
                      ListCase{"LengthOver2048", std::string(2049, '1'), -1, 16, -1, {}},
                      ListCase{"CountZero", "1", -1, 0, -1, {}},
                      ListCase{"CountOver512", "1", -1, 513, -1, {}}),
    [](const ::testing::TestParamInfo<ListCase> &stInfo) { return std::string(stInfo.param.pcName); });

// Kept apart from the table because its cases hold a std::string and share a real output array, so
// neither pointer could be NULL there.
TEST(DelimitedIntNull, RejectsNullPointers)
{
    int iValue = 0;
    EXPECT_EQ(jt_iCommonGetDelimitedInt(nullptr, 1, ',', &iValue, 1), -1);
    EXPECT_EQ(jt_iCommonGetDelimitedInt("1", 1, ',', nullptr, 1), -1);
}

}  // namespace
