/* The other side of memory the drivers map: /sys/kernel/debug/hwsim_physmem reads and writes
 * physical memory, the file position being the physical address, inside the windows given at
 * load (a test sees what a process wrote through a driver's mapping, and writes what the
 * process must then see).
 *   mem_phys, mem_size   up to four windows (page multiples)
 * Each access maps one page write-back for its duration; where PAT already holds the range with
 * another type (a driver's uncached user mapping), the page takes that type. */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/minmax.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/uaccess.h>

#include "hwsim.h"

#define MAX_WINDOWS 4

static unsigned long mem_phys[MAX_WINDOWS];
static int mem_phys_n;
module_param_array(mem_phys, ulong, &mem_phys_n, 0444);
MODULE_PARM_DESC(mem_phys, "physical starts of the windows");
static unsigned long mem_size[MAX_WINDOWS];
static int mem_size_n;
module_param_array(mem_size, ulong, &mem_size_n, 0444);
MODULE_PARM_DESC(mem_size, "sizes of the windows");

static struct dentry *physmem_file;

static bool inside(loff_t pos, size_t n)
{
    int i;

    for (i = 0; i < mem_phys_n && i < mem_size_n; i++)
        if (pos >= mem_phys[i] && n <= mem_size[i] && pos - mem_phys[i] <= mem_size[i] - n)
            return true;
    return false;
}

/* Copies n bytes between the user and physical memory at *ppos, a page at a time. */
static ssize_t physmem_xfer(char __user *buf, size_t n, loff_t *ppos, bool write)
{
    size_t done = 0;

    if (n == 0)
        return 0;
    if (!inside(*ppos, n))
        return -EINVAL;
    while (done < n) {
        phys_addr_t phys = *ppos + done;
        size_t off = offset_in_page(phys);
        size_t chunk = min_t(size_t, n - done, PAGE_SIZE - off);
        void *page = memremap(phys - off, PAGE_SIZE, MEMREMAP_WB);
        unsigned long left;

        if (page == NULL)
            return done ? done : -ENOMEM;
        if (write)
            left = copy_from_user(page + off, buf + done, chunk);
        else
            left = copy_to_user(buf + done, page + off, chunk);
        memunmap(page);
        if (left != 0)
            return done ? done : -EFAULT;
        done += chunk;
    }
    *ppos += done;
    return done;
}

static ssize_t physmem_read(struct file *f, char __user *buf, size_t n, loff_t *ppos)
{
    return physmem_xfer(buf, n, ppos, false);
}

static ssize_t physmem_write(struct file *f, const char __user *buf, size_t n, loff_t *ppos)
{
    return physmem_xfer((char __user *)buf, n, ppos, true);
}

static const struct file_operations physmem_fops = {
    .owner = THIS_MODULE,
    .read = physmem_read,
    .write = physmem_write,
    .llseek = default_llseek,
};

int hwsim_physmem_init(void)
{
    if (mem_phys_n == 0)
        return 0;
    physmem_file = debugfs_create_file("hwsim_physmem", 0600, NULL, NULL, &physmem_fops);
    return 0;
}

void hwsim_physmem_exit(void)
{
    debugfs_remove(physmem_file);
    physmem_file = NULL;
}
