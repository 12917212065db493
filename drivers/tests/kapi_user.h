/* User-space stand-in of drivers/kapi/kapi.h for the drivers' unit tests: the kernel's types and
 * macros as far as the drivers use them, and the kapi_* calls, implemented in kapi_user.cpp over a
 * simulated register window, user memory with inaccessible ranges, a device-number table, a log
 * and injectable failures. Plain C, so that the driver compiles as it does for the kernel. */
#ifndef KAPI_USER_H
#define KAPI_USER_H

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;


#define __user
#define __iomem
#define __force
#define __init
#define __exit

#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

struct module {
    int unused;
};
#define THIS_MODULE ((struct module *)0)

struct inode {
    dev_t i_rdev;
};
struct file {
    struct inode *f_inode;
    void *private_data;
};
struct task_struct {
    int pid;
};

struct poll_table_struct;
struct vm_area_struct;

struct file_operations {
    struct module *owner;
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    ssize_t (*read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
    unsigned int (*poll)(struct file *, struct poll_table_struct *);
    int (*mmap)(struct file *, struct vm_area_struct *);
};
long compat_ptr_ioctl(struct file *f, unsigned int cmd, unsigned long arg);

struct cdev {
    const struct file_operations *ops;
    struct module *owner;
    dev_t dev;
    unsigned int count;
};

struct mutex {
    pthread_mutex_t m;
};
#define DEFINE_MUTEX(n) struct mutex n = {PTHREAD_MUTEX_INITIALIZER}

typedef enum { IRQ_NONE = 0, IRQ_HANDLED = 1 } irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int, void *);

/* Module metadata and parameters. A parameter registers itself (name, type, address) before main,
 * so that a test sets it by name as insmod would. */
#define MODULE_LICENSE(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_AUTHOR(x)
#define MODULE_PARM_DESC(n, d)
void kapi_param_register(const char *name, const char *type, void *addr);
#define module_param(n, type, perm)                                                                \
    __attribute__((constructor)) static void kapi_param_reg_##n(void)                              \
    {                                                                                              \
        (void)(perm);                                                                              \
        kapi_param_register(#n, #type, (void *)&n);                                                \
    }
/* One module per test binary: its entries become kapi_module_init and kapi_module_exit. */
#define module_init(fn)                                                                            \
    int kapi_module_init(void) { return fn(); }
#define module_exit(fn)                                                                            \
    void kapi_module_exit(void) { fn(); }
int kapi_module_init(void);
void kapi_module_exit(void);

/* Log lines: formatted and captured with their level (7 debug, 6 info, 3 error). */
void kapi_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define kapi_dbg(fmt, ...) kapi_log(7, fmt, ##__VA_ARGS__)
#define kapi_info(fmt, ...) kapi_log(6, fmt, ##__VA_ARGS__)
#define kapi_err(fmt, ...) kapi_log(3, fmt, ##__VA_ARGS__)

void kapi_mutex_lock(struct mutex *m);
void kapi_mutex_unlock(struct mutex *m);

u32 kapi_readl(const void *a);
void kapi_writel(u32 v, void *a);
void *kapi_ioremap(unsigned long phys, unsigned long len);
void kapi_iounmap(void *a);

void *kapi_user_ptr(u64 addr);
#if UINTPTR_MAX > 0xFFFFFFFFu
/* A 64-bit kernel: 32-bit programs come through the compat entries. */
#define CONFIG_COMPAT 1
typedef u32 compat_uptr_t;
void *kapi_compat_ptr(u32 addr);
#endif
unsigned long kapi_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long kapi_copy_to_user(void *to, const void *from, unsigned long n);
int kapi_get_user_u32(u32 *v, const void *from);
int kapi_put_user_u32(u32 v, void *to);

void *kapi_kvmalloc(size_t n);
void kapi_kvfree(const void *p);

int kapi_alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
int kapi_register_chrdev_region(dev_t from, unsigned int count, const char *name);
void kapi_unregister_chrdev_region(dev_t from, unsigned int count);
void kapi_cdev_init(struct cdev *c, const struct file_operations *fops, struct module *owner);
int kapi_cdev_add(struct cdev *c, dev_t dev, unsigned int count);
void kapi_cdev_del(struct cdev *c);
unsigned int kapi_imajor(const struct inode *i);
unsigned int kapi_iminor(const struct inode *i);
struct inode *kapi_file_inode(const struct file *f);

int kapi_request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev);
void kapi_free_irq(unsigned int irq, void *dev);
struct task_struct *kapi_current(void);
int kapi_send_sig(int sig, struct task_struct *task);

/* For the mailbox driver. A spinlock is a mutex taken with "interrupts off": raise_irq on a thread
 * that holds one (or that is inside a register access or a handler) is delivered when it lets go,
 * as a masked interrupt line is; on another thread the handler runs at once and waits for the
 * lock, as on a second core. EPOLL* come from <sys/epoll.h>, with the kernel's values. */
#define kapi_trace(fmt, ...) kapi_log(7, fmt, ##__VA_ARGS__)
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

typedef unsigned int __poll_t;
typedef struct poll_table_struct {
    int unused;
} poll_table;
typedef struct {
    int unused;
} wait_queue_head_t;
#define DECLARE_WAIT_QUEUE_HEAD(n) wait_queue_head_t n = {0}
void kapi_poll_wait(struct file *f, wait_queue_head_t *wq, poll_table *pt);
void kapi_wake_up_interruptible(wait_queue_head_t *wq);

typedef struct {
    pthread_mutex_t m;
} spinlock_t;
#define DEFINE_SPINLOCK(n) spinlock_t n = {PTHREAD_MUTEX_INITIALIZER}
unsigned long kapi_spin_lock_irqsave_fn(spinlock_t *l);
void kapi_spin_unlock_irqrestore(spinlock_t *l, unsigned long flags);
#define kapi_spin_lock_irqsave(l, flags) ((flags) = kapi_spin_lock_irqsave_fn(l))

/* The kernel's doubly linked lists, as far as the drivers use them. */
struct list_head {
    struct list_head *next, *prev;
};
#define LIST_HEAD_INIT(n) {&(n), &(n)}
#define LIST_HEAD(n) struct list_head n = LIST_HEAD_INIT(n)
#define container_of(ptr, type, member) ((type *)(void *)((char *)(ptr) - offsetof(type, member)))
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
static inline void INIT_LIST_HEAD(struct list_head *l)
{
    l->next = l;
    l->prev = l;
}
static inline int list_empty(const struct list_head *h) { return h->next == h; }
static inline void list_insert_(struct list_head *n, struct list_head *prev, struct list_head *next)
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}
static inline void list_add(struct list_head *n, struct list_head *h) { list_insert_(n, h, h->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *h) { list_insert_(n, h->prev, h); }
static inline void list_del(struct list_head *e)
{
    e->next->prev = e->prev;
    e->prev->next = e->next;
    e->next = NULL;
    e->prev = NULL;
}
/* Moves every entry of l to the front of h and leaves l empty. */
static inline void list_splice_init(struct list_head *l, struct list_head *h)
{
    if (list_empty(l))
        return;
    l->next->prev = h;
    l->prev->next = h->next;
    h->next->prev = l->prev;
    h->next = l->next;
    INIT_LIST_HEAD(l);
}

void *kapi_kzalloc_atomic(size_t n);
void kapi_kfree(const void *p);

struct pid;
struct pid *kapi_get_current_pid(void);
void kapi_put_pid(struct pid *p);
int kapi_signal_pid(struct pid *p, int sig);

#define POSTEDWRITE_DRAM 1
void kapi_postedwrite_sync(u32 value, int target);
/* 16-bit registers and I/O memory ownership. */
u16 kapi_readw(const void *a);
void kapi_writew(u16 v, void *a);
int kapi_request_mem_region(unsigned long phys, unsigned long len, const char *name);
void kapi_release_mem_region(unsigned long phys, unsigned long len);

/* Exports for other modules: plain functions here. */
#define EXPORT_SYMBOL(sym)

/* User mappings, kernel mappings of RAM, /proc files and cache maintenance. */
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define KAPI_PROT_NONCACHED 0x18UL   /* PCD | PWT */
typedef struct {
    unsigned long pgprot;
} pgprot_t;
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    unsigned long vm_pgoff;
    pgprot_t vm_page_prot;
};
struct seq_file {
    char *buf;
    size_t size;
    size_t count;
    void *priv;   /* the kernel's "private": a C++ keyword */
    int may_see_kptr;   /* the reader's CAP_SYSLOG */
};
void *kapi_memremap_wb(unsigned long phys, unsigned long len);
void kapi_memunmap(void *p);
pgprot_t kapi_pgprot_noncached(pgprot_t p);
int kapi_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long len,
                         pgprot_t prot);
int kapi_proc_create(const char *name, int (*show)(struct seq_file *, void *), void *data);
void kapi_proc_remove(const char *name);
void kapi_seq_printf(struct seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int kapi_seq_may_see_kptr(struct seq_file *m);
void *kapi_seq_data(struct seq_file *m);
void kapi_dcache_inv_range(void *start, unsigned long phys, unsigned long len);
void kapi_dcache_clean_range(void *start, unsigned long phys, unsigned long len);
void kapi_dcache_flush_range(void *start, unsigned long phys, unsigned long len);

#ifdef __cplusplus
}
#endif

#endif
