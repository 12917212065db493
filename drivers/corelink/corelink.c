/* corelink: lets one user process exchange messages of 4 to 1024 bytes with the ARM9 co-processor
 * through the SoC's mailbox. A message travels as up to 16 fragments of 64 bytes, one per
 * interrupt handshake: the host writes a fragment into the send window and rings IRQSTATUS1SET;
 * the co-processor takes it and raises the "clear" interrupt (IRQCLRSTATUS1 bit 0), upon which the
 * handler sends the next one. Received fragments arrive with IRQSTATUS2SET bit 0 and are
 * reassembled into a message record queued for read. The process may ask for signals on message
 * arrival, send completion and co-processor asserts.
 *
 * Locking: g_Mailbox_Lock (an IRQ-safe spinlock, taken by the handler on any core) guards every
 * field of g_Mailbox_Cfg except base, which is fixed while the device is live; no user copy runs
 * under it. g_Mailbox_Mutex serialises the file operations other than poll, so that one write
 * fills sendBuf at a time and the ioctls' read-modify-writes of the enable registers do not mix.
 * Order: mutex, then spinlock. */
#include "kapi.h"
#include "corelink_public.h"
#include "corelink_regs.h"

MODULE_DESCRIPTION("ARM9 mailbox driver");
/* Signal targets are pid references, and those calls are exported to GPL modules only. */
MODULE_LICENSE("GPL");

static int debug = 2;
module_param(debug, int, 0444);
MODULE_PARM_DESC(debug, "log level: >0 command words and fragments, >1 every call and register write");
static char *mailbox_id = "corelink interrupt";
module_param(mailbox_id, charp, 0444);
MODULE_PARM_DESC(mailbox_id, "cookie passed with the interrupt request");
static int mailbox_irq;
module_param(mailbox_irq, int, 0444);
MODULE_PARM_DESC(mailbox_irq, "interrupt line of the mailbox");
static char *name = "corelink";
module_param(name, charp, 0444);
MODULE_PARM_DESC(name, "device name: number region, interrupt owner, log prefix");
static int minor;
module_param(minor, int, 0444);
MODULE_PARM_DESC(minor, "minor number with a fixed major");
static int major;
module_param(major, int, 0444);
MODULE_PARM_DESC(major, "fixed major number; 0 or less: chosen by the kernel (minor 0)");

#define MBX_ST_INIT      0x0001 /* set after init and at close */
#define MBX_ST_OPEN      0x0002
#define MBX_ST_RECEIVING 0x0010 /* a message is being assembled */
#define MBX_ST_SENDING   0x0100 /* a send is running */

/* One received message: room for every fragment its first one announced, zero-filled so that a
 * skipped fragment reads as zeros, never as old kernel memory. */
typedef struct {
    struct list_head link;
    u16 recvSize; /* bytes */
    u16 lastIndex; /* index of the last fragment, as fragment 0 announced it */
    u32 recvBuf[];
} SMailbox_Link;

typedef struct {
    void __iomem *base;          /* fixed while the device is live */
    u16 status;                  /* MBX_ST_* */
    int recvSigId;               /* signal on message arrival, 0: none */
    struct pid *recvSigTask;     /* its target thread (a reference), or NULL */
    int clearSigId;              /* signal on send completion and other clear interrupts */
    struct pid *clearSigTask;
    int assertSigId;             /* signal on a co-processor assert; kept across close and open */
    struct pid *assertSigTask;
    struct list_head list;       /* received messages, oldest first */
    SMailbox_Link *p_recvBuf;    /* the message being assembled, or NULL */
    u32 sendBuf[MAILBOX_MSG_MAX / 4];
    u16 sendSize;                /* bytes of the running send, a multiple of 4 */
    u16 sendCount;               /* fragments of it sent */
} SMailbox_Cfg;

static SMailbox_Cfg g_Mailbox_Cfg = {.list = LIST_HEAD_INIT(g_Mailbox_Cfg.list)};
static DEFINE_SPINLOCK(g_Mailbox_Lock);
static DEFINE_MUTEX(g_Mailbox_Mutex);
static DECLARE_WAIT_QUEUE_HEAD(g_Mailbox_RecvWait);
static struct cdev g_Mailbox_Cdev;
static dev_t g_Mailbox_Dev;

/* ---- register access ---- */

static const struct {
    u32 offset;
    const char *pcName;
} g_Mailbox_Regs[] = {
    {MBX_IRQGP1, "IRQGP1"},               {MBX_IRQSTATUS1SET, "IRQSTATUS1SET"},
    {MBX_IRQSTATUS1CLR, "IRQSTATUS1CLR"}, {MBX_IRQENABLE1, "IRQENABLE1"},
    {MBX_IRQGP2, "IRQGP2"},               {MBX_IRQSTATUS2SET, "IRQSTATUS2SET"},
    {MBX_IRQSTATUS2CLR, "IRQSTATUS2CLR"}, {MBX_IRQENABLE2, "IRQENABLE2"},
    {MBX_IRQCLRSTATUS1, "IRQCLRSTATUS1"}, {MBX_IRQCLRST1CLR, "IRQCLRST1CLR"},
    {MBX_IRQCLRIRQEN1, "IRQCLRIRQEN1"},   {MBX_IRQCLRSTATUS2, "IRQCLRSTATUS2"},
    {MBX_IRQCLRST2CLR, "IRQCLRST2CLR"},   {MBX_IRQCLRIRQEN2, "IRQCLRIRQEN2"},
};

static u32 Mailbox_Hw_Read(u32 offset)
{
    return kapi_readl((u8 __iomem *)g_Mailbox_Cfg.base + offset);
}

static void Mailbox_Hw_WriteReg(u32 offset, u32 value)
{
    if (debug > 1) {
        const char *pcName = NULL;
        unsigned int i;

        for (i = 0; i < ARRAY_SIZE(g_Mailbox_Regs); i++)
            if (g_Mailbox_Regs[i].offset == offset)
                pcName = g_Mailbox_Regs[i].pcName;
        if (pcName != NULL)
            kapi_trace("%s: %s <= 0x%08x\n", name, pcName, value);
        else
            kapi_trace("%s: [0x%02x] <= 0x%08x\n", name, offset, value);
    }
    kapi_writel(value, (u8 __iomem *)g_Mailbox_Cfg.base + offset);
}

/* Sends fragment sendCount of the running send. Called with g_Mailbox_Lock held. */
static void Mailbox_Hw_Write(void)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    u32 index = c->sendCount;
    u32 bytes = c->sendSize - MBX_FRAG_BYTES * index;
    u32 last = (c->sendSize + MBX_FRAG_BYTES - 1) / MBX_FRAG_BYTES - 1;
    u32 word, i;

    if (bytes > MBX_FRAG_BYTES)
        bytes = MBX_FRAG_BYTES;
    word = MBX_FRAG_WORD(bytes, last, index);
    if (debug > 0)
        kapi_trace("%s: send gpreg[0x%08X].\n", name, word);
    Mailbox_Hw_WriteReg(MBX_IRQGP1, word);
    for (i = 0; i < bytes / 4; i++)
        Mailbox_Hw_WriteReg(MBX_SEND_WINDOW + 4 * i, c->sendBuf[MBX_FRAG_WORDS * index + i]);
    c->sendCount++;
    /* The window must have landed before the co-processor is told to look at it. */
    kapi_postedwrite_sync(0, POSTEDWRITE_DRAM);
    Mailbox_Hw_WriteReg(MBX_IRQSTATUS1SET, 1);
}

/* ---- signal targets ---- */

static void Mailbox_Signal(int sig, struct pid *target)
{
    if (sig != 0 && target != NULL)
        kapi_signal_pid(target, sig);
}

/* Frees a detached list of messages and an unfinished one. */
static void Mailbox_FreeMessages(struct list_head *head, SMailbox_Link *p_partial)
{
    while (!list_empty(head)) {
        SMailbox_Link *p = list_first_entry(head, SMailbox_Link, link);

        list_del(&p->link);
        kapi_kfree(p);
    }
    kapi_kfree(p_partial);
}

/* ---- interrupt ---- */

/* One received fragment (the handler's step for IRQSTATUS2SET bit 0). A fragment must belong to
 * the message under assembly: same last index as its fragment 0 announced, index not past it;
 * anything else would write outside the record. Called with g_Mailbox_Lock held. */
static void Mailbox_Receive(void)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    u32 word = Mailbox_Hw_Read(MBX_IRQGP2);
    u32 bytes = MBX_FRAG_COUNT(word), last = MBX_FRAG_LAST(word), index = MBX_FRAG_INDEX(word);
    SMailbox_Link *p;
    u32 i;

    c->status |= MBX_ST_RECEIVING;
    if (debug > 0)
        kapi_trace("%s: recv gpreg[0x%08X].\n", name, word);
    if (bytes > MBX_FRAG_BYTES || index > last) {
        kapi_err("%s: Invalid! gpreg[0x%08lX].\n", name, (unsigned long)word);
        return;
    }
    if (index == 0) {
        if (c->p_recvBuf != NULL) {
            kapi_err("%s: unfinished message dropped (%d bytes).\n", name, c->p_recvBuf->recvSize);
            kapi_kfree(c->p_recvBuf);
        }
        c->p_recvBuf = kapi_kzalloc_atomic(sizeof(SMailbox_Link) + (last + 1) * MBX_FRAG_BYTES);
        if (c->p_recvBuf != NULL) {
            INIT_LIST_HEAD(&c->p_recvBuf->link);
            c->p_recvBuf->lastIndex = (u16)last;
        }
    }
    p = c->p_recvBuf;
    if (p == NULL) {
        kapi_err("%s: Invalid buffer pointer.\n", name);
        return;
    }
    if (last != p->lastIndex) {
        kapi_err("%s: Invalid! gpreg[0x%08lX].\n", name, (unsigned long)word);
        return;
    }
    for (i = 0; i < bytes / 4; i++)
        p->recvBuf[MBX_FRAG_WORDS * index + i] = Mailbox_Hw_Read(MBX_RECV_WINDOW + 4 * i);
    p->recvSize = (u16)(MBX_FRAG_BYTES * index + (bytes & ~3u));
    if (index != last)
        return;
    list_add_tail(&p->link, &c->list);
    c->p_recvBuf = NULL;
    c->status &= ~MBX_ST_RECEIVING;
    kapi_wake_up_interruptible(&g_Mailbox_RecvWait);
    Mailbox_Signal(c->recvSigId, c->recvSigTask);
}

static irqreturn_t jt_Mailbox_Isr(int irq, void *dev_id)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    unsigned long flags;
    u32 status, clear;

    (void)irq;
    (void)dev_id;
    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    status = Mailbox_Hw_Read(MBX_IRQSTATUS2SET);
    if (status & MBX_STATUS2_ASSERT) {
        kapi_err("%s: arm9 asserted(0x%04lX)\n", name,
                 (unsigned long)MBX_ASSERT_CODE(Mailbox_Hw_Read(MBX_IRQGP2)));
        Mailbox_Signal(c->assertSigId, c->assertSigTask);
    }
    if (status & MBX_STATUS2_RECV)
        Mailbox_Receive();
    if (status & ~(MBX_STATUS2_ASSERT | MBX_STATUS2_RECV))
        Mailbox_Signal(c->recvSigId, c->recvSigTask);
    Mailbox_Hw_WriteReg(MBX_IRQSTATUS2CLR, status);

    /* Acknowledged before the next fragment goes: a co-processor quick enough to take that one
     * before a later acknowledgement would have its new "taken" bit cleared with the old one,
     * and the send would stall. */
    clear = Mailbox_Hw_Read(MBX_IRQCLRSTATUS1);
    Mailbox_Hw_WriteReg(MBX_IRQCLRST1CLR, clear);
    if (clear & MBX_CLR1_TAKEN) {
        if ((c->status & MBX_ST_SENDING) && c->sendSize > MBX_FRAG_BYTES * c->sendCount) {
            Mailbox_Hw_Write();
        } else {
            c->status &= ~MBX_ST_SENDING;
            kapi_wake_up_interruptible(&g_Mailbox_RecvWait);
            Mailbox_Signal(c->clearSigId, c->clearSigTask);
        }
    } else if (clear != 0) {
        Mailbox_Signal(c->clearSigId, c->clearSigTask);
    }
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
    return IRQ_HANDLED;
}

/* ---- file operations ---- */

static int jt_Mailbox_Open(struct inode *inode, struct file *file)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    struct pid *p_oldRecv, *p_oldClear;
    SMailbox_Link *p_partial;
    unsigned long flags;
    LIST_HEAD(old);

    (void)inode;
    (void)file;
    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    kapi_mutex_lock(&g_Mailbox_Mutex);
    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    if (c->status & MBX_ST_OPEN) {
        kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
        kapi_mutex_unlock(&g_Mailbox_Mutex);
        return -EBUSY;
    }
    c->sendSize = 0;
    c->sendCount = 0;
    c->status &= ~MBX_ST_SENDING;
    p_oldRecv = c->recvSigTask;
    p_oldClear = c->clearSigTask;
    c->recvSigId = 0;
    c->recvSigTask = NULL;
    c->clearSigId = 0;
    c->clearSigTask = NULL;
    /* Whatever arrived while nobody had the device open is not this opener's. */
    list_splice_init(&c->list, &old);
    p_partial = c->p_recvBuf;
    c->p_recvBuf = NULL;
    c->status &= ~MBX_ST_RECEIVING;
    c->status |= MBX_ST_OPEN;
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);

    Mailbox_FreeMessages(&old, p_partial);
    kapi_put_pid(p_oldRecv);
    kapi_put_pid(p_oldClear);
    Mailbox_Hw_WriteReg(MBX_IRQCLRIRQEN1, Mailbox_Hw_Read(MBX_IRQCLRIRQEN1) | MBX_CLR1_TAKEN);
    Mailbox_Hw_WriteReg(MBX_IRQENABLE2,
                        Mailbox_Hw_Read(MBX_IRQENABLE2) | MBX_STATUS2_RECV | MBX_STATUS2_ASSERT);
    kapi_mutex_unlock(&g_Mailbox_Mutex);
    return 0;
}

static int jt_Mailbox_Close(struct inode *inode, struct file *file)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    SMailbox_Link *p_partial;
    unsigned long flags;
    LIST_HEAD(old);

    (void)inode;
    (void)file;
    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    kapi_mutex_lock(&g_Mailbox_Mutex);
    Mailbox_Hw_WriteReg(MBX_IRQENABLE2, 0);
    Mailbox_Hw_WriteReg(MBX_IRQCLRIRQEN1, 0);
    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    list_splice_init(&c->list, &old);
    p_partial = c->p_recvBuf;
    c->p_recvBuf = NULL;
    c->status = MBX_ST_INIT;
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
    Mailbox_FreeMessages(&old, p_partial);
    kapi_mutex_unlock(&g_Mailbox_Mutex);
    return 0;
}

static ssize_t jt_Mailbox_Write(struct file *file, const char __user *buf, size_t size, loff_t *pos)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    unsigned long flags;
    u32 rounded;
    bool busy;

    (void)file;
    (void)pos;
    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    if (buf == NULL || size < MAILBOX_MSG_MIN || size > MAILBOX_MSG_MAX) {
        kapi_info("%s: Invalid argment.\n", name);
        return -EINVAL;
    }
    rounded = ((u32)size + 3) & ~3u;
    kapi_mutex_lock(&g_Mailbox_Mutex);
    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    busy = (c->status & MBX_ST_SENDING) != 0;
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
    if (busy) {
        kapi_mutex_unlock(&g_Mailbox_Mutex);
        kapi_info("%s: Failed to write data.\n", name);
        return -EBUSY;
    }
    /* No send runs, so the handler leaves sendBuf alone; the mutex keeps other writers out. */
    if (kapi_copy_from_user(c->sendBuf, buf, size) != 0) {
        kapi_mutex_unlock(&g_Mailbox_Mutex);
        kapi_info("%s: Failed to read data(copy_from_user).\n", name);
        return -EFAULT;
    }
    memset((u8 *)c->sendBuf + size, 0, rounded - size);
    if (debug > 0)
        kapi_trace("%s: CMD WRITE(0x%08X) size=%u\n", name, c->sendBuf[0], rounded);

    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    c->sendSize = (u16)rounded;
    c->sendCount = 0;
    c->status |= MBX_ST_SENDING;
    Mailbox_Hw_Write();
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
    kapi_mutex_unlock(&g_Mailbox_Mutex);
    return rounded;
}

static ssize_t jt_Mailbox_Read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    SMailbox_Link *p;
    unsigned long flags;
    u32 msgSize;

    (void)file;
    (void)pos;
    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    if (buf == NULL || size < MAILBOX_MSG_MIN || size > MAILBOX_MSG_MAX)
        return -EINVAL;
    kapi_mutex_lock(&g_Mailbox_Mutex);
    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    if (list_empty(&c->list)) {
        kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
        kapi_mutex_unlock(&g_Mailbox_Mutex);
        kapi_info("%s: Failed to read data(list_empty).\n", name);
        return -EFAULT;
    }
    p = list_first_entry(&c->list, SMailbox_Link, link);
    msgSize = p->recvSize;
    if (msgSize > size) {
        kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
        kapi_mutex_unlock(&g_Mailbox_Mutex);
        kapi_info("%s: Failed to read data(Invalid size[%d>%d]).\n", name, (int)msgSize, (int)size);
        return -EFAULT;
    }
    list_del(&p->link);
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);

    if (kapi_copy_to_user(buf, p->recvBuf, msgSize) != 0) {
        /* Back at the head: the caller may retry with a good buffer and lose nothing. */
        kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
        list_add(&p->link, &c->list);
        kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
        kapi_mutex_unlock(&g_Mailbox_Mutex);
        kapi_info("%s: Failed to read data(copy_to_user).\n", name);
        return -EFAULT;
    }
    kapi_mutex_unlock(&g_Mailbox_Mutex);
    if (debug > 0)
        kapi_trace("%s: CMD READ(0x%08X) size=%u\n", name, msgSize >= 4 ? p->recvBuf[0] : 0, msgSize);
    kapi_kfree(p);
    return msgSize;
}

static __poll_t jt_Mailbox_Poll(struct file *file, poll_table *wait)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    unsigned long flags;
    __poll_t mask = 0;

    kapi_poll_wait(file, &g_Mailbox_RecvWait, wait);
    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    if (!list_empty(&c->list))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (!(c->status & MBX_ST_SENDING))
        mask |= EPOLLOUT | EPOLLWRNORM;
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
    return mask;
}

/* Registers the calling thread for sig (0: nobody). The old target's reference is dropped. */
static void Mailbox_SetSignal(int *pSigId, struct pid **ppTask, int sig)
{
    struct pid *p_new = sig != 0 ? kapi_get_current_pid() : NULL;
    struct pid *p_old;
    unsigned long flags;

    kapi_spin_lock_irqsave(&g_Mailbox_Lock, flags);
    p_old = *ppTask;
    *pSigId = sig;
    *ppTask = p_new;
    kapi_spin_unlock_irqrestore(&g_Mailbox_Lock, flags);
    kapi_put_pid(p_old);
}

static void Mailbox_Dump(void)
{
    unsigned int i;

    for (i = 0; i < ARRAY_SIZE(g_Mailbox_Regs); i++)
        kapi_trace("%-13s=0x%08x\n", g_Mailbox_Regs[i].pcName, Mailbox_Hw_Read(g_Mailbox_Regs[i].offset));
}

/* The register behind a read command, or -1. */
static int Mailbox_ReadCommand(unsigned int cmd)
{
    switch (cmd) {
    case MAILBOX_IOCTL_GET_STATUS:
        return MBX_IRQSTATUS2SET;
    case MAILBOX_IOCTL_GET_STATUS_CLR:
        return MBX_IRQSTATUS2CLR;
    case MAILBOX_IOCTL_GET_CLR_STATUS:
        return MBX_IRQCLRSTATUS1;
    case MAILBOX_IOCTL_GET_CLR_STATUS_CLR:
        return MBX_IRQCLRST1CLR;
    case MAILBOX_IOCTL_GET_ASSERT_CODE:
        return MBX_IRQGP2;
    default:
        return -1;
    }
}

static long Mailbox_IoCtlLocked(unsigned int cmd, unsigned long arg)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    u32 value = (u32)arg;
    int reg = Mailbox_ReadCommand(cmd);

    if (reg >= 0) {
        u32 out = Mailbox_Hw_Read((u32)reg);

        if (cmd == MAILBOX_IOCTL_GET_ASSERT_CODE)
            out = MBX_ASSERT_CODE(out);
        return kapi_put_user_u32(out, kapi_user_ptr(arg)) == 0 ? 0 : -EINVAL;
    }
    switch (cmd) {
    case MAILBOX_IOCTL_ENABLE_INT:
        Mailbox_Hw_WriteReg(MBX_IRQENABLE2, Mailbox_Hw_Read(MBX_IRQENABLE2) | value);
        return 0;
    case MAILBOX_IOCTL_DISABLE_INT:
        Mailbox_Hw_WriteReg(MBX_IRQENABLE2, Mailbox_Hw_Read(MBX_IRQENABLE2) & ~value);
        return 0;
    case MAILBOX_IOCTL_ENABLE_CLR_INT:
        Mailbox_Hw_WriteReg(MBX_IRQCLRIRQEN1, Mailbox_Hw_Read(MBX_IRQCLRIRQEN1) | value);
        return 0;
    case MAILBOX_IOCTL_DISABLE_CLR_INT:
        Mailbox_Hw_WriteReg(MBX_IRQCLRIRQEN1, Mailbox_Hw_Read(MBX_IRQCLRIRQEN1) & ~value);
        return 0;
    case MAILBOX_IOCTL_SET_INT:
        Mailbox_Hw_WriteReg(MBX_IRQSTATUS1SET, value);
        return 0;
    case MAILBOX_IOCTL_RECV_SIGNAL:
        Mailbox_SetSignal(&c->recvSigId, &c->recvSigTask, (int)value);
        return 0;
    case MAILBOX_IOCTL_CLEAR_SIGNAL:
        Mailbox_SetSignal(&c->clearSigId, &c->clearSigTask, (int)value);
        return 0;
    case MAILBOX_IOCTL_ASSERT_SIGNAL:
        Mailbox_SetSignal(&c->assertSigId, &c->assertSigTask, (int)value);
        return 0;
    case MAILBOX_IOCTL_WRITE_GP2:
        Mailbox_Hw_WriteReg(MBX_IRQGP2, value);
        return 0;
    case MAILBOX_IOCTL_REG_DUMP:
        if (debug > 1)
            Mailbox_Dump();
        return 0;
    default:
        return -EINVAL;
    }
}

static long jt_Mailbox_IoCtl(struct file *file, unsigned int cmd, unsigned long arg)
{
    long lRet;

    (void)file;
    if (debug > 0)
        kapi_trace("%s: CMD IOCTL(0x%08X) arg=0x%08lX\n", name, cmd, arg);
    kapi_mutex_lock(&g_Mailbox_Mutex);
    lRet = Mailbox_IoCtlLocked(cmd, arg);
    kapi_mutex_unlock(&g_Mailbox_Mutex);
    return lRet;
}

/* The write commands carry a value, not a pointer: compat_ptr of a 32-bit value is that value. */
static const struct file_operations g_Mailbox_Drv_Fops = {
    .owner = THIS_MODULE,
    .read = jt_Mailbox_Read,
    .write = jt_Mailbox_Write,
    .poll = jt_Mailbox_Poll,
    .unlocked_ioctl = jt_Mailbox_IoCtl,
    .compat_ioctl = compat_ptr_ioctl,
    .open = jt_Mailbox_Open,
    .release = jt_Mailbox_Close,
};

/* ---- load and unload ---- */

/* Drops every signal target and message left (messages may arrive while the device is closed). */
static void Mailbox_Release(void)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;

    kapi_put_pid(c->recvSigTask);
    kapi_put_pid(c->clearSigTask);
    kapi_put_pid(c->assertSigTask);
    c->recvSigTask = c->clearSigTask = c->assertSigTask = NULL;
    c->recvSigId = c->clearSigId = c->assertSigId = 0;
    Mailbox_FreeMessages(&c->list, c->p_recvBuf);
    c->p_recvBuf = NULL;
}

static int __init jt_Mailbox_Init(void)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;
    int iRet;

    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    if (major > 0) {
        g_Mailbox_Dev = MKDEV(major, minor);
        iRet = kapi_register_chrdev_region(g_Mailbox_Dev, 1, name);
        if (iRet != 0) {
            kapi_err("Error : register_chrdev_region (Result:%d)\n", iRet);
            return iRet;
        }
    } else {
        iRet = kapi_alloc_chrdev_region(&g_Mailbox_Dev, 0, 1, name);
        if (iRet != 0) {
            kapi_err("Error : alloc_chrdev_region (Result:%d)\n", iRet);
            return iRet;
        }
    }

    c->base = kapi_ioremap(MBX_PHYS, MBX_SIZE);
    if (c->base == NULL) {
        kapi_err("%s: unable to map registers.\n", name);
        iRet = -ENOMEM;
        goto fail_region;
    }
    Mailbox_Hw_WriteReg(MBX_IRQENABLE2, 0);
    Mailbox_Hw_WriteReg(MBX_IRQGP1, 0);
    Mailbox_Hw_WriteReg(MBX_IRQCLRIRQEN1, 0);

    /* Handlers run with interrupts off on this kernel; no flag asks for it. */
    iRet = kapi_request_irq((unsigned int)mailbox_irq, jt_Mailbox_Isr, 0, name, mailbox_id);
    if (iRet != 0) {
        kapi_err("%s: unable to request_irq.\n", name);
        iRet = -EBUSY;
        goto fail_map;
    }

    c->status = MBX_ST_INIT;
    /* Live last: an open from here on finds the registers mapped and the interrupt in place. */
    kapi_cdev_init(&g_Mailbox_Cdev, &g_Mailbox_Drv_Fops, THIS_MODULE);
    iRet = kapi_cdev_add(&g_Mailbox_Cdev, g_Mailbox_Dev, 1);
    if (iRet != 0) {
        kapi_err("%s: unable to register driver.\n", name);
        iRet = -EBUSY;
        goto fail_irq;
    }
    kapi_info("%s: successfully installed.(major=%d, minor=%d, irq=%d, irq_id=%s)\n", name, MAJOR(g_Mailbox_Dev),
              MINOR(g_Mailbox_Dev), mailbox_irq, mailbox_id);
    return 0;

fail_irq:
    c->status = 0;
    kapi_free_irq((unsigned int)mailbox_irq, mailbox_id);
    Mailbox_Release();
fail_map:
    kapi_iounmap(c->base);
    c->base = NULL;
fail_region:
    kapi_unregister_chrdev_region(g_Mailbox_Dev, 1);
    return iRet;
}

static void __exit jt_Mailbox_Exit(void)
{
    SMailbox_Cfg *c = &g_Mailbox_Cfg;

    if (debug > 1)
        kapi_trace("%s: %s\n", name, __func__);
    /* The device goes first, then the interrupt (free_irq waits for a running handler), and only
     * then the registers the handler reads. */
    kapi_cdev_del(&g_Mailbox_Cdev);
    c->status = 0;
    kapi_free_irq((unsigned int)mailbox_irq, mailbox_id);
    Mailbox_Release();
    kapi_iounmap(c->base);
    c->base = NULL;
    kapi_unregister_chrdev_region(g_Mailbox_Dev, 1);
    kapi_info("%s: successfully uninstalled.\n", name);
}

module_init(jt_Mailbox_Init);
module_exit(jt_Mailbox_Exit);
