// The kernel stand-in behind kapi_user.h: one simulated kernel per test process, reset by each
// test. Calls may come from several threads (the drivers' locking is tested), so the state is
// guarded by one lock; driver mutexes are real mutexes.
#include "kapi_test.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <deque>
#include <set>
#include <tuple>

#include <sched.h>
#include <unistd.h>

// The stand-in's pid: a number and the references the drivers hold on it.
struct pid {
    // The number signals are recorded under, and this object's key in mapPids.
    int nr;
    // Raised by kapi_get_current_pid and lowered by kapi_put_pid, which deletes the object when
    // this reaches zero.
    long refs;
};

namespace {

// One module parameter as registered at start-up. strType picks the cast for pvAddr, which points
// at the module's own variable, so a value set here is seen by the driver at once.
struct Param {
    std::string strType;
    void *pvAddr;
    uint64_t ullDefault;   // the value the module gave it (a charp's pointer), restored by reset
    bool bOwned;           // a charp value set_param allocated
};

// One block of simulated registers, one 32-bit word per 4 bytes. The storage of vecRegs doubles as
// the mapped address that ioremap hands out, so it must not be resized once a driver holds such an
// address.
struct Window {
    unsigned long ulPhys;
    std::vector<uint32_t> vecRegs;
    // While this is false, window_of passes over the window, so an access before ioremap or after
    // iounmap counts as outside every window.
    bool bMapped = false;
    // Both hook maps are keyed by byte offset from the window's base, not by word index.
    std::map<uint32_t, std::function<uint32_t(uint32_t &)>> mapRead;
    std::map<uint32_t, std::function<void(uint32_t, uint32_t &)>> mapWrite;
};

struct Kernel {
    // Recursive because a register hook runs with this lock held and may call back into functions
    // that take it again, such as raise_irq.
    std::recursive_mutex mtx;
    std::map<std::string, Param> mapParams;
    std::vector<Window> vecWindows;
    std::vector<kapi::Access> vecAccesses;
    // Counts accesses at offsets that are not a multiple of 4; these reach neither a register nor
    // vecAccesses.
    int iMisaligned = 0;
    std::vector<std::tuple<const uint8_t *, size_t, bool>> vecDenied;   // range, writes only
    // Error to return, by call name. A name that is absent succeeds, and so does one stored with
    // the value 0.
    std::map<std::string, int> mapFail;
    std::vector<kapi::LogLine> vecLog;
    std::vector<kapi::Region> vecRegions;
    std::vector<const cdev *> vecLive;
    // Successes still to be granted before the entry of the same name in mapFail takes effect.
    std::map<std::string, unsigned int> mapFailSkip;
    std::vector<kapi::MemRegion> vecMem;
    std::map<unsigned long, unsigned long> mapMemremap;   // phys -> length
    std::vector<kapi::Remap> vecRemaps;
    std::map<std::string, std::pair<int (*)(seq_file *, void *), void *>> mapProc;
    std::vector<kapi::CacheOp> vecCacheOps;
    // Allocations not yet freed, shared by kapi_kvmalloc and kapi_kzalloc_atomic, since both kinds
    // are released through kapi_kvfree.
    long lAllocs = 0;
    std::map<unsigned int, std::pair<irq_handler_t, void *>> mapIrq;
    std::vector<std::pair<int, int>> vecSignals;
    unsigned int uNextMajor = 254;   // dynamic majors are handed out downwards, as Linux does
    std::map<int, struct pid *> mapPids;
    std::set<int> setExited;
    // References held over all pid objects together; the refs field counts them for one.
    long lPidRefs = 0;
    std::vector<size_t> vecBarriers;
    long lWakeups = 0;
};

// Interrupts off on this thread (a spinlock held, a register access or a handler running), and
// the interrupts raised meanwhile, delivered in order when they come back on.
thread_local int t_iIrqOff = 0;
thread_local std::deque<unsigned int> t_dqPending;
thread_local int t_iPid = 0;

Kernel &k()
{
    static Kernel *pk = new Kernel;   // outlives the parameter constructors and static teardown
    return *pk;
}

void deliver_pending();

// Returns the error injected for this call, or 0 to let it go ahead. After fail_after("cdev_add",
// 1), the first call finds a skip of 1, lowers it to 0 and succeeds; the second and later ones get
// the error.
int failure(const char *pcCall)
{
    auto it = k().mapFail.find(pcCall);
    if (it == k().mapFail.end())
        return 0;
    auto itSkip = k().mapFailSkip.find(pcCall);
    if (itSkip != k().mapFailSkip.end() && itSkip->second > 0) {
        itSkip->second--;
        return 0;
    }
    return it->second;
}

// The window and register offset behind a mapped address; nullptr when none.
Window *window_of(const void *pv, uint32_t *pulOffset)
{
    // Addresses are compared as integers, because ordering pointers into different arrays is not
    // defined. The end is exclusive: a window of 64 words covers offsets 0 to 255. The offset is
    // written only when a window matches.
    auto a = reinterpret_cast<uintptr_t>(pv);
    for (Window &w : k().vecWindows) {
        auto base = reinterpret_cast<uintptr_t>(w.vecRegs.data());
        if (w.bMapped && a >= base && a < base + w.vecRegs.size() * 4) {
            *pulOffset = static_cast<uint32_t>(a - base);
            return &w;
        }
    }
    return nullptr;
}

bool denied(const uint8_t *p, bool bWrite)
{
    // Ranges are half-open. One marked writes-only stops a copy to the user but lets a copy from
    // the user through, as read-only memory would.
    for (auto &[pStart, n, bWritesOnly] : k().vecDenied)
        if (p >= pStart && p < pStart + n && (bWrite || !bWritesOnly))
            return true;
    return false;
}

// Serves both directions: pUser is whichever of pTo and pFrom is the user's side, and only that
// side is checked for denied bytes. With n = 12 and byte 8 denied, 8 bytes are copied and 4 is
// returned.
unsigned long copy_bytes(uint8_t *pTo, const uint8_t *pFrom, unsigned long n, const uint8_t *pUser, bool bWrite)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    // Checking and copying one byte at a time leaves the bytes before the denied one in place, so
    // a driver meets a real partial copy.
    for (unsigned long i = 0; i < n; i++) {
        if (denied(pUser + i, bWrite))
            return n - i;
        pTo[i] = pFrom[i];
    }
    return 0;
}

// True when two half-open runs of device numbers share a number. Runs that only touch do not: 2
// numbers from 5 and 1 from 7 give 5 < 8 but not 7 < 7.
bool overlaps(dev_t a, unsigned int na, dev_t b, unsigned int nb)
{
    return a < b + nb && b < a + na;
}

// Runs the interrupts raised on this thread while its interrupts were off, in order, each with
// interrupts off as a handler runs; one freed meanwhile finds no handler and is dropped.
void deliver_pending()
{
    // The interrupt-off count is tested on every turn. An interrupt raised inside a handler is
    // only queued, as the count is then 1, and this loop runs it after that handler returns.
    while (t_iIrqOff == 0 && !t_dqPending.empty()) {
        const unsigned int uIrq = t_dqPending.front();
        // Removed before the handler runs, since the handler may append to the same queue.
        t_dqPending.pop_front();
        std::pair<irq_handler_t, void *> stHandler{nullptr, nullptr};
        {
            // Held for the lookup alone. The handler is copied out and called without this lock,
            // so it can wait for a driver lock whose holder needs the state lock.
            std::lock_guard<std::recursive_mutex> lock(k().mtx);
            auto it = k().mapIrq.find(uIrq);
            if (it != k().mapIrq.end())
                stHandler = it->second;
        }
        if (stHandler.first == nullptr)
            continue;
        t_iIrqOff++;
        stHandler.first(static_cast<int>(uIrq), stHandler.second);
        t_iIrqOff--;
    }
}

}  // namespace

namespace kapi {

// Restores the registered parameters to their defaults and empties the rest of the recorded state.
// mapParams keeps its entries, because parameters register themselves once per process and not
// once per test.
void reset()
{
    Kernel &r = k();
    std::lock_guard<std::recursive_mutex> lock(r.mtx);
    for (auto &[strName, p] : r.mapParams) {
        if (p.strType == "charp") {
            char **pp = static_cast<char **>(p.pvAddr);
            // Only a string that set_param allocated may be freed; the module's own default can be
            // a literal.
            if (p.bOwned)
                free(*pp);
            *pp = reinterpret_cast<char *>(static_cast<uintptr_t>(p.ullDefault));
            // Without this, the next set_param or reset would free the module's default string.
            p.bOwned = false;
        } else if (p.strType == "ulong") {
            *static_cast<unsigned long *>(p.pvAddr) = static_cast<unsigned long>(p.ullDefault);
        } else if (p.strType == "int") {
            *static_cast<int *>(p.pvAddr) = static_cast<int>(p.ullDefault);
        } else if (p.strType == "uint") {
            *static_cast<unsigned int *>(p.pvAddr) = static_cast<unsigned int>(p.ullDefault);
        }
    }
    r.vecWindows.clear();
    r.vecAccesses.clear();
    r.iMisaligned = 0;
    r.vecDenied.clear();
    r.mapFail.clear();
    r.vecLog.clear();
    r.vecRegions.clear();
    r.vecLive.clear();
    r.mapFailSkip.clear();
    r.vecMem.clear();
    r.mapMemremap.clear();
    r.vecRemaps.clear();
    r.mapProc.clear();
    r.vecCacheOps.clear();
    r.lAllocs = 0;
    r.mapIrq.clear();
    r.vecSignals.clear();
    r.uNextMajor = 254;
    // Pid objects go even when references are still counted, so a pid pointer kept from before a
    // reset must not be used after it.
    for (auto &[iNr, p] : r.mapPids)
        delete p;
    r.mapPids.clear();
    r.setExited.clear();
    r.lPidRefs = 0;
    r.vecBarriers.clear();
    r.lWakeups = 0;
    // Thread-local, so this clears the override of the calling thread only.
    t_iPid = 0;
}

// Writes straight into the module's variable, so it has to run before the driver's init reads it.
// An unknown name throws, which catches a misspelt parameter in a test.
void set_param(const std::string &strName, const std::string &strValue)
{
    auto it = k().mapParams.find(strName);
    if (it == k().mapParams.end())
        throw std::runtime_error("no module parameter " + strName);
    Param &p = it->second;
    if (p.strType == "charp") {
        char **pp = static_cast<char **>(p.pvAddr);
        // A second set_param on the same string parameter releases the copy made by the first.
        if (p.bOwned)
            free(*pp);
        *pp = strdup(strValue.c_str());
        p.bOwned = true;
    } else if (p.strType == "ulong") {
        *static_cast<unsigned long *>(p.pvAddr) = std::stoul(strValue, nullptr, 0);
    } else if (p.strType == "int") {
        *static_cast<int *>(p.pvAddr) = std::stoi(strValue, nullptr, 0);
    } else if (p.strType == "uint") {
        *static_cast<unsigned int *>(p.pvAddr) = static_cast<unsigned int>(std::stoul(strValue, nullptr, 0));
    } else {
        throw std::runtime_error("parameter type " + p.strType + " not simulated");
    }
}

void add_window(unsigned long ulPhys, unsigned long ulSize)
{
    Window w;
    w.ulPhys = ulPhys;
    // One word per 4 bytes, all zero: a size of 0x1000 gives 1024 registers.
    w.vecRegs.assign(ulSize / 4, 0);
    k().vecWindows.push_back(std::move(w));
}

// Finds a window by its exact base address; an address further inside it is not matched. The
// window need not be mapped, so a test can prepare registers and hooks before the driver loads.
static Window &window(unsigned long ulPhys)
{
    for (Window &w : k().vecWindows)
        if (w.ulPhys == ulPhys)
            return w;
    throw std::runtime_error("no window at that address");
}

// Gives direct access to the stored word, without running hooks or adding to accesses(). Offset
// 0x6FC is word 447; an offset past the end throws from at().
uint32_t &reg(unsigned long ulPhys, uint32_t ulOffset)
{
    return window(ulPhys).vecRegs.at(ulOffset / 4);
}

// A later hook on the same offset replaces the earlier one. The offset must be a multiple of 4,
// since reg_read turns other offsets away before it looks for a hook.
void on_read(unsigned long ulPhys, uint32_t ulOffset, std::function<uint32_t(uint32_t &)> fn)
{
    window(ulPhys).mapRead[ulOffset] = std::move(fn);
}

// With a hook in place the written value is not stored by itself: the hook decides what the
// register holds afterwards.
void on_write(unsigned long ulPhys, uint32_t ulOffset, std::function<void(uint32_t, uint32_t &)> fn)
{
    window(ulPhys).mapWrite[ulOffset] = std::move(fn);
}

const std::vector<Access> &accesses() { return k().vecAccesses; }
int misaligned_accesses() { return k().iMisaligned; }

bool mapped()
{
    for (const Window &w : k().vecWindows)
        if (w.bMapped)
            return true;
    return false;
}

// Ranges add up until reset; there is no call that lifts a single one.
void deny_user(const void *p, size_t n, bool bWritesOnly)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().vecDenied.emplace_back(static_cast<const uint8_t *>(p), n, bWritesOnly);
}

void fail(const std::string &strCall, int iErr) { k().mapFail[strCall] = iErr; }

const std::vector<LogLine> &log() { return k().vecLog; }

// Returns a copy, which stays as it was when more lines are logged, unlike the live list behind
// log().
std::vector<std::string> log_texts()
{
    std::vector<std::string> vec;
    for (const LogLine &l : k().vecLog)
        vec.push_back(l.strText);
    return vec;
}

void clear_log() { k().vecLog.clear(); }
const std::vector<Region> &regions() { return k().vecRegions; }
// With several devices live, this is the one added last.
const cdev *live_cdev() { return k().vecLive.empty() ? nullptr : k().vecLive.back(); }
std::vector<const cdev *> live_cdevs() { return k().vecLive; }

void fail_after(const std::string &strCall, unsigned int uSkip, int iErr)
{
    k().mapFail[strCall] = iErr;
    k().mapFailSkip[strCall] = uSkip;
}

const std::vector<MemRegion> &mem_regions() { return k().vecMem; }

void *kernel_addr(unsigned long ulPhys)
{
    // Never dereferenced: the drivers only hand it to the cache calls, which record it.
    return reinterpret_cast<void *>(0x7A0000000000UL + ulPhys);
}

bool mem_mapped() { return !k().mapMemremap.empty(); }
const std::vector<Remap> &remaps() { return k().vecRemaps; }

// Calls the registered show function once, on a seq_file over a local buffer. The data pointer
// given to kapi_proc_create travels in it and comes back through kapi_seq_data.
std::string proc_read(const std::string &strName, bool bCapSyslog)
{
    auto it = k().mapProc.find(strName);
    if (it == k().mapProc.end())
        throw std::runtime_error("no /proc file " + strName);
    // Bounds the text: kapi_seq_printf keeps one byte for the terminator, so at most 4095
    // characters are returned.
    std::vector<char> vec(4096);
    seq_file m{vec.data(), vec.size(), 0, it->second.second, bCapSyslog ? 1 : 0};
    if (it->second.first(&m, nullptr) != 0)
        throw std::runtime_error("show failed");
    return std::string(vec.data(), m.count);
}

bool proc_exists(const std::string &strName) { return k().mapProc.count(strName) != 0; }
const std::vector<CacheOp> &cache_ops() { return k().vecCacheOps; }
long outstanding_allocations() { return k().lAllocs; }

// Runs the handler on the calling thread before returning, unless interrupts are off there. Then
// it stays queued until the last spinlock is released or the register access ends.
void raise_irq(unsigned int uIrq)
{
    {
        // The inner block releases the lock before delivery, so the handler does not run under it
        // when called from plain test code.
        std::lock_guard<std::recursive_mutex> lock(k().mtx);
        if (k().mapIrq.count(uIrq) == 0)
            throw std::runtime_error("no handler on that interrupt");
    }
    t_dqPending.push_back(uIrq);
    deliver_pending();
}

const std::vector<std::pair<int, int>> &signals() { return k().vecSignals; }

void set_current_pid(int iPid) { t_iPid = iPid; }

// Marks the number only. Pid objects and the references on them remain valid, and kapi_signal_pid
// answers -ESRCH from now on.
void exit_task(int iPid)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().setExited.insert(iPid);
}

long pid_refs()
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    return k().lPidRefs;
}

const std::vector<size_t> &barriers() { return k().vecBarriers; }

long wakeups()
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    return k().lWakeups;
}

bool irq_requested(unsigned int uIrq)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    return k().mapIrq.count(uIrq) != 0;
}

}  // namespace kapi

extern "C" {

// Takes the variable's present value as the default that reset restores, so it must run before the
// first set_param. Entries are keyed by name alone: a second parameter of the same name replaces
// the first.
void kapi_param_register(const char *name, const char *type, void *addr)
{
    uint64_t ullDefault = 0;
    const std::string strType = type;
    if (strType == "charp")
        ullDefault = reinterpret_cast<uintptr_t>(*static_cast<char **>(addr));
    else if (strType == "ulong")
        ullDefault = *static_cast<unsigned long *>(addr);
    else if (strType == "int")
        ullDefault = static_cast<uint64_t>(*static_cast<int *>(addr));
    else if (strType == "uint")
        ullDefault = *static_cast<unsigned int *>(addr);
    // The last member starts false because the current string belongs to the module.
    k().mapParams[name] = Param{strType, addr, ullDefault, false};
}

void kapi_log(int level, const char *fmt, ...)
{
    char ac[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatted into a local buffer before the lock is taken; a line beyond 1023 characters is
    // cut.
    vsnprintf(ac, sizeof(ac), fmt, ap);
    va_end(ap);
    std::string str(ac);
    // Drops one trailing newline, so tests compare lines without it.
    if (!str.empty() && str.back() == '\n')
        str.pop_back();
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().vecLog.push_back({level, str});
}

// The driver's own lock, separate from the state lock, so two threads in a driver contend here as
// they would in the kernel.
void kapi_mutex_lock(struct mutex *m) { pthread_mutex_lock(&m->m); }
void kapi_mutex_unlock(struct mutex *m) { pthread_mutex_unlock(&m->m); }

// An interrupt raised by a register hook is delivered once the access is over.
struct AccessScope {
    AccessScope() { t_iIrqOff++; }
    ~AccessScope()
    {
        // The count must drop first, as deliver_pending does nothing while it is above zero. In a
        // nested access it stays above zero, and delivery is left to the outermost scope.
        t_iIrqOff--;
        deliver_pending();
    }
};

// Register accesses of every width: ulMask keeps a narrow read's bits.
static uint32_t reg_read(const void *a, const char *pcCall, uint32_t ulMask)
{
    // A register access takes bus time: let another thread run here, so that transfers a
    // driver forgets to serialise do interleave in a test.
    sched_yield();
    // Built before the lock and therefore destroyed after it: the lock is already released when
    // pending interrupts are delivered.
    AccessScope scope;
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    uint32_t ulOff = 0;
    Window *w = window_of(a, &ulOff);
    if (w == nullptr)
        throw std::runtime_error(std::string(pcCall) + " outside every mapped window");
    // Answers 0 without running a hook or recording an access; the test sees the mistake in
    // misaligned_accesses().
    if (ulOff % 4 != 0) {
        k().iMisaligned++;
        return 0;
    }
    uint32_t &stored = w->vecRegs[ulOff / 4];
    auto it = w->mapRead.find(ulOff);
    // The hook works on the full stored word and the mask is applied to its result: 0x12345678 is
    // read as 0x5678 by kapi_readw, while the register keeps all 32 bits.
    const uint32_t ulValue = (it == w->mapRead.end() ? stored : it->second(stored)) & ulMask;
    // Recorded after the hook has run, so the list shows the value the driver received and a hook
    // does not yet see its own access.
    k().vecAccesses.push_back({false, ulOff, ulValue});
    return ulValue;
}

// Counterpart of reg_read, with the same order of scope and lock. Without a hook the whole 32-bit
// word is replaced.
static void reg_write(uint32_t v, void *a, const char *pcCall)
{
    sched_yield();
    AccessScope scope;
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    uint32_t ulOff = 0;
    Window *w = window_of(a, &ulOff);
    if (w == nullptr)
        throw std::runtime_error(std::string(pcCall) + " outside every mapped window");
    if (ulOff % 4 != 0) {
        k().iMisaligned++;
        return;
    }
    uint32_t &stored = w->vecRegs[ulOff / 4];
    auto it = w->mapWrite.find(ulOff);
    if (it == w->mapWrite.end())
        stored = v;
    else
        it->second(v, stored);
    // Logs the value the driver wrote, even when the hook stored something else.
    k().vecAccesses.push_back({true, ulOff, v});
}

u32 kapi_readl(const void *a) { return reg_read(a, "readl", 0xFFFFFFFFu); }
void kapi_writel(u32 v, void *a) { reg_write(v, a, "writel"); }
// 16-bit registers (the PWM block) sit at 4-byte aligned addresses too.
u16 kapi_readw(const void *a) { return static_cast<u16>(reg_read(a, "readw", 0xFFFFu)); }
// The value is widened with zeros, so a write without a hook also clears the upper half of the
// stored word.
void kapi_writew(u16 v, void *a) { reg_write(v, a, "writew"); }

void *kapi_ioremap(unsigned long phys, unsigned long len)
{
    if (failure("ioremap") != 0)
        return nullptr;
    for (Window &w : k().vecWindows) {
        // The whole range must lie inside one window. For a window at 0x51002000 of 0x100 bytes, a
        // request for 0x51002020 and 0x20 bytes returns the storage address plus 0x20.
        if (phys >= w.ulPhys && phys + len <= w.ulPhys + w.vecRegs.size() * 4) {
            w.bMapped = true;
            return reinterpret_cast<uint8_t *>(w.vecRegs.data()) + (phys - w.ulPhys);
        }
    }
    return nullptr;   // no such I/O memory on this machine
}

// Accepts an address anywhere in a mapped window. Unmapping twice throws, because window_of no
// longer finds the window after the first time.
void kapi_iounmap(void *a)
{
    uint32_t ulOff = 0;
    Window *w = window_of(a, &ulOff);
    if (w == nullptr)
        throw std::runtime_error("iounmap of an address never mapped");
    w->bMapped = false;
}

// Test and driver share one address space, so a user address needs no translation; denied ranges
// are what make it fail.
void *kapi_user_ptr(u64 addr) { return reinterpret_cast<void *>(static_cast<uintptr_t>(addr)); }
#ifdef CONFIG_COMPAT
void *kapi_compat_ptr(u32 addr) { return reinterpret_cast<void *>(static_cast<uintptr_t>(addr)); }
#endif

unsigned long kapi_copy_from_user(void *to, const void *from, unsigned long n)
{
    return copy_bytes(static_cast<uint8_t *>(to), static_cast<const uint8_t *>(from), n,
                      static_cast<const uint8_t *>(from), false);
}

unsigned long kapi_copy_to_user(void *to, const void *from, unsigned long n)
{
    return copy_bytes(static_cast<uint8_t *>(to), static_cast<const uint8_t *>(from), n,
                      static_cast<const uint8_t *>(to), true);
}

int kapi_get_user_u32(u32 *v, const void *from)
{
    // Copied through a local word, so a fault leaves the caller's value unchanged.
    u32 ul = 0;
    if (kapi_copy_from_user(&ul, from, 4) != 0)
        return -EFAULT;
    *v = ul;
    return 0;
}

int kapi_put_user_u32(u32 v, void *to)
{
    // A real put_user may store part of a word before it faults; so may this one.
    return kapi_copy_to_user(to, &v, 4) == 0 ? 0 : -EFAULT;
}

void *kapi_kvmalloc(size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    if (failure("kvmalloc") != 0)
        return nullptr;
    // The contents are not initialised, unlike those from kapi_kzalloc_atomic. Only an allocation
    // that succeeded is counted.
    void *p = malloc(n);
    if (p != nullptr)
        k().lAllocs++;
    return p;
}

void kapi_kvfree(const void *p)
{
    // Freeing NULL is allowed and leaves the count alone; kapi_kfree inherits this.
    if (p == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().lAllocs--;
    free(const_cast<void *>(p));
}

int kapi_alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    // An injected failure leaves *dev unwritten and uses up no major. After a reset the first
    // success gets major 254, the next 253.
    if (int iErr = failure("alloc_chrdev_region"))
        return iErr;
    *dev = MKDEV(k().uNextMajor--, baseminor);
    k().vecRegions.push_back({*dev, count, name});
    return 0;
}

int kapi_register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
    if (int iErr = failure("register_chrdev_region"))
        return iErr;
    if (MAJOR(from) >= 512)   // Linux's CHRDEV_MAJOR_MAX
        return -EINVAL;
    // Any shared number refuses the whole request, including numbers handed out by
    // kapi_alloc_chrdev_region.
    for (const kapi::Region &r : k().vecRegions)
        if (overlaps(r.dev, r.uCount, from, count))
            return -EBUSY;
    k().vecRegions.push_back({from, count, name});
    return 0;
}

void kapi_unregister_chrdev_region(dev_t from, unsigned int count)
{
    auto &vec = k().vecRegions;
    for (auto it = vec.begin(); it != vec.end(); ++it) {
        // Start and count must both match the registration; releasing part of a region ends in the
        // throw below.
        if (it->dev == from && it->uCount == count) {
            vec.erase(it);
            return;
        }
    }
    throw std::runtime_error("unregister of a region never registered");
}

void kapi_cdev_init(struct cdev *c, const struct file_operations *fops, struct module *owner)
{
    // Wipes the device number and count too, so this has to come before kapi_cdev_add.
    memset(c, 0, sizeof(*c));
    c->ops = fops;
    c->owner = owner;
}

int kapi_cdev_add(struct cdev *c, dev_t dev, unsigned int count)
{
    if (int iErr = failure("cdev_add"))
        return iErr;
    c->dev = dev;
    c->count = count;
    // Keeps the caller's pointer, so the cdev must stay in place until kapi_cdev_del. A failed add
    // leaves the device off the list, and deleting it then throws.
    k().vecLive.push_back(c);
    return 0;
}

void kapi_cdev_del(struct cdev *c)
{
    auto &vec = k().vecLive;
    auto it = std::find(vec.begin(), vec.end(), c);
    if (it == vec.end())
        throw std::runtime_error("cdev_del of a device never added");
    vec.erase(it);
}

unsigned int kapi_imajor(const struct inode *i) { return MAJOR(i->i_rdev); }
unsigned int kapi_iminor(const struct inode *i) { return MINOR(i->i_rdev); }
struct inode *kapi_file_inode(const struct file *f) { return f->f_inode; }

long compat_ptr_ioctl(struct file *, unsigned int, unsigned long) { return -ENOTTY; }

// Holds one handler per interrupt number: a second request gets -EBUSY. The flags and name are
// ignored, and dev comes back as the handler's second argument.
int kapi_request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char *, void *dev)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    if (int iErr = failure("request_irq"))
        return iErr;
    if (k().mapIrq.count(irq) != 0)
        return -EBUSY;
    k().mapIrq[irq] = {handler, dev};
    return 0;
}

void kapi_free_irq(unsigned int irq, void *)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    // Interrupts of this number still queued find no handler and are dropped. Freeing a number
    // that was not requested does nothing.
    k().mapIrq.erase(irq);
}

struct task_struct *kapi_current(void)
{
    // One task per thread, carrying the real thread id; set_current_pid affects
    // kapi_get_current_pid and not this.
    static thread_local task_struct stTask{static_cast<int>(gettid())};
    return &stTask;
}

int kapi_send_sig(int sig, struct task_struct *task)
{
    if (int iErr = failure("send_sig"))
        return iErr;
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().vecSignals.emplace_back(sig, task->pid);
    return 0;
}

void kapi_poll_wait(struct file *, wait_queue_head_t *, poll_table *) {}

// Wakes no thread; it only counts the call, for all queues together.
void kapi_wake_up_interruptible(wait_queue_head_t *)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().lWakeups++;
}

unsigned long kapi_spin_lock_irqsave_fn(spinlock_t *l)
{
    // Goes up before the lock is taken, so an interrupt raised on this thread while the lock is
    // held waits. Run at once, a handler taking the same lock would block on its own thread.
    t_iIrqOff++;
    pthread_mutex_lock(&l->m);
    // The count carries the nesting, so there are no flags to save and the unlock ignores its
    // second argument.
    return 0;
}

void kapi_spin_unlock_irqrestore(spinlock_t *l, unsigned long)
{
    // Released before delivery, because a handler run from here may take this same lock.
    pthread_mutex_unlock(&l->m);
    t_iIrqOff--;
    deliver_pending();
}

void *kapi_kzalloc_atomic(size_t n)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    if (failure("kzalloc_atomic") != 0)
        return nullptr;
    void *p = calloc(1, n);
    if (p != nullptr)
        k().lAllocs++;
    return p;
}

void kapi_kfree(const void *p) { kapi_kvfree(p); }

struct pid *kapi_get_current_pid(void)
{
    const int iNr = t_iPid != 0 ? t_iPid : static_cast<int>(gettid());
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    // Refers to the map's own slot, created as null for a new number, so the assignment below also
    // files the object. Later calls for that number share it and add a reference.
    struct pid *&p = k().mapPids[iNr];
    if (p == nullptr)
        p = new pid{iNr, 0};
    p->refs++;
    k().lPidRefs++;
    return p;
}

void kapi_put_pid(struct pid *p)
{
    if (p == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    k().lPidRefs--;
    // Two gets for one number need two puts: refs goes 2, 1, 0, and only the last one deletes. The
    // map entry is erased first, while p->nr can still be read.
    if (--p->refs == 0) {
        k().mapPids.erase(p->nr);
        delete p;
    }
}

int kapi_signal_pid(struct pid *p, int sig)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    // An injected error wins over an exited task. Only a signal that passes both checks is
    // recorded, and the reference count is not touched.
    if (int iErr = failure("signal_pid"))
        return iErr;
    if (k().setExited.count(p->nr) != 0)
        return -ESRCH;
    k().vecSignals.emplace_back(sig, p->nr);
    return 0;
}

void kapi_postedwrite_sync(u32, int)
{
    std::lock_guard<std::recursive_mutex> lock(k().mtx);
    // Stores the index the next access will get: after three accesses the barrier is 3, lying
    // between accesses()[2] and accesses()[3].
    k().vecBarriers.push_back(k().vecAccesses.size());
}

int kapi_request_mem_region(unsigned long phys, unsigned long len, const char *name)
{
    if (int iErr = failure("request_mem_region"))
        return iErr;
    // Half-open ranges: a claim ending at 0x2000 and one starting there can coexist, while a
    // single shared byte gives -EBUSY.
    for (const kapi::MemRegion &r : k().vecMem)
        if (phys < r.ulPhys + r.ulLen && r.ulPhys < phys + len)
            return -EBUSY;
    k().vecMem.push_back({phys, len, name});
    return 0;
}

void kapi_release_mem_region(unsigned long phys, unsigned long len)
{
    auto &vec = k().vecMem;
    for (auto it = vec.begin(); it != vec.end(); ++it) {
        // Must name exactly the claimed start and length; anything else throws.
        if (it->ulPhys == phys && it->ulLen == len) {
            vec.erase(it);
            return;
        }
    }
    throw std::runtime_error("release of I/O memory never claimed");
}

void *kapi_memremap_wb(unsigned long phys, unsigned long len)
{
    if (failure("memremap") != 0)
        return nullptr;
    // Keyed by physical address and independent of the register windows, so no add_window is
    // needed.
    k().mapMemremap[phys] = len;
    return kapi::kernel_addr(phys);
}

void kapi_memunmap(void *p)
{
    for (auto it = k().mapMemremap.begin(); it != k().mapMemremap.end(); ++it) {
        // The address is recomputed from each recorded physical start, so only the start of a
        // mapping is accepted.
        if (kapi::kernel_addr(it->first) == p) {
            k().mapMemremap.erase(it);
            return;
        }
    }
    throw std::runtime_error("memunmap of an address never mapped");
}

pgprot_t kapi_pgprot_noncached(pgprot_t p) { return pgprot_t{p.pgprot | KAPI_PROT_NONCACHED}; }

int kapi_remap_pfn_range(struct vm_area_struct *, unsigned long addr, unsigned long pfn, unsigned long len,
                         pgprot_t prot)
{
    if (int iErr = failure("remap_pfn_range"))
        return iErr;
    // No memory is mapped; the request is recorded for the test to check addresses and protection
    // bits.
    k().vecRemaps.push_back({addr, pfn, len, prot.pgprot});
    return 0;
}

int kapi_proc_create(const char *name, int (*show)(struct seq_file *, void *), void *data)
{
    // A name already in use and an injected failure look alike to the driver: both give -ENOMEM,
    // whatever error value was injected.
    if (failure("proc_create") != 0 || k().mapProc.count(name) != 0)
        return -ENOMEM;
    k().mapProc[name] = {show, data};
    return 0;
}

void kapi_proc_remove(const char *name)
{
    if (k().mapProc.erase(name) == 0)
        throw std::runtime_error("remove of a /proc file never created");
}

void kapi_seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(m->buf + m->count, m->size - m->count, fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length even when it cuts the text, so the count is capped. With
    // size 4096 and count 4090, a 10-character text stores 5 characters and the count becomes
    // 4095, not 4100.
    if (n > 0)
        m->count = std::min(m->size - 1, m->count + static_cast<size_t>(n));
}

int kapi_seq_may_see_kptr(struct seq_file *m) { return m->may_see_kptr; }
void *kapi_seq_data(struct seq_file *m) { return m->priv; }

// The three cache calls only record kind, start and length, in call order; the second argument is
// ignored.
void kapi_dcache_inv_range(void *start, unsigned long, unsigned long len) { k().vecCacheOps.push_back({'i', start, len}); }
void kapi_dcache_clean_range(void *start, unsigned long, unsigned long len) { k().vecCacheOps.push_back({'c', start, len}); }
void kapi_dcache_flush_range(void *start, unsigned long, unsigned long len) { k().vecCacheOps.push_back({'f', start, len}); }

}  // extern "C"
