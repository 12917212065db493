/* The free-running 90 kHz counter of the register window, at offset 0x6FC. A 1 kHz timer writes
 * start + elapsed * 90000 into the reserved RAM, so a read sees the counter to within 90 ticks.
 *   counter_phys   physical base of the register window (0: no counter)
 *   counter_start  writable at run time: the counter restarts from this value (a test sets it
 *                  just below 2^32 to watch the wrap) */
#include <linux/hrtimer.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/spinlock.h>

#include "hwsim.h"

#define COUNTER_OFFSET 0x6FC
#define TICK_NS 1000000

static unsigned long counter_phys;
module_param(counter_phys, ulong, 0444);
MODULE_PARM_DESC(counter_phys, "physical base of the register window holding the 90 kHz counter");

static DEFINE_SPINLOCK(counter_lock);
static u32 counter_start;
static u64 counter_base_ns;
static void __iomem *counter_window;
static struct hrtimer counter_timer;

static u32 counter_now(void)
{
    unsigned long flags;
    u64 ns;
    u32 start;

    spin_lock_irqsave(&counter_lock, flags);
    ns = ktime_get_ns() - counter_base_ns;
    start = counter_start;
    spin_unlock_irqrestore(&counter_lock, flags);
    return start + (u32)div_u64(ns * 9, 100000);   /* ns * 90000 / 1e9, exact in 64 bits for years */
}

static int counter_start_set(const char *val, const struct kernel_param *kp)
{
    unsigned long flags;
    u32 v;
    int iRet = kstrtou32(val, 0, &v);

    if (iRet != 0)
        return iRet;
    spin_lock_irqsave(&counter_lock, flags);
    counter_start = v;
    counter_base_ns = ktime_get_ns();
    spin_unlock_irqrestore(&counter_lock, flags);
    if (counter_window != NULL)
        writel(v, counter_window + COUNTER_OFFSET);
    return 0;
}

static const struct kernel_param_ops counter_start_ops = {
    .set = counter_start_set,
    .get = param_get_uint,
};
module_param_cb(counter_start, &counter_start_ops, &counter_start, 0644);
MODULE_PARM_DESC(counter_start, "counter value now (restarts the counter)");

static enum hrtimer_restart counter_tick(struct hrtimer *t)
{
    writel(counter_now(), counter_window + COUNTER_OFFSET);
    hrtimer_forward_now(t, ns_to_ktime(TICK_NS));
    return HRTIMER_RESTART;
}

int hwsim_counter90k_init(void)
{
    if (counter_phys == 0)
        return 0;
    counter_window = ioremap(counter_phys, PAGE_SIZE);
    if (counter_window == NULL)
        return -ENOMEM;
    counter_base_ns = ktime_get_ns();
    writel(counter_start, counter_window + COUNTER_OFFSET);
    hrtimer_init(&counter_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    counter_timer.function = counter_tick;
    hrtimer_start(&counter_timer, ns_to_ktime(TICK_NS), HRTIMER_MODE_REL);
    return 0;
}

void hwsim_counter90k_exit(void)
{
    if (counter_window == NULL)
        return;
    hrtimer_cancel(&counter_timer);
    iounmap(counter_window);
    counter_window = NULL;
}
