// Platform types and settings of the OS layer: the one place that picks the platform. Modules
// include this (through wrapper_sys.h or os_socket.h) and never test the platform themselves.
#pragma once
#ifdef _WIN32
#include "os_platform_win.h"
#else
#include "os_platform_linux.h"
#endif
