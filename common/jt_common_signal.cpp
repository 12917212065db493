// Signal handling of server and client: one handler that only sets the end flag (a
// sig_atomic_t store, async-signal-safe), and SIGPIPE ignored so that a peer that closes its
// TCP connection never ends the process; the failed write reports EPIPE instead.
#include "jt_common_signal.h"

#include "jt_common_debug.h"

std::atomic<int> iServerEndFlg{0};
static_assert(std::atomic<int>::is_always_lock_free, "the end flag is written in a signal handler");

void vSignalHandler(int iSignal)
{
    if (iSignal == SIGPIPE) {
        return;
    }
    iServerEndFlg = 1;
}

namespace {

int iInstall(int iSignal, void (*pfHandler)(int), int iFlags)
{
    struct sigaction stAction {};
    stAction.sa_handler = pfHandler;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = iFlags;
    return sigaction(iSignal, &stAction, nullptr);
}

}  // namespace

int jt_iCommonSetSignalHandler(void)
{
    struct Entry {
        int iSignal;
        void (*pfHandler)(int);
        int iFlags;
    };
    static const Entry astTable[] = {
        {SIGINT, vSignalHandler, SA_RESTART},   {SIGQUIT, vSignalHandler, SA_RESTART},
        {SIGPIPE, SIG_IGN, 0},                  {SIGALRM, vSignalHandler, SA_RESTART},
        {SIGTERM, vSignalHandler, SA_RESTART},  {SIGUSR1, vSignalHandler, SA_RESTART},
        {SIGUSR2, vSignalHandler, SA_RESTART},
    };
    for (const Entry &stEntry : astTable) {
        if (iInstall(stEntry.iSignal, stEntry.pfHandler, stEntry.iFlags) < 0) {
            JT_ERR("[signal:%d]", stEntry.iSignal);
            return -1;
        }
    }
    return 0;
}
