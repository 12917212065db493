// tq7regrw_preload - LD_PRELOAD stand-in for the camera's register driver "/dev/tq7_regrw",
// which lies outside this system and does not exist on a PC. It serves open, ioctl and close
// of that path over a register file, and makes nanosleep, clock_nanosleep (relative),
// usleep and sleep virtual: they return at once and move a virtual clock, so a program that
// polls registers once a second runs a scripted minute in milliseconds.
//
// Driver contract served: ioctl 0xC0046502 reads and 0x40046501 writes one register through
// an 8-byte record {uint32 address; uint32 value}; other requests fail with EINVAL.
//
// Environment:
//   TQ7REGRW_SCRIPT  file of lines "<virtual ms> <action> [args]" (numbers in C notation):
//                      input <addr> <value>     reads give value from now on; writes are
//                                               logged but do not change it (an input pin)
//                      set <addr> <value>       the register holds value (writes change it)
//                      readfail <addr> <count>  the next count reads of addr fail (EIO)
//                      term                     SIGTERM to the process
//                    Actions run when the virtual clock reaches their time (time 0 ones at
//                    the open). Without a term the process gets SIGTERM after 24 virtual
//                    hours (with a line saying so), so a forgotten line cannot leave it
//                    spinning. Empty lines and comments ('#' to the end of a line) are skipped; a script
//                    that cannot be read or a line of another form ends the process with
//                    status 2 and a line on standard error naming the file and line.
//   TQ7REGRW_LOG     file that receives "<virtual ms> W 0x<addr> 0x<value>" per write.
// Registers nobody set read 0. One mutex guards everything; the program may be threaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr char kDevice[] = "/dev/tq7_regrw";
constexpr unsigned long kIoctlRead = 0xC0046502UL;
constexpr unsigned long kIoctlWrite = 0x40046501UL;
constexpr int64_t kVirtualLimitMs = 24LL * 3600 * 1000;

struct RegRecord {
    uint32_t ulAddress;
    uint32_t ulValue;
};
static_assert(sizeof(RegRecord) == 8, "driver record is 8 bytes");

struct Action {
    int64_t llAtMs;
    std::string sVerb;
    uint32_t ulAddr;
    uint32_t ulValue;
};

struct State {
    std::mutex mtx;
    bool bLoaded = false;
    std::vector<Action> vActions;   // in time order, not yet run
    std::map<uint32_t, uint32_t> mRegs;
    std::map<uint32_t, bool> mInputs;
    std::map<uint32_t, uint32_t> mReadFails;
    std::vector<int> vDevFds;
    int64_t llNowUs = 0;
    int iLogFd = -1;
    bool bTerm = false;
};

State &state()
{
    static State *pState = new State;   // never destroyed: calls may come during exit
    return *pState;
}

template <typename F>
F real(const char *pcName)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, pcName));
}

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

// A whole number in C notation (base 0) filling the text.
bool parse_number(const char *pcText, long long *pllOut)
{
    char *pcEnd = nullptr;
    errno = 0;
    *pllOut = strtoll(pcText, &pcEnd, 0);
    return pcText[0] != '\0' && pcEnd != pcText && *pcEnd == '\0' && errno == 0;
}

// One script line into an action; false when it is not one of the forms above.
bool parse_action(const char *pcLine, Action *pstOut)
{
    char acAt[32] = {}, acVerb[32] = {}, acA[32] = {}, acB[32] = {}, acMore[2] = {};
    const int n = sscanf(pcLine, "%31s %31s %31s %31s %1s", acAt, acVerb, acA, acB, acMore);
    long long llAt = 0, llA = 0, llB = 0;
    if (n < 2 || !parse_number(acAt, &llAt) || llAt < 0) {
        return false;
    }
    const std::string sVerb = acVerb;
    if (sVerb == "term") {
        *pstOut = Action {llAt, sVerb, 0, 0};
        return n == 2;
    }
    if ((sVerb != "input" && sVerb != "set" && sVerb != "readfail") || n != 4 || !parse_number(acA, &llA) ||
        !parse_number(acB, &llB) || llA < 0 || llA > 0xFFFFFFFFLL || llB < 0 || llB > 0xFFFFFFFFLL) {
        return false;
    }
    *pstOut = Action {llAt, sVerb, static_cast<uint32_t>(llA), static_cast<uint32_t>(llB)};
    return true;
}

// A script that cannot be read or holds a line of no known form would leave the program
// running on registers that read 0 until the 24-hour stop, with nothing said: say what is
// wrong and end the program (status 2).
[[noreturn]] void script_fail(const char *pcFormat, const char *pcA, const char *pcB)
{
    fprintf(stderr, "tq7regrw: ");
    fprintf(stderr, pcFormat, pcA, pcB);
    fprintf(stderr, "\n");
    fflush(stderr);
    _exit(2);
}

void load_locked(State &st)
{
    if (st.bLoaded) {
        return;
    }
    st.bLoaded = true;
    if (const char *pcLog = getenv("TQ7REGRW_LOG")) {
        st.iLogFd = real<OpenFn>("open")(pcLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const char *pcScript = getenv("TQ7REGRW_SCRIPT");
    if (pcScript == nullptr) {
        return;
    }
    FILE *fp = fopen(pcScript, "re");
    if (fp == nullptr) {
        script_fail("cannot read the script %s (TQ7REGRW_SCRIPT): %s", pcScript, strerror(errno));
    }
    char acLine[256];
    int iLine = 0;
    while (fgets(acLine, sizeof(acLine), fp) != nullptr) {
        ++iLine;
        // A '#' starts a comment, on a line of its own or after an action.
        acLine[strcspn(acLine, "#\r\n")] = '\0';
        const char *pcStart = acLine + strspn(acLine, " \t");
        if (pcStart[0] == '\0' || pcStart[0] == '#') {
            continue;
        }
        Action a {};
        if (!parse_action(pcStart, &a)) {
            const std::string sWhere = std::string(pcScript) + " line " + std::to_string(iLine);
            fclose(fp);
            script_fail("%s: \"%s\" is none of \"<ms> input|set|readfail <addr> <value>\" and \"<ms> term\"",
                        sWhere.c_str(), pcStart);
        }
        st.vActions.push_back(a);
    }
    fclose(fp);
    std::stable_sort(st.vActions.begin(), st.vActions.end(),
                     [](const Action &a, const Action &b) { return a.llAtMs < b.llAtMs; });
}

// Runs the actions due at the virtual time; true when the process is to be ended.
bool run_due_locked(State &st)
{
    const int64_t llNowMs = st.llNowUs / 1000;
    size_t i = 0;
    for (; i < st.vActions.size() && st.vActions[i].llAtMs <= llNowMs; ++i) {
        const Action &a = st.vActions[i];
        if (a.sVerb == "input") {
            st.mRegs[a.ulAddr] = a.ulValue;
            st.mInputs[a.ulAddr] = true;
        } else if (a.sVerb == "set") {
            st.mRegs[a.ulAddr] = a.ulValue;
            st.mInputs.erase(a.ulAddr);
        } else if (a.sVerb == "readfail") {
            st.mReadFails[a.ulAddr] = a.ulValue;
        } else if (a.sVerb == "term") {
            st.bTerm = true;
        }
    }
    st.vActions.erase(st.vActions.begin(), st.vActions.begin() + static_cast<long>(i));
    if (!st.bTerm && llNowMs >= kVirtualLimitMs) {
        st.bTerm = true;
        fprintf(stderr, "tq7regrw: 24 virtual hours passed without a \"term\" line in TQ7REGRW_SCRIPT: SIGTERM\n");
        fflush(stderr);
    }
    return st.bTerm;
}

void advance(int64_t llUs)
{
    State &st = state();
    bool bEnd = false;
    {
        std::lock_guard<std::mutex> lk(st.mtx);
        load_locked(st);
        st.llNowUs += std::max<int64_t>(llUs, 0);
        bEnd = run_due_locked(st);
    }
    if (bEnd) {
        raise(SIGTERM);
    }
}

int64_t timespec_us(const struct timespec *pts)
{
    return static_cast<int64_t>(pts->tv_sec) * 1000000 + pts->tv_nsec / 1000;
}

bool is_dev_locked(State &st, int iFd)
{
    return std::find(st.vDevFds.begin(), st.vDevFds.end(), iFd) != st.vDevFds.end();
}

int open_device()
{
    State &st = state();
    std::lock_guard<std::mutex> lk(st.mtx);
    load_locked(st);
    run_due_locked(st);
    // A real descriptor keeps the number unique and makes close and dup behave.
    const int iFd = real<OpenFn>("open")("/dev/null", O_RDWR | O_CLOEXEC);
    if (iFd >= 0) {
        st.vDevFds.push_back(iFd);
    }
    return iFd;
}

int serve_ioctl(unsigned long ulRequest, void *pvArg)
{
    State &st = state();
    std::lock_guard<std::mutex> lk(st.mtx);
    auto *pRec = static_cast<RegRecord *>(pvArg);
    if (pRec == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (ulRequest == kIoctlRead) {
        auto it = st.mReadFails.find(pRec->ulAddress);
        if (it != st.mReadFails.end() && it->second > 0) {
            --it->second;
            errno = EIO;
            return -1;
        }
        auto reg = st.mRegs.find(pRec->ulAddress);
        pRec->ulValue = reg == st.mRegs.end() ? 0 : reg->second;
        return 0;
    }
    if (ulRequest == kIoctlWrite) {
        if (st.iLogFd >= 0) {
            char acLine[80];
            const int n = snprintf(acLine, sizeof(acLine), "%lld W 0x%08X 0x%X\n", static_cast<long long>(st.llNowUs / 1000),
                                   pRec->ulAddress, pRec->ulValue);
            if (write(st.iLogFd, acLine, static_cast<size_t>(n)) != n) {
                // The log is the test's evidence; a short write shows up as a missing line.
            }
        }
        if (st.mInputs.find(pRec->ulAddress) == st.mInputs.end()) {
            st.mRegs[pRec->ulAddress] = pRec->ulValue;
        }
        return 0;
    }
    errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" {

int open(const char *pcPath, int iFlags, ...)
{
    mode_t mode = 0;
    if (iFlags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, iFlags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (strcmp(pcPath, kDevice) == 0) {
        return open_device();
    }
    return real<OpenFn>("open")(pcPath, iFlags, mode);
}

int open64(const char *pcPath, int iFlags, ...)
{
    mode_t mode = 0;
    if (iFlags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, iFlags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (strcmp(pcPath, kDevice) == 0) {
        return open_device();
    }
    return real<OpenFn>("open64")(pcPath, iFlags, mode);
}

int openat(int iDir, const char *pcPath, int iFlags, ...)
{
    mode_t mode = 0;
    if (iFlags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, iFlags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (strcmp(pcPath, kDevice) == 0) {
        return open_device();
    }
    return real<OpenatFn>("openat")(iDir, pcPath, iFlags, mode);
}

int close(int iFd)
{
    {
        State &st = state();
        std::lock_guard<std::mutex> lk(st.mtx);
        st.vDevFds.erase(std::remove(st.vDevFds.begin(), st.vDevFds.end(), iFd), st.vDevFds.end());
    }
    return real<CloseFn>("close")(iFd);
}

int ioctl(int iFd, unsigned long ulRequest, ...)
{
    va_list ap;
    va_start(ap, ulRequest);
    void *pvArg = va_arg(ap, void *);
    va_end(ap);
    bool bDev = false;
    {
        State &st = state();
        std::lock_guard<std::mutex> lk(st.mtx);
        bDev = is_dev_locked(st, iFd);
    }
    if (bDev) {
        return serve_ioctl(ulRequest, pvArg);
    }
    return real<IoctlFn>("ioctl")(iFd, ulRequest, pvArg);
}

int nanosleep(const struct timespec *pstReq, struct timespec *pstRem)
{
    if (pstReq == nullptr || pstReq->tv_nsec < 0 || pstReq->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    advance(timespec_us(pstReq));
    if (pstRem != nullptr) {
        *pstRem = timespec {0, 0};
    }
    return 0;
}

int clock_nanosleep(clockid_t clk, int iFlags, const struct timespec *pstReq, struct timespec *pstRem)
{
    if (pstReq == nullptr || pstReq->tv_nsec < 0 || pstReq->tv_nsec >= 1000000000) {
        return EINVAL;
    }
    // An absolute wake-up time belongs to a real clock; it passes at once here.
    if ((iFlags & TIMER_ABSTIME) == 0) {
        advance(timespec_us(pstReq));
    }
    (void)clk;
    if (pstRem != nullptr) {
        *pstRem = timespec {0, 0};
    }
    return 0;
}

int usleep(useconds_t uUs)
{
    advance(uUs);
    return 0;
}

unsigned int sleep(unsigned int uSeconds)
{
    advance(static_cast<int64_t>(uSeconds) * 1000000);
    return 0;
}

}  // extern "C"
