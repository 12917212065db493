// What a driver unit test sees of the kernel stand-in: set module parameters as insmod would,
// give the simulated hardware a register window with per-register hooks, mark user memory
// inaccessible from a given byte, make any kernel call fail, and read back the log lines, the
// register accesses, the registered device numbers, signals and interrupt handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include "kapi_user.h"
}

namespace kapi {

struct LogLine {
    int iLevel;
    std::string strText;   // without the trailing newline
};

struct Access {
    bool bWrite;
    uint32_t ulOffset;   // from the window's base
    uint32_t ulValue;
};

struct Region {
    dev_t dev;
    unsigned int uCount;
    std::string strName;
};

// Back to a clean kernel: no parameters set, no windows, regions, devices, failures or lines.
void reset();

// Sets a module parameter from its text as insmod does ("0x1000", "240", "regwin").
void set_param(const std::string &strName, const std::string &strValue);

// Physical register window [ulPhys, ulPhys + ulSize) that ioremap can map; all registers 0.
void add_window(unsigned long ulPhys, unsigned long ulSize);
uint32_t &reg(unsigned long ulPhys, uint32_t ulOffset);   // a register's stored value
// Hooks see the stored value and may change it (a read-to-clear register clears it).
void on_read(unsigned long ulPhys, uint32_t ulOffset, std::function<uint32_t(uint32_t &ulStored)> fn);
void on_write(unsigned long ulPhys, uint32_t ulOffset, std::function<void(uint32_t ulValue, uint32_t &ulStored)> fn);
const std::vector<Access> &accesses();
int misaligned_accesses();
bool mapped();   // any window still mapped

// User copies stop at the first byte of [p, p + n): the copy returns the bytes it left. With
// bWritesOnly the range is read-only memory: copies from the user still work.
void deny_user(const void *p, size_t n, bool bWritesOnly = false);

// The named call ("alloc_chrdev_region", "register_chrdev_region", "cdev_add", "ioremap",
// "kvmalloc", "request_irq", ...) fails with iErr from now on (ioremap and kvmalloc: NULL).
void fail(const std::string &strCall, int iErr = -EIO);

const std::vector<LogLine> &log();
std::vector<std::string> log_texts();
void clear_log();

const std::vector<Region> &regions();
// The live character device, or nullptr.
const cdev *live_cdev();
long outstanding_allocations();

void raise_irq(unsigned int uIrq);
const std::vector<std::pair<int, int>> &signals();   // (signal, pid)

// For the mailbox driver. Signal targets: the calling thread's pid is its own unless set here
// (0: back to its own); an exited task receives nothing; pid_refs counts references still held.
void set_current_pid(int iPid);
void exit_task(int iPid);
long pid_refs();
// Indexes into accesses() at which kapi_postedwrite_sync ran; wake-ups of any wait queue.
const std::vector<size_t> &barriers();
long wakeups();
bool irq_requested(unsigned int uIrq);

// As fail(), but the first uSkip calls still succeed (the second cdev_add of a driver with two).
void fail_after(const std::string &strCall, unsigned int uSkip, int iErr = -EIO);
// Every live character device, in the order added.
std::vector<const cdev *> live_cdevs();

// Claimed I/O memory ranges: (start, length, name).
struct MemRegion {
    unsigned long ulPhys, ulLen;
    std::string strName;
};
const std::vector<MemRegion> &mem_regions();

// Kernel mappings of RAM (memremap): the address handed out for a physical address is
// kernel_addr(phys); mem_mapped() tells whether any is still mapped.
void *kernel_addr(unsigned long ulPhys);
bool mem_mapped();

struct Remap {
    unsigned long ulAddr, ulPfn, ulLen;
    unsigned long ulProt;
};
const std::vector<Remap> &remaps();

// The /proc file's text as one read gives it, to a reader with or without CAP_SYSLOG; throws when
// there is no such file.
std::string proc_read(const std::string &strName, bool bCapSyslog = true);
bool proc_exists(const std::string &strName);

struct CacheOp {
    char cOp;   // 'i' invalidate, 'c' clean, 'f' flush
    const void *pvStart;
    unsigned long ulLen;
};
const std::vector<CacheOp> &cache_ops();

}  // namespace kapi
