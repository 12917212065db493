// The page maker's configuration reader in-process: statement errors with their exact lines,
// section lookup and listing limits, value checks by type and condition, condition analysis
// and bit packing. The configuration lives in a temporary tree; the parameter library's
// program directory points at its app/bin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tq7_param.h"
#include "tq7html_config.h"

namespace {

// The tests drive the reader in two ways: through a configuration file written below a temporary
// root, or by handing text straight to the value, condition and mask functions. File tests go
// through a fixture whose SetUp must have set the program directory before the reader is called.
// get_attr then captures standard error around one read and returns result, records and message
// text together. Most cases are table rows: a row holds the input and the expected result, and one
// test body compares both the return code and the messages. The tables for values and conditions
// need no files at all.
const std::string kPrefix = "ERR:#tq7html:[";

// Gives each test a tree of its own, so a configuration written by one test can't be found by the
// next. SetUp makes app/bin and conf but no configuration file; a test that never calls write_conf
// therefore sees the file as missing.
class Tq7htmlConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tq7html_conf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        std::filesystem::create_directories(m_root + "/app/bin");
        std::filesystem::create_directories(m_root + "/conf");
        // This is all the reader is told about the location: it finds conf/tq7html.conf under the
        // root from app/bin, so the two folders must keep their places relative to each other.
        jt_para_set_program_dir((m_root + "/app/bin/").c_str());
    }
    void TearDown() override
    {
        jt_para_set_program_dir(nullptr);
        std::filesystem::remove_all(m_root);
    }
    void write_conf(const std::string &text) const
    {
        // The unnamed stream truncates the file on opening and is closed at the end of the
        // statement. A second call in one test thus replaces the first text, and the reader sees
        // the whole of it.
        std::ofstream(m_root + "/conf/tq7html.conf") << text;
    }
    // Reads section F; returns the result and the standard error text.
    int get_attr(const char *format, std::vector<config_attr> *attrs, int *count, std::string *err) const
    {
        // The reader is passed a bare pointer without a size, so there must be room for
        // CONFIG_ATTR_MAX records. Assigning also clears what an earlier call in the same test
        // left behind. count is deliberately passed through untouched, so a test can see whether
        // the reader sets it.
        attrs->assign(CONFIG_ATTR_MAX, config_attr{});
        testing::internal::CaptureStderr();
        int rc = config_get_attr(format, attrs->data(), count);
        *err = testing::internal::GetCapturedStderr();
        return rc;
    }

    std::string m_root;
};

// ---------------------------------------------------------------------------------------
// Statements that are refused: the code line (when there is a code), then the line itself.

struct StatementCase {
    std::string line;         // as written, blanks included
    // Zero marks lines that are well formed but whose default fails its own conditions. In
    // width:NUM:0:1>1920 the default 0 lies below 1, so the reader reports a condition error
    // instead of a code.
    int code;                 // 0: no code line
    // Holds complete lines with their newlines, in printing order. For a:NUM:1:abc the condition
    // analysis complains about abc first, and the default-value error follows.
    std::string before;       // messages printed ahead of the code line
};

class Tq7htmlStatementErrors : public Tq7htmlConfig, public ::testing::WithParamInterface<StatementCase> {};

// Builds the expected text from the row: the earlier messages, the code line if there is one, and
// last the refused line with its number. The comparison is on the whole text, so an extra message
// fails as well.
TEST_P(Tq7htmlStatementErrors, ExactLines)
{
    const StatementCase &c = GetParam();
    // A comment and an empty line count as lines; the statement is line 5.
    write_conf("# formats\n\n[F]\nok:NUM:1:*\n" + c.line + "\nafter:NUM:1:*\n");
    // The reader reports a statement with blanks and tabs removed: "a : NUM : 1 : 1|2" comes back
    // as a:NUM:1:1|2. The expectation has to be stripped in the same way.
    std::string stripped;
    for (char ch : c.line)
        if (ch != ' ' && ch != '\t')
            stripped += ch;
    std::string expect = c.before;
    if (c.code != 0)
        expect += kPrefix + "config_get_attr]=invalid statement [code:" + std::to_string(c.code) + "]\n";
    expect += kPrefix + "config_get_attr]=invalid config-file [line:5]={" + stripped + "}\n";

    std::vector<config_attr> attrs;
    // A value the reader would not produce. Ending at 0 shows that a failed read resets the count,
    // even though the valid statement "ok" came before the bad one.
    int count = -5;
    std::string err;
    EXPECT_EQ(get_attr("F", &attrs, &count, &err), -1);
    EXPECT_EQ(err, expect);
    EXPECT_EQ(count, 0);
}

// One character too long for a field. The table puts it in turn into the name (237), type (247),
// target (288), mask (297), first condition (313) and a later condition (328).
const std::string k32(32, 'n');
// Built from kPrefix, so it must stay below it: objects at namespace scope in one file are
// initialised from top to bottom.
const std::string kDefaultError = kPrefix + "config_get_attr]=condition error of default-value\n";

// The code tells how far the statement was understood: 255 is an unknown type, 262 a missing
// default, 272 a missing or far too long condition part, 302 a mask that is zero or no number, and
// 336 a thirteenth condition. The last row differs in kind: the default x is no number at all,
// which gives "condition error of statement" where a number out of range gives "condition error of
// default-value".
INSTANTIATE_TEST_SUITE_P(
    Codes, Tq7htmlStatementErrors,
    ::testing::Values(
        StatementCase{":NUM:1:*", 237, ""}, StatementCase{k32 + ":NUM:1:*", 237, ""},
        StatementCase{"a", 247, ""}, StatementCase{"a::1:*", 247, ""}, StatementCase{"a:" + k32 + ":1:*", 247, ""},
        StatementCase{"a:INT:1:*", 255, ""}, StatementCase{"a:NUM", 262, ""}, StatementCase{"a:NUM:1", 272, ""},
        StatementCase{"a:NUM:1:" + std::string(416, '1'), 272, ""}, StatementCase{"a:BIT:1:*", 288, ""},
        StatementCase{"a:BIT:1:*:", 288, ""}, StatementCase{"a:BIT:1:*:" + k32 + ":0x1", 288, ""},
        StatementCase{"a:BIT:1:*:t", 297, ""}, StatementCase{"a:BIT:1:*:t:" + k32, 297, ""},
        StatementCase{"a:BIT:1:*:t:0", 302, ""}, StatementCase{"a:BIT:1:*:t:mask", 302, ""},
        StatementCase{"a:NUM:1:", 313, ""}, StatementCase{"a:NUM:1:|1", 313, ""},
        StatementCase{"a:NUM:1:" + k32, 313, ""}, StatementCase{"a:NUM:1:1|" + k32, 328, ""},
        StatementCase{"a : NUM : 1 : 1|2|3|4|5|6|7|8|9|10|11|12|13", 336, ""},
        StatementCase{"width:NUM:0:1>1920", 0, kDefaultError},
        StatementCase{"a:NUM:1:abc", 0,
                      kPrefix + "config_cond_analysis]=invalid conditional statement=abc\n" + kDefaultError},
        StatementCase{"a:NUM:x:1", 0,
                      kPrefix + "config_check_cond]=invalid value=x\n" + kPrefix +
                          "config_get_attr]=condition error of statement\n"}));

TEST_F(Tq7htmlConfig, ReadsOneSectionIntoRecords)
{
    // The header "[\tView Server ]" must be found as ViewServer, because blanks and tabs are
    // dropped inside brackets too. The section after it holds an invalid default; the empty error
    // text below shows that statements outside the requested section are not checked.
    write_conf("[Other]\nx:NUM:1:*\n[\tView Server ]\n"
               "width : NUM : 640 : 1>1920\n"
               "any:NUM:not-a-number:*\n"
               "twelve:NUM:1:1|2|3|4|5|6|7|8|9|10|11|12\n"
               "flag:BIT:3:0>15:iFlags:0xF0:ignored\n"
               "text:CHR::*:ignored\n"
               "[Next]\ny:NUM:bad:1\n");
    std::vector<config_attr> attrs;
    int count = 0;
    std::string err;
    ASSERT_EQ(get_attr("ViewServer", &attrs, &count, &err), 0) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(count, 5);
    EXPECT_STREQ(attrs[0].name, "width");
    EXPECT_STREQ(attrs[0].type, "NUM");
    EXPECT_STREQ(attrs[0].def, "640");
    ASSERT_EQ(attrs[0].cond_count, 1);
    EXPECT_STREQ(attrs[0].cond[0], "1>1920");
    EXPECT_STREQ(attrs[1].def, "not-a-number");   // "*": the default is kept unchecked
    EXPECT_EQ(attrs[1].cond_count, 0);
    EXPECT_EQ(attrs[2].cond_count, 12);
    // Twelve conditions fill indexes 0 to 11 and are the most a statement may have.
    EXPECT_STREQ(attrs[2].cond[11], "12");
    EXPECT_STREQ(attrs[3].target, "iFlags");
    EXPECT_EQ(attrs[3].mask, 0xF0u);
    EXPECT_STREQ(attrs[4].def, "");

    // A name that is only the beginning of a section name does not match. Not found is 1, distinct
    // from the -1 of a read error, and the count is set back to 0.
    EXPECT_EQ(get_attr("View", &attrs, &count, &err), 1);
    EXPECT_EQ(count, 0);
}

TEST_F(Tq7htmlConfig, HundredStatementsFitTheHundredAndFirstIsRefused)
{
    std::string text = "[F]\n";
    for (int i = 0; i < CONFIG_ATTR_MAX; ++i)
        text += "p" + std::to_string(i) + ":NUM:1:*\n";
    write_conf(text);
    std::vector<config_attr> attrs;
    int count = 0;
    std::string err;
    EXPECT_EQ(get_attr("F", &attrs, &count, &err), 0);
    EXPECT_EQ(count, CONFIG_ATTR_MAX);

    write_conf(text + "extra:NUM:1:*\n");
    EXPECT_EQ(get_attr("F", &attrs, &count, &err), -1);
    EXPECT_EQ(err, kPrefix + "config_get_attr]=invalid config-file [line:102]={extra:NUM:1:*}\n");
}

TEST_F(Tq7htmlConfig, OnlyTheFirstTwentySectionsAreFormats)
{
    std::string text;
    for (int i = 1; i <= 21; ++i)
        text += "[S" + std::to_string(i) + "]\na:NUM:1:*\n";
    write_conf(text);
    EXPECT_EQ(config_check_format("S1"), 1);
    EXPECT_EQ(config_check_format("S20"), 1);
    EXPECT_EQ(config_check_format("S21"), 0);
    // Every section name in the file starts with S, so a 0 here shows that names are compared
    // whole.
    EXPECT_EQ(config_check_format("S"), 0);

    char names[CONFIG_FORMAT_MAX + 5][CONFIG_NAME_SIZE] = {};
    EXPECT_EQ(config_get_format(names, CONFIG_FORMAT_MAX), CONFIG_FORMAT_MAX);
    EXPECT_STREQ(names[0], "S1");
    EXPECT_STREQ(names[19], "S20");
    // The second argument is the caller's limit: with twenty formats available and a limit of 3,
    // only three are returned.
    EXPECT_EQ(config_get_format(names, 3), 3);
}

TEST_F(Tq7htmlConfig, MissingFileIsAnOpenError)
{
    std::vector<config_attr> attrs;
    int count = 0;
    std::string err;
    EXPECT_EQ(get_attr("F", &attrs, &count, &err), -1);
    EXPECT_EQ(err, kPrefix + "config_get_attr]=config-file open error\n");

    char names[CONFIG_FORMAT_MAX][CONFIG_NAME_SIZE] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_check_format("F"), -1);
    EXPECT_EQ(config_get_format(names, CONFIG_FORMAT_MAX), -1);
    // config_check_format reports its failure under the name of config_get_format, which is why
    // one capture around both calls holds the same line twice.
    const std::string open_error = kPrefix + "config_get_format]=config-file open error\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), open_error + open_error);
}

// ---------------------------------------------------------------------------------------
// Value checks

struct CondCase {
    const char *type;
    std::vector<std::string> conds;
    std::string value;
    // 1 when a condition is met or none is given, 0 when no condition is met or a bad one is
    // reached first, -1 when the type or the value itself can't be used.
    int result;
    std::string err;   // the exact standard error text
};

// The test library finds this by argument-dependent lookup, so it must stay in the namespace of
// CondCase. The value is cut to 40 characters because some rows carry more than a thousand.
void PrintTo(const CondCase &c, std::ostream *os)
{
    *os << c.type << " '" << c.value.substr(0, 40) << "'";
    for (const std::string &s : c.conds)
        *os << " [" << s << "]";
}

class Tq7htmlCheckCond : public ::testing::TestWithParam<CondCase> {};

TEST_P(Tq7htmlCheckCond, Result)
{
    const CondCase &c = GetParam();
    // Conditions go in as fixed-size rows with a separate count, the same layout the records use.
    // A table row must not list more than CONFIG_COND_SLOTS of them.
    char cond[CONFIG_COND_SLOTS][CONFIG_NAME_SIZE] = {};
    for (size_t i = 0; i < c.conds.size(); ++i)
        snprintf(cond[i], CONFIG_NAME_SIZE, "%s", c.conds[i].c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_check_cond(c.type, cond, static_cast<int>(c.conds.size()), c.value.c_str()), c.result);
    // Rows with an empty text also check for silence: an empty number is refused with -1 but
    // without a message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
}

std::string invalid_value(const std::string &v) { return kPrefix + "config_check_cond]=invalid value=" + v + "\n"; }
// The longest accepted value and the first refused one. Given as NUM, the longer one yields the
// length message and not the number message, so the length is looked at first.
const std::string k1023(1023, '7');
const std::string k1024(1024, '7');

// Negative text is accepted for NUM and wraps: -5 becomes 4294967296 - 5 = 4294967291. The same
// wrap turns the range -10>10 into 4294967286 to 10 for NUM and BIT, which no value can meet, so
// even 5 gives 0; only SIG reads it as -10 to 10. A leading 0 means octal: 010 equals 8, and 08 is
// refused. For BIN, 0A1B is the bytes 10 and 27, so the single condition 10 fails on the second
// byte.
INSTANTIATE_TEST_SUITE_P(
    Types, Tq7htmlCheckCond,
    ::testing::Values(
        // type and length
        CondCase{"INT", {}, "1", -1, kPrefix + "config_check_cond]=invalid data-type=INT\n"},
        CondCase{"CHR", {"1"}, "any text", 1, ""}, CondCase{"CHR", {}, "", 1, ""},
        CondCase{"CHR", {}, k1023, 1, ""},
        CondCase{"CHR", {}, k1024, -1, kPrefix + "config_check_cond]=invalid length of value=" + k1024 + "\n"},
        CondCase{"NUM", {}, k1024, -1, kPrefix + "config_check_cond]=invalid length of value=" + k1024 + "\n"},
        // number forms (32-bit strtoul / strtol)
        CondCase{"NUM", {}, "", -1, ""}, CondCase{"SIG", {}, "", -1, ""}, CondCase{"BIT", {}, "", -1, ""},
        CondCase{"NUM", {}, "12a", -1, invalid_value("12a")}, CondCase{"NUM", {}, "0x", -1, invalid_value("0x")},
        CondCase{"NUM", {}, "08", -1, invalid_value("08")}, CondCase{"NUM", {}, "5 ", -1, invalid_value("5 ")},
        CondCase{"NUM", {}, "--5", -1, invalid_value("--5")}, CondCase{"NUM", {"8"}, "010", 1, ""},
        CondCase{"NUM", {"26"}, "0x1A", 1, ""}, CondCase{"NUM", {"5"}, " 5", 1, ""},
        CondCase{"NUM", {"4294967295"}, "0xFFFFFFFF", 1, ""},
        CondCase{"NUM", {}, "4294967296", -1, invalid_value("4294967296")},
        CondCase{"BIT", {}, "0x100000000", -1, invalid_value("0x100000000")},
        CondCase{"NUM", {"4294967291"}, "-5", 1, ""},
        CondCase{"SIG", {"2147483647"}, "2147483647", 1, ""},
        CondCase{"SIG", {}, "2147483648", -1, invalid_value("2147483648")},
        CondCase{"SIG", {"0x80000000"}, "-2147483648", 1, ""},
        CondCase{"SIG", {}, "-2147483649", -1, invalid_value("-2147483649")},
        // ranges: signed for SIG, unsigned for the others
        CondCase{"NUM", {"1>1920"}, "640", 1, ""}, CondCase{"NUM", {"1>1920"}, "1920", 1, ""},
        CondCase{"NUM", {"1>1920"}, "0", 0, ""}, CondCase{"NUM", {"1>1920"}, "1921", 0, ""},
        CondCase{"SIG", {"-10>10"}, "-5", 1, ""}, CondCase{"SIG", {"-10>10"}, "-10", 1, ""},
        CondCase{"SIG", {"-10>10"}, "11", 0, ""}, CondCase{"SIG", {"-10>10"}, "-11", 0, ""},
        CondCase{"NUM", {"-10>10"}, "-5", 0, ""}, CondCase{"BIT", {"-10>10"}, "5", 0, ""},
        CondCase{"NUM", {"1", "2", "3"}, "2", 1, ""}, CondCase{"NUM", {"1", "2", "3"}, "4", 0, ""},
        CondCase{"SIG", {"0", "1500>8192"}, "1499", 0, ""}, CondCase{"SIG", {"0", "1500>8192"}, "0", 1, ""},
        // BIN: each byte must satisfy a condition
        CondCase{"BIN", {"10", "27"}, "0A1B", 1, ""}, CondCase{"BIN", {"10"}, "0A1B", 0, ""},
        CondCase{"BIN", {"10>27"}, "0a1b", 1, ""}, CondCase{"BIN", {}, "0A1", -1, invalid_value("0A1")},
        CondCase{"BIN", {}, "0G", -1, invalid_value("0G")}, CondCase{"BIN", {}, "", -1, ""},
        // invalid conditions: met before a match gives 0, after one is never reached
        CondCase{"NUM", {"5", "abc"}, "5", 1, ""},
        CondCase{"NUM", {"abc", "5"}, "5", 0, kPrefix + "config_cond_analysis]=invalid conditional statement=abc\n"},
        CondCase{"NUM", {}, "123", 1, ""}));

struct AnalysisCase {
    std::string cond;
    // 0 for a single value, 1 for a range, -1 for an invalid condition, in which case a and b are
    // not compared.
    int result;
    uint32_t a;   // single, or min
    uint32_t b;   // max
};

class Tq7htmlCondAnalysis : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(Tq7htmlCondAnalysis, Result)
{
    const AnalysisCase &c = GetParam();
    uint32_t single = 0, min = 0, max = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_cond_analysis(c.cond.c_str(), &single, &min, &max), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.result == 0) {
        EXPECT_EQ(single, c.a);
    } else if (c.result == 1) {
        EXPECT_EQ(min, c.a);
        EXPECT_EQ(max, c.b);
    } else if (c.cond.size() >= 32) {
        EXPECT_EQ(err, kPrefix + "config_cond_analysis]=invalid conditional statement\n");
    } else {
        EXPECT_EQ(err, kPrefix + "config_cond_analysis]=invalid conditional statement=" + c.cond + "\n");
    }
}

// The function is not told the type, so it returns plain 32-bit patterns: -10 comes out as
// 4294967286. A range with one side empty counts as a single value. The row with 31 characters
// overflows but is still short enough to be repeated in the message.
INSTANTIATE_TEST_SUITE_P(Forms, Tq7htmlCondAnalysis,
                         ::testing::Values(AnalysisCase{"5", 0, 5, 0}, AnalysisCase{"0x10", 0, 16, 0},
                                           AnalysisCase{"1>10", 1, 1, 10},
                                           AnalysisCase{"-10>10", 1, 4294967286u, 10},
                                           AnalysisCase{">5", 0, 5, 0}, AnalysisCase{"5>", 0, 5, 0},
                                           AnalysisCase{"", -1, 0, 0}, AnalysisCase{">", -1, 0, 0},
                                           AnalysisCase{"1>2>3", -1, 0, 0}, AnalysisCase{"1>x", -1, 0, 0},
                                           AnalysisCase{"4294967296", -1, 0, 0},
                                           AnalysisCase{std::string(31, '1').replace(0, 1, "0"), -1, 0, 0},
                                           AnalysisCase{std::string(32, '1'), -1, 0, 0}));

TEST(Tq7htmlMaskValue, PacksFieldsIntoTheTarget)
{
    char target[CONFIG_VALUE_SIZE] = "";
    ASSERT_EQ(config_set_mask_value("3", 0x0F, target), 0);
    // The value is shifted up to the lowest set bit of the mask and merged with what the target
    // text already holds: 5 moved by four bits is 0x50, and with the 0x3 from the first call that
    // makes 0x53.
    ASSERT_EQ(config_set_mask_value("5", 0xF0, target), 0);
    EXPECT_STREQ(target, "0x53");

    char dropped[CONFIG_VALUE_SIZE] = "";
    ASSERT_EQ(config_set_mask_value("0xFF", 0x0C, dropped), 0);   // only the mask's two bits survive
    EXPECT_STREQ(dropped, "0xc");

    char top[CONFIG_VALUE_SIZE] = "";
    // Only bit 31 is in the mask, so of the two set bits in 3 the upper one is shifted out and
    // lost.
    ASSERT_EQ(config_set_mask_value("3", 0x80000000u, top), 0);
    EXPECT_STREQ(top, "0x80000000");

    char keep[CONFIG_VALUE_SIZE] = "0x1";
    // A zero mask has no lowest bit to shift to, and x is no number. Both must fail without
    // touching the target text.
    EXPECT_EQ(config_set_mask_value("1", 0, keep), -1);
    EXPECT_EQ(config_set_mask_value("x", 0x2, keep), -1);
    EXPECT_STREQ(keep, "0x1");
}

}  // namespace
