// pulsegen in the guest: both channels through their nodes against hwsim's PWM block (register
// values read through hwsim, LOAD cleared by the hardware, a down count running out, output kept
// across close and reopen), the kernel exports driven by pwmclient, two processes racing to open,
// a block claimed by another driver at load, and unload and reload.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot_case.h"
#include "pulsegen_public.h"
#include "pwmclient_public.h"

namespace {

// Physical memory as hwsim exposes it, with the file offset as the physical address. It exists
// only while debugfs is mounted, so debugfs_mounted probes this same path.
const char *const kPhysmem = "/sys/kernel/debug/hwsim_physmem";
// Indexed by channel, so kNodes[iCh] and ch_reg(iCh, ...) name the same channel.
const char *const kNodes[2] = {"/dev/pwm0", "/dev/pwm1"};

double now_s()
{
    // The monotonic clock keeps deadlines unaffected by changes to the wall clock.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs a guest shell line with the hardware settings and helpers; true on exit status 0.
bool shell(const std::string &strLine)
{
    // Both files are sourced in the shell that runs the line, so their variables and functions are
    // visible to it.
    const std::string strCmd = ". /hw.conf; . /boot_lib.sh; " + strLine;
    return system(strCmd.c_str()) == 0;
}

std::string read_text(const char *pcPath)
{
    // Copies to end of file instead of asking for a size, since /proc files report a length of 0.
    // A file that cannot be opened gives an empty string.
    std::ifstream in(pcPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool debugfs_mounted()
{
    // Mounts only when the file is not there yet. Only the first case calls this; later cases that
    // read registers need the mount already in place.
    return access(kPhysmem, F_OK) == 0 || shell("mount -t debugfs none /sys/kernel/debug");
}

// A 16-bit register of the block as the hardware holds it, read through hwsim; -1 on failure.
int hw_reg(uint32_t ulOffset)
{
    const int iFd = open(kPhysmem, O_RDONLY | O_CLOEXEC);
    uint16_t us = 0;
    // A short read counts as failure, and a failed open skips the pread.
    const bool bOk = iFd >= 0 && pread(iFd, &us, 2, (off_t)(PWM_BLOCK_PHYS + ulOffset)) == 2;
    if (iFd >= 0)
        close(iFd);
    // A 16-bit value widens to 0..65535, so -1 cannot be mistaken for register contents.
    return bOk ? us : -1;
}

int ch_reg(int iChannel, uint32_t ulReg) { return hw_reg(PWM_CH_STRIDE * iChannel + ulReg); }

// ioctl result with errno folded in: 0 or -errno.
int pwm(int iFd, unsigned int uCmd, void *pv = nullptr) { return ioctl(iFd, uCmd, pv) == 0 ? 0 : -errno; }

int get_int(int iFd, unsigned int uCmd)
{
    // The start value of -1 shows up if a command succeeds without storing anything, and -1000
    // marks a failed command, so neither passes for a 0 or 1 answer.
    int i = -1;
    return pwm(iFd, uCmd, &i) == 0 ? i : -1000;
}

// Polls until fn() is true; false after the deadline.
template <typename Fn> bool eventually(Fn fn, double dSeconds = 5)
{
    const double dEnd = now_s() + dSeconds;
    while (now_s() < dEnd)
        if (fn())
            return true;
    // One last try after the deadline, in case the process was descheduled between the previous
    // try and the time check. fn() may therefore run many times and must tolerate it.
    return fn();
}

// Owns one open of a node; leaving the scope closes it and gives the channel up. After a failed
// open iFd is negative and errno still holds the reason, provided it is read at once.
struct Fd {
    int iFd;
    explicit Fd(const char *pcPath) : iFd(open(pcPath, O_RDWR | O_CLOEXEC)) {}
    ~Fd()
    {
        if (iFd >= 0)
            close(iFd);
    }
};

// Kernel log lines that begin with the prefix, read from /dev/kmsg from where it was opened.
struct Kmsg {
    // Non-blocking, so lines() stops when the log is drained instead of waiting for the next
    // message.
    int iFd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Kmsg() { lseek(iFd, 0, SEEK_END); }
    ~Kmsg() { close(iFd); }
    // Consumes what it reads: a second call returns only lines logged since the first. Create the
    // Kmsg before the action whose messages are wanted.
    std::vector<std::string> lines(const char *pcPrefix)
    {
        std::vector<std::string> vec;
        char ac[1024];
        for (ssize_t n; (n = read(iFd, ac, sizeof(ac) - 1)) > 0;) {
            ac[n] = '\0';
            // Each read returns one record whose header ends at the first semicolon:
            // "6,12,345,-;pwm: x" followed by a newline yields "pwm: x".
            const char *pcText = strchr(ac, ';');
            if (pcText != nullptr && strncmp(pcText + 1, pcPrefix, strlen(pcPrefix)) == 0)
                vec.emplace_back(pcText + 1, strcspn(pcText + 1, "\n"));
        }
        return vec;
    }
};

bool contains(const std::vector<std::string> &vec, const std::string &str)
{
    for (const std::string &s : vec)
        if (s == str)
            return true;
    return false;
}

BOOT_CASE(pulsegen_channels_drive_the_block)
{
    BOOT_CHECK(debugfs_mounted());
    for (int iCh = 0; iCh < 2; iCh++) {
        Fd d(kNodes[iCh]);
        BOOT_CHECK(d.iFd >= 0);
        SJt_Pwm_InitInfo stInit{1, 2, 5, 0};
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_SET_INIT, &stInit), 0);
        // The mask keeps the low six bits; 0x2D is 101101 in binary, the packed form expected for
        // pol 1, smod 2 and clkSel 5.
        BOOT_CHECK_EQ(ch_reg(iCh, PWM_REG_INIT) & 0x3F, 0x2D);
        // Filled with nines, which match none of the expected values, so a field the driver leaves
        // unwritten fails the check.
        SJt_Pwm_InitInfo stBack{9, 9, 9, 9};
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_GET_INIT, &stBack), 0);
        BOOT_CHECK(stBack.pol == 1 && stBack.smod == 2 && stBack.clkSel == 5 && stBack.reserve == 0);

        // A width equal to the period is already refused; 250 against 1000 is accepted.
        SJt_Pwm_PeriodWidthInfo stBad{100, 100};
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_SET_PERIOD_WIDTH, &stBad), -EINVAL);
        // The period differs per channel, 1000 and 1001, so values from the two channels can be
        // told apart.
        SJt_Pwm_PeriodWidthInfo stPw{(uint16_t)(1000 + iCh), 250};
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_SET_PERIOD_WIDTH, &stPw), 0);
        BOOT_CHECK_EQ(ch_reg(iCh, PWM_REG_WIDTH), 250);
        BOOT_CHECK_EQ(ch_reg(iCh, PWM_REG_PERIOD), 1000 + iCh);
        // Polled because the hardware clears LOAD in its own time after the driver sets it.
        BOOT_CHECK(eventually([&] { return ch_reg(iCh, PWM_REG_LOAD) == 0; }));
        SJt_Pwm_PeriodWidthInfo stPwBack{};
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_GET_PERIOD_WIDTH, &stPwBack), 0);
        BOOT_CHECK(stPwBack.period == 1000 + iCh && stPwBack.width == 250);

        // The parameter is a bit mask with one bit per channel: 1 for channel 0, 2 for channel 1.
        BOOT_CHECK(shell("echo " + std::to_string(1 << iCh) + " > /sys/module/hwsim/parameters/pwm_pin"));
        BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_PIN), 1);
        BOOT_CHECK(shell("echo " + std::to_string(1 << iCh) + " > /sys/module/hwsim/parameters/pwm_busy"));
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_SET_INIT, &stInit), -EAGAIN);
        // These parameters belong to the whole simulated block, so both are cleared before the
        // next channel's round.
        BOOT_CHECK(shell("echo 0 > /sys/module/hwsim/parameters/pwm_busy; echo 0 > /sys/module/hwsim/parameters/pwm_pin"));
        BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_PIN), 0);

        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_START), 0);
        BOOT_CHECK_EQ(ch_reg(iCh, PWM_REG_CONTROL) & 1, 1);
        BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_STATUS), 1);
        const int iCounter = get_int(d.iFd, PWM_IOCTL_GET_COUNTER);
        // Tests for any change, not an increase, so a counter that wraps or counts down also
        // passes.
        BOOT_CHECK(eventually([&] { return get_int(d.iFd, PWM_IOCTL_GET_COUNTER) != iCounter; }));
        int iCount = 5;
        // A running channel refuses both a new down count and a second start; it has to be stopped
        // first.
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_SET_DOWN_COUNT, &iCount), -EBUSY);
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_START), -EBUSY);
        // Needed before the descriptor closes, because closing does not turn the output off.
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_STOP), 0);
        BOOT_CHECK_EQ(ch_reg(iCh, PWM_REG_CONTROL) & 1, 0);
        BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_STATUS), 0);
        BOOT_CHECK_EQ(pwm(d.iFd, 0x5099), -EINVAL);
        // Address 16 lies in the unmapped lowest page, so copying the result out fails.
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_GET_STATUS, (void *)16), -EFAULT);
    }
}

BOOT_CASE(pulsegen_down_count_runs_out)
{
    // Debug messages are dropped unless enabled, so this must come before the commands whose lines
    // are checked.
    BOOT_CHECK(shell("echo 'module pulsegen +p' > /proc/dynamic_debug/control"));
    Kmsg k;
    {
        Fd d(kNodes[1]);
        BOOT_CHECK(d.iFd >= 0);
        int iCount = 30;   // 30 ms of hwsim's ticks
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_SET_DOWN_COUNT, &iCount), 0);
        BOOT_CHECK_EQ(hw_reg(PWM_REG_DOWN_COUNT + 4), 30);
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_START), 0);
        // Watches the register and not the ioctl, because a driver command would switch the output
        // off and spoil the next check.
        BOOT_CHECK(eventually([&] { return hw_reg(PWM_REG_DOWN_COUNT + 4) == 0; }));
        // The hardware has counted out but leaves the output on until the driver's next command.
        BOOT_CHECK_EQ(ch_reg(1, PWM_REG_CONTROL) & 1, 1);
        // This is the command that makes the driver notice the finished count, so the control bit
        // reads 0 right after it.
        BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_DOWN_COUNT), 0);
        BOOT_CHECK_EQ(ch_reg(1, PWM_REG_CONTROL) & 1, 0);
        BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_STATUS), 0);
    }
    const std::vector<std::string> vec = k.lines("pwm");
    // Switched off before the contents are checked, so logging does not depend on what those
    // checks find.
    BOOT_CHECK(shell("echo 'module pulsegen -p' > /proc/dynamic_debug/control"));
    BOOT_CHECK(contains(vec, "pwm(channel 1): running at down count mode."));
    BOOT_CHECK(contains(vec, "pwm(channel 1): downcount finished and disable."));
    BOOT_CHECK(contains(vec, "pwm: Pwm_IoCtl was called(cmd=" + std::to_string((int)PWM_IOCTL_GET_DOWN_COUNT) + ")."));
}

BOOT_CASE(pulsegen_output_kept_across_close)
{
    {
        Fd d(kNodes[0]);
        BOOT_CHECK(d.iFd >= 0);
        BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_START), 0);
        Fd second(kNodes[0]);
        BOOT_CHECK(second.iFd < 0 && errno == EBUSY);
    }
    BOOT_CHECK_EQ(ch_reg(0, PWM_REG_CONTROL) & 1, 1);
    Fd d(kNodes[0]);
    BOOT_CHECK(d.iFd >= 0);
    BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_STATUS), 1);
    // Leaves channel 0 idle, which pulsegen_kernel_caller relies on when it expects status 0
    // there.
    BOOT_CHECK_EQ(pwm(d.iFd, PWM_IOCTL_STOP), 0);
}

// The exports, called by another module with this process's pointers: channel 1 driven while
// this process holds channel 0.
BOOT_CASE(pulsegen_kernel_caller)
{
    // Supplies the device number that call() passes to the exports, so no major is hard-coded.
    struct stat st{};
    BOOT_CHECK(stat(kNodes[0], &st) == 0);
    Fd client(PWMCLIENT_DEVICE_PATH);
    BOOT_CHECK(client.iFd >= 0);
    auto call = [&](uint32_t ulOp, int iCh, unsigned int uCmd = 0, void *pv = nullptr) {
        // Channels are consecutive minors from channel 0's, so iCh 2 names a device past the last
        // one and gives -ENODEV. The pointer is widened to 64 bits whatever the size of the
        // program's own pointers.
        pwmclient_call c{ulOp, major(st.st_rdev), minor(st.st_rdev) + iCh, uCmd, (uint64_t)(uintptr_t)pv};
        return ioctl(client.iFd, PWMCLIENT_CALL, &c) == 0 ? 0 : -errno;
    };
    Fd held(kNodes[0]);
    BOOT_CHECK(held.iFd >= 0);
    BOOT_CHECK_EQ(call(PWMCLIENT_OPEN, 0), -EBUSY);
    BOOT_CHECK_EQ(call(PWMCLIENT_OPEN, 2), -ENODEV);
    BOOT_CHECK_EQ(call(PWMCLIENT_OPEN, 1), 0);
    BOOT_CHECK_EQ(call(PWMCLIENT_OPEN, 1), -EBUSY);
    // A channel opened through the exports is equally closed to its node: one owner at a time,
    // whichever way it came in.
    Fd busy(kNodes[1]);
    BOOT_CHECK(busy.iFd < 0 && errno == EBUSY);

    SJt_Pwm_PeriodWidthInfo stPw{640, 64};
    BOOT_CHECK_EQ(call(PWMCLIENT_IOCTL, 1, PWM_IOCTL_SET_PERIOD_WIDTH, &stPw), 0);
    BOOT_CHECK_EQ(ch_reg(1, PWM_REG_PERIOD), 640);
    BOOT_CHECK_EQ(ch_reg(1, PWM_REG_WIDTH), 64);
    BOOT_CHECK_EQ(call(PWMCLIENT_IOCTL, 1, PWM_IOCTL_START), 0);
    int iStatus = -1;
    BOOT_CHECK_EQ(call(PWMCLIENT_IOCTL, 1, PWM_IOCTL_GET_STATUS, &iStatus), 0);
    BOOT_CHECK_EQ(iStatus, 1);
    BOOT_CHECK_EQ(call(PWMCLIENT_IOCTL, 1, PWM_IOCTL_GET_STATUS, (void *)16), -EFAULT);
    BOOT_CHECK_EQ(call(PWMCLIENT_IOCTL, 2, PWM_IOCTL_GET_STATUS, &iStatus), -ENODEV);
    BOOT_CHECK_EQ(get_int(held.iFd, PWM_IOCTL_GET_STATUS), 0);   // channel 0 untouched
    BOOT_CHECK_EQ(call(PWMCLIENT_IOCTL, 1, PWM_IOCTL_STOP), 0);
    BOOT_CHECK_EQ(call(PWMCLIENT_CLOSE, 1), 0);
    // Opening the node succeeds only if the exported close really gave channel 1 back.
    Fd freed(kNodes[1]);
    BOOT_CHECK(freed.iFd >= 0);
}

// Two processes open one channel at the same moment: exactly one gets it, each round.
BOOT_CASE(pulsegen_racing_openers)
{
    for (int iRound = 0; iRound < 20; iRound++) {
        // aiGo holds both children at the start line, aiResult carries their outcomes, and
        // aiRelease keeps the winner's descriptor open until both have reported. Without the last,
        // the winner could exit first and free the channel, and the other open would succeed too.
        int aiGo[2], aiResult[2], aiRelease[2];
        BOOT_CHECK(pipe(aiGo) == 0 && pipe(aiResult) == 0 && pipe(aiRelease) == 0);
        pid_t aPid[2];
        for (pid_t &pid : aPid) {
            pid = fork();
            BOOT_CHECK(pid >= 0);
            if (pid == 0) {
                alarm(30);   // a hung child ends the boot test by its deadline, not silently
                char c;
                if (read(aiGo[0], &c, 1) != 1)
                    _exit(2);
                const int iFd = open(kNodes[0], O_RDWR | O_CLOEXEC);
                const int iResult = iFd >= 0 ? 0 : errno;
                if (write(aiResult[1], &iResult, sizeof(iResult)) != sizeof(iResult) || read(aiRelease[0], &c, 1) != 1)
                    _exit(2);
                // _exit skips the exit handlers and buffered output inherited from the parent;
                // ending the process closes the channel.
                _exit(0);
            }
        }
        BOOT_CHECK(write(aiGo[1], "gg", 2) == 2);
        int iWins = 0, iBusy = 0;
        for (int i = 0; i < 2; i++) {
            int iResult = -1;
            // Writes this small to a pipe are atomic, so the two results cannot mix.
            BOOT_CHECK(read(aiResult[0], &iResult, sizeof(iResult)) == sizeof(iResult));
            iWins += iResult == 0;
            // An error other than EBUSY counts in neither total, so the checks for one win and one
            // busy catch it.
            iBusy += iResult == EBUSY;
        }
        BOOT_CHECK(write(aiRelease[1], "rr", 2) == 2);
        for (pid_t pid : aPid) {
            int iStatus = 0;
            // Waiting for both children also ensures that the channel is closed before the next
            // round.
            BOOT_CHECK(waitpid(pid, &iStatus, 0) == pid);
            BOOT_CHECK(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        }
        // Six descriptors per round would otherwise pile up to 120 over the 20 rounds.
        for (int *pi : {aiGo, aiResult, aiRelease}) {
            close(pi[0]);
            close(pi[1]);
        }
        BOOT_CHECK_EQ(iWins, 1);
        BOOT_CHECK_EQ(iBusy, 1);
    }
}

// Last: unload leaves no trace; a block another driver holds fails the load with its line and
// leaves /proc/devices and /proc/iomem as they were; once released, a reload serves again.
BOOT_CASE(pulsegen_claimed_block_unload_and_reload)
{
    Kmsg k;
    // pwmclient goes first: it uses pulsegen's exports, and the kernel refuses to unload a module
    // still in use.
    BOOT_CHECK(shell("rmmod pwmclient && rmmod pulsegen"));
    BOOT_CHECK(contains(k.lines("pwm"), "pwm: successfully uninstalled."));
    // The baseline with pulsegen gone, compared again after the failed loads.
    const std::string strDevices = read_text("/proc/devices");
    BOOT_CHECK(strDevices.find(" pwm0\n") == std::string::npos && strDevices.find(" pwm1\n") == std::string::npos);
    BOOT_CHECK(read_text("/proc/iomem").find(": pwm0") == std::string::npos);
    BOOT_CHECK(shell("echo 1 > /sys/module/hwsim/parameters/pwm_claim"));
    // Taken after hwsim claims the block, so the snapshot includes that claim and must match once
    // the load has failed.
    const std::string strIomem = read_text("/proc/iomem");
    BOOT_CHECK(strIomem.find("51002000-510020ff : hwsim-pwm") != std::string::npos);
    BOOT_CHECK(!shell("insmod /modules/pulsegen.ko 2>/dev/null"));
    BOOT_CHECK(contains(k.lines("pwm"), "pwm: memory of PWM is being used by another one"));
    BOOT_CHECK(read_text("/proc/devices") == strDevices);
    BOOT_CHECK(read_text("/proc/iomem") == strIomem);
    BOOT_CHECK(!shell("insmod /modules/pulsegen.ko major=4095 2>/dev/null"));
    BOOT_CHECK(!shell("insmod /modules/pulsegen.ko major=600 2>/dev/null"));   // beyond the kernel's 511
    // The claim has to be dropped before the reload, which needs the same address range.
    BOOT_CHECK(shell("echo 0 > /sys/module/hwsim/parameters/pwm_claim"));
    BOOT_CHECK(read_text("/proc/devices") == strDevices);

    BOOT_CHECK(shell(". /load/load_pulsegen.sh"));
    BOOT_CHECK(read_text("/proc/iomem").find("51002000-510020ff : pwm0") != std::string::npos);
    Fd d(kNodes[1]);
    BOOT_CHECK(d.iFd >= 0);
    // After the reload channel 1 must report itself stopped.
    BOOT_CHECK_EQ(get_int(d.iFd, PWM_IOCTL_GET_STATUS), 0);
}

}  // namespace
