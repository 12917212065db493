/* Public interface of the PWM driver: the ioctl records and commands of the channel devices
 * "pwm0" and "pwm1", and the three entry points it exports to other kernel modules. Plain C,
 * shared by the module, kernel callers and user programs. */
#ifndef PULSEGEN_PUBLIC_H
#define PULSEGEN_PUBLIC_H

#ifdef __KERNEL__
#include <linux/build_bug.h>
#include <linux/types.h>
typedef __u8 pwm_u8;
typedef __u16 pwm_u16;
#else
#include <assert.h>
#include <stdint.h>
typedef uint8_t pwm_u8;
typedef uint16_t pwm_u16;
#endif

typedef struct {
    pwm_u8 pol;       /* 0..1 */
    pwm_u8 smod;      /* 0..3 */
    pwm_u8 clkSel;    /* 0..7 */
    pwm_u8 reserve;   /* 0 in replies */
} SJt_Pwm_InitInfo;

typedef struct {
    pwm_u16 period;
    pwm_u16 width;    /* 1 .. period - 1 */
} SJt_Pwm_PeriodWidthInfo;

/* Both records are 4 bytes on every processor, as the commands' size fields say. */
static_assert(sizeof(SJt_Pwm_InitInfo) == 4, "SJt_Pwm_InitInfo: 4 bytes");
static_assert(sizeof(SJt_Pwm_PeriodWidthInfo) == 4, "SJt_Pwm_PeriodWidthInfo: 4 bytes");

/* Type 'P'. The values are the ones deployed programs already use; kept as literals. */
#define PWM_IOCTL_GET_STATUS       0x80045000u /* int out: PWMEN when started by the driver */
#define PWM_IOCTL_START            0x00005001u
#define PWM_IOCTL_STOP             0x00005002u
#define PWM_IOCTL_GET_INIT         0x80045003u /* SJt_Pwm_InitInfo out */
#define PWM_IOCTL_SET_INIT         0x40045004u /* SJt_Pwm_InitInfo in */
#define PWM_IOCTL_GET_PERIOD_WIDTH 0x80045005u /* SJt_Pwm_PeriodWidthInfo out */
#define PWM_IOCTL_SET_PERIOD_WIDTH 0x40045006u /* SJt_Pwm_PeriodWidthInfo in */
#define PWM_IOCTL_GET_DOWN_COUNT   0x80045007u /* int out */
#define PWM_IOCTL_SET_DOWN_COUNT   0x40045008u /* int in: low 16 bits */
#define PWM_IOCTL_GET_PIN          0x80045009u /* int out: pin level */
#define PWM_IOCTL_GET_COUNTER      0x8004500Au /* int out */

/* Physical register block: channel 0 at +0x00, channel 1 at +0x20; down-count registers at
 * +0x60 (channel 0) and +0x64 (channel 1); every register 16 bits at a 4-byte step. */
#define PWM_BLOCK_PHYS 0x51002000UL
#define PWM_BLOCK_SIZE 0x100UL
#define PWM_CH_STRIDE 0x20u
#define PWM_REG_INIT 0x00u
#define PWM_REG_CONTROL 0x04u
#define PWM_REG_LOAD 0x08u
#define PWM_REG_PIN 0x0Cu
#define PWM_REG_PERIOD 0x10u
#define PWM_REG_WIDTH 0x14u
#define PWM_REG_COUNTER 0x18u
#define PWM_REG_DOWN_COUNT 0x60u   /* + 4 * channel */
#define PWM_INIT_BUSY 0x8000u
#define PWM_CONTROL_EN 0x1u
#define PWM_LOAD_PENDING 0x1u

#ifdef __cplusplus
extern "C" {
#endif
struct inode;
struct file;
/* The file operations of the channel devices, for kernel callers: the channel is the inode's
 * minor number; Pwm_IoCtl's argument is a user-space address, as from the ioctl entry. */
int Pwm_Open(struct inode *inode, struct file *file);
int Pwm_Close(struct inode *inode, struct file *file);
int Pwm_IoCtl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
#ifdef __cplusplus
}
#endif

#endif
