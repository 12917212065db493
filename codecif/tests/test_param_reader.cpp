// The tq7_param_file grammar, the typed readers, the byte-string reader, the path rule and
// the name check, and the writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "param_test_tree.h"
#include "tq7_param.h"

namespace {

// One file text and the exact outcome of one string read. rc is 1 when the key has a value, 0 when
// the key is absent, and -1 when its value is empty or the file cannot be read.
struct GrammarCase {
    const char *what;
    const char *file;    // null: no file at all
    const char *key;
    int rc;
    const char *value;   // expected value when rc == 1
    const char *out;     // exact standard output
};

// Absence is silent, while an empty value or a missing file prints a line. In "key=abc=def" the
// value stops at the second '=' and is "abc"; in "==key===v" the leading and repeated signs
// collapse and the value is "v".
const GrammarCase kGrammar[] = {
    {"blanks inside an unquoted value go", "codec=h 264\n", "codec", 1, "h264", ""},
    {"quoted value keeps inner and outer blanks", "title=  \" a  b \"  \n", "title", 1, " a  b ", ""},
    {"blanks before and inside a key do not stop the match", "  k e\ty = v \n", "key", 1, "v", ""},
    {"comment line is skipped", "#key=1\n  # key=2\nkey=3\n", "key", 1, "3", ""},
    {"first occurrence wins", "key=first\nkey=second\n", "key", 1, "first", ""},
    {"a second '=' ends the value", "key=abc=def\n", "key", 1, "abc", ""},
    {"leading '=' and runs of '=' are one separator", "==key===v\n", "key", 1, "v", ""},
    {"CR LF line ends", "a=1\r\nkey=2\r\n", "key", 1, "2", ""},
    {"key match is case-sensitive", "KEY=1\n", "key", 0, nullptr, ""},
    {"absent key", "other=1\n", "key", 0, nullptr, ""},
    {"empty value", "key=\n", "key", -1, nullptr, "ERR:#libtq7param:[read]=invalid parameter\n"},
    {"blank value", "key=  \t\n", "key", -1, nullptr, "ERR:#libtq7param:[read]=invalid parameter\n"},
    {"no separator", "key\n", "key", -1, nullptr, "ERR:#libtq7param:[read]=invalid parameter\n"},
    {"empty quotes", "key=\"\"\n", "key", -1, nullptr, "ERR:#libtq7param:[read]=invalid parameter\n"},
    {"empty value of the first line decides", "key=\nkey=2\n", "key", -1, nullptr,
     "ERR:#libtq7param:[read]=invalid parameter\n"},
    {"missing file", nullptr, "key", -1, nullptr, "#libtq7param:[read]=file not found\n"},
};

TEST(ParamGrammar, EveryRuleOfTheLineGrammar)
{
    for (const GrammarCase &c : kGrammar) {
        SCOPED_TRACE(c.what);
        // A new tree for each row keeps g.par of an earlier row from being found by the row that
        // expects no file.
        ParamTree tree;
        if (c.file != nullptr)
            tree.write("g.par", c.file);
        char value[JT_PARA_VALUE_MAX];
        // The marker shows whether an absent key leaves the buffer alone. After -1 the content is
        // not checked, so callers should not count on it.
        std::strcpy(value, "untouched");
        testing::internal::CaptureStdout();
        int rc = jt_para_read_char_ascii(value, c.key, "g.par");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.out);
        if (c.rc == 1) {
            EXPECT_STREQ(value, c.value);
        } else if (c.rc == 0) {
            // A caller can therefore put a default in the buffer and keep it when the key is
            // absent.
            EXPECT_STREQ(value, "untouched");
        }
    }
}

TEST(ParamGrammar, OverlongLineIsReadAsSeveralLines)
{
    ParamTree tree;
    // The line has 5 + 1,500 = 1,505 characters. The first read takes 1,023 of them, and the other
    // 482 letters come back as a line of their own.
    std::string text = "long=" + std::string(1500, 'a') + "\nkey=after\n";
    tree.write("g.par", text);
    char value[JT_PARA_VALUE_MAX];
    ASSERT_EQ(jt_para_read_char_ascii(value, "long", "g.par"), 1);
    EXPECT_EQ(std::strlen(value), 1023u - 5u);   // the first 1,023 characters of the line
    // To get here the reader has to pass over the remaining 482 letters. They hold no '=', yet
    // that is no error because they do not match the key.
    ASSERT_EQ(jt_para_read_char_ascii(value, "key", "g.par"), 1);
    EXPECT_STREQ(value, "after");
}

TEST(ParamGrammar, NullArgumentsFailSilently)
{
    ParamTree tree;
    tree.write("g.par", "key=1\n");
    char value[JT_PARA_VALUE_MAX];
    uint32_t u32 = 0;
    // One capture spans all five calls, so a line printed by any of them fails the final
    // comparison.
    testing::internal::CaptureStdout();
    EXPECT_EQ(jt_para_read_char_ascii(nullptr, "key", "g.par"), -1);
    EXPECT_EQ(jt_para_read_char_ascii(value, nullptr, "g.par"), -1);
    EXPECT_EQ(jt_para_read_char_ascii(value, "key", nullptr), -1);
    EXPECT_EQ(jt_para_read_ulong(nullptr, "key", "g.par"), -1);
    EXPECT_EQ(jt_para_read_ulong(&u32, "key", nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// One typed read: reader kind, text, expected result and value (as a 64-bit number).
enum class Reader { UChar, UShort, ULong, UInt, Char, Short, Long, Int };
// value counts only when rc is 1. For rc -1 the test expects the marker from marker_of instead, so
// those rows carry a plain 0.
struct TypedCase {
    Reader reader;
    const char *text;
    int rc;
    long long value;
};

// The prefix selects the base: "0x10" is 16, "010" is 8 and "-0x10" is -16. Rows sit on a type's
// limit and one step beyond it, such as 255 and 256. A "-1" for an unsigned target is refused
// rather than wrapped to the largest value.
const TypedCase kTyped[] = {
    {Reader::UShort, "70000", -1, 0},
    {Reader::UShort, "0x10", 1, 16},
    {Reader::UShort, "010", 1, 8},
    {Reader::UShort, "65535", 1, 65535},
    {Reader::UShort, "0XfF", 1, 255},
    {Reader::UShort, "12abc", 1, 12},          // the conversion ignores trailing text
    {Reader::UChar, "255", 1, 255},
    {Reader::UChar, "256", -1, 0},
    {Reader::UChar, "-1", -1, 0},
    {Reader::ULong, "4294967295", 1, 4294967295LL},
    {Reader::ULong, "0xFFFFFFFF", 1, 4294967295LL},
    {Reader::ULong, "4294967296", -1, 0},      // beyond 32 bits on a 64-bit machine
    {Reader::ULong, "-1", -1, 0},
    {Reader::ULong, "99999999999999999999999", -1, 0},
    {Reader::UInt, "017777777777", 1, 2147483647LL},
    {Reader::Char, "-128", 1, -128},
    {Reader::Char, "127", 1, 127},
    {Reader::Char, "-129", -1, 0},
    {Reader::Char, "128", -1, 0},
    {Reader::Short, "-32768", 1, -32768},
    {Reader::Short, "32768", -1, 0},
    {Reader::Long, "-2147483648", 1, -2147483648LL},
    {Reader::Long, "2147483647", 1, 2147483647LL},
    {Reader::Long, "2147483648", -1, 0},
    {Reader::Long, "-0x10", 1, -16},
    {Reader::Int, "-2147483649", -1, 0},
};

// Runs the reader on a target prefilled with a marker; returns the result and the target.
int run_typed(Reader r, const char *name, long long *out)
{
    // -2 is not an expected result of any row, so a Reader value without a case below would show
    // up as a failure.
    int rc = -2;
    // Each case passes a variable of the reader's exact width and then widens it to long long.
    // Signed values keep their sign on the way, so -128 in an int8_t is compared as -128.
    switch (r) {
    case Reader::UChar: { uint8_t v = 0x5A; rc = jt_para_read_uchar(&v, "n", name); *out = v; break; }
    case Reader::UShort: { uint16_t v = 0x5A5A; rc = jt_para_read_ushort(&v, "n", name); *out = v; break; }
    case Reader::ULong: { uint32_t v = 0x5A5A5A5A; rc = jt_para_read_ulong(&v, "n", name); *out = v; break; }
    case Reader::UInt: { uint32_t v = 0x5A5A5A5A; rc = jt_para_read_uint(&v, "n", name); *out = v; break; }
    case Reader::Char: { int8_t v = 0x5A; rc = jt_para_read_char(&v, "n", name); *out = v; break; }
    case Reader::Short: { int16_t v = 0x5A5A; rc = jt_para_read_short(&v, "n", name); *out = v; break; }
    case Reader::Long: { int32_t v = 0x5A5A5A5A; rc = jt_para_read_long(&v, "n", name); *out = v; break; }
    case Reader::Int: { int32_t v = 0x5A5A5A5A; rc = jt_para_read_int(&v, "n", name); *out = v; break; }
    }
    return rc;
}

// Has to match the prefills in run_typed. The top bit of 0x5A is clear, so signed and unsigned
// targets of one width widen to the same number: 90, 23130 or 1515870810.
long long marker_of(Reader r)
{
    switch (r) {
    case Reader::UChar: case Reader::Char: return 0x5A;
    case Reader::UShort: case Reader::Short: return 0x5A5A;
    default: return 0x5A5A5A5A;
    }
}

TEST(ParamTypedReaders, RangesBasesAndUntouchedTargets)
{
    ParamTree tree;
    for (const TypedCase &c : kTyped) {
        SCOPED_TRACE(std::string("text ") + c.text + " reader " + std::to_string((int)c.reader));
        // Relies on write replacing the former text. If it appended, the first "n=" line would win
        // and each row would read the number of the first row.
        tree.write("t.par", std::string("n=") + c.text + "\n");
        long long got = 0;
        EXPECT_EQ(run_typed(c.reader, "t.par", &got), c.rc);
        // A refused number must leave the target as it was, so a partly converted or truncated
        // value cannot reach the caller.
        EXPECT_EQ(got, c.rc == 1 ? c.value : marker_of(c.reader));
    }
}

TEST(ParamTypedReaders, AbsentKeyLeavesTargetAndEmptyValueFails)
{
    ParamTree tree;
    tree.write("t.par", "other=1\nempty=\n");
    // 7 has to survive both outcomes, the absent key with 0 and the empty value with -1. The
    // return value alone tells the two apart.
    uint16_t v = 7;
    EXPECT_EQ(jt_para_read_ushort(&v, "n", "t.par"), 0);
    EXPECT_EQ(v, 7);
    testing::internal::CaptureStdout();
    EXPECT_EQ(jt_para_read_ushort(&v, "empty", "t.par"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERR:#libtq7param:[read]=invalid parameter\n");
    EXPECT_EQ(v, 7);
}

// The length argument works both ways: capacity goes in, and length is what must come out, the
// number of bytes converted or 0 on failure.
struct BinCase {
    const char *what;
    const char *text;
    uint32_t capacity;
    int rc;
    uint32_t length;
    std::vector<uint8_t> bytes;   // the first bytes expected; the rest of the capacity zero
};

TEST(ParamByteString, CapacityOddDigitsAndBadPairs)
{
    // Two digits make one byte, so the 130 digits of the first row need 65 bytes and miss a
    // capacity of 64 by one. "0A0" gives a single byte 0x0A, and the lone last digit adds nothing.
    const BinCase cases[] = {
        {"130 digits do not fit 64 bytes", nullptr, 64, -1, 0, {}},
        {"odd last digit ignored", "0A0", 8, 1, 1, {0x0A}},
        {"upper and lower case", "0aFfC3", 3, 1, 3, {0x0A, 0xFF, 0xC3}},
        {"a non-hex pair gives 0", "zz12", 2, 1, 2, {0x00, 0x12}},
        {"exactly the capacity", "01020304", 4, 1, 4, {1, 2, 3, 4}},
        {"one byte short", "0102030405", 4, -1, 0, {}},
    };
    ParamTree tree;
    for (const BinCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A null text stands for the 130-digit string, which is built here because the table holds
        // plain literals.
        std::string text = c.text != nullptr ? c.text : std::string(130, 'a');
        tree.write("b.par", "hex=" + text + "\n");
        // Must stay larger than the largest capacity in the table, 64, because the last check of
        // the loop reads buf[c.capacity].
        uint8_t buf[80];
        std::memset(buf, 0xEE, sizeof(buf));
        uint32_t len = c.capacity;
        EXPECT_EQ(jt_para_read_char_bin(buf, "hex", "b.par", &len), c.rc);
        EXPECT_EQ(len, c.length);
        // Runs to the capacity and not to the returned length. The refused rows have no expected
        // bytes, so they too must leave the whole capacity zeroed.
        for (uint32_t i = 0; i < c.capacity; ++i)
            EXPECT_EQ(buf[i], i < c.bytes.size() ? c.bytes[i] : 0) << "byte " << i;   // zeroed to the capacity
        EXPECT_EQ(buf[c.capacity], 0xEE);   // nothing beyond it
    }
}

TEST(ParamNames, PlainNamesAreCheckedBeforeAnyFileIsTouched)
{
    // 127 characters are the longest accepted name. A dot is fine inside a name but not at its
    // start, and slashes, blanks, line ends, ';' and bytes beyond ASCII are refused.
    const struct {
        std::string name;
        int rc;
    } cases[] = {
        {"h264.par", 0}, {"a-b_c.1", 0}, {std::string(127, 'x'), 0}, {std::string(128, 'x'), -1},
        {"", -1}, {".hidden", -1}, {"a/b", -1}, {"..", -1}, {"a b", -1}, {"a\nb", -1}, {"caf\xc3\xa9", -1},
        {"x;rm", -1}, {"../x", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jt_para_check_name(c.name.c_str()), c.rc) << c.name;
    EXPECT_EQ(jt_para_check_name(nullptr), -1);
}

TEST(ParamPath, PathRuleAndNoCutting)
{
    ParamTree tree;
    char path[JT_PARA_PATH_MAX];
    ASSERT_EQ(jt_para_get_path("h264.par", path, JT_PARA_CODEC_DIR), 0);
    // The "../.." parts stay in the result: the path is put together as text from the program
    // directory and the constant, without being normalised.
    EXPECT_EQ(std::string(path), tree.root() + "/a/b/../../conf/codec/h264.par");
    ASSERT_EQ(jt_para_get_path("x.dat", path, JT_PARA_VUZA_DATA_DIR), 0);
    EXPECT_EQ(std::string(path), tree.root() + "/a/b/../../conf/data/vuza/x.dat");
    // Names that start with "/", "./" or "../" bypass the directory argument and are copied
    // unchanged. ".x" below starts with a dot but fits none of these forms, so it is refused.
    for (const char *as_is : {"/etc/x.par", "./x.par", "../y/x.par"}) {
        ASSERT_EQ(jt_para_get_path(as_is, path, JT_PARA_CODEC_DIR), 0);
        EXPECT_STREQ(path, as_is);
    }
    EXPECT_EQ(jt_para_get_path(".x", path, JT_PARA_CODEC_DIR), -1);
    EXPECT_EQ(jt_para_get_path(nullptr, path, JT_PARA_CODEC_DIR), -1);
    EXPECT_EQ(jt_para_get_path("x", nullptr, JT_PARA_CODEC_DIR), -1);
    EXPECT_EQ(jt_para_get_path("x", path, nullptr), -1);
    // One slash and 1,022 letters make 1,023 characters, which still pass. One more character is
    // refused rather than cut, since a cut path would name another file.
    std::string longest = "/" + std::string(1022, 'p');
    EXPECT_EQ(jt_para_get_path(longest.c_str(), path, JT_PARA_CODEC_DIR), 0);
    std::string too_long = longest + "q";
    EXPECT_EQ(jt_para_get_path(too_long.c_str(), path, JT_PARA_CODEC_DIR), -1);
    // The lock of the longest path would need ".lock" beyond the limit: refused, never cut
    // to the parameter file's own name.
    EXPECT_EQ(jt_para_lock(longest.c_str()), -1);
}

TEST(ParamPath, ProgramDirectoryFromProcSelfExe)
{
    // Null removes a directory set for testing, so the path is built from the location of the
    // running executable.
    jt_para_set_program_dir(nullptr);
    char path[JT_PARA_PATH_MAX];
    ASSERT_EQ(jt_para_get_path("h264.par", path, JT_PARA_CODEC_DIR), 0);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // rfind + 1 keeps the final slash: "/x/bin/t" gives "/x/bin/", to which the relative part is
    // added directly.
    EXPECT_EQ(std::string(path), exe.substr(0, exe.rfind('/') + 1) + "../../conf/codec/h264.par");
}

TEST(ParamWriters, AppendedLinesReadBack)
{
    ParamTree tree;
    ASSERT_EQ(jt_para_write_rem("made by a test", "w.par"), 0);
    ASSERT_EQ(jt_para_write_rem("#already a comment", "w.par"), 0);
    ASSERT_EQ(jt_para_write_char("h264", "codec", "w.par"), 0);
    ASSERT_EQ(jt_para_write_hex(0x1f, "mask", "w.par"), 0);
    ASSERT_EQ(jt_para_write_dec(-42, "offset", "w.par"), 0);
    // Five calls give five lines in call order, so each write appends. A remark gets "# " in front
    // unless its text already starts with '#'.
    EXPECT_EQ(tree.read(tree.codec_dir() + "w.par"),
              "# made by a test\n#already a comment\ncodec=h264\nmask=0x1f\noffset=-42\n");
    uint8_t mask = 0;
    int32_t offset = 0;
    // The mask was written as "0x1f", and the typed reader takes the base from that prefix, so it
    // comes back as 31.
    EXPECT_EQ(jt_para_read_uchar(&mask, "mask", "w.par"), 1);
    EXPECT_EQ(mask, 0x1f);
    EXPECT_EQ(jt_para_read_long(&offset, "offset", "w.par"), 1);
    EXPECT_EQ(offset, -42);

    ASSERT_EQ(jt_para_rename("w.par", "v.par"), 0);
    EXPECT_FALSE(std::filesystem::exists(tree.codec_dir() + "w.par"));
    EXPECT_TRUE(std::filesystem::exists(tree.codec_dir() + "v.par"));
    EXPECT_EQ(jt_para_delete("v.par"), 0);
    EXPECT_EQ(jt_para_delete("v.par"), 0);   // absent already: still 0
    // Unlike the delete, a rename needs its source to exist.
    EXPECT_EQ(jt_para_rename("v.par", "u.par"), -1);
    // The writer does not create the directories of a path; a target in an absent directory fails.
    EXPECT_EQ(jt_para_write_char("1", "k", "../nowhere/dir/x.par"), -1);
    EXPECT_EQ(jt_para_write_char(nullptr, "k", "x.par"), -1);
    EXPECT_EQ(jt_para_write_char("1", "k", ".bad"), -1);
}

}  // namespace
