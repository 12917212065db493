/* Public interface of the co-processor mailbox driver: its device node, message limits and ioctl
 * commands. Shared by the kernel module and by user programs, so it is plain C. */
#ifndef CORELINK_PUBLIC_H
#define CORELINK_PUBLIC_H

#define MAILBOX_DEVICE_PATH "/dev/corelink"

/* A message is 4 to 1024 bytes; a write is rounded up to whole 32-bit words. */
#define MAILBOX_MSG_MIN 4
#define MAILBOX_MSG_MAX 1024

/* Type 'i', 4-byte argument. The write commands take the value itself as the argument; the read
 * commands store a 32-bit value at the argument address. The values are the ones deployed
 * programs already use; kept as literals. */
#define MAILBOX_IOCTL_ENABLE_INT          0x40046901u /* IRQENABLE2 |= arg */
#define MAILBOX_IOCTL_DISABLE_INT         0x40046902u /* IRQENABLE2 &= ~arg */
#define MAILBOX_IOCTL_GET_STATUS          0x80046903u /* IRQSTATUS2SET */
#define MAILBOX_IOCTL_GET_STATUS_CLR      0x80046904u /* IRQSTATUS2CLR */
#define MAILBOX_IOCTL_ENABLE_CLR_INT      0x40046905u /* IRQCLRIRQEN1 |= arg */
#define MAILBOX_IOCTL_DISABLE_CLR_INT     0x40046906u /* IRQCLRIRQEN1 &= ~arg */
#define MAILBOX_IOCTL_GET_CLR_STATUS      0x80046907u /* IRQCLRSTATUS1 */
#define MAILBOX_IOCTL_GET_CLR_STATUS_CLR  0x80046908u /* IRQCLRST1CLR */
#define MAILBOX_IOCTL_SET_INT             0x40046909u /* IRQSTATUS1SET = arg */
#define MAILBOX_IOCTL_RECV_SIGNAL         0x4004690Au /* signal on message arrival; 0: none */
#define MAILBOX_IOCTL_CLEAR_SIGNAL        0x4004690Bu /* signal on send completion; 0: none */
#define MAILBOX_IOCTL_ASSERT_SIGNAL       0x4004690Cu /* signal on a co-processor assert; 0: none */
#define MAILBOX_IOCTL_GET_ASSERT_CODE     0x8004690Du /* upper 16 bits of IRQGP2 */
#define MAILBOX_IOCTL_WRITE_GP2           0x400469FDu /* IRQGP2 = arg */
#define MAILBOX_IOCTL_REG_DUMP            0xC00469FFu /* logs the registers (debug above 1) */

#endif
