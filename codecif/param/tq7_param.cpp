// libtq7param: reads and writes tq7_param_file key=value files, resolves parameter-file names
// to paths, and gives the per-file marker lock and the process-wide set lock.
//
// Called from any thread of server, client and the tools. No lock of its own: the only
// process-wide data are the test settings (program directory, set-lock path, poll hook),
// written before other threads start and guarded by g_settings_mutex. Exclusion between
// processes: marker lock first, set lock inside it.
#include "tq7_param.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLineMax = 1024;              // a longer line is read as several lines
constexpr time_t kStaleSeconds = 10;        // a marker lock older than this is taken over
constexpr useconds_t kPollMicros = 10000;   // marker-lock poll
constexpr const char *kLockSuffix = ".lock";

std::mutex g_settings_mutex;
std::string g_program_dir;                  // guarded by g_settings_mutex; empty: /proc/self/exe
std::string g_set_lock_path = JT_PARA_SET_LOCK_PATH;
void (*g_poll_hook)(void) = nullptr;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool is_explicit_path(const char *name)
{
    return name[0] == '/' || starts_with(name, "./") || starts_with(name, "../");
}

// The program directory with its trailing '/'; false when it cannot be known.
bool program_dir(std::string &dir)
{
    {
        std::lock_guard<std::mutex> lk(g_settings_mutex);
        if (!g_program_dir.empty()) {
            dir = g_program_dir;
            return true;
        }
    }
    char buf[JT_PARA_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0 || n >= (ssize_t)sizeof(buf) - 1)
        return false;   // unreadable, or possibly cut: no guess at a directory
    buf[n] = '\0';
    char *slash = std::strrchr(buf, '/');
    if (slash == nullptr)
        return false;
    slash[1] = '\0';
    dir = buf;
    return true;
}

// Removes every blank from s in place.
void strip_blanks(char *s)
{
    char *out = s;
    for (char *in = s; *in != '\0'; ++in)
        if (!is_blank(*in))
            *out++ = *in;
    *out = '\0';
}

// Splits the next '='-separated token off *cursor the way strtok does (leading '=' skipped,
// a run of '=' is one separator). Null when no token is left.
char *next_token(char **cursor)
{
    char *p = *cursor;
    while (*p == '=')
        ++p;
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *start = p;
    while (*p != '\0' && *p != '=')
        ++p;
    if (*p == '=')
        *p++ = '\0';
    *cursor = p;
    return start;
}

// Turns the raw value text into the value: the text between the quotes when its first and
// last non-blank characters are two double quotes, otherwise the text without blanks.
void clean_value(char *value)
{
    char *first = value;
    while (*first != '\0' && is_blank(*first))
        ++first;
    char *last = value + std::strlen(value);
    while (last > first && is_blank(last[-1]))
        --last;
    if (last - first >= 2 && *first == '"' && last[-1] == '"') {
        size_t len = (size_t)(last - first - 2);
        std::memmove(value, first + 1, len);
        value[len] = '\0';
        return;
    }
    strip_blanks(value);
}

int resolve_codec_path(const char *name, std::string &path)
{
    char buf[JT_PARA_PATH_MAX];
    if (jt_para_get_path(name, buf, JT_PARA_CODEC_DIR) != 0)
        return -1;
    path = buf;
    return 0;
}

// The value of key in file name: 1 found (value holds it), 0 absent, -1 error.
int read_value(char *value, const char *key, const char *name)
{
    std::string path;
    if (resolve_codec_path(name, path) != 0)
        return -1;
    FILE *fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::printf("#libtq7param:[read]=file not found\n");
        std::fflush(stdout);
        return -1;
    }
    char line[kLineMax];
    int result = 0;
    while (std::fgets(line, sizeof(line), fp) != nullptr) {
        char *cursor = line;
        char *line_key = next_token(&cursor);
        if (line_key == nullptr)
            continue;
        strip_blanks(line_key);
        if (line_key[0] == '\0' || line_key[0] == '#')
            continue;
        if (std::strcmp(line_key, key) != 0)
            continue;
        char *line_value = next_token(&cursor);
        if (line_value != nullptr)
            clean_value(line_value);
        if (line_value == nullptr || line_value[0] == '\0') {
            std::printf("ERR:#libtq7param:[read]=invalid parameter\n");
            std::fflush(stdout);
            result = -1;
        } else {
            std::snprintf(value, JT_PARA_VALUE_MAX, "%s", line_value);
            result = 1;
        }
        break;   // the first line with the key decides
    }
    std::fclose(fp);
    return result;
}

// Reads key as an unsigned number no larger than max.
int read_unsigned(unsigned long max, unsigned long *out, const char *key, const char *name)
{
    if (out == nullptr || key == nullptr || name == nullptr)
        return -1;
    char text[JT_PARA_VALUE_MAX];
    int rc = read_value(text, key, name);
    if (rc != 1)
        return rc;
    errno = 0;
    unsigned long long v = std::strtoull(text, nullptr, 0);
    // A leading '-' wraps in strtoull; on 64-bit that lands far outside 32 bits and fails.
    if (errno == ERANGE || v > max)
        return -1;
    *out = (unsigned long)v;
    return 1;
}

int read_signed(long min, long max, long *out, const char *key, const char *name)
{
    if (out == nullptr || key == nullptr || name == nullptr)
        return -1;
    char text[JT_PARA_VALUE_MAX];
    int rc = read_value(text, key, name);
    if (rc != 1)
        return rc;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 0);
    if (errno == ERANGE || v < min || v > max)
        return -1;
    *out = (long)v;
    return 1;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends one line to the resolved file.
int append_line(const char *name, const char *text)
{
    std::string path;
    if (resolve_codec_path(name, path) != 0)
        return -1;
    FILE *fp = std::fopen(path.c_str(), "a");
    if (fp == nullptr)
        return -1;
    int ok = std::fprintf(fp, "%s\n", text) >= 0;
    ok = (std::fclose(fp) == 0) && ok;
    return ok ? 0 : -1;
}

// Takes a stale marker lock over: only the waiter that holds the file's flock and still finds
// it stale wins, and it dates the file now so that the others see a fresh lock.
bool take_over_stale(const char *path, const struct stat &seen)
{
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool won = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now_st, path_st;
        time_t now = time(nullptr);
        if (fstat(fd, &now_st) == 0 && lstat(path, &path_st) == 0 && now_st.st_ino == seen.st_ino &&
            path_st.st_ino == now_st.st_ino && path_st.st_dev == now_st.st_dev &&
            (now_st.st_mtime > now || now - now_st.st_mtime > kStaleSeconds)) {
            won = ftruncate(fd, 0) == 0 && pwrite(fd, "lock\n", 5, 0) == 5 && futimens(fd, nullptr) == 0;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return won;
}

}  // namespace

extern "C" {

int jt_para_check_name(const char *pcName)
{
    if (pcName == nullptr || pcName[0] == '\0' || pcName[0] == '.')
        return -1;
    size_t len = 0;
    for (const char *p = pcName; *p != '\0'; ++p, ++len) {
        unsigned char c = (unsigned char)*p;
        if (len >= JT_PARA_NAME_MAX)
            return -1;
        if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '_' && c != '-')
            return -1;
    }
    return 0;
}

int jt_para_get_path(const char *pcName, char *pcPath, const char *pcSubdir)
{
    if (pcName == nullptr || pcPath == nullptr || pcSubdir == nullptr)
        return -1;
    std::string path;
    if (is_explicit_path(pcName)) {
        path = pcName;
    } else {
        if (jt_para_check_name(pcName) != 0)
            return -1;
        if (!program_dir(path))
            return -1;
        path += pcSubdir;
        path += pcName;
    }
    if (path.size() >= JT_PARA_PATH_MAX)
        return -1;   // cutting could drop a ".lock" suffix or name another file
    std::memcpy(pcPath, path.c_str(), path.size() + 1);
    return 0;
}

int jt_para_lock(const char *pcName)
{
    if (pcName == nullptr)
        return -1;
    std::string lock_name = std::string(pcName) + kLockSuffix;
    std::string path;
    if (resolve_codec_path(lock_name.c_str(), path) != 0)
        return -1;
    void (*hook)(void);
    {
        std::lock_guard<std::mutex> lk(g_settings_mutex);
        hook = g_poll_hook;
    }
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool ok = write(fd, "lock\n", 5) == 5;
            ok = (close(fd) == 0) && ok;
            if (!ok) {
                unlink(path.c_str());
                return -1;
            }
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;   // deleted between the two looks: try again at once
            return -1;
        }
        time_t now = time(nullptr);
        if (st.st_mtime > now || now - st.st_mtime > kStaleSeconds) {
            if (!S_ISREG(st.st_mode))
                return -1;
            if (take_over_stale(path.c_str(), st))
                return 0;
        }
        if (hook != nullptr)
            hook();
        usleep(kPollMicros);
    }
}

int jt_para_unlock(const char *pcName)
{
    if (pcName == nullptr)
        return -1;
    std::string lock_name = std::string(pcName) + kLockSuffix;
    std::string path;
    if (resolve_codec_path(lock_name.c_str(), path) != 0)
        return -1;
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

int jt_para_read_char_ascii(char *pcValue, const char *pcKey, const char *pcName)
{
    if (pcValue == nullptr || pcKey == nullptr || pcName == nullptr)
        return -1;
    return read_value(pcValue, pcKey, pcName);
}

int jt_para_read_char_bin(uint8_t *pucBytes, const char *pcKey, const char *pcName, uint32_t *pulLength)
{
    if (pucBytes == nullptr || pcKey == nullptr || pcName == nullptr || pulLength == nullptr)
        return -1;
    uint32_t capacity = *pulLength;
    std::memset(pucBytes, 0, capacity);
    *pulLength = 0;
    char text[JT_PARA_VALUE_MAX];
    int rc = read_value(text, pcKey, pcName);
    if (rc != 1)
        return rc;
    size_t pairs = std::strlen(text) / 2;
    if (capacity < pairs)
        return -1;
    if (pairs > JT_PARA_BIN_MAX)
        pairs = JT_PARA_BIN_MAX;
    for (size_t i = 0; i < pairs; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        pucBytes[i] = (hi < 0 || lo < 0) ? 0 : (uint8_t)(hi << 4 | lo);
    }
    *pulLength = (uint32_t)pairs;
    return 1;
}

int jt_para_read_uchar(uint8_t *pucValue, const char *pcKey, const char *pcName)
{
    unsigned long v;
    int rc = read_unsigned(UINT8_MAX, pucValue ? &v : nullptr, pcKey, pcName);
    if (rc == 1)
        *pucValue = (uint8_t)v;
    return rc;
}

int jt_para_read_ushort(uint16_t *pusValue, const char *pcKey, const char *pcName)
{
    unsigned long v;
    int rc = read_unsigned(UINT16_MAX, pusValue ? &v : nullptr, pcKey, pcName);
    if (rc == 1)
        *pusValue = (uint16_t)v;
    return rc;
}

int jt_para_read_ulong(uint32_t *pulValue, const char *pcKey, const char *pcName)
{
    unsigned long v;
    int rc = read_unsigned(UINT32_MAX, pulValue ? &v : nullptr, pcKey, pcName);
    if (rc == 1)
        *pulValue = (uint32_t)v;
    return rc;
}

int jt_para_read_uint(uint32_t *puiValue, const char *pcKey, const char *pcName)
{
    return jt_para_read_ulong(puiValue, pcKey, pcName);
}

int jt_para_read_char(int8_t *pcValue, const char *pcKey, const char *pcName)
{
    long v;
    int rc = read_signed(INT8_MIN, INT8_MAX, pcValue ? &v : nullptr, pcKey, pcName);
    if (rc == 1)
        *pcValue = (int8_t)v;
    return rc;
}

int jt_para_read_short(int16_t *psValue, const char *pcKey, const char *pcName)
{
    long v;
    int rc = read_signed(INT16_MIN, INT16_MAX, psValue ? &v : nullptr, pcKey, pcName);
    if (rc == 1)
        *psValue = (int16_t)v;
    return rc;
}

int jt_para_read_long(int32_t *plValue, const char *pcKey, const char *pcName)
{
    long v;
    int rc = read_signed(INT32_MIN, INT32_MAX, plValue ? &v : nullptr, pcKey, pcName);
    if (rc == 1)
        *plValue = (int32_t)v;
    return rc;
}

int jt_para_read_int(int32_t *piValue, const char *pcKey, const char *pcName)
{
    return jt_para_read_long(piValue, pcKey, pcName);
}

int jt_para_write_char(const char *pcValue, const char *pcKey, const char *pcName)
{
    if (pcValue == nullptr || pcKey == nullptr || pcName == nullptr)
        return -1;
    return append_line(pcName, (std::string(pcKey) + "=" + pcValue).c_str());
}

int jt_para_write_hex(unsigned long ulNumber, const char *pcKey, const char *pcName)
{
    if (pcKey == nullptr || pcName == nullptr)
        return -1;
    char num[32];
    std::snprintf(num, sizeof(num), "=0x%lx", ulNumber);
    return append_line(pcName, (std::string(pcKey) + num).c_str());
}

int jt_para_write_dec(long lNumber, const char *pcKey, const char *pcName)
{
    if (pcKey == nullptr || pcName == nullptr)
        return -1;
    char num[32];
    std::snprintf(num, sizeof(num), "=%ld", lNumber);
    return append_line(pcName, (std::string(pcKey) + num).c_str());
}

int jt_para_write_rem(const char *pcText, const char *pcName)
{
    if (pcText == nullptr || pcName == nullptr)
        return -1;
    std::string line = pcText[0] == '#' ? std::string(pcText) : std::string("# ") + pcText;
    return append_line(pcName, line.c_str());
}

int jt_para_delete(const char *pcName)
{
    std::string path;
    if (pcName == nullptr || resolve_codec_path(pcName, path) != 0)
        return -1;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

int jt_para_rename(const char *pcOldName, const char *pcNewName)
{
    std::string from, to;
    if (pcOldName == nullptr || pcNewName == nullptr || resolve_codec_path(pcOldName, from) != 0 ||
        resolve_codec_path(pcNewName, to) != 0)
        return -1;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int jt_para_set_lock(void)
{
    std::string path = jt_para_set_lock_path();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -2;
    }
    return fd;
}

void jt_para_set_unlock(int iFd)
{
    if (iFd < 0)
        return;
    flock(iFd, LOCK_UN);
    close(iFd);
}

const char *jt_para_set_lock_path(void)
{
    // The text lives as long as the setting; tests change it only while no read runs.
    std::lock_guard<std::mutex> lk(g_settings_mutex);
    return g_set_lock_path.c_str();
}

void jt_para_set_program_dir(const char *pcDir)
{
    std::lock_guard<std::mutex> lk(g_settings_mutex);
    g_program_dir = pcDir != nullptr ? pcDir : "";
}

void jt_para_set_set_lock_path(const char *pcPath)
{
    std::lock_guard<std::mutex> lk(g_settings_mutex);
    g_set_lock_path = pcPath != nullptr ? pcPath : JT_PARA_SET_LOCK_PATH;
}

void jt_para_set_lock_poll_hook(void (*pfHook)(void))
{
    std::lock_guard<std::mutex> lk(g_settings_mutex);
    g_poll_hook = pfHook;
}

}  // extern "C"
