// tq7html as a process in a temporary camera tree: make over page paths and items with the
// exact messages and statuses, every page read back by html5lib, failed makes that leave the
// previous page alone, folder pruning, the usage and version texts, and the shipped
// configuration. The whole program runs in a mount namespace of its own with a tmpfs over
// /usr/local, where each test writes the version file.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tq7html_tree.h"

namespace {

using tq7html_tree::Page;
using tq7html_tree::parse_page;
using tq7html_tree::read_file;
using tq7html_tree::Result;
using tq7html_tree::Tree;
using tq7html_tree::write_file;
using Params = std::vector<std::pair<std::string, std::string>>;

// Each test runs the real program through m_tree.tool, which hands back status, standard output
// and standard error, and then checks what appeared on disk. The fixture first makes sure that
// /usr/local is private, then writes the version file and the test configuration there and in the
// tree. Expected texts are assembled from shared constants, so a change to the configuration
// constant must be carried into the default params and the format list. Pages are judged by
// parsing them again, while side effects are judged by comparing the set of files before and after
// a run. main puts the whole run into the private mount namespace, without which the fixture
// refuses to start.
const std::string kVersionDir = "/usr/local/tesona/app/html/bin";
const std::string kVersionFile = kVersionDir + "/html.cfg";
// The one parser error a page may have: it starts with its first tag and carries no doctype. Tests
// compare the full error list with this single entry, so any other markup error fails.
const std::string kDoctypeError = "expected-doctype-but-got-start-tag";

// Small enough to trace by hand, yet it covers signed and unsigned ranges, free text and two bit
// fields that share the target iFlags. The order of sections and statements matters: usage texts
// list formats in this order and pages carry params in it.
const std::string kConf =
    "# formats of the tests\n"
    "[ViewServer]\n"
    "width:NUM:640:1>1920\n"
    "height:NUM:480:1>1080\n"
    "iMode:SIG:1:1\n"
    "caUrl:CHR::*\n"
    "iProtocol:SIG:1:1>3\n"
    "iLevel:SIG:-1:-10>10\n"
    "flagLow:BIT:3:0>15:iFlags:0x0F\n"
    "flagHigh:BIT:5:0>15:iFlags:0xF0\n"
    "caText:CHR:default:*\n"
    "[AudioServer]\n"
    "width:NUM:1:*\n"
    "iMode:SIG:2:2\n"
    "[Notice]\n"
    "a:CHR:x:*\n";

// What a ViewServer page holds when only width and height are given. Those two become attributes
// of the object and so are absent here. iFlags is packed from the defaults 3 and 5: 3 in the low
// four bits and 5 in the next four give 0x53. A vector keeps the order, which is compared too.
const Params kDefaults = {{"iMode", "1"},  {"caUrl", ""},      {"iProtocol", "1"},
                          {"iLevel", "-1"}, {"iFlags", "0x53"}, {"caText", "default"}};

// Works on its own copy, so kDefaults stays as it is. Only values of params already present are
// replaced; order and number never change, and a name that isn't there has no effect.
Params with(Params params, const Params &changes)
{
    for (const auto &[name, value] : changes)
        for (auto &p : params)
            if (p.first == name)
                p.second = value;
    return params;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would be found at
    // every position without end.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Usage texts as the tool prints them, for the formats of the configuration.
const std::string kBanner = "VMT2086KR HTML Making Application\n";

// Leaves the banner out, because the general usage prints it once above several function texts
// while the single usages put it directly before this one.
std::string make_usage(const std::vector<std::string> &formats)
{
    std::string s = "Make Parameters :\nUsage: tq7html make\n                -f file-name\n                -c {\n";
    // Every format but the last is followed by " |", so the list depends on order and length:
    // three formats give two separators.
    for (size_t i = 0; i < formats.size(); ++i)
        s += "                    " + formats[i] + (i + 1 < formats.size() ? " |\n" : "\n");
    return s + "                   }\n"
               "                -p parameter={value|[file]}...\n"
               "    -f file-name                   : target file-name\n"
               "    -c html-format                 : target html-name\n"
               "    -p parameter={value|[file]}    : target parameter and value or text-file\n\n"
               "    -t thread-folder-name(option)  : target thread-folder-name\n"
               "\n    The thread folder must exist (the web software makes it); check prunes it.\n"
               "    AudioServer without caConfFile serves this PC only (127.0.0.1, ::1): a camera's\n"
               "    client reaches it only when caConfFile names a server configuration.\n";
}

const std::string kCheckUsage = "Check Parameters :\nUsage: tq7html check\n                -f file-name\n"
                                "                -t thread-folder-name\n";

// Joins both function usages between two rules of dashes. It uses the same helpers as the single
// usages, so a changed option text is corrected in one place.
std::string general_usage(const std::vector<std::string> &formats)
{
    const std::string dashes = std::string(74, '-') + "\n";
    return kBanner + "[usage] : tq7html     [function] [option]\n"
                     "   -H, --help,help    [function]   : Output this application's usage\n"
                     "                                   : Output function usage with [function]\n"
                     "   -V, --version                   : Output this application's version\n"
                     "[function]\n" +
           dashes + make_usage(formats) + kCheckUsage + dashes;
}

// Must name the sections of kConf in file order, since it stands for what the program reads from
// there.
const std::vector<std::string> kFormats = {"ViewServer", "AudioServer", "Notice"};

// Every regular file under root, relative to it.
std::set<std::string> files_under(const std::string &root)
{
    // Directory iteration has no fixed order, hence a sorted set. Folders are left out, so
    // creating one does not count as a change.
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

class Tq7html : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The version file is written only inside the private tmpfs, never the machine's.
        ASSERT_TRUE(tq7html_tree::usr_local_is_private());
        // Reached only when the assertion before it held, because a failed ASSERT leaves SetUp at
        // once. The version file is written anew for each test, so a test may alter or delete it
        // freely.
        std::filesystem::create_directories(kVersionDir);
        write_file(kVersionFile, "ZuPlugInVersion=1,0,0,7\n");
        ASSERT_TRUE(m_tree.ok());
        m_tree.conf(kConf);
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed, so the check is repeated here. Without it
        // a run outside the private mount would delete the machine's own folder.
        if (tq7html_tree::usr_local_is_private())
            std::filesystem::remove_all("/usr/local/tesona");
    }

    // A page of the control: the doctype error alone, the object's fixed attributes.
    void expect_control_page(const std::string &path, const std::string &width, const std::string &height,
                             const Params &params, const std::string &version = "1,0,0,7")
    {
        Page page = parse_page(path);
        EXPECT_EQ(page.errors, std::vector<std::string>{kDoctypeError});
        EXPECT_EQ(page.object_attr("width"), width);
        EXPECT_EQ(page.object_attr("height"), height);
        EXPECT_EQ(page.object_attr("id"), "velmar Control");
        EXPECT_EQ(page.object_attr("classid"), "CLSID:E6593C73-D3E1-4735-81FA-C1212BE9AD81");
        // The version becomes a suffix of the codebase, as in ../ZuPlugIn.cab#Version=1,0,0,7. An
        // empty version means that the whole suffix is missing, not that it ends in an equals
        // sign.
        EXPECT_EQ(page.object_attr("codebase"), "../ZuPlugIn.cab" + (version.empty() ? "" : "#Version=" + version));
        // Compares names, values and order in one step, so a param too many fails just like a
        // wrong value.
        EXPECT_EQ(page.params, params);
    }

    Tree m_tree;
};

// ---------------------------------------------------------------------------------------
// make over page paths and items

struct MakeCase {
    const char *name;
    std::vector<std::string> args;   // "@" stands for the tree's root
    std::string cwd;                 // below the root; empty: app/bin
    int status;
    // Tells apart failures that share status 1: a value outside its conditions, such as iLevel=11,
    // is an "invalid parameter", while one that is no number, such as iProtocol=abc, is an
    // "invalid statement" with the reader's own message ahead of it.
    std::string err;                 // exact standard error, "@" the root
    // Set for malformed command lines, such as a missing -p or an item without a name. A
    // well-formed item with an unknown name or a bad value gets only its message.
    bool usage;                      // the make usage on standard output
    // A bare file name lands in www/html, or in its thread folder with -t. Names starting with ./
    // or ../ are taken from the working directory, and an absolute path is used as given even when
    // -t is present.
    std::string page;                // the page written, below the root; empty: none
    // Shows how items are read. caText=a=b yields "a", as the value stops at the second equals
    // sign. flagHigh=0xA with flagLow=0 packs to 0xa0.
    Params changes;                  // params that differ from the defaults
};

void PrintTo(const MakeCase &c, std::ostream *os) { *os << c.name; }

class Tq7htmlMake : public Tq7html, public ::testing::WithParamInterface<MakeCase> {};

TEST_P(Tq7htmlMake, PathsItemsMessages)
{
    const MakeCase &c = GetParam();
    const std::string root = m_tree.root();
    // t01 exists and t02 is left out on purpose, so that one case can name a thread folder that is
    // not there.
    for (const char *dir : {"/www/html/t01", "/work", "/abs"})
        std::filesystem::create_directories(root + dir);
    // The two value files differ in iProtocol, 3 here and 2 below work, so the value on the page
    // proves which file was read. The quoted text must arrive without its quotes.
    write_file(root + "/p.txt", "# values\niProtocol = 3\ncaText = \"a b\"\n");
    write_file(root + "/work/p.txt", "iProtocol=2\n");
    // Taken after the input files are written and before the program runs, so that whatever is new
    // afterwards comes from the program.
    const std::set<std::string> before = files_under(root);

    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(replace_all(a, "@", root));
    Result r = m_tree.tool(args, c.cwd.empty() ? "" : root + "/" + c.cwd);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, replace_all(c.err, "@", root));
    EXPECT_EQ(r.out, c.usage ? kBanner + make_usage(kFormats) : "");

    std::set<std::string> added;
    // Catches leftovers too: a temporary file that stayed behind would show up beside the page and
    // break the comparison.
    for (const std::string &f : files_under(root))
        if (!before.count(f))
            added.insert(f);
    if (c.page.empty()) {
        // The streamed part is evaluated only if the expectation fails, so begin() is not
        // dereferenced on an empty set.
        EXPECT_TRUE(added.empty()) << *added.begin();
        return;
    }
    EXPECT_EQ(added, std::set<std::string>{c.page});
    expect_control_page(root + "/" + c.page, "640", "480", with(kDefaults, c.changes));
    struct stat st {};
    ASSERT_EQ(stat((root + "/" + c.page).c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the page must have mode 0644; a page that kept the 0600 of a typical temporary file
    // would fail.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "the mode a plain create gives";
}

// Ends with the items of -p, so that further items can simply be appended. The hundred-item test
// also counts on exactly six words standing before the first item.
const std::vector<std::string> kLive = {"make", "-f", "live.html", "-c", "ViewServer", "-p", "width=640", "height=480"};

// Adds items behind width and height. The arguments land after -p and are therefore read as items,
// not as options.
std::vector<std::string> live(std::vector<std::string> more)
{
    std::vector<std::string> args = kLive;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Case names appear in failure reports through PrintTo. "empty_number" shows that an item without
// an equals sign has an empty value, which the check refuses silently, so only the line from make
// appears. "file_missing_key" fails because the value file has no iMode.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tq7htmlMake,
    ::testing::Values(
        MakeCase{"plain", kLive, "", 0, "", false, "www/html/live.html", {}},
        MakeCase{"thread_folder",
                 {"make", "-f", "live.html", "-c", "ViewServer", "-t", "t01", "-p", "width=640", "height=480"},
                 "", 0, "", false, "www/html/t01/live.html", {}},
        MakeCase{"thread_folder_missing",
                 {"make", "-f", "live.html", "-c", "ViewServer", "-t", "t02", "-p", "width=640", "height=480"},
                 "", 1,
                 "ERR:#tq7html:[make]=live.html is busy.\n"
                 "ERR:#tq7html:[make]=folder @/app/bin/../../www/html/t02/ does not exist\n",
                 false, "", {}},
        MakeCase{"absolute",
                 {"make", "-f", "@/abs/page.html", "-c", "ViewServer", "-t", "t01", "-p", "width=640", "height=480"},
                 "", 0, "", false, "abs/page.html", {}},
        MakeCase{"dot_slash",
                 {"make", "-f", "./page.html", "-c", "ViewServer", "-p", "width=640", "height=480"},
                 "work", 0, "", false, "work/page.html", {}},
        MakeCase{"dot_dot_slash",
                 {"make", "-f", "../up.html", "-c", "ViewServer", "-p", "width=640", "height=480"},
                 "work", 0, "", false, "up.html", {}},
        MakeCase{"override", live({"iProtocol=2", "iLevel=-5", "caText=a=b"}), "", 0, "", false,
                 "www/html/live.html", {{"iProtocol", "2"}, {"iLevel", "-5"}, {"caText", "a"}}},
        MakeCase{"bit_fields", live({"flagHigh=0xA", "flagLow=0"}), "", 0, "", false, "www/html/live.html",
                 {{"iFlags", "0xa0"}}},
        MakeCase{"file_absolute", live({"iProtocol=[@/p.txt]", "caText=[@/p.txt]"}), "", 0, "", false,
                 "www/html/live.html", {{"iProtocol", "3"}, {"caText", "a b"}}},
        MakeCase{"file_relative",
                 {"make", "-f", "live.html", "-c", "ViewServer", "-p", "width=640", "height=480", "iProtocol=[p.txt]"},
                 "work", 0, "", false, "www/html/live.html", {{"iProtocol", "2"}}},
        MakeCase{"file_missing_key", live({"iMode=[@/p.txt]"}), "", 1,
                 "ERR:#tq7html:[make_get_value]=invalid file. @/p.txt\n", true, "", {}},
        MakeCase{"unknown_name", live({"foo=1"}), "", 1, "ERR:#tq7html:[make]=invalid parameter name. foo\n", false,
                 "", {}},
        MakeCase{"breaks_condition", live({"iProtocol=7"}), "", 1,
                 "ERR:#tq7html:[make]=invalid parameter. iProtocol=7\n", false, "", {}},
        MakeCase{"signed_range", live({"iLevel=11"}), "", 1, "ERR:#tq7html:[make]=invalid parameter. iLevel=11\n",
                 false, "", {}},
        MakeCase{"not_a_number", live({"iProtocol=abc"}), "", 1,
                 "ERR:#tq7html:[config_check_cond]=invalid value=abc\n"
                 "ERR:#tq7html:[make]=invalid statement. iProtocol=abc\n",
                 false, "", {}},
        MakeCase{"empty_number", live({"iProtocol"}), "", 1, "ERR:#tq7html:[make]=invalid statement. iProtocol=\n",
                 false, "", {}},
        MakeCase{"p_not_last", {"make", "-p", "width=640", "-f", "live.html", "-c", "ViewServer"}, "", 1,
                 "ERR:#tq7html:[make]=invalid parameter name. ViewServer\n", false, "", {}},
        MakeCase{"no_p", {"make", "-f", "live.html", "-c", "ViewServer"}, "", 1, "", true, "", {}},
        MakeCase{"unknown_format", {"make", "-f", "live.html", "-c", "Nope", "-p", "a=1"}, "", 1, "", true, "", {}},
        MakeCase{"unknown_option", {"make", "-f", "live.html", "-x", "1", "-c", "ViewServer", "-p", "a=1"}, "", 1, "",
                 true, "", {}},
        MakeCase{"missing_argument", {"make", "-c", "ViewServer", "-p", "a=1", "-f"}, "", 1, "", true, "", {}},
        MakeCase{"empty_item_name", live({"=1"}), "", 1, "", true, "", {}},
        MakeCase{"long_item_name", live({std::string(32, 'n') + "=1"}), "", 1, "", true, "", {}}));

// Texts that would end an attribute, open an element or start a script come back exactly.
TEST_F(Tq7html, EscapedValuesComeBackExactlyAndAddNoElement)
{
    // Holds both kinds of quotes, both angle brackets and an ampersand, so each character with a
    // meaning in markup is tried inside an attribute value.
    const std::string url = "a\"b<c>d&e'f";
    const std::string text = "</object><script>alert(1)</script>";
    // The version ends up in an attribute as well, so it gets the same treatment as the items.
    write_file(kVersionFile, "ZuPlugInVersion=1\"<&>'\n");
    Result r = m_tree.tool(live({"caUrl=" + url, "caText=" + text}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = m_tree.root() + "/www/html/live.html";
    expect_control_page(path, "640", "480", with(kDefaults, {{"caUrl", url}, {"caText", text}}), "1\"<&>'");
    Page page = parse_page(path);
    EXPECT_EQ(page.title, "ViewServer");
    // The complete list of elements in page order, with one param per default added below. If the
    // script text were read as markup, an additional element would break the comparison.
    std::vector<std::string> elements = {"html", "head", "meta", "meta", "meta", "meta", "title", "body", "object"};
    elements.insert(elements.end(), kDefaults.size(), "param");
    EXPECT_EQ(page.elements, elements);
}

TEST_F(Tq7html, WithoutVersionFileThePageHasNoVersion)
{
    std::filesystem::remove(kVersionFile);
    Result r = m_tree.tool(kLive);
    EXPECT_EQ(r.status, 0);
    // A missing version file is reported but does not fail the make: the status stays 0 and the
    // page is written without the suffix.
    EXPECT_EQ(r.err, "ERR:#tq7html:[make_server_html]=invalid file. " + kVersionFile + "\n");
    expect_control_page(m_tree.root() + "/www/html/live.html", "640", "480", kDefaults, "");
}

TEST_F(Tq7html, OtherFormatWritesTheNoticeAlone)
{
    Result r = m_tree.tool({"make", "-f", "n.html", "-c", "Notice", "-p", "a=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(m_tree.root() + "/www/html/n.html");
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("<!--", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 4), "-->\n");
    // The first end of a comment is also the last thing on the page, before the newline. An
    // earlier one would close the comment and leave the rest as visible text.
    EXPECT_EQ(text.find("-->"), text.size() - 4);
    EXPECT_TRUE(parse_page(m_tree.root() + "/www/html/n.html").object.empty());
}

// A make that fails leaves the page made before byte for byte, and no temporary file.
TEST_F(Tq7html, FailedMakeLeavesThePreviousPage)
{
    // The page is made with a value other than the default, so a later run that rewrote it with
    // defaults would be noticed.
    ASSERT_EQ(m_tree.tool(live({"iProtocol=2"})).status, 0);
    const std::string path = m_tree.root() + "/www/html/live.html";
    const std::string before = read_file(path);
    // A folder in the place of a page. The arguments of that run are valid, so it fails only when
    // the page is to be put in place, the latest point tried here.
    std::filesystem::create_directories(m_tree.root() + "/www/html/sub");
    const std::set<std::string> files = files_under(m_tree.root());

    struct Failure {
        std::vector<std::string> args;
        std::string err;
    };
    // The entries fail at different stages: while the items are checked for the format, by an
    // unknown name, by a value out of range, and when the file is written.
    const Failure failures[] = {
        {{"make", "-f", "live.html", "-c", "AudioServer", "-p", "width=2"}, "ERR:#tq7html:[make]=invalid parameter.\n"},
        {live({"foo=1"}), "ERR:#tq7html:[make]=invalid parameter name. foo\n"},
        {live({"iProtocol=4"}), "ERR:#tq7html:[make]=invalid parameter. iProtocol=4\n"},
        {{"make", "-f", "sub", "-c", "ViewServer", "-p", "width=1", "height=1"},
         "ERR:#tq7html:[make]=sub is busy.\nERR:#tq7html:[make]=" + m_tree.web() + "sub: Is a directory\n"},
    };
    // All runs share one tree, and each is compared with the state before the first, so damage
    // done by one also shows in those after it.
    for (const Failure &f : failures) {
        Result r = m_tree.tool(f.args);
        EXPECT_EQ(r.status, 1) << f.err;
        EXPECT_EQ(r.err, f.err);
        EXPECT_EQ(read_file(path), before) << f.err;
        EXPECT_EQ(files_under(m_tree.root()), files) << f.err;
    }
}

TEST_F(Tq7html, HundredItemsFitTheHundredAndFirstIsRefused)
{
    std::vector<std::string> args = kLive;
    // The six words before the items are not counted. kLive brings two items, so 98 more are added
    // to reach a hundred; the next one is refused with the usage.
    while (args.size() - 6 < 100)
        args.push_back("caText=x");
    Result r = m_tree.tool(args);
    EXPECT_EQ(r.status, 0) << r.err;   // an item given again: the first one counts
    args.push_back("caText=x");
    r = m_tree.tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + make_usage(kFormats));
}

// -t names one folder inside the web folder, for make and for check alike.
TEST_F(Tq7html, ThreadFolderIsOneName)
{
    std::filesystem::create_directories(m_tree.root() + "/www/html/t01");
    for (const std::string &bad : {std::string(""), std::string("a/b"), std::string("."), std::string(".."),
                                   std::string("../t01"), std::string(32, 't')}) {
        // Each bad name goes through both commands, and both answer with their usage. The name is
        // thus refused for its form, not because a folder could not be found.
        Result r = m_tree.tool({"make", "-f", "x.html", "-c", "ViewServer", "-t", bad, "-p", "width=1", "height=1"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, kBanner + make_usage(kFormats)) << bad;
        r = m_tree.tool({"check", "-f", "x.html", "-t", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, kBanner + kCheckUsage) << bad;
    }
    EXPECT_EQ(files_under(m_tree.root() + "/www"), std::set<std::string>{});
    // With 31 characters the name is of valid length. It passes the form check and fails later
    // with the missing-folder message, which places the limit between 31 and 32.
    Result r = m_tree.tool({"make", "-f", "x.html", "-c", "ViewServer", "-t", std::string(31, 't'), "-p",
                            "width=1", "height=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERR:#tq7html:[make]=x.html is busy.\nERR:#tq7html:[make]=folder " + m_tree.web() +
                         std::string(31, 't') + "/ does not exist\n");   // a valid name; the folder is not there
}

// ---------------------------------------------------------------------------------------
// check

class Tq7htmlCheck : public Tq7html {
protected:
    void SetUp() override
    {
        // The base part must come first: it checks the private mount and prepares the tree in
        // which the folder is made.
        Tq7html::SetUp();
        m_folder = m_tree.root() + "/www/html/t01/";
        std::filesystem::create_directories(m_folder);
        // 25 pages whose access order differs from their name order, and files that are not
        // pages, read longer ago than any page.
        for (int i = 0; i < 25; ++i) {
            // 7 and 25 have no common factor, so i * 7 modulo 25 takes each value from 0 to 24
            // once: p0, p7, p14, p21, p3 and so on. Sorting by name therefore gives a different
            // order from sorting by access time.
            const std::string name = "p" + std::to_string((i * 7) % 25) + ".html";
            touch(name, 1000000 + i * 10);
            m_by_age.push_back(name);
        }
        touch("old.htm", 100);
        touch("old.html.bak", 200);
        touch("html", 300);
    }
    // Gives a file a chosen access time and one fixed modification time shared by all. Pruning by
    // modification time would find no order here. The times are set after the write, because
    // writing changes them.
    void touch(const std::string &name, time_t atime) const
    {
        write_file(m_folder + name, "x");
        const timespec times[2] = {{atime, 0}, {2000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (m_folder + name).c_str(), times, 0), 0);
    }
    std::set<std::string> left() const { return files_under(m_folder); }

    std::string m_folder;
    std::vector<std::string> m_by_age;   // oldest first
};

// With 25 pages present and the wanted one missing, the six read longest ago go and 19 remain.
TEST_F(Tq7htmlCheck, DeletesTheLeastRecentlyReadPagesDownToNineteen)
{
    Result r = m_tree.tool({"check", "-f", "missing.html", "-t", "t01"});
    EXPECT_EQ(r.status, 0);
    std::string expect;
    const std::string shown = m_tree.web() + "t01/";
    // The program prints no newline after a deleted path, so the entries follow each other
    // directly.
    for (int i = 0; i < 6; ++i)
        expect += "delete file:" + shown + m_by_age[i];
    EXPECT_EQ(r.out, expect);
    EXPECT_EQ(r.err, "");
    std::set<std::string> kept(m_by_age.begin() + 6, m_by_age.end());
    // These three have older access times than any page. That they survive shows that only names
    // ending in .html are considered.
    kept.insert({"old.htm", "old.html.bak", "html"});
    EXPECT_EQ(left(), kept);
}

TEST_F(Tq7htmlCheck, PagePresentOrAbsoluteOrFolderMissing)
{
    const std::set<std::string> all = left();
    // The named page exists, so nothing is pruned although the folder holds more than 19 pages.
    Result r = m_tree.tool({"check", "-f", m_by_age[24], "-t", "t01"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(left(), all);

    r = m_tree.tool({"check", "-f", m_tree.root() + "/none.html", "-t", "t01"});
    // An absolute page path is refused by check even with a valid thread folder, and without any
    // text on standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(left(), all);

    // A folder that is not there is a failure, and the reason is said.
    r = m_tree.tool({"check", "-f", "missing.html", "-t", "t09"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR OPEN DIR " + m_tree.web() + "t09/\n");
    EXPECT_EQ(r.err, "ERR:#tq7html:[check]=" + m_tree.web() + "t09/: No such file or directory\n");
    EXPECT_EQ(left(), all);
}

// A page that cannot be deleted (the folder made read-only by a bind mount of this
// namespace) ends the pruning with status 1.
TEST_F(Tq7htmlCheck, FailedDeleteIsAnError)
{
    ASSERT_EQ(mount(m_folder.c_str(), m_folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    // A bind mount does not take the read-only flag when it is created; it needs this second call
    // that remounts it.
    ASSERT_EQ(mount(nullptr, m_folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    Result r = m_tree.tool({"check", "-f", "missing.html", "-t", "t01"});
    // Undone before the expectations, so that the tree can be removed whatever they find.
    // MNT_DETACH works even if something still uses the folder.
    umount2(m_folder.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1);
    // Only the oldest page is named: the first failed delete ends the run, and the error text
    // follows on the same line.
    EXPECT_EQ(r.out, "delete file:" + m_tree.web() + "t01/" + m_by_age[0] + "delete file error\n");
    // 25 pages and the three other files.
    EXPECT_EQ(left().size(), 28u);
}

// ---------------------------------------------------------------------------------------
// help, usage, version

struct TextCase {
    std::vector<std::string> args;
    int status;
    std::string out;
};

class Tq7htmlTexts : public Tq7html, public ::testing::WithParamInterface<TextCase> {};

TEST_P(Tq7htmlTexts, ExactOutput)
{
    Result r = m_tree.tool(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    // Usage goes to standard output even when the status is 1, so standard error stays empty in
    // every row.
    EXPECT_EQ(r.err, "");
}

// Has to stand below kFormats and kBanner, which it reads while it is being initialised.
const std::string kGeneral = general_usage(kFormats);
const std::string kVersion = "tq7html 2.0.1\nPage maker of the camera's web pages for the browser control.\n";

// The same text can come with either status. Asking for help on nothing or on a known function
// gives 0; an unknown function, or a word too many, shows the general usage with 1. A known
// function with wrong options shows its own usage with 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, Tq7htmlTexts,
    ::testing::Values(TextCase{{}, 0, kGeneral}, TextCase{{"help"}, 0, kGeneral}, TextCase{{"-H"}, 0, kGeneral},
                      TextCase{{"--help"}, 0, kGeneral}, TextCase{{"help", "make"}, 0, kBanner + make_usage(kFormats)},
                      TextCase{{"help", "check"}, 0, kBanner + kCheckUsage}, TextCase{{"help", "help"}, 1, kGeneral},
                      TextCase{{"help", "make", "check"}, 1, kGeneral}, TextCase{{"help", "nope"}, 1, kGeneral},
                      TextCase{{"-V"}, 0, kVersion}, TextCase{{"--version"}, 0, kVersion},
                      TextCase{{"-V", "-H"}, 1, kGeneral}, TextCase{{"--verbose"}, 1, kGeneral},
                      TextCase{{"nope"}, 1, kGeneral}, TextCase{{"make"}, 1, kBanner + make_usage(kFormats)},
                      TextCase{{"check", "-f", "x.html"}, 1, kBanner + kCheckUsage},
                      TextCase{{"check", "-t", "t01", "-f", "x.html", "extra"}, 1, kBanner + kCheckUsage}));

TEST_F(Tq7html, TwentyFirstSectionIsNeitherListedNorMade)
{
    std::string conf;
    std::vector<std::string> listed;
    for (int i = 1; i <= 21; ++i) {
        conf += "[S" + std::to_string(i) + "]\na:CHR:x:*\n";
        if (i <= 20)
            listed.push_back("S" + std::to_string(i));
    }
    // Replaces the configuration written in SetUp, so the usage must list these sections instead
    // of kFormats.
    m_tree.conf(conf);
    Result r = m_tree.tool({"help", "make"});
    EXPECT_EQ(r.out, kBanner + make_usage(listed));
    r = m_tree.tool({"make", "-f", "s.html", "-c", "S21", "-p", "a=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + make_usage(listed));
    // The last section inside the limit can still be made, so the refusal of S21 is due to its
    // position and not to its contents.
    EXPECT_EQ(m_tree.tool({"make", "-f", "s.html", "-c", "S20", "-p", "a=1"}).status, 0);
}

TEST_F(Tq7html, BrokenConfigurationEndsMake)
{
    m_tree.conf("[ViewServer]\nwidth:NUM:0:1>1920\n");
    Result r = m_tree.tool(kLive);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERR:#tq7html:[config_get_attr]=condition error of default-value\n"
                     "ERR:#tq7html:[config_get_attr]=invalid config-file [line:2]={width:NUM:0:1>1920}\n"
                     "ERR:#tq7html:[make]=configuration file acquisition failure.\n");
    EXPECT_FALSE(std::filesystem::exists(m_tree.root() + "/www/html/live.html"));
}

// ---------------------------------------------------------------------------------------
// The shipped configuration: every param of the control's records, in record order.

TEST_F(Tq7html, ShippedConfigurationCarriesEveryParamInRecordOrder)
{
    // SetUp has already written the test configuration under this name, hence the permission to
    // overwrite. QC_SOURCE_DIR must be defined by the build.
    std::filesystem::copy_file(std::string(QC_SOURCE_DIR) + "/conf/tq7html.conf", m_tree.root() + "/conf/tq7html.conf",
                               std::filesystem::copy_options::overwrite_existing);
    // The order is part of the check. A param that is added, removed or moved in the shipped
    // configuration needs the same change here.
    const std::vector<std::string> viewer = {
        "iMode", "caSourceAddress", "caUrl", "iProtocol", "iRtpRecvBufSize", "iFrameDeleteTime", "iFixedDelayTime",
        "iVideoPlayThreshold", "iAudioPlayThreshold", "iIntelliDisplayThreshold", "iPlayMode", "iVideoDecoderThread",
        "iIpv6McastHopLimit", "iRtpMtu", "iIpAddressFamily", "iNicNumber", "caConfFile", "iIntelliStringSize",
        "iOdLineWidth", "iFdLineWidth", "iOdArrowLineWidth", "caOdColor", "caFdColor", "caTaColor", "iSnapShotButton",
        "caSnapShotPath", "iRecordButton", "caRecordPath", "caRecordFile", "iVideoPlayInfoStringSize",
        "iMessageBoxLevel", "iIntelliMinUpdateInterval", "iDummyAudioOutput"};
    const std::vector<std::string> server = {
        "iMode", "caSourceAddress4", "caMulticastAddress4", "caSourceAddress6", "caMulticastAddress6",
        "caSdpSessionName", "caSdpUserName", "caSdpEmailAddress", "caSdpPhoneNumber", "iUnicastPortMin",
        "iUnicastPortMax", "iMulticastPortMin", "iMulticastPortMax", "iTtl", "iSessionTimeout", "caRtspServerPort",
        "caHttpServerPort", "iRtspSessionMax", "iRtpMtu", "iIpAddressFamily", "iNicNumber", "caConfFile",
        "iMessageBoxLevel"};
    struct Kind {
        const char *format;
        const std::vector<std::string> &names;
        const char *mode;
    };
    // Both formats run the same check: the params must match the list, and the first one, iMode,
    // must be 1 for ViewServer and 2 for AudioServer.
    for (const Kind &k : {Kind{"ViewServer", viewer, "1"}, Kind{"AudioServer", server, "2"}}) {
        const std::string file = std::string(k.format) + ".html";
        Result r = m_tree.tool({"make", "-f", file, "-c", k.format, "-p", "width=320", "height=240"});
        ASSERT_EQ(r.status, 0) << r.err;
        Page page = parse_page(m_tree.root() + "/www/html/" + file);
        EXPECT_EQ(page.errors, std::vector<std::string>{kDoctypeError});
        EXPECT_EQ(page.object_attr("width"), "320");
        std::vector<std::string> names;
        for (const auto &p : page.params)
            names.push_back(p.first);
        EXPECT_EQ(names, k.names) << k.format;
        // Stops the test before the first param is indexed, as EXPECT_EQ above lets it continue
        // even with an empty list.
        ASSERT_FALSE(page.params.empty());
        EXPECT_EQ(page.params[0].second, k.mode);
    }
    // The camera's URL comes as an item; ':' cannot stand in a default.
    Result r = m_tree.tool(live({"caUrl=rtsp://192.0.2.10:8554/unicast/h264:h264.par", "iProtocol=2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Page page = parse_page(m_tree.root() + "/www/html/live.html");
    // Guards the two accesses below, which reach up to index 3.
    ASSERT_GE(page.params.size(), 4u);
    EXPECT_EQ(page.params[2], (std::pair<std::string, std::string>{"caUrl", "rtsp://192.0.2.10:8554/unicast/h264:h264.par"}));
    EXPECT_EQ(page.params[3], (std::pair<std::string, std::string>{"iProtocol", "2"}));
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The tests must be started inside the callback, so that they and the programs they launch see
    // the private /usr/local. Arguments of the test library have been taken out of argv by then.
    // The outcome of the tests is returned as the exit status.
    return tq7html_tree::run_in_private_usr_local(argc, argv, [] { return RUN_ALL_TESTS(); });
}
