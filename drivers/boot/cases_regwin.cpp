// regwin in the guest: the node, the counter hwsim plays at 0x6FC, refused records, never-touched
// and unusable buffers, two processes' transfers, the debug lines, the RTP library's sender
// reports across the counter's wrap, and the cost of a counter read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "boot_case.h"
#include "jt_pcc_reg.h"
#include "regdrv_public.h"
#include "rtp.h"
#include "rtp_codec.h"
#include "rtp_codec_h264.h"
#include "rtp_rtcp.h"
#include "wrapper_sys.h"

namespace {

constexpr uint32_t kCounter = 0x6FC;
constexpr uint32_t kScratch = 0x400;   // 64 words no simulated device uses
constexpr uint32_t kWords = 64;
const char *const kStartParam = "/sys/module/hwsim/parameters/counter_start";

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// ioctl result, with errno folded in: 0, or -errno.
int xfer(int iFd, unsigned int uCmd, uint32_t ulAddress, uint32_t ulLength, const void *pv)
{
    ST_REG_RW st{ulAddress, ulLength, const_cast<void *>(pv)};
    return ioctl(iFd, uCmd, &st) == 0 ? 0 : -errno;
}

struct Dev {
    int iFd = open(REGDRV_DEVICE_PATH, O_RDWR | O_CLOEXEC);
    ~Dev()
    {
        if (iFd >= 0)
            close(iFd);
    }
    uint32_t counter() const
    {
        uint32_t ul = 0;
        xfer(iFd, REGDRV_IOCTL_READ, kCounter, 4, &ul);
        return ul;
    }
};

bool write_file(const char *pcPath, const std::string &str)
{
    const int iFd = open(pcPath, O_WRONLY | O_CLOEXEC);
    if (iFd < 0)
        return false;
    const bool bOk = write(iFd, str.data(), str.size()) == (ssize_t)str.size();
    close(iFd);
    return bOk;
}

bool set_counter(uint32_t ulStart) { return write_file(kStartParam, std::to_string(ulStart)); }

// Anonymous pages that nothing has touched yet: the first access faults them in.
struct Pages {
    size_t uLen;
    uint8_t *p;
    explicit Pages(size_t uPages, int iProt = PROT_READ | PROT_WRITE)
        : uLen(uPages * 4096),
          p((uint8_t *)mmap(nullptr, uLen, iProt, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
    {
    }
    ~Pages() { munmap(p, uLen); }
};

BOOT_CASE(regwin_node_is_root_only)
{
    struct stat st{};
    BOOT_CHECK(stat(REGDRV_DEVICE_PATH, &st) == 0);
    BOOT_CHECK(S_ISCHR(st.st_mode));
    BOOT_CHECK_EQ(st.st_mode & 0777, 0600u);
    BOOT_CHECK_EQ(st.st_uid, 0u);
}

// A 32-bit program as deployed on the camera, with its own 12-byte record (the compat entry on
// the x86-64 guest, the native one on the ARM guest).
BOOT_CASE(regwin_deployed_32bit_program)
{
    const int iStatus = system("/bin/regwin32");
    BOOT_CHECK(WIFEXITED(iStatus));
    BOOT_CHECK_EQ(WEXITSTATUS(iStatus), 0);
}

BOOT_CASE(regwin_counter_runs_at_90khz)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    BOOT_CHECK(set_counter(1000));
    const uint32_t ulA = d.counter();
    const double dA = now_s();
    uint32_t ulValue = 0;
    BOOT_CHECK_EQ(iReadPccReg(kCounter, &ulValue), 0);
    BOOT_CHECK(ulValue - ulA < 90000);
    // Rate over 300 ms of guest time (a measurement span, not a wait for an event).
    while (now_s() - dA < 0.3) {
    }
    const uint32_t ulB = d.counter();
    const double dTicks = (double)(ulB - ulA), dExpect = (now_s() - dA) * 90000;
    BOOT_CHECK(dTicks > dExpect * 0.9 - 200 && dTicks < dExpect * 1.1 + 200);
}

BOOT_CASE(regwin_refuses_bad_records)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    uint32_t aul[2] = {};
    struct Case {
        unsigned int uCmd;
        uint32_t ulAddress, ulLength;
        int iResult;
    } const cases[] = {
        {REGDRV_IOCTL_READ, 2, 4, -EINVAL},
        {REGDRV_IOCTL_READ, 0, 6, -EINVAL},
        {REGDRV_IOCTL_WRITE, 0, 0, -EINVAL},
        {REGDRV_IOCTL_READ, 0x1000 - 4, 4, 0},
        {REGDRV_IOCTL_READ, 0x1000 - 4, 8, -EINVAL},
        {REGDRV_IOCTL_READ, 0xFFFFFFFC, 8, -EINVAL},
        {REGDRV_IOCTL_READ ^ 0x100, kCounter, 4, -EINVAL},
    };
    for (const Case &c : cases)
        BOOT_CHECK_EQ(xfer(d.iFd, c.uCmd, c.ulAddress, c.ulLength, aul), c.iResult);
    BOOT_CHECK_EQ(ioctl(d.iFd, REGDRV_IOCTL_READ, nullptr) == 0 ? 0 : -errno, -EINVAL);
    Pages none(1, PROT_NONE);
    BOOT_CHECK_EQ(ioctl(d.iFd, REGDRV_IOCTL_READ, none.p) == 0 ? 0 : -errno, -EFAULT);
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_READ, kCounter, 4, nullptr), -EINVAL);
}

BOOT_CASE(regwin_never_touched_pages_as_buffers)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    std::vector<uint32_t> vecPattern(kWords);
    for (uint32_t i = 0; i < kWords; i++)
        vecPattern[i] = 0xC0DE0000 + i;
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_WRITE, kScratch, kWords * 4, vecPattern.data()), 0);
    Pages in(1);
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_READ, kScratch, kWords * 4, in.p), 0);
    BOOT_CHECK(memcmp(in.p, vecPattern.data(), kWords * 4) == 0);
    Pages out(1);   // reads as zeros
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_WRITE, kScratch, kWords * 4, out.p), 0);
    uint32_t aulBack[kWords];
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_READ, kScratch, kWords * 4, aulBack), 0);
    for (uint32_t w : aulBack)
        BOOT_CHECK_EQ(w, 0u);
}

BOOT_CASE(regwin_bad_buffer_touches_no_register)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    std::vector<uint32_t> vecPattern(kWords, 0x600DF00D);
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_WRITE, kScratch, kWords * 4, vecPattern.data()), 0);
    // The data runs from a good page into an unmapped one.
    Pages two(2);
    BOOT_CHECK(mprotect(two.p + 4096, 4096, PROT_NONE) == 0);
    memset(two.p, 0xEE, 4096);
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_WRITE, kScratch, kWords * 4, two.p + 4096 - 128), -EFAULT);
    Pages ro(1, PROT_READ);
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_READ, kScratch, kWords * 4, ro.p), -EFAULT);
    uint32_t aulBack[kWords];
    BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_READ, kScratch, kWords * 4, aulBack), 0);
    for (uint32_t w : aulBack)
        BOOT_CHECK_EQ(w, 0x600DF00Du);
}

BOOT_CASE(regwin_two_processes_never_interleave)
{
    pid_t aPid[2];
    for (int c = 0; c < 2; c++) {
        aPid[c] = fork();
        BOOT_CHECK(aPid[c] >= 0);
        if (aPid[c] == 0) {
            alarm(60);   // a hung child ends the boot test by its deadline, not silently
            Dev d;
            const uint32_t ulMine = c == 0 ? 0x11111111 : 0x22222222;
            std::vector<uint32_t> vecOut(kWords, ulMine), vecIn(kWords);
            int iTorn = 0;
            for (int i = 0; i < 400; i++) {
                if (xfer(d.iFd, REGDRV_IOCTL_WRITE, kScratch, kWords * 4, vecOut.data()) != 0 ||
                    xfer(d.iFd, REGDRV_IOCTL_READ, kScratch, kWords * 4, vecIn.data()) != 0)
                    _exit(2);
                for (uint32_t w : vecIn)
                    iTorn += w != vecIn[0] || (w != 0x11111111 && w != 0x22222222);
            }
            _exit(iTorn == 0 ? 0 : 1);
        }
    }
    for (pid_t pid : aPid) {
        int iStatus = 0;
        BOOT_CHECK(waitpid(pid, &iStatus, 0) == pid);
        BOOT_CHECK(WIFEXITED(iStatus));
        BOOT_CHECK_EQ(WEXITSTATUS(iStatus), 0);
    }
}

// The debug lines of one counter read by the RTP library (open, ioctl, release), read back from
// the kernel log once dynamic debug is on for the module.
BOOT_CASE(regwin_debug_lines)
{
    BOOT_CHECK(write_file("/proc/dynamic_debug/control", "module regwin +p"));
    const int iKmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    BOOT_CHECK(iKmsg >= 0);
    lseek(iKmsg, 0, SEEK_END);
    uint32_t ulValue = 0;
    const int iRead = iReadPccReg(kCounter, &ulValue);
    std::vector<std::string> vecLines;
    char ac[1024];
    for (ssize_t n; (n = read(iKmsg, ac, sizeof(ac) - 1)) > 0;) {
        ac[n] = '\0';
        const char *pcText = strchr(ac, ';');
        if (pcText == nullptr || strncmp(pcText + 1, "regdrv: ", 8) != 0)
            continue;
        BOOT_CHECK(ac[0] == '7' && ac[1] == ',');   // debug level
        vecLines.emplace_back(pcText + 1, strcspn(pcText + 1, "\n"));
    }
    close(iKmsg);
    BOOT_CHECK(write_file("/proc/dynamic_debug/control", "module regwin -p"));
    BOOT_CHECK_EQ(iRead, 0);
    BOOT_CHECK_EQ(vecLines.size(), 9u);
    struct stat st{};
    stat(REGDRV_DEVICE_PATH, &st);
    char acNumbers[64];
    snprintf(acNumbers, sizeof(acNumbers), "regdrv: MajorNumber:0x%04X, MinorNumber:0x%04X", major(st.st_rdev),
             minor(st.st_rdev));
    char acTo[80];
    snprintf(acTo, sizeof(acTo), "regdrv: copy_to_user : Addr=0x000006fc Data=0x%08x Length=4", ulValue);
    const std::vector<std::string> vecWant{
        "regdrv: reg_cdev_open", acNumbers, "regdrv: reg_cdev_ioctl", acNumbers, "regdrv: IOCTL <READ>",
        "regdrv: copy_from_user : Addr=0x000006fc Data=0x00000000 Length=4", acTo, "regdrv: reg_cdev_release",
        acNumbers,
    };
    for (size_t i = 0; i < vecWant.size(); i++)
        if (vecLines[i] != vecWant[i])
            boot::fail(__FILE__, __LINE__, "line " + std::to_string(i) + ": " + vecLines[i]);
}

// Two adjacent loopback ports standing in for a viewer: RTP on the even one, RTCP on the next.
struct Viewer {
    int aiFd[2] = {-1, -1};
    uint16_t usPort = 0;
    Viewer()
    {
        for (uint16_t us = 41000; us < 42000 && usPort == 0; us += 2) {
            bool bOk = true;
            for (int i = 0; i < 2 && bOk; i++) {
                aiFd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons((uint16_t)(us + i));
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bOk = bind(aiFd[i], (sockaddr *)&sa, sizeof(sa)) == 0;
            }
            if (bOk) {
                usPort = us;
            } else {
                for (int &iFd : aiFd) {
                    if (iFd >= 0)
                        close(iFd);
                    iFd = -1;
                }
            }
        }
    }
    ~Viewer()
    {
        for (int iFd : aiFd)
            if (iFd >= 0)
                close(iFd);
    }
    // The RTP timestamp of the next sender report on the RTCP port; false after 5 s.
    bool sender_report(uint32_t *pulTs)
    {
        uint8_t auc[1500];
        const double dEnd = now_s() + 5;
        while (now_s() < dEnd) {
            pollfd p{aiFd[1], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = recv(aiFd[1], auc, sizeof(auc), 0);
            if (n >= 28 && auc[1] == 200) {
                *pulTs = (uint32_t)auc[16] << 24 | (uint32_t)auc[17] << 16 | (uint32_t)auc[18] << 8 | auc[19];
                return true;
            }
        }
        return false;
    }
};

uint32_t sr_timestamp(rtp_session *s)
{
    uint8_t auc[256];
    rtp_session_lock(s);
    const int iLen = rtp_ctrl_setPacket(s, RTCP_SR, auc, sizeof(auc));
    rtp_session_unlock(s);
    if (iLen < 28)
        return 0;
    return (uint32_t)auc[16] << 24 | (uint32_t)auc[17] << 16 | (uint32_t)auc[18] << 8 | auc[19];
}

// A G.711 (8 kHz) and an H.264 (90 kHz) session anchor their sender-report clocks on their first
// packet, with the counter 10 s before its wrap. The counter then jumps to 1 s before the wrap and
// runs across it: each report's timestamp must move with the counter read through the device
// (90 kHz as is, 8 kHz scaled and continuous across the wrap). The monotonic clock the library
// falls back to without the device would miss the jump.
BOOT_CASE(regwin_sender_reports_follow_the_counter)
{
    static const bool bDisp = os_cre_disp() == 0;
    BOOT_CHECK(bDisp);
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    Viewer v;
    BOOT_CHECK(v.usPort != 0);
    rtp_session *pstAudio = rtp_session_open("127.0.0.1", 0, "127.0.0.1", v.usPort, 0, 64000, 0, nullptr, &ulaw_codec_tbl);
    rtp_session *pstVideo = rtp_session_open("127.0.0.1", 0, "127.0.0.1", v.usPort, 0, 64000, 0, nullptr, &h264_codec_tbl);
    struct Closer {
        rtp_session *a, *b;
        ~Closer()
        {
            rtp_session_close(a);
            rtp_session_close(b);
        }
    } closer{pstAudio, pstVideo};
    BOOT_CHECK(pstAudio != nullptr && pstVideo != nullptr);

    BOOT_CHECK(set_counter(0u - 900000u));
    const uint32_t ulTs8 = 123456, ulTs90 = 987654321;
    const uint8_t aucUlaw[160] = {0xFF};
    const uint8_t aucNal[20] = {0x65, 0x88};
    const uint32_t ulC0a = d.counter();
    BOOT_CHECK(rtp_send(pstAudio, aucUlaw, sizeof(aucUlaw), 0, ulTs8, nullptr) > 0);
    BOOT_CHECK(rtp_send(pstVideo, aucNal, sizeof(aucNal), 1, ulTs90, nullptr) > 0);
    const uint32_t ulC0b = d.counter();
    // The first packet's sender report goes out at once, stamped at the anchor.
    uint32_t aulFirst[2];
    BOOT_CHECK(v.sender_report(&aulFirst[0]) && v.sender_report(&aulFirst[1]));
    for (uint32_t ul : aulFirst)
        BOOT_CHECK((ul - ulTs8) <= (ulC0b - ulC0a) / 11 + 1 || (ul - ulTs90) <= ulC0b - ulC0a);

    int iSamples = 0, iAfterWrap = 0;
    bool bJumped = false;
    uint32_t ulLast = ulC0b;
    const double dEnd = now_s() + 8;
    while (iAfterWrap < 3 && now_s() < dEnd && iSamples < 400) {
        if (iSamples == 3) {
            BOOT_CHECK(set_counter(0u - 90000u));
            bJumped = true;
        }
        const uint32_t ulBefore = d.counter();
        const uint32_t ulSr90 = sr_timestamp(pstVideo), ulSr8 = sr_timestamp(pstAudio);
        const uint32_t ulAfter = d.counter();
        // Elapsed counter ticks since the anchor, bracketed by the reads around the reports.
        const uint64_t ullLo = (uint32_t)(ulBefore - ulC0b), ullHi = (uint32_t)(ulAfter - ulC0a);
        const uint32_t ul90 = ulSr90 - ulTs90, ul8 = ulSr8 - ulTs8;
        if (!(ul90 >= ullLo && ul90 <= ullHi))
            boot::fail(__FILE__, __LINE__, "90 kHz report " + std::to_string(ul90) + " outside [" +
                                               std::to_string(ullLo) + ", " + std::to_string(ullHi) + "]");
        if (!(ul8 + 1 >= ullLo * 4 / 45 && ul8 <= ullHi * 4 / 45 + 1))
            boot::fail(__FILE__, __LINE__, "8 kHz report " + std::to_string(ul8) + " outside [" +
                                               std::to_string(ullLo * 4 / 45) + ", " +
                                               std::to_string(ullHi * 4 / 45) + "]");
        if (boot::failed())
            return;
        if (bJumped && ulAfter < ulLast)
            iAfterWrap = 1;
        else if (iAfterWrap > 0)
            iAfterWrap++;
        ulLast = ulAfter;
        iSamples++;
        // Next sample 100 ms of guest time on (a sampling period, not a wait for an event).
        const double dNext = now_s() + 0.1;
        while (now_s() < dNext) {
        }
    }
    BOOT_CHECK(bJumped);
    BOOT_CHECK(iAfterWrap >= 3);
}

// Cost of one counter read, against a reference call on the same boot: clock_gettime
// (CLOCK_MONOTONIC) on x86-64, the plainest system call on ARM. Rounds alternate between the two
// and each keeps its best round, so a busy host slows both alike. The rounds are short and many:
// on a loaded host the emulator's threads are preempted every few milliseconds, and a quarter
// millisecond is likelier to run whole between two preemptions. A host busy through a whole
// measurement gets two more.
#if defined(__arm__)
// Under qemu's emulation of ARM every entry into the kernel costs about 200 clock reads (the
// clock is read in user space, through the vDSO), and each user access switches the MMU's
// domains, which the emulator makes dear; so the read is held against getppid instead. Measured
// 4.7x of it, and 18x with the read's log lines on: within 8x still catches a log line per read.
constexpr const char *kReference = "getppid";
constexpr double kMaxReadOverReference = 8.0;
void reference_call()
{
    syscall(SYS_getppid);
}
#else
// Target 1.5x (0.9x to 1.45x measured on a quiet host; 2.3x to 3.2x in single measurements of
// long rounds with four emulators to a core); the check is looser so a loaded host does not fail
// it, and still catches an allocation or a log line per read (25x to 180x).
constexpr const char *kReference = "clock_gettime";
constexpr double kMaxReadOverReference = 2.0;
void reference_call()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
}
#endif

BOOT_CASE(regwin_read_cost)
{
    Dev d;
    BOOT_CHECK(d.iFd >= 0);
    auto best_per_call = [](int iRounds, int n, auto &&fn) {
        double dBest = 1e30;
        for (int r = 0; r < iRounds; r++) {
            const double dStart = now_s();
            for (int i = 0; i < n; i++)
                fn();
            dBest = std::min(dBest, (now_s() - dStart) / n * 1e9);
        }
        return dBest;
    };
    uint32_t ul = 0;
    const auto read = [&] { xfer(d.iFd, REGDRV_IOCTL_READ, kCounter, 4, &ul); };
    double dRef = 1e30, dRead = 1e30;
    for (int iTry = 0; iTry < 3 && (iTry == 0 || dRead > kMaxReadOverReference * dRef); iTry++) {
        double dTryRef = 1e30, dTryRead = 1e30;
        for (int r = 0; r < 60; r++) {
            dTryRef = std::min(dTryRef, best_per_call(1, 250, reference_call));
            dTryRead = std::min(dTryRead, best_per_call(1, 250, read));
        }
        if (iTry == 0 || dTryRead / dTryRef < dRead / dRef) {
            dRef = dTryRef;
            dRead = dTryRead;
        }
    }
    const double dPcc = best_per_call(3, 300, [&] { iReadPccReg(kCounter, &ul); });
    BOOT_CHECK(write_file("/proc/dynamic_debug/control", "module regwin +p"));
    const double dLogged = best_per_call(3, 300, read);
    BOOT_CHECK(write_file("/proc/dynamic_debug/control", "module regwin -p"));
    boot::figure(std::string(kReference) + "_ns", dRef, "ns");
    boot::figure("regwin_read4_ns", dRead, "ns");
    boot::figure(std::string("regwin_read4_over_") + kReference, dRead / dRef, "x");
    boot::figure("iReadPccReg_ns", dPcc, "ns");
    boot::figure("regwin_read4_logged_ns", dLogged, "ns");
    BOOT_CHECK(dRead <= kMaxReadOverReference * dRef);
}

// Runs a guest shell line with the hardware settings and helpers; true on exit status 0.
bool shell(const std::string &strLine)
{
    const std::string strCmd = ". /hw.conf; . /boot_lib.sh; " + strLine;
    return system(strCmd.c_str()) == 0;
}

// Last: unload with a descriptor open is refused; after the unload the node leads nowhere and
// the number is free; a load with an empty window is refused; a new load serves the counter,
// and the library's counter, on the monotonic clock while the device was gone, finds it again
// within a second.
BOOT_CASE(regwin_unload_and_reload)
{
    {
        Dev d;
        BOOT_CHECK(d.iFd >= 0);
        BOOT_CHECK(!shell("rmmod regwin 2>/dev/null"));
        uint32_t ul = 0;
        BOOT_CHECK_EQ(xfer(d.iFd, REGDRV_IOCTL_READ, kCounter, 4, &ul), 0);
    }
    BOOT_CHECK(shell("rmmod regwin"));
    BOOT_CHECK(open(REGDRV_DEVICE_PATH, O_RDWR | O_CLOEXEC) < 0);
    BOOT_CHECK(errno == ENXIO);
    pcc_counter_90k();   // finds the device missing
    BOOT_CHECK(!shell("grep -w regwin /proc/devices"));
    BOOT_CHECK(!shell("insmod /modules/regwin.ko adr=$REGWIN_PHYS size=0 name=regwin 2>/dev/null"));
    BOOT_CHECK(!shell("grep -w regwin /proc/devices"));
    BOOT_CHECK(shell(". /load/load_regwin.sh"));
    BOOT_CHECK(set_counter(77777));
    uint32_t ulValue = 0;
    BOOT_CHECK_EQ(iReadPccReg(kCounter, &ulValue), 0);
    BOOT_CHECK(ulValue - 77777u < 90000);
    const double dFound = now_s() + 3;
    while (pcc_counter_90k() - 77777u >= 3 * 90000 && now_s() < dFound) {
    }
    BOOT_CHECK(pcc_counter_90k() - 77777u < 3 * 90000);
}

}  // namespace
