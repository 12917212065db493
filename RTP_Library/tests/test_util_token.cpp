// Text splitters: split_field, get_line_len and delete_char, table-driven over their edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "token.h"

namespace {

// Drives split_field, get_line_len and delete_char from tables in which a row holds the input and
// the expected outcome. split_field cuts its text in place and returns pointers into it, so its
// test works on a fresh copy of the row's text and compares offsets as well as strings. A few
// separate tests cover a count of zero, a typical RTSP line and null arguments.
constexpr int kWithNul = -1000;

// One split_field call. aiOffsets and asFields run in parallel, and the size of aiOffsets is also
// the expected field count.
struct split_case {
    const char *pcName;
    // A text with an inner NUL must be built with an explicit length, since a plain literal would
    // end at that NUL.
    std::string sText;              // may hold NULs; the buffer gets one more NUL after it
    char cDelim;
    int iCountIn;
    int iLen;                       // kWithNul: the text length plus one (the NUL is scanned)
    std::vector<int> aiOffsets;     // expected field starts, as offsets into the buffer
    std::vector<std::string> asFields;
    // This is where the next piece would start, after the last field closed by a delimiter or a
    // scanned NUL. A line end does not move it: "a,b\nc" stores two fields but returns offset 2,
    // the start of "b".
    int iResultOffset;              // where the returned pointer points
};

// Reading a row, "k:   v": 'k' is at 0, the delimiter at 1, three blanks are skipped, 'v' starts
// at 5, its NUL is at 6, and the result is 7, just past the scanned text.
const split_case kSplitCases[] = {
    {"empty field between delimiters", std::string("a,,b"), ',', 8, 5, {0, 2, 3}, {"a", "", "b"}, 5},
    {"quoted field keeps blank and quotes", "x=\"a b\"", '=', 8, kWithNul, {0, 2}, {"x", "\"a b\""}, 8},
    {"count 1 returns the unsplit rest", "a, b c", ',', 1, kWithNul, {0}, {"a"}, 3},
    {"count reached with more text left", "a b c", ' ', 2, kWithNul, {0, 2}, {"a", "b"}, 4},
    {"blanks after delimiter skipped", "k:   v", ':', 8, kWithNul, {0, 5}, {"k", "v"}, 7},
    {"CR LF ends the text", "a b\r\n", ' ', 8, kWithNul, {0, 2}, {"a", "b"}, 2},
    {"LF ends the text", "a,b\nc", ',', 8, kWithNul, {0, 2}, {"a", "b"}, 2},
    {"LF ends the text inside quotes", "\"a\nb\"", ',', 8, kWithNul, {0}, {"\"a"}, 0},
    {"lone CR is ordinary", "a\rb,c", ',', 8, kWithNul, {0, 4}, {"a\rb", "c"}, 6},
    {"CR at the last scanned position", "a,b\r", ',', 8, 4, {0}, {"a"}, 2},
    {"unterminated field at the length is not stored", "a,bc", ',', 8, 4, {0}, {"a"}, 2},
    {"delimiter inside quotes is ordinary", "\"a,b\",c", ',', 8, kWithNul, {0, 6}, {"\"a,b\"", "c"}, 8},
    {"NUL inside quotes is ordinary", std::string("\"a\0b\"", 5), ',', 8, 6, {0}, {"\"a"}, 6},
    {"delimiter 0 gives the whole line", "foo bar, baz", '\0', 8, kWithNul, {0}, {"foo bar, baz"}, 13},
    {"delimiter 0 stops at CR LF", "foo bar\r\nrest", '\0', 8, kWithNul, {0}, {"foo bar"}, 0},
    {"length 0", "a,b", ',', 8, 0, {}, {}, 0},
    {"negative length", "a,b", ',', 8, -3, {}, {}, 0},
};

class SplitField : public ::testing::TestWithParam<split_case> {};

TEST_P(SplitField, Table)
{
    const split_case &c = GetParam();
    std::vector<char> acBuf(c.sText.begin(), c.sText.end());
    acBuf.push_back('\0');
    // kWithNul is replaced by a length that takes in the final NUL, so the last field gets closed;
    // it differs from the negative length used in a row of its own.
    const int iLen = c.iLen == kWithNul ? static_cast<int>(c.sText.size()) + 1 : c.iLen;
    const std::vector<char> acBefore = acBuf;
    // Eight slots, so no row may ask for a count above 8.
    char *apcFields[8] = {};
    int iCount = c.iCountIn;
    char *pcResult = split_field(apcFields, &iCount, c.cDelim, acBuf.data(), iLen);

    // Must stop the test on a mismatch, because the loop below reads that many slots and does
    // pointer arithmetic on them.
    ASSERT_EQ(iCount, static_cast<int>(c.aiOffsets.size()));
    for (size_t i = 0; i < c.aiOffsets.size(); ++i) {
        EXPECT_EQ(apcFields[i] - acBuf.data(), c.aiOffsets[i]) << "field " << i;
        // The string comparison ends at the first NUL, so for the row with a NUL inside quotes
        // only the part before it is compared; the returned offset covers the rest.
        EXPECT_STREQ(apcFields[i], c.asFields[i].c_str()) << "field " << i;
    }
    EXPECT_EQ(pcResult - acBuf.data(), c.iResultOffset);
    if (iLen <= 0) {
        EXPECT_EQ(acBuf, acBefore);   // the text is left unchanged
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two row names must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Token, SplitField, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<split_case> &info) {
                             std::string s = info.param.pcName;
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

TEST(SplitFieldArgs, CountZeroStoresNothing)
{
    char acText[] = "a,b";
    char *apcFields[1] = {nullptr};
    int iCount = 0;
    // With no room for a field the text is returned from its start and left uncut.
    EXPECT_EQ(split_field(apcFields, &iCount, ',', acText, 4), acText);
    EXPECT_EQ(iCount, 0);
    EXPECT_EQ(apcFields[0], nullptr);
    EXPECT_STREQ(acText, "a,b");
}

TEST(SplitFieldArgs, SplitsAnRtspTransportLine)
{
    char acText[] = "RTP/AVP;unicast;client_port=5000-5001";
    char *apcFields[4];
    int iCount = 4;
    // sizeof counts the NUL, which closes the last field; without it "client_port=5000-5001" would
    // not be stored.
    split_field(apcFields, &iCount, ';', acText, static_cast<int>(sizeof(acText)));
    ASSERT_EQ(iCount, 3);
    EXPECT_STREQ(apcFields[0], "RTP/AVP");
    EXPECT_STREQ(apcFields[1], "unicast");
    EXPECT_STREQ(apcFields[2], "client_port=5000-5001");
}

// Mode 0 looks for CR LF, 1 for LF and 2 for CR. The expected length includes the line end, so
// "ab\r\ncd" in mode 0 gives 4; -1 means no line end within iLen.
struct line_case {
    const char *pcText;
    int iLen;
    int iMode;
    int iExpect;
};

const line_case kLineCases[] = {
    {"abc", 3, 1, -1},          // no LF
    {"ab\ncd", 5, 1, 3},        // third character is LF
    {"\n", 1, 1, 1},
    {"ab\n", 2, 1, -1},         // LF beyond the length
    {"ab\r\ncd", 6, 0, 4},
    {"ab\r", 3, 0, -1},         // CR without LF
    {"ab\r\n", 3, 0, -1},       // LF of the pair beyond the length
    {"a\rb\r\n", 5, 0, 5},      // a lone CR is not the end in mode 0
    {"ab\rc", 4, 2, 3},
    {"ab\n", 3, 2, -1},
    {"ab\n", 3, 7, -1},         // unknown mode
    {"ab\n", 0, 1, -1},
};

TEST(GetLineLen, Table)
{
    for (const line_case &c : kLineCases)
        EXPECT_EQ(get_line_len(c.pcText, c.iLen, c.iMode), c.iExpect)
            << "text \"" << c.pcText << "\" len " << c.iLen << " mode " << c.iMode;
}

// iLen is passed by pointer: it goes in as the number of characters to look at and comes back as
// the number kept.
struct delete_case {
    const char *pcText;
    int iLen;
    char cChar;
    const char *pcExpect;
    int iExpectLen;
};

// In the row with length 3, 'a' and 'b' are kept and the NUL is placed right after them, so the
// characters beyond the length drop out of the string.
const delete_case kDeleteCases[] = {
    {"\"abc\"", 5, '"', "abc", 3},
    {"aaa", 3, 'a', "", 0},
    {"abc", 3, 'x', "abc", 3},
    {"a\"b\"c", 3, '"', "ab", 2},   // only the first length characters are looked at
    {"", 0, 'a', "", 0},
};

TEST(DeleteChar, Table)
{
    for (const delete_case &c : kDeleteCases) {
        char acBuf[32];
        // delete_char edits in place, so the literal is first copied into a writable buffer; a
        // row's text must fit in its 32 bytes.
        std::strcpy(acBuf, c.pcText);
        int iLen = c.iLen;
        delete_char(acBuf, &iLen, c.cChar);
        EXPECT_STREQ(acBuf, c.pcExpect) << c.pcText;
        EXPECT_EQ(iLen, c.iExpectLen) << c.pcText;
    }
}

// Either pointer may be null, and the argument that is present must then stay as it was.
TEST(DeleteChar, NullArgumentsIgnored)
{
    int iLen = 3;
    delete_char(nullptr, &iLen, 'a');
    EXPECT_EQ(iLen, 3);
    char acBuf[] = "abc";
    delete_char(acBuf, nullptr, 'a');
    EXPECT_STREQ(acBuf, "abc");
}

}  // namespace
