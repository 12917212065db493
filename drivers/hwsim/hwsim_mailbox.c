/* The co-processor mailbox (see corelink_regs.h) and the ARM9 behind it, in reserved RAM. RAM does
 * not trap a write, so a timer polls the registers: every 50 us while the mailbox is in use, every
 * 1 ms when idle. On each tick it
 *   - clears the status bits the host wrote to IRQSTATUS2CLR and IRQCLRST1CLR (write 1 to clear);
 *   - takes a fragment the host rang IRQSTATUS1SET for and acknowledges it through IRQCLRSTATUS1
 *     bit 0; a whole message is echoed back, fragment by fragment, when mbox_echo is set;
 *   - hands the host the next queued event once the previous one of its kind was acknowledged: a
 *     fragment (IRQGP2, receive window, IRQSTATUS2SET bit 0), an assert (code in the upper half of
 *     IRQGP2, bit 31), other IRQSTATUS2SET or IRQCLRSTATUS1 bits;
 *   - raises the host interrupt, from the timer's hard-IRQ context, through an irq descriptor of
 *     its own (mbox_irq), while an enabled status bit is set, or on every tick during a storm.
 * The driver's handler runs inside that call, so the registers change under it only as the host
 * side itself changes them.
 *
 *   mbox_phys    physical base of the mailbox (0: no mailbox)
 *   mbox_irq     the host interrupt line (read only: the driver's mailbox_irq)
 *   mbox_echo    echo every message the host sends (default 1)
 *   mbox_raised  host interrupts raised so far
 *   mbox_script  write only: events for the host, separated by blanks, in order:
 *                  frag:<word>:<seed>   a fragment with that fragment word; data word i = seed + i
 *                  assert:<code>        an assert with that 16-bit code
 *                  status:<bits>        other IRQSTATUS2SET bits
 *                  clear:<bits>         other IRQCLRSTATUS1 bits
 *                  storm:<0|1>          raise the interrupt on every tick, enabled or not */
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/irq.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "corelink_regs.h"
#include "hwsim.h"

#define MBOX_FAST_NS 50000
#define MBOX_SLOW_NS 1000000
#define MBOX_QUEUE 64
#define MBOX_STORM_BIT 0x2u

static unsigned long mbox_phys;
module_param(mbox_phys, ulong, 0444);
MODULE_PARM_DESC(mbox_phys, "physical base of the co-processor mailbox (0: none)");
static int mbox_irq = -1;
module_param(mbox_irq, int, 0444);
MODULE_PARM_DESC(mbox_irq, "host interrupt line of the mailbox (set by hwsim)");
static bool mbox_echo = true;
module_param(mbox_echo, bool, 0644);
MODULE_PARM_DESC(mbox_echo, "echo every message the host sends");
static unsigned long mbox_raised;
module_param(mbox_raised, ulong, 0444);
MODULE_PARM_DESC(mbox_raised, "host interrupts raised so far");

enum mbox_kind { EV_FRAG, EV_ASSERT, EV_STATUS, EV_CLEAR };

struct mbox_event {
    enum mbox_kind kind;
    u32 value; /* fragment word, assert code or status bits */
    u32 data[MBX_FRAG_WORDS];
};

/* mbox_lock guards everything below and the simulator's register updates. */
static DEFINE_SPINLOCK(mbox_lock);
static struct mbox_event mbox_queue[MBOX_QUEUE];
static unsigned int mbox_head, mbox_count;
static bool mbox_storm;
static u32 mbox_rx_words[MBX_FRAG_MAX];                 /* the host's fragment words */
static u32 mbox_rx_data[MBX_FRAG_MAX * MBX_FRAG_WORDS]; /* the host's message */
static void __iomem *mbox_regs;
static struct hrtimer mbox_timer;

static u32 rd(u32 offset) { return readl(mbox_regs + offset); }
static void wr(u32 offset, u32 value) { writel(value, mbox_regs + offset); }

static int mbox_push(const struct mbox_event *ev)
{
    if (mbox_count == MBOX_QUEUE)
        return -ENOSPC;
    mbox_queue[(mbox_head + mbox_count) % MBOX_QUEUE] = *ev;
    mbox_count++;
    return 0;
}

static void mbox_w1c(void)
{
    u32 v = rd(MBX_IRQSTATUS2CLR);

    if (v != 0) {
        wr(MBX_IRQSTATUS2SET, rd(MBX_IRQSTATUS2SET) & ~v);
        wr(MBX_IRQSTATUS2CLR, 0);
    }
    v = rd(MBX_IRQCLRST1CLR);
    if (v != 0) {
        wr(MBX_IRQCLRSTATUS1, rd(MBX_IRQCLRSTATUS1) & ~v);
        wr(MBX_IRQCLRST1CLR, 0);
    }
}

/* Takes the fragment the host rang for, if any, and acknowledges it. */
static void mbox_take(void)
{
    u32 word, index, last, i;
    struct mbox_event ev = {.kind = EV_FRAG};

    if ((rd(MBX_IRQSTATUS1SET) & 1) == 0)
        return;
    wr(MBX_IRQSTATUS1SET, 0);
    word = rd(MBX_IRQGP1);
    index = MBX_FRAG_INDEX(word);
    last = MBX_FRAG_LAST(word);
    mbox_rx_words[index] = word;
    for (i = 0; i < MBX_FRAG_WORDS; i++)
        mbox_rx_data[MBX_FRAG_WORDS * index + i] = rd(MBX_SEND_WINDOW + 4 * i);
    wr(MBX_IRQCLRSTATUS1, rd(MBX_IRQCLRSTATUS1) | MBX_CLR1_TAKEN);
    if (index != last || !mbox_echo)
        return;
    for (index = 0; index <= last; index++) {
        ev.value = mbox_rx_words[index];
        memcpy(ev.data, &mbox_rx_data[MBX_FRAG_WORDS * index], sizeof(ev.data));
        if (mbox_push(&ev) != 0)
            pr_err("hwsim: mailbox queue full, echo cut\n");
    }
}

/* Hands the host every queued event whose kind the host has acknowledged since the last one. */
static void mbox_deliver(void)
{
    while (mbox_count > 0) {
        const struct mbox_event *ev = &mbox_queue[mbox_head];
        u32 status = rd(MBX_IRQSTATUS2SET), i;

        switch (ev->kind) {
        case EV_FRAG:
            if (status & (MBX_STATUS2_RECV | MBX_STATUS2_ASSERT))
                return;
            wr(MBX_IRQGP2, ev->value);
            for (i = 0; i < MBX_FRAG_WORDS; i++)
                wr(MBX_RECV_WINDOW + 4 * i, ev->data[i]);
            wr(MBX_IRQSTATUS2SET, status | MBX_STATUS2_RECV);
            break;
        case EV_ASSERT:
            if (status & (MBX_STATUS2_RECV | MBX_STATUS2_ASSERT))
                return;
            wr(MBX_IRQGP2, ev->value << 16);
            wr(MBX_IRQSTATUS2SET, status | MBX_STATUS2_ASSERT);
            break;
        case EV_STATUS:
            if (status & ev->value)
                return;
            wr(MBX_IRQSTATUS2SET, status | ev->value);
            break;
        case EV_CLEAR:
            if (rd(MBX_IRQCLRSTATUS1) & ev->value)
                return;
            wr(MBX_IRQCLRSTATUS1, rd(MBX_IRQCLRSTATUS1) | ev->value);
            break;
        }
        mbox_head = (mbox_head + 1) % MBOX_QUEUE;
        mbox_count--;
    }
}

static enum hrtimer_restart mbox_tick(struct hrtimer *t)
{
    bool raise, active;

    spin_lock(&mbox_lock);
    mbox_w1c();
    mbox_take();
    mbox_deliver();
    if (mbox_storm)
        wr(MBX_IRQSTATUS2SET, rd(MBX_IRQSTATUS2SET) | MBOX_STORM_BIT);
    raise = mbox_storm || (rd(MBX_IRQSTATUS2SET) & rd(MBX_IRQENABLE2)) != 0 ||
            (rd(MBX_IRQCLRSTATUS1) & rd(MBX_IRQCLRIRQEN1)) != 0;
    spin_unlock(&mbox_lock);

    if (raise) {
        mbox_raised++;
        generic_handle_irq(mbox_irq);
    }

    spin_lock(&mbox_lock);
    mbox_w1c();
    active = mbox_storm || mbox_count > 0 || rd(MBX_IRQSTATUS1SET) != 0 ||
             (rd(MBX_IRQENABLE2) | rd(MBX_IRQCLRIRQEN1)) != 0;
    spin_unlock(&mbox_lock);
    hrtimer_forward_now(t, ns_to_ktime(active ? MBOX_FAST_NS : MBOX_SLOW_NS));
    return HRTIMER_RESTART;
}

static int mbox_script_set(const char *val, const struct kernel_param *kp)
{
    char *buf = kstrdup(val, GFP_KERNEL), *rest = buf, *tok;
    unsigned long flags;
    int iRet = 0;

    if (buf == NULL)
        return -ENOMEM;
    if (mbox_regs == NULL) {
        kfree(buf);
        return -ENODEV;
    }
    while (iRet == 0 && (tok = strsep(&rest, " \n")) != NULL) {
        struct mbox_event ev = {};
        u32 a, b, i;

        if (*tok == '\0')
            continue;
        spin_lock_irqsave(&mbox_lock, flags);
        if (sscanf(tok, "frag:%x:%x", &a, &b) == 2) {
            ev.kind = EV_FRAG;
            ev.value = a;
            for (i = 0; i < MBX_FRAG_WORDS; i++)
                ev.data[i] = b + i;
            iRet = mbox_push(&ev);
        } else if (sscanf(tok, "assert:%x", &a) == 1) {
            ev.kind = EV_ASSERT;
            ev.value = a & 0xFFFF;
            iRet = mbox_push(&ev);
        } else if (sscanf(tok, "status:%x", &a) == 1) {
            ev.kind = EV_STATUS;
            ev.value = a;
            iRet = mbox_push(&ev);
        } else if (sscanf(tok, "clear:%x", &a) == 1) {
            ev.kind = EV_CLEAR;
            ev.value = a;
            iRet = mbox_push(&ev);
        } else if (sscanf(tok, "storm:%u", &a) == 1) {
            mbox_storm = a != 0;
        } else {
            iRet = -EINVAL;
        }
        spin_unlock_irqrestore(&mbox_lock, flags);
    }
    kfree(buf);
    return iRet;
}

static const struct kernel_param_ops mbox_script_ops = {
    .set = mbox_script_set,
};
module_param_cb(mbox_script, &mbox_script_ops, NULL, 0200);
MODULE_PARM_DESC(mbox_script, "events for the host (see hwsim_mailbox.c)");

int hwsim_mailbox_init(void)
{
    if (mbox_phys == 0)
        return 0;
    mbox_regs = ioremap(mbox_phys, MBX_SIZE);
    if (mbox_regs == NULL)
        return -ENOMEM;
    memset_io(mbox_regs, 0, MBX_SIZE);
    /* A line of our own that any module may request, handled without a real controller. */
    mbox_irq = irq_alloc_desc(NUMA_NO_NODE);
    if (mbox_irq < 0) {
        int iRet = mbox_irq;

        iounmap(mbox_regs);
        mbox_regs = NULL;
        return iRet;
    }
    irq_set_chip_and_handler(mbox_irq, &dummy_irq_chip, handle_simple_irq);
    irq_clear_status_flags(mbox_irq, IRQ_NOREQUEST | IRQ_NOPROBE);
    hrtimer_init(&mbox_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
    mbox_timer.function = mbox_tick;
    hrtimer_start(&mbox_timer, ns_to_ktime(MBOX_SLOW_NS), HRTIMER_MODE_REL_HARD);
    return 0;
}

void hwsim_mailbox_exit(void)
{
    if (mbox_regs == NULL)
        return;
    hrtimer_cancel(&mbox_timer);
    irq_free_desc(mbox_irq);
    mbox_irq = -1;
    iounmap(mbox_regs);
    mbox_regs = NULL;
}
