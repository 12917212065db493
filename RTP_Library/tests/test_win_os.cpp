// Windows OS layer: the millisecond clock across calendar steps and tick wraps (through the
// hooks over timeGetTime and _ftime64), thread start sizes, version names, os_drand's top,
// os_task_wait serving sent messages, and the socket layer's error conversion.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <process.h>
#include <thread>
#include <vector>

#include "net_common.h"
#include "os_socket.h"
#include "wrapper_sys_win.h"

namespace {

std::atomic<uint32_t> g_ulTicks;
std::atomic<int64_t> g_llCalendarMs;

uint32_t fake_ticks() { return g_ulTicks.load(); }
void fake_calendar(os_win_calendar *pst)
{
    const int64_t ll = g_llCalendarMs.load();
    pst->llSec = ll / 1000;
    pst->usMilli = static_cast<uint16_t>(ll % 1000);
}

int64_t usec_of(const os_timeval &st) { return st.tv_sec * 1000000 + st.tv_usec; }

class WinOs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { os_cre_disp(); }
    void SetUp() override
    {
        g_stOsWinHooks = os_win_hooks{};
        os_win_clock_reset();
    }
    void TearDown() override
    {
        g_stOsWinHooks = os_win_hooks{};
        os_win_clock_reset();
    }
    static void fake_clock(uint32_t ulTicks, int64_t llCalendarMs)
    {
        g_ulTicks = ulTicks;
        g_llCalendarMs = llCalendarMs;
        g_stOsWinHooks.pfTicks = fake_ticks;
        g_stOsWinHooks.pfCalendar = fake_calendar;
    }
    static os_timeval now()
    {
        os_timeval st{};
        EXPECT_EQ(os_gettimeofday(&st), 0);
        return st;
    }
};

constexpr int64_t kCalendar = 1700000000123;   // some calendar time in ms

TEST_F(WinOs, ClockFollowsTheTickCountAcrossACalendarStep)
{
    fake_clock(5000, kCalendar);
    const os_timeval stA = now();
    EXPECT_EQ(usec_of(stA), kCalendar * 1000);   // the first reading syncs to the calendar
    g_ulTicks = 5001;
    g_llCalendarMs = kCalendar - 3600 * 1000;    // the calendar clock set back an hour
    EXPECT_EQ(usec_of(now()) - usec_of(stA), 1000);
    g_ulTicks = 5001 + 2999;
    g_llCalendarMs = kCalendar + 86400 * 1000;   // and a day forward
    EXPECT_EQ(usec_of(now()) - usec_of(stA), 3000 * 1000);
    const os_timeval stB = now();
    EXPECT_GE(stB.tv_usec, 0);
    EXPECT_LE(stB.tv_usec, 999999);
}

TEST_F(WinOs, ClockResyncsAfterTheTickCountWraps)
{
    fake_clock(0xFFFFFFF0u, kCalendar);
    now();
    g_ulTicks = 4;                    // wrapped: 20 ms later
    g_llCalendarMs = kCalendar + 777; // the calendar is taken as it is now
    EXPECT_EQ(usec_of(now()), (kCalendar + 777) * 1000);
    g_ulTicks = 5;
    EXPECT_EQ(usec_of(now()), (kCalendar + 778) * 1000);
}

TEST_F(WinOs, ClockResyncsWhenTheCalendarMovedMoreThanTheTickRange)
{
    fake_clock(100, kCalendar);
    now();
    g_ulTicks = 200;
    g_llCalendarMs = kCalendar + 0x100000000LL;   // beyond 2^32 - 1 ms past the base
    EXPECT_EQ(usec_of(now()), (kCalendar + 0x100000000LL) * 1000);
}

// Every reading steps the tick count by one and the calendar with it, starting just before the
// wrap; each thread's readings must never go back, nor jump ahead by the wrap (49.7 days).
uint32_t stepping_ticks()
{
    const uint32_t ul = g_ulTicks.fetch_add(1) + 1;
    g_llCalendarMs.fetch_add(1);
    return ul;
}

TEST_F(WinOs, TwoThreadsReadingAcrossAWrapStayMonotonic)
{
    g_ulTicks = 0xFFFFFFFFu - 2000;
    g_llCalendarMs = kCalendar;
    g_stOsWinHooks.pfTicks = stepping_ticks;
    g_stOsWinHooks.pfCalendar = fake_calendar;
    std::atomic<int> iBad{0};
    auto reader = [&iBad] {
        int64_t llLast = 0;
        for (int i = 0; i < 4000; i++) {
            os_timeval st{};
            os_gettimeofday(&st);
            const int64_t ll = usec_of(st);
            if (ll < llLast || ll > (kCalendar + 100000) * 1000)
                iBad++;
            llLast = ll;
        }
    };
    std::thread stA(reader), stB(reader);
    stA.join();
    stB.join();
    EXPECT_EQ(iBad.load(), 0);
    EXPECT_LT(g_ulTicks.load(), 10000u);   // the readings did cross the wrap
}

std::atomic<unsigned> g_uStackAsked{0};
uintptr_t recording_start(void *pvSec, unsigned uStack, unsigned(__stdcall *pf)(void *), void *pvArg, unsigned uFlags,
                          unsigned *puId)
{
    g_uStackAsked = uStack;
    return _beginthreadex(pvSec, uStack, pf, pvArg, uFlags, puId);
}

std::atomic<int> g_iTaskArg{0};
void int_task(int *pi)
{
    g_iTaskArg = *pi;
    os_free(pi);
}

TEST_F(WinOs, ThreadGetsExactlyTheStackAskedFor)
{
    g_stOsWinHooks.pfThreadStart = recording_start;
    os_task_t task{};
    ASSERT_EQ(os_task_create_stack(int_task, 77, &task, 0x10000), 0);
    os_task_wait(task);
    os_task_del(task);
    EXPECT_EQ(g_uStackAsked.load(), 0x10000u);
    EXPECT_EQ(g_iTaskArg.load(), 77);
}

uintptr_t failing_start(void *, unsigned, unsigned(__stdcall *)(void *), void *, unsigned, unsigned *) { return 0; }

TEST_F(WinOs, ThreadThatCannotStartGivesMinusOne)
{
    g_stOsWinHooks.pfThreadStart = failing_start;
    os_task_t task{};
    EXPECT_EQ(os_task_create_stack(int_task, 1, &task, 0), -1);
    EXPECT_EQ(os_task_create_ptr(reinterpret_cast<os_task_ptr_func>(+[](void *) {}), nullptr, &task), -1);
}

struct VersionCase {
    uint32_t ulPlatform, ulMajor, ulMinor;
    const char *pcName;
};

TEST_F(WinOs, VersionNames)
{
    const VersionCase astCases[] = {
        {1, 4, 0, "95"},  {1, 4, 10, "98"},          {1, 4, 90, "Me"},       {2, 4, 0, "NT 4.0"},
        {2, 5, 0, "2000"}, {2, 5, 1, "XP"},          {2, 5, 2, "Server 2003"}, {2, 6, 0, "Vista"},
        {2, 6, 1, "Unknown"}, {2, 10, 0, "Unknown"}, {1, 5, 0, "Unknown"},   {2, 4, 90, "NT 4.0"},
    };
    for (const VersionCase &st : astCases)
        EXPECT_STREQ(os_win_system_name(st.ulPlatform, st.ulMajor, st.ulMinor), st.pcName)
            << st.ulPlatform << " " << st.ulMajor << "." << st.ulMinor;
}

TEST_F(WinOs, VersionTextAndUnreadableVersion)
{
    g_stOsWinHooks.pfVersion = [](os_win_version *pst) { *pst = os_win_version{1, 2, 6, 1}; };
    char acText[OS_VERSION_MAX] = "untouched";
    os_get_version(acText);
    EXPECT_STREQ(acText, "Windows/Unknown Vy-ORB");
    g_stOsWinHooks.pfVersion = [](os_win_version *pst) { *pst = os_win_version{}; };
    std::strcpy(acText, "untouched");
    os_get_version(acText);
    EXPECT_STREQ(acText, "untouched");
    g_stOsWinHooks.pfVersion = nullptr;
    os_get_version(acText);   // the system's own record
    EXPECT_EQ(std::strncmp(acText, "Windows/", 8), 0) << acText;
}

TEST_F(WinOs, DrandStaysBelowOneAtRandsTop)
{
    g_stOsWinHooks.pfRand = [] { return 32767; };
    EXPECT_LT(os_drand(), 1.0);
    EXPECT_DOUBLE_EQ(os_drand(), 32767.0 / 32768.0);
    g_stOsWinHooks.pfRand = [] { return 0; };
    EXPECT_EQ(os_drand(), 0.0);
}

TEST_F(WinOs, Cast32WrapsNegativeRemainders)
{
    EXPECT_EQ(os_cast32(-1.0), 0xFFFFFFFFu);
    EXPECT_EQ(os_cast32(4294967296.0 + 5.0), 5u);
    EXPECT_EQ(os_cast32(-4294967296.0 - 2.0), 0xFFFFFFFEu);
}

// The awaited thread sends a message to the waiting thread's window: SendMessage blocks until
// that thread serves it, so a wait that pumps no messages would never end.
std::atomic<int> g_iServed{0};
LRESULT CALLBACK wnd_proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_USER + 1) {
        g_iServed++;
        return 42;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

std::atomic<LRESULT> g_lrReply{0};
std::atomic<DWORD_PTR> g_ulSendOk{0};
void sender_task(void *pv)
{
    DWORD_PTR ulResult = 0;
    // Bounded, so that a wait that does not serve messages fails the test instead of hanging it.
    g_ulSendOk = SendMessageTimeoutA(static_cast<HWND>(pv), WM_USER + 1, 0, 0, SMTO_NORMAL, 10000, &ulResult) != 0;
    g_lrReply = static_cast<LRESULT>(ulResult);
}

TEST_F(WinOs, TaskWaitServesMessagesSentByTheAwaitedThread)
{
    WNDCLASSA stClass{};
    stClass.lpfnWndProc = wnd_proc;
    stClass.hInstance = GetModuleHandleA(nullptr);
    stClass.lpszClassName = "qc_task_wait";
    ASSERT_NE(RegisterClassA(&stClass), 0);
    HWND hWnd = CreateWindowExA(0, "qc_task_wait", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, stClass.hInstance, nullptr);
    ASSERT_NE(hWnd, nullptr);
    os_task_t task{};
    ASSERT_EQ(os_task_create_ptr(sender_task, hWnd, &task), 0);
    const DWORD ulStart = GetTickCount();
    os_task_wait(task);
    os_task_del(task);
    EXPECT_LT(GetTickCount() - ulStart, 5000u);
    EXPECT_EQ(g_ulSendOk.load(), 1u);
    EXPECT_EQ(g_iServed.load(), 1);
    EXPECT_EQ(g_lrReply.load(), 42);
    DestroyWindow(hWnd);
    UnregisterClassA("qc_task_wait", stClass.hInstance);
}

TEST_F(WinOs, SocketErrorsAreConvertedOnce)
{
    const int iSock = os_sock_open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(iSock, 0);
    sockaddr_in st{};
    st.sin_family = AF_INET;
    st.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(os_sock_bind(iSock, reinterpret_cast<sockaddr *>(&st), sizeof(st)), 0);
    socklen_t iLen = sizeof(st);
    ASSERT_EQ(os_sock_name(iSock, reinterpret_cast<sockaddr *>(&st), &iLen), 0);
    ASSERT_EQ(os_sock_set_nonblock(iSock), 0);
    char ac[8];
    errno = 0;
    EXPECT_EQ(os_sock_recv(iSock, ac, sizeof(ac), 0), -1);   // WSAEWOULDBLOCK
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(net_check_nonblock_send_recv(), 0);

    // A datagram longer than the buffer is reported by its length, not lost as an error.
    char acBig[100] = {};
    ASSERT_EQ(os_sock_sendto(iSock, acBig, sizeof(acBig), 0, reinterpret_cast<sockaddr *>(&st), iLen), 100);
    os_pollfd stFd{iSock, POLLIN, 0};
    ASSERT_EQ(os_sock_poll(&stFd, 1, 5000), 1);
    EXPECT_GT(os_sock_recvfrom(iSock, ac, sizeof(ac), OS_SOCK_TRUNC, nullptr, nullptr), (ssize_t)sizeof(ac));
    EXPECT_EQ(os_sock_close(iSock), 0);
    errno = 0;
    EXPECT_EQ(os_sock_close(iSock), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(WinOs, PollWithoutSocketsWaitsOutItsTimeout)
{
    os_pollfd stFd{-1, POLLIN, 0};
    const int64_t llStart = os_monotonic_us();
    EXPECT_EQ(os_sock_poll(&stFd, 1, 30), 0);
    EXPECT_GE(os_monotonic_us() - llStart, 25000);
}

}  // namespace
