// framemap and tracemap in the guest, loaded together on two regions (cached and not): their /proc
// files, mmap bounds, a pattern written through a mapping seen by hwsim and back, the PAT memory
// types of the mappings, the cache and info commands, and unload and reload.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot_case.h"
#include "framemap_public.h"

namespace {

// What one module was loaded with, and so what its /proc file and info command must report. iCache
// decides whether cache commands and a kernel mapping are expected.
struct Region {
    const char *pcName;
    unsigned long ulPhys, ulSize;
    int iCache;
};
// As hw.conf and load_framemap.sh set them up.
const Region kRegions[2] = {{"framemap", 0x7E000000, 0x100000, 1}, {"tracemap", 0x7E100000, 0x10000, 0}};
const char *const kPhysmem = "/sys/kernel/debug/hwsim_physmem";

bool shell(const std::string &strLine)
{
    const std::string strCmd = ". /hw.conf; . /boot_lib.sh; " + strLine;
    return system(strCmd.c_str()) == 0;
}

// An unreadable file gives an empty string, so a check that looks for text in it fails.
std::string read_text(const std::string &strPath)
{
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Mounts debugfs only while hwsim's file is not visible, so several cases can call this in any
// order.
bool debugfs_mounted()
{
    return access(kPhysmem, F_OK) == 0 || shell("mount -t debugfs none /sys/kernel/debug");
}

std::string node(const Region &r) { return std::string("/dev/") + r.pcName; }

// Closes on leaving the scope unless iFd is negative; a case that closes the descriptor early sets
// it to -1.
struct Fd {
    int iFd;
    explicit Fd(const std::string &strPath) : iFd(open(strPath.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~Fd()
    {
        if (iFd >= 0)
            close(iFd);
    }
};

// Takes the result of mmap as it comes, since several cases expect MAP_FAILED. Declared after its
// Fd, it is unmapped before that descriptor is closed.
struct Mapping {
    void *pv;
    size_t uLen;
    Mapping(int iFd, size_t uLength, off_t lOffset)
        : pv(mmap(nullptr, uLength, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, lOffset)), uLen(uLength)
    {
    }
    ~Mapping()
    {
        if (pv != MAP_FAILED)
            munmap(pv, uLen);
    }
    // Volatile, because hwsim changes this memory without the compiler's knowledge; each access
    // has to be a real load or store.
    volatile uint8_t *p() const { return static_cast<volatile uint8_t *>(pv); }
};

// Folds errno into the result, so BOOT_CHECK_EQ can compare with 0 or -EINVAL and print the value
// that came back.
int cmd(int iFd, unsigned int uCmd, const void *pv) { return ioctl(iFd, uCmd, pv) == 0 ? 0 : -errno; }
// The offset counts from the start of the region, not from a physical or mapped address.
int cache_op(int iFd, unsigned int uCmd, uint32_t ulOffset, uint32_t ulSize)
{
    arm9_map_cache_op op{ulOffset, ulSize};
    return cmd(iFd, uCmd, &op);
}

// Uses the physical address as the file offset. bWrite copies pv into memory, otherwise memory is
// copied into pv; a partial transfer counts as failure.
bool phys_io(bool bWrite, unsigned long ulPhys, void *pv, size_t n)
{
    const int iFd = open(kPhysmem, O_RDWR | O_CLOEXEC);
    if (iFd < 0)
        return false;
    const ssize_t r = bWrite ? pwrite(iFd, pv, n, (off_t)ulPhys) : pread(iFd, pv, n, (off_t)ulPhys);
    close(iFd);
    return r == (ssize_t)n;
}

// Returns the rest of the line after pcKey: "map_info: minor = 0" with the key "map_info: minor =
// " gives "0". A missing key gives an empty string.
std::string proc_line(const std::string &strText, const char *pcKey)
{
    const size_t u = strText.find(pcKey);
    return u == std::string::npos ? "" : strText.substr(u + strlen(pcKey), strText.find('\n', u) - u - strlen(pcKey));
}

BOOT_CASE(framemap_proc_files)
{
    const std::string strDevices = read_text("/proc/devices");
    for (const Region &r : kRegions) {
        const std::string strText = read_text(std::string("/proc/") + r.pcName);
        char acHead[160];
        snprintf(acHead, sizeof(acHead), "map_info: phyadr = 0x%lx\nmap_info: size(byte) = 0x%lx\nmap_info: cache = %d\n",
                 r.ulPhys, r.ulSize, r.iCache);
        BOOT_CHECK(strText.find(acHead) != std::string::npos);
        const std::string strMajor = proc_line(strText, "map_info: major = ");
        // The newlines on both sides force a whole-line match, so major 40 cannot be found inside
        // a line for 240.
        BOOT_CHECK(strDevices.find("\n" + strMajor + " " + r.pcName + "\n") != std::string::npos);
        BOOT_CHECK(proc_line(strText, "map_info: minor = ") == "0");
        const std::string strVeradr = proc_line(strText, "map_info: kernel_veradr = ");
        // The uncached region has no kernel mapping, so its address must read 0x0, and that of the
        // cached one must not.
        BOOT_CHECK((strVeradr != "0x0") == (r.iCache == 1));
        BOOT_CHECK(strText.size() > 0 && strText.back() == '\n');
        BOOT_CHECK(std::count(strText.begin(), strText.end(), '\n') == 8);
    }
    // A reader without CAP_SYSLOG sees no kernel address.
    const pid_t pid = fork();
    BOOT_CHECK(pid >= 0);
    if (pid == 0) {
        // Ends a child that hangs; the parent's waitpid then returns and WIFEXITED is false.
        alarm(30);
        // The group goes first, since after setuid the process may no longer change it. Status 2
        // means that the set-up failed, 1 that an address was visible.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(proc_line(read_text("/proc/framemap"), "map_info: kernel_veradr = ") == "0x0" ? 0 : 1);
    }
    int iStatus = 0;
    BOOT_CHECK(waitpid(pid, &iStatus, 0) == pid);
    BOOT_CHECK(WIFEXITED(iStatus));
    BOOT_CHECK_EQ(WEXITSTATUS(iStatus), 0);
}

BOOT_CASE(framemap_mmap_bounds)
{
    for (const Region &r : kRegions) {
        Fd d(node(r));
        BOOT_CHECK(d.iFd >= 0);
        {
            Mapping whole(d.iFd, r.ulSize, 0);
            BOOT_CHECK(whole.pv != MAP_FAILED);
            Mapping last(d.iFd, 4096, (off_t)(r.ulSize - 4096));
            BOOT_CHECK(last.pv != MAP_FAILED);
        }
        // The three refusals are one page too long, starting right at the end, and starting on the
        // last page but running over it. For framemap the last is 0xFF000 + 0x2000 = 0x101000,
        // against a size of 0x100000.
        Mapping more(d.iFd, r.ulSize + 4096, 0);
        BOOT_CHECK(more.pv == MAP_FAILED && errno == EINVAL);
        Mapping past(d.iFd, 4096, (off_t)r.ulSize);
        BOOT_CHECK(past.pv == MAP_FAILED && errno == EINVAL);
        Mapping across(d.iFd, 8192, (off_t)(r.ulSize - 4096));
        BOOT_CHECK(across.pv == MAP_FAILED && errno == EINVAL);
    }
}

// The process writes through its mapping and hwsim reads physical memory; hwsim writes and the
// process reads. Cached: the clean and invalidate commands bracket the hand-overs, as a program
// sharing the region with the co-processor does.
BOOT_CASE(framemap_pattern_both_ways)
{
    BOOT_CHECK(debugfs_mounted());
    for (const Region &r : kRegions) {
        Fd d(node(r));
        BOOT_CHECK(d.iFd >= 0);
        Mapping m(d.iFd, r.ulSize, 0);
        BOOT_CHECK(m.pv != MAP_FAILED);
        // The start, the very end, and a middle offset of 0x8000C for framemap. The 12 makes that
        // range begin and end inside a cache line.
        for (unsigned long ulOff : {0UL, r.ulSize / 2 + 12, r.ulSize - 256}) {
            uint8_t aucOut[256], aucIn[256];
            for (int i = 0; i < 256; i++) {
                // Offset and cache flag enter the pattern, so data from another place or from the
                // other region does not match.
                aucOut[i] = (uint8_t)(i * 7 + ulOff + r.iCache);
                m.p()[ulOff + i] = aucOut[i];
            }
            // Pushes the process's writes out of the cache before hwsim reads the memory itself.
            if (r.iCache == 1)
                BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_CLEAN, (uint32_t)ulOff, 256), 0);
            BOOT_CHECK(phys_io(false, r.ulPhys + ulOff, aucIn, 256));
            BOOT_CHECK(memcmp(aucIn, aucOut, 256) == 0);
            // Inverting changes each byte, so a stale value from the first half cannot pass.
            for (int i = 0; i < 256; i++)
                aucOut[i] = (uint8_t)~aucOut[i];
            BOOT_CHECK(phys_io(true, r.ulPhys + ulOff, aucOut, 256));
            // Drops the cached lines, so the loads below fetch what hwsim wrote and not the old
            // pattern.
            if (r.iCache == 1)
                BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_INVALIDATE, (uint32_t)ulOff, 256), 0);
            for (int i = 0; i < 256; i++)
                BOOT_CHECK_EQ(m.p()[ulOff + i], aucOut[i]);
        }
    }
}

#if defined(__x86_64__)
// PAT's record of the mappings: write-back for the cached region (the driver's kernel mapping and
// the process's), uncached-minus for the other. (x86 only: ARM keeps no such record.)
BOOT_CASE(framemap_pat_memory_types)
{
    BOOT_CHECK(debugfs_mounted());
    Fd a(node(kRegions[0])), b(node(kRegions[1]));
    BOOT_CHECK(a.iFd >= 0 && b.iFd >= 0);
    // Both mappings stay alive while the list is read, since it shows the present ones.
    Mapping ma(a.iFd, kRegions[0].ulSize, 0), mb(b.iFd, kRegions[1].ulSize, 0);
    BOOT_CHECK(ma.pv != MAP_FAILED && mb.pv != MAP_FAILED);
    std::istringstream in(read_text("/sys/kernel/debug/x86/pat_memtype_list"));
    int aiFound[2] = {0, 0};
    for (std::string strLine; std::getline(in, strLine);) {
        unsigned long long ullStart = 0, ullEnd = 0;
        char acType[32] = "";
        // Headings and other lines that do not have this form are passed over.
        if (sscanf(strLine.c_str(), "PAT: [mem 0x%llx-0x%llx] %31s", &ullStart, &ullEnd, acType) != 3)
            continue;
        for (int i = 0; i < 2; i++) {
            const Region &r = kRegions[i];
            // Skips ranges that do not touch the region. Ends are exclusive: a range starting at
            // 0x7E100000 belongs to tracemap and not to framemap, which ends there.
            if (ullStart >= r.ulPhys + r.ulSize || ullEnd <= r.ulPhys)
                continue;
            // Notes a wrong type and reads on, so each bad line is reported; the check after the
            // loop then stops the case.
            if (std::string(acType) != (r.iCache == 1 ? "write-back" : "uncached-minus"))
                boot::fail(__FILE__, __LINE__, strLine);
            aiFound[i]++;
        }
    }
    BOOT_CHECK(!boot::failed());
    BOOT_CHECK_EQ(aiFound[0], 2);   // kernel mapping and the process's
    BOOT_CHECK_EQ(aiFound[1], 1);
}
#endif

BOOT_CASE(framemap_cache_and_info_commands)
{
    for (const Region &r : kRegions) {
        Fd d(node(r));
        BOOT_CHECK(d.iFd >= 0);
        arm9_map_def_info info{};
        BOOT_CHECK_EQ(cmd(d.iFd, ARM9_MAP_IOCTL_INFO, &info), 0);
        BOOT_CHECK(info.map_def_phyadr == r.ulPhys && info.map_def_size == r.ulSize &&
                   info.map_def_cache_on == (uint32_t)r.iCache);
        // Address 16 is not mapped in this process, so the driver's copy must fail with EFAULT.
        BOOT_CHECK_EQ(cmd(d.iFd, ARM9_MAP_IOCTL_INFO, (void *)16), -EFAULT);
        BOOT_CHECK_EQ(cmd(d.iFd, 0x40087004, &info), -EINVAL);
        // On the uncached region the three commands below are refused, whatever range they name.
        const int iCached = r.iCache == 1 ? 0 : -EINVAL;
        BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_FLUSH, 0, (uint32_t)r.ulSize), iCached);
        // Starts on the last page and reaches 4096 bytes past the end. The next line goes further:
        // 0x10 + 0xFFFFFFF8 wraps to 8 in 32 bits. With an offset inside the cached region both
        // must still succeed.
        BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_FLUSH, (uint32_t)r.ulSize - 4096, 8192), iCached);
        BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_CLEAN, 0x10, 0xFFFFFFF8), iCached);
        if (r.iCache == 0)
            continue;
        // An offset equal to the size is already outside, and a length of zero is refused too.
        BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_INVALIDATE, (uint32_t)r.ulSize, 4), -EINVAL);
        BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_INVALIDATE, 0, 0), -EINVAL);
        const std::string strProc = std::string("/proc/") + r.pcName;
        BOOT_CHECK(proc_line(read_text(strProc), "ioctl_arg: cache_op.size = ") == "0x0");
        BOOT_CHECK_EQ(cache_op(d.iFd, ARM9_MAP_IOCTL_FLUSH, 0x3000, 0x2000), 0);
        BOOT_CHECK(proc_line(read_text(strProc), "ioctl_arg: cache_op.offset = ") == "0x3000");
        // An argument that cannot be read also clears the remembered operation, so the offset
        // shown goes from 0x3000 back to 0x0.
        BOOT_CHECK_EQ(cmd(d.iFd, ARM9_MAP_IOCTL_FLUSH, (void *)16), -EFAULT);
        BOOT_CHECK(proc_line(read_text(strProc), "ioctl_arg: cache_op.offset = ") == "0x0");
    }
}

// Last: a mapping holds the module after its descriptor is closed; unloaded, both leave no trace;
// a bad parameter fails the load; a reload serves again.
BOOT_CASE(framemap_unload_and_reload)
{
    {
        Fd d(node(kRegions[0]));
        BOOT_CHECK(d.iFd >= 0);
        Mapping m(d.iFd, 4096, 0);
        BOOT_CHECK(m.pv != MAP_FAILED);
        // Closed by hand, so that the mapping alone keeps the module in use; the -1 stops the
        // destructor from closing the same number again.
        close(d.iFd);
        d.iFd = -1;
        BOOT_CHECK(!shell("rmmod framemap 2>/dev/null"));
    }
    // The scope above has ended and the mapping with it, so now both modules can go.
    BOOT_CHECK(shell("rmmod framemap && rmmod tracemap"));
    BOOT_CHECK(access("/proc/framemap", F_OK) != 0 && access("/proc/tracemap", F_OK) != 0);
    BOOT_CHECK(!shell("grep -wE 'framemap|tracemap' /proc/devices"));
    // A cache value of 2 must be refused. The next load fails for its range: 0xFFFFF000 + 0x2000
    // is 0x100001000, beyond 32 bits.
    BOOT_CHECK(!shell("insmod /modules/framemap.ko adr=$FRAMEMAP_PHYS size=$FRAMEMAP_SIZE cache=2 name=framemap 2>/dev/null"));
    BOOT_CHECK(!shell("insmod /modules/tracemap.ko adr=0xFFFFF000 size=0x2000 name=tracemap 2>/dev/null"));
    BOOT_CHECK(access("/proc/framemap", F_OK) != 0);
    // Loads both modules again with their normal settings; opening each node and reading its
    // address back shows that they work.
    BOOT_CHECK(shell(". /load/load_framemap.sh"));
    for (const Region &r : kRegions) {
        Fd d(node(r));
        BOOT_CHECK(d.iFd >= 0);
        arm9_map_def_info info{};
        BOOT_CHECK_EQ(cmd(d.iFd, ARM9_MAP_IOCTL_INFO, &info), 0);
        BOOT_CHECK(info.map_def_phyadr == r.ulPhys);
    }
}

}  // namespace
