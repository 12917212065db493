/* pulsegen: the SoC's two pulse-width-modulation channels as character devices "pwm0" and
 * "pwm1", one opener each, all control by ioctl. Open, release and ioctl are also exported
 * (Pwm_Open, Pwm_Close, Pwm_IoCtl) for other kernel modules.
 *
 * Locking: one driver mutex, pwm_lock, guards every channel record and every register access,
 * so commands of both channels, of processes and of kernel callers never interleave (the
 * registers of the two channels sit in one block, and a command is a read-check-write sequence).
 * User copies happen under the mutex, which may sleep: a copy may fault a page in. */
#include "kapi.h"
#include "pulsegen_public.h"

/* Minor numbers select one of two records in g_Channel, and each ioctl passes through Pwm_IoCtl,
   which takes the mutex, ends a down count that has run out, and then lets run_command dispatch to
   a handler. Handlers work directly on the 16-bit registers and keep only the start state and mode
   in memory, so settings are read back from the hardware. The usual order is init, period and
   width, an optional down count, then start, because init and down count are refused while the
   channel is enabled. Loading acquires numbers, memory region, mapping and devices in that order,
   and unloading removes the devices first. */
MODULE_DESCRIPTION("PWM Driver");
MODULE_LICENSE("Proprietary");

#define PWM_NAME "pwm"
#define PWM_CHANNELS 2

/* Not visible in sysfs (mode 0). */
static int major;
/* Any value of 0 or below takes the dynamic path in register_numbers; values above 4094 are
   refused at load. */
module_param(major, int, 0);
MODULE_PARM_DESC(major, "major number of both channels; 0: chosen by the kernel");
static int minor;
/* Ignored when the major is chosen by the kernel: channel 0 then gets minor 0 and channel 1 minor
   1. With major=60 and minor=4 the channels are 60:4 and 60:5. */
module_param(minor, int, 0);
MODULE_PARM_DESC(minor, "minor number of channel 0 with a fixed major; channel 1 has the next");

typedef struct {
    u8 __iomem *base;    /* the channel's registers; fixed after load */
    struct cdev map_cdev;
    /* Channel 0's number is also the base from which channel_of computes the index, so the two
       minors must stay consecutive. */
    dev_t devno;
    int openingStatus;   /* 1 while open; pwm_lock */
    int runningStatus;   /* 1 after a start by this driver, 0 after a stop; pwm_lock */
    int mode;            /* 0 normal, 1 down count; pwm_lock */
} SPwm_Channel;

static SPwm_Channel g_Channel[PWM_CHANNELS];
static u8 __iomem *g_pBlock;
static DEFINE_MUTEX(pwm_lock);

static u16 ch_read(const SPwm_Channel *ch, u32 reg) { return kapi_readw(ch->base + reg); }
static void ch_write(const SPwm_Channel *ch, u32 reg, u16 v) { kapi_writew(v, ch->base + reg); }
/* The down counts lie outside the per-channel register groups, 4 bytes apart, so they are
   addressed from the start of the block and not through ch->base. */
static u8 __iomem *down_count_reg(int channel) { return g_pBlock + PWM_REG_DOWN_COUNT + 4 * channel; }

/* The channel behind a minor number, or -1. */
static int channel_of(const struct inode *inode)
{
    /* Subtracting in int lets a minor below the base come out negative instead of wrapping. With
       channel 0 at minor 4, minor 5 gives 1, while minors 3 and 6 give -1 and 2, which are both
       turned into -1. */
    int channel = (int)kapi_iminor(inode) - (int)MINOR(g_Channel[0].devno);

    return channel >= 0 && channel < PWM_CHANNELS ? channel : -1;
}

int Pwm_Open(struct inode *inode, struct file *file)
{
    /* Computed here as well as in channel_of, so that the log line can show the out-of-range index
       rather than a plain -1. */
    int channel = (int)kapi_iminor(inode) - (int)MINOR(g_Channel[0].devno);
    int iRet = 0;

    (void)file;
    if (channel_of(inode) < 0) {
        kapi_dbg("%s(channel %d): no such channel.\n", PWM_NAME, channel);
        return -ENODEV;
    }
    kapi_mutex_lock(&pwm_lock);
    /* Test and set happen under one hold of the mutex, so of two simultaneous opens exactly one
       succeeds and the other gets -EBUSY at once, without waiting for a close. */
    if (g_Channel[channel].openingStatus) {
        kapi_dbg("%s(channel %d): has been opened.\n", PWM_NAME, channel);
        iRet = -EBUSY;
    } else {
        g_Channel[channel].openingStatus = 1;
        kapi_dbg("%s(channel %d): was opened.\n", PWM_NAME, channel);
    }
    kapi_mutex_unlock(&pwm_lock);
    return iRet;
}
EXPORT_SYMBOL(Pwm_Open);

/* Closing leaves the output as it is: a started channel keeps running. */
int Pwm_Close(struct inode *inode, struct file *file)
{
    int channel = channel_of(inode);

    (void)file;
    if (channel < 0)
        return -ENODEV;
    kapi_mutex_lock(&pwm_lock);
    /* Closing a channel that is not open changes nothing and still returns 0. */
    if (g_Channel[channel].openingStatus) {
        g_Channel[channel].openingStatus = 0;
        kapi_dbg("%s(channel %d): was closed.\n", PWM_NAME, channel);
    }
    kapi_mutex_unlock(&pwm_lock);
    return 0;
}
EXPORT_SYMBOL(Pwm_Close);

/* Logs a failed user copy and returns -EFAULT, so callers can return its result directly. */
static int access_error(int channel)
{
    kapi_dbg("%s(channel %d): access memory error.\n", PWM_NAME, channel);
    return -EFAULT;
}

static int get_int(int channel, unsigned long arg, int *piValue)
{
    return kapi_copy_from_user(piValue, kapi_user_ptr(arg), sizeof(*piValue)) == 0 ? 0 : access_error(channel);
}

static int put_out(int channel, unsigned long arg, const void *pv, unsigned long n)
{
    return kapi_copy_to_user(kapi_user_ptr(arg), pv, n) == 0 ? 0 : access_error(channel);
}

static int Pwm_GetStatus(int channel, unsigned long arg)
{
    const SPwm_Channel *ch = &g_Channel[channel];
    /* The enable bit counts only for a start made by this driver. A channel that was already
       enabled when the driver loaded reports 0 here, although Pwm_Start would still refuse it with
       -EAGAIN. */
    int value = ch->runningStatus ? (ch_read(ch, PWM_REG_CONTROL) & PWM_CONTROL_EN) : 0;

    kapi_dbg("%s: value of PWMEN bit is %d.\n", PWM_NAME, value);
    return put_out(channel, arg, &value, sizeof(value));
}

static int Pwm_Start(int channel)
{
    SPwm_Channel *ch = &g_Channel[channel];

    /* An enabled channel is never started again. The record tells the two cases apart: -EBUSY when
       this driver started it, -EAGAIN when the bit is set without such a start. In the second case
       the stop command clears the bit, after which a start can go through. */
    if (ch_read(ch, PWM_REG_CONTROL) & PWM_CONTROL_EN) {
        if (ch->runningStatus) {
            kapi_dbg("%s(channel %d):has been started.\n", PWM_NAME, channel);
            return -EBUSY;
        }
        kapi_dbg("%s(channel %d) is being stopped outputting pulses.\n", PWM_NAME, channel);
        kapi_dbg("%s(channel %d): wait until it has stopped.\n", PWM_NAME, channel);
        return -EAGAIN;
    }
    /* The mode is fixed at the start from what the register holds now. It has to be remembered,
       because a count of 0 later means "finished" in down count mode but is the ordinary state in
       normal mode. */
    if (kapi_readw(down_count_reg(channel)) != 0) {
        ch->mode = 1;
        kapi_dbg("%s(channel %d): running at down count mode.\n", PWM_NAME, channel);
    } else {
        ch->mode = 0;
        kapi_dbg("%s(channel %d): running at normal mode.\n", PWM_NAME, channel);
    }
    ch->runningStatus = 1;
    ch_write(ch, PWM_REG_CONTROL, ch_read(ch, PWM_REG_CONTROL) | PWM_CONTROL_EN);
    return 0;
}

static void stop_output(SPwm_Channel *ch)
{
    /* Read-modify-write, so the other control bits survive. The down count register is left alone:
       a channel stopped with 7 remaining still holds 7, and the next start selects down count mode
       again unless a new count is set. */
    ch_write(ch, PWM_REG_CONTROL, ch_read(ch, PWM_REG_CONTROL) & ~PWM_CONTROL_EN);
    ch->runningStatus = 0;
    ch->mode = 0;
}

static int Pwm_Stop(int channel)
{
    stop_output(&g_Channel[channel]);
    kapi_dbg("%s(channel %d): %d was written to PWMEN bit.\n", PWM_NAME, channel, 0);
    return 0;
}

/* Unpacks the layout that Pwm_SetInit writes: clkSel in bits 0 to 2, pol in bit 3, smod in bits 4
   and 5. A register value of 0x2D gives clkSel 5, pol 1 and smod 2. The busy bit is not reported. */
static int Pwm_GetInit(int channel, unsigned long arg)
{
    u16 init = ch_read(&g_Channel[channel], PWM_REG_INIT);
    SJt_Pwm_InitInfo info = {
        .pol = (init >> 3) & 1,
        .smod = (init >> 4) & 3,
        .clkSel = init & 7,
        .reserve = 0,
    };

    return put_out(channel, arg, &info, sizeof(info));
}

static int Pwm_SetInit(int channel, const SJt_Pwm_InitInfo *info)
{
    const SPwm_Channel *ch = &g_Channel[channel];
    u16 init;

    /* The limits are the widths of the bit fields. A larger value would spill into its neighbour:
       smod 4, shifted by 4, would set bit 6, outside the six bits replaced below. */
    if (info->pol > 1 || info->smod > 3 || info->clkSel > 7) {
        kapi_dbg("%s(channel %d): Invalid argment.\n", PWM_NAME, channel);
        return -EINVAL;
    }
    if (ch_read(ch, PWM_REG_CONTROL) & PWM_CONTROL_EN) {
        kapi_dbg("%s(channel %d) is starting.\n", PWM_NAME, channel);
        return -EBUSY;
    }
    init = ch_read(ch, PWM_REG_INIT);
    /* Checked on the same value that is modified below, so the word written back never carries a
       set busy bit. */
    if (init & PWM_INIT_BUSY) {
        kapi_dbg("%s(channel %d): PWMINIT register is busy.\n", PWM_NAME, channel);
        return -EAGAIN;
    }
    /* Replaces the low six bits and keeps the rest. For pol 1, smod 2 and clkSel 5 the new bits
       are 0x20 | 0x08 | 0x05 = 0x2D. */
    init = (init & ~0x3Fu) | info->smod << 4 | info->pol << 3 | info->clkSel;
    ch_write(ch, PWM_REG_INIT, init);
    kapi_dbg("%s(channel %d): Init info was set(pol = %d, smod = %d, clkSel = %d).\n", PWM_NAME, channel, info->pol,
             info->smod, info->clkSel);
    return 0;
}

static int Pwm_GetPeriodWidth(int channel, unsigned long arg)
{
    const SPwm_Channel *ch = &g_Channel[channel];
    SJt_Pwm_PeriodWidthInfo info = {
        .period = ch_read(ch, PWM_REG_PERIOD),
        .width = ch_read(ch, PWM_REG_WIDTH),
    };

    return put_out(channel, arg, &info, sizeof(info));
}

static int Pwm_SetPeriodWidth(int channel, const SJt_Pwm_PeriodWidthInfo *info)
{
    const SPwm_Channel *ch = &g_Channel[channel];

    /* The width must lie strictly between 0 and the period, so the smallest accepted period is 2.
       With period 100, width 99 passes and width 100 is refused. */
    if (info->width == 0 || info->width >= info->period) {
        kapi_dbg("%s(channel %d): Invalid argment(width = %d, period = %d).\n", PWM_NAME, channel, info->width,
                 info->period);
        return -EINVAL;
    }
    /* A set LOAD bit means the previous pair is still waiting to be taken over, so a new pair is
       refused with -EAGAIN and the caller retries. There is no check of the enable bit: period and
       width may change while the channel runs. */
    if (ch_read(ch, PWM_REG_LOAD) & PWM_LOAD_PENDING) {
        kapi_dbg("%s(channel %d): LOAD bit is busy.\n", PWM_NAME, channel);
        return -EAGAIN;
    }
    ch_write(ch, PWM_REG_WIDTH, info->width);
    ch_write(ch, PWM_REG_PERIOD, info->period);
    /* Must follow both writes above: LOAD asks for the pair to be taken over, and setting it
       earlier could combine a new width with an old period. */
    ch_write(ch, PWM_REG_LOAD, PWM_LOAD_PENDING);
    kapi_dbg("%s(channel %d): width = %d, period = %d.\n", PWM_NAME, channel, info->width, info->period);
    return 0;
}

static int Pwm_SetDownCount(int channel, int value)
{
    if (ch_read(&g_Channel[channel], PWM_REG_CONTROL) & PWM_CONTROL_EN) {
        kapi_dbg("%s(channel %d):has been started.\n", PWM_NAME, channel);
        return -EBUSY;
    }
    /* The register is 16 bits wide, so only the low half of value is stored, and the log line
       shows that stored number: 65537 sets 1. */
    kapi_writew((u16)value, down_count_reg(channel));
    kapi_dbg("%s(channel %d): %d was set.\n", PWM_NAME, channel, (u16)value);
    return 0;
}

static int get_register(int channel, unsigned long arg, int value)
{
    return put_out(channel, arg, &value, sizeof(value));
}

/* A down count that has run out ends the output at the channel's next command. */
static void finish_down_count(int channel)
{
    SPwm_Channel *ch = &g_Channel[channel];

    /* Only a channel started in down count mode can finish this way. Without the mode test, each
       command to a normally running channel would stop it, since its down count reads 0 too. */
    if (ch->mode != 1 || kapi_readw(down_count_reg(channel)) != 0)
        return;
    stop_output(ch);
    kapi_dbg("%s(channel %d): downcount finished and disable.\n", PWM_NAME, channel);
}

/* One command under pwm_lock. Records in are copied before the command touches a register, so a
 * refused or faulting command changes none. */
static int run_command(int channel, unsigned int cmd, unsigned long arg)
{
    SPwm_Channel *ch = &g_Channel[channel];
    SJt_Pwm_InitInfo init;
    SJt_Pwm_PeriodWidthInfo pw;
    int value;

    switch (cmd) {
    case PWM_IOCTL_GET_STATUS:
        return Pwm_GetStatus(channel, arg);
    case PWM_IOCTL_START:
        return Pwm_Start(channel);
    case PWM_IOCTL_STOP:
        return Pwm_Stop(channel);
    case PWM_IOCTL_GET_INIT:
        return Pwm_GetInit(channel, arg);
    case PWM_IOCTL_SET_INIT:
        /* The record is copied once into a local, so the values checked are the values written,
           even if the process changes its memory meanwhile. */
        if (kapi_copy_from_user(&init, kapi_user_ptr(arg), sizeof(init)) != 0)
            return access_error(channel);
        return Pwm_SetInit(channel, &init);
    case PWM_IOCTL_GET_PERIOD_WIDTH:
        return Pwm_GetPeriodWidth(channel, arg);
    case PWM_IOCTL_SET_PERIOD_WIDTH:
        if (kapi_copy_from_user(&pw, kapi_user_ptr(arg), sizeof(pw)) != 0)
            return access_error(channel);
        return Pwm_SetPeriodWidth(channel, &pw);
    case PWM_IOCTL_GET_DOWN_COUNT:
        return get_register(channel, arg, kapi_readw(down_count_reg(channel)));
    case PWM_IOCTL_SET_DOWN_COUNT:
        if (get_int(channel, arg, &value) != 0)
            return -EFAULT;
        return Pwm_SetDownCount(channel, value);
    case PWM_IOCTL_GET_PIN:
        /* Only bit 0 is the pin level; the other bits are masked off. */
        return get_register(channel, arg, ch_read(ch, PWM_REG_PIN) & 1);
    case PWM_IOCTL_GET_COUNTER:
        return get_register(channel, arg, ch_read(ch, PWM_REG_COUNTER));
    default:
        return -EINVAL;
    }
}

int Pwm_IoCtl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
    int channel = channel_of(inode);
    int iRet;

    (void)file;
    kapi_dbg("%s: %s was called(cmd=%d).\n", PWM_NAME, __func__, (int)cmd);
    if (channel < 0) {
        kapi_dbg("%s: minor doesn't exist .\n", PWM_NAME);
        return -ENODEV;
    }
    kapi_dbg("%s(channel %d): use control .\n", PWM_NAME, channel);
    kapi_mutex_lock(&pwm_lock);
    /* Runs before the command so that the command sees the settled state. After a count has
       reached 0, a start or a new init would otherwise get -EBUSY from the enable bit that is
       still set. It runs for unknown commands too. */
    finish_down_count(channel);
    iRet = run_command(channel, cmd, arg);
    kapi_mutex_unlock(&pwm_lock);
    return iRet;
}
EXPORT_SYMBOL(Pwm_IoCtl);

static long pwm_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return Pwm_IoCtl(kapi_file_inode(file), file, cmd, arg);
}

/* No locked ioctl entry on this kernel: pwm_lock orders the commands. The records are 4 bytes
 * without pointers, so a 32-bit caller needs only its argument pointer widened. */
static const struct file_operations g_Pwm_Fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = pwm_unlocked_ioctl,
    .compat_ioctl = compat_ptr_ioctl,
    .open = Pwm_Open,
    .release = Pwm_Close,
};

static void unregister_numbers(void)
{
    kapi_unregister_chrdev_region(g_Channel[1].devno, 1);
    kapi_unregister_chrdev_region(g_Channel[0].devno, 1);
}

static int register_numbers(void)
{
    int iRet;

    if (major > 0) {
        /* A minor beyond its 20 bits would spill into the major: another device's number. */
        if (minor < 0 || minor + 1 > (int)MINORMASK)
            return -EINVAL;
        g_Channel[0].devno = MKDEV(major, minor);
        iRet = kapi_register_chrdev_region(g_Channel[0].devno, 1, "pwm0");
        if (iRet != 0) {
            kapi_err("%s: can't register pwm0 (%d)\n", PWM_NAME, iRet);
            return iRet;
        }
        kapi_dbg("%s: REG: major: %d, minor: %d\n", PWM_NAME, major, minor);
    } else {
        /* Only one minor is requested, because each channel is registered as a region of its own
           under its own name. */
        iRet = kapi_alloc_chrdev_region(&g_Channel[0].devno, 0, 1, "pwm0");
        if (iRet != 0) {
            kapi_err("%s: can't register pwm0 (%d)\n", PWM_NAME, iRet);
            return iRet;
        }
        kapi_dbg("%s: AUTO REG: major: %d, minor: %d\n", PWM_NAME, MAJOR(g_Channel[0].devno), 0);
    }
    /* Channel 1 takes the same major and the next minor in both cases, even when the kernel chose
       the major. This is what channel_of relies on. */
    g_Channel[1].devno = MKDEV(MAJOR(g_Channel[0].devno), MINOR(g_Channel[0].devno) + 1);
    iRet = kapi_register_chrdev_region(g_Channel[1].devno, 1, "pwm1");
    if (iRet != 0) {
        kapi_err("%s: can't register pwm1 (%d)\n", PWM_NAME, iRet);
        /* Undone here because Pwm_Init returns directly when this function fails: on an error
           nothing may remain registered. */
        kapi_unregister_chrdev_region(g_Channel[0].devno, 1);
        return iRet;
    }
    kapi_dbg("%s: %sREG: major: %d, minor: %d\n", PWM_NAME, major > 0 ? "" : "AUTO ", MAJOR(g_Channel[1].devno),
             MINOR(g_Channel[1].devno));
    return 0;
}

static int __init Pwm_Init(void)
{
    int i, iRet;

    if (major > 4094) {
        kapi_err("%s: major number %d is out of range.\n", PWM_NAME, major);
        return -EINVAL;
    }
    memset(g_Channel, 0, sizeof(g_Channel));
    iRet = register_numbers();
    if (iRet != 0)
        return iRet;

    /* Claimed before mapping, so that a block held by another driver ends the load with -EBUSY
       before any register is mapped. One claim covers both channels. */
    iRet = kapi_request_mem_region(PWM_BLOCK_PHYS, PWM_BLOCK_SIZE, "pwm0");
    if (iRet != 0) {
        kapi_err("%s: memory of PWM is being used by another one\n", PWM_NAME);
        goto out_numbers;
    }
    g_pBlock = kapi_ioremap(PWM_BLOCK_PHYS, PWM_BLOCK_SIZE);
    if (g_pBlock == NULL) {
        kapi_err("%s: can't map the registers\n", PWM_NAME);
        iRet = -ENOMEM;
        goto out_region;
    }
    for (i = 0; i < PWM_CHANNELS; i++) {
        g_Channel[i].base = g_pBlock + PWM_CH_STRIDE * i;
        kapi_dbg("%s: base%d: %lx, major: %d, minor: %d\n", PWM_NAME, i, (__force unsigned long)g_Channel[i].base,
                 MAJOR(g_Channel[i].devno), MINOR(g_Channel[i].devno));
    }

    /* Live last: an open that comes the moment a device is added finds the registers mapped. */
    for (i = 0; i < PWM_CHANNELS; i++) {
        kapi_cdev_init(&g_Channel[i].map_cdev, &g_Pwm_Fops, THIS_MODULE);
        iRet = kapi_cdev_add(&g_Channel[i].map_cdev, g_Channel[i].devno, 1);
        if (iRet != 0) {
            kapi_err("%s: can't add DEV%d (%d)\n", PWM_NAME, i, iRet);
            goto out_devices;
        }
        kapi_dbg("%s: Added DEV%d\n", PWM_NAME, i);
    }
    return 0;

out_devices:
    /* On entry i is the channel whose add failed, and it is skipped. If channel 1 failed, the loop
       deletes channel 0; if channel 0 failed, it deletes none. The labels below then fall through,
       undoing the earlier steps in reverse order. */
    while (i-- > 0)
        kapi_cdev_del(&g_Channel[i].map_cdev);
    kapi_iounmap(g_pBlock);
    g_pBlock = NULL;
out_region:
    kapi_release_mem_region(PWM_BLOCK_PHYS, PWM_BLOCK_SIZE);
out_numbers:
    unregister_numbers();
    return iRet;
}

/* An open file holds a reference to the module through the owner field, so this does not run while
   a process has a channel open. The control registers are not touched: an output still enabled
   stays enabled. */
static void __exit Pwm_Exit(void)
{
    int i;

    /* Devices first: no open can start on registers about to be unmapped. */
    for (i = 0; i < PWM_CHANNELS; i++)
        kapi_cdev_del(&g_Channel[i].map_cdev);
    unregister_numbers();
    /* The mapping goes before the claim is released, so the driver holds no mapping of a block
       that another driver may already own. */
    kapi_iounmap(g_pBlock);
    g_pBlock = NULL;
    kapi_release_mem_region(PWM_BLOCK_PHYS, PWM_BLOCK_SIZE);
    kapi_info("%s: successfully uninstalled.\n", PWM_NAME);
}

module_init(Pwm_Init);
module_exit(Pwm_Exit);
