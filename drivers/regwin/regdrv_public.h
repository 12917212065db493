/* Public interface of the register-window driver: the ioctl record and its two commands.
 * Shared by the kernel module and by user programs, so it is plain C. */
#ifndef REGDRV_PUBLIC_H
#define REGDRV_PUBLIC_H

#ifdef __KERNEL__
#include <linux/types.h>
typedef __u32 regdrv_u32;
typedef __u64 regdrv_u64;
#else
#include <stdint.h>
typedef uint32_t regdrv_u32;
typedef uint64_t regdrv_u64;
#endif

/* Address and length are fixed-width and the user pointer travels as a 64-bit word, so the
 * record means the same to a 32-bit and a 64-bit kernel or program. */
typedef struct {
    regdrv_u32 ulAddress;   /* byte offset into the window, multiple of 4 */
    regdrv_u32 ulLength;    /* bytes, multiple of 4, not 0 */
    regdrv_u64 pvData;      /* user address of the caller's buffer */
} ST_REG_RW;

/* The command values are the ones deployed programs already use; kept as literals. */
#define REGDRV_IOCTL_READ  0x800C7300u  /* window -> caller's buffer */
#define REGDRV_IOCTL_WRITE 0x400C7301u  /* caller's buffer -> window */

#define REGDRV_DEVICE_PATH "/dev/regwin"

#endif
