/* regwin: maps one window of physical register space, given at load time, and lets user programs
 * read and write 32-bit aligned ranges of it through two ioctl commands on a character device.
 * The RTP library reads the 90 kHz counter through it (offset 0x6FC, 4 bytes per sender report).
 *
 * Every line is a debug-level message, so that it costs nothing unless dynamic debug switches it
 * on ("dyndbg=+p" at load): one counter read logs nine lines, which would flood the kernel log. */
#include "kapi.h"
#include "regdrv_public.h"

MODULE_DESCRIPTION("Register Driver Ver 1.00");
MODULE_LICENSE("Proprietary");

static unsigned long adr;
module_param(adr, ulong, 0444);
MODULE_PARM_DESC(adr, "physical base address of the register window (multiple of 4096)");
static unsigned long size;
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "window size in bytes (not 0, multiple of 4096)");
static char *name;
module_param(name, charp, 0444);
MODULE_PARM_DESC(name, "name of the device number region (required)");
static int major;
module_param(major, int, 0444);
MODULE_PARM_DESC(major, "device major number; below 1: chosen by the kernel");
static int minor;
module_param(minor, int, 0444);
MODULE_PARM_DESC(minor, "minor number, used only with a fixed major");

static dev_t stDevId;
static struct cdev stChrDev;
static void __iomem *ioaddr;
/* One transfer at a time: a multi-word READ or WRITE is never interleaved with another caller's. */
static DEFINE_MUTEX(regdrv_lock);

static void log_numbers(const struct inode *inode)
{
    kapi_dbg("regdrv: MajorNumber:0x%04X, MinorNumber:0x%04X\n", kapi_imajor(inode), kapi_iminor(inode));
}

static int reg_cdev_open(struct inode *inode, struct file *file)
{
    (void)file;
    kapi_dbg("regdrv: %s\n", __func__);
    log_numbers(inode);
    return 0;
}

static int reg_cdev_release(struct inode *inode, struct file *file)
{
    (void)file;
    kapi_dbg("regdrv: %s\n", __func__);
    log_numbers(inode);
    return 0;
}

static int reg_check_param(const ST_REG_RW *pstReg)
{
    if (pstReg->pvData == NULL) {
        kapi_dbg("regdrv: Error : (ioctl parameter) not set user space address\n");
        return -EINVAL;
    }
    if (pstReg->ulAddress & 3) {
        kapi_dbg("regdrv: Error : (ioctl parameter) no double-word alignment address\n");
        return -EINVAL;
    }
    if (pstReg->ulLength & 3) {
        kapi_dbg("regdrv: Error : (ioctl parameter) no double-word alignment length\n");
        return -EINVAL;
    }
    if (pstReg->ulLength == 0) {
        kapi_dbg("regdrv: Error : (ioctl parameter) Length 0\n");
        return -EINVAL;
    }
    /* In 64 bits: an offset near 2^32 must not wrap back into the window. */
    if ((u64)pstReg->ulAddress + pstReg->ulLength > (u64)size) {
        kapi_dbg("regdrv: Error : (ioctl parameter) size over address+length\n");
        return -EINVAL;
    }
    return 0;
}

/* The counter read is one word, and get_user/put_user are inline: cheaper than a call into the
 * copy routines. Each returns the bytes not copied, as the copies do. */
static unsigned long user_in(u32 *pulBuf, const void __user *pvUser, u32 ulLength)
{
    if (ulLength == 4)
        return kapi_get_user_u32(pulBuf, pvUser) == 0 ? 0 : 4;
    return kapi_copy_from_user(pulBuf, pvUser, ulLength);
}

static unsigned long user_out(void __user *pvUser, const u32 *pulBuf, u32 ulLength)
{
    if (ulLength == 4)
        return kapi_put_user_u32(pulBuf[0], pvUser) == 0 ? 0 : 4;
    return kapi_copy_to_user(pvUser, pulBuf, ulLength);
}

/* The transfer goes through a kernel buffer with aligned 32-bit register accesses: a user copy
 * straight into or out of I/O memory is neither allowed nor sure to use 32-bit accesses. The
 * caller's whole buffer is taken in (and for READ proved writable) before the first register is
 * touched, so a bad buffer leaves read-to-clear and write-triggered registers alone. */
static long reg_transfer(unsigned int cmd, const ST_REG_RW *pstReg)
{
    void __user *pvUser = pstReg->pvData;
    u32 ulWords = pstReg->ulLength / 4;
    u8 __iomem *pbBase = (u8 __iomem *)ioaddr + pstReg->ulAddress;
    unsigned long ulLeft;
    long lRet = 0;
    /* Short transfers (the counter read is one word) stay on the stack: an allocation per read
     * would cost more than the rest of the call. */
    u32 aulSmall[16];
    u32 *pulBuf = aulSmall;
    u32 i;

    if (pstReg->ulLength > sizeof(aulSmall)) {
        pulBuf = kapi_kvmalloc(pstReg->ulLength);
        if (pulBuf == NULL)
            return -ENOMEM;
    }

    /* A READ buffer that cannot even be read cannot take the data either: its failure is the
     * copy back to the caller's. */
    ulLeft = user_in(pulBuf, pvUser, pstReg->ulLength);
    if (ulLeft != 0) {
        if (cmd == REGDRV_IOCTL_WRITE)
            kapi_dbg("regdrv: Error : copy_from_user (Result:%d)\n", (int)ulLeft);
        else
            kapi_dbg("regdrv: Error : copy_to_user (Result:%d)\n", (int)ulLeft);
        lRet = -EFAULT;
        goto out;
    }
    kapi_dbg("regdrv: copy_from_user : Addr=0x%08x Data=0x%08x Length=%d\n", pstReg->ulAddress, pulBuf[0],
             (int)pstReg->ulLength);

    if (cmd == REGDRV_IOCTL_WRITE) {
        kapi_mutex_lock(&regdrv_lock);
        for (i = 0; i < ulWords; i++)
            kapi_writel(pulBuf[i], pbBase + 4 * i);
        kapi_mutex_unlock(&regdrv_lock);
        goto out;
    }

    /* READ: writing the caller's own bytes back proves the destination writable (and faults in a
     * never-touched page) without changing it. */
    ulLeft = user_out(pvUser, pulBuf, pstReg->ulLength);
    if (ulLeft != 0) {
        kapi_dbg("regdrv: Error : copy_to_user (Result:%d)\n", (int)ulLeft);
        lRet = -EFAULT;
        goto out;
    }
    kapi_mutex_lock(&regdrv_lock);
    for (i = 0; i < ulWords; i++)
        pulBuf[i] = kapi_readl(pbBase + 4 * i);
    kapi_mutex_unlock(&regdrv_lock);
    ulLeft = user_out(pvUser, pulBuf, pstReg->ulLength);
    if (ulLeft != 0) {
        kapi_dbg("regdrv: Error : copy_to_user (Result:%d)\n", (int)ulLeft);
        lRet = -EFAULT;
        goto out;
    }
    kapi_dbg("regdrv: copy_to_user : Addr=0x%08x Data=0x%08x Length=%d\n", pstReg->ulAddress, pulBuf[0],
             (int)pstReg->ulLength);
out:
    if (pulBuf != aulSmall)
        kapi_kvfree(pulBuf);
    return lRet;
}

#ifdef CONFIG_COMPAT
/* A 32-bit program's record on a 64-bit kernel: the same two words and a 32-bit pointer. */
typedef struct {
    u32 ulAddress;
    u32 ulLength;
    compat_uptr_t pvData;
} ST_REG_RW32;
#endif

/* Takes the caller's record into *pstReg: the native form, or with bCompat a 32-bit program's
 * 12-byte form. Returns the bytes that could not be copied. */
static unsigned long reg_get_record(ST_REG_RW *pstReg, const void __user *pvArg, int bCompat)
{
#ifdef CONFIG_COMPAT
    if (bCompat) {
        ST_REG_RW32 st32;
        unsigned long ulLeft = kapi_copy_from_user(&st32, pvArg, sizeof(st32));

        if (ulLeft != 0)
            return ulLeft;
        pstReg->ulAddress = st32.ulAddress;
        pstReg->ulLength = st32.ulLength;
        pstReg->pvData = kapi_compat_ptr(st32.pvData);
        return 0;
    }
#endif
    (void)bCompat;
    return kapi_copy_from_user(pstReg, pvArg, sizeof(*pstReg));
}

static long reg_ioctl(struct file *file, unsigned int cmd, const void __user *pvArg, int bCompat)
{
    ST_REG_RW stReg;
    unsigned long ulLeft;
    long lRet;

    /* Both entries log as the one ioctl entry they are to the caller. */
    kapi_dbg("regdrv: %s\n", "reg_cdev_ioctl");
    log_numbers(kapi_file_inode(file));
    if (cmd == REGDRV_IOCTL_WRITE) {
        kapi_dbg("regdrv: IOCTL <WRITE>\n");
    } else if (cmd == REGDRV_IOCTL_READ) {
        kapi_dbg("regdrv: IOCTL <READ>\n");
    } else {
        kapi_dbg("regdrv: Error : Not Support Command 0x%08X\n", cmd);
        return -EINVAL;
    }
    if (pvArg == NULL) {
        kapi_dbg("regdrv: Error : Not Set Argument Address\n");
        return -EINVAL;
    }
    ulLeft = reg_get_record(&stReg, pvArg, bCompat);
    if (ulLeft != 0) {
        kapi_dbg("regdrv: Error : copy_from_user (Result:%d)\n", (int)ulLeft);
        return -EFAULT;
    }
    lRet = reg_check_param(&stReg);
    if (lRet != 0)
        return lRet;
    return reg_transfer(cmd, &stReg);
}

static long reg_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return reg_ioctl(file, cmd, kapi_user_ptr(arg), 0);
}

#ifdef CONFIG_COMPAT
static long reg_cdev_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return reg_ioctl(file, cmd, kapi_compat_ptr((u32)arg), 1);
}
#endif

/* No locked ioctl entry on this kernel: the driver's own mutex orders the transfers. The command
 * values are the same for every caller; a 32-bit caller of a 64-bit kernel passes the 12-byte
 * record, which the compat entry widens. */
static const struct file_operations REGDRV_CHRDEV_stFileOperation = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = reg_cdev_ioctl,
#ifdef CONFIG_COMPAT
    .compat_ioctl = reg_cdev_compat_ioctl,
#endif
    .open = reg_cdev_open,
    .release = reg_cdev_release,
};

static int __init reg_cdev_init(void)
{
    int iRet;

    kapi_dbg("regdrv: %s\n", __func__);
    if (size == 0 || ((size | adr) & 0xFFFUL) != 0 || name == NULL)
        return -EINVAL;
    /* A minor beyond its 20 bits would spill into the major: another device's number. */
    if (major >= 1 && (minor < 0 || minor > (int)MINORMASK))
        return -EINVAL;

    memset(&stChrDev, 0, sizeof(stChrDev));
    if (major < 1) {
        iRet = kapi_alloc_chrdev_region(&stDevId, 0, 1, name);
        if (iRet != 0) {
            kapi_dbg("regdrv: Error : alloc_chrdev_region (Result:%d)\n", iRet);
            return iRet;
        }
    } else {
        stDevId = MKDEV(major, minor);
        iRet = kapi_register_chrdev_region(stDevId, 1, name);
        if (iRet != 0) {
            kapi_dbg("regdrv: Error : register_chrdev_region (Result:%d)\n", iRet);
            return iRet;
        }
    }

    /* The window is mapped before the device goes live, so no open meets an unmapped window. */
    ioaddr = kapi_ioremap(adr, size);
    if (ioaddr == NULL) {
        kapi_dbg("regdrv: Error : ioaddr\n");
        kapi_unregister_chrdev_region(stDevId, 1);
        return -ENOMEM;
    }

    kapi_cdev_init(&stChrDev, &REGDRV_CHRDEV_stFileOperation, THIS_MODULE);
    iRet = kapi_cdev_add(&stChrDev, stDevId, 1);
    if (iRet != 0) {
        kapi_dbg("regdrv: Error : cdev_add (Result:%d)\n", iRet);
        kapi_iounmap(ioaddr);
        ioaddr = NULL;
        kapi_unregister_chrdev_region(stDevId, 1);
        return iRet;
    }

    kapi_dbg("regdrv: major number = %d\n", MAJOR(stDevId));
    kapi_dbg("regdrv: minor number = %d\n", MINOR(stDevId));
    kapi_dbg("regdrv: driver name  = %s\n", name);
    kapi_dbg("regdrv: reg address  = 0x%lx\n", adr);
    kapi_dbg("regdrv: reg size     = 0x%lx\n", size);
    return 0;
}

static void __exit reg_cdev_cleanup(void)
{
    kapi_dbg("regdrv: %s\n", __func__);
    /* The device goes first: the module cannot leave while a descriptor is open (owner), and
     * no new open can start once the device is gone. */
    kapi_cdev_del(&stChrDev);
    kapi_iounmap(ioaddr);
    ioaddr = NULL;
    kapi_unregister_chrdev_region(stDevId, 1);
}

module_init(reg_cdev_init);
module_exit(reg_cdev_cleanup);
