// What the tests ask of the platform beyond the OS layer: the descriptor limit and the
// process's open descriptors and threads. One file per platform, picked here.
#pragma once
#ifdef _WIN32
#include "test_platform_win.h"
#else
#include "test_platform_linux.h"
#endif
