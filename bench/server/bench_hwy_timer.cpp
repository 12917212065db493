// Preloaded into our server when bench_server runs it under callgrind. libhwy, which FFmpeg's
// JPEG XL decoder brings into the process, reads the timer's resolution with rdtscp in its
// load-time initialiser, and valgrind 3.19 stops there with SIGILL on CPUs that have rdtscp.
// Nothing in the server times with libhwy, so a fixed resolution changes no count of ours.
#include <cstdint>

namespace hwy::platform {
uint64_t TimerResolution();
uint64_t TimerResolution() { return 1; }
}  // namespace hwy::platform
