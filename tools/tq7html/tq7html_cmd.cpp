// The page maker's commands (help, make, check), their usage texts and the command table.
// Single-threaded: one command per process.
#include "tq7html_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "tq7_param.h"
#include "tq7html_config.h"

namespace {

constexpr const char *kProgram = "tq7html";
constexpr const char *kVersion = "2.0.1";
constexpr const char *kVersionNotice = "Page maker of the camera's web pages for the browser control.";
constexpr const char *kBanner = "VMT2086KR HTML Making Application\n";
constexpr int kFileSize = 1024;     // target file name, terminator included
constexpr int kPruneLimit = 20;     // a thread folder keeps fewer pages than this
constexpr const char *kNotice =
    "<!--\n"
    "  This page was written by tq7html, the camera's page maker.\n"
    "  Changes made here by hand are lost when the page is made again.\n"
    "-->";

struct make_item {
    char name[CONFIG_NAME_SIZE];
    char value[CONFIG_VALUE_SIZE];
};

// The work record of one command, allocated zero-filled.
struct tq7html_work {
    char file[kFileSize];
    char format[CONFIG_NAME_SIZE];
    int item_count;
    make_item items[TQ7HTML_ITEM_MAX];
    int attr_count;
    config_attr attrs[CONFIG_ATTR_MAX];
    char thread[CONFIG_NAME_SIZE];
};

struct output_entry {
    char name[CONFIG_NAME_SIZE];
    char value[CONFIG_VALUE_SIZE];
};

struct tq7html_function {
    char name[32];
    int id;
    int (*operation)(int argc, char **argv);
    void (*usage)();
};

void make_usage();
void check_usage();

const tq7html_function kFunctions[] = {
    {"help", TQ7HTML_HELP, tq7html_help_operate, nullptr},
    {"make", TQ7HTML_MAKE, make_operate, make_usage},
    {"check", TQ7HTML_CHECK, check_operate, check_usage},
    {"", TQ7HTML_END, nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------
// Usage and version texts

void make_usage()
{
    std::printf("Make Parameters :\n");
    std::printf("Usage: %s %s\n", kProgram, "make");
    std::printf("                -f file-name\n");
    std::printf("                -c {\n");
    char names[CONFIG_FORMAT_MAX][CONFIG_NAME_SIZE] = {};
    int count = config_get_format(names, CONFIG_FORMAT_MAX);
    for (int i = 0; i < count; ++i)
        std::printf("                    %s%s", names[i], i + 1 < count ? " |\n" : "\n");
    std::printf("                   }\n");
    std::printf("                -p parameter={value|[file]}...\n");
    std::printf("    -f file-name                   : target file-name\n");
    std::printf("    -c html-format                 : target html-name\n");
    std::printf("    -p parameter={value|[file]}    : target parameter and value or text-file\n\n");
    std::printf("    -t thread-folder-name(option)  : target thread-folder-name\n");
    // What the pages cannot say for themselves: where their files go, and the talk-back
    // server's reach with its defaults.
    std::printf("\n    The thread folder must exist (the web software makes it); check prunes it.\n");
    std::printf("    AudioServer without caConfFile serves this PC only (127.0.0.1, ::1): a camera's\n");
    std::printf("    client reaches it only when caConfFile names a server configuration.\n");
}

void check_usage()
{
    std::printf("Check Parameters :\n");
    std::printf("Usage: %s %s\n", kProgram, "check");
    std::printf("                -f file-name\n");
    std::printf("                -t thread-folder-name\n");
}

void general_usage()
{
    const std::string dashes(74, '-');
    std::printf("%s", kBanner);
    std::printf("[usage] : %s     [function] [option]\n", kProgram);
    std::printf("   -H, --help,help    [function]   : Output this application's usage\n");
    std::printf("                                   : Output function usage with [function]\n");
    std::printf("   -V, --version                   : Output this application's version\n");
    std::printf("[function]\n");
    std::printf("%s\n", dashes.c_str());
    for (const tq7html_function &f : kFunctions)
        if (f.usage != nullptr)
            f.usage();
    std::printf("%s\n", dashes.c_str());
}

void print_version()
{
    std::printf("%s %s\n", kProgram, kVersion);
    std::printf("%s\n", kVersionNotice);
}

// A command's usage alone: the banner, then the usage. Returns the failure status.
int command_usage(void (*usage)())
{
    std::printf("%s", kBanner);
    usage();
    return 1;
}

// ---------------------------------------------------------------------------------------
// Command line

// Reads the options of argv[first..argc): letters of `letters`, each with an argument,
// attached ("-fx") or the next word. Options end at the first word that is not one or after
// "--". Calls on_option(letter, argument) for each; on_option returns false to refuse it.
// The index of the first word left over, or -1 for an unknown letter, a missing argument or
// a refused option.
template <typename F>
int parse_options(int argc, char **argv, int first, const char *letters, F on_option)
{
    int i = first;
    while (i < argc) {
        const char *word = argv[i];
        if (word[0] != '-' || word[1] == '\0')
            break;
        if (std::strcmp(word, "--") == 0)
            return i + 1;
        const char letter = word[1];
        if (std::strchr(letters, letter) == nullptr)
            return -1;
        const char *argument = nullptr;
        if (word[2] != '\0') {
            argument = word + 2;
        } else if (i + 1 < argc) {
            argument = argv[++i];
        } else {
            return -1;
        }
        if (!on_option(letter, argument))
            return -1;
        ++i;
    }
    return i;
}

bool copy_text(char *out, size_t size, const char *text, size_t min_len)
{
    size_t len = std::strlen(text);
    if (len < min_len || len >= size)
        return false;
    std::memcpy(out, text, len + 1);
    return true;
}

// A thread folder is one folder name: check deletes files there, so it must not lead out.
bool set_thread(tq7html_work *work, const char *text)
{
    if (std::strchr(text, '/') != nullptr || std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0)
        return false;
    return copy_text(work->thread, sizeof(work->thread), text, 1);
}

bool is_explicit_path(const char *name)
{
    return name[0] == '/' || std::strncmp(name, "./", 2) == 0 || std::strncmp(name, "../", 3) == 0;
}

// The page's path and its folder (ending in '/'; empty for a file name used as given).
bool page_path(const tq7html_work *work, std::string *path, std::string *folder)
{
    folder->clear();
    if (is_explicit_path(work->file)) {
        *path = work->file;
        return true;
    }
    // The web folder is the entry "html" of ../../www/ beside the program.
    char web[JT_PARA_PATH_MAX];
    if (jt_para_get_path("html", web, "../../www/") != 0)
        return false;
    *folder = std::string(web) + "/";
    if (work->thread[0] != '\0')
        *folder += std::string(work->thread) + "/";
    *path = *folder + work->file;
    return true;
}

// Splits one item word into name and value; a [file] value is read from that file.
bool make_get_value(const char *word, make_item *item)
{
    if (std::strlen(word) >= CONFIG_VALUE_SIZE)
        return false;
    const char *equal = std::strchr(word, '=');
    const size_t name_len = equal != nullptr ? static_cast<size_t>(equal - word) : std::strlen(word);
    if (name_len < 1 || name_len >= sizeof(item->name))
        return false;
    std::memcpy(item->name, word, name_len);
    item->name[name_len] = '\0';
    std::string value;
    if (equal != nullptr) {
        const char *end = std::strchr(equal + 1, '=');
        value.assign(equal + 1, end != nullptr ? end : equal + 1 + std::strlen(equal + 1));
    }
    if (value.size() >= 3 && value.front() == '[' && value.back() == ']') {
        const std::string name = value.substr(1, value.size() - 2);
        const std::string file = name[0] == '/' ? name : "./" + name;
        if (jt_para_read_char_ascii(item->value, item->name, file.c_str()) != 1) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid file. %s\n", "make_get_value", file.c_str());
            return false;
        }
        return true;
    }
    std::snprintf(item->value, sizeof(item->value), "%s", value.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------
// Page writer

std::string html_escape(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += *p; break;
        }
    }
    return out;
}

const output_entry *find_entry(const output_entry *list, int count, const char *name)
{
    for (int i = 0; i < count; ++i)
        if (std::strcmp(list[i].name, name) == 0)
            return &list[i];
    return nullptr;
}

bool is_control_format(const char *format)
{
    return std::strcmp(format, "ViewServer") == 0 || std::strcmp(format, "AudioServer") == 0;
}

// The control's object element with one param per entry but width and height.
void make_server_html(std::string *page, const char *format, const output_entry *list, int count)
{
    *page += "<html>\n<head>\n<meta http-equiv=\"Pragma\" content=\"no-cache\">\n"
             "<meta http-equiv=\"Cache-Control\" content=\"no-cache\">\n"
             "<meta http-equiv=\"Expires\" content=\"-1\">\n"
             "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\"/>\n";
    *page += "<title>" + html_escape(format) + "</title>\n</head>\n<body>\n";
    *page += "<object width=\"" + html_escape(find_entry(list, count, "width")->value) + "\" height=\"" +
             html_escape(find_entry(list, count, "height")->value) +
             "\" ID=\"velmar Control\" CLASSID=\"CLSID:E6593C73-D3E1-4735-81FA-C1212BE9AD81\" "
             "codebase=\"../ZuPlugIn.cab";
    char version[JT_PARA_VALUE_MAX] = {};
    if (jt_para_read_char_ascii(version, TQ7HTML_VERSION_KEY, TQ7HTML_VERSION_FILE) == 1)
        *page += "#Version=" + html_escape(version);
    else
        std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid file. %s\n", "make_server_html", TQ7HTML_VERSION_FILE);
    *page += "\">\n";
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(list[i].name, "width") == 0 || std::strcmp(list[i].name, "height") == 0)
            continue;
        *page += "<param name=\"" + html_escape(list[i].name) + "\" value=\"" + html_escape(list[i].value) + "\">\n";
    }
    *page += "</object>\n</body>\n</html>\n\n";
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes text as path: a temporary file in the same folder, renamed over path, so a reader
// sees the old page or the new one whole and a failure leaves the old page as it was.
bool write_page(const std::string &path, const std::string &text)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temp = folder + (slash == std::string::npos ? "/" : "") + ".tq7html.XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const mode_t mask = umask(0);   // the page gets the mode a plain create would give it
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, text);
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

// Steps 4 and 5 of make: every attribute's value, checked, into the output list.
// 0, or 1 after its message.
int make_values(const tq7html_work *work, output_entry *list, int *count)
{
    int used = 0;
    *count = 0;
    for (int a = 0; a < work->attr_count; ++a) {
        const config_attr &attr = work->attrs[a];
        const char *value = attr.def;
        for (int i = 0; i < work->item_count; ++i) {
            if (std::strcmp(work->items[i].name, attr.name) == 0) {
                value = work->items[i].value;
                ++used;
                break;
            }
        }
        int check = config_check_cond(attr.type, attr.cond, attr.cond_count, value);
        if (check <= 0) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid %s. %s=%s\n", "make", check == 0 ? "parameter" : "statement",
                         attr.name, value);
            return 1;
        }
        if (config_get_type(attr.type) != DATATYPE_BIT) {
            std::snprintf(list[*count].name, CONFIG_NAME_SIZE, "%s", attr.name);
            std::snprintf(list[*count].value, CONFIG_VALUE_SIZE, "%s", value);
            ++*count;
            continue;
        }
        output_entry *target = const_cast<output_entry *>(find_entry(list, *count, attr.target));
        if (target == nullptr) {
            target = &list[(*count)++];
            std::snprintf(target->name, CONFIG_NAME_SIZE, "%s", attr.target);
        }
        if (config_set_mask_value(value, attr.mask, target->value) != 0) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid statement. %s=%s\n", "make", attr.name, value);
            return 1;
        }
    }
    if (used == work->item_count)
        return 0;
    for (int i = 0; i < work->item_count; ++i) {
        bool known = false;
        for (int a = 0; a < work->attr_count && !known; ++a)
            known = std::strcmp(work->items[i].name, work->attrs[a].name) == 0;
        if (!known) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid parameter name. %s\n", "make", work->items[i].name);
            return 1;
        }
    }
    return 0;   // an item given twice: the first one counts
}

std::unique_ptr<tq7html_work> new_work(const char *command)
{
    std::unique_ptr<tq7html_work> work(new (std::nothrow) tq7html_work());
    if (!work)
        std::fprintf(stderr, "ERR:#tq7html:[%s]=memory acquisition failure.\n", command);
    return work;
}

// Reads the command line of make into work; false when the usage is due.
bool make_getopt(int argc, char **argv, tq7html_work *work)
{
    bool items_given = false;
    int left = parse_options(argc, argv, 1, "fcpt", [&](char letter, const char *argument) {
        switch (letter) {
        case 'f': return copy_text(work->file, sizeof(work->file), argument, 1);
        case 'c':
            return copy_text(work->format, sizeof(work->format), argument, 1) && config_check_format(argument) == 1;
        case 't': return set_thread(work, argument);
        default: items_given = true; return true;   // -p: its argument is the first item
        }
    });
    if (left < 0 || !items_given || work->file[0] == '\0' || work->format[0] == '\0')
        return false;
    // -p comes last: the items are the word before the first one left over and all after it.
    for (int i = left - 1; i < argc; ++i) {
        if (work->item_count == TQ7HTML_ITEM_MAX || !make_get_value(argv[i], &work->items[work->item_count]))
            return false;
        ++work->item_count;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Folder pruning

enum class count_result { ok, no_folder, no_stat };

// The number of .html files in folder and the one read longest ago (for equal times the
// later one in the listing). Anything but ok comes after an "ERROR ..." line.
count_result count_pages(const std::string &folder, int *count, std::string *oldest)
{
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        const int error = errno;
        std::printf("ERROR OPEN DIR %s\n", folder.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "ERR:#tq7html:[%s]=%s: %s\n", "check", folder.c_str(), std::strerror(error));
        return count_result::no_folder;
    }
    *count = 0;
    oldest->clear();
    timespec oldest_time{};
    count_result result = count_result::ok;
    while (dirent *entry = readdir(dir)) {
        const char *dot = std::strrchr(entry->d_name, '.');
        if (dot == nullptr || std::strcmp(dot + 1, "html") != 0)
            continue;
        const std::string path = folder + entry->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            std::printf("ERROR OPEN FILE STAT %s\n", path.c_str());
            result = count_result::no_stat;
            break;
        }
        if (!S_ISREG(st.st_mode))
            continue;   // only page files are deleted, never a folder or a link
        ++*count;
        const timespec &t = st.st_atim;
        if (oldest->empty() || t.tv_sec < oldest_time.tv_sec ||
            (t.tv_sec == oldest_time.tv_sec && t.tv_nsec <= oldest_time.tv_nsec)) {
            *oldest = path;
            oldest_time = t;
        }
    }
    closedir(dir);
    return result;
}

// 0, or 1 when the folder cannot be opened (a missing folder is a failure, not an empty one)
// or a page cannot be deleted. A page that cannot be examined ends the pruning with 0.
int prune_folder(const std::string &folder)
{
    int count = 0;
    std::string oldest;
    count_result result = count_pages(folder, &count, &oldest);
    if (result != count_result::ok)
        return result == count_result::no_folder;
    // Each round deletes one file, so the first count bounds the rounds.
    for (int rounds = count; count >= kPruneLimit && rounds > 0; --rounds) {
        std::printf("delete file:%s", oldest.c_str());
        if (unlink(oldest.c_str()) != 0) {
            std::printf("delete file error\n");
            return 1;
        }
        result = count_pages(folder, &count, &oldest);
        if (result != count_result::ok)
            return result == count_result::no_folder;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Commands

int tq7html_help_operate(int argc, char **argv)
{
    if (argc == 1) {
        general_usage();
        return 0;
    }
    if (argc == 2) {
        for (const tq7html_function &f : kFunctions) {
            if (f.usage != nullptr && std::strcmp(argv[1], f.name) == 0) {
                command_usage(f.usage);
                return 0;
            }
        }
    }
    general_usage();
    return 1;
}

int make_operate(int argc, char **argv)
{
    std::unique_ptr<tq7html_work> work = new_work("make");
    if (!work)
        return 1;
    if (!make_getopt(argc, argv, work.get()))
        return command_usage(make_usage);
    if (config_get_attr(work->format, work->attrs, &work->attr_count) != 0) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=configuration file acquisition failure.\n", "make");
        return 1;
    }
    std::unique_ptr<output_entry[]> list(new (std::nothrow) output_entry[work->attr_count + 1]());
    if (!list) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=memory acquisition failure.\n", "make");
        return 1;
    }
    int count = 0;
    if (make_values(work.get(), list.get(), &count) != 0)
        return 1;
    std::string path, folder;
    if (!page_path(work.get(), &path, &folder)) {
        std::fprintf(stderr, "ERR:#tq7html:[%s]=%s is busy.\n", "make", work->file);
        return 1;
    }
    std::string page = std::string(kNotice) + "\n";
    if (is_control_format(work->format)) {
        // The object needs exactly one width and one height; checked before any file is touched.
        int widths = 0, heights = 0;
        for (int i = 0; i < count; ++i) {
            widths += std::strcmp(list[i].name, "width") == 0;
            heights += std::strcmp(list[i].name, "height") == 0;
        }
        if (widths != 1 || heights != 1) {
            std::fprintf(stderr, "ERR:#tq7html:[%s]=invalid parameter.\n", "make");
            return 1;
        }
        make_server_html(&page, work->format, list.get(), count);
    }
    if (!write_page(path, page)) {
        const int error = errno;
        std::fprintf(stderr, "ERR:#tq7html:[%s]=%s is busy.\n", "make", work->file);
        const size_t slash = path.rfind('/');
        if (error == ENOENT && slash != std::string::npos)
            std::fprintf(stderr, "ERR:#tq7html:[%s]=folder %s does not exist\n", "make", path.substr(0, slash + 1).c_str());
        else
            std::fprintf(stderr, "ERR:#tq7html:[%s]=%s: %s\n", "make", path.c_str(), std::strerror(error));
        return 1;
    }
    return 0;
}

int check_operate(int argc, char **argv)
{
    std::unique_ptr<tq7html_work> work = new_work("check");
    if (!work)
        return 1;
    int left = parse_options(argc, argv, 1, "ft", [&](char letter, const char *argument) {
        return letter == 'f' ? copy_text(work->file, sizeof(work->file), argument, 1) : set_thread(work.get(), argument);
    });
    if (left != argc || work->file[0] == '\0' || work->thread[0] == '\0')
        return command_usage(check_usage);
    std::string path, folder;
    if (!page_path(work.get(), &path, &folder))
        return 1;
    if (access(path.c_str(), F_OK) == 0)
        return 0;
    if (folder.empty())
        return 1;
    return prune_folder(folder);
}

int tq7html_main(int argc, char **argv)
{
    if (argc < 2) {
        general_usage();
        return 0;
    }
    for (const tq7html_function &f : kFunctions)
        if (f.operation != nullptr && std::strcmp(argv[1], f.name) == 0)
            return f.operation(argc - 1, argv + 1);
    if (argc == 2 && (std::strcmp(argv[1], "-H") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        general_usage();
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        print_version();
        return 0;
    }
    general_usage();
    return 1;
}
