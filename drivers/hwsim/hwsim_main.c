/* hwsim: test-only module that plays the camera's hardware in reserved RAM for the boot test.
 * Loaded before the drivers; each device starts in the order of the table and stops in reverse. */
#include <linux/module.h>

#include "hwsim.h"

MODULE_DESCRIPTION("Simulated camera hardware for driver tests");
MODULE_LICENSE("GPL");

static const struct {
    const char *pcName;
    int (*pfInit)(void);
    void (*pfExit)(void);
} astDevices[] = {
    {"counter90k", hwsim_counter90k_init, hwsim_counter90k_exit},
    {"pwm", hwsim_pwm_init, hwsim_pwm_exit},
    {"physmem", hwsim_physmem_init, hwsim_physmem_exit},
    {"mailbox", hwsim_mailbox_init, hwsim_mailbox_exit},
};

static void stop_from(int i)
{
    while (i-- > 0)
        astDevices[i].pfExit();
}

static int __init hwsim_init(void)
{
    int i, iRet;

    for (i = 0; i < (int)ARRAY_SIZE(astDevices); i++) {
        iRet = astDevices[i].pfInit();
        if (iRet != 0) {
            pr_err("hwsim: %s: %d\n", astDevices[i].pcName, iRet);
            stop_from(i);
            return iRet;
        }
    }
    return 0;
}

static void __exit hwsim_exit(void)
{
    stop_from(ARRAY_SIZE(astDevices));
}

module_init(hwsim_init);
module_exit(hwsim_exit);
