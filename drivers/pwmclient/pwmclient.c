/* pwmclient: test-only module that drives the PWM driver through its kernel exports on behalf of
 * a test process (see pwmclient_public.h). The process's own argument pointer is passed on, so
 * the driver copies to and from that process's memory as it does for its own ioctl. */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "pulsegen_public.h"
#include "pwmclient_public.h"

MODULE_DESCRIPTION("Kernel caller of the PWM driver's exports, for driver tests");
MODULE_LICENSE("GPL");

static long pwmclient_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    struct pwmclient_call call;
    struct inode *node;
    long lRet;

    if (cmd != PWMCLIENT_CALL)
        return -ENOTTY;
    if (copy_from_user(&call, (void __user *)arg, sizeof(call)) != 0)
        return -EFAULT;
    if (call.minor > MINORMASK)
        return -EINVAL;
    /* The driver only reads the node's device number. */
    node = kzalloc(sizeof(*node), GFP_KERNEL);
    if (node == NULL)
        return -ENOMEM;
    node->i_rdev = MKDEV(call.major, call.minor);
    switch (call.op) {
    case PWMCLIENT_OPEN:
        lRet = Pwm_Open(node, NULL);
        break;
    case PWMCLIENT_CLOSE:
        lRet = Pwm_Close(node, NULL);
        break;
    case PWMCLIENT_IOCTL:
        lRet = Pwm_IoCtl(node, NULL, call.cmd, (unsigned long)call.arg);
        break;
    default:
        lRet = -EINVAL;
    }
    kfree(node);
    return lRet;
}

static const struct file_operations pwmclient_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = pwmclient_ioctl,
};

static struct miscdevice pwmclient_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "pwmclient",
    .fops = &pwmclient_fops,
    .mode = 0600,
};

static int __init pwmclient_init(void)
{
    return misc_register(&pwmclient_dev);
}

static void __exit pwmclient_exit(void)
{
    misc_deregister(&pwmclient_dev);
}

module_init(pwmclient_init);
module_exit(pwmclient_exit);
