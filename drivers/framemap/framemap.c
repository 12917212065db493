/* framemap (also built as tracemap): lets user programs map one fixed region of reserved physical
 * memory, given at load, cached or not, keeps the data cache coherent for ranges of it on request,
 * and publishes its settings in /proc/<name>. Each load serves one region under the name its
 * parameters give.
 *
 * The region is fixed after load. arm9_map_lock orders the ioctl commands and guards the kept
 * cache argument, which /proc shows; mmap needs no lock. */
#include "kapi.h"
#include "framemap_public.h"

MODULE_DESCRIPTION("ARM9 memory map driver");
MODULE_LICENSE("Proprietary");

static unsigned long adr;
module_param(adr, ulong, 0444);
MODULE_PARM_DESC(adr, "physical start of the region (multiple of 4096)");
static unsigned long size;
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "region size in bytes (not 0, multiple of 4096)");
static unsigned long cache;
module_param(cache, ulong, 0444);
MODULE_PARM_DESC(cache, "1: user mappings cached; 0: not cached");
static char *name;
module_param(name, charp, 0444);
MODULE_PARM_DESC(name, "device and /proc file name (required)");
static int major;
module_param(major, int, 0444);
MODULE_PARM_DESC(major, "fixed major number; 0 or less: chosen by the kernel (minor 0)");
static int minor;
module_param(minor, int, 0444);
MODULE_PARM_DESC(minor, "minor number with a fixed major");

static struct cdev dev_info;
static dev_t arm9_map_devno;
static arm9_map_def_info arm9_map_def;   /* fixed after load */
static void *arm9_map_def_veradr;        /* kernel mapping, only with cache 1; fixed after load */
static arm9_map_cache_op ioctl_cache_arg;   /* arm9_map_lock */
static DEFINE_MUTEX(arm9_map_lock);

static int arm9_map_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}

static int arm9_map_release(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}

static int arm9_map_mmap(struct file *file, struct vm_area_struct *vma)
{
    unsigned long len = vma->vm_end - vma->vm_start;
    unsigned long pages = arm9_map_def.map_def_size >> PAGE_SHIFT;
    pgprot_t prot = vma->vm_page_prot;

    (void)file;
    /* In pages first, so that no offset can wrap the byte sum. */
    if (vma->vm_pgoff > pages || len > (pages - vma->vm_pgoff) << PAGE_SHIFT)
        return -EINVAL;
    if (!arm9_map_def.map_def_cache_on)
        prot = kapi_pgprot_noncached(prot);
    vma->vm_page_prot = prot;
    return kapi_remap_pfn_range(vma, vma->vm_start, (arm9_map_def.map_def_phyadr >> PAGE_SHIFT) + vma->vm_pgoff,
                                len, prot);
}

static long cache_command(unsigned int cmd, unsigned long arg)
{
    arm9_map_cache_op op;
    u64 end;
    char *start;

    if (!arm9_map_def.map_def_cache_on)
        return -EINVAL;
    if (kapi_copy_from_user(&op, kapi_user_ptr(arg), sizeof(op)) != 0) {
        memset(&ioctl_cache_arg, 0, sizeof(ioctl_cache_arg));
        return -EFAULT;
    }
    ioctl_cache_arg = op;
    if (op.size == 0 || op.offset >= arm9_map_def.map_def_size)
        return -EINVAL;
    /* In 64 bits on every processor: an offset and size whose 32-bit sum wraps would give a
     * negative length (unsigned long is 32 bits on the camera). */
    end = (u64)op.offset + op.size;
    if (end > arm9_map_def.map_def_size)
        end = arm9_map_def.map_def_size;
    start = (char *)arm9_map_def_veradr + op.offset;
    if (cmd == ARM9_MAP_IOCTL_INVALIDATE)
        kapi_dcache_inv_range(start, arm9_map_def.map_def_phyadr + op.offset, end - op.offset);
    else if (cmd == ARM9_MAP_IOCTL_CLEAN)
        kapi_dcache_clean_range(start, arm9_map_def.map_def_phyadr + op.offset, end - op.offset);
    else
        kapi_dcache_flush_range(start, arm9_map_def.map_def_phyadr + op.offset, end - op.offset);
    return 0;
}

static long arm9_map_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    long lRet;

    (void)file;
    kapi_mutex_lock(&arm9_map_lock);
    switch (cmd) {
    case ARM9_MAP_IOCTL_INVALIDATE:
    case ARM9_MAP_IOCTL_CLEAN:
    case ARM9_MAP_IOCTL_FLUSH:
        lRet = cache_command(cmd, arg);
        break;
    case ARM9_MAP_IOCTL_INFO:
        lRet = kapi_copy_to_user(kapi_user_ptr(arg), &arm9_map_def, sizeof(arm9_map_def)) == 0 ? 0 : -EFAULT;
        break;
    default:
        lRet = -EINVAL;
    }
    kapi_mutex_unlock(&arm9_map_lock);
    return lRet;
}

static int arm9_map_proc_read(struct seq_file *m, void *v)
{
    /* The kernel guards its own pointers the same way (kptr_restrict). */
    unsigned long veradr = kapi_seq_may_see_kptr(m) ? (unsigned long)arm9_map_def_veradr : 0;
    arm9_map_cache_op op;

    (void)v;
    kapi_mutex_lock(&arm9_map_lock);
    op = ioctl_cache_arg;
    kapi_mutex_unlock(&arm9_map_lock);
    kapi_seq_printf(m, "map_info: major = %d\n", MAJOR(arm9_map_devno));
    kapi_seq_printf(m, "map_info: minor = %d\n", MINOR(arm9_map_devno));
    kapi_seq_printf(m, "map_info: phyadr = 0x%lx\n", (unsigned long)arm9_map_def.map_def_phyadr);
    kapi_seq_printf(m, "map_info: size(byte) = 0x%lx\n", (unsigned long)arm9_map_def.map_def_size);
    kapi_seq_printf(m, "map_info: cache = %ld\n", (long)arm9_map_def.map_def_cache_on);
    kapi_seq_printf(m, "map_info: kernel_veradr = 0x%lx\n", veradr);
    kapi_seq_printf(m, "ioctl_arg: cache_op.offset = 0x%lx\n", (unsigned long)op.offset);
    kapi_seq_printf(m, "ioctl_arg: cache_op.size = 0x%lx\n", (unsigned long)op.size);
    return 0;
}

/* No locked ioctl entry on this kernel: arm9_map_lock orders the commands. The records hold only
 * 32-bit fields, so a 32-bit caller needs only its argument pointer widened. */
static const struct file_operations arm9_map_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = arm9_map_ioctl,
    .compat_ioctl = compat_ptr_ioctl,
    .mmap = arm9_map_mmap,
    .open = arm9_map_open,
    .release = arm9_map_release,
};

static bool params_valid(void)
{
    if (size == 0 || ((adr | size) & (PAGE_SIZE - 1)) != 0 || cache > 1)
        return false;
    /* The info reply states the region in 32-bit words. */
    if (adr > 0xFFFFFFFFUL || size > 0x100000000UL - adr)
        return false;
    /* The name is a /proc file name: no path, not empty. */
    if (name == NULL || name[0] == '\0' || strchr(name, '/') != NULL)
        return false;
    /* A minor beyond its 20 bits would spill into the major: another device's number. */
    if (major > 0 && (minor < 0 || minor > (int)MINORMASK))
        return false;
    return true;
}

static int __init arm9_map_init(void)
{
    int iRet;

    if (!params_valid())
        return -EINVAL;
    memset(&dev_info, 0, sizeof(dev_info));
    memset(&ioctl_cache_arg, 0, sizeof(ioctl_cache_arg));
    if (major > 0) {
        arm9_map_devno = MKDEV(major, minor);
        iRet = kapi_register_chrdev_region(arm9_map_devno, 1, name);
    } else {
        iRet = kapi_alloc_chrdev_region(&arm9_map_devno, 0, 1, name);
    }
    if (iRet != 0) {
        kapi_err("%s: can't register the device number (%d)\n", name, iRet);
        return iRet;
    }

    arm9_map_def.map_def_phyadr = (u32)adr;
    arm9_map_def.map_def_size = (u32)size;
    arm9_map_def.map_def_cache_on = (u32)cache;
    arm9_map_def_veradr = NULL;
    if (cache == 1) {
        arm9_map_def_veradr = kapi_memremap_wb(adr, size);
        if (arm9_map_def_veradr == NULL) {
            kapi_err("%s: can't map the region\n", name);
            iRet = -ENOMEM;
            goto out_number;
        }
    }
    iRet = kapi_proc_create(name, arm9_map_proc_read, NULL);
    if (iRet != 0) {
        kapi_err("%s: can't create /proc/%s\n", name, name);
        iRet = -ENOMEM;
        goto out_mapping;
    }

    /* Live last: an open that comes the moment the device is added finds the region set up. */
    kapi_cdev_init(&dev_info, &arm9_map_fops, THIS_MODULE);
    iRet = kapi_cdev_add(&dev_info, arm9_map_devno, 1);
    if (iRet != 0) {
        kapi_err("%s: can't add the device (%d)\n", name, iRet);
        goto out_proc;
    }
    return 0;

out_proc:
    kapi_proc_remove(name);
out_mapping:
    if (arm9_map_def_veradr != NULL)
        kapi_memunmap(arm9_map_def_veradr);
    arm9_map_def_veradr = NULL;
out_number:
    kapi_unregister_chrdev_region(arm9_map_devno, 1);
    return iRet;
}

static void __exit arm9_map_exit(void)
{
    /* The device first: no new open or mapping starts once it is gone, and the module cannot
     * leave while a descriptor or a mapping holds it (owner). */
    kapi_cdev_del(&dev_info);
    kapi_proc_remove(name);
    if (arm9_map_def_veradr != NULL)
        kapi_memunmap(arm9_map_def_veradr);
    arm9_map_def_veradr = NULL;
    kapi_unregister_chrdev_region(arm9_map_devno, 1);
}

module_init(arm9_map_init);
module_exit(arm9_map_exit);
