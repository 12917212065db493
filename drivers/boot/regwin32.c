/* A 32-bit camera program as deployed: it passes regwin the 12-byte record it was built with
 * (two words and its 32-bit pointer) and the literal command values, with no header of ours.
 * Built static for the guest: the camera's ARM, and i686 on the x86-64 guest, whose kernel takes
 * it through the compat entry. Prints "regwin32: ok" and exits 0, or names the failed check. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define READ_CMD 0x800C7300u
#define WRITE_CMD 0x400C7301u

_Static_assert(sizeof(void *) == 4, "a 32-bit program");

static int iFd = -1;

/* The record a deployed program builds: ulAddress, ulLength, pvData. */
static int xfer(unsigned int uCmd, uint32_t ulAddress, uint32_t ulLength, void *pv)
{
    uint32_t aulRecord[3] = {ulAddress, ulLength, (uint32_t)(uintptr_t)pv};
    return ioctl(iFd, uCmd, aulRecord) == 0 ? 0 : -errno;
}

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("regwin32: failed: %s (line %d, errno %d)\n", #cond, __LINE__, errno);          \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

int main(void)
{
    uint32_t aulOut[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    uint32_t aulIn[4] = {0};
    uint32_t ulA = 0, ulB = 0;
    int i;

    iFd = open("/dev/regwin", O_RDWR);
    CHECK(iFd >= 0);
    /* The RTP library's counter read: offset 0x6FC, one word; the counter moves at 90 kHz. */
    CHECK(xfer(READ_CMD, 0x6FC, 4, &ulA) == 0);
    for (i = 0; i < 1000000 && ulB == ulA; i++)
        CHECK(xfer(READ_CMD, 0x6FC, 4, &ulB) == 0);
    CHECK(ulB != ulA);
    /* Four words out to the scratch registers and back. */
    CHECK(xfer(WRITE_CMD, 0x400, sizeof(aulOut), aulOut) == 0);
    CHECK(xfer(READ_CMD, 0x400, sizeof(aulIn), aulIn) == 0);
    for (i = 0; i < 4; i++)
        CHECK(aulIn[i] == aulOut[i]);
    /* The driver's checks see the same fields. */
    CHECK(xfer(READ_CMD, 2, 4, aulIn) == -EINVAL);
    CHECK(xfer(READ_CMD, 0x6FC, 4, NULL) == -EINVAL);
    CHECK(xfer(READ_CMD, 0x6FC, 4, (void *)(uintptr_t)16) == -EFAULT);
    close(iFd);
    printf("regwin32: ok\n");
    return 0;
}
