/* The PWM block (two channels, 16-bit registers at 4-byte steps; channel 1 at +0x20, down counts
 * at +0x60 and +0x64). A 1 ms timer plays the hardware: LOAD clears two ticks after it is set;
 * while PWMEN is set the counter runs from 0 to period - 1 and a non-zero down count counts down
 * to 0 (the output itself is left on: stopping it is the driver's job).
 *   pwm_phys   physical base of the block (0: no block)
 *   pwm_busy   bit n set: channel n's PWMINIT busy bit (15) is held set
 *   pwm_pin    bit n: channel n's pin level
 *   pwm_claim  1: hwsim claims the block as "hwsim-pwm" in /proc/iomem, so a driver's claim
 *              fails; 0: released */
#include <linux/hrtimer.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/spinlock.h>

#include "hwsim.h"

#define PWM_SIZE 0x100
#define CH_STRIDE 0x20
#define REG_INIT 0x00
#define REG_CONTROL 0x04
#define REG_LOAD 0x08
#define REG_PIN 0x0C
#define REG_PERIOD 0x10
#define REG_COUNTER 0x18
#define REG_DOWN_COUNT 0x60
#define TICK_NS 1000000
#define LOAD_TICKS 2

static unsigned long pwm_phys;
module_param(pwm_phys, ulong, 0444);
MODULE_PARM_DESC(pwm_phys, "physical base of the PWM block");

/* Guards the simulator's read-modify-writes of the registers against each other. */
static DEFINE_SPINLOCK(pwm_sim_lock);
static void __iomem *pwm_block;
static struct hrtimer pwm_timer;
static int load_ticks[2];
static struct resource *pwm_claimed;

static void set_bits(unsigned int reg, u16 mask, bool on)
{
    unsigned long flags;
    u16 v;

    spin_lock_irqsave(&pwm_sim_lock, flags);
    v = readw(pwm_block + reg);
    writew(on ? v | mask : v & ~mask, pwm_block + reg);
    spin_unlock_irqrestore(&pwm_sim_lock, flags);
}

static int pwm_busy_set(const char *val, const struct kernel_param *kp)
{
    unsigned int mask, ch;
    int iRet = kstrtouint(val, 0, &mask);

    if (iRet != 0)
        return iRet;
    if (pwm_block == NULL)
        return -ENODEV;
    for (ch = 0; ch < 2; ch++)
        set_bits(CH_STRIDE * ch + REG_INIT, 0x8000, mask & (1u << ch));
    return 0;
}
static const struct kernel_param_ops pwm_busy_ops = {.set = pwm_busy_set};
module_param_cb(pwm_busy, &pwm_busy_ops, NULL, 0200);
MODULE_PARM_DESC(pwm_busy, "bit n: hold channel n's PWMINIT busy bit");

static int pwm_pin_set(const char *val, const struct kernel_param *kp)
{
    unsigned int mask, ch;
    int iRet = kstrtouint(val, 0, &mask);

    if (iRet != 0)
        return iRet;
    if (pwm_block == NULL)
        return -ENODEV;
    for (ch = 0; ch < 2; ch++)
        set_bits(CH_STRIDE * ch + REG_PIN, 1, mask & (1u << ch));
    return 0;
}
static const struct kernel_param_ops pwm_pin_ops = {.set = pwm_pin_set};
module_param_cb(pwm_pin, &pwm_pin_ops, NULL, 0200);
MODULE_PARM_DESC(pwm_pin, "bit n: channel n's pin level");

static int pwm_claim_set(const char *val, const struct kernel_param *kp)
{
    bool claim;
    int iRet = kstrtobool(val, &claim);

    if (iRet != 0)
        return iRet;
    if (pwm_phys == 0)
        return -ENODEV;
    if (claim && pwm_claimed == NULL) {
        pwm_claimed = request_mem_region(pwm_phys, PWM_SIZE, "hwsim-pwm");
        if (pwm_claimed == NULL)
            return -EBUSY;
    } else if (!claim && pwm_claimed != NULL) {
        release_mem_region(pwm_phys, PWM_SIZE);
        pwm_claimed = NULL;
    }
    return 0;
}
static const struct kernel_param_ops pwm_claim_ops = {.set = pwm_claim_set};
module_param_cb(pwm_claim, &pwm_claim_ops, NULL, 0200);
MODULE_PARM_DESC(pwm_claim, "1: claim the PWM block before any driver; 0: release it");

static void channel_tick(unsigned int ch)
{
    void __iomem *base = pwm_block + CH_STRIDE * ch;
    void __iomem *down = pwm_block + REG_DOWN_COUNT + 4 * ch;
    u16 period, counter, count;

    if (readw(base + REG_LOAD) & 1) {
        if (++load_ticks[ch] >= LOAD_TICKS) {
            writew(0, base + REG_LOAD);
            load_ticks[ch] = 0;
        }
    }
    if (!(readw(base + REG_CONTROL) & 1))
        return;
    period = readw(base + REG_PERIOD);
    counter = readw(base + REG_COUNTER) + 1;
    writew(period != 0 && counter >= period ? 0 : counter, base + REG_COUNTER);
    count = readw(down);
    if (count != 0)
        writew(count - 1, down);
}

static enum hrtimer_restart pwm_tick(struct hrtimer *t)
{
    unsigned long flags;

    spin_lock_irqsave(&pwm_sim_lock, flags);
    channel_tick(0);
    channel_tick(1);
    spin_unlock_irqrestore(&pwm_sim_lock, flags);
    hrtimer_forward_now(t, ns_to_ktime(TICK_NS));
    return HRTIMER_RESTART;
}

int hwsim_pwm_init(void)
{
    if (pwm_phys == 0)
        return 0;
    pwm_block = ioremap(pwm_phys, PWM_SIZE);
    if (pwm_block == NULL)
        return -ENOMEM;
    memset_io(pwm_block, 0, PWM_SIZE);
    hrtimer_init(&pwm_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    pwm_timer.function = pwm_tick;
    hrtimer_start(&pwm_timer, ns_to_ktime(TICK_NS), HRTIMER_MODE_REL);
    return 0;
}

void hwsim_pwm_exit(void)
{
    if (pwm_block == NULL)
        return;
    hrtimer_cancel(&pwm_timer);
    if (pwm_claimed != NULL)
        release_mem_region(pwm_phys, PWM_SIZE);
    pwm_claimed = NULL;
    iounmap(pwm_block);
    pwm_block = NULL;
}
