/* The narrow kernel interface of the camera's drivers. Each driver is one C file that reaches the
 * kernel only through this header: in the module build these are thin static inlines over the
 * Linux 6.1 API; in the test build (no __KERNEL__) the same names come from the user-space stand-in
 * in drivers/tests, which records register accesses, user copies, log lines and signals and can
 * make any call fail.
 *
 * Kernel types and macros that are plain declarations (struct file, struct inode, struct cdev,
 * struct file_operations, dev_t, u32, MKDEV, module_param, MODULE_*, module_init, __user,
 * __iomem, error numbers) keep their kernel names; the stand-in declares them too. */
#ifndef KAPI_H
#define KAPI_H

#ifdef __KERNEL__

#include <linux/cdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <linux/ioport.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#ifdef CONFIG_COMPAT
#include <linux/compat.h>
#endif
#ifdef CONFIG_X86
#include <asm/special_insns.h>
#endif
#ifdef CONFIG_ARM
#include <asm/cacheflush.h>
#include <asm/outercache.h>
#endif

/* Log lines. Macros, not inlines: dynamic debug keys each pr_debug on its call site, so that
 * "dyndbg=+p" at load (or the control file later) switches a module's lines on. */
#define kapi_dbg(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)
#define kapi_info(fmt, ...) pr_info(fmt, ##__VA_ARGS__)
#define kapi_err(fmt, ...) pr_err(fmt, ##__VA_ARGS__)

/* Mutex: DEFINE_MUTEX(name) at file scope. */
static inline void kapi_mutex_lock(struct mutex *m) { mutex_lock(m); }
static inline void kapi_mutex_unlock(struct mutex *m) { mutex_unlock(m); }

/* Registers: 32-bit accesses only, at 4-byte aligned addresses. */
static inline u32 kapi_readl(const void __iomem *a) { return readl(a); }
static inline void kapi_writel(u32 v, void __iomem *a) { writel(v, a); }
static inline void __iomem *kapi_ioremap(unsigned long phys, unsigned long len) { return ioremap(phys, len); }
static inline void kapi_iounmap(void __iomem *a) { iounmap(a); }

/* User memory: the copies return the number of bytes NOT copied, as the kernel's do. */
static inline void __user *kapi_user_ptr(u64 addr) { return u64_to_user_ptr(addr); }
#ifdef CONFIG_COMPAT
/* A 32-bit program's pointer, on a 64-bit kernel. */
static inline void __user *kapi_compat_ptr(u32 addr) { return compat_ptr(addr); }
#endif
static inline unsigned long kapi_copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return copy_from_user(to, from, n);
}
static inline unsigned long kapi_copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return copy_to_user(to, from, n);
}

/* One 32-bit word: inline accesses, no call into the copy routines. 0 or -EFAULT. */
static inline int kapi_get_user_u32(u32 *v, const void __user *from) { return get_user(*v, (const u32 __user *)from); }
static inline int kapi_put_user_u32(u32 v, void __user *to) { return put_user(v, (u32 __user *)to); }

/* Kernel memory for a transfer (may sleep; never with a spinlock held). A size the caller chose
 * may be absurd: NULL without the allocator's warning, which panic_on_warn would make fatal. */
static inline void *kapi_kvmalloc(size_t n) { return kvmalloc(n, GFP_KERNEL | __GFP_NOWARN); }
static inline void kapi_kvfree(const void *p) { kvfree(p); }

/* Device numbers and the character device. */
static inline int kapi_alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    return alloc_chrdev_region(dev, baseminor, count, name);
}
static inline int kapi_register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
    return register_chrdev_region(from, count, name);
}
static inline void kapi_unregister_chrdev_region(dev_t from, unsigned int count)
{
    unregister_chrdev_region(from, count);
}
static inline void kapi_cdev_init(struct cdev *c, const struct file_operations *fops, struct module *owner)
{
    cdev_init(c, fops);
    c->owner = owner;
}
static inline int kapi_cdev_add(struct cdev *c, dev_t dev, unsigned int count) { return cdev_add(c, dev, count); }
static inline void kapi_cdev_del(struct cdev *c) { cdev_del(c); }
static inline unsigned int kapi_imajor(const struct inode *i) { return imajor(i); }
static inline unsigned int kapi_iminor(const struct inode *i) { return iminor(i); }
static inline struct inode *kapi_file_inode(const struct file *f) { return file_inode(f); }

/* Interrupts and signals, for the drivers that take an interrupt and wake a process. */
static inline int kapi_request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                   const char *name, void *dev)
{
    return request_irq(irq, handler, flags, name, dev);
}
static inline void kapi_free_irq(unsigned int irq, void *dev) { free_irq(irq, dev); }
static inline struct task_struct *kapi_current(void) { return current; }
static inline int kapi_send_sig(int sig, struct task_struct *task) { return send_sig(sig, task, 0); }

/* For the mailbox driver: an IRQ-safe spinlock shared with the interrupt handler, the poll wait
 * queue, messages on kernel lists, memory taken in the handler, signal targets held as pid
 * references, and the barrier before the co-processor is told to look. */
#include <linux/list.h>
#include <linux/pid.h>
#include <linux/poll.h>
#include <linux/rcupdate.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

/* A line the driver's own debug parameter asked for: always into the log, at debug level. */
#define kapi_trace(fmt, ...) printk(KERN_DEBUG fmt, ##__VA_ARGS__)

/* DEFINE_SPINLOCK(name) at file scope; flags is an unsigned long lvalue, as in the kernel. */
#define kapi_spin_lock_irqsave(l, flags) spin_lock_irqsave(l, flags)
#define kapi_spin_unlock_irqrestore(l, flags) spin_unlock_irqrestore(l, flags)

/* DECLARE_WAIT_QUEUE_HEAD(name) at file scope. */
static inline void kapi_poll_wait(struct file *f, wait_queue_head_t *wq, poll_table *pt) { poll_wait(f, wq, pt); }
static inline void kapi_wake_up_interruptible(wait_queue_head_t *wq) { wake_up_interruptible(wq); }

/* Zeroed memory in any context (the interrupt handler); NULL when none is free. */
static inline void *kapi_kzalloc_atomic(size_t n) { return kzalloc(n, GFP_ATOMIC); }
static inline void kapi_kfree(const void *p) { kfree(p); }

/* A reference to the calling thread's pid: it outlives the thread, and a signal sent through it
 * after the thread has exited finds nobody instead of a freed task. */
static inline struct pid *kapi_get_current_pid(void) { return get_task_pid(current, PIDTYPE_PID); }
static inline void kapi_put_pid(struct pid *p) { put_pid(p); }
/* Sends sig to the thread behind p, as the kernel (SEND_SIG_PRIV); any context, the interrupt
 * handler included. -ESRCH when the thread has exited. */
static inline int kapi_signal_pid(struct pid *p, int sig)
{
    struct task_struct *t;
    int iRet = -ESRCH;

    rcu_read_lock();
    t = pid_task(p, PIDTYPE_PID);
    if (t != NULL)
        iRet = send_sig(sig, t, 1);
    rcu_read_unlock();
    return iRet;
}

/* The camera's platform kernel drains posted writes with postedwrite_sync(value,
 * POSTEDWRITE_DRAM) before a doorbell; here a write barrier orders every earlier store (the send
 * window) before any later one (the doorbell register). */
#define POSTEDWRITE_DRAM 1
static inline void kapi_postedwrite_sync(u32 value, int target)
{
    (void)value;
    (void)target;
    wmb();
}

/* 16-bit registers (the PWM block), at 4-byte aligned addresses. */
static inline u16 kapi_readw(const void __iomem *a) { return readw(a); }
static inline void kapi_writew(u16 v, void __iomem *a) { writew(v, a); }

/* Ownership of an I/O memory range (shown in /proc/iomem): 0, or -EBUSY when another driver
 * holds any of it. */
static inline int kapi_request_mem_region(unsigned long phys, unsigned long len, const char *name)
{
    return request_mem_region(phys, len, name) != NULL ? 0 : -EBUSY;
}
static inline void kapi_release_mem_region(unsigned long phys, unsigned long len) { release_mem_region(phys, len); }

/* Reserved RAM served to user mappings: a write-back kernel mapping (memremap: an ioremap would
 * register the range uncached-minus with PAT, and every later user mapping would silently
 * inherit that), remap_pfn_range, and a /proc file made of one show function. */
static inline void *kapi_memremap_wb(unsigned long phys, unsigned long len) { return memremap(phys, len, MEMREMAP_WB); }
static inline void kapi_memunmap(void *p) { memunmap(p); }
static inline pgprot_t kapi_pgprot_noncached(pgprot_t p) { return pgprot_noncached(p); }
static inline int kapi_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                                       unsigned long len, pgprot_t prot)
{
    return remap_pfn_range(vma, addr, pfn, len, prot);
}
static inline int kapi_proc_create(const char *name, int (*show)(struct seq_file *, void *), void *data)
{
    return proc_create_single_data(name, 0444, NULL, show, data) != NULL ? 0 : -ENOMEM;
}
static inline void kapi_proc_remove(const char *name) { remove_proc_entry(name, NULL); }
#define kapi_seq_printf(m, fmt, ...) seq_printf(m, fmt, ##__VA_ARGS__)
static inline void *kapi_seq_data(struct seq_file *m) { return m->private; }
/* Kernel addresses are shown only where the kernel shows its own (kptr_restrict): to a reader
 * with CAP_SYSLOG, who also opened the file with it (a descriptor handed to a privileged reader
 * proves nothing about the opener). */
static inline bool kapi_seq_may_see_kptr(struct seq_file *m)
{
    return cap_raised(m->file->f_cred->cap_effective, CAP_SYSLOG) && has_capability_noaudit(current, CAP_SYSLOG);
}
/* Data cache maintenance of a range of the reserved region, given by its kernel address and its
 * physical address (where an outer cache is kept by physical address). */
#if defined(CONFIG_X86)
/* x86 has no discard without write-back: all three write back and invalidate each line
 * (clflush), fenced on both sides. */
static inline void kapi_clflush_range(void *start, unsigned long len)
{
    const unsigned long line = boot_cpu_data.x86_clflush_size;
    char *p = (char *)((unsigned long)start & ~(line - 1));
    char *end = (char *)start + len;

    mb();
    for (; p < end; p += line)
        clflush(p);
    mb();
}
static inline void kapi_dcache_inv_range(void *start, unsigned long phys, unsigned long len)
{
    (void)phys;
    kapi_clflush_range(start, len);
}
static inline void kapi_dcache_clean_range(void *start, unsigned long phys, unsigned long len)
{
    (void)phys;
    kapi_clflush_range(start, len);
}
static inline void kapi_dcache_flush_range(void *start, unsigned long phys, unsigned long len)
{
    (void)phys;
    kapi_clflush_range(start, len);
}
#elif defined(CONFIG_ARM)
/* ARM: the inner cache by kernel address, then the outer (L2) cache by physical address. The
 * kernel exports to modules only the inner clean-and-invalidate (its separate clean and
 * invalidate are private to its DMA code), so the inner cache is always written back first; the
 * outer cache then does what was asked: an invalidate drops what the CPU held, so the device's
 * data in memory is what the next read sees. */
static inline void kapi_dcache_inv_range(void *start, unsigned long phys, unsigned long len)
{
    __cpuc_flush_dcache_area(start, len);
    outer_inv_range(phys, phys + len);
}
static inline void kapi_dcache_clean_range(void *start, unsigned long phys, unsigned long len)
{
    __cpuc_flush_dcache_area(start, len);
    outer_clean_range(phys, phys + len);
}
static inline void kapi_dcache_flush_range(void *start, unsigned long phys, unsigned long len)
{
    __cpuc_flush_dcache_area(start, len);
    outer_flush_range(phys, phys + len);
}
#else
#error "kapi: no data cache maintenance for this architecture"
#endif

#else

#include "kapi_user.h"

#endif

#endif
