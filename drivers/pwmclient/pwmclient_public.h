/* The test-only module pwmclient: one ioctl on /dev/pwmclient makes the module call an export of
 * the PWM driver (Pwm_Open, Pwm_Close, Pwm_IoCtl) as a kernel caller would, for the channel node
 * numbers given, with the calling process's own user pointer as the command's argument. */
#ifndef PWMCLIENT_PUBLIC_H
#define PWMCLIENT_PUBLIC_H

#include <linux/ioctl.h>
#include <linux/types.h>

enum { PWMCLIENT_OPEN = 0, PWMCLIENT_CLOSE = 1, PWMCLIENT_IOCTL = 2 };

struct pwmclient_call {
    __u32 op;      /* PWMCLIENT_* */
    __u32 major;   /* the channel's device number */
    __u32 minor;
    __u32 cmd;     /* PWMCLIENT_IOCTL: the PWM command */
    __u64 arg;     /* PWMCLIENT_IOCTL: user address of its argument */
};

/* The ioctl's result is the export's result. */
#define PWMCLIENT_CALL _IOW('q', 1, struct pwmclient_call)
#define PWMCLIENT_DEVICE_PATH "/dev/pwmclient"

#endif
