// corelink in the guest, against hwsim's co-processor (fragment handshake, echo, scripted
// fragments and asserts, a real interrupt): byte-exact round trips, poll, signals, malformed
// fragments, an assert target that has exited, exclusive open, and unload during an interrupt
// storm.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "boot_case.h"
#include "corelink_public.h"

namespace {

const char *const kParams = "/sys/module/hwsim/parameters/";

// Deadlines use the monotonic clock, which setting the wall clock does not move.
double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The text goes out in a single write, and a short one counts as failure. Without O_CREAT a
// missing parameter file is an error too, for example when hwsim is not loaded.
bool write_text(const std::string &strPath, const std::string &str)
{
    const int iFd = open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (iFd < 0)
        return false;
    const bool bOk = write(iFd, str.data(), str.size()) == (ssize_t)str.size();
    close(iFd);
    return bOk;
}

// Gives 0 when the file cannot be read, which a caller cannot tell from a real 0. Base 0 lets
// strtoul take decimal and 0x numbers.
unsigned long read_param(const char *pcName)
{
    char ac[64] = {};
    const int iFd = open((std::string(kParams) + pcName).c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
        return 0;
    const ssize_t n = read(iFd, ac, sizeof(ac) - 1);
    close(iFd);
    return n > 0 ? strtoul(ac, nullptr, 0) : 0;
}

// Events for the co-processor to send to the host (see hwsim_mailbox.c).
bool script(const std::string &str) { return write_text(std::string(kParams) + "mbox_script", str); }

// Reads in the guest's settings and helper functions first, so strLine can use them. The exit
// status of strLine decides the result.
bool shell(const std::string &strLine)
{
    const std::string strCmd = ". /hw.conf; . /boot_lib.sh; " + strLine;
    return system(strCmd.c_str()) == 0;
}

// Holds the device open for one scope. A failed open leaves iFd at -1 and errno set, which the
// cases check themselves. The device admits one opener, so a Dev must be gone before the next one
// can succeed.
struct Dev {
    int iFd = open(MAILBOX_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    ~Dev()
    {
        if (iFd >= 0)
            close(iFd);
    }
    // Returns all the events poll reported, error bits included, so callers mask out the one they
    // want. A timeout and a failed poll both give 0.
    short wait(short sEvents, int iMs) const
    {
        pollfd p{iFd, sEvents, 0};
        return poll(&p, 1, iMs) == 1 ? p.revents : 0;
    }
    // The next message, waited for up to 5 s: its size, or -errno.
    ssize_t receive(void *pv, size_t n) const
    {
        if ((wait(POLLIN, 5000) & POLLIN) == 0)
            return -ETIMEDOUT;
        const ssize_t r = read(iFd, pv, n);
        return r >= 0 ? r : -errno;
    }
};

// The kernel log from now on: the text of each "corelink: " line, in order.
struct Kmsg {
    // Non-blocking, so that the inner loop of wait_for ends once the log has been drained.
    int iFd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::vector<std::string> vecLines;
    // Skips what is already logged. A case must therefore create its Kmsg before it triggers the
    // event whose line it waits for.
    Kmsg() { lseek(iFd, 0, SEEK_END); }
    ~Kmsg() { close(iFd); }
    // Reads until strLine has been logged; false after 5 s.
    bool wait_for(const std::string &strLine)
    {
        // Lines are kept across calls, so one that was read earlier satisfies the wait at once. A
        // drain also collects whatever was logged after the awaited line.
        const double dEnd = now_s() + 5;
        for (;;) {
            for (const std::string &str : vecLines)
                if (str == strLine)
                    return true;
            const double dLeft = dEnd - now_s();
            if (dLeft <= 0)
                return false;
            pollfd p{iFd, POLLIN, 0};
            // The added millisecond keeps a remainder below 1 ms from becoming a timeout of 0 and
            // a busy loop.
            if (poll(&p, 1, (int)(dLeft * 1000) + 1) != 1)
                continue;
            char ac[2048];
            // Each read returns one record. EPIPE means that records were overwritten before they
            // were read; the next read carries on with the oldest one left, so the loop does not
            // stop there.
            for (ssize_t n; (n = read(iFd, ac, sizeof(ac) - 1)) > 0 || (n < 0 && errno == EPIPE);) {
                if (n <= 0)
                    continue;
                ac[n] = '\0';
                // A record is a prefix, a semicolon, the text and a newline, possibly followed by
                // further lines. The 10 is the length of "corelink: ", and strcspn cuts the text
                // at the first newline.
                const char *pcText = strchr(ac, ';');
                if (pcText != nullptr && strncmp(pcText + 1, "corelink: ", 10) == 0)
                    vecLines.emplace_back(pcText + 1, strcspn(pcText + 1, "\n"));
            }
        }
    }
};

// Signals blocked on this thread for the case, so that they wait for sigtimedwait.
struct Blocked {
    sigset_t set{}, old{};
    explicit Blocked(std::initializer_list<int> sigs)
    {
        sigemptyset(&set);
        for (int s : sigs)
            sigaddset(&set, s);
        // Changes the calling thread's mask only. Threads started later inherit it, but one
        // already running with these signals open could still take them.
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~Blocked()
    {
        const timespec ts{0, 0};
        // Takes whatever is still pending before the old mask returns; a leftover SIGUSR1 would
        // otherwise be delivered then, and its default action ends the process.
        while (sigtimedwait(&set, nullptr, &ts) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    // Returns the signal's number, or -1 after iSeconds. The signal must already be blocked, or it
    // would be delivered instead of waiting here.
    static int wait(int iSig, int iSeconds)
    {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, iSig);
        const timespec ts{iSeconds, 0};
        return sigtimedwait(&one, nullptr, &ts);
    }
};

BOOT_CASE(corelink_round_trips_are_byte_exact)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    const std::vector<uint8_t> vecDirty(1024, 0xFF);
    std::vector<uint8_t> vecBack(1024);
    // 63, 64 and 65 lie around the 64-byte fragment limit, 5 needs padding, and 1024 fills the
    // whole buffer.
    for (size_t uSize : {4, 5, 63, 64, 65, 1020, 1024}) {
        // The message before leaves 0xFF wherever old bytes could end up in the padding.
        BOOT_CHECK_EQ(write(d.iFd, vecDirty.data(), vecDirty.size()), 1024);
        BOOT_CHECK_EQ(d.receive(vecBack.data(), vecBack.size()), 1024);
        std::vector<uint8_t> vecMsg(uSize);
        for (size_t i = 0; i < uSize; i++)
            vecMsg[i] = (uint8_t)(i * 13 + uSize);
        // Messages travel in whole 32-bit words and write reports the padded size: 5 becomes 8, 65
        // becomes 68, and 64 stays 64.
        const ssize_t nRounded = (ssize_t)((uSize + 3) & ~(size_t)3);
        BOOT_CHECK_EQ(write(d.iFd, vecMsg.data(), uSize), nRounded);
        // 0xEE differs from the zero padding and from the 0xFF of the message before, so bytes
        // that the read did not fill stand out.
        std::fill(vecBack.begin(), vecBack.end(), 0xEE);
        BOOT_CHECK_EQ(d.receive(vecBack.data(), vecBack.size()), nRounded);
        // The expected padding is zero. For size 5 that is 5, 18, 31, 44, 57, 0, 0, 0.
        vecMsg.resize((size_t)nRounded, 0);
        vecBack.resize((size_t)nRounded);
        // Records the failure without returning, so the remaining sizes are tried as well.
        if (vecBack != vecMsg)
            boot::fail(__FILE__, __LINE__, "echo of " + std::to_string(uSize) + " bytes differs");
        vecBack.resize(1024);
    }
}

BOOT_CASE(corelink_poll_wakes_a_waiting_reader)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    std::atomic<pid_t> tid{0};
    std::atomic<short> revents{-1};
    std::thread th([&] {
        // The kernel's thread id is what names the directory under /proc/self/task.
        tid = (pid_t)syscall(SYS_gettid);
        pollfd p{d.iFd, POLLIN | POLLRDNORM, 0};
        revents = poll(&p, 1, 10000) == 1 ? p.revents : 0;
    });
    // Write only once the reader sleeps in poll.
    bool bAsleep = false;
    for (const double dEnd = now_s() + 5; !bAsleep && now_s() < dEnd;) {
        char acPath[64], acStat[256] = {};
        snprintf(acPath, sizeof(acPath), "/proc/self/task/%d/stat", (int)tid.load());
        const int iFd = tid != 0 ? open(acPath, O_RDONLY | O_CLOEXEC) : -1;
        if (iFd >= 0) {
            const ssize_t n = read(iFd, acStat, sizeof(acStat) - 1);
            close(iFd);
            // The state letter follows the command name in brackets. The name may itself contain a
            // bracket, so the last one is searched for; pc[2] steps over it and the blank.
            const char *pc = n > 0 ? strrchr(acStat, ')') : nullptr;
            bAsleep = pc != nullptr && pc[2] == 'S';
        }
        if (!bAsleep)
            sched_yield();
    }
    const uint32_t aul[2] = {0x600DCAFE, 7};
    const double dStart = now_s();
    const ssize_t n = write(d.iFd, aul, sizeof(aul));
    // Joined before the first check below, because a failing check returns and destroying a
    // joinable std::thread terminates the process.
    th.join();
    const double dWoken = now_s() - dStart;
    BOOT_CHECK(bAsleep);
    BOOT_CHECK_EQ(n, 8);
    BOOT_CHECK_EQ(revents.load(), (short)(POLLIN | POLLRDNORM));
    // The reader's poll would time out after 10 s, so less than 5 s shows that the echo woke it.
    BOOT_CHECK(dWoken < 5);
    uint32_t aulBack[2] = {};
    BOOT_CHECK_EQ(read(d.iFd, aulBack, sizeof(aulBack)), 8);
    BOOT_CHECK(aulBack[0] == aul[0] && aulBack[1] == aul[1]);
    // A writer waits in poll for the end of a running send the same way.
    std::vector<uint8_t> vecMsg(1024, 0x42);
    BOOT_CHECK_EQ(write(d.iFd, vecMsg.data(), vecMsg.size()), 1024);
    BOOT_CHECK((d.wait(POLLOUT, 5000) & POLLOUT) != 0);
    BOOT_CHECK_EQ(d.receive(vecMsg.data(), vecMsg.size()), 1024);
}

BOOT_CASE(corelink_signals_reach_the_registered_process)
{
    const int iAssertSig = SIGRTMIN + 2;
    // Declared before the device, so it is destroyed after it: the device is closed first, then
    // leftover signals are drained and the mask restored.
    Blocked blocked{SIGUSR1, SIGUSR2, iAssertSig};
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    BOOT_CHECK_EQ(ioctl(d.iFd, MAILBOX_IOCTL_RECV_SIGNAL, SIGUSR1), 0);
    BOOT_CHECK_EQ(ioctl(d.iFd, MAILBOX_IOCTL_CLEAR_SIGNAL, SIGUSR2), 0);
    BOOT_CHECK_EQ(ioctl(d.iFd, MAILBOX_IOCTL_ASSERT_SIGNAL, iAssertSig), 0);
    std::vector<uint8_t> vecMsg(200, 0x33);
    BOOT_CHECK_EQ(write(d.iFd, vecMsg.data(), vecMsg.size()), 200);
    // Both signals may be pending by now; each wait picks out its own, so their order of arrival
    // does not matter.
    BOOT_CHECK_EQ(Blocked::wait(SIGUSR2, 5), SIGUSR2);   // sent
    BOOT_CHECK_EQ(Blocked::wait(SIGUSR1, 5), SIGUSR1);   // the echo arrived
    BOOT_CHECK_EQ(read(d.iFd, vecMsg.data(), vecMsg.size()), 200);

    Kmsg log;
    BOOT_CHECK(script("assert:0x1234"));
    BOOT_CHECK_EQ(Blocked::wait(iAssertSig, 5), iAssertSig);
    BOOT_CHECK(log.wait_for("corelink: arm9 asserted(0x1234)"));
    uint32_t ulCode = 0;
    BOOT_CHECK_EQ(ioctl(d.iFd, MAILBOX_IOCTL_GET_ASSERT_CODE, &ulCode), 0);
    BOOT_CHECK_EQ(ulCode, 0x1234u);
    BOOT_CHECK_EQ(ioctl(d.iFd, MAILBOX_IOCTL_ASSERT_SIGNAL, 0), 0);
}

BOOT_CASE(corelink_malformed_fragments_are_dropped)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    Kmsg log;
    // Byte count 65; index 3 of last 2; a fragment past the announced last index inside a
    // two-fragment message, which still completes; a fragment with no message under assembly.
    BOOT_CHECK(script("frag:0x41:1 frag:0x3240:1 frag:0x140:0x100 frag:0x5F40:0x500 frag:0x1140:0x200 frag:0x1140:1"));
    // The last of the expected lines is awaited, so the earlier ones have been collected by then
    // and the full list can be compared in order.
    BOOT_CHECK(log.wait_for("corelink: Invalid buffer pointer."));
    const std::vector<std::string> vecWant{
        "corelink: Invalid! gpreg[0x00000041].",
        "corelink: Invalid! gpreg[0x00003240].",
        "corelink: Invalid! gpreg[0x00005F40].",
        "corelink: Invalid buffer pointer.",
    };
    BOOT_CHECK(log.vecLines == vecWant);
    uint32_t aul[256] = {};
    BOOT_CHECK_EQ(d.receive(aul, sizeof(aul)), 128);
    // Two fragments of 64 bytes make 32 words: word 15 is 0x10F from the first fragment, word 16
    // is 0x200 from the second.
    for (uint32_t i = 0; i < 32; i++)
        BOOT_CHECK_EQ(aul[i], (i < 16 ? 0x100u : 0x200u - 16) + i);
    // With no message queued, read fails with EFAULT instead of blocking, so the stray last
    // fragment produced no second message.
    BOOT_CHECK_EQ(read(d.iFd, aul, sizeof(aul)), -1);
    BOOT_CHECK_EQ(errno, EFAULT);
}

BOOT_CASE(corelink_assert_target_that_exited_gets_nothing)
{
    Blocked blocked{SIGUSR1};
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    const pid_t pid = fork();
    BOOT_CHECK(pid >= 0);
    // The child registers itself through the inherited descriptor. _exit skips the parent's
    // destructors and buffered output, of which the child holds copies.
    if (pid == 0)
        _exit(ioctl(d.iFd, MAILBOX_IOCTL_ASSERT_SIGNAL, SIGUSR1) == 0 ? 0 : 1);
    int iStatus = -1;
    // Reaping the child makes sure that its process is gone before the assert is scripted.
    BOOT_CHECK(waitpid(pid, &iStatus, 0) == pid);
    BOOT_CHECK(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    Kmsg log;
    BOOT_CHECK(script("assert:0x4321"));
    // The log line proves that the driver has dealt with the assert; without it, a missing signal
    // might just be a late one.
    BOOT_CHECK(log.wait_for("corelink: arm9 asserted(0x4321)"));
    sigset_t pending;
    sigpending(&pending);
    // SIGUSR1 is blocked here, so if it had been sent to this process it would show as pending.
    BOOT_CHECK(!sigismember(&pending, SIGUSR1));
    BOOT_CHECK_EQ(ioctl(d.iFd, MAILBOX_IOCTL_ASSERT_SIGNAL, 0), 0);
}

BOOT_CASE(corelink_open_is_exclusive_and_starts_empty)
{
    {
        Dev d;
        BOOT_CHECK(d.iFd >= 0);
        Dev second;
        BOOT_CHECK(second.iFd < 0 && errno == EBUSY);
        const uint32_t aul[2] = {1, 2};
        BOOT_CHECK_EQ(write(d.iFd, aul, sizeof(aul)), 8);
        // Waits until the echo has arrived, so that there really is an unread message when the
        // device closes.
        BOOT_CHECK((d.wait(POLLIN, 5000) & POLLIN) != 0);
    }   // closed with the echo unread
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    BOOT_CHECK_EQ(d.wait(POLLIN, 0) & POLLIN, 0);
    uint32_t aul[2];
    BOOT_CHECK_EQ(read(d.iFd, aul, sizeof(aul)), -1);
    BOOT_CHECK_EQ(errno, EFAULT);
}

// Last of corelink's cases: the co-processor raises its interrupt on every tick; the driver
// unloads meanwhile (device, then interrupt, then registers), the storm goes on with nobody on
// the line, and a new load works.
BOOT_CASE(corelink_unload_during_an_interrupt_storm)
{
    // Waits up to 5 s for the total of raised interrupts to reach ulCount. Callers pass the
    // present total plus 200, so the 200 have to be new ones.
    auto raised_at_least = [](unsigned long ulCount) {
        for (const double dEnd = now_s() + 5; now_s() < dEnd;) {
            if (read_param("mbox_raised") >= ulCount)
                return true;
            sched_yield();
        }
        return false;
    };
    BOOT_CHECK(script("storm:1"));
    BOOT_CHECK(raised_at_least(read_param("mbox_raised") + 200));
    // This result and the next are kept and checked after storm:0, because a failing check returns
    // at once and would leave the storm running.
    const bool bUnloaded = shell("rmmod corelink");
    const bool bStormGoesOn = raised_at_least(read_param("mbox_raised") + 200);
    BOOT_CHECK(script("storm:0"));
    BOOT_CHECK(bUnloaded);
    BOOT_CHECK(bStormGoesOn);
    BOOT_CHECK(!shell("grep -w corelink /proc/devices"));
    BOOT_CHECK(shell(". /load/load_corelink.sh"));
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    const uint32_t ul = 0xA5A5A5A5;
    uint32_t ulBack = 0;
    BOOT_CHECK_EQ(write(d.iFd, &ul, 4), 4);
    BOOT_CHECK_EQ(d.receive(&ulBack, 4), 4);
    BOOT_CHECK_EQ(ulBack, ul);
}

}  // namespace
