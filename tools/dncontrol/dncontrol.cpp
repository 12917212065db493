// dncontrol - day/night daemon: follows the camera's two digital inputs and switches between
// the high mode (both inputs set) and the low mode (both clear) through the codec library's
// camera commands and the register driver "/dev/tq7_regrw". No arguments; runs until killed.
// Exit status 255 when the camera or the device cannot be set up.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "dn_control.h"

namespace {

// The register driver's calls (a driver outside this system): an 8-byte record
// {address, value}; the read fills the value.
constexpr unsigned long TQ7_IOCTL_REGRW_RD = 0xC0046502UL;
constexpr unsigned long TQ7_IOCTL_REGRW_WR = 0x40046501UL;
constexpr char kDevice[] = "/dev/tq7_regrw";

struct RegRecord {
    uint32_t ulAddress;
    uint32_t ulValue;
};
static_assert(sizeof(RegRecord) == 8, "the driver's record is two 32-bit words");

int g_iDevFd = -1;

// Reads a register: 0 with *pulValue, -1 (line on standard error) when the driver fails.
int gpioctrl_read(uint32_t ulAddr, uint32_t *pulValue)
{
    RegRecord stRec {ulAddr, 0xFFFFFFFFu};
    if (ioctl(g_iDevFd, TQ7_IOCTL_REGRW_RD, &stRec) < 0) {
        std::fprintf(stderr, "TQ7_IOCTL_REGRW_RD failed!\n");
        return -1;
    }
    *pulValue = stRec.ulValue;
    return 0;
}

int gpioctrl_write(uint32_t ulAddr, uint32_t ulValue)
{
    RegRecord stRec {ulAddr, ulValue};
    if (ioctl(g_iDevFd, TQ7_IOCTL_REGRW_WR, &stRec) < 0) {
        std::fprintf(stderr, "TQ7_IOCTL_REGRW_WR failed!\n");
        return -1;
    }
    return 0;
}

int io_read(void *, uint32_t ulAddr, uint32_t *pulValue)
{
    return gpioctrl_read(ulAddr, pulValue);
}

int io_write(void *, uint32_t ulAddr, uint32_t ulValue)
{
    return gpioctrl_write(ulAddr, ulValue);
}

int io_sleep(void *, uint32_t ulMs)
{
    struct timespec ts {static_cast<time_t>(ulMs / 1000), static_cast<long>(ulMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

int dev_open(void *)
{
    g_iDevFd = open(kDevice, O_RDWR | O_CLOEXEC);
    return g_iDevFd >= 0 ? 0 : -1;
}

void dev_close(void *)
{
    if (g_iDevFd >= 0) {
        close(g_iDevFd);
        g_iDevFd = -1;
    }
}

}  // namespace

int main()
{
    const dn_io stIo {io_read, io_write, io_sleep, nullptr};
    return dn_run(&stIo, dev_open, dev_close);
}
