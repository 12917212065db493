// Signal handler installation and the end flag.
#include <gtest/gtest.h>

#include <csignal>

#include "jt_common_signal.h"

namespace {

TEST(Signals, EndSignalsSetFlagSigpipeDoesNot)
{
    ASSERT_EQ(jt_iCommonSetSignalHandler(), 0);
    for (int iSignal : {SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2}) {
        // Cleared for each signal, otherwise the 1 left by the one before would pass for this one.
        iServerEndFlg = 0;
        ASSERT_EQ(raise(iSignal), 0);
        EXPECT_EQ(iServerEndFlg, 1) << iSignal;
        // Asked after delivery, so a handler that fell back to the default after one signal would
        // be noticed.
        struct sigaction stNow {};
        ASSERT_EQ(sigaction(iSignal, nullptr, &stNow), 0);
        EXPECT_EQ(stNow.sa_handler, vSignalHandler);
        EXPECT_TRUE(stNow.sa_flags & SA_RESTART);
    }
    iServerEndFlg = 0;
    ASSERT_EQ(raise(SIGPIPE), 0);   // ignored: the process lives on
    EXPECT_EQ(iServerEndFlg, 0);
    struct sigaction stPipe {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &stPipe), 0);
    EXPECT_EQ(stPipe.sa_handler, SIG_IGN);
}

TEST(Signals, HandlerIgnoresSigpipeNumber)
{
    iServerEndFlg = 0;
    // Calls the handler directly, since the installed SIG_IGN keeps a raised SIGPIPE from reaching
    // it.
    vSignalHandler(SIGPIPE);
    EXPECT_EQ(iServerEndFlg, 0);
    vSignalHandler(SIGTERM);
    EXPECT_EQ(iServerEndFlg, 1);
    iServerEndFlg = 0;
}

}  // namespace
