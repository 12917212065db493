// The process's signal handler and its end flag, shared by server and client.
// The flag is written only by the handler and polled by the main loops.
#pragma once

#include <atomic>
#include <csignal>

// 0 at start; 1 once an end signal (SIGINT, SIGQUIT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2)
// has arrived. Atomic (lock-free, so safe in a handler): the handler runs on whichever thread
// the signal reaches, the RTP or relay threads included, while the main loop reads the flag.
extern std::atomic<int> iServerEndFlg;

// Installs vSignalHandler for the end signals and ignores SIGPIPE. 0, or -1 with an [ERR]
// line at the first installation that fails.
int jt_iCommonSetSignalHandler(void);
// Sets iServerEndFlg for every signal but SIGPIPE.
void vSignalHandler(int iSignal);
