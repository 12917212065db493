// OS layer: tasks (stack size, argument ownership, join), locks and the dispatch lock,
// loopback mailboxes, os_cast32 and the small services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <sys/utsname.h>

#include "wrapper_sys.h"

namespace {

// --- tasks -------------------------------------------------------------------------------

// ThreadSanitizer enlarges every thread's stack for its own use, so there the size can only be
// checked as a lower bound.
#if defined(__SANITIZE_THREAD__)
#define EXPECT_STACK(actual, expected) EXPECT_GE(actual, expected)
#else
#define EXPECT_STACK(actual, expected) EXPECT_EQ(actual, expected)
#endif

// Written by stack_probe in the new thread and read by the tests only after os_task_wait, so each
// check sees the values of the task just joined.
std::atomic<size_t> g_ulStackSize{0};
std::atomic<int> g_iArgSeen{0};

// Task body for the int-argument calls. The creator passes an int by value, yet the body receives
// a pointer to it, and it reports its own stack size and that int through the two globals.
void stack_probe(int *piArg)
{
    pthread_attr_t attr;
    // Stays 0 when the attribute query fails, so the size check then fails instead of passing on a
    // value left by an earlier task.
    size_t ulSize = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &ulSize);
        pthread_attr_destroy(&attr);
    }
    g_ulStackSize = ulSize;
    // The value has to be copied out before the next line releases its storage.
    g_iArgSeen = *piArg;
    os_free(piArg);   // the thread owns its argument
}

TEST(OsTask, StackSizeGetsSixteenKiBMore)
{
    os_task_t task{};
    // 0x10000 requested plus 0x4000 (16 KiB) gives the 0x14000 checked below.
    ASSERT_EQ(os_task_create_stack(stack_probe, 4242, &task, 0x10000), 0);
    ASSERT_EQ(os_task_wait(task), 0);
    EXPECT_EQ(os_task_del(task), task);
    EXPECT_STACK(g_ulStackSize.load(), 0x14000u);
    EXPECT_EQ(g_iArgSeen.load(), 4242);

    // A second size shows that the extra is a fixed amount, not a share: 0x40000 becomes 0x44000,
    // while growth by a quarter, which also fits the first case, would give 0x50000.
    ASSERT_EQ(os_task_create_stack(stack_probe, 7, &task, 0x40000), 0);
    ASSERT_EQ(os_task_wait(task), 0);
    EXPECT_STACK(g_ulStackSize.load(), 0x44000u);
}

TEST(OsTask, DefaultStackAndIntArgument)
{
    os_task_t task{};
    ASSERT_EQ(os_task_create(stack_probe, -17, &task), 0);
    ASSERT_EQ(os_task_wait(task), 0);
    EXPECT_EQ(g_iArgSeen.load(), -17);
    EXPECT_GT(g_ulStackSize.load(), 0x14000u) << "the system default is larger";
    // Size 0 is accepted as a request. Only the argument is checked here, not the resulting stack
    // size.
    ASSERT_EQ(os_task_create_stack(stack_probe, 9, &task, 0), 0);
    ASSERT_EQ(os_task_wait(task), 0);
    EXPECT_EQ(g_iArgSeen.load(), 9);
}

// Lives on the test's own stack, so the test must join each task before it returns.
struct ptr_arg {
    std::atomic<int> iCalls{0};
    std::atomic<size_t> ulStack{0};
};

// Counterpart of stack_probe for the pointer calls: it reports through the caller's object and
// must not free it.
void ptr_probe(void *pv)
{
    ptr_arg *p = static_cast<ptr_arg *>(pv);
    pthread_attr_t attr;
    size_t ulSize = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &ulSize);
        pthread_attr_destroy(&attr);
    }
    p->ulStack = ulSize;
    p->iCalls++;
}

TEST(OsTask, PointerArgumentPassedAsItIs)
{
    ptr_arg arg;
    os_task_t task{};
    ASSERT_EQ(os_task_create_ptr_stack(ptr_probe, &arg, &task, 0x10000), 0);
    ASSERT_EQ(os_task_wait(task), 0);
    EXPECT_EQ(arg.iCalls.load(), 1);
    EXPECT_STACK(arg.ulStack.load(), 0x14000u);
    // The same object is used again without a reset, so the count goes from 1 to 2.
    ASSERT_EQ(os_task_create_ptr(ptr_probe, &arg, &task), 0);
    ASSERT_EQ(os_task_wait(task), 0);
    EXPECT_EQ(arg.iCalls.load(), 2);
    os_task_exit();   // nothing on this platform
}

TEST(OsTask, CreationFailureLeavesNothingBehind)
{
    os_task_t task{};
    // Stack sizes the system cannot give (three quarters of the address space), one of them so
    // large that adding 16 KiB would wrap: the argument int is freed (the leak checker would say).
    for (size_t ulSize : {std::numeric_limits<size_t>::max() - 0x1000, std::numeric_limits<size_t>::max() / 4 * 3}) {
        // For the first size the sum would wrap: max - 0x1000 + 0x4000 ends at 0x2FFF, a small
        // number that no longer shows how much was asked. The second size does not wrap when 16
        // KiB is added.
        EXPECT_EQ(os_task_create_stack(stack_probe, 1, &task, ulSize), -1);
        // ptr_probe would dereference the null argument, so this call relies on no thread being
        // started.
        EXPECT_EQ(os_task_create_ptr_stack(ptr_probe, nullptr, &task, ulSize), -1);
    }
    EXPECT_EQ(os_task_create_stack(nullptr, 1, &task, 0), -1);
    EXPECT_EQ(os_task_create_ptr(nullptr, nullptr, &task), -1);
}

TEST(OsTask, JoinErrorIsReturned)
{
    // The join's error number itself comes back, not -1 as in the creation calls.
    EXPECT_EQ(os_task_wait(pthread_self()), EDEADLK) << "joining oneself";
}

// --- locks -------------------------------------------------------------------------------

struct counter_arg {
    // One instance is shared by all four tasks. The counter is a plain long, so the lock is all
    // that protects it.
    os_lock_t *pLock;
    long *plCounter;
};

void count_under_lock(void *pv)
{
    counter_arg *p = static_cast<counter_arg *>(pv);
    for (int i = 0; i < 20000; ++i) {
        os_lock_proc(p->pLock);
        // A read, an add and a write: without the lock two threads could read the same value and
        // lose an increment, leaving the total below 80000.
        ++*p->plCounter;
        os_unlock_proc(p->pLock);
    }
}

long g_lDispCounter = 0;
// The dispatch lock has no handle to pass, so the task argument is unused. os_cre_disp comes
// before the tasks start.
void count_under_disp(void *)
{
    for (int i = 0; i < 20000; ++i) {
        os_loc_disp();
        ++g_lDispCounter;
        os_unl_disp();
    }
}

TEST(OsLock, LockSerialisesThreads)
{
    os_lock_t lock;
    ASSERT_EQ(os_cre_lock(&lock), 0);
    long lCounter = 0;
    counter_arg arg{&lock, &lCounter};
    os_task_t aTasks[4];
    for (os_task_t &t : aTasks)
        ASSERT_EQ(os_task_create_ptr(count_under_lock, &arg, &t), 0);
    // All tasks are joined before the counter is read and the lock deleted, and before arg goes
    // out of scope.
    for (os_task_t &t : aTasks)
        ASSERT_EQ(os_task_wait(t), 0);
    EXPECT_EQ(lCounter, 4 * 20000);
    EXPECT_EQ(os_del_lock(&lock), 0);
}

TEST(OsLock, DispatchLockSerialisesThreads)
{
    ASSERT_EQ(os_cre_disp(), 0);
    os_task_t aTasks[4];
    for (os_task_t &t : aTasks)
        ASSERT_EQ(os_task_create_ptr(count_under_disp, nullptr, &t), 0);
    for (os_task_t &t : aTasks)
        ASSERT_EQ(os_task_wait(t), 0);
    EXPECT_EQ(g_lDispCounter, 4 * 20000);
    EXPECT_EQ(os_del_disp(), 0);
}

// --- mailboxes ---------------------------------------------------------------------------

// A UDP socket bound to 127.0.0.1 on a free port, with a receive time-out so that no wait of
// the test is unbounded.
int bound_mailbox(int iTimeoutMs)
{
    const int iSock = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, which lets the kernel choose a free one; port_of finds out which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (iSock < 0 || bind(iSock, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return -1;
    // Splits milliseconds into seconds and microseconds: 2000 gives 2 s and 0, 300 gives 0 s and
    // 300000.
    timeval tv{iTimeoutMs / 1000, (iTimeoutMs % 1000) * 1000};
    setsockopt(iSock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return iSock;
}

// Returns the port in host byte order, so callers apply htons again. If the query fails the
// address stays zeroed and the result is 0.
uint16_t port_of(int iSock)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(iSock, reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

// The sending socket is not bound by hand, so it gets a source port of its own, different from the
// mailbox's. Returns void because ASSERT_EQ needs that.
void send_from_other_socket(uint16_t usPort, const char *pcText)
{
    const int iOther = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(usPort);
    ASSERT_EQ(sendto(iOther, pcText, std::strlen(pcText), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(std::strlen(pcText)));
    close(iOther);
}

TEST(OsMailbox, OwnDatagramReceivedOthersDropped)
{
    const int iMbx = bound_mailbox(2000);
    ASSERT_GE(iMbx, 0);
    // Queued ahead of the mailbox's own message, so the receive below must pass over these 8 bytes
    // and return the 4 of "play".
    send_from_other_socket(port_of(iMbx), "intruder");
    ASSERT_EQ(os_snd_mbx(iMbx, "play", 4), 4);
    char acBuf[32] = {};
    ASSERT_EQ(os_rcv_mbx(iMbx, acBuf, sizeof(acBuf)), 4);
    // The length is given explicitly because no terminator was sent.
    EXPECT_EQ(std::string(acBuf, 4), "play");
    EXPECT_EQ(os_del_mbx(iMbx), 0);
}

TEST(OsMailbox, OnlyForeignDatagramsMeansNothingReceived)
{
    const int iMbx = bound_mailbox(300);
    ASSERT_GE(iMbx, 0);
    send_from_other_socket(port_of(iMbx), "one");
    send_from_other_socket(port_of(iMbx), "two");
    char acBuf[32];
    const int64_t llStart = os_monotonic_us();
    EXPECT_EQ(os_rcv_mbx(iMbx, acBuf, sizeof(acBuf)), -1) << "dropped, then the receive time-out";
    // Shows that the call waited after dropping both datagrams instead of returning at the first
    // one. 250 ms leaves some slack below the 300 ms time-out.
    EXPECT_GE(os_monotonic_us() - llStart, 250000);
    os_del_mbx(iMbx);
}

TEST(OsMailbox, MessagesKeepTheirBoundaries)
{
    const int iMbx = os_acre_mbx();
    ASSERT_GE(iMbx, 0);
    EXPECT_NE(port_of(iMbx), 0);
    const int aiMsgs[] = {1, 22, 333};
    // All three are queued before the first read, so each read must return one whole int, in the
    // order sent.
    for (int v : aiMsgs)
        ASSERT_EQ(os_snd_mbx(iMbx, &v, sizeof(v)), static_cast<int>(sizeof(v)));
    for (int v : aiMsgs) {
        int iGot = 0;
        ASSERT_EQ(os_rcv_mbx(iMbx, &iGot, sizeof(iGot)), static_cast<int>(sizeof(iGot)));
        EXPECT_EQ(iGot, v);
    }
    os_del_mbx(iMbx);
}

TEST(OsMailbox, SecondBindOfThePortFails)
{
    const int iMbx = bound_mailbox(100);
    ASSERT_GE(iMbx, 0);
    const int iSecond = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_of(iMbx));
    // Neither socket sets SO_REUSEADDR, so the address and port are held by the first one alone.
    EXPECT_NE(bind(iSecond, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    close(iSecond);
    os_del_mbx(iMbx);
}

TEST(OsMailbox, ClosedMailboxFails)
{
    const int iMbx = os_acre_mbx();
    ASSERT_GE(iMbx, 0);
    ASSERT_EQ(os_del_mbx(iMbx), 0);
    char acBuf[4];
    EXPECT_EQ(os_snd_mbx(iMbx, "x", 1), -1);
    EXPECT_EQ(os_rcv_mbx(iMbx, acBuf, sizeof(acBuf)), -1);
}

// --- os_cast32 -----------------------------------------------------------------------------

struct cast_case {
    double dX;
    uint32_t ulExpect;
};

// Expected results: the fraction is dropped and the rest taken modulo 2^32, with negative values
// and NaN giving 0. For example 4294967297.9 becomes 4294967297, less 4294967296 is 1. A plain C++
// cast is undefined for values outside the uint32_t range.
const cast_case kCast[] = {
    {0.0, 0},
    {1.9, 1},
    {4294967295.0, 4294967295u},
    {4294967295.9, 4294967295u},
    {4294967296.0, 0},
    {4294967296.5, 0},
    {4294967297.9, 1},
    {8589934593.0, 1},
    {-0.0, 0},
    {-1.5, 0},                // negative remainder
    {-4294967297.5, 0},       // remainder -1.5
    {-4294967296.0, 0},
    {1e20, 1661992960u},      // 1e20 modulo 2^32, exact
    {std::nan(""), 0},
};

TEST(OsCast32, Table)
{
    for (const cast_case &c : kCast)
        EXPECT_EQ(os_cast32(c.dX), c.ulExpect) << std::to_string(c.dX);
}

// --- small services ------------------------------------------------------------------------

TEST(OsMisc, MallocIsZeroFilled)
{
    for (size_t n : {1, 17, 4096, 100000}) {
        unsigned char *p = static_cast<unsigned char *>(os_malloc(n));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], 0);
        // Dirties the block before it is freed, so that memory reused in a later round would show
        // if it were not cleared.
        std::memset(p, 0xFF, n);
        os_free(p);
    }
    os_free(nullptr);
}

TEST(OsMisc, Strdup)
{
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char *p = os_strdup("rtsp");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "rtsp");
    os_free(p);
}

TEST(OsMisc, DrandInUnitInterval)
{
    for (int i = 0; i < 10000; ++i) {
        const double d = os_drand();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
}

TEST(OsMisc, Strncasecmp)
{
    // Five characters cover "RTSP/" and match apart from case; the sixth compares '1' with '2'.
    EXPECT_EQ(os_strncasecmp("RTSP/1.0", "rtsp/2.0", 5), 0);
    EXPECT_NE(os_strncasecmp("RTSP/1.0", "rtsp/2.0", 6), 0);
    // Needs case folding for the order too: as raw bytes 'a' (97) is above 'B' (66), but folded it
    // comes first.
    EXPECT_LT(os_strncasecmp("a", "B", 1), 0);
    EXPECT_GT(os_strncasecmp("c", "B", 1), 0);
}

TEST(OsMisc, VersionText)
{
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    char acVersion[OS_VERSION_MAX] = {};
    os_get_version(acVersion);
    EXPECT_EQ(std::string(acVersion), std::string(u.sysname) + "/" + u.release + " Vy-ORB");
    os_get_version(nullptr);
}

TEST(OsMisc, Clocks)
{
    os_timeval tv{};
    ASSERT_EQ(os_gettimeofday(&tv), 0);
    // One second of tolerance, since the second may change between the two clock readings.
    EXPECT_LE(std::llabs(tv.tv_sec - static_cast<int64_t>(time(nullptr))), 1);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_EQ(os_gettimeofday(nullptr), -1);

    const int64_t llStart = os_monotonic_us();
    EXPECT_EQ(os_delay(30), 0);
    const int64_t llSpent = os_monotonic_us() - llStart;
    // The lower bound is the full 30 ms in microseconds; the upper one is wide to allow for a
    // loaded machine.
    EXPECT_GE(llSpent, 30000);
    EXPECT_LT(llSpent, 2000000);
    EXPECT_EQ(os_delay(0), 0);
}

TEST(OsMisc, Entropy)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(os_get_entropy(a, sizeof(a)), 0);
    ASSERT_EQ(os_get_entropy(b, sizeof(b)), 0);
    // Both buffers start as zeros, so a call that reported success without writing would leave
    // them equal and fail here.
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(os_get_entropy(nullptr, 4), -1);
    EXPECT_EQ(os_get_entropy(a, 0), 0);
}

TEST(OsMisc, Printf)
{
    testing::internal::CaptureStdout();
    const int n = os_printf("%s %d", "rtp", 5);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rtp 5");
    // The number of characters printed, "rtp 5" being five long; it is not the argument 5.
    EXPECT_EQ(n, 5);
}

}  // namespace
