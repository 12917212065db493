/* Public interface of the register-window driver: the ioctl record and its two commands.
 * Shared by the kernel module and by user programs, so it is plain C. */
#ifndef REGDRV_PUBLIC_H
#define REGDRV_PUBLIC_H

#ifdef __KERNEL__
#include <linux/build_bug.h>
#include <linux/stddef.h>
#include <linux/types.h>
typedef __u32 regdrv_u32;
#define REGDRV_USER __user
#else
#include <assert.h>
#include <stddef.h>
#include <stdint.h>
typedef uint32_t regdrv_u32;
#define REGDRV_USER
#endif

/* The record deployed camera programs pass: two 32-bit words and the caller's pointer, 12 bytes
 * on the camera's 32-bit processor. A 64-bit program passes its own 16-byte form (the pointer
 * 8-aligned) with the same command values; a 64-bit kernel takes the 12-byte form from 32-bit
 * programs through its compat entry. */
typedef struct {
    regdrv_u32 ulAddress;       /* byte offset into the window, multiple of 4 */
    regdrv_u32 ulLength;        /* bytes, multiple of 4, not 0 */
    void REGDRV_USER *pvData;   /* caller's buffer */
} ST_REG_RW;

/* The command values are the ones deployed programs already use; kept as literals (their size
 * field says 12, the 32-bit record). */
#define REGDRV_IOCTL_READ  0x800C7300u  /* window -> caller's buffer */
#define REGDRV_IOCTL_WRITE 0x400C7301u  /* caller's buffer -> window */

#define REGDRV_DEVICE_PATH "/dev/regwin"

static_assert(offsetof(ST_REG_RW, ulAddress) == 0, "ST_REG_RW: ulAddress first");
static_assert(offsetof(ST_REG_RW, ulLength) == 4, "ST_REG_RW: ulLength at 4");
static_assert(offsetof(ST_REG_RW, pvData) == 8, "ST_REG_RW: pvData at 8");
static_assert(sizeof(ST_REG_RW) == (sizeof(void *) == 4 ? 12 : 16), "ST_REG_RW: 12 or 16 bytes");

#endif
